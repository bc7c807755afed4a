/*
 * Finds the handler for each request by its normalised path, lets it build the answer and sends
 * it. run() loops over the requests of one connection; answerRequest() calls the handler and then
 * either sends through sendAnswer() or leaves the answer to a WmDeferredAnswer, whose task comes
 * back through giveDeferredAnswer(). m_deferred decides between the two: while it is set, run()
 * leaves its loop and processRequest() logs nothing. The handler map is shared by all connections
 * under a read-write lock, while the deferral fields belong to one processor and are cleared
 * before its handler is called.
 */
#include "wm_rest_processor_pool.h"

#include "wm_universal_tcp_listener.h"

#include "common/api/ec2_error_code.h"
#include "common/http/wm_rest_result.h"
#include "common/encoding/wm_json.h"
#include "common/log/wm_log.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QElapsedTimer>

#include <QtCore/QHash>
#include <QtCore/QReadWriteLock>

#include <algorithm>
#include <exception>
#include <utility>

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
    // Inserting at a path already taken drops the old entry, and its handler with it. A pointer
    // handed out earlier by findHandler() does not keep that handler alive.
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
    // An unknown path counts as protected, so a path is open only when it was registered with
    // noAuthRequired.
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
        // A deferred answer ends the loop even on a keep-alive connection: the next request must
        // not be read before this one is answered.
        if (m_deferred || !isKeepAlive())
            break;
    }
}

bool WmRestConnectionProcessor::isAuthRequired(const zr_http::Request& request) const
{
    return m_pool->isAuthRequired(request.path());
}

namespace {

// The JSON REST result of a request the pool itself refuses.
QByteArray restResult(ec2::ErrorCode error, const QString& reason)
{
    WmJsonRestResult result;
    result.setError(int(error), reason);
    return QJson::serialized(result);
}

const QByteArray kJsonContentType("application/json");

// "ec2/saveLayout" names a command; any other path names nothing.
QString notFoundReason(const QString& path)
{
    const QString normalized = zr_http::normalizedPath(path).left(200);
    // "/ec2/saveLayout" normalises to "ec2/saveLayout", which has one slash, so mid(4) names the
    // command "saveLayout". "ec2/a/b" has two slashes and gets the general text below.
    if (normalized.startsWith(QLatin1String("ec2/")) && normalized.count(QLatin1Char('/')) == 1)
        return QStringLiteral("unknown command \"%1\"").arg(normalized.mid(4));
    return QStringLiteral("nothing is served at /%1").arg(normalized);
}

} // namespace

// A 404 or 405 needs no handler work, so both may be answered on the I/O thread. The method test
// mirrors the one in answerRequest() and must change with it: a method added only there would be
// served inline without asking the handler.
bool WmRestConnectionProcessor::canServeInline() const
{
    const zr_http::Request& current = request();
    const WmRestRequestHandler* handler = m_pool->findHandler(current.path());
    if (!handler)
        return true;
    const bool served = current.method == zr_http::Method::get || current.method == zr_http::Method::head
        || current.method == zr_http::Method::post
        || (current.method == zr_http::Method::put && handler->servesPut());
    return !served || handler->servesInline(current);
}

qint64 WmRestConnectionProcessor::maxBodyBytes(const zr_http::Request& request) const
{
    const qint64 listenerLimit = WmTCPConnectionProcessor::maxBodyBytes(request);
    const WmRestRequestHandler* handler = m_pool->findHandler(request.path());
    if (!handler || handler->maxBodyBytes() < 0)
        return listenerLimit;
    // A handler can lower the listener's limit but not raise it: with a listener limit of 5000, a
    // handler limit of 1000 gives 1000 and one of 9000 gives 5000.
    return std::min(listenerLimit, handler->maxBodyBytes());
}

// What the answer's task needs once the handler has returned. It is filled in two steps:
// deferAnswer() sets run, processor and timer, and answerRequest() adds handler, path and params.
struct WmDeferredAnswer::Request
{
    WmTCPConnectionProcessor::DeferredRun run;
    // Used only in the run's task, which the listener runs only while the connection and
    // the handlers are there.
    WmRestConnectionProcessor* processor = nullptr;
    WmRestRequestHandler* handler = nullptr;
    QString path;
    WmRequestParamList params;
    // Counts from deferAnswer(), so the logged time leaves out what the handler did before that
    // call.
    QElapsedTimer timer;
};

// Goes through answer() like any other caller, so it does nothing when an answer was already given
// or claimed.
WmDeferredAnswer::~WmDeferredAnswer()
{
    answer(
        [](QByteArray* result, QByteArray* contentType, WmRestConnectionProcessor*)
        {
            *result = restResult(ec2::ErrorCode::failure, QStringLiteral("the request was dropped unanswered"));
            *contentType = kJsonContentType;
            return int(zr_http::StatusCode::internalServerError);
        });
}

void WmDeferredAnswer::answer(Builder build)
{
    // The atomic exchange lets one caller through, whichever thread it is on; later calls return
    // without effect.
    if (m_given.exchange(true))
        return;
    // The task holds the request, not this object, which may be gone before the task runs; that is
    // the usual case when the destructor is the caller.
    m_request->run(
        [request = m_request, build = std::move(build)]()
        {
            request->processor->giveDeferredAnswer(*request, build);
        });
}

