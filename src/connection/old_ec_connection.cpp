/*
 * Answers the three database operations with ErrorCode::notImplemented and gives back the stored
 * password. Each operation makes a request id, posts its answer through postAnswer and returns the
 * same id to the caller.
 */
#include "old_ec_connection.h"

#include "base/ec2_thread_pool.h"
#include "transaction/transaction.h"

namespace ec2 {
namespace {

// Answered from the pool, never in the caller's thread; in it only when there is no pool.
template<class Task>
void postAnswer(Task task)
{
    // The task is passed on without a move, because after a canceled future it still has to be run
    // here.
    if (Ec2ThreadPool::run(task).isCanceled())
        task();
}

} // namespace

OldEcConnection::OldEcConnection(const WmConnectionInfo& connectionInfo, const QString& password):
    m_connectionInfo(connectionInfo),
    m_password(password)
{
}

QString OldEcConnection::authInfo() const
{
    return m_password;
}

int OldEcConnection::dumpDatabaseAsync(impl::TwoParamHandlerPtr<ApiDatabaseDumpData> handler)
{
    const int requestId = generateRequestID();
    // The id is made before posting, since the handler can be called with it before this method
    // returns. The captures are by value because the task may outlive this call.
    postAnswer([handler, requestId]() { handler->done(requestId, ErrorCode::notImplemented, ApiDatabaseDumpData()); });
    return requestId;
}

int OldEcConnection::dumpDatabaseToFileAsync(const QString& /*path*/, impl::OneParamHandlerPtr handler)
{
    const int requestId = generateRequestID();
    postAnswer([handler, requestId]() { handler->done(requestId, ErrorCode::notImplemented); });
    return requestId;
}

int OldEcConnection::restoreDatabaseAsync(const ApiDatabaseDumpData& /*data*/, impl::OneParamHandlerPtr handler)
{
    const int requestId = generateRequestID();
    postAnswer([handler, requestId]() { handler->done(requestId, ErrorCode::notImplemented); });
    return requestId;
}

} // namespace ec2
