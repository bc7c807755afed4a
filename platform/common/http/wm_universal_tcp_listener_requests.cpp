// How WmUniversalTcpListener serves a connection: the accept loop, the wait for each
// request head on the I/O threads within its deadline, and the run of the processor of
// the head's path: on that I/O thread when it waits for nothing, else on a worker.
#include "wm_universal_tcp_listener.h"
#include "wm_universal_tcp_listener_internal.h"

#include "common/api/wm_protocol_constants.h"

#include "detail/tcp_connection_processor_p.h"

#include "wm_digest_authenticator.h"
#include "wm_network_io_service.h"

#include "common/log/wm_log.h"

#include <QtCore/QScopeGuard>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// An inline run's unsent answer goes out in pieces of this size, each within the send
// timeout: a reader that stalls is cut, a slow one that makes progress is not.
constexpr int kFlushChunkBytes = 256 * 1024;

// The connection that this I/O thread answers a request of now. A head of the same
// connection that is whole again when its run ends is served by the same loop rather
// than by a nested call.
struct InlineRun
{
    const void* connection = nullptr;
    bool again = false;
};
thread_local InlineRun* t_inlineRun = nullptr;

// Answers requests for paths that no registered handler takes; also holds the first
// head of a connection before the processor for its path is chosen.
class ConnectionDispatcher: public WmTCPConnectionProcessor
{
public:
    using WmTCPConnectionProcessor::WmTCPConnectionProcessor;

    void run() override
    {
        while (readRequest())
        {
            sendResponse(zr_http::StatusCode::notFound);
            if (!isKeepAlive())
                return;
        }
    }

protected:
    bool canParkBetweenRequests() const override { return true; }
    // A 404 (or the 401 before it) waits for nothing.
    bool canServeInline() const override { return true; }
};

} // namespace

// Answers a refused connection without a thread and closes it once the peer has read
// the answer (or after a short while).
void WmUniversalTcpListener::Private::refuseAsync(const std::shared_ptr<WmStreamSocket>& socket, int status,
    const QByteArray& text, const zr_http::HttpHeaders& extraHeaders)
{
    zr_http::HttpHeaders headers = extraHeaders;
    zr_http::insertOrReplaceHeader(&headers, "Content-Length", QByteArray::number(text.size()));
    zr_http::insertOrReplaceHeader(&headers, "Connection", "close");
    if (!text.isEmpty())
        headers.emplace("Content-Type", "text/plain");
    lingerAndClose(socket, nullptr, zr_http::serializeResponseHead(status, zr_http::http_1_1, headers) + text);
}

void WmUniversalTcpListener::Private::acceptLoop()
{
    std::shared_ptr<WmTlsContext> tlsContext;
    {
        QReadLocker lock(&handlersLock);
        tlsContext = tls;
    }
    while (!stopping)
    {
        std::shared_ptr<WmStreamSocket> socket = server.accept();
        if (!socket)
        {
            if (stopping)
                break;
            WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmUniversalTcpListener: accept failed. %1")
                .arg(wmSystemErrorText(server.lastError())));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        socket->setRecvTimeout(settings.readTimeoutMs);
        socket->setSendTimeout(settings.sendTimeoutMs);
        // The handshake waits with the first head: the connection's first read answers it.
        if (tlsContext && !socket->startTls(tlsContext))
        {
            WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmUniversalTcpListener: no TLS session for %1: %2")
                .arg(socket->remoteAddress().toString(), socket->lastErrorText()));
            socket->close();
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->tlsPending = tlsContext != nullptr;
        connection->processor = std::make_unique<ConnectionDispatcher>(socket, q);
        connection->processor->d->startHead(settings.maxHeaderBytes, settings.maxBodyBytes);
        std::vector<ConnectionPtr> evicted;
        std::vector<std::shared_ptr<WmStreamSocket>> ended;
        const bool admitted = admit(connection, &evicted, &ended);
        for (const auto& victim: evicted)
            closeWaiting(victim);
        for (const auto& lingering: ended)
            lingering->shutdown();
        ended.clear();
        if (!admitted)
        {
            warnRefused(socket->remoteAddress());
            connection->processor.reset();
            refuseAsync(socket, zr_http::StatusCode::serviceUnavailable);
            continue;
        }
        waitForHead(connection);
    }
}

