// zr_http::AsyncHttpClient: an HTTP/1.1 client whose requests run on the common
// library's network I/O threads. One request at a time; the connection is kept for the
// next request to the same host when the server allows it (so two requests in a row go
// over one connection). It answers HTTP Digest challenges itself with the credentials
// set on it or given in the URL (also an expired nonce), and reports a 401 only when
// those credentials are refused.
//
// Signals, all emitted in a network I/O thread (connect them directly): responseReceived
// once the final response's header has arrived (the body bytes read with it are already
// available); someMessageBodyAvailable whenever more body bytes have arrived
// (fetchMessageBodyBuffer takes them, so a long-lived body can be consumed piece by
// piece); done once the request has ended, successfully or not (failed()). After
// takeSocket() in responseReceived nothing more is emitted for that request.
//
// With a connection pool (setConnectionPool) the client takes a kept connection and the
// server's last Digest challenge from the pool and gives the connection back after a
// complete answer, so that clients made one per request share connections and the
// nonce. A kept connection that turns out closed before any answer byte is sent on
// again, once, on a fresh connection, but only for a request that is safe to repeat
// (GET, HEAD): a POST or PUT the server may have processed ends as failed.
//
// The server proves itself in turn (RFC 7616 mutual authentication): serverProof() says
// whether the final response's "Authentication-Info" is the one that only a holder of the
// HA1 the request was made with can compute for this request's nonce, nc, cnonce and
// uri, and whether its answer proof binds the status and the headers a caller takes
// (answer_proof.h). The client reports it and refuses nothing itself: a caller that takes
// anything from an answer checks it first.
//
// A client that speaks for a server of this process (setOwnServerId) never answers a
// challenge whose nonce that server's own listener issued: a program at a peer's address
// could otherwise pass the server's requests to its own listener and borrow its proofs.
// The 401 is then the final response and ownChallengeRefused() says why.
//
// Ownership: held through AsyncHttpClientPtr. pleaseStopSync() (also run when the last
// reference goes) stops the request: when it returns no signal is being emitted or will
// be, unless it was called from inside one of them; results stay readable. A running
// signal holds a reference of its own, so an owner that must know that no signal runs
// once it is gone calls pleaseStopSync() before it lets go. It must not hold, while
// calling it, a lock that its signal handlers take. Settings and requests may be given
// from any thread.
//
// https URLs are served over TLS: the server's certificate is checked for the URL's host
// with the process's client trust (WmTlsContext::clientContext) before the request goes
// out; a certificate that does not pass fails the request (WmTlsError::certificateRejected,
// with the verdict in lastErrorText()).
#pragma once

#include "http_connection_pool.h"
#include "http_digest.h"
#include "http_types.h"
#include "wm_stream_socket.h"

#include "common/identity/wm_uuid.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

namespace zr_http {

class AsyncHttpClient;
using AsyncHttpClientPtr = std::shared_ptr<AsyncHttpClient>;

// What a final response proves about the server that gave it.
enum class ServerProof
{
    none,       // no response yet, or the request carried no Digest credentials with qop=auth
    missing,    // no "Authentication-Info"
    wrong,      // one that does not fit this request and its credentials (another's, made up)
    // It fits, but the answer proof of what the answer says (status, identity, time) is
    // missing or does not fit: the answer was changed on the way, or is another's.
    unbound,
    valid,      // the server knows the HA1 of the credentials, and said what the answer says
};

enum class AuthType
{
    authDigest = 1,
    // The password given is the stored digest (MD5 of name:realm:password), not the
    // password itself.
    authDigestWithPasswordHash = 2,
};

namespace AuthInfoCache {

// Credentials and the server's last challenge, so that another client can authenticate
// its first request without a 401 round trip.
struct AuthorizationCacheItem
{
    QString userName;
    QString password;
    AuthType authType = AuthType::authDigest;
    DigestChallenge challenge;

    bool isNull() const { return userName.isEmpty(); }
};

} // namespace AuthInfoCache

class AsyncHttpClient: public QObject, public std::enable_shared_from_this<AsyncHttpClient>
{
    Q_OBJECT

public:
    enum State
    {
        sInit = 0,
        sWaitingConnectToHost = 1,
        sSendingRequest = 2,
        sReceivingResponse = 3,
        sReadingMessageBody = 4,
        sDone = 5,
        sFailed = 6,
    };

