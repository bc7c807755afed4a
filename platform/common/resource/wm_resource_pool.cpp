/*
 * Keeps resources in a hash by id and resource types in a list, each behind its own read-write
 * lock. Lookups share the lock and hand out shared pointers or copies, so a result stays usable
 * after the entry is removed or replaced.
 */
#include "wm_resource_pool.h"

const QString WmResourceTypePool::desktopCameraTypeName = QStringLiteral("DesktopCamera");

void WmResourcePool::addResource(const WmResourcePtr& resource)
{
    if (!resource)
        return;
    QWriteLocker lock(&m_lock);
    // The key is the id at this moment; a later setId on the resource does not move its entry.
    m_resources.insert(resource->getId(), resource);
}

void WmResourcePool::removeResource(const WmUuid& id)
{
    QWriteLocker lock(&m_lock);
    m_resources.remove(id);
}

WmResourcePtr WmResourcePool::getResourceById(const WmUuid& id) const
{
    QReadLocker lock(&m_lock);
    return m_resources.value(id);
}

WmSharedResourcePointer<WmSecurityCamResource> WmResourcePool::getNetResourceByPhysicalId(
    const QString& physicalId) const
{
    QReadLocker lock(&m_lock);
    for (const WmResourcePtr& resource: m_resources)
    {
        // record() takes the resource's mutex while the pool's lock is held, so code holding a
        // resource's mutex must not call into the pool.
        const auto camera = resource.dynamicCast<WmVirtualCameraResource>();
        if (camera && camera->record().physicalId == physicalId)
            return camera;
    }
    return {};
}

WmUserResourcePtr WmResourcePool::getAdministrator() const
{
    QReadLocker lock(&m_lock);
    WmUserResourcePtr anyAdministrator;
    for (const WmResourcePtr& resource: m_resources)
    {
        const WmUserResourcePtr user = resource.dynamicCast<WmUserResource>();
        if (!user || !user->isAdmin())
            continue;
        // An exact "admin" wins at once; otherwise the first administrator met is kept, and hash
        // order does not fix which one that is.
        if (user->getName() == QLatin1String("admin"))
            return user;
        if (!anyAdministrator)
            anyAdministrator = user;
    }
    return anyAdministrator;
}

int WmResourcePool::size() const
{
    QReadLocker lock(&m_lock);
    return m_resources.size();
}

void WmResourceTypePool::replaceResourceTypeList(const ec2::ApiResourceTypeDataList& types)
{
    QWriteLocker lock(&m_lock);
    m_types = types;
}

bool WmResourceTypePool::getResourceTypeByName(const QString& name, ec2::ApiResourceTypeData* type) const
{
    QReadLocker lock(&m_lock);
    for (const auto& candidate: m_types)
    {
        // *type is written only on a match, so after false it still holds the caller's value.
        if (candidate.name == name)
        {
            *type = candidate;
            return true;
        }
    }
    return false;
}

bool WmResourceTypePool::getResourceType(const WmUuid& id, ec2::ApiResourceTypeData* type) const
{
    QReadLocker lock(&m_lock);
    for (const auto& candidate: m_types)
    {
        if (candidate.id == id)
        {
            *type = candidate;
            return true;
        }
    }
    return false;
}
