// WmReceivedBatch: a run of received transactions applied in one database transaction with
// one commit (one flush of the commit journal instead of one per transaction). Each member
// runs inside a savepoint of its own: a member that fails is undone alone (its rows, its
// log rows, its pending log sequences and its journal entries) while the members before
// and after it stay. What a member does once it is durable (notify the host, pass it on)
// waits for the commit (on disk when it returns) and then runs in member order; if the
// commit fails, each applied member's failure action runs instead.
// The log's pending state counts for the members that follow (WmTransactionLog::contains,
// latestSequenceNoLock): a member sees the earlier ones as if they were committed.
//
// Ownership: the caller's, for one run of received transactions; it holds the database
// lock for writing from its first member until commit() or its destruction, which rolls
// back whatever was not committed (no action runs then).
//
// Threading: one thread. The caller takes what comes before the database lock in the lock
// order (the bus mutex) before the first member, and calls nothing that takes the database
// lock itself while the batch is open.
#pragma once

#include "common/api/ec2_error_code.h"
#include "common/sql/db_helper.h"

#include <QtCore/QElapsedTimer>

#include <functional>
#include <memory>
#include <vector>

namespace ec2 {

class WmDbManager;

class WmReceivedBatch
{
public:
    struct Limits
    {
        int maxMembers = 256;
        qint64 maxMs = 20; // from the first member: the database stays locked meanwhile
    };

    explicit WmReceivedBatch(WmDbManager* db);
    WmReceivedBatch(WmDbManager* db, Limits limits);
    ~WmReceivedBatch();

    WmReceivedBatch(const WmReceivedBatch&) = delete;
    WmReceivedBatch& operator=(const WmReceivedBatch&) = delete;

    // Runs `apply` inside a savepoint of the batch's transaction (begun by the first member)
    // and answers its code. ok: the member stays, `afterCommit` runs after the commit and
    // `onCommitFailure` if the commit fails. Any other code: the member is undone and
    // neither runs. dbError without running `apply` when the transaction or the savepoint
    // could not be begun.
    ErrorCode run(const std::function<ErrorCode()>& apply, std::function<void()> afterCommit,
        std::function<void()> onCommitFailure);

    // Commits what the members wrote, then runs each member's afterCommit in order; on a
    // failed commit rolls back and runs each member's onCommitFailure in order, and
    // answers false. Either way the batch is empty and closed afterwards.
    bool commit();

    bool isOpen() const { return m_locker != nullptr; }
    int size() const { return int(m_members.size()); }
    // The member count or the time cap is reached: the caller commits before the next.
    bool isFull() const;

private:
    struct Member
    {
        std::function<void()> afterCommit;
        std::function<void()> onCommitFailure;
    };

    bool begin();
    bool exec(const char* sql);

    WmDbManager* const m_db;
    const Limits m_limits;
    std::unique_ptr<WmDbHelper::WmDbTransactionLocker> m_locker;
    std::vector<Member> m_members;
    QElapsedTimer m_started;
};

} // namespace ec2
