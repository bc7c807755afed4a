/*
 * Runs one HTTP request at a time as a chain of asynchronous steps on a strand: get a connection,
 * write, read, parse and report through signals. A 401 that can be answered is swallowed and the
 * request sent again, so callers see only the final response. Starting a request, stopping and
 * taking the socket raise a generation number, and steps carrying an older one drop themselves.
 * One mutex guards settings and results for callers in other threads; a second is held while a
 * signal handler runs, so that a stop can wait for it.
 */
#include "async_http_client.h"

#include "detail/digest_request_auth.h"
#include "detail/http_stream_parser.h"
#include "detail/request_message.h"
#include "detail/request_url.h"
#include "wm_digest_authenticator.h"
#include "wm_tls_context.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace zr_http {
namespace {

constexpr int kMaxResponseHeaderBytes = 64 * 1024;
constexpr int kMaxStaleRetries = 2;

} // namespace

// The state behind the client, shared with every pending completion so that it outlives the client
// until those have run. It refers back to the client only weakly, so a request in flight does not
// keep the client alive.
struct AsyncHttpClient::Private: std::enable_shared_from_this<Private>
{
    std::weak_ptr<AsyncHttpClient> owner;
    std::shared_ptr<WmIoStrand> strand = WmIoStrand::create();

    // Guards the settings, the request and the results below.
    mutable std::mutex mutex;
    int sendTimeoutMs = 10000;
    int responseReadTimeoutMs = 30000;
    int bodyReadTimeoutMs = -1;             // -1: the response read timeout
    qint64 maxBodyBytes = 64 * 1024 * 1024;
    QString userName;
    QString password;
    AuthType authType = AuthType::authDigest;
    DigestChallenge challenge;
    // Uses of the current challenge's nonce so far, when there is no pool. It is raised before
    // use, so the first Authorization carries 1, and a new challenge sets it back to 0.
    quint32 nonceCount = 0;
    HttpHeaders additionalHeaders;
    std::vector<std::pair<QByteArray, HeaderSource>> headerSources;
    HttpConnectionPoolPtr pool;
    HttpConnectionPool::Key poolKey;    // of the current request
    QByteArray sentNonce;               // of the last Authorization sent
    // The last request's login (and what proves the server to it), and what the final
    // response proved.
    DigestRequestAuth digestAuth;
    ServerProof proof = ServerProof::none;
    QByteArray proofSecret;             // the request secret of the final response's request
    WmUuid ownServerId;                 // whose listener's challenges are never answered
    bool ownChallengeRefused = false;

    QByteArray method;
    QUrl url;
    QByteArray requestContentType;
    QByteArray requestBody;

    State state = sInit;
    int sysError = 0;
    QString errorText;                  // of the failure, when it has one of its own (TLS)
    std::unique_ptr<Response> response;
    qint64 roundTripMs = -1;            // of the request that got the response
    QElapsedTimer responseArrived;      // since that response's header arrived
    QByteArray body;

    // Number of the current request. A completion captures the value it was started under and
    // compares it through isCurrent before touching anything.
    std::atomic<quint64> generation{0};
    // Set once by stop and never cleared: a stopped client refuses further requests.
    std::atomic<bool> terminated{false};

    // Held for the whole run of a signal handler. It is separate from the results mutex, which
    // handlers take themselves when they call the client's getters.
    std::mutex callbackMutex;
    // The thread now running a handler, or the default id. It lets stop recognize a call from
    // inside a handler, where waiting would deadlock.
    std::atomic<std::thread::id> callbackThread{};

