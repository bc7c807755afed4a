// WmUniversalTcpListener's core: handler registration and lookup by path, bind, start
// and stop.
#include "wm_universal_tcp_listener.h"
#include "wm_universal_tcp_listener_internal.h"

#include "detail/tcp_connection_processor_p.h"
#include "wm_digest_authenticator.h"
#include "wm_network_io_service.h"

#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The kernel's own bound (somaxconn) caps it: a burst of connections waits there for the
// accept loop instead of meeting dropped SYNs.
constexpr int kListenBacklog = 65535;
// Descriptors kept free of connections: the database, logs, clients of other servers.
constexpr qint64 kReservedDescriptors = 128;

bool pathMatches(const QString& registered, const QString& path)
{
    if (registered.isEmpty())
        return true;
    return path == registered
        || (path.startsWith(registered) && path.at(registered.size()) == QLatin1Char('/'));
}

} // namespace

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

void WmUniversalTcpListener::setTlsContext(std::shared_ptr<WmTlsContext> context)
{
    QWriteLocker lock(&d->handlersLock);
    d->tls = std::move(context);
}

void WmUniversalTcpListener::setPlainHttpObserver(PlainHttpObserver observer)
{
    QWriteLocker lock(&d->handlersLock);
    d->plainHttpObserver = std::move(observer);
}

void WmUniversalTcpListener::setUnprovedRequestObserver(UnprovedRequestObserver observer)
{
    QWriteLocker lock(&d->handlersLock);
    d->unprovedRequestObserver = std::move(observer);
}

WmUniversalTcpListener::UnprovedRequestObserver WmUniversalTcpListener::unprovedRequestObserver() const
{
    QReadLocker lock(&d->handlersLock);
    return d->unprovedRequestObserver;
}

void WmUniversalTcpListener::setTlsFailureObserver(TlsFailureObserver observer)
{
    QWriteLocker lock(&d->handlersLock);
    d->tlsFailureObserver = std::move(observer);
}

bool WmUniversalTcpListener::isSslEnabled() const
{
    QReadLocker lock(&d->handlersLock);
    return d->tls != nullptr;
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
    {
        // Connections refused at the bounds close without a slot, a few at a time.
        const qint64 free = qint64(limit.rlim_cur) - kReservedDescriptors - std::max(0, d->settings.maxLingeringConnections);
        bound = std::min<qint64>(bound, std::max<qint64>(16, free));
    }
    d->maxConnections = int(std::max<qint64>(1, bound));
    d->maxUnauthenticated = std::max(1, std::min(d->settings.maxUnauthenticatedConnections, d->maxConnections));
    // A quarter of those slots stays for addresses someone has logged in from.
    d->maxStrangers = std::max(1, d->maxUnauthenticated - d->maxUnauthenticated / 4);
    if (d->maxConnections < d->settings.maxConnections)
    {
        WM_WARNING(QStringLiteral("WmUniversalTcpListener: the descriptor limit allows %1 connections, not %2")
            .arg(d->maxConnections).arg(d->settings.maxConnections));
    }
    d->workers = std::make_unique<zr_http::detail::WorkerPool>(d->settings.maxWorkerThreads);
    const int ioThreads = WmNetworkIoService::instance()->threadCount();
    d->maxStrangerHandshakes = std::max(1, ioThreads / 2);
    d->maxInline = d->settings.maxInlineThreads < 0 ? ioThreads - 1
        : std::min(d->settings.maxInlineThreads, ioThreads);
    d->started = true;
    for (int i = 0; i < std::max(1, ioThreads / 2); ++i)
        d->acceptThreads.emplace_back([this]() { d->acceptLoop(); });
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
    for (std::thread& thread: d->acceptThreads)
        thread.join();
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
    d->answersCut = true;
    // Requests answered on the I/O threads hold the processors and handlers too (but for
    // the one that stops the listener, if it is one), and so do deferred answers.
    const int own = isServingInlineInThisThread() ? 1 : 0;
    while (d->inlineBusy > own)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // What a worker left waiting after the stop began.
    std::list<Private::ConnectionPtr> left;
    {
        std::lock_guard<std::mutex> lock(d->connectionsMutex);
        left = d->connections;
    }
    for (const auto& connection: left)
        d->closeWaiting(connection);
    // A network thread that forgot a connection before the first look above may still
    // be telling its processor, which its owner may destroy once this returns.
    std::unique_lock<std::mutex> lock(d->connectionsMutex);
    d->tellsOver.wait(lock, [this]() { return d->owedTells == 0; });
}
