// The resource objects a host gets from the managers and their notifications, and what
// the host gives the library to make them: the resource factory (a host must set one with
// AbstractECConnectionFactory::setContext, or cameras and storages read from a server are
// dropped), the resource pool and the resource-type pool.
#pragma once

#include "common/resource/wm_resource.h"
#include "common/resource/wm_resource_factory.h"
#include "common/resource/wm_resource_objects.h"
#include "common/resource/wm_resource_pool.h"