    // Strand only.
    std::shared_ptr<WmStreamSocket> socket;
    // Host, port and security that the socket was opened for; send compares them with the next
    // target before keeping the connection.
    QString socketHost;
    int socketPort = -1;
    bool socketSecure = false;
    // True only between a complete keep-alive answer and the next send, so a connection left in
    // the middle of a message is never used again.
    bool socketReusable = false;
    bool reusedConnection = false;
    bool resentOnFreshConnection = false;
    // Whether any byte came since the last send. It separates a kept connection that was already
    // dead from an answer cut off midway.
    bool responseBytesSeen = false;
    detail::ResponseStreamParser parser;
    QByteArray readBuffer;
    bool headerHandled = false;
    bool responseReceivedEmitted = false;
    bool discardBody = false;       // the body of a 401 that is being answered
    bool answeringStale = false;
    int authAttempts = 0;
    int staleRetries = 0;
    // Body bytes were stored since someMessageBodyAvailable was last emitted.
    bool bodyArrived = false;
    quint64 timerId = 0;
    QElapsedTimer sentTimer;            // since the last send of the request began

    bool isCurrent(quint64 gen) const { return gen == generation && !terminated; }

    // Runs the handlers in the calling thread. The generation is checked with callbackMutex held:
    // stop raises it before waiting for that mutex, so no handler can start once a stop from
    // another thread has returned.
    template<class Signal>
    void emitSignal(quint64 gen, Signal signal)
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (!isCurrent(gen))
            return;
        // Null when the last outside reference is gone and the client is being destroyed; there is
        // nobody left to tell.
        AsyncHttpClientPtr client = owner.lock();
        if (!client)
            return;
        callbackThread = std::this_thread::get_id();
        (client.get()->*signal)(client);
        client.reset();     // may be the last reference: the stop then runs in this thread
        callbackThread = std::thread::id();
    }

    // Ends everything in three steps whose order matters: mark as terminated, wait for a running
    // handler, then close on the strand. Marking after the wait would let a new handler slip in
    // between.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            terminated = true;
            ++generation;
        }
        if (callbackThread.load() != std::this_thread::get_id())
        {
            std::lock_guard<std::mutex> waitForRunningCallback(callbackMutex);
        }
        // The socket and timer are strand-only, so closing is posted rather than done in the
        // caller's thread; the captured pointer keeps them alive until then.
        strand->post([self = shared_from_this()]() { self->closeConnection(); });
    }

    void closeConnection()
    {
        cancelTimer();
        if (socket)
        {
            socket->cancelAsyncIO();
            socket->close();
            socket.reset();
        }
        socketReusable = false;
    }

    void cancelTimer()
    {
        if (timerId)
            strand->cancelTimer(timerId);
        timerId = 0;
    }

    // Replaces a running timer, so at most one deadline is pending. Zero or a negative time means
    // no limit. The timer holds only a weak reference and therefore does not prolong the life of
    // the state.
    void armTimer(quint64 gen, int ms)
    {
        cancelTimer();
        if (ms <= 0)
            return;
        timerId = strand->startTimer(ms,
            [weak = weak_from_this(), gen]()
            {
                if (const auto self = weak.lock(); self && self->isCurrent(gen))
                {
                    self->timerId = 0;
                    self->fail(gen, ETIMEDOUT);
                }
            });
    }

    void setState(State value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = value;
    }

    void fail(quint64 gen, int error)
    {
        // Read before closeConnection drops the socket. The text is kept only if it belongs to
        // this very error, so a timeout does not show an older socket message.
        const QString text = socket && socket->lastError() == error ? socket->lastErrorText() : QString();
        closeConnection();
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = sFailed;
            sysError = error;
            errorText = text;
        }
        // Failure is reported through done as well; handlers tell it apart by the state, which is
        // set before the signal.
        emitSignal(gen, &AsyncHttpClient::done);
    }

    void start(quint64 gen)
    {
        if (!isCurrent(gen))
            return;
        // These limits count per request, so they are reset here and not in send, which also runs
        // for the repeats of one request.
        authAttempts = 0;
        staleRetries = 0;
        resentOnFreshConnection = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The user name is part of the key, so connections and challenges kept for one login
            // are not shared with another on the same host.
            poolKey = HttpConnectionPool::Key{url.scheme().toLower(), url.host(), portOf(url), userName};
        }
        send(gen);
    }

    // Sends the current request over the kept connection when it serves the same host and
    // is still open, else over one of the pool's, else over a new one.
    void send(quint64 gen)
    {
        QUrl target;
        HttpConnectionPoolPtr keptPool;
        HttpConnectionPool::Key key;
        {
            std::lock_guard<std::mutex> lock(mutex);
            target = url;
            keptPool = pool;
            key = poolKey;
        }
        const bool sameHost = socket && socketHost == target.host() && socketPort == portOf(target)
            && socketSecure == isSecure(target);
        // A new request may have replaced one whose answer was only half read. Such a connection
        // still carries old bytes, so it is closed instead of reused.
        if (socket && (!socketReusable || !sameHost || !socket->isIdleUsable()))
            closeConnection();
        // After a kept connection was lost the pool is skipped, since its other connections may
        // have gone stale in the same way.
        if (!socket && keptPool && !resentOnFreshConnection)
        {
            socket = keptPool->take(key);
            if (socket)
            {
                // A pooled socket may come from another client; its completions must now run on
                // this strand, which owns the fields they change.
                socket->rebindStrand(strand);
                socketHost = target.host();
                socketPort = portOf(target);
                socketSecure = isSecure(target);
            }
        }
        if (socket)
        {
            // Also true for the client's own kept connection. It permits the one resend in
            // onConnectionLost.
            reusedConnection = true;
            writeRequest(gen);
            return;
        }
        reusedConnection = false;
        connect(gen, target);
    }

    // After a complete answer: the connection goes to the pool, if there is one and
    // nothing beyond the answer was read from it.
    void giveBackConnection()
    {
        HttpConnectionPoolPtr keptPool;
        HttpConnectionPool::Key key;
        {
            std::lock_guard<std::mutex> lock(mutex);
            keptPool = pool;
            key = poolKey;
        }
        if (!keptPool || !socket || !socketReusable || !readBuffer.isEmpty())
            return;
        socketReusable = false;
        keptPool->put(key, std::move(socket));
        socket.reset();
    }

    // Whether the request may be sent again when it is unknown whether the server got it.
    bool safeToRepeat() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // GET and HEAD are meant to change nothing on the server. A POST whose connection is lost
        // is reported as failed, because a second copy could act twice.
        return method == Method::get || method == Method::head;
    }

    void connect(quint64 gen, const QUrl& target)
    {
        setState(sWaitingConnectToHost);
        socket = WmStreamSocket::create(strand);
        socketHost = target.host();
        socketPort = portOf(target);
        socketSecure = isSecure(target);
        socketReusable = false;
        // The send timeout covers the connect and the TLS handshake.
        armTimer(gen, sendTimeout());
        socket->connectAsync(target.host(), quint16(socketPort), afterStep(gen, &Private::connected));
    }

    // The completion of a step of connecting: the request fails on an error, else goes on.
    WmStreamSocket::ConnectHandler afterStep(quint64 gen, void (Private::*next)(quint64))
    {
        // The strong reference keeps the state alive while the step is pending. A step of a
        // replaced or stopped request returns without a signal or an error.
        return [self = shared_from_this(), gen, next](int error)
            {
                if (!self->isCurrent(gen))
                    return;
                if (error)
                {
                    self->fail(gen, error);
                    return;
                }
                ((*self).*next)(gen);
            };
    }

    // Over https the peer's certificate is checked with the process's client trust
    // (WmTlsContext::clientContext) for the URL's host before anything is sent.
    void connected(quint64 gen)
    {
        socket->setNoDelay(true);
        if (!socketSecure)
        {
            writeRequest(gen);
            return;
        }
        // Setting up TLS can fail at once, before any handshake; the error is then on the socket
        // rather than in a completion.
        if (!socket->startTls(WmTlsContext::clientContext(), socketHost))
        {
            fail(gen, socket->lastError());
            return;
        }
        socket->handshakeAsync(afterStep(gen, &Private::writeRequest));
    }

    int sendTimeout() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sendTimeoutMs;
    }

    // The values of the header sources, read now: without the client's lock, which a
    // source may wait behind (its owner's lock, taken while it calls the client).
    HttpHeaders sourcedHeaders()
    {
        std::vector<std::pair<QByteArray, HeaderSource>> sources;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sources = headerSources;
        }
        HttpHeaders headers;
        for (const auto& [name, source]: sources)
        {
            const QByteArray value = source();
            // An empty value adds nothing, so a fixed additional header of that name remains in
            // the request.
            if (!value.isEmpty())
                insertOrReplaceHeader(&headers, name, value);
        }
        return headers;
    }

    // Puts the message together under the lock from one consistent set of settings. Later steps
    // override earlier ones: fixed headers, then sourced ones, then Host and Authorization.
    QByteArray buildRequest(const HttpHeaders& sourced)
    {
        std::lock_guard<std::mutex> lock(mutex);
        OutgoingRequest request{method, requestTarget(url), additionalHeaders, requestContentType,
            requestBody, QByteArray()};
        for (const auto& [name, value]: sourced)
            insertOrReplaceHeader(&request.headers, name, value);
        insertOrReplaceHeader(&request.headers, "Host", hostHeader(url));
        // Forgets the previous login, so a request sent without Authorization does not pass for
        // one that proves something with the earlier secret.
        digestAuth.clear();
        if (!userName.isEmpty())
        {
            const QByteArray authorization = authorizationLocked(request.target);
            if (!authorization.isEmpty())
                insertOrReplaceHeader(&request.headers, "Authorization", authorization);
        }
        // Read after authorizationLocked, which sets up the login this secret belongs to.
        request.requestSecret = digestAuth.requestSecret();
        return serializeRequest(std::move(request));
    }

    // A null own id turns the check off. The caller holds the mutex.
    bool isOwnNonceLocked(const QByteArray& nonce) const
    {
        return !ownServerId.isNull() && WmDigestAuthenticator::issuedBy(nonce, ownServerId);
    }

    // Empty while no challenge is known. With a pool, its challenge and its next count.
    QByteArray authorizationLocked(const QByteArray& target)
    {
        DigestChallenge used = challenge;
        quint32 count = 0;
        if (pool)
        {
            // The pool hands out nonce and count together, so clients sharing a login do not reuse
            // a count for the same nonce. Without an entry the client's own challenge is not used
            // either.
            if (!pool->nextAuthorization(poolKey, &used, &count))
                used = DigestChallenge();
        }
        else
        {
            count = ++nonceCount;
        }
        // Remembered even when empty; takeChallenge passes it to the pool along with the new
        // challenge, to say which nonce the refused request used.
        sentNonce = used.nonce;
        if (used.nonce.isEmpty() || isOwnNonceLocked(used.nonce))
            return QByteArray();
        const QByteArray user = userName.toUtf8();
        // With authDigestWithPasswordHash the password field already holds the HA1 in hex, which
        // is lowered because the digest hashes its text. Otherwise HA1 is computed from user,
        // realm and password.
        const QByteArray ha1 = authType == AuthType::authDigestWithPasswordHash
            ? password.toLatin1().toLower()
            : digest::ha1(user, used.realm, password.toUtf8());
        return digestAuth.authorize(used, count, user, ha1, method, target);
    }

    // Starts one sending of the request, first or repeated, and resets all that describes a single
    // answer. The attempt counters are left alone, since they span the repeats.
    void writeRequest(quint64 gen)
    {
        setState(sSendingRequest);
        socketReusable = false;
        responseBytesSeen = false;
        headerHandled = false;
        responseReceivedEmitted = false;
        discardBody = false;
        bodyArrived = false;
        readBuffer.clear();
        bool head = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            head = method == Method::head;
        }
        // The parser must know about HEAD, whose answer may give a Content-Length but has no body;
        // it would otherwise wait for bytes that never come.
        parser.reset(kMaxResponseHeaderBytes, head,
            [this](const char* data, qint64 size) { onBody(data, size); });
        armTimer(gen, sendTimeout());
        // Sources run before sentTimer starts, so a slow one does not count towards the measured
        // round trip.
        const HttpHeaders sourced = sourcedHeaders();
        sentTimer.start();
        socket->sendAsync(buildRequest(sourced),
            [self = shared_from_this(), gen](int error, qint64)
            {
                if (!self->isCurrent(gen))
                    return;
                if (error)
                {
                    self->onConnectionLost(gen, error);
                    return;
                }
                self->setState(sReceivingResponse);
                int timeout = 0;
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    timeout = self->responseReadTimeoutMs;
                }
                // Replaces the send deadline. It runs until the header of the real answer is
                // complete, not from one read to the next.
                self->armTimer(gen, timeout);
                self->readMore(gen);
            });
    }

    void readMore(quint64 gen)
    {
        socket->readSomeAsync(&readBuffer,
            [self = shared_from_this(), gen](int error, qint64 bytes)
            {
                if (!self->isCurrent(gen))
                    return;
                if (error)
                {
                    self->onConnectionLost(gen, error);
                    return;
                }
                // Zero bytes without an error means that the server closed its side.
                if (bytes == 0)
                {
                    self->onEof(gen);
                    return;
                }
                self->responseBytesSeen = true;
                self->processBuffer(gen);
            });
    }

    // A kept connection that the server closed meanwhile: send once more on a new one,
    // unless the server may have acted on a request that must not be repeated.
    void onConnectionLost(quint64 gen, int error)
    {
        // All four conditions are needed: the connection was kept, nothing was answered, no resend
        // happened yet, and the method may be repeated. A failure on a new connection is thus
        // reported at once.
        if (reusedConnection && !responseBytesSeen && !resentOnFreshConnection && safeToRepeat())
        {
            resentOnFreshConnection = true;
            closeConnection();
            send(gen);
            return;
        }
        fail(gen, error);
    }

    void onEof(quint64 gen)
    {
        // Closing before any byte is typical of a kept connection that timed out on the server, so
        // it may be resent like a lost one.
        if (!responseBytesSeen)
        {
            onConnectionLost(gen, ECONNRESET);
            return;
        }
        // A body without a stated length ends where the connection does. Telling the parser
        // completes such an answer, while one cut short stays unfinished and fails below.
        parser.feedEof();
        socketReusable = false;
        if (!parser.isDone())
        {
            fail(gen, ECONNRESET);
            return;
        }
        if (!announceResponse(gen))
            return;
        onMessageDone(gen);
    }

    // Called by the parser from inside feed, so the mutex must not be held around feed. The body
    // of a 401 being answered is parsed but not kept.
    void onBody(const char* data, qint64 size)
    {
        if (discardBody)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        body.append(data, int(size));
        bodyArrived = true;
    }

    bool bodyOverLimit() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts only what has not been fetched: a handler that empties the buffer on each signal
        // can receive more than the limit in total. A body of exactly the limit passes.
        return body.size() > maxBodyBytes;
    }

    // Feeds the parser all that was read, then reports and decides whether to read on. Signals
    // come after the loop, so a handler finds every byte of this read that was parsed.
    void processBuffer(quint64 gen)
    {
        while (!readBuffer.isEmpty())
        {
            const qint64 used = parser.feed(readBuffer.constData(), readBuffer.size());
            readBuffer.remove(0, int(used));
            if (parser.error() != detail::ParseError::none)
            {
                fail(gen, EPROTO);
                return;
            }
            // The header is handled before any body byte is parsed, since it decides whether the
            // body is kept. The loop then goes on with the rest of the buffer.
            if (parser.isHeaderDone() && !headerHandled)
            {
                onHeader();
                continue;
            }
            // No progress means that the parser needs more input; going round again would never
            // end. Bytes left after a complete answer stay in the buffer and keep the connection
            // out of the pool.
            if (parser.isDone() || used == 0)
                break;
        }
        if (bodyOverLimit())
        {
            fail(gen, EMSGSIZE);
            return;
        }
        // A complete answer leaves the connection usable, also for a request that a
        // handler of responseReceived starts at once.
        if (parser.isDone())
            socketReusable = parser.isKeepAlive() && !parser.needEof();
        if (!announceResponse(gen))
            return;
        // The last part of a body is announced by done alone, so handlers must fetch the buffer
        // there too.
        if (parser.isDone())
        {
            onMessageDone(gen);
            return;
        }
        if (headerHandled && bodyArrived && !discardBody)
        {
            // Cleared before the signal, so that it marks only bytes arriving after this one.
            bodyArrived = false;
            emitSignal(gen, &AsyncHttpClient::someMessageBodyAvailable);
            if (!isCurrent(gen))
                return;
        }
        // Restarted after every read, so it limits the silence between two parts and not the whole
        // transfer. Before the header is complete the response deadline keeps running untouched.
        if (headerHandled)
            armTimer(gen, bodyReadTimeout());
        readMore(gen);
    }

    int bodyReadTimeout() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        // By default the setting is -1 and the 30000 ms of the response timeout apply. Zero is
        // passed on and means no limit.
        return bodyReadTimeoutMs < 0 ? responseReadTimeoutMs : bodyReadTimeoutMs;
    }

    // Sorts a complete header into three cases: an interim answer to skip, a 401 to answer, or the
    // final response to store.
    void onHeader()
    {
        headerHandled = true;
        const Response header = parser.response();
        if (header.statusCode >= 100 && header.statusCode < 200)
        {
            // An interim answer: the real one follows.
            bool head = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                head = method == Method::head;
            }
            parser.reset(kMaxResponseHeaderBytes, head,
                [this](const char* data, qint64 size) { onBody(data, size); });
            // The parser now expects a fresh header, possibly in the same buffer. Take "100
            // Continue" followed by "200 OK": only the 200 is stored and announced.
            headerHandled = false;
            return;
        }
        parser.continueBody();
        // Nothing is stored for a 401 that is being answered, so callers never see it. One that
        // takeChallenge declines falls through and becomes the final response.
        if (header.statusCode == StatusCode::unauthorized && takeChallenge(header))
        {
            discardBody = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        response = std::make_unique<Response>(header);
        proof = digestAuth.proofOf(header);
        // Copied now, because the next request built clears digestAuth while the caller may still
        // want the secret.
        proofSecret = digestAuth.requestSecret();
        roundTripMs = sentTimer.isValid() ? sentTimer.elapsed() : -1;
        responseArrived.start();
        state = sReadingMessageBody;
    }

    // Whether to answer this 401 with (new) credentials; stores its challenge.
    bool takeChallenge(const Response& header)
    {
        DigestChallenge offered;
        if (!DigestRequestAuth::findChallenge(header, &offered))
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        if (userName.isEmpty())
            return false;
        if (isOwnNonceLocked(offered.nonce))
        {
            ownChallengeRefused = true;
            return false;
        }
        // With a wrong password the first 401 is answered and the second becomes the final
        // response, which ends the loop. Stale nonces are counted apart, up to two, so an expired
        // nonce does not use up the one login attempt.
        if (offered.stale ? staleRetries >= kMaxStaleRetries : authAttempts >= 1)
            return false;
        answeringStale = offered.stale;
        challenge = offered;
        // The count belongs to the nonce, so a new nonce starts again from 1.
        nonceCount = 0;
        if (pool)
            pool->offerChallenge(poolKey, offered, sentNonce);
        return true;
    }

    // Emits responseReceived once per final response; false when the request ended
    // meanwhile (stopped, replaced, or its socket taken).
    bool announceResponse(quint64 gen)
    {
        // Nothing to announce is not a failure: true lets the caller carry on.
        if (!headerHandled || discardBody || responseReceivedEmitted)
            return true;
        responseReceivedEmitted = true;
        emitSignal(gen, &AsyncHttpClient::responseReceived);
        return isCurrent(gen);
    }

    // Runs when the whole message has been read. For a 401 being answered that includes its
    // discarded body, so the repeat can use the same connection.
    void onMessageDone(quint64 gen)
    {
        cancelTimer();
        socketReusable = parser.isKeepAlive() && !parser.needEof();
        if (!socketReusable)
            closeConnection();
        if (discardBody)
        {
            discardBody = false;
            // Counted only once the repeat is due; takeChallenge checks the totals at the next
            // 401.
            if (answeringStale)
                ++staleRetries;
            else
                ++authAttempts;
            send(gen);
            return;
        }
        // Returned before done is emitted, so a request started by the handler can already take
        // this connection from the pool.
        giveBackConnection();
        setState(sDone);
        emitSignal(gen, &AsyncHttpClient::done);
    }
};

