#include "worker_pool.h"

#include <algorithm>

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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;
    m_tasks.push_back(std::move(task));
    if (int(m_tasks.size()) > m_idle && int(m_threads.size()) < m_maxThreads)
        m_threads.emplace_back([this]() { work(); });
    else
        m_changed.notify_one();
    return true;
}

void WorkerPool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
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

void WorkerPool::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        ++m_idle;
        m_changed.wait(lock, [this]() { return !m_tasks.empty() || m_stopping; });
        --m_idle;
        if (m_tasks.empty())
            return;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

} // namespace zr_http::detail
