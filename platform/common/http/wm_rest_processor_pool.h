// WmRestProcessorPool: the REST handlers by path, and WmRestConnectionProcessor, the
// connection processor that serves them. A request is routed to the handler registered
// at exactly its path (leading and trailing '/' ignored); unknown paths get 404, other
// methods than GET, HEAD and POST 405 (PUT too, unless the handler serves it), both with the JSON REST result naming the
// reason ("unknown command ..."). A handler that throws gets 500. Every request leaves
// one debug line: method, target without secrets, status and time taken.
//
// The pool owns its handlers. Registration belongs to start-up, before the listener
// serves; lookups come from the listener's worker and I/O threads concurrently.
#pragma once

#include "wm_rest_request_handler.h"
#include "wm_tcp_connection_processor.h"

#include <QtCore/QString>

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

class WmRestConnectionProcessor: public WmTCPConnectionProcessor
{
public:
    WmRestConnectionProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner,
        WmRestProcessorPool* pool);

    void run() override;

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
    // Answers the current request and logs its line.
    void processRequest();
    // The status sent.
    int answerRequest();

    WmRestProcessorPool* m_pool;
    std::vector<QByteArray> m_answerParts;
    std::shared_ptr<void> m_answerHold;
};