AsyncHttpClient::AsyncHttpClient(): d(std::make_shared<Private>())
{
}

AsyncHttpClientPtr AsyncHttpClient::create()
{
    static const int registered = qRegisterMetaType<AsyncHttpClientPtr>("zr_http::AsyncHttpClientPtr");
    Q_UNUSED(registered);
    AsyncHttpClientPtr client(new AsyncHttpClient());
    // Set right after construction, because without the owner emitSignal would drop every signal.
    client->d->owner = client;
    return client;
}

AsyncHttpClient::~AsyncHttpClient()
{
    // Steps still queued on the strand share the state, so it stays until they have seen the
    // termination and returned.
    d->stop();
}

void AsyncHttpClient::setSendTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->sendTimeoutMs = ms;
}

void AsyncHttpClient::setResponseReadTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->responseReadTimeoutMs = ms;
}

// A negative value falls back to the response read timeout.
void AsyncHttpClient::setMessageBodyReadTimeoutMs(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->bodyReadTimeoutMs = ms;
}

void AsyncHttpClient::setMaxMessageBodyBytes(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->maxBodyBytes = bytes;
}

void AsyncHttpClient::setUserName(const QString& userName)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->userName = userName;
}

void AsyncHttpClient::setUserPassword(const QString& password)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->password = password;
}

