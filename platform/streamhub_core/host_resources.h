// The server core's own resource objects: the factory that makes a camera or a storage of
// a resource type, and the keeper that holds the process's resource pool in step with the
// changes the library notifies (so that audit records of removals can name what was
// removed). The keeper's slots run in the notifying thread; the pool is thread-safe.
// Both live on the core's start-up thread and outlive the connection they listen to.
#pragma once

#include "common/api/abstract_ec_connection.h"
#include "common/resource/wm_resource_factory.h"

#include <QtCore/QObject>

namespace streamhub {

class HostResourceFactory: public WmResourceFactory
{
public:
    explicit HostResourceFactory(WmResourceTypePool* typePool): m_typePool(typePool) {}

    // A storage for the type named "Storage", a camera for any other type.
    WmResourcePtr createResource(const WmUuid& resourceTypeId, const WmResourceParams& params) override;

private:
    WmResourceTypePool* const m_typePool;
};

class ResourcePoolKeeper: public QObject
{
public:
    ResourcePoolKeeper(WmResourcePool* pool, ec2::AbstractECConnection* connection);

private:
    WmResourcePool* const m_pool;
};

} // namespace streamhub
