// WmUpdateBatcher: group commit of the local updates of a server. Callers queue their
// update (a step that applies one transaction, or a list, and appends its bus sends); the
// first caller that finds no leader leads: under the update mutex it takes the updates
// queued by then and applies them in one database transaction, each inside a savepoint of
// its own, commits once (one fsync), runs the bus sends of the applied updates in queue
// order (which is their log-sequence order), and answers each caller; then it hands the
// lead to the first caller still queued. So:
// - each update is atomic on its own: a failing one rolls back to its savepoint, gives
//   back its pending log sequences, and fails alone;
// - each has its own stamp and log row, and is answered only after the commit returned
//   (with synchronous FULL: once it is durable); a failed commit fails every member;
// - a lone update runs at once, without a savepoint, as one transaction of its own;
// - a restore and a command that is not persistent never share a batch;
// - a batch is capped by member count and by the time its steps have taken (the bus waits
//   for the database lock meanwhile).
//
// Ownership: one process-wide instance over ServerQueryProcessor's update mutex; holds
// pointers to its callers' stack records only while they wait.
//
// Threading: any thread. Steps and sends run in the leader's thread, under the update
// mutex and (steps) with the database transaction open; each caller waits on a condition
// of its own, woken by its own answer or by being handed the lead. The queue has its own
// mutex, taken after the update mutex and never across a step. Nothing a step or send runs
// may queue an update.
#pragma once

#include "bus/transaction_message_bus_base.h"

#include "common/api/ec2_error_code.h"

#include <QtCore/QMutex>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace ec2 {

class WmUpdateBatcher
{
public:
    using SendList = std::vector<SendTransactionFunction>;
    using Step = std::function<ErrorCode(SendList*)>;

    enum class Kind
    {
        persistent,    // batched with the persistent updates queued beside it
        notPersistent, // no database work: its sends only, in a turn of its own
        alone,         // persistent, in a database transaction of its own (a restore)
    };

    struct Limits
    {
        int maxMembers = 128;
        std::chrono::milliseconds maxStepTime{20};
    };

    explicit WmUpdateBatcher(QMutex* updateMutex);

    // Runs the update through a batch and answers its code once it is committed and sent
    // (or failed). The step runs at most once.
    ErrorCode execute(Kind kind, const Step& step);

    void setLimits(const Limits& limits);
    Limits limits() const;

    // Observation for tests and benchmarks.
    int queuedCount() const;
    quint64 commitCount() const { return m_commits.load(); }
    quint64 batchedMemberCount() const { return m_batchedMembers.load(); }

private:
    struct Member;

    void lead(Member* self);
    std::vector<Member*> takeBatch();
    void runBatch(const std::vector<Member*>& batch);
    void runAlone(Member* member);
    void runPersistent(const std::vector<Member*>& batch);
    // The members not run within the time cap go back to the head of the queue.
    void requeue(const std::vector<Member*>& members);
    void finish(const std::vector<Member*>& batch);
    static ErrorCode runStep(Member* member);
    static void runSends(const std::vector<Member*>& batch);

    QMutex* const m_updateMutex;
    mutable std::mutex m_queueMutex;
    std::deque<Member*> m_queue;
    bool m_leaderActive = false;
    Limits m_limits;
    std::atomic<quint64> m_commits{0};
    std::atomic<quint64> m_batchedMembers{0};
};

} // namespace ec2
