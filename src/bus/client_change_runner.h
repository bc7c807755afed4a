// WmClientChangeRunner: runs a change that a client sent over its transaction connection
// exactly as if its user had posted it through REST: REST's own checks (change_check.h:
// the record itself, that user's rights against the stored records, the bounds one
// record shows), then the server query processor, which
// stamps it with this server's log (the client's stamp, peer and delivery are replaced),
// applies, logs and sends it to every peer, under that user's turns at the group commit.
// A refused change logs one warning line: so does one over the bounds on what is stored
// (data_bounds.h), checked before it runs as for REST and, against what its user stored,
// where it is applied.
//
// The bus hands changes over from its thread while it holds its mutex; the runner works
// on threads of its own, since an update takes the update mutex, which comes before the
// bus mutex, and must not stall the bus (nor the shared pool's reads) meanwhile. Two
// threads, and the users take turns: a change waits in its user's queue, the next change
// comes from the next user in turn, and a user has one change running at a time, so
// one user's flood of changes (over many connections) never stands before another
// user's change, nor holds both threads. A user has at most maxQueuedPerUser changes
// waiting, and one of a user who is not an administrator carries at most
// maxItemsPerUpdate items (WmUpdateBatcher::Limits): beyond, the change is dropped with
// a warning, as a refused one.
//
// The bus may also hand a change over still encoded (post): a task that decodes it in its
// user's turn and runs it with runNow(). So the work of a large change, its decoding
// included, is its user's alone: the bus reads on, and other users' changes go first.
// The bus hands over no more than there is room for (hasRoom): the rest waits unread.
//
// Ownership: the message bus owns it. Threading: run() and post() from any thread;
// runNow() in a task of a runner; the callbacks run on the runner's or the thread pool's
// threads; stop() refuses later changes and waits for those queued and running (their
// callbacks included), and comes before the transaction log, the database and the thread
// pool go.
#pragma once

#include "base/fair_queue.h"
#include "base/refusal_warning.h"
#include "base/data_bounds.h"
#include "rest/change_check.h"
#include "query/server_query_processor.h"
#include "query/update_origin.h"
#include "transaction/transaction.h"

#include "common/api/ec2_error_code.h"
#include "common/http/wm_auth_session.h"
#include "common/concurrency/wm_concurrent.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <QtCore/QSet>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ec2 {

// The stored records of the change rights, read straight from the database.
class WmDbStoredRecords: public StoredRecords
{
public:
    ErrorCode readUsers(ApiUserDataList* users) override;
    ErrorCode readServers(ApiStreamHubDataList* servers) override;
};

class WmClientChangeRunner
{
public:
    // Called once per change: applied (the typed change, stamped) on success only, then
    // done whatever happened.
    template<class T>
    using Applied = std::function<void(const WmTransaction<T>&)>;
    using Done = std::function<void()>;

    WmClientChangeRunner();
    ~WmClientChangeRunner();

    using Task = std::function<void()>;

    // False (nothing runs, no callback) once stopped, or when the change is dropped at
    // the bounds above.
    template<class T>
    bool run(const WmTransaction<T>& tran, const WmAuthSession& session, const WmUuid& clientId,
        Applied<T> applied, Done done);
    // Queues the task in the user's turn; false once stopped or at the user's bound (a
    // warning, at most one a second, counts those).
    bool post(const WmUuid& userId, const WmUuid& clientId, Task task);
    // Whether post() would take a task of that user now.
    bool hasRoom(const WmUuid& userId) const;
    // In a task of a runner: the change as run() runs it (the bound on its items too),
    // returning once its callback has run; applied only on success.
    template<class T>
    static void runNow(WmTransaction<T> change, const WmAuthSession& session, const WmUuid& clientId,
        const Applied<T>& applied);
    void stop();

    // The user's changes waiting now (not the running one).
    int queuedCount(const WmUuid& userId) const;

private:
    // The bound on one change's items (for a user who is not an administrator): false,
    // and a warning, beyond it.
    template<class T>
    static bool withinItemBound(const WmTransaction<T>& tran, const WmAuthSession& session, const WmUuid& clientId);
    void work();

    // One warning line for a change the checks refuse (change_check.h).
    static void logRefused(ApiCommand::Value command, const WmAuthSession& session, const WmUuid& clientId,
        const ChangeCheck& check);
    static void logFailure(ApiCommand::Value command, const WmUuid& clientId, ErrorCode errorCode,
        const QString& reason = QString());
    static void logDropped(ApiCommand::Value command, const WmAuthSession& session, const WmUuid& clientId,
        const QString& reason);

    static constexpr int kThreads = 2;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    WmFairQueue<WmUuid, Task> m_queue;
    QSet<WmUuid> m_running;     // users with a change running now
    WmRefusalWarning m_fullWarning;
    std::vector<std::thread> m_threads;    // started with the first change
    bool m_stopping = false;
};

template<class T>
bool WmClientChangeRunner::withinItemBound(const WmTransaction<T>& tran, const WmAuthSession& session,
    const WmUuid& clientId)
{
    const WmUpdateBatcher::Limits limits = ServerQueryProcessor::batcher().limits();
    const int items = updateItemCount(tran.params);
    if (session.isAdmin || items <= limits.maxItemsPerUpdate)
        return true;
    logRefused(tran.command, session, clientId, {ChangeCheck::Outcome::tooManyItems, QString(), items});
    return false;
}

template<class T>
bool WmClientChangeRunner::run(const WmTransaction<T>& tran, const WmAuthSession& session, const WmUuid& clientId,
    Applied<T> applied, Done done)
{
    // Before it is queued too: the queue holds no change that the check would drop.
    if (!withinItemBound(tran, session, clientId))
        return false;
    auto change = std::make_shared<WmTransaction<T>>(tran);
    return post(session.userId, clientId,
        [change, session, clientId, applied = std::move(applied), done = std::move(done)]()
        {
            runNow(std::move(*change), session, clientId, applied);
            done();
        });
}

template<class T>
void WmClientChangeRunner::runNow(WmTransaction<T> change, const WmAuthSession& session, const WmUuid& clientId,
    const Applied<T>& applied)
{
    if (!withinItemBound(change, session, clientId))
        return;
    // A change made here: only this server's log stamps it, only this server decides what
    // stays out of the log.
    change.persistentInfo = WmAbstractTransaction::PersistentInfo();
    change.isLocal = false;
    change.peerID = WmCommonModule::instance()->moduleGUID();
    change.deliveryInfo = tdiRestUpdate;
    change.author = std::make_shared<WmChangeAuthor>(WmChangeAuthor{session.userId, session.isAdmin, {}});
    WmDbStoredRecords stored;
    const ChangeCheck check = checkChange(session, change, &stored,
        ServerQueryProcessor::batcher().limits().maxItemsPerUpdate);
    if (!check.isAllowed())
    {
        logRefused(change.command, session, clientId, check);
        return;
    }
    // The completion comes on the thread pool; this thread waits for it, so that stop()
    // knows every callback has run.
    auto finished = std::make_shared<std::promise<void>>();
    UpdateOrigin origin;
    origin.userId = session.userId;
    ServerQueryProcessor().processUpdateAsync(change,
        [clientId, applied, finished](ErrorCode errorCode, const WmTransaction<T>& stamped)
        {
            if (errorCode == ErrorCode::ok)
                applied(stamped);
            else
                logFailure(stamped.command, clientId, errorCode, stamped.author ? stamped.author->refusal : QString());
            finished->set_value();
        },
        ServerQueryProcessor::HandlerThread::pool, origin);
    finished->get_future().wait();
}

} // namespace ec2
