#include "wm_universal_tcp_listener.h"

#include "detail/tcp_connection_processor_p.h"
#include "detail/worker_pool.h"
#include "wm_digest_authenticator.h"
#include "wm_tcp_server_socket.h"

#include "common/wm_common_module.h"
#include "common/wm_log.h"

#include <QtCore/QHash>
#include <QtCore/QReadWriteLock>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kListenBacklog = 1024;
constexpr int kRefusalMs = 5000;
// Descriptors kept free of connections: the database, logs, clients of other servers.
constexpr qint64 kReservedDescriptors = 128;
// Bodies up to this size pass the budget of bodies in memory whatever it holds.
constexpr qint64 kAlwaysAllowedBody = 64 * 1024;

using Clock = std::chrono::steady_clock;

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
};

bool pathMatches(const QString& registered, const QString& path)
{
    if (registered.isEmpty())
        return true;
    return path == registered
        || (path.startsWith(registered) && path.at(registered.size()) == QLatin1Char('/'));
}

// Answers a refused connection without a thread and closes it once the peer has read
// the answer (or after a short while).
void refuseAsync(const std::shared_ptr<WmStreamSocket>& socket, int status)
{
    const QByteArray response = zr_http::serializeResponseHead(status, zr_http::http_1_1,
        {{"Content-Length", "0"}, {"Connection", "close"}});
    // A peer that reads nothing does not keep it either. Weak: the socket owns its strand
    // and so this timer; the pending send keeps the socket meanwhile.
    std::weak_ptr<WmStreamSocket> weakSocket = socket;
    socket->strand()->startTimer(kRefusalMs,
        [weakSocket]()
        {
            if (const auto refused = weakSocket.lock())
                refused->close();
        });
    socket->sendAsync(response,
        [socket](int error, qint64)
        {
            if (error)
                socket->close();
            else
                wmLingeringClose(socket);
        });
}

} // namespace

// A connection's place in the listener's counts: its share of maxConnections, of
// maxUnauthenticatedConnections until someone logs in, and of its user's slots. The
// listener lets go of it when it forgets a connection it holds; a taken connection's
// lease goes with its socket and is let go of when the socket closes. Its fields are
// guarded by the listener's connectionsMutex; a lease still counted is never destroyed
// under that mutex (the listener drops a taken connection's reference outside it).
struct WmConnectionLease
{
    explicit WmConnectionLease(std::weak_ptr<WmUniversalTcpListener::Private> owner): listener(std::move(owner)) {}
    ~WmConnectionLease();

    WmConnectionLease(const WmConnectionLease&) = delete;
    WmConnectionLease& operator=(const WmConnectionLease&) = delete;

    const std::weak_ptr<WmUniversalTcpListener::Private> listener;
    std::atomic<bool> counted{true};
    bool authenticated = false;
    QByteArray slot;            // the user slot it holds, empty when none
};

struct WmUniversalTcpListener::Private: std::enable_shared_from_this<WmUniversalTcpListener::Private>
{
    struct Handler
    {
        QByteArray protocol;
        QString path;
        ProcessorFactory factory;
        AuthMode authMode;
    };

    // One accepted connection while the listener holds it. The processor and its
    // reading state belong to whoever has the connection's turn: its socket's strand
    // while it waits for a head, a worker while it is queued or served.
    struct Connection
    {
        enum class State { waiting, queued, running, closed };

        std::shared_ptr<WmStreamSocket> socket;
        std::unique_ptr<WmTCPConnectionProcessor> processor;
        // Under connectionsMutex.
        std::shared_ptr<WmConnectionLease> lease;
        State state = State::waiting;
        bool keptAlive = false;         // has served a request
        // Its processor parked itself with state of its own: it does not give way at the
        // bounds, and hears of an end that comes while it waits.
        bool stateful = false;
        bool endTold = false;           // parkedConnectionClosed() is on its way
        bool idle = false;              // waiting, and no byte of the next head yet
        Clock::time_point waitingSince;
        quint64 wait = 0;               // which wait a timer belongs to
        quint64 timerId = 0;            // of the strand, for the head deadline
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    WmUniversalTcpListener* q = nullptr;
    WmHttpServerSettings settings;
    mutable QReadWriteLock handlersLock;
    std::vector<Handler> handlers;
    std::shared_ptr<WmDigestAuthenticator> authenticator;
    WmUuid serverGuid;

    WmTcpServerSocket server;
    bool bound = false;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::mutex stateMutex;      // started/stopped transitions
    bool started = false;
    bool stopped = false;

