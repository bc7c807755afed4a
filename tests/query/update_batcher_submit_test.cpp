// Updates queued without a waiting thread (WmUpdateBatcher::submit) over a real database:
// each completion runs once, after its commit and its bus send, in a thread of the
// batcher, never holding the update mutex; a failing step fails alone; waiting callers and
// submitted updates share batches; stop answers everything still queued, lets the batch
// under way finish, and refuses what comes after.
#include "query_processor_fixture.h"
#include "support/test_gate.h"

#include <QtCore/QMutex>
#include <QtSql/QSqlDriver>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

using namespace ec2;
using test::QueryProcessorTest;

namespace {

// What one completion saw.
struct Answer
{
    std::mutex mutex;
    std::condition_variable cond;
    int calls = 0;
    ErrorCode code = ErrorCode::ok;
    std::thread::id thread;
    bool updateMutexFree = false;
    bool sentBefore = false; // its camera had reached the bus when it ran

    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(30), [this]() { return calls > 0; });
    }
};

class UpdateBatcherSubmitTest: public QueryProcessorTest
{
protected:
    void TearDown() override
    {
        batcher.stop();
        QueryProcessorTest::TearDown();
    }

    // The step of a camera save, as the query processor builds it.
    WmUpdateBatcher::Step saveStep(int n)
    {
        return [this, n](WmUpdateBatcher::SendList* sends)
            {
                WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, test::numberedCamera(n));
                return processor.processUpdateSync(tran, sends);
            };
    }

    WmUpdateBatcher::Completion record(Answer* answer, int n)
    {
        return [this, answer, n](ErrorCode code)
            {
                const auto sent = bus->sent();
                const bool wasSent = std::any_of(sent.begin(), sent.end(),
                    [n](const test::SentTransaction& t) { return t.params<ApiCameraData>().id == test::numberedCamera(n).id; });
                const bool free = mutexFree();
                std::lock_guard<std::mutex> lock(answer->mutex);
                ++answer->calls;
                answer->code = code;
                answer->thread = std::this_thread::get_id();
                answer->updateMutexFree = free;
                answer->sentBefore = wasSent;
                answer->cond.notify_all();
            };
    }

    bool mutexFree()
    {
        if (!updateMutex.tryLock())
            return false;
        updateMutex.unlock();
        return true;
    }

    void refuseCamera(int n)
    {
        ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE INSERT ON vms_resource WHEN NEW.guid = ")
            + guidToSqlString(test::numberedCamera(n).id) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            manager->db()));
    }

    QMutex updateMutex;
    WmUpdateBatcher batcher{&updateMutex};
};

} // namespace

TEST_F(UpdateBatcherSubmitTest, ALoneSubmitIsAnsweredByACommitterWithoutTheUpdateMutex)
{
    Answer answer;
    batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(0), record(&answer, 0));
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.code, ErrorCode::ok);
    EXPECT_TRUE(answer.sentBefore);
    EXPECT_TRUE(answer.updateMutexFree);
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);
    EXPECT_EQ(localSequence(), 1);
}

TEST_F(UpdateBatcherSubmitTest, ConcurrentSubmitsAreAnsweredOnceEachAfterTheirSendsInLogOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    constexpr int kUpdates = kThreads * kPerThread;
    std::vector<Answer> answers(kUpdates);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]()
            {
                for (int i = 0; i < kPerThread; ++i)
                {
                    const int n = t * kPerThread + i;
                    batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(n), record(&answers[n], n));
                }
            });
    }
    std::vector<std::thread::id> submitters;
    for (std::thread& thread: threads)
    {
        submitters.push_back(thread.get_id());
        thread.join();
    }
    for (int n = 0; n < kUpdates; ++n)
    {
        ASSERT_TRUE(answers[n].wait()) << n;
        EXPECT_EQ(answers[n].code, ErrorCode::ok) << n;
        EXPECT_TRUE(answers[n].sentBefore) << n;
        // Nobody waited in the submitting threads: a committer answered.
        EXPECT_EQ(std::count(submitters.begin(), submitters.end(), answers[n].thread), 0) << n;
    }
    QThread::msleep(20); // a second call would come now
    for (int n = 0; n < kUpdates; ++n)
        EXPECT_EQ(answers[n].calls, 1) << n;

    EXPECT_EQ(count(QStringLiteral("vms_camera")), kUpdates);
    const auto sent = bus->sent();
    ASSERT_EQ(int(sent.size()), kUpdates);
    for (int i = 0; i < kUpdates; ++i)
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
    EXPECT_EQ(int(loggedRows().size()), kUpdates);
    EXPECT_EQ(localSequence(), kUpdates);
    EXPECT_LE(batcher.commitCount(), quint64(kUpdates));
}