void WmUniversalTcpListener::Private::warnRefused(const WmSocketAddress& from)
{
    QString line;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        ++refusalsSinceWarning;
        const Clock::time_point now = Clock::now();
        if (now - lastRefusalWarning < std::chrono::seconds(1))
            return;
        line = QStringLiteral("WmUniversalTcpListener: no room for more connections (%1 open, %2 of them without a "
            "login): refused %3 and %4 more since the last line").arg(counted).arg(unauthenticated)
            .arg(from.toString()).arg(refusalsSinceWarning - 1);
        lastRefusalWarning = now;
        refusalsSinceWarning = 0;
    }
    WM_LOG(WmLog::MainChannel, WmLog::Warning, line);
}

// The connection waits for a whole head on the network I/O threads.
void WmUniversalTcpListener::Private::waitForHead(const ConnectionPtr& connection)
{
    WmTCPConnectionProcessorPrivate* state = connection->processor->d.get();
    quint64 wait = 0;
    int timeoutMs = settings.headTimeoutMs;
    Clock::time_point deadline;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->state == Connection::State::closed)
            return;
        if (stopping)
        {
            forget(connection);
        }
        else
        {
            connection->state = Connection::State::waiting;
            connection->waitingSince = Clock::now();
            // A new connection took its place in the order when it was admitted: accept
            // threads admit in arrival order, but may come here in another.
            if (connection->wait > 0)
                enterWaitOrder(connection);
            connection->idle = connection->keptAlive && state->buffer.isEmpty() && state->raw.isEmpty();
            wait = ++connection->wait;
            if (connection->idle)
            {
                const int keepAliveMs = state->keepAliveTimeoutMs > 0 ? state->keepAliveTimeoutMs
                    : settings.keepAliveTimeoutMs;
                timeoutMs = connection->lease->authenticated ? keepAliveMs
                    : std::min(keepAliveMs, settings.headTimeoutMs);
            }
            // Here, with the state: a timer of an earlier wait that fires before armTimer()
            // has run measures this wait, not the earlier one's deadline.
            deadline = connection->waitingSince + std::chrono::milliseconds(timeoutMs);
            connection->deadline = deadline;
        }
    }
    if (wait == 0)
    {
        closeWaiting(connection);
        return;
    }
    connection->socket->strand()->dispatch(
        [weak = weak_from_this(), connection, wait, deadline]()
        {
            if (const auto self = weak.lock())
            {
                self->armTimer(connection, wait, deadline);
                if (connection->tlsPending)
                    self->startHandshake(connection, wait);
                else
                    self->continueHead(connection, wait);
            }
        });
}

// In the strand.
void WmUniversalTcpListener::Private::startHandshake(const ConnectionPtr& connection, quint64 wait)
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->state != Connection::State::waiting || connection->wait != wait)
            return;
        if (!connection->lease->known)
        {
            if (strangerHandshakes >= maxStrangerHandshakes)
            {
                handshakeQueue.emplace_back(connection, wait);
                // Those that ended while queued go when the queue outgrows what may wait.
                if (int(handshakeQueue.size()) > 2 * maxUnauthenticated)
                {
                    handshakeQueue.erase(std::remove_if(handshakeQueue.begin(), handshakeQueue.end(),
                        [](const auto& queued)
                        {
                            const ConnectionPtr waiting = queued.first.lock();
                            return !waiting || waiting->state != Connection::State::waiting
                                || waiting->wait != queued.second;
                        }), handshakeQueue.end());
                }
                return;
            }
            ++strangerHandshakes;
            connection->handshakeSlot = true;
        }
    }
    handshake(connection, wait);
}

