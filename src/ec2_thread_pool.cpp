/*
 * Publishes the pool through an atomic pointer for its lifetime, so instance() takes no lock and
 * gives null outside it.
 */
#include "ec2_thread_pool.h"

#include "common/wm_assert.h"

#include <QtCore/QThread>

#include <atomic>

namespace ec2 {

namespace {
std::atomic<Ec2ThreadPool*> Ec2ThreadPool_instance{nullptr};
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
    // Cleared before the stop begins, so later callers see null rather than a stopping pool.
    Ec2ThreadPool_instance = nullptr;
    beginStop();
    waitForDone();
}

Ec2ThreadPool* Ec2ThreadPool::instance()
{
    return Ec2ThreadPool_instance.load();
}

} // namespace ec2
