// TlsSession: the TLS state of one WmStreamSocket connection (an OpenSSL session over the
// socket's non-blocking descriptor). Every step does what it can now and says what it
// waits for: the caller polls the descriptor (blocking calls) or waits on it in the strand
// (asynchronous calls) and tries again. The descriptor is read and written with
// MSG_NOSIGNAL, so a peer that is gone fails a write instead of raising SIGPIPE.
//
// Owned by its socket. Any thread: one mutex guards the session around each step, so a
// blocking read in one thread and an asynchronous write in the strand may run at once; a
// step never waits.
#pragma once

#include <QtCore/QString>

#include <atomic>
#include <memory>
#include <mutex>

class WmTlsContext;
typedef struct ssl_st SSL;

namespace zr_http {
namespace detail {

struct TlsBioTarget;

class TlsSession
{
public:
    enum class Step { done, wantRead, wantWrite, closed, failed };
    struct Result
    {
        Step step = Step::failed;
        qint64 bytes = 0;
    };

    // `fd` is the socket's descriptor cell, -1 once it is closed. A client session checks the
    // peer's certificate for `peerHostName` (a name or an IP address).
    TlsSession(std::shared_ptr<WmTlsContext> context, const std::atomic<int>* fd, const QString& peerHostName);
    ~TlsSession();

    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    bool isValid() const { return m_ssl != nullptr; }
    // A server session until its first look at the client (see detectClientHello).
    bool needsDetection() const { return m_detecting; }
    // The client spoke plain text: the connection goes on without TLS.
    bool isPlain() const { return m_plain; }
    // The handshake is over.
    bool isEstablished() const;

    // A server's first look at a new connection, before any of its bytes is taken: a TLS
    // handshake (done), nothing yet (wantRead), plain text (failed with WmTlsError::notTls;
    // from then on isPlain()), or the peer closed.
    Result detectClientHello();
    Result handshake();
    // Bytes read (done), or closed at the peer's end of the stream.
    Result read(char* buffer, qint64 size);
    // Some of the data written (done, bytes > 0). After wantWrite the next write must start
    // with the same bytes (the part of a record not yet on the wire is kept here).
    Result write(const char* data, qint64 size);
    // Decrypted bytes are waiting that no descriptor wait would announce.
    bool hasBufferedData() const;
    // Tells the peer that nothing more comes (close_notify), as far as the socket takes it now.
    void sendCloseNotify();

    // The WmTlsError or errno value of the last failed step, and its text.
    int error() const;
    QString errorText() const;

private:
    Result outcome(int ret, size_t bytes, bool handshaking);
    void setFailure(int error, const QString& text);

    const std::shared_ptr<WmTlsContext> m_context;
    std::unique_ptr<TlsBioTarget> m_target;
    mutable std::mutex m_mutex;
    SSL* m_ssl = nullptr;
    std::atomic<bool> m_detecting{false};
    std::atomic<bool> m_plain{false};
    int m_error = 0;
    QString m_errorText;
};

} // namespace detail
} // namespace zr_http
