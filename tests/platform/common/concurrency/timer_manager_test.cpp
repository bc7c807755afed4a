/*
 * Exercises adding, deleting, joining and postponing timers, including calls made from inside a
 * running callback. Callbacks run apart from the test body, so results come back through promises,
 * atomics or a mutex. Delays are in milliseconds, and checks that something did not happen sleep
 * past the moment it was due. The last test goes through the shared instance instead of the
 * fixture's manager.
 */
#include "common/concurrency/timer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A manager of its own per test, so that tests do not see each other's timers.
class TimerManagerTest: public ::testing::Test
{
protected:
    TimerManager manager;
};

TEST_F(TimerManagerTest, CallbackGetsItsIdKnownBeforeItRuns)
{
    std::promise<TimerManager::TimerId> fired;
    std::atomic<TimerManager::TimerId> known{0};
    // Zero delay: the callback may run at once, and still finds the id stored.
    known = manager.addTimer([&](TimerManager::TimerId id) { fired.set_value(id); }, 0);
    const TimerManager::TimerId id = fired.get_future().get();
    // Zero is also what known starts with, so a timer id of zero could not be told from no id.
    EXPECT_NE(0u, id);
    EXPECT_EQ(known.load(), id);
}

TEST_F(TimerManagerTest, TimersFireInDueOrder)
{
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> last;
    // The later timer is added first: firing in the order of adding would give 2, 1, while firing
    // by due time gives 1, 2.
    manager.addTimer([&](TimerManager::TimerId) { std::lock_guard<std::mutex> l(mutex); order.push_back(2); last.set_value(); }, 60);
    manager.addTimer([&](TimerManager::TimerId) { std::lock_guard<std::mutex> l(mutex); order.push_back(1); }, 10);
    last.get_future().wait();
    // The last callback sets the promise while it still holds the mutex, so taking the lock here
    // also waits for it to let go.
    std::lock_guard<std::mutex> l(mutex);
    EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST_F(TimerManagerTest, DeletedTimerNeverFires)
{
    std::atomic<int> calls{0};
    const auto id = manager.addTimer([&](TimerManager::TimerId) { ++calls; }, 30);
    manager.deleteTimer(id);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(0, calls.load());
    EXPECT_EQ(0, manager.pendingCount());
}

TEST_F(TimerManagerTest, JoinWaitsForRunningCallback)
{
    std::promise<void> started;
    std::atomic<bool> finished{false};
    const auto id = manager.addTimer(
        [&](TimerManager::TimerId)
        {
            started.set_value();
            std::this_thread::sleep_for(100ms);
            finished = true;
        },
        0);
    // The join must find the callback already running; otherwise it could simply drop a pending
    // timer and finished would stay false.
    started.get_future().wait();
    manager.joinAndDeleteTimer(id);
    EXPECT_TRUE(finished.load());
}

TEST_F(TimerManagerTest, JoinFromInsideOwnCallbackDoesNotWait)
{
    std::promise<void> done;
    manager.addTimer(
        [&](TimerManager::TimerId id)
        {
            manager.joinAndDeleteTimer(id); // would deadlock if it waited
            done.set_value();
        },
        0);
    // If the join blocked, done would stay unset and this wait would time out after 2 s.
    EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(2s));
}

TEST_F(TimerManagerTest, CallbackMayRearmAndOthersStillRun)
{
    std::atomic<int> ticks{0};
    std::promise<void> third;
    // A named std::function, captured by reference, lets the callback add itself again. Runs 1 and
    // 2 rearm, run 3 sets the promise and stops.
    std::function<void(TimerManager::TimerId)> tick = [&](TimerManager::TimerId)
        {
            if (++ticks == 3)
                third.set_value();
            else
                manager.addTimer(tick, 5);
        };
    manager.addTimer(tick, 0);
    EXPECT_EQ(std::future_status::ready, third.get_future().wait_for(2s));
}

TEST_F(TimerManagerTest, ModifyDelayOfUnknownIdDoesNothingAndNeverWaits)
{
    std::promise<void> started;
    std::promise<void> release;
    auto releaseFuture = release.get_future();
    const auto id = manager.addTimer(
        [&](TimerManager::TimerId)
        {
            started.set_value();
            releaseFuture.wait();
        },
        0);
    started.get_future().wait();
    const auto begin = std::chrono::steady_clock::now();
    // The callback is blocked until release is set further down, so a call that waited for it here
    // would hang.
    manager.modifyTimerDelay(id, 10);      // running, no longer pending
    manager.modifyTimerDelay(id + 100, 10); // never given
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    release.set_value();
    manager.joinAndDeleteTimer(id);
    EXPECT_EQ(0, manager.pendingCount());
}

TEST_F(TimerManagerTest, ModifyDelayPostponesPendingTimer)
{
    std::atomic<int> calls{0};
    const auto id = manager.addTimer([&](TimerManager::TimerId) { ++calls; }, 20);
    manager.modifyTimerDelay(id, 300);
    // 100 ms lies past the first due time of 20 ms and well before the new one of 300 ms.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, calls.load());
    // Removes the pending timer before calls, which its callback refers to, goes out of scope.
    manager.joinAndDeleteTimer(id);
}

TEST(TimerGuardTest, GuardJoinsOnDestruction)
{
    std::atomic<int> calls{0};
    {
        // The guard ends with this block, long before the 200 ms are over, and must take the timer
        // with it.
        TimerGuard guard(TimerManager::instance()->addTimer([&](TimerManager::TimerId) { ++calls; }, 200));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, calls.load());
}

} // namespace
