#include "update_batcher.h"

#include "database/db_manager.h"
#include "database/db_query.h"
#include "database/transaction_log.h"

#include "common/sql/db_helper.h"
#include "common/log/wm_assert.h"
#include "common/log/wm_log.h"

#include <QtCore/QElapsedTimer>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <exception>

namespace ec2 {

// Raised once, by the answer or by the hand-over of the lead. Shared: whoever raises it
// holds a reference of its own, so the waiter may return (and drop its record) as soon as
// it sees it raised.
class WmUpdateBatcher::Signal
{
public:
    enum class Outcome { none, answered, lead };

    Outcome wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_raised.wait(lock, [this]() { return m_outcome != Outcome::none; });
        return m_outcome;
    }

    void raise(Outcome outcome)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcome = outcome;
        }
        m_raised.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_raised;
    Outcome m_outcome = Outcome::none;
};

struct WmUpdateBatcher::Member
{
    // A waiting caller's update: the step stays the caller's, the caller waits on the signal.
    Member(Kind kind, const Step& step): kind(kind), step(step), signal(std::make_shared<Signal>()) {}
    // A submitted update: the record holds its step and completion.
    Member(Kind kind, Step step, Completion completion, const UpdateOrigin& origin, int transactions):
        kind(kind), ownStep(std::move(step)), step(ownStep), completion(std::move(completion)), origin(origin),
        transactions(std::max(1, transactions))
    {
    }

    // Raises the member's signal; the member may be gone once this returns.
    static void raise(Member* member, Signal::Outcome outcome)
    {
        const std::shared_ptr<Signal> signal = member->signal; // outlives the member
        signal->raise(outcome);
    }

    bool isSubmitted() const { return !signal; }

    const Kind kind;
    const Step ownStep;
    const Step& step;
    const Completion completion;
    const UpdateOrigin origin;
    const int transactions = 1;
    ErrorCode result = ErrorCode::ok;
    SendList sends;
    bool ran = false; // the leader ran its step (the leader's own flag)
    const std::shared_ptr<Signal> signal; // null for a submitted update
};

namespace {

// The savepoint machinery: statements prepared once on the writer's connection.
bool execSavepointStatement(WmSqlStatementCache& statements, const char* sql)
{
    return db::execStatement(statements, sql, "WmUpdateBatcher: savepoint") == ErrorCode::ok;
}

constexpr const char* kSavepoint = "SAVEPOINT batch_member";
constexpr const char* kRelease = "RELEASE batch_member";
constexpr const char* kRollbackTo = "ROLLBACK TO batch_member";

} // namespace

WmUpdateBatcher::WmUpdateBatcher(QMutex* updateMutex):
    m_updateMutex(updateMutex)
{
}

WmUpdateBatcher::~WmUpdateBatcher()
{
    stop();
}

void WmUpdateBatcher::stop()
{
    std::vector<std::thread> committers;
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_stopping = true;
        // The leaders take and fail whatever is queued; then nobody leads any more.
        m_leaderGone.wait(lock, [this]() { return !m_leaderActive; });
        m_committersExit = true;
        committers = std::move(m_committers);
    }
    m_leadWanted.notify_all();
    for (std::thread& committer: committers)
        committer.join();
}

void WmUpdateBatcher::startCommittersLocked()
{
    constexpr int kCommitters = 4;
    if (!m_committers.empty() || m_committersExit)
        return;
    for (int i = 0; i < kCommitters; ++i)
        m_committers.emplace_back([this]() { commitLoop(); });
}

void WmUpdateBatcher::commitLoop()
{
    for (;;)
    {
        Finish passed;
        bool finishing = false;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_leadWanted.wait(lock, [this]() { return !m_finishes.empty() || m_leadPending || m_committersExit; });
            // A passed batch first: a later turn (the leader's next batch) may be waiting for it.
            if (!m_finishes.empty())
            {
                passed = std::move(m_finishes.front());
                m_finishes.pop_front();
                finishing = true;
            }
            else if (m_leadPending)
            {
                m_leadPending = false;
            }
            else
            {
                return; // exiting, and nothing is left to finish
            }
            // This wake-up was for one of the two: the other still wants a committer.
            if (finishing && (m_leadPending || !m_finishes.empty()))
                m_leadWanted.notify_one();
        }
        if (finishing)
            finish(passed, nullptr);
        else
            lead(nullptr);
    }
}