    int maxConnections = 0;     // in force: bounded by the descriptor limit
    int maxUnauthenticated = 0;
    std::unique_ptr<zr_http::detail::WorkerPool> workers;
    std::atomic<qint64> bodyBytes{0};

    // A leaf: nothing that takes another lock is called under it but the strands' timers
    // and a socket's shutdown.
    mutable std::mutex connectionsMutex;
    std::list<ConnectionPtr> connections;   // the ones the listener holds
    int counted = 0;                        // leases counted, taken connections included
    int unauthenticated = 0;
    QHash<QByteArray, int> userSlots;       // by kind and user id; entries of open connections only

    void acceptLoop();
    bool admit(const ConnectionPtr& connection, std::vector<ConnectionPtr>* evicted);
    ConnectionPtr oldestWaiting(bool keptAliveIdleOnly, bool unauthenticatedOnly) const;
    void forget(const ConnectionPtr& connection);
    void release(WmConnectionLease* lease);
    void markAuthenticated(WmConnectionLease* lease);
    void tellParkedEnd(const ConnectionPtr& connection);

    void waitForHead(const ConnectionPtr& connection);
    void armTimer(const ConnectionPtr& connection, quint64 wait, int timeoutMs);
    void continueHead(const ConnectionPtr& connection, quint64 wait);
    void onHeadBytes(const ConnectionPtr& connection, quint64 wait, WmTCPConnectionProcessorPrivate* state,
        int error, qint64 bytes);
    void onHeadTimeout(const ConnectionPtr& connection, quint64 wait);
    void serve(const ConnectionPtr& connection);
    bool replaceProcessor(const ConnectionPtr& connection, int handlerId);
    void closeWaiting(const ConnectionPtr& connection);
    void finish(const ConnectionPtr& connection);
};

WmUniversalTcpListener::WmUniversalTcpListener(const WmHttpServerSettings& settings): d(std::make_shared<Private>())
{
    d->q = this;
    d->settings = settings;
}

WmUniversalTcpListener::~WmUniversalTcpListener()
{
    stop();
}

void WmUniversalTcpListener::addHandler(const QByteArray& protocol, const QString& path, ProcessorFactory factory,
    AuthMode authMode)
{
    QWriteLocker lock(&d->handlersLock);
    d->handlers.push_back({protocol, zr_http::normalizedPath(path), std::move(factory), authMode});
}

void WmUniversalTcpListener::setAuthenticator(std::shared_ptr<WmDigestAuthenticator> authenticator)
{
    QWriteLocker lock(&d->handlersLock);
    d->authenticator = std::move(authenticator);
}

std::shared_ptr<WmDigestAuthenticator> WmUniversalTcpListener::authenticator() const
{
    QReadLocker lock(&d->handlersLock);
    return d->authenticator;
}

void WmUniversalTcpListener::setServerGuid(const WmUuid& id)
{
    QWriteLocker lock(&d->handlersLock);
    d->serverGuid = id;
}

WmUuid WmUniversalTcpListener::serverGuid() const
{
    {
        QReadLocker lock(&d->handlersLock);
        if (!d->serverGuid.isNull())
            return d->serverGuid;
    }
    return WmCommonModule::instance()->moduleGUID();
}

const WmHttpServerSettings& WmUniversalTcpListener::settings() const
{
    return d->settings;
}

int WmUniversalTcpListener::handlerIdForPath(const QString& path) const
{
    const QString normalized = zr_http::normalizedPath(path);
    QReadLocker lock(&d->handlersLock);
    int best = -1;
    for (int i = 0; i < int(d->handlers.size()); ++i)
    {
        const Private::Handler& handler = d->handlers[size_t(i)];
        if (!pathMatches(handler.path, normalized))
            continue;
        if (best < 0 || handler.path.size() > d->handlers[size_t(best)].path.size())
            best = i;
    }
    return best;
}

bool WmUniversalTcpListener::isAuthRequired(const QString& path) const
{
    const int id = handlerIdForPath(path);
    QReadLocker lock(&d->handlersLock);
    // Paths nobody serves are answered only to authenticated users as well.
    return id < 0 || d->handlers[size_t(id)].authMode == AuthMode::required;
}

bool WmUniversalTcpListener::bind(const QString& host, quint16 port)
{
    const QString address = host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : host;
    // Many clients may connect at once: a short queue would drop their first attempts.
    d->bound = d->server.bind(address, port, kListenBacklog);
    if (!d->bound)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmUniversalTcpListener: cannot bind %1:%2. %3")
            .arg(host).arg(port).arg(wmSystemErrorText(d->server.lastError())));
    }
    return d->bound;
}