TEST_F(UpdateBatcherSubmitTest, AFailingStepFailsAloneBesideWaitingCallers)
{
    refuseCamera(2);
    batcher.setLimits({128, std::chrono::seconds(10)});
    std::vector<Answer> answers(6);
    std::vector<std::thread> waiting;
    std::vector<ErrorCode> waited(6, ErrorCode::ok);
    {
        // Held: the first update's leader waits for it, the rest queue in order.
        QMutexLocker held(&updateMutex);
        for (int n = 0; n < 6; ++n)
        {
            // Every other one waits in a thread of its own, the rest are submitted.
            if (n % 2 == 1)
                waiting.emplace_back([&, n]() { waited[n] = batcher.execute(WmUpdateBatcher::Kind::persistent, saveStep(n)); });
            else
                batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(n), record(&answers[n], n));
            EXPECT_TRUE(waitQueued(n + 1, batcher));
        }
    }
    for (std::thread& thread: waiting)
        thread.join();
    for (int n = 0; n < 6; n += 2)
        ASSERT_TRUE(answers[n].wait()) << n;

    const ErrorCode codes[] = {answers[0].code, waited[1], answers[2].code, waited[3], answers[4].code, waited[5]};
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(codes[n], n == 2 ? ErrorCode::dbError : ErrorCode::ok) << n;
    EXPECT_FALSE(answers[2].sentBefore);
    // One batch; the failed member gave its sequence back.
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 5u);
    const int expected[] = {0, 1, 3, 4, 5};
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
        EXPECT_EQ(sent[i].params<ApiCameraData>().id, test::numberedCamera(expected[i]).id);
    }
    EXPECT_EQ(localSequence(), 5);
}

TEST_F(UpdateBatcherSubmitTest, StopFinishesTheBatchUnderWayAndFailsEveryQueuedUpdate)
{
    // The first update's step holds its batch open until the gate opens.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> running{false};
    Answer first;
    batcher.submit(WmUpdateBatcher::Kind::persistent,
        [&, step = saveStep(0)](WmUpdateBatcher::SendList* sends)
        {
            running = true;
            opened.wait();
            return step(sends);
        },
        record(&first, 0));
    for (int i = 0; i < 3000 && !running; ++i)
        QThread::msleep(1);
    ASSERT_TRUE(running);

    // Queued behind it: submitted ones of each kind, and one caller that waits.
    constexpr int kQueued = 4;
    std::vector<Answer> answers(kQueued);
    std::atomic<int> stepsRun{0};
    const WmUpdateBatcher::Kind kinds[kQueued] = {WmUpdateBatcher::Kind::persistent,
        WmUpdateBatcher::Kind::notPersistent, WmUpdateBatcher::Kind::alone, WmUpdateBatcher::Kind::persistent};
    for (int i = 0; i < kQueued; ++i)
    {
        batcher.submit(kinds[i],
            [&](WmUpdateBatcher::SendList*) { ++stepsRun; return ErrorCode::ok; },
            record(&answers[i], 100 + i));
    }
    ErrorCode waitedCode = ErrorCode::ok;
    std::thread waiter([&]()
        {
            waitedCode = batcher.execute(WmUpdateBatcher::Kind::persistent,
                [&](WmUpdateBatcher::SendList*) { ++stepsRun; return ErrorCode::ok; });
        });
    EXPECT_TRUE(waitQueued(kQueued + 1, batcher));

    std::thread stopper([&]() { batcher.stop(); });
    for (int i = 0; i < 3000 && !batcher.isStopping(); ++i)
        QThread::msleep(1);
    ASSERT_TRUE(batcher.isStopping());
    gate.set_value();
    stopper.join();
    waiter.join();

    // The batch under way committed, sent and answered.
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.code, ErrorCode::ok);
    EXPECT_TRUE(first.sentBefore);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);
    // Everything queued behind it was answered, failed, without running.
    for (int i = 0; i < kQueued; ++i)
    {
        ASSERT_TRUE(answers[i].wait()) << i;
        EXPECT_EQ(answers[i].calls, 1) << i;
        EXPECT_EQ(answers[i].code, ErrorCode::failure) << i;
    }
    EXPECT_EQ(waitedCode, ErrorCode::failure);
    EXPECT_EQ(stepsRun, 0);
    EXPECT_EQ(batcher.queuedCount(), 0);

    // Later updates are refused at once, in the caller's thread.
    Answer late;
    batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(1), record(&late, 1));
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(late.code, ErrorCode::failure);
    EXPECT_EQ(late.thread, std::this_thread::get_id());
    EXPECT_EQ(batcher.execute(WmUpdateBatcher::Kind::persistent, saveStep(1)), ErrorCode::failure);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);
    EXPECT_EQ(bus->sent().size(), 1u);
    batcher.stop(); // again: nothing to do
}