void AsyncHttpClient::setAuthType(AuthType authType)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->authType = authType;
}

// Taking over a known challenge lets the first request carry Authorization at once and saves the
// round trip of a 401. The count restarts with it.
void AsyncHttpClient::setAuthCacheItem(const AuthInfoCache::AuthorizationCacheItem& item)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->userName = item.userName;
    d->password = item.password;
    d->authType = item.authType;
    d->challenge = item.challenge;
    d->nonceCount = 0;
}

AuthInfoCache::AuthorizationCacheItem AsyncHttpClient::authCacheItem() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    AuthInfoCache::AuthorizationCacheItem item;
    item.userName = d->userName;
    item.password = d->password;
    item.authType = d->authType;
    item.challenge = d->challenge;
    return item;
}

void AsyncHttpClient::setConnectionPool(HttpConnectionPoolPtr pool)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->pool = std::move(pool);
}

void AsyncHttpClient::addAdditionalHeader(const QByteArray& name, const QByteArray& value)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    insertHeader(&d->additionalHeaders, name, value);
}

void AsyncHttpClient::removeAdditionalHeader(const QByteArray& name)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    removeHeader(&d->additionalHeaders, name);
}

// Replaces a source of the same name, whatever its case; an empty source only removes it. The
// source is called for every sending, repeats after a 401 included, in the strand's thread and
// without the client's lock.
void AsyncHttpClient::setAdditionalHeaderSource(const QByteArray& name, HeaderSource source)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    auto& sources = d->headerSources;
    sources.erase(std::remove_if(sources.begin(), sources.end(),
        [&name](const auto& entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; }), sources.end());
    if (source)
        sources.emplace_back(name, std::move(source));
}

