/*
 * Runs TLS over a non-blocking socket by giving OpenSSL a custom BIO whose reads and writes become
 * recv() and send() on the socket's descriptor. A server session first peeks at the client's
 * opening byte, then the handshake, read and write steps each make one OpenSSL call under the
 * mutex. The BIO leaves its errno or end-of-stream mark in the shared target, and outcome() joins
 * that with OpenSSL's verdict into a Step. OpenSSL's error queue belongs to the thread, not to the
 * session, so it is cleared before the calls and after failures.
 */
#include "tls_session.h"

#include "common/http/wm_stream_socket.h"
#include "common/http/wm_tls_context.h"

#include <QtNetwork/QHostAddress>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <cerrno>

namespace zr_http {
namespace detail {

namespace {

// The first byte of a TLS record that carries a handshake (a ClientHello first of all).
constexpr char kTlsHandshakeRecord = 0x16;

} // namespace

// What the session's BIO reads and writes: the socket's descriptor, and what happened on it.
struct TlsBioTarget
{
    // Points at the socket's cell rather than copying the number, so a close shows at the next
    // transfer. The cell must outlive the session.
    const std::atomic<int>* fd = nullptr;
    // Zeroed before a handshake, read or write, so outcome() sees that step's error and not an
    // older one.
    int lastErrno = 0;
    // Stays true once a recv() has returned 0.
    bool eof = false;
};

namespace {

// One send() or recv() on the target's descriptor: the bytes moved, 0 at the end of the
// stream, or -1 with the BIO's retry flag set when the socket has no room or no data now.
template<class Transfer>
int transfer(BIO* bio, bool reading, Transfer transferOn)
{
    auto* target = static_cast<TlsBioTarget*>(BIO_get_data(bio));
    // Retry flags left from an earlier call would make SSL_get_error() report a wait where there
    // was a real failure.
    BIO_clear_retry_flags(bio);
    const int fd = target->fd->load();
    if (fd < 0)
    {
        // No retry flag is set here, so OpenSSL reports a system error and outcome() passes EBADF
        // on instead of asking the caller to wait.
        target->lastErrno = EBADF;
        return -1;
    }
    for (;;)
    {
        const ssize_t moved = transferOn(fd);
        if (moved > 0)
            return int(moved);
        if (moved == 0)
        {
            // A send() that returns 0 leaves the mark as it was: only the reading side can learn
            // that the peer has finished.
            target->eof = target->eof || reading;
            return 0;
        }
        if (errno == EINTR)
            continue;
        // A full or empty socket is not an error: lastErrno stays as it was and the retry flag
        // alone tells OpenSSL which direction to wait for.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            target->lastErrno = errno;
        else if (reading)
            BIO_set_retry_read(bio);
        else
            BIO_set_retry_write(bio);
        return -1;
    }
}

int bioWrite(BIO* bio, const char* data, int size)
{
    return transfer(bio, /*reading*/ false,
        [&](int fd) { return ::send(fd, data, size_t(size), MSG_NOSIGNAL); });
}

int bioRead(BIO* bio, char* buffer, int size)
{
    return transfer(bio, /*reading*/ true, [&](int fd) { return ::recv(fd, buffer, size_t(size), 0); });
}

long bioControl(BIO* bio, int command, long, void*)
{
    auto* target = static_cast<TlsBioTarget*>(BIO_get_data(bio));
    switch (command)
    {
        // OpenSSL flushes after writing handshake messages and takes a result of 0 or less as
        // failure. Nothing is buffered in this BIO, so success is the whole answer.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return target && target->eof ? 1 : 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio)
{
    // BIO_read() and BIO_write() refuse a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, never freed: sessions of every thread share it.
BIO_METHOD* socketMethod()
{
    // The language runs this initialiser once even when the first sessions start on several
    // threads together, so a single BIO type index is taken.
    static BIO_METHOD* const method = []()
        {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wm stream socket");
            BIO_meth_set_write(made, bioWrite);
            BIO_meth_set_read(made, bioRead);
            BIO_meth_set_ctrl(made, bioControl);
            BIO_meth_set_create(made, bioCreate);
            return made;
        }();
    return method;
}

QString queuedReason()
{
    // Peeks without removing the entry, so callers must clear the queue themselves, and only after
    // taking the text.
    const unsigned long queued = ERR_peek_last_error();
    const char* reason = queued ? ERR_reason_error_string(queued) : nullptr;
    return reason ? QString::fromLatin1(reason) : QString();
}

} // namespace

TlsSession::TlsSession(std::shared_ptr<WmTlsContext> context, const std::atomic<int>* fd,
    const QString& peerHostName):
    m_context(std::move(context)),
    m_target(std::make_unique<TlsBioTarget>())
{
    m_target->fd = fd;
    // m_ssl stays null here and when creation fails below. isValid() is then false, and
    // handshake(), read() and write() answer failed.
    if (!m_context)
        return;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context->nativeHandle()));
    BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio)
    {
        // Reached when either object could not be made; SSL_free() accepts null.
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, m_target.get());
    // With one BIO for both directions, SSL_set_bio() takes over its single reference, so
    // SSL_free() releases it too. The target remains the session's own.
    SSL_set_bio(ssl, bio, bio);
    // Partial writes let a write that the socket cannot take whole report what went; the
    // rest may come from another copy of the same bytes. Idle connections hold no buffers.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (m_context->isServer())
    {
        SSL_set_accept_state(ssl);
        m_detecting = true;
    }
    else
    {
        SSL_set_connect_state(ssl);
        const QByteArray host = peerHostName.toUtf8();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // An address is matched against the certificate's IP entries and is not sent as the server
        // name, since that extension carries host names only.
        if (!QHostAddress(peerHostName).isNull())
        {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
        }
        else if (!host.isEmpty())
        {
            SSL_set_tlsext_host_name(ssl, host.constData());
            // A wildcard that fills a whole label can still match; one that is part of a label,
            // such as www*, does not.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.constData(), size_t(host.size()));
        }
    }
    ERR_clear_error();
    m_ssl = ssl;
}

TlsSession::~TlsSession()
{
    // Frees the BIO as well, while m_target still exists. The descriptor stays open, as the BIO
    // method has no destroy hook; closing it is left to the socket.
    SSL_free(m_ssl);
}

TlsSession::Result TlsSession::detectClientHello()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_detecting)
        return {Step::done, 0};
    const int fd = m_target->fd->load();
    if (fd < 0)
    {
        setFailure(EBADF, QString());
        return {Step::failed, 0};
    }
    char first = 0;
    for (;;)
    {
        // MSG_PEEK leaves the byte in the socket's queue, so the handshake, or a plain reader,
        // still gets the stream from its start.
        const ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK);
        if (peeked == 0)
            return {Step::closed, 0};
        if (peeked > 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {Step::wantRead, 0};
        setFailure(errno, QString());
        return {Step::failed, 0};
    }
    // Cleared only once a byte has been seen. After wantRead the next call looks again; after this
    // point further calls return done without touching the socket.
    m_detecting = false;
    if (first == kTlsHandshakeRecord)
        return {Step::done, 0};
    m_plain = true;
    setFailure(WmTlsError::notTls, QStringLiteral("the client speaks plain HTTP"));
    return {Step::failed, 0};
}