WmSocketAddress WmUniversalTcpListener::localAddress() const
{
    return d->server.localAddress();
}

bool WmUniversalTcpListener::start()
{
    std::lock_guard<std::mutex> lock(d->stateMutex);
    if (!d->bound || d->started || d->stopped)
        return false;
    if (!authenticator())
        WM_WARNING(QStringLiteral("WmUniversalTcpListener: serving %1 without authentication").arg(localAddress().toString()));
    qint64 bound = d->settings.maxConnections;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        bound = std::min<qint64>(bound, std::max<qint64>(16, qint64(limit.rlim_cur) - kReservedDescriptors));
    d->maxConnections = int(std::max<qint64>(1, bound));
    d->maxUnauthenticated = std::max(1, std::min(d->settings.maxUnauthenticatedConnections, d->maxConnections));
    if (d->maxConnections < d->settings.maxConnections)
    {
        WM_WARNING(QStringLiteral("WmUniversalTcpListener: the descriptor limit allows %1 connections, not %2")
            .arg(d->maxConnections).arg(d->settings.maxConnections));
    }
    d->workers = std::make_unique<zr_http::detail::WorkerPool>(d->settings.maxWorkerThreads);
    d->started = true;
    d->acceptThread = std::thread([this]() { d->acceptLoop(); });
    return true;
}

void WmUniversalTcpListener::stop()
{
    {
        std::lock_guard<std::mutex> lock(d->stateMutex);
        if (d->stopped)
            return;
        d->stopped = true;
    }
    d->stopping = true;
    d->server.wake();
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    d->server.close();

    // Waiting and queued connections close at once; requests in progress get their
    // answers for a while; long-lived streams and slow requests are cut after it.
    std::vector<Private::ConnectionPtr> waiting;
    {
        std::lock_guard<std::mutex> lock(d->connectionsMutex);
        for (const auto& connection: d->connections)
        {
            if (connection->state == Private::Connection::State::running)
                connection->processor->pleaseStop();
            else
                waiting.push_back(connection);
        }
    }
    for (const auto& connection: waiting)
        d->closeWaiting(connection);
    const auto running = [this]()
        {
            std::lock_guard<std::mutex> lock(d->connectionsMutex);
            return !d->connections.empty();
        };
    const auto deadline = Clock::now() + std::chrono::milliseconds(d->settings.drainTimeoutMs);
    while (running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(d->connectionsMutex);
        for (const auto& connection: d->connections)
        {
            if (connection->state == Private::Connection::State::running)
                connection->processor->abortConnection();
        }
    }
    if (d->workers)
        d->workers->stop();
    // What a worker left waiting after the stop began.
    std::list<Private::ConnectionPtr> left;
    {
        std::lock_guard<std::mutex> lock(d->connectionsMutex);
        left = d->connections;
    }
    for (const auto& connection: left)
        d->closeWaiting(connection);
}

int WmUniversalTcpListener::connectionCount() const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return d->counted;
}

int WmUniversalTcpListener::unauthenticatedConnectionCount() const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return d->unauthenticated;
}

namespace {

QByteArray userSlotKey(const QByteArray& kind, const WmUuid& userId)
{
    return kind + '/' + userId.toByteArray();
}

} // namespace

int WmUniversalTcpListener::userSlotCount(const QByteArray& kind, const WmUuid& userId) const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return d->userSlots.value(userSlotKey(kind, userId));
}

bool WmUniversalTcpListener::reserveUserSlot(WmConnectionLease* lease, const QByteArray& kind, const WmUuid& userId)
{
    const QByteArray key = userSlotKey(kind, userId);
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    if (!lease->counted)
        return false;   // closed already
    if (!lease->slot.isEmpty())
        return true;
    const auto it = d->userSlots.constFind(key);
    const int held = it == d->userSlots.constEnd() ? 0 : *it;
    if (held >= std::max(1, d->settings.maxTransactionConnectionsPerUser))
        return false;
    d->userSlots.insert(key, held + 1);
    lease->slot = key;
    return true;
}

WmConnectionLease::~WmConnectionLease()
{
    if (!counted)
        return;
    if (const auto owner = listener.lock())
    {
        std::lock_guard<std::mutex> lock(owner->connectionsMutex);
        owner->release(this);
    }
}

int WmUniversalTcpListener::workerThreadCount() const
{
    return d->workers ? d->workers->threadCount() : 0;
}

