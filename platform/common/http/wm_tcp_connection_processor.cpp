#include "wm_tcp_connection_processor.h"

#include "answer_proof.h"

#include "detail/tcp_connection_processor_p.h"
#include "wm_digest_authenticator.h"
#include "wm_universal_tcp_listener.h"

#include "common/log/wm_log.h"
#include "common/api/wm_protocol_constants.h"
#include "common/log/wm_url_helper.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <QtCore/QElapsedTimer>

using zr_http::detail::ParseError;

namespace {

constexpr int kReadChunk = 16 * 1024;
// Bodies of refused requests up to this size are read and dropped so that the
// connection can go on; larger ones end it.
constexpr qint64 kMaxDiscardedBody = 64 * 1024;
// An answer body larger than this is written after its head rather than joined to it.
constexpr int kSeparateBodyBytes = 256 * 1024;
// After a refusal the peer may still be sending; read and drop what it sends while it
// keeps sending (at most kLingerMs without a byte, an overall bound and kMaxLingerBytes
// in all), so that closing does not reset the connection before the peer has read the
// answer: a client slowed by a loaded machine still reads its refusal, and one that
// trickles bytes is closed at the overall bound.
constexpr int kLingerMs = 2000;
constexpr int kMaxLingerMs = 10000;    // a processor outside a listener
constexpr qint64 kMaxLingerBytes = 16 * 1024 * 1024;

// What a lingering close keeps between its reads and its timer, both run in the socket's
// strand.
struct Linger
{
    QByteArray buffer;
    qint64 total = 0;
    qint64 lastReadMs = 0;
    qint64 maxMs = kMaxLingerMs;
    QElapsedTimer sinceStart;
};

// Closes the socket once the peer has sent nothing for kLingerMs, or at the overall bound.
// Weak: the socket owns its strand and so this timer.
void armLingerTimer(const std::weak_ptr<WmStreamSocket>& weakSocket, const std::shared_ptr<Linger>& linger,
    int delayMs)
{
    const auto socket = weakSocket.lock();
    if (!socket)
        return;
    socket->strand()->startTimer(delayMs,
        [weakSocket, linger]()
        {
            const auto lingering = weakSocket.lock();
            if (!lingering)
                return;
            const qint64 elapsed = linger->sinceStart.elapsed();
            const qint64 quiet = elapsed - linger->lastReadMs;
            if (quiet >= kLingerMs || elapsed >= linger->maxMs)
            {
                lingering->close();
                return;
            }
            armLingerTimer(weakSocket, linger, int(std::min<qint64>(kLingerMs - quiet, linger->maxMs - elapsed)));
        });
}

} // namespace

void wmLingeringClose(const std::shared_ptr<WmStreamSocket>& socket, int maxLingerMs)
{
    if (!socket)
        return;
    socket->shutdownSend();
    auto linger = std::make_shared<Linger>();
    linger->maxMs = std::max(1, maxLingerMs);
    linger->sinceStart.start();
    armLingerTimer(socket, linger, int(std::min<qint64>(kLingerMs, linger->maxMs)));
    // Only the pending read holds the drain, and the drain holds itself weakly: a read that
    // never completes (the process ends while it lingers) frees the socket with its handler.
    using Drain = std::function<void(int, qint64)>;
    auto drain = std::make_shared<Drain>();
    const std::weak_ptr<Drain> weakDrain = drain;
    const auto readNext = [socket, linger](const std::shared_ptr<Drain>& next)
    {
        linger->buffer.clear();
        socket->readSomeAsync(&linger->buffer, [next](int error, qint64 bytes) { (*next)(error, bytes); });
    };
    *drain = [socket, linger, weakDrain, readNext](int error, qint64 bytes)
    {
        linger->total += bytes;
        linger->lastReadMs = linger->sinceStart.elapsed();
        const std::shared_ptr<Drain> next = weakDrain.lock();
        if (error || bytes == 0 || linger->total >= kMaxLingerBytes || !next)
        {
            socket->close();
            return;
        }
        readNext(next);
    };
    readNext(drain);
}

namespace {

bool hasNoBody(int statusCode)
{
    return (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304;
}

} // namespace

WmTCPConnectionProcessor::WmTCPConnectionProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner):
    d(new WmTCPConnectionProcessorPrivate)
{
    d->listener = owner;
    d->socket = std::move(socket);
    if (d->socket)
        d->session.userHost = d->socket->remoteAddress().address;
    d->session.id = WmUuid::createUuid();
}

