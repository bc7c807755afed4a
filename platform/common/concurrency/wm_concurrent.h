// WmThreadPool and WmConcurrent::run: posting tasks on a thread pool that refuses new
// tasks once it began to stop, so nothing is ever posted to a pool being destroyed.
// Any thread may post; the owner stops and destroys the pool.
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QThreadPool>

#include <functional>
#include <future>
#include <memory>

class WmThreadPool: public QThreadPool
{
public:
    using QThreadPool::QThreadPool;

    // False (and the task dropped) once stopping began.
    bool tryPost(std::function<void()> task, int priority = 0);
    // Refuses every later task; the tasks already posted still run.
    void beginStop();
    bool isStopping() const;

private:
    mutable QMutex m_mutex;
    bool m_stopping = false;
};

namespace WmConcurrent {

// The outcome of one posted task. A refused task reports isCanceled().
class Future
{
public:
    Future() = default;
    explicit Future(std::shared_future<void> future): m_future(std::move(future)) {}

    bool isCanceled() const { return !m_future.valid(); }
    void waitForFinished() const { if (m_future.valid()) m_future.wait(); }

private:
    std::shared_future<void> m_future;
};

// Posts the callable on the pool; a null or stopping pool refuses it.
template<class F>
Future run(WmThreadPool* pool, int priority, F&& callable)
{
    if (!pool)
        return Future();
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = promise->get_future().share();
    const bool posted = pool->tryPost(
        [promise, task = std::forward<F>(callable)]() mutable
        {
            task();
            promise->set_value();
        },
        priority);
    return posted ? Future(future) : Future();
}

} // namespace WmConcurrent