void WmUniversalTcpListener::Private::startQueuedHandshakes()
{
    std::vector<std::pair<ConnectionPtr, quint64>> starting;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        while (strangerHandshakes < maxStrangerHandshakes && !handshakeQueue.empty())
        {
            const auto [weak, wait] = handshakeQueue.front();
            handshakeQueue.pop_front();
            ConnectionPtr connection = weak.lock();
            if (!connection || connection->state != Connection::State::waiting || connection->wait != wait)
                continue;
            ++strangerHandshakes;
            connection->handshakeSlot = true;
            starting.emplace_back(std::move(connection), wait);
        }
    }
    for (const auto& [connection, wait]: starting)
    {
        connection->socket->strand()->dispatch(
            [weak = weak_from_this(), connection = connection, wait = wait]()
            {
                if (const auto self = weak.lock())
                    self->handshake(connection, wait);
            });
    }
}

// In the strand.
void WmUniversalTcpListener::Private::handshake(const ConnectionPtr& connection, quint64 wait)
{
    connection->socket->handshakeAsync(
        [weak = weak_from_this(), connection, wait](int error)
        {
            if (const auto self = weak.lock())
                self->onHandshake(connection, wait, error);
        });
}

void WmUniversalTcpListener::Private::onHandshake(const ConnectionPtr& connection, quint64 wait, int error)
{
    bool freed = false;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->handshakeSlot)
        {
            connection->handshakeSlot = false;
            --strangerHandshakes;
            freed = true;
        }
        current = connection->state == Connection::State::waiting && connection->wait == wait;
        if (current && error)
            forget(connection);
        else if (current)
            connection->tlsPending = false;
    }
    if (freed)
        startQueuedHandshakes();
    if (!current)
        return;
    if (error)
    {
        tlsFailed(connection, error);
        return;
    }
    continueHead(connection, wait);
}

// The connection is forgotten already. A client that spoke plain HTTP is the plain-HTTP
// observer's; any other failure the TLS failure observer's.
void WmUniversalTcpListener::Private::tlsFailed(const ConnectionPtr& connection, int error)
{
    if (error == WmTlsError::notTls)
    {
        refusePlainHttp(connection);
        return;
    }
    const WmSocketAddress from = connection->socket->remoteAddress();
    const QString reason = connection->socket->lastErrorText();
    TlsFailureObserver observer;
    {
        QReadLocker lock(&handlersLock);
        observer = tlsFailureObserver;
    }
    if (observer)
        observer(from, error, reason);
    else
        WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmUniversalTcpListener: TLS with %1 failed: %2")
            .arg(from.toString(), reason));
    closeWaiting(connection);
}

void WmUniversalTcpListener::Private::refusePlainHttp(const ConnectionPtr& connection)
{
    // The socket stays plain for the answer. The reason also goes in a header, so that
    // a server that names this one with http:// can tell its operator what to mend.
    refuseAsync(connection->socket, zr_http::StatusCode::badRequest,
        "This port serves HTTPS only: use an https:// URL.\r\n",
        {{Wm::EC2_REFUSAL_REASON_HEADER_NAME, "httpsOnly"}});
    PlainHttpObserver observer;
    {
        QReadLocker lock(&handlersLock);
        observer = plainHttpObserver;
    }
    if (observer)
        observer(connection->socket->remoteAddress());
    tellParkedEnd(connection);
}

// Timers start and stop under connectionsMutex, so that closing a connection never
// misses one (their functions take the mutex outside the strand's timer lock).
void WmUniversalTcpListener::Private::armTimer(const ConnectionPtr& connection, quint64 wait,
    Clock::time_point deadline)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (connection->state != Connection::State::waiting || connection->wait != wait)
        return;
    connection->deadline = deadline;
    if (connection->timerId && connection->timerDue <= connection->deadline)
        return;     // it fires in time and looks again
    cancelDeadlineTimer(connection);
    startDeadlineTimer(connection, connection->deadline);
}

void WmUniversalTcpListener::Private::startDeadlineTimer(const ConnectionPtr& connection, Clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    const quint64 turn = ++connection->timerTurn;
    connection->timerDue = due;
    connection->timerId = connection->socket->strand()->startTimer(int(std::max<qint64>(0, left)),
        [weak = weak_from_this(), connection, turn]()
        {
            if (const auto self = weak.lock())
                self->onDeadlineTimer(connection, turn);
        });
}

