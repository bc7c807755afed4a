// WorkerPool: the threads that run the listener's processors, started as work arrives, up
// to a bound; they stay until stop(), which runs what is queued and joins them. A task goes
// straight to an idle worker, each waiting on a signal of its own (so a post wakes one
// thread, which does not then wait for the pool's mutex); it is queued only while none is
// idle. Owned by the listener; post() from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zr_http::detail {

class WorkerPool
{
public:
    explicit WorkerPool(int maxThreads);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False once stopped: nobody would run the task.
    bool post(std::function<void()> task);
    void stop();
    int threadCount() const;
    // Workers waiting for a task now.
    int idleCount() const;

private:
    // A worker's signal and the task handed to it; the pool's, listed while it waits.
    struct Idle
    {
        std::condition_variable wake;
        std::function<void()> task; // set by post(), under the mutex
    };

    void work(Idle* self);

    const int m_maxThreads;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<Idle>> m_workers; // one per thread, kept until the pool goes
    std::vector<Idle*> m_idle;  // the last to go idle at the back
    bool m_stopping = false;
};

} // namespace zr_http::detail
