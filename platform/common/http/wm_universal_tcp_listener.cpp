#include "wm_universal_tcp_listener.h"

#include "detail/tcp_connection_processor_p.h"
#include "wm_digest_authenticator.h"
#include "wm_tcp_server_socket.h"

#include "common/wm_log.h"

#include <QtCore/QReadWriteLock>

#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int kBusyLingerMs = 2000;

// Serves what no registered handler takes, and reads the first header of every
// connection before the processor is chosen.
class ConnectionDispatcher: public WmTCPConnectionProcessor
{
public:
    using WmTCPConnectionProcessor::WmTCPConnectionProcessor;
    void run() override {}
};

bool pathMatches(const QString& registered, const QString& path)
{
    if (registered.isEmpty())
        return true;
    return path == registered
        || (path.startsWith(registered) && path.at(registered.size()) == QLatin1Char('/'));
}

// A connection over the bound: answer 503 without a thread and close once the peer has
// read it (or after a short while).
void refuseBusy(const std::shared_ptr<WmStreamSocket>& socket)
{
    const QByteArray response = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    socket->strand()->startTimer(kBusyLingerMs, [socket]() { socket->close(); });
    socket->sendAsync(response,
        [socket](int error, qint64)
        {
            if (error)
            {
                socket->close();
                return;
            }
            socket->shutdownSend();
            auto buffer = std::make_shared<QByteArray>();
            auto drain = std::make_shared<std::function<void(int, qint64)>>();
            *drain = [socket, buffer, drain](int error, qint64 bytes)
            {
                if (error || bytes == 0)
                {
                    socket->close();
                    *drain = nullptr;   // breaks the self-reference
                    return;
                }
                buffer->clear();
                socket->readSomeAsync(buffer.get(), *drain);
            };
            socket->readSomeAsync(buffer.get(), *drain);
        });
}

} // namespace

struct WmUniversalTcpListener::Private
{
    struct Handler
    {
        QByteArray protocol;
        QString path;
        ProcessorFactory factory;
        AuthMode authMode;
    };

    struct Connection
    {
        std::thread thread;
        std::mutex mutex;
        WmTCPConnectionProcessor* current = nullptr;
        bool stopping = false;
        std::atomic<bool> finished{false};
    };

    WmUniversalTcpListener* q = nullptr;
    WmHttpServerSettings settings;
    mutable QReadWriteLock handlersLock;
    std::vector<Handler> handlers;
    std::shared_ptr<WmDigestAuthenticator> authenticator;

    WmTcpServerSocket server;
    bool bound = false;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::mutex stateMutex;      // started/stopped transitions
    bool started = false;
    bool stopped = false;

    std::mutex connectionsMutex;
    std::list<std::unique_ptr<Connection>> connections;

    void acceptLoop();
    void serve(Connection* connection, std::shared_ptr<WmStreamSocket> socket);
    void setCurrent(Connection* connection, WmTCPConnectionProcessor* processor);
    void reapFinished();
    int activeConnections();
};

WmUniversalTcpListener::WmUniversalTcpListener(const WmHttpServerSettings& settings): d(new Private)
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
    d->bound = d->server.bind(address, port);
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

    std::list<std::unique_ptr<Private::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(d->connectionsMutex);
        connections.swap(d->connections);
    }
    for (const auto& connection: connections)
    {
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->stopping = true;
        if (connection->current)
            connection->current->pleaseStop();
    }
    // Requests in progress get their answers for a while; long-lived streams and slow
    // requests are cut after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(d->settings.drainTimeoutMs);
    const auto allFinished = [&connections]()
        {
            return std::all_of(connections.begin(), connections.end(),
                [](const auto& connection) { return connection->finished.load(); });
        };
    while (!allFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& connection: connections)
    {
        std::lock_guard<std::mutex> lock(connection->mutex);
        if (connection->current)
            connection->current->abortConnection();
    }
    for (const auto& connection: connections)
        connection->thread.join();
}

int WmUniversalTcpListener::connectionCount() const
{
    return d->activeConnections();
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
        reapFinished();
        if (activeConnections() >= settings.maxConnections)
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmUniversalTcpListener: %1 connections open, refusing %2")
                .arg(settings.maxConnections).arg(socket->remoteAddress().toString()));
            refuseBusy(socket);
            continue;
        }
        socket->setRecvTimeout(settings.readTimeoutMs);
        socket->setSendTimeout(settings.sendTimeoutMs);
        auto connection = std::make_unique<Connection>();
        Connection* raw = connection.get();
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.push_back(std::move(connection));
        raw->thread = std::thread([this, raw, socket]() { serve(raw, socket); });
    }
}

void WmUniversalTcpListener::Private::setCurrent(Connection* connection, WmTCPConnectionProcessor* processor)
{
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->current = processor;
    if (processor && connection->stopping)
        processor->pleaseStop();
}

void WmUniversalTcpListener::Private::serve(Connection* connection, std::shared_ptr<WmStreamSocket> socket)
{
    std::unique_ptr<WmTCPConnectionProcessor> current = std::make_unique<ConnectionDispatcher>(socket, q);
    setCurrent(connection, current.get());
    bool headerPending = false;
    try
    {
        for (;;)
        {
            if (!headerPending && !current->readHeaderForDispatch())
                break;
            headerPending = false;
            const int id = q->handlerIdForPath(current->request().path());
            if (id < 0)
            {
                current->d->handlerId = -1;
                if (!current->readRequest())
                    break;
                current->sendResponse(zr_http::StatusCode::notFound);
                if (!current->isKeepAlive())
                    break;
                continue;
            }
            ProcessorFactory factory;
            {
                QReadLocker lock(&handlersLock);
                factory = handlers[size_t(id)].factory;
            }
            std::unique_ptr<WmTCPConnectionProcessor> next(factory(socket, q));
            if (!next)
                break;
            next->d->takeReadingStateFrom(current->d.get());
            next->d->handlerId = id;
            setCurrent(connection, next.get());
            current = std::move(next);
            current->run();
            if (current->d->handBack && current->socket())
            {
                // The connection asked for another path: serve it from the pending header.
                current->d->handBack = false;
                headerPending = true;
                current->d->handlerId = -1;
            }
            else
            {
                break;
            }
        }
    }
    catch (const std::exception& error)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmUniversalTcpListener: connection from %1 failed: %2")
            .arg(socket->remoteAddress().toString(), QString::fromLocal8Bit(error.what())));
    }
    setCurrent(connection, nullptr);
    if (!current->isTakeSockOwnership())
    {
        if (const auto own = current->takeSocket())
            own->close();
    }
    current.reset();
    connection->finished = true;
}

void WmUniversalTcpListener::Private::reapFinished()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto it = connections.begin(); it != connections.end();)
        {
            if ((*it)->finished)
            {
                finished.push_back(std::move(*it));
                it = connections.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (const auto& connection: finished)
        connection->thread.join();
}

int WmUniversalTcpListener::Private::activeConnections()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    int count = 0;
    for (const auto& connection: connections)
    {
        if (!connection->finished)
            ++count;
    }
    return count;
}
