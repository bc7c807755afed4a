// WmUpdateBatcher: group commit of the local updates of a server. Updates are queued (a
// step that applies one transaction, or a list, and appends its bus sends) either by a
// caller that waits for its answer (execute) or by one that does not (submit). Each
// update is queued under its user (UpdateOrigin; the server's own work under the null
// id), and the users take turns (WmFairQueue): a batch takes the next update of each
// user in turn, and a user that comes while another has had its turn goes before that
// one's next, so that one user's many updates never stand before another user's first
// one. No user has more than maxQueuedPerUser waiting (more are answered `busy` at
// once). An update may also say by when it must have started: expireOverdue() answers
// those still queued after that `busy`, unrun. One leader at a time: under the update
// mutex it takes the updates queued by then and applies them in one database
// transaction, each inside a savepoint of its own, and commits once: the commit is
// written ahead to the commit journal, with one flush for the whole batch, before SQLite
// takes it (WmDbManager's transaction), so it is on disk before anyone can read it. A
// committer thread that led leads on at once while updates are queued, and passes the
// batch it committed to the other committers: the first one free takes it over (sends and
// answers). A committer that leads so never leaves the update mutex waiting for a thread
// to wake while updates are queued. Otherwise the leader hands the lead on to whoever the
// next update still queued belongs to (its waiting caller, or a committer thread of the
// batcher for a submitted one), whose batch (gathered while this one committed) begins its
// own database transaction at once, while the old leader runs the bus sends of its batch
// in queue order (which is their log-sequence order) and answers each update. So:
// - each update is atomic on its own: a failing one rolls back to its savepoint, gives
//   back its pending log sequences and journal entries, and fails alone;
// - each has its own stamp and log row, and is answered only after the commit returned
//   (on disk), and after its sends; a failed commit fails every member and sends nothing;
//   a failed flush stops the server (nothing of the batch is sent or answered; where the
//   process goes on, every member fails);
// - the sends of a batch follow those of every batch committed before it: each batch
//   takes a send turn when it commits (under the update mutex, so in log order) and sends
//   in that turn, so bus order is log order even when batches overlap;
// - a lone update runs at once, without a savepoint, as one transaction of its own;
// - a restore and a command that is not persistent never share a batch;
// - a batch is capped by the transactions of its members (a list counts its items; the
//   first member is always taken) and by the time its steps have taken (the bus waits
//   for the database lock meanwhile); what it could not run keeps its place in the turns.
//   A long list so runs in a batch of its own, and a small change is not answered only
//   after a long list that happened to be batched behind it.
// So another user's update waits at most for the update running when it came, whatever
// one user queues: one update's work is what bounds that wait (maxItemsPerUpdate).
// A submitted update costs no thread while it waits: the committer threads (four, so that
// while one batch is flushed the next ones commit, and a leader is there to start the next
// flush as soon as one ends; started with the first submit) lead for it.
//
// Ownership: one process-wide instance over ServerQueryProcessor's update mutex; holds
// pointers to its waiting callers' stack records while they wait, and owns a submitted
// update's record (with its step and completion) until it has been answered. The
// committer threads are its own: stop() (or the destructor) ends them.
//
// Threading: any thread. Steps and the commit run in the leader's thread under the update
// mutex with the database transaction open; the sends and answers run in the same thread
// after it let go of both, in its send turn. A waiting caller waits on a signal of its own, raised once: by
// its answer or by being handed the lead; the signal is raised without the queue mutex
// held and outlives the caller's record, so a caller wakes to nothing it must wait for
// again. The queue has its own mutex, taken after the update mutex and never across a
// step, a send or a completion. Nothing a step, send or completion runs may queue an
// update, and none may call stop().
#pragma once

#include "base/fair_queue.h"
#include "bus/transaction_message_bus_base.h"
#include "update_origin.h"

#include "common/api/ec2_error_code.h"

#include <QtCore/QMutex>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ec2 {

class WmUpdateBatcher
{
public:
    using SendList = std::vector<SendTransactionFunction>;
    using Step = std::function<ErrorCode(SendList*)>;
    using Completion = std::function<void(ErrorCode)>;

    enum class Kind
    {
        persistent,    // batched with the persistent updates queued beside it
        notPersistent, // no database work: its sends only, in a turn of its own
        alone,         // persistent, in a database transaction of its own (a restore)
    };

    struct Limits
    {
        // Transactions of a batch (a member counts the items of its list).
        int maxMembers = 128;
        std::chrono::milliseconds maxStepTime{20};
        // Updates one user may have waiting for a batch. A REST update holds a connection's
        // worker while it waits, a client's change its connection's flow control: 64 lets a
        // script run many at once and keeps one user from taking every worker.
        int maxQueuedPerUser = 64;
        // How long a REST update may wait to start before it is answered 503 (busy): below
        // the 30 s after which a client gives up on an answer, so that it learns why.
        std::chrono::milliseconds startTimeout{20000};
        // Items (each a transaction of its own) one update of a user who is not an
        // administrator may carry; where the update is made (REST, a client's connection)
        // a longer list is refused before it is queued. One update runs alone under the
        // update mutex: its length is how long every other user may wait. 10000 items take
        // about a second; a real site saves far fewer at once.
        int maxItemsPerUpdate = 10000;
    };

    explicit WmUpdateBatcher(QMutex* updateMutex);
    // Stops (see stop()).
    ~WmUpdateBatcher();

    WmUpdateBatcher(const WmUpdateBatcher&) = delete;
    WmUpdateBatcher& operator=(const WmUpdateBatcher&) = delete;

