/*
 * Keeps the one pool's address in an atomic, with a read-write lock around its end. Posters share
 * the lock for reading while they load the address and queue their task; the destructor takes it
 * for writing to clear the address and begin the stop.
 */
#include "ec2_thread_pool.h"

#include "common/log/wm_assert.h"

#include <QtCore/QReadWriteLock>
#include <QtCore/QThread>

#include <atomic>

namespace ec2 {

namespace {

std::atomic<Ec2ThreadPool*> Ec2ThreadPool_instance{nullptr};

// Held for reading while a poster uses the instance, for writing while the pool leaves it.
QReadWriteLock& instanceLock()
{
    static QReadWriteLock lock;
    return lock;
}

} // namespace

Ec2ThreadPool::Ec2ThreadPool()
{
    Ec2ThreadPool* expected = nullptr;
    WM_ASSERT(Ec2ThreadPool_instance.compare_exchange_strong(expected, this));
    setMaxThreadCount(QThread::idealThreadCount());
    setExpiryTimeout(-1);
}

Ec2ThreadPool::~Ec2ThreadPool()
{
    {
        QWriteLocker lock(&instanceLock());
        Ec2ThreadPool_instance = nullptr;
        beginStop();
    }
    // Waits with the lock released: a task still running may call run(), which needs it for
    // reading.
    waitForDone();
}

Ec2ThreadPool* Ec2ThreadPool::instance()
{
    return Ec2ThreadPool_instance.load();
}

WmConcurrent::Future Ec2ThreadPool::run(std::function<void()> task)
{
    QReadLocker lock(&instanceLock());
    return WmConcurrent::run(instance(), 0, std::move(task));
}

} // namespace ec2
