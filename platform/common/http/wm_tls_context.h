// WmTlsContext: the TLS side of connections, made once and shared by the sockets that use
// it (each keeps it alive). A server context holds the listener's certificate chain and
// private key. A client context says whom clients trust: a certificate signed by an
// authority of the CA file (or of the system's store, when neither a CA file nor pins are
// given) and issued for the host name or address dialled, or a certificate whose SHA-256
// fingerprint is pinned, whatever signed it and whatever names it holds. TLS 1.2 or later,
// no renegotiation; OpenSSL through Asio's SSL context.
//
// Immutable once made: any thread may use it. The process-wide client context is what the
// HTTP clients use for https URLs; setClientTrust replaces it for connections made later.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

class WmTlsContext
{
public:
    struct Trust
    {
        QString caFile;                     // PEM; empty: the system's store, unless pins are given
        QList<QByteArray> pinnedSha256;     // 32 bytes each

        bool operator==(const Trust& other) const
        {
            return caFile == other.caFile && pinnedSha256 == other.pinnedSha256;
        }
        // Trusts no certificate at all: what a trust that cannot be used becomes.
        static Trust nobody();
    };

    // Null and a one-line *error when a file cannot be read, or the key does not fit the
    // certificate.
    static std::shared_ptr<WmTlsContext> createServer(const QString& certificateChainFile,
        const QString& privateKeyFile, QString* error);
    static std::shared_ptr<WmTlsContext> createClient(const Trust& trust, QString* error);

    // The HTTP clients' context: the system's store until setClientTrust is called.
    static std::shared_ptr<WmTlsContext> clientContext();
    // False with *error when the trust cannot be used; the clients then accept no
    // certificate at all until a later call succeeds (never silently the system's store).
    static bool setClientTrust(const Trust& trust, QString* error);

    // Fingerprints as `openssl x509 -fingerprint -sha256` prints them (64 hex digits, with
    // or without colons), separated by commas; an empty text gives none.
    static bool parsePins(const QString& text, QList<QByteArray>* pins, QString* error);
    // The SHA-256 fingerprint of a DER certificate, as pinned.
    static QByteArray fingerprint(const QByteArray& derCertificate);

    ~WmTlsContext();
    WmTlsContext(const WmTlsContext&) = delete;
    WmTlsContext& operator=(const WmTlsContext&) = delete;

    bool isServer() const;
    const Trust& trust() const;
    // The SSL_CTX.
    void* nativeHandle() const;

private:
    WmTlsContext();
    struct Private;
    std::unique_ptr<Private> d;
};
