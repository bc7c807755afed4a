// WmUpdateBatcher: group commit of the local updates of a server. Callers queue their
// update (a step that applies one transaction, or a list, and appends its bus sends); the
// first caller that finds no leader leads: under the update mutex it takes the updates
// queued by then and applies them in one database transaction, each inside a savepoint of
// its own, and commits once (one fsync). Then it hands the lead to the first caller still
// queued, whose batch (gathered while this one committed) begins its own database
// transaction at once, while the old leader runs the bus sends of its batch in queue order
// (which is their log-sequence order) and answers each caller. So:
// - each update is atomic on its own: a failing one rolls back to its savepoint, gives
//   back its pending log sequences, and fails alone;
// - each has its own stamp and log row, and is answered only after the commit returned
//   (with synchronous FULL: once it is durable); a failed commit fails every member and
//   sends nothing;
// - the sends of a batch follow those of every batch committed before it: each batch
//   takes a send turn when it commits (under the update mutex, so in log order) and sends
//   in that turn, so bus order is log order even when batches overlap;
// - a lone update runs at once, without a savepoint, as one transaction of its own;
// - a restore and a command that is not persistent never share a batch;
// - a batch is capped by member count and by the time its steps have taken (the bus waits
//   for the database lock meanwhile).
//
// Ownership: one process-wide instance over ServerQueryProcessor's update mutex; holds
// pointers to its callers' stack records only while they wait.
//
// Threading: any thread. Steps run in the leader's thread under the update mutex with the
// database transaction open; sends run in the same thread after it let go of both, in its
// send turn. Each caller waits on a signal of its own, raised once: by its answer or by
// being handed the lead; the signal is raised without the queue mutex held and outlives
// the caller's record, so a caller wakes to nothing it must wait for again. The queue has
// its own mutex, taken after the update mutex and never across a step or a send. Nothing a
// step or send runs may queue an update.
#pragma once

#include "bus/transaction_message_bus_base.h"

#include "common/api/ec2_error_code.h"

#include <QtCore/QMutex>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
    class Signal;

    void lead(Member* self);
    std::vector<Member*> takeBatch();
    void runBatch(const std::vector<Member*>& batch);
    void runPersistent(const std::vector<Member*>& batch);
    // The members not run within the time cap go back to the head of the queue.
    void requeue(const std::vector<Member*>& members);
    // The first caller still queued leads from now on (or nobody, when none is).
    void handOver();
    // Runs the sends of the batch after those of every earlier turn.
    void sendInTurn(quint64 turn, const std::vector<Member*>& batch);
    static void answer(const std::vector<Member*>& batch, const Member* self);
    static ErrorCode runStep(Member* member);
    static void runSends(const std::vector<Member*>& batch);

    QMutex* const m_updateMutex;
    mutable std::mutex m_queueMutex;
    std::deque<Member*> m_queue;
    bool m_leaderActive = false;
    Limits m_limits;
    quint64 m_nextTurn = 0; // under the update mutex: the send turn of the next commit
    std::mutex m_turnMutex;
    std::condition_variable m_turnDone;
    quint64 m_turn = 0;     // under m_turnMutex: the turn that may send now
    std::atomic<quint64> m_commits{0};
    std::atomic<quint64> m_batchedMembers{0};
};

} // namespace ec2