WmTCPConnectionProcessor::~WmTCPConnectionProcessor()
{
    d->releaseBody();
}

void WmTCPConnectionProcessorPrivate::releaseBody()
{
    if (reservedBodyBytes > 0 && listener)
        listener->releaseBodyBytes(reservedBodyBytes);
    reservedBodyBytes = 0;
}

void WmTCPConnectionProcessorPrivate::lingerAndClose(const std::shared_ptr<WmStreamSocket>& taken,
    std::shared_ptr<WmConnectionLease> takenLease, const QByteArray& pending)
{
    listener->lingerAndClose(taken, std::move(takenLease), pending);
}

bool WmTCPConnectionProcessorPrivate::reserveBody(qint64 bytes)
{
    if (!listener || bytes <= reservedBodyBytes)
        return true;
    if (!listener->reserveBodyBytes(bytes - reservedBodyBytes, bytes))
        return false;
    reservedBodyBytes = bytes;
    return true;
}

void WmTCPConnectionProcessor::pleaseStop()
{
    d->stopRequested = true;
    // A request being served still gets its answer; run() ends after it. readRequest()
    // tests the stop flag after raising inRequest, so one of the two sides always sees
    // the other.
    if (d->inRequest)
        return;
    if (const auto socket = d->currentSocket())
        socket->shutdown();
}

void WmTCPConnectionProcessor::abortConnection()
{
    d->stopRequested = true;
    d->inRequest = false;
    if (const auto socket = d->currentSocket())
        socket->shutdown();
}

bool WmTCPConnectionProcessor::needToStop() const
{
    return d->stopRequested;
}

namespace {

// The reading half, kept apart from the class so that the listener's dispatcher and
// every processor share it.
class RequestReader
{
public:
    RequestReader(WmTCPConnectionProcessor* processor, WmTCPConnectionProcessorPrivate* d):
        m_processor(processor), d(d)
    {
    }

    const WmHttpServerSettings& settings() const
    {
        static const WmHttpServerSettings kDefaults;
        return d->listener ? d->listener->settings() : kDefaults;
    }

    bool receiveMore()
    {
        if (d->stopRequested)
            return false;
        const auto socket = d->currentSocket();
        if (!socket)
            return false;
        const int timeoutMs = socket->recvTimeout();
        if (m_hasDeadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            socket->setRecvTimeout(int(std::min<qint64>(left, timeoutMs > 0 ? timeoutMs : left)));
        }
        char chunk[kReadChunk];
        const qint64 bytes = socket->recv(chunk, sizeof(chunk));
        socket->setRecvTimeout(timeoutMs);
        if (bytes <= 0)
            return false;
        d->buffer.append(chunk, int(bytes));
        return true;
    }

    // All further reads end within ms (0: each read has the socket's own timeout).
    void setDeadline(int ms)
    {
        m_hasDeadline = ms > 0;
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }

    bool feedBuffered()
    {
        return d->feedBuffered(m_readingBody);
    }

    void startHead()
    {
        releaseBody();
        d->startHead(settings().maxHeaderBytes, settings().maxBodyBytes);
        m_readingBody = false;
    }

    // The head of the next request, if the bytes already read hold it whole; else the
    // connection parks: the listener waits for the rest without a thread (a parse error
    // is answered there too).
    bool headIsBuffered()
    {
        startHead();
        if (d->feedBuffered(/*throughBody*/ false) && d->parser->isHeaderDone())
            return true;
        d->parked = true;
        return false;
    }

    void releaseBody() { d->releaseBody(); }

    // Counts the body against the listener's budget of bodies in memory, before it is
    // read when its length is announced, else as it grows. Small bodies always pass.
    bool reserveBody(qint64 bytes) { return d->reserveBody(bytes); }

    bool readNextHead(bool processorMayPark)
    {
        if (!runByListener())
            return readHeader();
        // A run on a network I/O thread answers one request: the listener decides anew for
        // the next one (it may wait on a commit, or its body may not be here yet).
        if (d->inlineRun)
        {
            headIsBuffered();
            d->parked = true;
            return false;
        }
        // Waiting costs no thread when run() starts over for every request, or when run()
        // has not had one yet (after a 401: the peer answers the challenge).
        if (processorMayPark || !d->handedOutInRun)
            return headIsBuffered();
        // A processor that reads a second request in one run() waits here; whoever has
        // not logged in gets no longer than for any head.
        if (!d->everAuthenticated)
            setDeadline(settings().headTimeoutMs);
        const bool read = readHeader();
        setDeadline(0);
        return read;
    }