void WmUniversalTcpListener::Private::cancelDeadlineTimer(const ConnectionPtr& connection)
{
    if (connection->timerId && connection->socket)
        connection->socket->strand()->cancelTimer(connection->timerId);
    connection->timerId = 0;
    ++connection->timerTurn;    // one that fired already and waits for the mutex does nothing
}

// In the strand: the head is whole (to a worker), malformed (refused), or needs more.
void WmUniversalTcpListener::Private::continueHead(const ConnectionPtr& connection, quint64 wait)
{
    WmTCPConnectionProcessorPrivate* state = connection->processor->d.get();
    const zr_http::detail::ParseError error = state->parser->error();
    if (error != zr_http::detail::ParseError::none || state->parser->isHeaderDone())
    {
        {
            std::lock_guard<std::mutex> lock(connectionsMutex);
            if (connection->state != Connection::State::waiting || connection->wait != wait)
                return;
            // The deadline timer stays: the next wait may need it.
            if (error != zr_http::detail::ParseError::none || stopping)
            {
                forget(connection);
            }
            else
            {
                connection->state = Connection::State::queued;
                leaveWaitOrder(connection.get());
            }
        }
        if (stopping)
        {
            closeWaiting(connection);
            return;
        }
        if (error == zr_http::detail::ParseError::none)
        {
            state->headerPending = true;
            dispatchHead(connection);
            return;
        }
        WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmUniversalTcpListener: malformed request head from %1")
            .arg(connection->socket->remoteAddress().toString()));
        const int status = error == zr_http::detail::ParseError::headerTooLarge
            ? zr_http::StatusCode::requestHeaderFieldsTooLarge : zr_http::StatusCode::badRequest;
        refuseAsync(connection->socket, status);
        tellParkedEnd(connection);
        return;
    }
    connection->socket->readSomeAsync(&state->buffer,
        [weak = weak_from_this(), connection, wait, state](int error, qint64 bytes)
        {
            if (const auto self = weak.lock())
                self->onHeadBytes(connection, wait, state, error, bytes);
        });
}

void WmUniversalTcpListener::Private::onHeadBytes(const ConnectionPtr& connection, quint64 wait,
    WmTCPConnectionProcessorPrivate* state, int error, qint64 bytes)
{
    if (error || bytes == 0)
    {
        {
            std::lock_guard<std::mutex> lock(connectionsMutex);
            if (connection->state != Connection::State::waiting || connection->wait != wait)
                return;
            forget(connection);
        }
        if (wmIsTlsError(error))
        {
            WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmUniversalTcpListener: TLS with %1 failed: %2")
                .arg(connection->socket->remoteAddress().toString(), connection->socket->lastErrorText()));
        }
        if (error == WmTlsError::notTls)
        {
            refusePlainHttp(connection);
            return;
        }
        closeWaiting(connection);
        return;
    }
    bool firstByte = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->state != Connection::State::waiting || connection->wait != wait)
            return;
        firstByte = connection->idle;
        connection->idle = false;
    }
    state->feedBuffered(/*throughBody*/ false);
    // The head's own deadline runs from its first byte, unless that read brought it whole.
    const bool whole = state->parser->isHeaderDone() || state->parser->error() != zr_http::detail::ParseError::none;
    if (firstByte && !whole)
        armTimer(connection, wait, Clock::now() + std::chrono::milliseconds(settings.headTimeoutMs));
    continueHead(connection, wait);
}

void WmUniversalTcpListener::Private::onDeadlineTimer(const ConnectionPtr& connection, quint64 turn)
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->timerTurn != turn)
            return;
        connection->timerId = 0;
        if (connection->state != Connection::State::waiting)
            return;     // served meanwhile: its next wait starts a timer again
        if (Clock::now() < connection->deadline)
        {
            startDeadlineTimer(connection, connection->deadline);
            return;
        }
        forget(connection);
    }
    WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmUniversalTcpListener: no request head from %1 in time")
        .arg(connection->socket->remoteAddress().toString()));
    closeWaiting(connection);
}

