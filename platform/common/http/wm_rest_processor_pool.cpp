#include "wm_rest_processor_pool.h"

#include "wm_universal_tcp_listener.h"

#include "common/wm_log.h"
#include "common/wm_url_helper.h"

#include <QtCore/QHash>
#include <QtCore/QReadWriteLock>

#include <algorithm>
#include <exception>

struct WmRestProcessorPool::Private
{
    struct Entry
    {
        std::unique_ptr<WmRestRequestHandler> handler;
        int permissions = authRequired;
    };

    mutable QReadWriteLock lock;
    QHash<QString, std::shared_ptr<Entry>> handlers;
};

WmRestProcessorPool::WmRestProcessorPool(): d(new Private) {}
WmRestProcessorPool::~WmRestProcessorPool() = default;

void WmRestProcessorPool::registerHandler(const QString& path, WmRestRequestHandler* handler, int permissions)
{
    auto entry = std::make_shared<Private::Entry>();
    entry->handler.reset(handler);
    entry->permissions = permissions;
    QWriteLocker lock(&d->lock);
    d->handlers.insert(zr_http::normalizedPath(path), entry);
}

WmRestRequestHandler* WmRestProcessorPool::findHandler(const QString& path) const
{
    QReadLocker lock(&d->lock);
    const auto entry = d->handlers.value(zr_http::normalizedPath(path));
    return entry ? entry->handler.get() : nullptr;
}

bool WmRestProcessorPool::isAuthRequired(const QString& path) const
{
    QReadLocker lock(&d->lock);
    const auto entry = d->handlers.value(zr_http::normalizedPath(path));
    return !entry || entry->permissions != noAuthRequired;
}

void WmRestProcessorPool::registerOn(WmUniversalTcpListener* listener, const QString& prefix)
{
    listener->addHandler("HTTP", prefix,
        [this](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
        {
            return new WmRestConnectionProcessor(std::move(socket), owner, this);
        },
        // The pool decides per path (isAuthRequired of the processor).
        WmUniversalTcpListener::AuthMode::required);
}

WmRestConnectionProcessor::WmRestConnectionProcessor(std::shared_ptr<WmStreamSocket> socket,
    WmUniversalTcpListener* owner, WmRestProcessorPool* pool):
    WmTCPConnectionProcessor(std::move(socket), owner),
    m_pool(pool)
{
}

void WmRestConnectionProcessor::run()
{
    while (readRequest())
    {
        processRequest();
        if (!isKeepAlive())
            break;
    }
}

bool WmRestConnectionProcessor::isAuthRequired(const zr_http::Request& request) const
{
    return m_pool->isAuthRequired(request.path());
}

qint64 WmRestConnectionProcessor::maxBodyBytes(const zr_http::Request& request) const
{
    const qint64 listenerLimit = WmTCPConnectionProcessor::maxBodyBytes(request);
    const WmRestRequestHandler* handler = m_pool->findHandler(request.path());
    if (!handler || handler->maxBodyBytes() < 0)
        return listenerLimit;
    return std::min(listenerLimit, handler->maxBodyBytes());
}

void WmRestConnectionProcessor::processRequest()
{
    const zr_http::Request& current = request();
    WmRestRequestHandler* handler = m_pool->findHandler(current.path());
    if (!handler)
    {
        sendResponse(zr_http::StatusCode::notFound);
        return;
    }

    WmRequestParamList params;
    for (const auto& item: current.query().queryItems(QUrl::FullyDecoded))
        params.insert(item.first, item.second);
    const QString path = current.url.path(QUrl::FullyDecoded);

    QByteArray result;
    QByteArray contentType;
    int status = zr_http::StatusCode::internalServerError;
    try
    {
        if (current.method == zr_http::Method::get || current.method == zr_http::Method::head)
        {
            status = handler->executeGet(path, params, result, contentType, this);
        }
        else if (current.method == zr_http::Method::post || current.method == zr_http::Method::put)
        {
            status = handler->executePost(path, params, current.body,
                zr_http::getHeaderValue(current.headers, "Content-Type"), result, contentType, this);
        }
        else
        {
            zr_http::insertOrReplaceHeader(&responseHeaders(), "Allow", "GET, HEAD, POST, PUT");
            status = zr_http::StatusCode::methodNotAllowed;
        }
    }
    catch (const std::exception& error)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmRestConnectionProcessor: %1 failed: %2")
            .arg(WmUrlHelper::toLogString(current.requestTarget), QString::fromLocal8Bit(error.what())));
        result.clear();
        contentType.clear();
        status = zr_http::StatusCode::internalServerError;
    }
    sendResponse(status, contentType, result);
    handler->afterExecute(path, params, current.body, this);
}