std::shared_ptr<WmDeferredAnswer> WmRestConnectionProcessor::deferAnswer()
{
    // A second call for the same request returns the same object while somebody still holds it.
    if (const auto deferral = m_deferral.lock())
        return deferral;
    auto request = std::make_shared<WmDeferredAnswer::Request>();
    request->run = deferRun();
    // Tested before any member is changed, so after a null return the request goes on as an
    // ordinary one.
    if (!request->run)
        return nullptr;
    request->processor = this;
    request->timer.start();
    m_deferred = true;
    m_deferredRequest = request;
    std::shared_ptr<WmDeferredAnswer> deferral(new WmDeferredAnswer(std::move(request)));
    // Kept weakly: a strong reference here would keep the object alive after its last user let go,
    // and the 500 of its destructor would not be sent.
    m_deferral = deferral;
    return deferral;
}

void WmRestConnectionProcessor::processRequest()
{
    QElapsedTimer timer;
    timer.start();
    const int status = answerRequest();
    if (!m_deferred)
        logAnswered(status, timer.elapsed());
}

void WmRestConnectionProcessor::logAnswered(int status, qint64 elapsedMs) const
{
    // Once per request, at debug: the target without its secrets, the status, the time taken.
    const zr_http::Request& current = request();
    WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmRestConnectionProcessor: %1 %2 %3 %4 ms")
        .arg(QString::fromLatin1(current.method), WmUrlHelper::toLogString(current.requestTarget))
        .arg(status).arg(elapsedMs));
}

void WmRestConnectionProcessor::giveDeferredAnswer(const WmDeferredAnswer::Request& deferred,
    const WmDeferredAnswer::Builder& build)
{
    m_deferred = false;
    QByteArray result;
    QByteArray contentType;
    int status = zr_http::StatusCode::internalServerError;
    try
    {
        status = build(&result, &contentType, this);
    }
    catch (const std::exception& error)
    {
        // An exception from the builder ends as the same 500 as one thrown within executeGet or
        // executePost.
        status = handlerFailed(error, &result, &contentType);
    }
    logAnswered(sendAnswer(deferred.handler, deferred.path, deferred.params, status, result, contentType),
        deferred.timer.elapsed());
}

int WmRestConnectionProcessor::handlerFailed(const std::exception& error, QByteArray* result,
    QByteArray* contentType)
{
    WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("WmRestConnectionProcessor: %1 failed: %2")
        .arg(WmUrlHelper::toLogString(request().requestTarget), QString::fromLocal8Bit(error.what())));
    // Parts set before the throw must go too, since sendAnswer() prefers them to the result. The
    // 500 is sent with an empty body.
    result->clear();
    contentType->clear();
    m_answerParts.clear();
    m_answerHold.reset();
    return zr_http::StatusCode::internalServerError;
}

int WmRestConnectionProcessor::sendAnswer(WmRestRequestHandler* handler, const QString& path,
    const WmRequestParamList& params, int status, const QByteArray& result, const QByteArray& contentType)
{
    if (m_answerParts.empty())
        sendResponse(status, contentType, result);
    else
        sendResponse(status, contentType, std::exchange(m_answerParts, {}));
    m_answerHold.reset();
    // Reached after a 405 or a handler that threw as well, not only after a success.
    handler->afterExecute(path, params, request().body, this);
    return status;
}

int WmRestConnectionProcessor::answerRequest()
{
    const zr_http::Request& current = request();
    WmRestRequestHandler* handler = m_pool->findHandler(current.path());
    if (!handler)
    {
        sendResponse(zr_http::StatusCode::notFound, kJsonContentType,
            restResult(ec2::ErrorCode::unsupported, notFoundReason(current.path())));
        return zr_http::StatusCode::notFound;
    }

    WmRequestParamList params;
    for (const auto& item: current.query().queryItems(QUrl::FullyDecoded))
        params.insert(item.first, item.second);
    const QString path = current.url.path(QUrl::FullyDecoded);

    QByteArray result;
    QByteArray contentType;
    int status = zr_http::StatusCode::internalServerError;
    // Clears what an earlier request on this connection left, so that deferAnswer() starts afresh.
    m_deferred = false;
    m_deferral.reset();
    m_deferredRequest.reset();
    try
    {
        if (current.method == zr_http::Method::get || current.method == zr_http::Method::head)
        {
            status = handler->executeGet(path, params, result, contentType, this);
        }
        else if (current.method == zr_http::Method::post
            || (current.method == zr_http::Method::put && handler->servesPut()))
        {
            status = handler->executePost(path, params, current.body,
                zr_http::getHeaderValue(current.headers, "Content-Type"), result, contentType, this);
        }
        else
        {
            // A change is a POST; PUT only where the handler serves it.
            zr_http::insertOrReplaceHeader(&responseHeaders(), "Allow",
                handler->servesPut() ? "GET, HEAD, POST, PUT" : "GET, HEAD, POST");
            status = zr_http::StatusCode::methodNotAllowed;
            contentType = kJsonContentType;
            result = restResult(ec2::ErrorCode::unsupported,
                QStringLiteral("the method %1 is not served; reads take GET, changes POST")
                    .arg(QString::fromLatin1(current.method.left(16))));
        }
    }
    catch (const std::exception& error)
    {
        status = handlerFailed(error, &result, &contentType);
        // A deferred answer not given yet is dropped: this one goes instead.
        const auto deferral = m_deferral.lock();
        // Whoever sets m_given first owns the answer. If this thread does, the deferred run is
        // cancelled and the 500 goes out now. If another thread did, or the last reference is gone
        // and its destructor has answered, m_deferred stays set and that answer is sent instead.
        if (deferral && !deferral->m_given.exchange(true))
        {
            m_deferred = false;
            cancelDeferredRun();
        }
    }
    m_deferral.reset();
    const auto deferred = std::exchange(m_deferredRequest, nullptr);
    if (!m_deferred)
        return sendAnswer(handler, path, params, status, result, contentType);
    // Read only by the answer's task, which runs after run() has returned.
    deferred->handler = handler;
    deferred->path = path;
    deferred->params = std::move(params);
    return 0;
}