// Ends a connection that no worker serves: its wait is cancelled, its socket closed, and
// a processor that parked with state of its own hears of it.
void WmUniversalTcpListener::Private::closeWaiting(const ConnectionPtr& connection)
{
    const auto socket = connection->socket;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        forget(connection);
    }
    if (socket)
    {
        socket->cancelAsyncIO();
        socket->close();
    }
    tellParkedEnd(connection);
    // A stranger's handshake it held may go to the next.
    startQueuedHandshakes();
}

bool WmUniversalTcpListener::isServingInlineInThisThread()
{
    return t_inlineRun != nullptr;
}

void WmUniversalTcpListener::Private::dispatchHead(const ConnectionPtr& connection)
{
    if (t_inlineRun && t_inlineRun->connection == connection.get())
    {
        t_inlineRun->again = true;  // the loop of serveInline() below goes on with it
        return;
    }
    if (!t_inlineRun && canServeInline(connection))
    {
        int busy = inlineBusy.load();
        while (busy < maxInline)
        {
            if (inlineBusy.compare_exchange_weak(busy, busy + 1))
            {
                serveInline(connection);
                return;
            }
        }
    }
    // Refused only once the stop has let the workers go: the connection ends.
    if (!workers->post([this, connection]() { serve(connection); }))
        closeWaiting(connection);
}

// Queued, in the strand: the processor of the head's path decides, given that the body
// (if any) is here already, so that nothing waits for the peer.
bool WmUniversalTcpListener::Private::canServeInline(const ConnectionPtr& connection)
{
    if (maxInline <= 0 || !WmNetworkIoService::instance()->isNetworkThread())
        return false;
    const int id = q->handlerIdForPath(connection->processor->request().path());
    if (connection->processor->d->handlerId != id && !replaceProcessor(connection, id))
        return false;
    // The 401 waits for nothing, and a body that has not come with its head is not read.
    if (isRefusedLogin(connection))
        return true;
    WmTCPConnectionProcessorPrivate* state = connection->processor->d.get();
    const zr_http::detail::RequestStreamParser& parser = *state->parser;
    if (parser.hasBody() && (parser.isChunked() || parser.contentLength() < 0
        || parser.contentLength() > state->buffer.size()))
    {
        return false;
    }
    return connection->processor->canServeInline();
}

bool WmUniversalTcpListener::Private::isRefusedLogin(const ConnectionPtr& connection) const
{
    const WmTCPConnectionProcessor& processor = *connection->processor;
    // A processor that keeps state between requests resumes its own way.
    if (processor.d->keepsState)
        return false;
    const auto authenticator = q->authenticator();
    const zr_http::Request& request = processor.request();
    return authenticator && processor.isAuthRequired(request) && authenticator->refusesWithoutLookup(request);
}

// In the strand, holding an inline slot: the request, and every later one of the
// connection that is here whole and may be answered inline too.
void WmUniversalTcpListener::Private::serveInline(const ConnectionPtr& connection)
{
    InlineRun run;
    run.connection = connection.get();
    t_inlineRun = &run;
    bool again = true;
    while (again)
    {
        run.again = false;
        ++inlineServed;
        serve(connection, /*inlineRun*/ true);
        again = run.again && canServeInline(connection);
        if (run.again && !again && !workers->post([this, connection]() { serve(connection); }))
            closeWaiting(connection);
    }
    t_inlineRun = nullptr;
    --inlineBusy;
}

// After run(), in the thread that ran it.
void WmUniversalTcpListener::Private::afterRun(const ConnectionPtr& connection, bool next)
{
    const auto& processor = connection->processor;
    if (!processor || processor->d->pendingOutput.isEmpty())
    {
        if (next)
            waitForHead(connection);
        else
            finish(connection);
        return;
    }
    auto pending = std::make_shared<QByteArray>();
    std::swap(*pending, processor->d->pendingOutput);
    flushPending(connection, next, std::move(pending), 0);
}

