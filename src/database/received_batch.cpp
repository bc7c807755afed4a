#include "received_batch.h"

#include "db_manager.h"
#include "db_query.h"
#include "transaction_log.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace ec2 {

namespace {

constexpr const char* kSavepoint = "SAVEPOINT received_member";
constexpr const char* kRelease = "RELEASE received_member";
constexpr const char* kRollbackTo = "ROLLBACK TO received_member";

} // namespace

WmReceivedBatch::WmReceivedBatch(WmDbManager* db): WmReceivedBatch(db, Limits()) {}

WmReceivedBatch::WmReceivedBatch(WmDbManager* db, Limits limits):
    m_db(db),
    m_limits(limits)
{
}

WmReceivedBatch::~WmReceivedBatch() = default; // the locker rolls back what is open

bool WmReceivedBatch::isFull() const
{
    return isOpen() && (size() >= m_limits.maxMembers || m_started.elapsed() >= m_limits.maxMs);
}

bool WmReceivedBatch::begin()
{
    if (m_locker)
        return true;
    auto locker = std::make_unique<WmDbHelper::WmDbTransactionLocker>(m_db->getTransaction());
    if (!locker->isActive())
        return false;
    m_locker = std::move(locker);
    m_started.start();
    return true;
}

bool WmReceivedBatch::exec(const char* sql)
{
    // Prepared once on the writer's connection, like its other hot statements.
    return db::execStatement(m_db->writerStatements(), sql, "WmReceivedBatch: savepoint") == ErrorCode::ok;
}

ErrorCode WmReceivedBatch::run(const std::function<ErrorCode()>& apply, std::function<void()> afterCommit,
    std::function<void()> onCommitFailure)
{
    if (!begin() || !exec(kSavepoint))
        return ErrorCode::dbError;
    WmTransactionLog* const log = WmTransactionLog::instance();
    const WmTransactionLog::CommitData pending = log ? log->pendingData() : WmTransactionLog::CommitData();
    const WmCommitJournal::Mark journaled = m_db->journal().mark();
    ErrorCode result = apply();
    if (result == ErrorCode::ok)
    {
        if (exec(kRelease))
        {
            m_members.push_back({std::move(afterCommit), std::move(onCommitFailure)});
            return result;
        }
        result = ErrorCode::dbError;
    }
    // This member alone is undone: its rows, its log rows, its pending sequences and its
    // journal entries.
    if (log)
        log->restorePendingData(pending);
    m_db->journal().rollbackTo(journaled);
    if (!exec(kRollbackTo) || !exec(kRelease))
    {
        // The transaction is in no known state: nothing of it is kept.
        std::vector<Member> members = std::move(m_members);
        m_members.clear();
        m_locker.reset();
        for (const Member& member: members)
            member.onCommitFailure();
        return ErrorCode::dbError;
    }
    return result;
}

bool WmReceivedBatch::commit()
{
    if (!m_locker)
        return true;
    std::vector<Member> members = std::move(m_members);
    m_members.clear();
    // Written ahead to the journal and flushed there, then committed: on disk before any
    // member is passed on.
    const bool committed = members.empty() || m_locker->commit();
    if (!committed)
    {
        WM_LOG(WmLog::TransactionChannel, WmLog::Warning,
            QStringLiteral("Commit error while applying %1 received transactions: %2")
                .arg(members.size()).arg(m_db->getTransaction()->database().lastError().text()));
    }
    m_locker.reset(); // rolls back when not committed, and lets go of the database lock
    // A failed flush stops the server (WmCommitJournal); where the process goes on, the
    // members count as not committed.
    for (const Member& member: members)
    {
        if (committed)
            member.afterCommit();
        else
            member.onCommitFailure();
    }
    return committed;
}

} // namespace ec2
