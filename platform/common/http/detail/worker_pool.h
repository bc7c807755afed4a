// WorkerPool: the threads that run the listener's processors, started as work arrives, up
// to a bound; they stay until stop(), which runs what is queued and joins them. Owned by
// the listener; post() from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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

private:
    void work();

    const int m_maxThreads;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    int m_idle = 0;
    bool m_stopping = false;
};

} // namespace zr_http::detail
