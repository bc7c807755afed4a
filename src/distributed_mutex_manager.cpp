#include "distributed_mutex_manager.h"

#include <QtCore/QMutex>

#include <memory>

namespace ec2 {
namespace {

QMutex instanceMutex;
std::unique_ptr<WmDistributedMutexManager> staticInstance;

} // namespace

WmDistributedMutexManager* WmDistributedMutexManager::instance()
{
    QMutexLocker lock(&instanceMutex);
    return staticInstance.get();
}

void WmDistributedMutexManager::initStaticInstance(WmDistributedMutexManager* manager)
{
    std::unique_ptr<WmDistributedMutexManager> previous;
    {
        QMutexLocker lock(&instanceMutex);
        previous = std::move(staticInstance);
        staticInstance.reset(manager);
    }
    // Deleted outside the lock: its destruction may ask for the instance.
}

} // namespace ec2