bool AsyncHttpClient::doGet(const QUrl& url)
{
    return doRequest(Method::get, url);
}

bool AsyncHttpClient::doPost(const QUrl& url, const QByteArray& contentType, const QByteArray& body)
{
    return doRequest(Method::post, url, contentType, body);
}

bool AsyncHttpClient::doPut(const QUrl& url, const QByteArray& contentType, const QByteArray& body)
{
    return doRequest(Method::put, url, contentType, body);
}

// Records the request and posts its start; the answer comes by signal. False means that nothing
// was started and no signal will follow. A request still running is replaced, and its remaining
// signals are dropped.
bool AsyncHttpClient::doRequest(const QByteArray& method, const QUrl& url, const QByteArray& contentType,
    const QByteArray& body)
{
    if (d->terminated || !url.isValid() || url.host().isEmpty()
        || (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 && !isSecure(url)))
    {
        return false;
    }
    quint64 gen = 0;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Checked again under the lock, since a stop may have come after the first look; stop sets
        // the flag under the same lock.
        if (d->terminated)
            return false;
        // Credentials in the URL count only when no user name was set. They are then kept as the
        // client's login for later requests too.
        if (!url.userName().isEmpty() && d->userName.isEmpty())
        {
            d->userName = url.userName(QUrl::FullyDecoded);
            d->password = url.password(QUrl::FullyDecoded);
        }
        QUrl target = url;
        // Removed so that the password reaches neither the request line nor the callers of url().
        target.setUserInfo(QString());
        d->url = target;
        d->method = method;
        d->requestContentType = contentType;
        d->requestBody = body;
        d->state = sInit;
        d->sysError = 0;
        d->errorText.clear();
        d->response.reset();
        d->proofSecret.clear();
        d->ownChallengeRefused = false;
        d->roundTripMs = -1;
        d->body.clear();
        // Raised together with the cleared results, so a late step of the previous request cannot
        // pass as part of this one.
        gen = ++d->generation;
    }
    d->strand->post([self = d, gen]() { self->start(gen); });
    return true;
}