    // Runs the update through a batch and answers its code once it is committed and sent
    // (or failed). The step runs at most once. `failure` (1), without running it, once
    // the batcher has stopped. The server's own work: no bound, no start deadline.
    ErrorCode execute(Kind kind, const Step& step);
    // Queues the update and returns at once. completion(code) runs exactly once: after
    // the commit (or the failure) and after the update's sends, in the thread that led
    // its batch (a committer thread, or a caller of execute() leading then), with neither
    // the update mutex nor a lock of the batcher held. It must be short and must not
    // queue an update. Once the batcher has stopped, the step does not run and the
    // completion runs in this thread with `failure` (1) before submit returns; so it does,
    // with `busy` (15), when the origin's user has maxQueuedPerUser updates waiting. An
    // update that expireOverdue() finds still queued after origin.startBy is answered
    // `busy` there, unrun. `transactions`: how many the step writes (its list's items),
    // for the cap of a batch.
    void submit(Kind kind, Step step, Completion completion, const UpdateOrigin& origin = UpdateOrigin(),
        int transactions = 1);
    // Answers `busy`, unrun, every submitted update still queued after its start deadline.
    // For a caller that gave up waiting: its own update is then either answered or under
    // way. Not from a step, send or completion.
    void expireOverdue();

    // Every update queued by now is answered (`failure` for those no batch has taken yet,
    // their steps not run), the batches under way finish, and the committer threads end.
    // Later updates are refused. Idempotent; not from a step, send or completion.
    void stop();
    // Returns once every submitted update has had its completion run (those submitted
    // meanwhile too): what owns the database waits here before it goes. Not from a step,
    // send or completion.
    void waitUntilIdle();

    void setLimits(const Limits& limits);
    Limits limits() const;

    // Observation for tests and benchmarks.
    int queuedCount() const;
    int queuedCount(const WmUuid& userId) const;
    bool isStopping() const;
    quint64 commitCount() const { return m_commits.load(); }
    quint64 batchedMemberCount() const { return m_batchedMembers.load(); }
    // Batches led, and the time they held the update mutex in all.
    quint64 batchCount() const { return m_batches.load(); }
    quint64 mutexHeldNanoseconds() const { return m_mutexHeldNs.load(); }

private:
    struct Member;
    class Signal;
    // A committed (or failed) batch on its way out: sent in its turn, answered.
    struct Finish
    {
        std::vector<Member*> members;
        quint64 turn = 0;
    };

    // A committer thread: leads whenever the lead falls to a submitted update.
    void commitLoop();
    void startCommittersLocked();
    // self: the waiting caller that leads, or null in a committer thread.
    void lead(Member* self);
    // Runs one batch under the update mutex.
    Finish runUnderMutex(Member* self);
    // A committer that led a batch leads on while updates are queued, and the batch waits
    // for the first committer free to finish it: the next batch starts without waiting for
    // a thread to wake. False (nothing changed) otherwise.
    bool passFinish(Finish* batch);
    void finish(const Finish& batch, const Member* self);
    // *failAll: the batcher stops, the batch (all that is queued) fails without running.
    std::vector<Member*> takeBatch(bool* failAll);
    // Each leaves in *batch only the members it ran.
    void runBatch(std::vector<Member*>* batch, bool failAll);
    void runPersistent(std::vector<Member*>* batch);
    // The members from `run` on, not run within the time cap, leave the batch and go back
    // to the head of the queue.
    void deferFrom(std::vector<Member*>* batch, size_t run);
    // The caller of the next update queued leads from now on (or nobody, when none is).
    void handOver();
    // Runs the sends of the batch after those of every earlier turn.
    void sendInTurn(quint64 turn, const std::vector<Member*>& batch);
    // Answers each member but `self` (whose caller reads its own result); frees the
    // submitted ones.
    void answer(const std::vector<Member*>& batch, const Member* self);
    // Runs a submitted update's completion (a throw is logged) and frees it.
    static void complete(std::unique_ptr<Member> submitted);
    // Runs the completions of submitted updates answered without a batch.
    void completeUnrun(std::vector<Member*> members, ErrorCode code);
    static ErrorCode runStep(Member* member);
    static void runSends(const std::vector<Member*>& batch);

    QMutex* const m_updateMutex;
    mutable std::mutex m_queueMutex;
    WmFairQueue<WmUuid, Member*> m_queue;
    // Someone leads, or the lead waits for a committer; true whenever the queue is not
    // empty. Under m_queueMutex, as the fields up to m_turn's.
    bool m_leaderActive = false;
    bool m_leadPending = false;     // a committer is to lead next
    bool m_stopping = false;        // nothing new is queued; what is queued fails
    bool m_committersExit = false;
    std::deque<Finish> m_finishes;          // batches passed on by a leader, in turn order
    // A lead is pending, a batch waits to be finished, or the committers exit.
    std::condition_variable m_leadWanted;
    std::condition_variable m_leaderGone;   // m_leaderActive fell to false
    int m_submitted = 0;                    // submitted updates whose completion has not run
    std::condition_variable m_idle;         // m_submitted fell to 0
    std::vector<std::thread> m_committers;
    Limits m_limits;
    quint64 m_nextTurn = 0; // under the update mutex: the send turn of the next commit
    std::mutex m_turnMutex;
    std::condition_variable m_turnDone;
    quint64 m_turn = 0;     // under m_turnMutex: the turn that may send now
    std::atomic<quint64> m_commits{0};
    std::atomic<quint64> m_batchedMembers{0};
    std::atomic<quint64> m_batches{0};
    std::atomic<quint64> m_mutexHeldNs{0};
};

} // namespace ec2
