/*
 * Posting and the stop flag share one mutex, held across start(), so once beginStop has returned
 * no tryPost can still add a task.
 */
#include "wm_concurrent.h"

bool WmThreadPool::tryPost(std::function<void()> task, int priority)
{
    QMutexLocker lock(&m_mutex);
    if (m_stopping)
        return false;
    start(std::move(task), priority);
    return true;
}

void WmThreadPool::beginStop()
{
    QMutexLocker lock(&m_mutex);
    m_stopping = true;
}

bool WmThreadPool::isStopping() const
{
    QMutexLocker lock(&m_mutex);
    return m_stopping;
}