void WmUpdateBatcher::setLimits(const Limits& limits)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_limits = limits;
}

WmUpdateBatcher::Limits WmUpdateBatcher::limits() const
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_limits;
}

int WmUpdateBatcher::queuedCount() const
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

int WmUpdateBatcher::queuedCount(const WmUuid& userId) const
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.countOf(userId);
}

bool WmUpdateBatcher::isStopping() const
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_stopping;
}

ErrorCode WmUpdateBatcher::execute(Kind kind, const Step& step)
{
    Member self(kind, step);
    bool leading = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_stopping)
            return ErrorCode::failure;
        m_queue.push(self.origin.userId, &self);
        // Nobody leads: this update runs at once and waits for no batch.
        leading = !m_leaderActive;
        m_leaderActive = true;
    }
    if (!leading && self.signal->wait() == Signal::Outcome::answered)
        return self.result;
    lead(&self);
    return self.result;
}

void WmUpdateBatcher::submit(Kind kind, Step step, Completion completion, const UpdateOrigin& origin,
    int transactions)
{
    auto member = std::make_unique<Member>(kind, std::move(step), std::move(completion), origin, transactions);
    bool wake = false;
    ErrorCode refusal = ErrorCode::failure;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        const bool full = !origin.userId.isNull()
            && m_queue.countOf(origin.userId) >= std::max(1, m_limits.maxQueuedPerUser);
        if (full)
            refusal = ErrorCode::busy;
        if (!m_stopping && !full)
        {
            startCommittersLocked();
            m_queue.push(origin.userId, member.get());
            // Nobody leads: a committer leads for it at once.
            wake = !m_leaderActive;
            m_leaderActive = true;
            m_leadPending = m_leadPending || wake;
            // The batcher's from here until answer() has run its completion.
            member.release();
            ++m_submitted;
        }
    }
    if (member)
    {
        if (member->completion)
            member->completion(refusal);
        return;
    }
    if (wake)
        m_leadWanted.notify_one();
}

void WmUpdateBatcher::expireOverdue()
{
    std::vector<Member*> overdue;
    {
        const auto now = UpdateOrigin::Clock::now();
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // A waiting caller's update may hold the lead already: only submitted ones go.
        overdue = m_queue.takeIf(
            [now](const Member* member) { return member->isSubmitted() && member->origin.startBy <= now; });
    }
    completeUnrun(std::move(overdue), ErrorCode::busy);
}

void WmUpdateBatcher::completeUnrun(std::vector<Member*> members, ErrorCode code)
{
    for (Member* member: members)
    {
        member->result = code;
        complete(std::unique_ptr<Member>(member));
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (--m_submitted == 0)
            m_idle.notify_all();
    }
}

void WmUpdateBatcher::lead(Member* self)
{
    Finish batch = runUnderMutex(self);
    while (!self && passFinish(&batch))
        batch = runUnderMutex(self);
    // The next batch begins its transaction while this one is flushed, sends and answers.
    handOver();
    finish(batch, self);
}

WmUpdateBatcher::Finish WmUpdateBatcher::runUnderMutex(Member* self)
{
    Finish result;
    QMutexLocker updateLock(m_updateMutex);
    const auto heldSince = std::chrono::steady_clock::now();
    bool failAll = false;
    result.members = takeBatch(&failAll);
    // Empty only for a committer whose updates expired before it took them.
    WM_ASSERT(self ? !result.members.empty() && result.members.front() == self : true);
    // What runBatch could not run within the time cap went back to the queue and left
    // the batch: from then on it is the queue's, and may be answered and freed there.
    runBatch(&result.members, failAll);
    // Committed (or failed) in log order: the send turns follow it.
    result.turn = m_nextTurn++;
    m_mutexHeldNs.fetch_add(static_cast<quint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - heldSince).count()));
    m_batches.fetch_add(1);
    return result;
}

