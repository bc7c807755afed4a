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
// comes from the next user in turn, and a user has one change under way at a time, so
// one user's flood of changes (over many connections) never stands before another
// user's change, nor piles up commits that everyone's sends then wait behind. A change
// handed to the group commit holds no thread while it is committed, flushed and sent: the
// threads only decode, check and hand on, so however many users have a change under way,
// another user's change reaches the group commit's turns at once, as a REST change does.
// A user has at most maxQueuedPerUser changes waiting, and one of a user who is not an
// administrator carries at most maxItemsPerUpdate items (WmUpdateBatcher::Limits):
// beyond, the change is dropped with a warning, as a refused one.
//
// The bus may also hand a change over still encoded (post): a task that decodes it in its
// user's turn and runs it with runNow(). So the work of a large change, its decoding
// included, is its user's alone: the bus reads on, and other users' changes go first.
// The bus hands over no more than there is room for (hasRoom): the rest waits unread.
//
// Ownership: the message bus owns it. Threading: run() and post() from any thread;
// runNow() in a task of a runner; the callbacks run on the runner's or the thread pool's
// threads; stop() refuses later changes and waits for those queued and under way (their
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

    // A task gets the call that ends its change's turn: exactly once, when the change was
    // answered (or at once, when none was handed on), on any thread.
    using Task = std::function<void(Done answered)>;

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
    // handed to the group commit; returns at once. applied runs on success only, then
    // answered whatever happened (at once when the change is refused here).
    template<class T>
    static void runNow(WmTransaction<T> change, const WmAuthSession& session, const WmUuid& clientId,
        Applied<T> applied, Done answered);
    void stop();

    // The user's changes waiting now (not the one under way).
    int queuedCount(const WmUuid& userId) const;

private:
    // The bound on one change's items (for a user who is not an administrator): false,
    // and a warning, beyond it.
    template<class T>
    static bool withinItemBound(const WmTransaction<T>& tran, const WmAuthSession& session, const WmUuid& clientId);
    void work();
    // Ends a turn that work() began: the task's `answered`.
    void answered(const WmUuid& userId);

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
    QSet<WmUuid> m_running;     // users with a change taken from the queue and not answered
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
        [change, session, clientId, applied = std::move(applied), done = std::move(done)](Done answered)
        {
            runNow(std::move(*change), session, clientId, applied,
                [done, answered = std::move(answered)]()
                {
                    done();
                    answered();
                });
        });
}

template<class T>
void WmClientChangeRunner::runNow(WmTransaction<T> change, const WmAuthSession& session, const WmUuid& clientId,
    Applied<T> applied, Done answered)
{
    if (!withinItemBound(change, session, clientId))
    {
        answered();
        return;
    }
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
        answered();
        return;
    }
    // No thread waits for it: the completion comes on the thread pool, and its `answered`
    // tells the runner (whose stop() waits for it) that the turn is over.
    UpdateOrigin origin;
    origin.userId = session.userId;
    ServerQueryProcessor().processUpdateAsync(change,
        [clientId, applied = std::move(applied), answered = std::move(answered)](ErrorCode errorCode,
            const WmTransaction<T>& stamped)
        {
            if (errorCode == ErrorCode::ok)
                applied(stamped);
            else
                logFailure(stamped.command, clientId, errorCode, stamped.author ? stamped.author->refusal : QString());
            answered();
        },
        ServerQueryProcessor::HandlerThread::pool, origin);
}

} // namespace ec2
