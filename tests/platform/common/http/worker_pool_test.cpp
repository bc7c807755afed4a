// The listener's worker threads: every task posted runs once, from any number of posting
// threads at once; a worker that went idle takes the next task rather than a new thread
// starting; no more threads than the bound start, what waits for one runs when one is
// free; stop() runs what is queued, joins, and refuses what comes after.
#include "common/http/detail/worker_pool.h"
#include "support/test_gate.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using zr_http::detail::WorkerPool;

namespace {

TEST(WorkerPoolTest, everyTaskPostedFromManyThreadsRunsOnce)
{
    constexpr int kPosters = 8;
    constexpr int kTasksEach = 2000;
    WorkerPool pool(16);
    std::vector<std::atomic<int>> runs(kPosters * kTasksEach);
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster)
    {
        posters.emplace_back(
            [&, poster]()
            {
                for (int i = 0; i < kTasksEach; ++i)
                    EXPECT_TRUE(pool.post([&runs, index = poster * kTasksEach + i]() { runs[size_t(index)]++; }));
            });
    }
    for (std::thread& poster: posters)
        poster.join();
    pool.stop();
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(1, runs[i].load()) << "task " << i;
    EXPECT_LE(pool.threadCount(), 16);
}

TEST(WorkerPoolTest, anIdleWorkerTakesTheNextTask)
{
    WorkerPool pool(8);
    for (int i = 0; i < 50; ++i)
    {
        std::atomic<bool> ran{false};
        ASSERT_TRUE(pool.post([&ran]() { ran = true; }));
        ASSERT_TRUE(test::waitFor([&]() { return ran.load() && pool.idleCount() == 1; }));
    }
    EXPECT_EQ(1, pool.threadCount());
}

// Tasks that each hold their worker until the test opens the gate, then count themselves.
struct GatedTasks
{
    test::Gate gate;
    std::atomic<int> finished{0};

    bool post(WorkerPool* pool, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const bool posted = pool->post(
                [this]()
                {
                    gate.pass();
                    finished++;
                });
            if (!posted)
                return false;
        }
        return true;
    }
};

TEST(WorkerPoolTest, tasksBeyondTheBoundWaitForAFreeWorker)
{
    WorkerPool pool(3);
    GatedTasks tasks;
    ASSERT_TRUE(tasks.post(&pool, 10));
    ASSERT_TRUE(tasks.gate.waitEntered(3));
    EXPECT_EQ(3, pool.threadCount());
    {
        // The others wait in the queue, not in a thread of their own.
        std::lock_guard<std::mutex> lock(tasks.gate.mutex);
        EXPECT_EQ(3, tasks.gate.entered);
    }
    tasks.gate.release();
    ASSERT_TRUE(test::waitFor([&]() { return tasks.finished.load() == 10; }));
    EXPECT_EQ(3, pool.threadCount());
}

TEST(WorkerPoolTest, stopRunsWhatIsQueuedAndRefusesWhatComesAfter)
{
    WorkerPool pool(2);
    GatedTasks tasks;
    ASSERT_TRUE(tasks.post(&pool, 6));
    ASSERT_TRUE(tasks.gate.waitEntered(2));
    std::thread stopper([&]() { pool.stop(); });
    // Posted until the pool refuses: from then on it stops, with four tasks still queued.
    std::atomic<int> extraRan{0};
    int extraPosted = 0;
    while (pool.post([&]() { extraRan++; }))
        ++extraPosted;
    tasks.gate.release();
    stopper.join();
    EXPECT_EQ(6, tasks.finished.load());
    EXPECT_EQ(extraPosted, extraRan.load());
    EXPECT_FALSE(pool.post([&]() { extraRan++; }));
    EXPECT_EQ(extraPosted, extraRan.load());
}

} // namespace