bool WmUpdateBatcher::passFinish(Finish* batch)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queue.empty() || m_stopping)
            return false;
        m_finishes.push_back(std::move(*batch));
    }
    m_leadWanted.notify_one();
    return true;
}

void WmUpdateBatcher::finish(const Finish& batch, const Member* self)
{
    sendInTurn(batch.turn, batch.members);
    answer(batch.members, self);
}

std::vector<WmUpdateBatcher::Member*> WmUpdateBatcher::takeBatch(bool* failAll)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    *failAll = m_stopping;
    if (m_stopping)
        return m_queue.takeAll();
    if (m_queue.empty())
        return {};
    // Users in turn: each brings its next update, while the batch has room for it.
    std::vector<Member*> batch{m_queue.pop()};
    if (batch.front()->kind != Kind::persistent)
        return batch;
    int transactions = batch.front()->transactions;
    // A look that fixes no turn: an update that comes while this batch runs still goes
    // before the next of a user whose update is in it.
    while (!m_queue.empty() && m_queue.peek()->kind == Kind::persistent
        && transactions + m_queue.peek()->transactions <= m_limits.maxMembers)
    {
        transactions += m_queue.peek()->transactions;
        batch.push_back(m_queue.pop());
    }
    return batch;
}

void WmUpdateBatcher::runBatch(std::vector<Member*>* batch, bool failAll)
{
    if (batch->empty())
        return;
    if (failAll)
    {
        for (Member* member: *batch)
        {
            member->result = ErrorCode::failure;
            member->ran = true;
        }
        return;
    }
    if (batch->front()->kind == Kind::notPersistent)
    {
        Member* member = batch->front();
        member->result = runStep(member);
        member->ran = true;
        return;
    }
    runPersistent(batch);
}

void WmUpdateBatcher::runPersistent(std::vector<Member*>* members)
{
    std::vector<Member*>& batch = *members;
    WmDbManager* const db = WmDbManager::instance();
    WmDbHelper::WmDbTransactionLocker locker(db->getTransaction());
    // Every member run so far fails; the locker rolls the whole transaction back.
    const auto failRun =
        [&batch](ErrorCode code)
        {
            for (Member* member: batch)
            {
                if (member->ran && member->result == ErrorCode::ok)
                    member->result = code;
            }
        };
    if (!locker.isActive())
    {
        for (Member* member: batch)
        {
            member->result = ErrorCode::dbError;
            member->ran = true;
        }
        return;
    }

    size_t run = 0;
    bool anyApplied = false;
    if (batch.size() == 1)
    {
        // A lone update is one database transaction as it always was: no savepoint.
        Member* member = batch.front();
        member->result = runStep(member);
        member->ran = true;
        anyApplied = member->result == ErrorCode::ok;
        run = 1;
    }
    else
    {
        WmTransactionLog* const log = WmTransactionLog::instance();
        WmSqlStatementCache& statements = db->writerStatements();
        QElapsedTimer elapsed;
        elapsed.start();
        for (Member* member: batch)
        {
            if (run > 0 && elapsed.elapsed() >= m_limits.maxStepTime.count())
                break; // the rest goes to the next batch
            ++run;
            member->ran = true;
            const WmTransactionLog::CommitData pending = log ? log->pendingData() : WmTransactionLog::CommitData();
            const WmCommitJournal::Mark journaled = db->journal().mark();
            if (!execSavepointStatement(statements, kSavepoint))
            {
                failRun(ErrorCode::dbError);
                deferFrom(&batch, run);
                return;
            }
            member->result = runStep(member);
            if (member->result == ErrorCode::ok)
            {
                if (execSavepointStatement(statements, kRelease))
                {
                    anyApplied = true;
                    continue;
                }
                member->result = ErrorCode::dbError;
            }
            // This member alone is undone: its rows, its log rows, its pending sequences and
            // its journal entries.
            member->sends.clear();
            if (log)
                log->restorePendingData(pending);
            db->journal().rollbackTo(journaled);
            if (!execSavepointStatement(statements, kRollbackTo) || !execSavepointStatement(statements, kRelease))
            {
                failRun(ErrorCode::dbError);
                deferFrom(&batch, run);
                return;
            }
        }
        deferFrom(&batch, run);
    }

    if (!anyApplied)
        return; // nothing to keep: the locker rolls back
    // Written ahead to the journal and flushed there with the whole batch, then committed.
    if (!locker.commit())
    {
        failRun(ErrorCode::dbError);
        return;
    }
    m_commits.fetch_add(1);
    m_batchedMembers.fetch_add(static_cast<quint64>(batch.size()));
}

