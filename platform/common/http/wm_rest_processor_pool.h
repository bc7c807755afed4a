// WmRestProcessorPool: the REST handlers by path, and WmRestConnectionProcessor, the
// connection processor that serves them. A request is routed to the handler registered
// at exactly its path (leading and trailing '/' ignored); unknown paths get 404, other
// methods than GET, HEAD and POST 405 (PUT too, unless the handler serves it), both with the JSON REST result naming the
// reason ("unknown command ..."). A handler that throws gets 500. A handler may give its
// answer later (deferAnswer): run() then returns without waiting for it, and the answer
// is built and sent on a network I/O thread in the connection's turn; the connection's
// next request is read after it. Every request leaves one debug line: method, target
// without secrets, status and time taken.
//
// The pool owns its handlers. Registration belongs to start-up, before the listener
// serves; lookups come from the listener's worker and I/O threads concurrently.
#pragma once

#include "wm_rest_request_handler.h"
#include "wm_tcp_connection_processor.h"

#include <QtCore/QString>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class WmUniversalTcpListener;

class WmRestProcessorPool
{
public:
    // Registration permissions.
    enum Permissions: int
    {
        authRequired = 0,       // any authenticated user
        noAuthRequired = 1,     // served to anyone; only registering code opens a path
    };

    WmRestProcessorPool();
    ~WmRestProcessorPool();

    WmRestProcessorPool(const WmRestProcessorPool&) = delete;
    WmRestProcessorPool& operator=(const WmRestProcessorPool&) = delete;

    // Takes ownership; a handler registered before at the same path is deleted.
    void registerHandler(const QString& path, WmRestRequestHandler* handler, int permissions = authRequired);
    WmRestRequestHandler* findHandler(const QString& path) const;
    bool isAuthRequired(const QString& path) const;

    // Adds the REST connection processor to the listener at the prefix ("" for every
    // path no other handler of the listener takes). The pool must outlive the listener's
    // serving.
    void registerOn(WmUniversalTcpListener* listener, const QString& prefix = QString());

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The answer to one request that its handler gives later (WmRestConnectionProcessor::
// deferAnswer), so that no thread waits for what it waits for. Shared by whoever will
// give it; any thread may call answer(), once. An answer given never (the last reference
// goes first) is 500.
class WmDeferredAnswer
{
public:
    // Builds the answer as executeGet and executePost do: fills the body and its content
    // type and returns the status. Runs in the connection's turn on a network I/O thread.
    using Builder = std::function<int(QByteArray* result, QByteArray* contentType, WmRestConnectionProcessor* owner)>;

    ~WmDeferredAnswer();
    void answer(Builder build);

private:
    friend class WmRestConnectionProcessor;
    struct Request;
    explicit WmDeferredAnswer(std::shared_ptr<Request> request): m_request(std::move(request)) {}

    std::shared_ptr<Request> m_request;
    std::atomic<bool> m_given{false};
};

class WmRestConnectionProcessor: public WmTCPConnectionProcessor
{
public:
    WmRestConnectionProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner,
        WmRestProcessorPool* pool);

    void run() override;

    // For a handler, within executeGet or executePost: the answer comes later, through
    // the object returned (the status the handler returns is not used). Null where the
    // processor cannot wait without its thread (outside a listener): the handler answers
    // as usual then.
    std::shared_ptr<WmDeferredAnswer> deferAnswer();

    // The body of the current request's answer in parts, in place of the handler's result:
    // for a large answer, written part by part (sendResponse with parts). Set by a handler
    // before it returns; used for that answer only. `hold` is kept until the parts are
    // written (what the answer accounts for while it exists).
    void setAnswerParts(std::vector<QByteArray> parts, std::shared_ptr<void> hold = nullptr)
    {
        m_answerParts = std::move(parts);
        m_answerHold = std::move(hold);
    }

protected:
    bool isAuthRequired(const zr_http::Request& request) const override;
    qint64 maxBodyBytes(const zr_http::Request& request) const override;
    bool canParkBetweenRequests() const override { return true; }
    // Unknown paths (404), methods no handler takes (405) and what the path's handler
    // says it answers without waiting (WmRestRequestHandler::servesInline).
    bool canServeInline() const override;

private:
    friend class WmDeferredAnswer;

    // Answers the current request and logs its line (that of a deferred answer comes with it).
    void processRequest();
    void logAnswered(int status, qint64 elapsedMs) const;
    // The status sent; 0 when the answer comes later.
    int answerRequest();
    // Sends the handler's answer, runs its afterExecute, and answers the status sent.
    int sendAnswer(WmRestRequestHandler* handler, const QString& path, const WmRequestParamList& params, int status,
        const QByteArray& result, const QByteArray& contentType);
    // In the connection's turn: the deferred answer built and sent, and its line logged.
    void giveDeferredAnswer(const WmDeferredAnswer::Request& request, const WmDeferredAnswer::Builder& build);
    // The status of a handler that threw (logged): its answer is dropped.
    int handlerFailed(const std::exception& error, QByteArray* result, QByteArray* contentType);

    WmRestProcessorPool* m_pool;
    // The current request's deferred answer, while its handler runs.
    std::weak_ptr<WmDeferredAnswer> m_deferral;
    std::shared_ptr<WmDeferredAnswer::Request> m_deferredRequest;
    bool m_deferred = false;
    std::vector<QByteArray> m_answerParts;
    std::shared_ptr<void> m_answerHold;
};