// The connection stays running (counted, and stop() ends it) while its answer goes out.
void WmUniversalTcpListener::Private::flushPending(const ConnectionPtr& connection, bool next,
    std::shared_ptr<QByteArray> pending, int offset)
{
    const auto socket = connection->socket;
    if (offset >= pending->size() || !socket)
    {
        if (next && !stopping)
            waitForHead(connection);
        else
            finish(connection);
        return;
    }
    const int size = std::min(kFlushChunkBytes, pending->size() - offset);
    std::weak_ptr<WmStreamSocket> weakSocket = socket;
    const quint64 timer = settings.sendTimeoutMs <= 0 ? 0 : socket->strand()->startTimer(settings.sendTimeoutMs,
        [weakSocket]()
        {
            if (const auto stalled = weakSocket.lock())
                stalled->shutdown();
        });
    socket->sendAsync(pending->mid(offset, size),
        [weak = weak_from_this(), connection, next, pending, offset, size, timer, strand = socket->strand()](
            int error, qint64)
        {
            if (timer)
                strand->cancelTimer(timer);
            const auto self = weak.lock();
            if (!self)
                return;
            if (error)
            {
                self->finish(connection);
                return;
            }
            self->flushPending(connection, next, pending, offset + size);
        });
}

// In a worker (or inline, see serveInline): runs the processor of the pending head's path
// until the connection waits again, changes hands or ends.
void WmUniversalTcpListener::Private::serve(const ConnectionPtr& connection, bool inlineRun)
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->state != Connection::State::queued)
            return;
        connection->state = Connection::State::running;
        if (stopping)
            connection->processor->pleaseStop();
    }
    {
        std::lock_guard<std::mutex> lock(connection->runMutex);
        connection->runBusy = true;
    }
    try
    {
        for (;;)
        {
            WmTCPConnectionProcessor* current = connection->processor.get();
            const int id = q->handlerIdForPath(current->request().path());
            if (current->d->handlerId != id && !replaceProcessor(connection, id))
                break;
            current = connection->processor.get();
            current->d->handedOutInRun = false;
            current->d->parked = false;
            current->d->inlineRun = inlineRun;
            if (!current->d->resume)
                current->d->resume = deferredRunOf(connection);
            current->run();
            current->d->inlineRun = false;
            // Its answer comes later (resumeDeferred): the connection stays running.
            if (current->d->deferred && current->socket())
            {
                std::function<void()> held;
                {
                    std::lock_guard<std::mutex> lock(connection->runMutex);
                    connection->runBusy = false;
                    held = std::move(connection->heldTask);
                }
                if (held)
                    postResume(shared_from_this(), connection, connection->socket->strand(), std::move(held));
                return;
            }
            if (!current->socket())
            {
                // Taken over: the connection is the taker's now; its lease went with the
                // socket, and this reference goes outside the mutex (it may be the last).
                std::shared_ptr<WmConnectionLease> lease;
                {
                    std::lock_guard<std::mutex> lock(connectionsMutex);
                    if (current->d->everAuthenticated)
                        markAuthenticated(connection->lease.get());
                    lease = std::move(connection->lease);
                    forget(connection);
                    dropOwedTell(connection.get());
                }
                lease.reset();
                connection->socket.reset();
                connection->processor.reset();
                return;
            }
            if (current->d->handBack)
            {
                current->d->handBack = false;
                continue;
            }
            if (current->d->parked && !current->needToStop())
            {
                waitAfterRun(connection);
                return;
            }
            break;
        }
    }
    catch (const std::exception& error)
    {
        if (connection->processor)
            connection->processor->d->inlineRun = false;
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmUniversalTcpListener: connection from %1 failed: %2")
            .arg(connection->socket->remoteAddress().toString(), QString::fromLocal8Bit(error.what())));
    }
    afterRun(connection, /*next*/ false);
}

WmTCPConnectionProcessor::DeferredRun WmUniversalTcpListener::Private::deferredRunOf(
    const ConnectionPtr& connection)
{
    // Weak: the processor that keeps this belongs to the connection.
    return [weakSelf = weak_from_this(), weakConnection = std::weak_ptr<Connection>(connection),
               strand = connection->socket->strand()](std::function<void()> task)
        {
            const auto self = weakSelf.lock();
            const auto connection = weakConnection.lock();
            if (!self || !connection)
                return;
            {
                // Not before run() has returned: the task touches what run() does.
                std::lock_guard<std::mutex> lock(connection->runMutex);
                if (connection->runBusy)
                {
                    connection->heldTask = std::move(task);
                    return;
                }
            }
            postResume(self, connection, strand, std::move(task));
        };
}