    // Reads up to the end of the next header. Answers the refusals itself.
    bool readHeader()
    {
        startHead();
        for (;;)
        {
            if (!feedBuffered())
                return refuseMalformed();
            if (d->parser->isHeaderDone())
                return true;
            if (!receiveMore())
                return false;
        }
    }

    bool readBody(qint64 limit)
    {
        m_readingBody = true;
        d->parser->setMaxBodyBytes(limit);
        d->parser->continueBody();
        for (;;)
        {
            if (!feedBuffered())
                return refuseMalformed();
            if (!reserveBody(d->parser->request().body.size()))
                return refuseBusy();
            if (d->parser->isDone())
                return true;
            if (!receiveMore())
                return false;
        }
    }

    bool refuseBusy()
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmTCPConnectionProcessor: bodies in memory over the budget, refused a request from %1")
            .arg(remoteText()));
        d->parser->request().body = QByteArray();
        releaseBody();
        refuseAndClose(zr_http::StatusCode::serviceUnavailable);
        return false;
    }

    bool refuseMalformed()
    {
        const ParseError error = d->parser->error();
        const int status = error == ParseError::headerTooLarge ? zr_http::StatusCode::requestHeaderFieldsTooLarge
            : error == ParseError::bodyTooLarge ? zr_http::StatusCode::payloadTooLarge
            : zr_http::StatusCode::badRequest;
        WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmTCPConnectionProcessor: refused a request from %1 with %2")
            .arg(remoteText()).arg(status));
        refuseAndClose(status);
        return false;
    }

    void refuseAndClose(int status, const QByteArray& headerName = QByteArray(),
        const QByteArray& headerValue = QByteArray())
    {
        d->keepAlive = false;
        d->responseHeaders.clear();
        if (!headerName.isEmpty())
            zr_http::insertHeader(&d->responseHeaders, headerName, headerValue);
        m_processor->sendResponse(status);
        lingeringClose();
    }

    bool runByListener() const
    {
        return d->listener && d->handlerId != WmTCPConnectionProcessorPrivate::kNotDispatched;
    }

    void lingeringClose()
    {
        if (runByListener())
        {
            // Without holding the worker: the connection leaves the processor, after the
            // answer that a run on an I/O thread could not send at once, and closes within
            // the listener's bounds of closing connections.
            std::shared_ptr<WmConnectionLease> lease;
            {
                std::lock_guard<std::mutex> lock(d->socketMutex);
                lease = d->lease;
            }
            const auto socket = m_processor->takeSocket();
            QByteArray pending;
            std::swap(pending, d->pendingOutput);
            d->lingerAndClose(socket, std::move(lease), pending);
            return;
        }
        const auto socket = d->currentSocket();
        if (!socket)
            return;
        socket->shutdownSend();
        socket->setRecvTimeout(kLingerMs);
        char chunk[kReadChunk];
        qint64 total = 0;
        QElapsedTimer sinceStart;
        sinceStart.start();
        while (!d->stopRequested && total < kMaxLingerBytes && sinceStart.elapsed() < kMaxLingerMs)
        {
            const qint64 bytes = socket->recv(chunk, sizeof(chunk));
            if (bytes <= 0)
                break;
            total += bytes;
        }
        socket->shutdown();
    }

    QString remoteText() const
    {
        const auto socket = d->currentSocket();
        return socket ? socket->remoteAddress().toString() : QString();
    }

private:
    WmTCPConnectionProcessor* m_processor;
    WmTCPConnectionProcessorPrivate* d;
    bool m_readingBody = false;
    bool m_hasDeadline = false;
    std::chrono::steady_clock::time_point m_deadline;
};

} // namespace