qint64 WmUniversalTcpListener::bodyBytesInMemory() const
{
    return d->bodyBytes;
}

qint64 WmUniversalTcpListener::raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
}

bool WmUniversalTcpListener::reserveBodyBytes(qint64 more, qint64 total)
{
    if (total <= kAlwaysAllowedBody)
    {
        d->bodyBytes += more;
        return true;
    }
    qint64 current = d->bodyBytes;
    do
    {
        if (current + more > d->settings.maxBodyBytesInMemory)
            return false;
    } while (!d->bodyBytes.compare_exchange_weak(current, current + more));
    return true;
}

void WmUniversalTcpListener::releaseBodyBytes(qint64 bytes)
{
    d->bodyBytes -= bytes;
}

void WmUniversalTcpListener::Private::acceptLoop()
{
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
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->processor = std::make_unique<ConnectionDispatcher>(socket, q);
        connection->processor->d->startHead(settings.maxHeaderBytes, settings.maxBodyBytes);
        std::vector<ConnectionPtr> evicted;
        const bool admitted = admit(connection, &evicted);
        for (const auto& victim: evicted)
            closeWaiting(victim);
        if (!admitted)
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmUniversalTcpListener: %1 connections open, refusing %2")
                .arg(maxConnections).arg(socket->remoteAddress().toString()));
            connection->processor.reset();
            refuseAsync(socket, zr_http::StatusCode::serviceUnavailable);
            continue;
        }
        waitForHead(connection);
    }
}

// Makes room for a new connection: over the bound, the longest idle kept-alive
// connection goes; over the bound of connections nobody has logged in on, the one of
// them that has waited longest for its head goes (a kept-alive idle one first).
bool WmUniversalTcpListener::Private::admit(const ConnectionPtr& connection, std::vector<ConnectionPtr>* evicted)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (counted >= maxConnections)
    {
        const ConnectionPtr victim = oldestWaiting(/*keptAliveIdleOnly*/ true, /*unauthenticatedOnly*/ false);
        if (!victim)
            return false;
        forget(victim);
        evicted->push_back(victim);
    }
    if (unauthenticated >= maxUnauthenticated)
    {
        ConnectionPtr victim = oldestWaiting(true, true);
        if (!victim)
            victim = oldestWaiting(false, true);
        if (!victim)
            return false;
        forget(victim);
        evicted->push_back(victim);
    }
    connection->lease = std::make_shared<WmConnectionLease>(weak_from_this());
    {
        std::lock_guard<std::mutex> processorLock(connection->processor->d->socketMutex);
        connection->processor->d->lease = connection->lease;
    }
    ++counted;
    ++unauthenticated;
    connection->state = Connection::State::waiting;
    connections.push_back(connection);
    return true;
}

WmUniversalTcpListener::Private::ConnectionPtr WmUniversalTcpListener::Private::oldestWaiting(
    bool keptAliveIdleOnly, bool unauthenticatedOnly) const
{
    ConnectionPtr result;
    for (const auto& connection: connections)
    {
        if (connection->state != Connection::State::waiting || connection->stateful)
            continue;
        if (keptAliveIdleOnly && !(connection->keptAlive && connection->idle))
            continue;
        if (unauthenticatedOnly && connection->lease->authenticated)
            continue;
        if (!result || connection->waitingSince < result->waitingSince)
            result = connection;
    }
    return result;
}

// Under connectionsMutex. A connection that a processor took has handed its lease on
// (the caller has taken it out): it keeps counting.
void WmUniversalTcpListener::Private::forget(const ConnectionPtr& connection)
{
    if (connection->state == Connection::State::closed)
        return;
    connection->state = Connection::State::closed;
    connections.remove(connection);
    if (connection->lease)
        release(connection->lease.get());
}

// Under connectionsMutex; once per lease.
void WmUniversalTcpListener::Private::release(WmConnectionLease* lease)
{
    if (!lease->counted.exchange(false))
        return;
    --counted;
    if (!lease->authenticated)
        --unauthenticated;
    if (lease->slot.isEmpty())
        return;
    const auto it = userSlots.find(lease->slot);
    if (it != userSlots.end() && --*it <= 0)
        userSlots.erase(it);
}

// Under connectionsMutex.
void WmUniversalTcpListener::Private::markAuthenticated(WmConnectionLease* lease)
{
    if (!lease || !lease->counted || lease->authenticated)
        return;
    lease->authenticated = true;
    --unauthenticated;
}