void AsyncHttpClient::pleaseStopSync()
{
    d->stop();
}

AsyncHttpClient::State AsyncHttpClient::state() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->state;
}

bool AsyncHttpClient::failed() const
{
    return state() == sFailed;
}

int AsyncHttpClient::lastSysErrorCode() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sysError;
}

QString AsyncHttpClient::lastErrorText() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // A text of the failure's own, such as one from TLS, says more than the system's text for the
    // code and goes first. Without an error the result is empty.
    if (!d->errorText.isEmpty())
        return d->errorText;
    return d->sysError ? wmSystemErrorText(d->sysError) : QString();
}

const Response* AsyncHttpClient::response() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Points to the client's own object, which the next request destroys; copy whatever must last
    // longer.
    return d->response.get();
}

qint64 AsyncHttpClient::responseRoundTripMs() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->response ? d->roundTripMs : -1;
}

qint64 AsyncHttpClient::responseAgeMs() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->response && d->responseArrived.isValid() ? d->responseArrived.elapsed() : -1;
}

QByteArray AsyncHttpClient::contentType() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->response ? getHeaderValue(d->response->headers, "Content-Type") : QByteArray();
}

QByteArray AsyncHttpClient::fetchMessageBodyBuffer()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QByteArray result;
    // Swapping hands out each byte once and empties the buffer, which also makes room under the
    // body limit.
    std::swap(result, d->body);
    return result;
}

ServerProof AsyncHttpClient::serverProof() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // The value of an earlier request may still be stored, so it counts only once this request has
    // its final response.
    return d->response ? d->proof : ServerProof::none;
}

QByteArray AsyncHttpClient::requestSecret() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->response ? d->proofSecret : QByteArray();
}

bool AsyncHttpClient::ownChallengeRefused() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->response && d->ownChallengeRefused;
}

void AsyncHttpClient::setOwnServerId(const WmUuid& serverId)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->ownServerId = serverId;
}

QUrl AsyncHttpClient::url() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->url;
}

// Hands the connection over and ends the request without a done signal; the result is null if
// there is no connection. It touches strand-only fields directly, so call it from a handler of
// this client's signals, which run on the strand.
std::shared_ptr<WmStreamSocket> AsyncHttpClient::takeSocket()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Makes the steps still pending drop themselves, so they do not use the socket after it
        // has a new owner.
        ++d->generation;
        d->state = sDone;
    }
    d->cancelTimer();
    std::shared_ptr<WmStreamSocket> socket;
    std::swap(socket, d->socket);
    d->socketReusable = false;
    return socket;
}

} // namespace zr_http
