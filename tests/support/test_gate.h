// test::Gate: holds the threads that pass it until the test opens it, and lets the test wait
// until a number of them have arrived. Any thread; the test owns it and outlives its users.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test {

struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;

    // Counts the caller in, then waits until the gate is open.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this]() { return open; });
    }

    bool waitEntered(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&]() { return entered >= count; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace test
