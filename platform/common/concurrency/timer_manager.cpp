/*
 * Runs one-shot timers on a single thread that sleeps until the earliest due time. Public calls
 * change the queue under one mutex and wake the thread when a due time was added or moved. The
 * thread takes a due entry out, releases the mutex, runs the callback and then reports its end to
 * joining threads. A slow callback therefore delays all later ones.
 */
#include "timer_manager.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

struct TimerManager::Private
{
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable callbackDone;
    // Due time and id order the queue; the map finds an id's queue position.
    std::multimap<std::pair<Clock::time_point, TimerId>, Callback> queue;
    // Holds exactly the ids that are in the queue. Both containers change together under the
    // mutex, which is why a lookup in the queue after a hit here is not checked.
    std::unordered_map<TimerId, Clock::time_point> dueById;
    TimerId lastId = 0;
    // The id whose callback is running, or 0 when there is none.
    TimerId runningId = 0;
    bool stopping = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping)
        {
            if (queue.empty())
            {
                wake.wait(lock);
                continue;
            }
            const auto first = queue.begin();
            // A copy: the entry may go while we wait.
            const Clock::time_point due = first->first.first;
            if (due > Clock::now())
            {
                // A notification can end this wait early, and the loop then looks at the front
                // again: a 100 ms timer added during a wait for a 500 ms one becomes the new
                // front.
                wake.wait_until(lock, due);
                continue;
            }
            const TimerId id = first->first.second;
            Callback callback = std::move(first->second);
            queue.erase(first);
            // The id is unknown before its callback starts, so modifyTimerDelay on it from inside
            // the callback does nothing; repeated work has to add a new timer.
            dueById.erase(id);
            runningId = id;
            lock.unlock();
            callback(id);
            callback = nullptr; // what it holds goes before a waiter learns it is done
            lock.lock();
            runningId = 0;
            callbackDone.notify_all();
        }
    }

    // The callback leaves with the entry, to be destroyed by the caller outside the lock.
    Callback takeLocked(TimerId id)
    {
        const auto it = dueById.find(id);
        if (it == dueById.end())
            return Callback();
        const auto node = queue.find(std::make_pair(it->second, id));
        Callback callback = std::move(node->second);
        queue.erase(node);
        dueById.erase(it);
        return callback;
    }
};

TimerManager* TimerManager::instance()
{
    static TimerManager manager;
    return &manager;
}

TimerManager::TimerManager(): d(std::make_unique<Private>())
{
    d->thread = std::thread([this]() { d->run(); });
}

TimerManager::~TimerManager()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Set under the mutex so that the thread cannot miss it between testing the flag and
        // starting to wait. A running callback still finishes before the join, while timers that
        // are still waiting never fire.
        d->stopping = true;
    }
    d->wake.notify_all();
    d->thread.join();
}

TimerManager::TimerId TimerManager::addTimer(Callback callback, int delayMs)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Counting starts at 1, which leaves 0 free to mean no timer. Ids grow, so timers with equal
    // due times fire in the order they were added.
    const TimerId id = ++d->lastId;
    // A negative delay counts as 0, which makes the timer due at once.
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(qMax(0, delayMs));
    d->queue.emplace(std::make_pair(due, id), std::move(callback));
    d->dueById.emplace(id, due);
    d->wake.notify_all();
    return id;
}

void TimerManager::modifyTimerDelay(TimerId id, int delayMs)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto it = d->dueById.find(id);
    if (it == d->dueById.end())
        return;
    // The due time is part of the queue key, so the entry has to be taken out and inserted again
    // under the same id.
    const auto node = d->queue.find(std::make_pair(it->second, id));
    Callback callback = std::move(node->second);
    d->queue.erase(node);
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(qMax(0, delayMs));
    d->queue.emplace(std::make_pair(due, id), std::move(callback));
    it->second = due;
    d->wake.notify_all();
}

void TimerManager::deleteTimer(TimerId id)
{
    // Declared before the lock so that it is destroyed after the unlock: destructors of captured
    // objects may call the manager, and the mutex is not recursive.
    Callback dropped;
    std::lock_guard<std::mutex> lock(d->mutex);
    dropped = d->takeLocked(id);
}

void TimerManager::joinAndDeleteTimer(TimerId id)
{
    if (id == 0)
        return;
    Callback dropped;
    std::unique_lock<std::mutex> lock(d->mutex);
    dropped = d->takeLocked(id);
    if (std::this_thread::get_id() == d->thread.get_id())
        return; // from inside a callback: never wait for ourselves
    // Waits only if this very timer is running; callbacks of other timers do not hold the caller
    // up.
    d->callbackDone.wait(lock, [this, id]() { return d->runningId != id; });
    lock.unlock();
}

int TimerManager::pendingCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->queue.size());
}
