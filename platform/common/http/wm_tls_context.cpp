#include "wm_tls_context.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

#include <mutex>

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's clean-up at exit would drop the keys under which each thread keeps its own
// state (error queue, random generators) before the network and timer threads that made
// it have ended, leaving that state to no one; without it, a thread's state goes with
// the thread and the rest with the process. Done as the library loads, before any other
// call into OpenSSL.
[[maybe_unused]] const bool kOpenSslInitialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

} // namespace

namespace {

constexpr int kFingerprintBytes = 32;

QString reasonOf(const boost::system::error_code& error)
{
    const unsigned long queued = ERR_peek_last_error();
    const char* reason = queued ? ERR_reason_error_string(queued) : nullptr;
    return QString::fromLocal8Bit(reason ? reason : error.message().c_str());
}

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    ERR_clear_error();
    return false;
}

QByteArray fingerprintOf(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || !X509_digest(certificate, EVP_sha256(), digest, &length))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

// Settings both sides share: TLS 1.2 at least, no renegotiation, no compression.
void applyCommonOptions(ssl::context& context)
{
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A peer that closes without close_notify ends the stream as over plain TCP; HTTP's own
    // framing tells a cut message (older OpenSSL reports it so anyway).
    SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
}

} // namespace

struct WmTlsContext::Private
{
    explicit Private(ssl::context::method method): context(method) {}

    ssl::context context;
    bool server = false;
    Trust trust;
};

WmTlsContext::WmTlsContext() = default;
WmTlsContext::~WmTlsContext() = default;

bool WmTlsContext::isServer() const { return d->server; }
const WmTlsContext::Trust& WmTlsContext::trust() const { return d->trust; }
void* WmTlsContext::nativeHandle() const { return d->context.native_handle(); }

std::shared_ptr<WmTlsContext> WmTlsContext::createServer(const QString& certificateChainFile,
    const QString& privateKeyFile, QString* error)
{
    std::shared_ptr<WmTlsContext> result(new WmTlsContext());
    result->d = std::make_unique<Private>(ssl::context::tls_server);
    result->d->server = true;
    ssl::context& context = result->d->context;
    applyCommonOptions(context);
    boost::system::error_code failure;
    context.use_certificate_chain_file(QFile::encodeName(certificateChainFile).toStdString(), failure);
    if (failure)
    {
        fail(error, QStringLiteral("cannot use the certificate chain %1: %2").arg(certificateChainFile, reasonOf(failure)));
        return nullptr;
    }
    context.use_private_key_file(QFile::encodeName(privateKeyFile).toStdString(), ssl::context::pem, failure);
    if (failure)
    {
        fail(error, QStringLiteral("cannot use the private key %1: %2").arg(privateKeyFile, reasonOf(failure)));
        return nullptr;
    }
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_check_private_key(native) != 1)
    {
        fail(error, QStringLiteral("the private key %1 does not belong to the certificate of %2")
            .arg(privateKeyFile, certificateChainFile));
        return nullptr;
    }
    // Clients are not asked for certificates; no session tickets arrive on kept-alive
    // client connections after the handshake, and no resumption state is kept.
    SSL_CTX_set_num_tickets(native, 0);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    ERR_clear_error();
    return result;
}

std::shared_ptr<WmTlsContext> WmTlsContext::createClient(const Trust& trust, QString* error)
{
    std::shared_ptr<WmTlsContext> result(new WmTlsContext());
    result->d = std::make_unique<Private>(ssl::context::tls_client);
    result->d->trust = trust;
    ssl::context& context = result->d->context;
    applyCommonOptions(context);
    context.set_verify_mode(ssl::verify_peer);
    boost::system::error_code failure;
    if (!trust.caFile.isEmpty())
    {
        context.load_verify_file(QFile::encodeName(trust.caFile).toStdString(), failure);
        if (failure)
        {
            fail(error, QStringLiteral("cannot use the CA file %1: %2").arg(trust.caFile, reasonOf(failure)));
            return nullptr;
        }
    }
    else if (trust.pinnedSha256.isEmpty())
    {
        context.set_default_verify_paths(failure);
        if (failure)
        {
            fail(error, QStringLiteral("cannot use the system's certificate store: %1").arg(reasonOf(failure)));
            return nullptr;
        }
    }
    if (!trust.pinnedSha256.isEmpty())
    {
        // A pinned certificate stands on its own: neither its signer nor its names matter.
        // Without a CA file nothing else is trusted.
        const QList<QByteArray> pins = trust.pinnedSha256;
        const bool alsoCa = !trust.caFile.isEmpty();
        context.set_verify_callback(
            [pins, alsoCa](bool preverified, ssl::verify_context& verify)
            {
                X509* leaf = X509_STORE_CTX_get0_cert(verify.native_handle());
                if (pins.contains(fingerprintOf(leaf)))
                    return true;
                return alsoCa && preverified;
            });
    }
    ERR_clear_error();
    return result;
}

namespace {

struct ClientContextHolder
{
    std::mutex mutex;
    std::shared_ptr<WmTlsContext> context;
};

// Never destroyed: OpenSSL's own clean-up at exit may come before a static's destructor.
ClientContextHolder& clientHolder()
{
    static ClientContextHolder* const holder = new ClientContextHolder();
    return *holder;
}

} // namespace

std::shared_ptr<WmTlsContext> WmTlsContext::clientContext()
{
    ClientContextHolder& holder = clientHolder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    // The system's store is read when an https connection first needs it, not before.
    if (!holder.context)
        holder.context = createClient(Trust(), nullptr);
    if (!holder.context)
        holder.context = createClient(Trust::nobody(), nullptr);
    return holder.context;
}

WmTlsContext::Trust WmTlsContext::Trust::nobody()
{
    // No CA and one pin that no certificate has (a digest of all zero bits).
    Trust trust;
    trust.pinnedSha256.append(QByteArray(kFingerprintBytes, '\0'));
    return trust;
}

bool WmTlsContext::setClientTrust(const Trust& trust, QString* error)
{
    ClientContextHolder& holder = clientHolder();
    {
        std::lock_guard<std::mutex> lock(holder.mutex);
        if (trust == Trust())
        {
            if (holder.context && !(holder.context->trust() == trust))
                holder.context.reset();     // made again when first needed (clientContext)
            return true;
        }
        if (holder.context && holder.context->trust() == trust)
            return true;
    }
    std::shared_ptr<WmTlsContext> context = createClient(trust, error);
    const bool usable = context != nullptr;
    // A CA file that cannot be read trusts nobody rather than everybody the system trusts.
    if (!usable)
        context = createClient(Trust::nobody(), nullptr);
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.context = std::move(context);
    return usable;
}

bool WmTlsContext::parsePins(const QString& text, QList<QByteArray>* pins, QString* error)
{
    QList<QByteArray> result;
    for (QString item: text.split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        item = item.trimmed().remove(QLatin1Char(':'));
        const QByteArray bytes = QByteArray::fromHex(item.toLatin1());
        bool hex = item.size() == 2 * kFingerprintBytes;
        for (const QChar c: item)
            hex = hex && (c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')));
        if (!hex || bytes.size() != kFingerprintBytes)
            return fail(error, QStringLiteral("a pinned fingerprint needs 64 hex digits (SHA-256), with or without colons"));
        result.append(bytes);
    }
    *pins = result;
    return true;
}

QByteArray WmTlsContext::fingerprint(const QByteArray& derCertificate)
{
    return QCryptographicHash::hash(derCertificate, QCryptographicHash::Sha256);
}
