// WmClientChangeRunner: runs a change that a client sent over its transaction connection
// exactly as if its user had posted it through REST: the record-level rights of that user
// (change_rights.h) against the stored records, then the server query processor, which
// stamps it with this server's log (the client's stamp, peer and delivery are replaced),
// applies, logs and sends it to every peer. A refused change logs one warning line: so
// does one over the bounds on what is stored (data_bounds.h), checked before it runs as
// for REST and, against what its user stored, where it is applied.
//
// The bus hands changes over from its thread while it holds its mutex; the runner works
// on threads of its own, since an update takes the update mutex, which comes before the
// bus mutex, and must not stall the bus (nor the shared pool's reads) meanwhile. Two
// threads: a client's changes are rare, and a flood of them waits here, not elsewhere.
//
// Ownership: the message bus owns it. Threading: run() from any thread; the callbacks run
// on the runner's or the thread pool's threads; stop() refuses later changes and waits for
// those running (their callbacks included), and comes before the transaction log, the
// database and the thread pool go.
#pragma once

#include "base/data_bounds.h"
#include "rest/change_rights.h"
#include "query/server_query_processor.h"
#include "transaction/transaction.h"

#include "common/api/ec2_error_code.h"
#include "common/http/wm_auth_session.h"
#include "common/concurrency/wm_concurrent.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <functional>
#include <future>
#include <memory>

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

    // False (nothing runs, no callback) once stopped.
    template<class T>
    bool run(const WmTransaction<T>& tran, const WmAuthSession& session, const WmUuid& clientId,
        Applied<T> applied, Done done);
    void stop();

private:
    static void logRefusal(ApiCommand::Value command, const WmAuthSession& session, const WmUuid& clientId,
        ChangeVerdict verdict);
    static void logFailure(ApiCommand::Value command, const WmUuid& clientId, ErrorCode errorCode,
        const QString& reason = QString());

    WmThreadPool m_pool;
};

template<class T>
bool WmClientChangeRunner::run(const WmTransaction<T>& tran, const WmAuthSession& session, const WmUuid& clientId,
    Applied<T> applied, Done done)
{
    auto change = std::make_shared<WmTransaction<T>>(tran);
    // A change made here: only this server's log stamps it, only this server decides what
    // stays out of the log.
    change->persistentInfo = WmAbstractTransaction::PersistentInfo();
    change->isLocal = false;
    change->peerID = WmCommonModule::instance()->moduleGUID();
    change->deliveryInfo = tdiRestUpdate;
    change->author = std::make_shared<WmChangeAuthor>(WmChangeAuthor{session.userId, session.isAdmin, {}});
    const bool posted = m_pool.tryPost(
        [change, session, clientId, applied = std::move(applied), done = std::move(done)]()
        {
            WmDbStoredRecords stored;
            const ChangeVerdict verdict = checkChangeRights(session, *change, &stored);
            if (verdict != ChangeVerdict::allowed)
            {
                logRefusal(change->command, session, clientId, verdict);
                done();
                return;
            }
            if (const QString over = dataBoundReason(change->params, WmDataBounds::current()); !over.isEmpty())
            {
                logFailure(change->command, clientId, ErrorCode::tooLarge, over);
                done();
                return;
            }
            // The completion comes on the thread pool; this thread waits for it, so that
            // stop() knows every callback has run.
            auto finished = std::make_shared<std::promise<void>>();
            ServerQueryProcessor().processUpdateAsync(*change,
                [clientId, applied, done, finished](ErrorCode errorCode, const WmTransaction<T>& stamped)
                {
                    if (errorCode == ErrorCode::ok)
                        applied(stamped);
                    else
                        logFailure(stamped.command, clientId, errorCode, stamped.author->refusal);
                    done();
                    finished->set_value();
                });
            finished->get_future().wait();
        });
    return posted;
}

} // namespace ec2