// A processor that parked with state of its own hears once that its connection ended
// while it waited: in a worker (it may block a little on its own locks), or here once
// the workers have stopped.
void WmUniversalTcpListener::Private::tellParkedEnd(const ConnectionPtr& connection)
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (!connection->stateful || connection->endTold || !connection->processor)
            return;
        connection->endTold = true;
    }
    const auto tell = [connection]() { connection->processor->parkedConnectionClosed(); };
    if (!workers || !workers->post(tell))
        tell();
}

// The connection waits for a whole head on the network I/O threads.
void WmUniversalTcpListener::Private::waitForHead(const ConnectionPtr& connection)
{
    WmTCPConnectionProcessorPrivate* state = connection->processor->d.get();
    quint64 wait = 0;
    int timeoutMs = settings.headTimeoutMs;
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
            connection->idle = connection->keptAlive && state->buffer.isEmpty() && state->raw.isEmpty();
            wait = ++connection->wait;
            if (connection->idle)
            {
                const int keepAliveMs = state->keepAliveTimeoutMs > 0 ? state->keepAliveTimeoutMs
                    : settings.keepAliveTimeoutMs;
                timeoutMs = connection->lease->authenticated ? keepAliveMs
                    : std::min(keepAliveMs, settings.headTimeoutMs);
            }
        }
    }
    if (wait == 0)
    {
        closeWaiting(connection);
        return;
    }
    connection->socket->strand()->dispatch(
        [weak = weak_from_this(), connection, wait, timeoutMs]()
        {
            if (const auto self = weak.lock())
            {
                self->armTimer(connection, wait, timeoutMs);
                self->continueHead(connection, wait);
            }
        });
}

// Timers start and stop under connectionsMutex, so that closing a connection never
// misses one (their functions take the mutex outside the strand's timer lock).
void WmUniversalTcpListener::Private::armTimer(const ConnectionPtr& connection, quint64 wait, int timeoutMs)
{
    const auto strand = connection->socket->strand();
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (connection->state != Connection::State::waiting || connection->wait != wait)
        return;
    if (connection->timerId)
        strand->cancelTimer(connection->timerId);
    connection->timerId = strand->startTimer(timeoutMs,
        [weak = weak_from_this(), connection, wait]()
        {
            if (const auto self = weak.lock())
                self->onHeadTimeout(connection, wait);
        });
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
            if (error != zr_http::detail::ParseError::none || stopping)
                forget(connection);
            else
                connection->state = Connection::State::queued;
            connection->socket->strand()->cancelTimer(connection->timerId);
            connection->timerId = 0;
        }
        if (stopping)
        {
            closeWaiting(connection);
            return;
        }
        if (error == zr_http::detail::ParseError::none)
        {
            state->headerPending = true;
            // Refused only once the stop has let the workers go: the connection ends.
            if (!workers->post([this, connection]() { serve(connection); }))
                closeWaiting(connection);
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
    // The head's own deadline runs from its first byte.
    if (firstByte)
        armTimer(connection, wait, settings.headTimeoutMs);
    state->feedBuffered(/*throughBody*/ false);
    continueHead(connection, wait);
}

void WmUniversalTcpListener::Private::onHeadTimeout(const ConnectionPtr& connection, quint64 wait)
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->state != Connection::State::waiting || connection->wait != wait)
            return;
        forget(connection);
        connection->timerId = 0;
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
        if (socket && connection->timerId)
            socket->strand()->cancelTimer(connection->timerId);
        connection->timerId = 0;
    }
    if (socket)
    {
        socket->cancelAsyncIO();
        socket->close();
    }
    tellParkedEnd(connection);
}

// In a worker: runs the processor of the pending head's path until the connection waits
// again, changes hands or ends.
void WmUniversalTcpListener::Private::serve(const ConnectionPtr& connection)
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (connection->state != Connection::State::queued)
            return;
        connection->state = Connection::State::running;
        if (stopping)
            connection->processor->pleaseStop();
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
            current->run();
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
                current->d->parked = false;
                {
                    std::lock_guard<std::mutex> lock(connectionsMutex);
                    connection->keptAlive = true;
                    connection->stateful = current->d->keepsState;
                    if (current->d->everAuthenticated && connection->state != Connection::State::closed)
                        markAuthenticated(connection->lease.get());
                }
                waitForHead(connection);
                return;
            }
            break;
        }
    }
    catch (const std::exception& error)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmUniversalTcpListener: connection from %1 failed: %2")
            .arg(connection->socket->remoteAddress().toString(), QString::fromLocal8Bit(error.what())));
    }
    finish(connection);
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