    static AsyncHttpClientPtr create();
    ~AsyncHttpClient() override;

    // Connecting and sending the request (default 10000 ms), waiting for the response
    // header (default 30000 ms), and the longest pause between body bytes (default: the
    // response read timeout; 0 waits without limit, for long-lived bodies).
    void setSendTimeoutMs(int ms);
    void setResponseReadTimeoutMs(int ms);
    void setMessageBodyReadTimeoutMs(int ms);
    // Body bytes received and not fetched yet; more fails the request (default 64 MiB).
    void setMaxMessageBodyBytes(qint64 bytes);

    void setUserName(const QString& userName);
    void setUserPassword(const QString& password);
    void setAuthType(AuthType authType);
    void setAuthCacheItem(const AuthInfoCache::AuthorizationCacheItem& item);
    AuthInfoCache::AuthorizationCacheItem authCacheItem() const;
    // The server this client speaks for: no challenge its listener issued is answered.
    void setOwnServerId(const WmUuid& serverId);

    // Set before the first request; null (the default) keeps one connection of its own.
    void setConnectionPool(HttpConnectionPoolPtr pool);

    // Sent with every request; a second header of the same name is added beside.
    void addAdditionalHeader(const QByteArray& name, const QByteArray& value);
    void removeAdditionalHeader(const QByteArray& name);
    // A header whose value is read each time the request is sent (again after a Digest
    // challenge, or on a fresh connection), just before its bytes go out: a value that
    // states the moment of sending. It replaces a header of that name; an empty value
    // sends none; a null source removes it. The source runs on a network I/O thread
    // without the client's lock and must not call the client.
    using HeaderSource = std::function<QByteArray()>;
    void setAdditionalHeaderSource(const QByteArray& name, HeaderSource source);

    // False when the URL is not http or https with a host, or the client was stopped; then no
    // signal follows. A request started while another runs replaces it.
    bool doGet(const QUrl& url);
    bool doPost(const QUrl& url, const QByteArray& contentType, const QByteArray& body);
    bool doPut(const QUrl& url, const QByteArray& contentType, const QByteArray& body);
    bool doRequest(const QByteArray& method, const QUrl& url,
        const QByteArray& contentType = QByteArray(), const QByteArray& body = QByteArray());

    void pleaseStopSync();

    State state() const;
    bool failed() const;
    // errno value of the failure (ETIMEDOUT for a timeout), or a WmTlsError value; 0 when none.
    int lastSysErrorCode() const;
    // A line for logs about the failure (the certificate check's verdict for a TLS one);
    // empty when none.
    QString lastErrorText() const;
    // Null until a response header has arrived; valid until the next request starts.
    const Response* response() const;
    // Of the final response (none without one).
    ServerProof serverProof() const;
    // The secret of the request that got the final response (digest::requestSecret); empty
    // unless it was sent with Digest credentials and qop=auth. Never logged.
    QByteArray requestSecret() const;
    // The final response is a 401 whose challenge came from this client's own server.
    bool ownChallengeRefused() const;
    // Milliseconds from the moment the request that got the response was last sent to
    // the arrival of that response's header: the exchange as this client measured it.
    // -1 without a response.
    qint64 responseRoundTripMs() const;
    // Milliseconds since that response's header arrived (-1 without a response): a reply
    // handled later is still placed at the moment it came.
    qint64 responseAgeMs() const;
    QByteArray contentType() const;
    // Takes the body bytes received so far.
    QByteArray fetchMessageBodyBuffer();
    // The request URL without user name and password.
    QUrl url() const;

    // In responseReceived: the connection leaves the client with the response's header
    // read; body bytes read with it stay in fetchMessageBodyBuffer().
    std::shared_ptr<WmStreamSocket> takeSocket();

signals:
    void responseReceived(zr_http::AsyncHttpClientPtr client);
    void someMessageBodyAvailable(zr_http::AsyncHttpClientPtr client);
    void done(zr_http::AsyncHttpClientPtr client);

private:
    AsyncHttpClient();
    struct Private;
    std::shared_ptr<Private> d;
};

} // namespace zr_http

Q_DECLARE_METATYPE(zr_http::AsyncHttpClientPtr)
