// WmResourceFactory: how the host makes a resource object of a resource type (cameras and
// storages come in many types, each the host's own class), and ResourceContext, the three
// host objects that the library is handed and passes on: the factory, the resource pool
// and the resource-type pool. All pointers are the host's; the library never owns them.
// Implementations of createResource are called from any thread.
#pragma once

#include "common/resource/wm_resource.h"

class WmResourcePool;
class WmResourceTypePool;

class WmResourceFactory
{
public:
    virtual ~WmResourceFactory() = default;
    // A new resource of the type, or null when the type is unknown to the host.
    virtual WmResourcePtr createResource(const WmUuid& resourceTypeId, const WmResourceParams& params) = 0;
};

struct ResourceContext
{
    ResourceContext() = default;
    ResourceContext(WmResourceFactory* resFactory, WmResourcePool* pool, WmResourceTypePool* resTypePool):
        resFactory(resFactory), pool(pool), resTypePool(resTypePool)
    {
    }

    WmResourceFactory* resFactory = nullptr;
    WmResourcePool* pool = nullptr;
    WmResourceTypePool* resTypePool = nullptr;
};
