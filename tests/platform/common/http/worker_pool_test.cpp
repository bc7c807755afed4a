// The listener's worker threads: every task posted runs once, from any number of posting
// threads at once; a worker that went idle takes the next task rather than a new thread
// starting; no more threads than the bound start, what waits for one runs when one is
// free; stop() runs what is queued, joins, and refuses what comes after.
#include "common/http/detail/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using zr_http::detail::WorkerPool;

namespace {

// Released once, by the test; tasks that wait on it hold their worker.
class Gate
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this]() { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Waits (without a deadline of its own: the test's time-out bounds it) until `done` holds.
template<class Condition>
void waitFor(Condition done)
{
    while (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
        waitFor([&]() { return ran.load() && pool.idleCount() == 1; });
    }
    EXPECT_EQ(1, pool.threadCount());
}

TEST(WorkerPoolTest, tasksBeyondTheBoundWaitForAFreeWorker)
{
    WorkerPool pool(3);
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 10; ++i)
    {
        ASSERT_TRUE(pool.post(
            [&]()
            {
                started++;
                gate.wait();
                finished++;
            }));
    }
    waitFor([&]() { return started.load() == 3; });
    EXPECT_EQ(3, pool.threadCount());
    EXPECT_EQ(3, started.load()); // the others wait in the queue, not in a thread of their own
    gate.open();
    waitFor([&]() { return finished.load() == 10; });
    EXPECT_EQ(3, pool.threadCount());
}

TEST(WorkerPoolTest, stopRunsWhatIsQueuedAndRefusesWhatComesAfter)
{
    WorkerPool pool(2);
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < 6; ++i)
    {
        ASSERT_TRUE(pool.post(
            [&]()
            {
                gate.wait();
                finished++;
            }));
    }
    std::thread stopper([&]() { pool.stop(); });
    gate.open();
    stopper.join();
    EXPECT_EQ(6, finished.load());
    EXPECT_FALSE(pool.post([&]() { finished++; }));
    EXPECT_EQ(6, finished.load());
}

} // namespace