bool WmTCPConnectionProcessor::readRequest()
{
    d->inRequest = false;
    RequestReader reader(this, d.get());
    for (;;)
    {
        if (d->stopRequested)
            return false;
        if (!d->headerPending && !reader.readNextHead(canParkBetweenRequests()))
            return false;
        d->headerPending = false;
        d->hasRequest = false;
        d->responseHeaders.clear();
        d->chunkedAsStream = false;
        zr_http::Request& current = d->parser->request();
        d->keepAlive = current.isKeepAlive();

        if (d->listener && d->handlerId != WmTCPConnectionProcessorPrivate::kNotDispatched
            && d->listener->handlerIdForPath(current.path()) != d->handlerId)
        {
            // Another processor serves this path: the listener passes the connection on.
            d->headerPending = true;
            d->handBack = true;
            return false;
        }

        WM_LOG(WmLog::MainChannel, WmLog::Verbose, QStringLiteral("WmTCPConnectionProcessor: %1 %2 from %3")
            .arg(QString::fromLatin1(current.method), WmUrlHelper::toLogString(current.requestTarget), reader.remoteText()));

        d->session.userAgent = QString::fromUtf8(zr_http::getHeaderValue(current.headers, "User-Agent"));
        d->session.userId = WmUuid();
        d->session.userName.clear();
        d->session.isAdmin = false;
        d->session.principalKind = WmPrincipalKind::user;
        d->authenticationInfo.clear();
        d->requestSecret.clear();
        d->requestProof = zr_http::RequestProof::none;

        const auto authenticator = d->listener ? d->listener->authenticator() : nullptr;
        if (authenticator && isAuthRequired(current))
        {
            WmAuthUserInfo user;
            const Wm::AuthResult result =
                authenticator->authenticate(current, &user, &d->authenticationInfo, &d->requestSecret);
            if (result != Wm::Auth_OK)
            {
                authenticationFailed(current, result);
                const qint64 length = d->parser->contentLength();
                bool keepAlive = d->keepAlive;
                if (d->parser->hasBody())
                {
                    // Whoever has not logged in holds no worker for a body: one that has not
                    // arrived with its head ends the connection.
                    const bool arrived = length >= 0 && d->buffer.size() >= length;
                    if (length >= 0 && length <= kMaxDiscardedBody && (arrived || !reader.runByListener()))
                    {
                        reader.setDeadline(reader.settings().headTimeoutMs);
                        const bool read = reader.readBody(kMaxDiscardedBody);
                        reader.setDeadline(0);
                        if (!read)
                            return false;
                    }
                    else
                    {
                        keepAlive = false;
                    }
                }
                d->keepAlive = keepAlive;
                const WmUuid serverGuid = d->listener->serverGuid();
                authenticator->addChallenge(result, &d->responseHeaders, serverGuid);
                if (!serverGuid.isNull())
                    zr_http::insertOrReplaceHeader(&d->responseHeaders, Wm::EC2_SERVER_GUID_HEADER_NAME, serverGuid.toByteArray());
                sendResponse(zr_http::StatusCode::unauthorized);
                if (!keepAlive)
                {
                    reader.lingeringClose();
                    return false;
                }
                continue;
            }
            d->session.userId = user.userId;
            d->session.userName = user.userName;
            d->session.isAdmin = user.isAdmin;
            d->session.principalKind = user.principalKind;
            d->everAuthenticated = true;
            if (d->listener)
            {
                if (const auto socket = d->currentSocket())
                    d->listener->rememberLogin(socket->remoteAddress().address);
            }
            // A successful answer proves this server and what it says (added as it goes out).
        }

        // A transfer coding that does not end in chunked leaves the body's end unknown.
        if (zr_http::hasHeader(current.headers, "Transfer-Encoding") && !d->parser->isChunked())
        {
            reader.refuseAndClose(zr_http::StatusCode::badRequest);
            return false;
        }
        const qint64 limit = maxBodyBytes(current);
        if (d->parser->contentLength() > limit)
        {
            WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmTCPConnectionProcessor: body of %1 bytes from %2 over the limit")
                .arg(d->parser->contentLength()).arg(reader.remoteText()));
            reader.refuseAndClose(zr_http::StatusCode::payloadTooLarge);
            return false;
        }
        if (!reader.reserveBody(d->parser->contentLength()))
            return reader.refuseBusy();
        if (d->parser->hasBody() && d->buffer.isEmpty()
            && zr_http::headerValueHasToken(zr_http::getHeaderValue(current.headers, "Expect"), "100-continue")
            && current.version == zr_http::http_1_1)
        {
            sendData("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (!reader.readBody(limit))
            return false;
        // What the request says must be what its sender said: one changed on the way is
        // refused before anything of it is taken.
        d->requestProof = zr_http::request_proof::check(d->requestSecret, current);
        if (d->requestProof == zr_http::RequestProof::wrong)
        {
            unprovedRequestRefused(current);
            reader.refuseAndClose(zr_http::StatusCode::forbidden, Wm::EC2_REFUSAL_REASON_HEADER_NAME,
                zr_http::request_proof::kRefusalReason);
            return false;
        }
        d->inRequest = true;
        if (d->stopRequested)
        {
            d->inRequest = false;   // stopped before it ran: nothing of it happened
            return false;
        }
        d->hasRequest = true;
        d->handedOutInRun = true;
        return true;
    }
}

bool WmTCPConnectionProcessor::canParkBetweenRequests() const
{
    return false;
}

bool WmTCPConnectionProcessor::canServeInline() const
{
    return false;
}

bool WmTCPConnectionProcessor::isServedInline() const
{
    return d->inlineRun;
}

bool WmTCPConnectionProcessor::parkUntilNextRequest()
{
    RequestReader reader(this, d.get());
    if (!reader.runByListener() || !isKeepAlive() || !socket())
        return false;
    if (d->parked)
        return true;    // readRequest() has parked already
    // Bytes of the next request that came with this one: the listener goes on from them.
    reader.startHead();
    d->feedBuffered(/*throughBody*/ false);
    d->parked = true;
    d->keepsState = true;
    return true;
}

WmTCPConnectionProcessor::DeferredRun WmTCPConnectionProcessor::deferRun()
{
    if (!d->resume || !d->hasRequest)
        return DeferredRun();
    d->deferred = true;
    return d->resume;
}

void WmTCPConnectionProcessor::cancelDeferredRun()
{
    d->deferred = false;
}

bool WmTCPConnectionProcessor::parkAfterDeferredRun()
{
    d->deferred = false;
    d->inRequest = false;
    if (!isKeepAlive() || !socket())
        return false;
    RequestReader reader(this, d.get());
    reader.headIsBuffered();
    d->parked = true;
    return true;
}

bool WmTCPConnectionProcessor::isParked() const
{
    return d->parked;
}

void WmTCPConnectionProcessor::parkedConnectionClosed()
{
}

void WmTCPConnectionProcessor::setKeepAliveTimeoutMs(int ms)
{
    d->keepAliveTimeoutMs = std::max(0, ms);
}

bool WmTCPConnectionProcessor::reserveUserSlot(const QByteArray& kind)
{
    if (!d->listener || d->session.userId.isNull())
        return true;
    std::shared_ptr<WmConnectionLease> lease;
    {
        std::lock_guard<std::mutex> lock(d->socketMutex);
        lease = d->lease;
    }
    return !lease || d->listener->reserveUserSlot(lease.get(), kind, d->session.userId);
}

const zr_http::Request& WmTCPConnectionProcessor::request() const
{
    return d->parser->isHeaderDone() ? d->parser->request() : d->emptyRequest;
}

QByteArray WmTCPConnectionProcessor::rawRequestBytes() const
{
    return d->rawOverflow ? QByteArray() : d->raw;
}

QByteArray WmTCPConnectionProcessor::takeUnparsedBytes()
{
    QByteArray result;
    std::swap(result, d->buffer);
    return result;
}

zr_http::HttpHeaders& WmTCPConnectionProcessor::responseHeaders()
{
    return d->responseHeaders;
}

bool WmTCPConnectionProcessor::isKeepAlive() const
{
    return d->keepAlive && !d->stopRequested;
}

void WmTCPConnectionProcessor::setKeepAlive(bool value)
{
    d->keepAlive = value;
}

namespace {

void setConnectionHeader(zr_http::HttpHeaders* headers, bool keepAlive)
{
    if (zr_http::headerValueHasToken(zr_http::getHeaderValue(*headers, "Connection"), "close"))
        return;
    zr_http::insertOrReplaceHeader(headers, "Connection", keepAlive ? "keep-alive" : "close");
}

} // namespace

zr_http::HttpHeaders WmTCPConnectionProcessor::takeResponseHeaders(const QByteArray& contentType)
{
    zr_http::HttpHeaders headers;
    std::swap(headers, d->responseHeaders);
    // A handler that closes the connection ends its keep-alive.
    if (zr_http::headerValueHasToken(zr_http::getHeaderValue(headers, "Connection"), "close"))
        d->keepAlive = false;
    if (!contentType.isEmpty())
        zr_http::insertOrReplaceHeader(&headers, "Content-Type", contentType);
    return headers;
}

bool WmTCPConnectionProcessor::sendResponse(int statusCode, const QByteArray& contentType,
    std::vector<QByteArray> bodyParts)
{
    qint64 length = 0;
    for (const QByteArray& part: bodyParts)
        length += part.size();
    if (length <= kSeparateBodyBytes || hasNoBody(statusCode))
    {
        QByteArray body;
        for (const QByteArray& part: bodyParts)
            body += part;
        return sendResponse(statusCode, contentType, body);
    }
    zr_http::HttpHeaders headers = takeResponseHeaders(contentType);
    zr_http::insertOrReplaceHeader(&headers, "Content-Length", QByteArray::number(length));
    setConnectionHeader(&headers, isKeepAlive());
    addServerProof(statusCode, &headers);
    if (!sendData(zr_http::serializeResponseHead(statusCode, zr_http::http_1_1, headers)))
        return false;
    if (request().method == zr_http::Method::head)
        return true;
    for (QByteArray& part: bodyParts)
    {
        if (!sendData(part))
            return false;
        part = QByteArray();
    }
    return true;
}

bool WmTCPConnectionProcessor::sendResponse(int statusCode, const QByteArray& contentType,
    const QByteArray& body, const QByteArray& contentEncoding)
{
    zr_http::HttpHeaders headers = takeResponseHeaders(contentType);
    if (!contentEncoding.isEmpty())
        zr_http::insertOrReplaceHeader(&headers, "Content-Encoding", contentEncoding);
    const bool withoutBody = hasNoBody(statusCode) || request().method == zr_http::Method::head;
    if (statusCode != zr_http::StatusCode::noContent && !(statusCode >= 100 && statusCode < 200))
        zr_http::insertOrReplaceHeader(&headers, "Content-Length", QByteArray::number(body.size()));
    if (!(statusCode >= 100 && statusCode < 200))
        setConnectionHeader(&headers, isKeepAlive());
    addServerProof(statusCode, &headers);
    QByteArray data = zr_http::serializeResponseHead(statusCode, zr_http::http_1_1, headers);
    if (withoutBody)
        return sendData(data);
    // A large body goes as it is, behind its head: never copied for the sake of one write.
    if (body.size() > kSeparateBodyBytes)
        return sendData(data) && sendData(body);
    data += body;
    return sendData(data);
}

bool WmTCPConnectionProcessor::sendChunkedResponseStart(int statusCode, const QByteArray& contentType)
{
    zr_http::HttpHeaders headers;
    std::swap(headers, d->responseHeaders);
    if (!contentType.isEmpty())
        zr_http::insertOrReplaceHeader(&headers, "Content-Type", contentType);
    d->chunkedAsStream = request().version != zr_http::http_1_1;
    if (d->chunkedAsStream)
        d->keepAlive = false;
    else
        zr_http::insertOrReplaceHeader(&headers, "Transfer-Encoding", "chunked");
    setConnectionHeader(&headers, isKeepAlive());
    addServerProof(statusCode, &headers);
    return sendData(zr_http::serializeResponseHead(statusCode, zr_http::http_1_1, headers));
}

bool WmTCPConnectionProcessor::sendChunk(const QByteArray& data)
{
    if (data.isEmpty())
        return true;    // an empty chunk would end the body
    if (d->chunkedAsStream)
        return sendData(data);
    return sendData(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
}

bool WmTCPConnectionProcessor::sendChunkedResponseEnd()
{
    if (d->chunkedAsStream)
    {
        if (const auto socket = d->currentSocket())
            socket->shutdownSend();
        return true;
    }
    return sendData("0\r\n\r\n");
}

bool WmTCPConnectionProcessor::sendStreamResponseStart(int statusCode, const QByteArray& contentType,
    const QByteArray& contentEncoding)
{
    zr_http::HttpHeaders headers;
    std::swap(headers, d->responseHeaders);
    if (!contentType.isEmpty())
        zr_http::insertOrReplaceHeader(&headers, "Content-Type", contentType);
    if (!contentEncoding.isEmpty())
        zr_http::insertOrReplaceHeader(&headers, "Content-Encoding", contentEncoding);
    d->keepAlive = false;
    zr_http::insertOrReplaceHeader(&headers, "Connection", "close");
    addServerProof(statusCode, &headers);
    return sendData(zr_http::serializeResponseHead(statusCode, zr_http::http_1_1, headers));
}

bool WmTCPConnectionProcessor::sendData(const QByteArray& data)
{
    const auto socket = d->currentSocket();
    if (!socket || (d->stopRequested && !d->inRequest))
        return false;
    if (!d->inlineRun)
        return socket->sendAll(data);
    // On an I/O thread nothing waits for a slow reader: the rest goes after run().
    if (!d->pendingOutput.isEmpty())
    {
        d->pendingOutput += data;
        return true;
    }
    const qint64 sent = socket->sendSome(data.constData(), data.size());
    if (sent < 0)
        return false;
    if (sent < data.size())
        d->pendingOutput = data.mid(int(sent));
    return true;
}

std::shared_ptr<WmStreamSocket> WmTCPConnectionProcessor::socket() const
{
    return d->currentSocket();
}

std::shared_ptr<WmStreamSocket> WmTCPConnectionProcessor::takeSocket()
{
    std::shared_ptr<WmStreamSocket> result;
    std::shared_ptr<WmConnectionLease> lease;
    {
        std::lock_guard<std::mutex> lock(d->socketMutex);
        std::swap(result, d->socket);
        std::swap(lease, d->lease);
    }
    // The connection keeps counting until the taker closes it.
    if (result && lease)
        result->holdUntilClosed(std::move(lease));
    return result;
}

WmSocketAddress WmTCPConnectionProcessor::remoteAddress() const
{
    const auto socket = d->currentSocket();
    return socket ? socket->remoteAddress() : WmSocketAddress();
}

WmAuthSession WmTCPConnectionProcessor::authSession() const
{
    return d->session;
}

void WmTCPConnectionProcessor::addServerProof(int statusCode, zr_http::HttpHeaders* headers) const
{
    zr_http::answer_proof::apply(d->authenticationInfo, d->requestSecret, statusCode, headers);
}

zr_http::RequestProof WmTCPConnectionProcessor::requestProof() const
{
    return d->requestProof;
}

QByteArray WmTCPConnectionProcessor::requestSecret() const
{
    return d->requestSecret;
}

WmUniversalTcpListener* WmTCPConnectionProcessor::owner() const
{
    return d->listener;
}

qint64 WmTCPConnectionProcessor::maxBodyBytes(const zr_http::Request&) const
{
    return d->listener ? d->listener->settings().maxBodyBytes : WmHttpServerSettings().maxBodyBytes;
}

bool WmTCPConnectionProcessor::isAuthRequired(const zr_http::Request& request) const
{
    return d->listener ? d->listener->isAuthRequired(request.path()) : false;
}

void WmTCPConnectionProcessor::unprovedRequestRefused(const zr_http::Request& request)
{
    const auto observer = d->listener ? d->listener->unprovedRequestObserver() : nullptr;
    // The owner lists the caller (and says it once per caller); without one, each is said here.
    WM_LOG(WmLog::MainChannel, observer ? WmLog::Debug : WmLog::Warning, QStringLiteral("WmTCPConnectionProcessor: "
        "%1 %2 from %3 as \"%4\" refused: what it says does not fit its request proof (changed on the way)")
        .arg(QString::fromLatin1(request.method), WmUrlHelper::toLogString(request.requestTarget),
            remoteAddress().toString(), d->session.userName));
    if (observer)
        observer(request, remoteAddress());
}

void WmTCPConnectionProcessor::authenticationFailed(const zr_http::Request& request, Wm::AuthResult result)
{
    // Every Digest exchange starts with a request without credentials, and a nonce goes
    // stale in normal use: only the other results are worth a warning.
    const int level = result == Wm::Auth_NoCredentials || result == Wm::Auth_StaleNonce
        ? WmLog::Debug : WmLog::Warning;
    WM_LOG(WmLog::MainChannel, level, QStringLiteral("WmTCPConnectionProcessor: %1 %2 from %3 not authorized: %4")
        .arg(QString::fromLatin1(request.method), WmUrlHelper::toLogString(request.requestTarget),
            remoteAddress().toString(), Wm::toString(result)));
}