TlsSession::Result TlsSession::handshake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ssl)
        return {Step::failed, 0};
    if (SSL_is_init_finished(m_ssl))
        return {Step::done, 0};
    ERR_clear_error();
    m_target->lastErrno = 0;
    // Calling this again after wantRead or wantWrite resumes the handshake where it stopped.
    return outcome(SSL_do_handshake(m_ssl), 0, /*handshaking*/ true);
}

TlsSession::Result TlsSession::read(char* buffer, qint64 size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ssl)
        return {Step::failed, 0};
    ERR_clear_error();
    m_target->lastErrno = 0;
    // Sampled before the call, because SSL_read_ex() finishes a pending handshake itself. A
    // rejected certificate is then still reported as such, not as a general TLS error.
    const bool handshaking = !SSL_is_init_finished(m_ssl);
    size_t bytes = 0;
    const int ret = SSL_read_ex(m_ssl, buffer, size_t(size), &bytes);
    return outcome(ret, bytes, handshaking);
}

TlsSession::Result TlsSession::write(const char* data, qint64 size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ssl)
        return {Step::failed, 0};
    // An empty write never reaches OpenSSL, so it neither starts a handshake nor fails.
    if (size <= 0)
        return {Step::done, 0};
    ERR_clear_error();
    m_target->lastErrno = 0;
    const bool handshaking = !SSL_is_init_finished(m_ssl);
    size_t bytes = 0;
    const int ret = SSL_write_ex(m_ssl, data, size_t(size), &bytes);
    return outcome(ret, bytes, handshaking);
}