void WmUniversalTcpListener::Private::postResume(const std::shared_ptr<Private>& self,
    const ConnectionPtr& connection, const std::shared_ptr<WmIoStrand>& strand, std::function<void()> task)
{
    strand->post(
        [weakSelf = std::weak_ptr<Private>(self), connection, task = std::move(task)]()
        {
            if (const auto self = weakSelf.lock())
                self->resumeDeferred(connection, task);
        });
}

// In the strand: the task of a run that deferred its answer, as an inline run, then what
// follows a run that parked.
void WmUniversalTcpListener::Private::resumeDeferred(const ConnectionPtr& connection,
    const std::function<void()>& task)
{
    // Counted as an inline run, so that stop() waits for it; none starts once stop() gave
    // up on the connections left (the processors and handlers may go then).
    ++inlineBusy;
    const auto done = qScopeGuard([this]() { --inlineBusy; });
    if (answersCut)
        return;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->state != Connection::State::running || !connection->processor
            || !connection->processor->d->deferred)
        {
            return;
        }
    }
    WmTCPConnectionProcessor* processor = connection->processor.get();
    InlineRun run;
    run.connection = connection.get();
    t_inlineRun = &run;
    processor->d->inlineRun = true;
    try
    {
        task();
    }
    catch (const std::exception& error)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmUniversalTcpListener: an answer to %1 failed: %2")
            .arg(connection->socket->remoteAddress().toString(), QString::fromLocal8Bit(error.what())));
        processor->setKeepAlive(false);
    }
    processor->d->inlineRun = false;
    t_inlineRun = nullptr;
    if (processor->parkAfterDeferredRun() && !processor->needToStop())
        waitAfterRun(connection);
    else
        afterRun(connection, /*next*/ false);
}

void WmUniversalTcpListener::Private::waitAfterRun(const ConnectionPtr& connection)
{
    WmTCPConnectionProcessor* processor = connection->processor.get();
    processor->d->parked = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connection->keptAlive = true;
        connection->stateful = processor->d->keepsState;
        if (processor->d->everAuthenticated && connection->state != Connection::State::closed)
            markAuthenticated(connection->lease.get());
    }
    afterRun(connection, /*next*/ true);
}

// The processor of the handler entry takes the connection over with its reading state.
bool WmUniversalTcpListener::Private::replaceProcessor(const ConnectionPtr& connection, int handlerId)
{
    std::unique_ptr<WmTCPConnectionProcessor> next;
    if (handlerId < 0)
    {
        next = std::make_unique<ConnectionDispatcher>(connection->socket, q);
    }
    else
    {
        ProcessorFactory factory;
        {
            QReadLocker lock(&handlersLock);
            factory = handlers[size_t(handlerId)].factory;
        }
        next.reset(factory(connection->socket, q));
    }
    if (!next)
        return false;
    next->d->takeReadingStateFrom(connection->processor->d.get());
    next->d->handlerId = handlerId;
    std::unique_ptr<WmTCPConnectionProcessor> previous;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        next->d->lease = connection->lease;   // nobody else sees the new processor yet
        connection->stateful = false;
        previous = std::move(connection->processor);
        connection->processor = std::move(next);
        if (stopping)
            connection->processor->pleaseStop();
    }
    return true;
}

// In a worker: the connection ends (the processor's socket is closed unless it keeps it).
void WmUniversalTcpListener::Private::finish(const ConnectionPtr& connection)
{
    std::unique_ptr<WmTCPConnectionProcessor> processor;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        forget(connection);
        dropOwedTell(connection.get());
        processor = std::move(connection->processor);
    }
    // Parked, but the listener is stopping: the wait it asked for will not come.
    if (processor && processor->d->parked && processor->d->keepsState)
        processor->parkedConnectionClosed();
    if (processor && !processor->isTakeSockOwnership())
    {
        if (const auto own = processor->takeSocket())
            own->close();
    }
    processor.reset();
    connection->socket.reset();
}