void WmUpdateBatcher::deferFrom(std::vector<Member*>* batch, size_t run)
{
    if (run >= batch->size())
        return;
    // Out of the batch before they are back in the queue: once queued, a member may be
    // answered and freed at any time (expireOverdue, stop), so the leader must not hold it.
    const std::vector<Member*> members(batch->begin() + static_cast<std::ptrdiff_t>(run), batch->end());
    batch->resize(run);
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Back in front, in the order they were taken: the first of them has the next turn.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        m_queue.pushFront((*it)->origin.userId, *it);
}

void WmUpdateBatcher::handOver()
{
    Member* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queue.empty())
        {
            m_leaderActive = false;
            m_leaderGone.notify_all();
            return;
        }
        // A committer takes whatever is first when it leads; a waiting caller leads its
        // own update, which therefore stays first from now on.
        if (m_queue.peek()->isSubmitted())
            m_leadPending = true;
        else
            next = m_queue.front();
    }
    if (!next)
    {
        m_leadWanted.notify_one();
        return;
    }
    // Still queued, so still waiting: it cannot be gone before its signal is raised.
    Member::raise(next, Signal::Outcome::lead);
}

void WmUpdateBatcher::sendInTurn(quint64 turn, const std::vector<Member*>& batch)
{
    {
        std::unique_lock<std::mutex> lock(m_turnMutex);
        m_turnDone.wait(lock, [this, turn]() { return m_turn == turn; });
    }
    runSends(batch);
    {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        ++m_turn;
    }
    m_turnDone.notify_all();
}

void WmUpdateBatcher::answer(const std::vector<Member*>& batch, const Member* self)
{
    for (Member* member: batch)
    {
        if (member == self)
            continue;
        if (!member->isSubmitted())
        {
            Member::raise(member, Signal::Outcome::answered);
            continue;
        }
        complete(std::unique_ptr<Member>(member));
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (--m_submitted == 0)
            m_idle.notify_all();
    }
}

void WmUpdateBatcher::complete(std::unique_ptr<Member> submitted)
{
    if (!submitted->completion)
        return;
    try
    {
        submitted->completion(submitted->result);
    }
    catch (const std::exception& e)
    {
        WM_WARNING(QStringLiteral("WmUpdateBatcher: completion failed: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    catch (...)
    {
        WM_WARNING(QStringLiteral("WmUpdateBatcher: completion failed"));
    }
}

void WmUpdateBatcher::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_idle.wait(lock, [this]() { return m_submitted == 0; });
}

ErrorCode WmUpdateBatcher::runStep(Member* member)
{
    try
    {
        return member->step(&member->sends);
    }
    catch (const std::exception& e)
    {
        WM_WARNING(QStringLiteral("WmUpdateBatcher: update failed: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    catch (...)
    {
        WM_WARNING(QStringLiteral("WmUpdateBatcher: update failed"));
    }
    return ErrorCode::failure;
}

void WmUpdateBatcher::runSends(const std::vector<Member*>& batch)
{
    // The one hand-off to the bus: after the commit, in the batch's send turn, member by
    // member in queue order, which is the order of their log sequences. A send that throws
    // loses only itself: the turn must pass on.
    for (Member* member: batch)
    {
        if (member->result != ErrorCode::ok)
            continue;
        for (const SendTransactionFunction& send: member->sends)
        {
            try
            {
                send();
            }
            catch (const std::exception& e)
            {
                WM_WARNING(QStringLiteral("WmUpdateBatcher: send failed: %1").arg(QString::fromLocal8Bit(e.what())));
            }
            catch (...)
            {
                WM_WARNING(QStringLiteral("WmUpdateBatcher: send failed"));
            }
        }
        member->sends.clear();
    }
}

} // namespace ec2