// What owns the database waits for the updates queued without a waiting caller: once
// waitUntilIdle returns, each has been committed and answered.
TEST_F(UpdateBatcherSubmitTest, WaitUntilIdleReturnsOnceEverySubmittedUpdateIsAnswered)
{
    constexpr int kUpdates = 40;
    std::atomic<int> answered{0};
    for (int n = 0; n < kUpdates; ++n)
    {
        batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(n),
            [&answered](ErrorCode code)
            {
                // A short pause in each completion: a wait that returned early would see it.
                QThread::msleep(2);
                if (code == ErrorCode::ok)
                    ++answered;
            });
    }
    batcher.waitUntilIdle();
    EXPECT_EQ(answered.load(), kUpdates);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), kUpdates);
    // Idle already: it returns at once.
    batcher.waitUntilIdle();
}

namespace {

const WmUuid kUserA = WmUuid::fromString(QStringLiteral("{0000000a-0000-4000-8000-000000000000}"));
const WmUuid kUserB = WmUuid::fromString(QStringLiteral("{0000000b-0000-4000-8000-000000000000}"));

UpdateOrigin originOf(const WmUuid& user, UpdateOrigin::Clock::time_point startBy = UpdateOrigin::Clock::time_point::max())
{
    UpdateOrigin origin;
    origin.userId = user;
    origin.startBy = startBy;
    return origin;
}

} // namespace

// Users take turns in a batch: one user's many queued updates do not stand before another
// user's first, each user's own keep their order, the sends follow the order they ran
// in, and a user over its bound is refused at once while others (and the server's own
// work) are not.
TEST_F(UpdateBatcherSubmitTest, UsersTakeTurnsAndEachHasABoundOfItsOwn)
{
    WmUpdateBatcher::Limits limits;
    limits.maxStepTime = std::chrono::seconds(10);
    limits.maxQueuedPerUser = 3;
    batcher.setLimits(limits);
    std::mutex orderMutex;
    std::vector<int> order;
    const auto step = [&](int n)
        {
            return [&, n, save = saveStep(n)](WmUpdateBatcher::SendList* sends)
                {
                    {
                        std::lock_guard<std::mutex> lock(orderMutex);
                        order.push_back(n);
                    }
                    return save(sends);
                };
        };
    // Numbers: user A 0..3, user B 10.., the server 20..
    const std::vector<std::pair<int, WmUuid>> queued = {
        {0, kUserA}, {1, kUserA}, {2, kUserA}, {3, kUserA}, {10, kUserB}, {20, WmUuid()}, {11, kUserB}};
    std::map<int, Answer> answers;
    {
        // Held: the first update's leader waits for it, the rest queue.
        QMutexLocker held(&updateMutex);
        for (const auto& [n, user]: queued)
            batcher.submit(WmUpdateBatcher::Kind::persistent, step(n), record(&answers[n], n), originOf(user));
        // A's fourth was one too many: answered at once, here, unrun.
        EXPECT_EQ(answers[3].calls, 1);
        EXPECT_EQ(answers[3].code, ErrorCode::busy);
        EXPECT_EQ(answers[3].thread, std::this_thread::get_id());
        EXPECT_EQ(batcher.queuedCount(kUserA), 3);
        EXPECT_EQ(batcher.queuedCount(kUserB), 2);
        EXPECT_EQ(batcher.queuedCount(), 6);
    }
    for (const auto& [n, user]: queued)
    {
        if (n == 3)
            continue;
        ASSERT_TRUE(answers[n].wait()) << n;
        EXPECT_EQ(answers[n].code, ErrorCode::ok) << n;
    }
    const std::vector<int> expected = {0, 10, 20, 1, 11, 2};
    EXPECT_EQ(order, expected);
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(sent[i].params<ApiCameraData>().id, test::numberedCamera(expected[i]).id) << i;
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, int(i) + 1) << i;
    }
}

