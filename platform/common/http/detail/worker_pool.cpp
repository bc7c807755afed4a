#include "worker_pool.h"

#include <algorithm>
#include <memory>

namespace zr_http::detail {

WorkerPool::WorkerPool(int maxThreads): m_maxThreads(std::max(1, maxThreads))
{
}

WorkerPool::~WorkerPool()
{
    stop();
}

bool WorkerPool::post(std::function<void()> task)
{
    Idle* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return false;
        if (m_idle.empty())
        {
            m_tasks.push_back(std::move(task));
            if (int(m_threads.size()) < m_maxThreads)
            {
                m_workers.push_back(std::make_unique<Idle>());
                m_threads.emplace_back([this, self = m_workers.back().get()]() { work(self); });
            }
            return true;
        }
        // Straight to the worker idle the shortest time (its stack and caches are warm).
        worker = m_idle.back();
        m_idle.pop_back();
        worker->task = std::move(task);
    }
    // Woken with the mutex free: it does not wake only to wait for it. Its record is the
    // pool's, so it is there even if the worker woke on its own and went on meanwhile.
    worker->wake.notify_one();
    return true;
}

void WorkerPool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (Idle* worker: m_idle)
            worker->wake.notify_one();
        threads.swap(m_threads);
    }
    for (std::thread& thread: threads)
        thread.join();
}

int WorkerPool::threadCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_threads.size());
}

int WorkerPool::idleCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_idle.size());
}

void WorkerPool::work(Idle* worker)
{
    Idle& self = *worker;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        std::function<void()> task;
        if (!m_tasks.empty())
        {
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        else if (m_stopping)
        {
            return;
        }
        else
        {
            m_idle.push_back(&self);
            self.wake.wait(lock, [&]() { return self.task || m_stopping; });
            if (!self.task)
            {
                // Stopping: off the idle list, then whatever is still queued.
                m_idle.erase(std::find(m_idle.begin(), m_idle.end(), &self));
                continue;
            }
            task = std::move(self.task);
            self.task = nullptr;
        }
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

} // namespace zr_http::detail