bool TlsSession::isEstablished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ssl && SSL_is_init_finished(m_ssl);
}

bool TlsSession::hasBufferedData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ssl && SSL_pending(m_ssl) > 0;
}

void TlsSession::sendCloseNotify()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // OpenSSL treats a shutdown during the handshake as an error, and a plain connection has no
    // TLS peer to tell.
    if (!m_ssl || m_plain || !SSL_is_init_finished(m_ssl))
        return;
    ERR_clear_error();
    // Called once with its result ignored: the peer's own close_notify is not waited for.
    SSL_shutdown(m_ssl);
    ERR_clear_error();
}

int TlsSession::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

QString TlsSession::errorText() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errorText;
}

void TlsSession::setFailure(int error, const QString& text)
{
    m_error = error;
    m_errorText = text.isEmpty() ? wmSystemErrorText(error) : text;
}

// Under the mutex: what the OpenSSL call's result means.
TlsSession::Result TlsSession::outcome(int ret, size_t bytes, bool handshaking)
{
    if (ret > 0)
        return {Step::done, qint64(bytes)};
    // Looks at the thread's error queue as well as at ret, so it must run before anything else
    // touches that queue.
    const int code = SSL_get_error(m_ssl, ret);
    switch (code)
    {
        // The wait need not match the caller's direction: a write that is still completing the
        // handshake can return wantRead.
        case SSL_ERROR_WANT_READ:
            return {Step::wantRead, 0};
        case SSL_ERROR_WANT_WRITE:
            return {Step::wantWrite, 0};
        case SSL_ERROR_ZERO_RETURN:
            return {Step::closed, 0};
        case SSL_ERROR_SYSCALL:
            if (m_target->lastErrno == 0 && m_target->eof)
                return {Step::closed, 0};
            // With neither an errno nor an end of stream recorded, ECONNRESET stands for the lost
            // connection, so that the stored error is never 0.
            setFailure(m_target->lastErrno ? m_target->lastErrno : ECONNRESET, QString());
            ERR_clear_error();
            return {Step::failed, 0};
        default:
            break;
    }
    // The result is X509_V_OK until a check fails, so a client handshake that breaks for another
    // reason falls through to the general handshake error.
    const long verified = SSL_get_verify_result(m_ssl);
    if (handshaking && !m_context->isServer() && verified != X509_V_OK)
    {
        QString text = QStringLiteral("certificate not accepted: %1")
            .arg(QString::fromLatin1(X509_verify_cert_error_string(verified)));
        if (!m_context->trust().pinnedSha256.isEmpty())
            text += QStringLiteral(", and its SHA-256 fingerprint is not pinned");
        setFailure(WmTlsError::certificateRejected, text);
    }
    else if (handshaking)
    {
        // The text has to be fetched before the ERR_clear_error() below empties the queue.
        const QString reason = queuedReason();
        setFailure(WmTlsError::handshakeFailed, QStringLiteral("TLS handshake failed%1")
            .arg(reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    }
    else
    {
        const QString reason = queuedReason();
        setFailure(EPROTO, QStringLiteral("TLS error%1").arg(reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    }
    ERR_clear_error();
    return {Step::failed, 0};
}

} // namespace detail
} // namespace zr_http