// Another user's update that comes while a user's update runs goes before that user's
// next, however the leader looked at the queue when it took its batch (here one update a
// batch, so that it looked at the next one).
TEST_F(UpdateBatcherSubmitTest, AnUpdateThatComesWhileAnotherUsersRunsGoesBeforeThatUsersNext)
{
    WmUpdateBatcher::Limits limits;
    limits.maxMembers = 1;
    batcher.setLimits(limits);
    std::mutex orderMutex;
    std::vector<int> order;
    test::Gate running;
    const auto step = [&](int n)
        {
            return [&, n, save = saveStep(n)](WmUpdateBatcher::SendList* sends)
                {
                    {
                        std::lock_guard<std::mutex> lock(orderMutex);
                        order.push_back(n);
                    }
                    if (n == 0)
                        running.pass();
                    return save(sends);
                };
        };
    std::map<int, Answer> answers;
    {
        // Held: all of A's are queued before its first is taken.
        QMutexLocker held(&updateMutex);
        for (const int n: {0, 1, 2})
            batcher.submit(WmUpdateBatcher::Kind::persistent, step(n), record(&answers[n], n), originOf(kUserA));
    }
    ASSERT_TRUE(running.waitEntered(1));
    batcher.submit(WmUpdateBatcher::Kind::persistent, step(10), record(&answers[10], 10), originOf(kUserB));
    running.release();
    for (const int n: {0, 1, 2, 10})
        ASSERT_TRUE(answers[n].wait()) << n;
    EXPECT_EQ(order, std::vector<int>({0, 10, 1, 2}));
}

// An update still queued after its start deadline is answered busy, unrun, once someone
// asks; one that may wait longer stays and runs; a lead left with nothing to take (every
// update queued for it expired) passes on, and later updates run as before.
TEST_F(UpdateBatcherSubmitTest, UpdatesNotStartedByTheirDeadlineAreAnsweredBusyUnrun)
{
    const auto past = UpdateOrigin::Clock::now() - std::chrono::milliseconds(1);
    const auto later = UpdateOrigin::Clock::now() + std::chrono::hours(1);
    std::atomic<int> overdueRuns{0};
    const WmUpdateBatcher::Step overdueStep = [&](WmUpdateBatcher::SendList*) { ++overdueRuns; return ErrorCode::ok; };
    Answer overdue;
    Answer patient;
    Answer own;
    {
        QMutexLocker held(&updateMutex);
        batcher.submit(WmUpdateBatcher::Kind::persistent, overdueStep, record(&overdue, 100), originOf(kUserA, past));
        batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(1), record(&patient, 1), originOf(kUserA, later));
        batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(2), record(&own, 2));
        EXPECT_TRUE(waitQueued(3, batcher));
        batcher.expireOverdue();
        EXPECT_EQ(overdue.calls, 1);
        EXPECT_EQ(overdue.code, ErrorCode::busy);
        EXPECT_EQ(overdue.thread, std::this_thread::get_id());
        EXPECT_EQ(batcher.queuedCount(), 2);
    }
    ASSERT_TRUE(patient.wait());
    ASSERT_TRUE(own.wait());
    EXPECT_EQ(patient.code, ErrorCode::ok);
    EXPECT_EQ(own.code, ErrorCode::ok);

    Answer alone;
    {
        QMutexLocker held(&updateMutex);
        batcher.submit(WmUpdateBatcher::Kind::persistent, overdueStep, record(&alone, 101), originOf(kUserB, past));
        batcher.expireOverdue();
        EXPECT_EQ(alone.code, ErrorCode::busy);
        EXPECT_EQ(batcher.queuedCount(), 0);
    }
    batcher.waitUntilIdle();
    Answer after;
    batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(3), record(&after, 3), originOf(kUserB));
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(after.code, ErrorCode::ok);
    EXPECT_EQ(overdueRuns, 0);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 3);
}

