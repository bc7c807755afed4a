/*
 * Turns a resource type id into a fresh resource object, and mirrors change notifications from the
 * connection's managers into a resource pool. The factory looks the type up by id and decides by
 * its name alone. The keeper's constructor wires the managers' signals to two small lambdas, one
 * adding and one removing by id, which then run on each notification. Nothing already stored is
 * copied in, so the pool learns only of what is notified after construction.
 */
#include "host_resources.h"

#include "common/resource/wm_resource_pool.h"

namespace streamhub {

WmResourcePtr HostResourceFactory::createResource(const WmUuid& resourceTypeId, const WmResourceParams&)
{
    ec2::ApiResourceTypeData type;
    // A null type pool or a failed lookup falls through to the camera below; the params are
    // ignored.
    if (m_typePool && m_typePool->getResourceType(resourceTypeId, &type) && type.name == QLatin1String("Storage"))
        return WmStorageResourcePtr::create();
    return WmVirtualCameraResourcePtr::create();
}

ResourcePoolKeeper::ResourcePoolKeeper(WmResourcePool* pool, ec2::AbstractECConnection* connection):
    m_pool(pool)
{
    const auto add = [this](const auto& resource) { m_pool->addResource(resource); };
    const auto remove = [this](const WmUuid& id) { m_pool->removeResource(id); };
    // Direct, so the pool call has run by the time the emit returns, with no event loop involved.
    const auto direct = Qt::DirectConnection;

    const auto cameras = connection->getCameraManager();
    connect(cameras.get(), &ec2::AbstractCameraManager::cameraAddedOrUpdated, this, add, direct);
    connect(cameras.get(), &ec2::AbstractCameraManager::cameraRemoved, this, remove, direct);
    const auto servers = connection->getStreamHubManager();
    connect(servers.get(), &ec2::AbstractStreamHubManager::addedOrUpdated, this, add, direct);
    connect(servers.get(), &ec2::AbstractStreamHubManager::removed, this, remove, direct);
    connect(servers.get(), &ec2::AbstractStreamHubManager::storageChanged, this, add, direct);
    connect(servers.get(), &ec2::AbstractStreamHubManager::storageRemoved, this, remove, direct);
    const auto users = connection->getUserManager();
    connect(users.get(), &ec2::AbstractUserManager::addedOrUpdated, this, add, direct);
    connect(users.get(), &ec2::AbstractUserManager::removed, this, remove, direct);
    const auto layouts = connection->getLayoutManager();
    connect(layouts.get(), &ec2::AbstractLayoutManager::addedOrUpdated, this, add, direct);
    connect(layouts.get(), &ec2::AbstractLayoutManager::removed, this, remove, direct);
    const auto videowalls = connection->getVideowallManager();
    connect(videowalls.get(), &ec2::AbstractVideowallManager::addedOrUpdated, this, add, direct);
    connect(videowalls.get(), &ec2::AbstractVideowallManager::removed, this, remove, direct);
    const auto resources = connection->getResourceManager();
    connect(resources.get(), &ec2::AbstractResourceManager::resourceRemoved, this, remove, direct);
}

} // namespace streamhub