// A batch holds so many transactions, a list counting its items: a long list goes in a
// batch of its own, and the small changes queued behind it commit in the next one rather
// than wait for it in the same.
TEST_F(UpdateBatcherSubmitTest, ALongListCommitsInABatchOfItsOwn)
{
    WmUpdateBatcher::Limits limits;
    limits.maxMembers = 4;
    limits.maxStepTime = std::chrono::seconds(10);
    batcher.setLimits(limits);
    std::map<int, Answer> answers;
    {
        QMutexLocker held(&updateMutex);
        batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(0), record(&answers[0], 0), originOf(kUserA),
            /*transactions*/ 10);
        batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(1), record(&answers[1], 1), originOf(kUserB));
        batcher.submit(WmUpdateBatcher::Kind::persistent, saveStep(2), record(&answers[2], 2));
        EXPECT_TRUE(waitQueued(3, batcher));
    }
    for (int n = 0; n < 3; ++n)
    {
        ASSERT_TRUE(answers[n].wait()) << n;
        EXPECT_EQ(answers[n].code, ErrorCode::ok) << n;
    }
    EXPECT_EQ(batcher.commitCount(), 2u);
}

namespace {

// Runs `action` inside the next commit of the writer's connection, once: the moment a
// leader has handed back what its batch could not run and waits for its commit.
class OnNextCommit
{
public:
    OnNextCommit(QSqlDatabase database, std::function<void()> action): m_action(std::move(action))
    {
        const QVariant handle = database.driver()->handle();
        m_db = *static_cast<sqlite3* const*>(handle.constData());
        sqlite3_commit_hook(m_db, &OnNextCommit::hook, this);
    }
    ~OnNextCommit() { sqlite3_commit_hook(m_db, nullptr, nullptr); }

    bool ran() const { return m_ran.load(); }

private:
    static int hook(void* context)
    {
        auto* self = static_cast<OnNextCommit*>(context);
        if (!self->m_ran.exchange(true))
            self->m_action();
        return 0; // the commit goes on
    }

    sqlite3* m_db = nullptr;
    std::function<void()> m_action;
    std::atomic<bool> m_ran{false};
};

} // namespace

// A batch that reaches its time cap hands its unrun members back to the queue before it
// commits. A REST request that gave up waiting may then expire them (answered busy and
// freed) while the leader commits: the leader must neither read them nor answer them
// again. Under the sanitizers a read of a freed member is a report.
TEST_F(UpdateBatcherSubmitTest, MembersHandedBackAtTheTimeCapMayExpireWhileTheirOldBatchCommits)
{
    WmUpdateBatcher::Limits limits;
    limits.maxStepTime = std::chrono::milliseconds(1);
    batcher.setLimits(limits);
    const auto past = UpdateOrigin::Clock::now() - std::chrono::milliseconds(1);
    const WmUpdateBatcher::Step slowSave =
        [this](WmUpdateBatcher::SendList* sends)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // past the cap
            WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, test::numberedCamera(0));
            return processor.processUpdateSync(tran, sends);
        };
    std::atomic<int> overdueRuns{0};
    const WmUpdateBatcher::Step overdueStep = [&](WmUpdateBatcher::SendList*) { ++overdueRuns; return ErrorCode::ok; };
    Answer first;
    std::map<int, Answer> overdue;
    OnNextCommit expireDuringCommit(manager->db(), [this]() { batcher.expireOverdue(); });
    {
        QMutexLocker held(&updateMutex);
        batcher.submit(WmUpdateBatcher::Kind::persistent, slowSave, record(&first, 0), originOf(kUserA));
        for (int n = 1; n <= 3; ++n)
        {
            batcher.submit(WmUpdateBatcher::Kind::persistent, overdueStep, record(&overdue[n], 100 + n),
                originOf(n % 2 ? kUserB : kUserA, past));
        }
        EXPECT_TRUE(waitQueued(4, batcher));
    }
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.code, ErrorCode::ok);
    batcher.waitUntilIdle();
    EXPECT_TRUE(expireDuringCommit.ran());
    for (auto& [n, answer]: overdue)
    {
        std::lock_guard<std::mutex> lock(answer.mutex);
        EXPECT_EQ(answer.calls, 1) << n;
        EXPECT_EQ(answer.code, ErrorCode::busy) << n;
    }
    EXPECT_EQ(overdueRuns, 0);
    EXPECT_EQ(batcher.commitCount(), 1u);
}
