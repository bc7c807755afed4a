// WmResourcePool: the host's process-wide set of known resources by id, and
// WmResourceTypePool, the known resource types. The host fills and changes both; the
// library looks resources and types up (audit records, notifications) and fills the type
// pool of a connection's context from the full information that starts its
// notifications (initNotification). Any thread:
// every operation takes the pool's own lock and hands out shared objects.
#pragma once

#include "common/api/api_resource_data.h"
#include "common/resource/wm_resource.h"
#include "wm_user_resource.h"
#include "common/concurrency/singleton.h"

#include <QtCore/QHash>
#include <QtCore/QReadWriteLock>

class WmResourcePool: public Singleton<WmResourcePool>
{
public:
    // Adds the resource, or replaces the one with the same id.
    void addResource(const WmResourcePtr& resource);
    void removeResource(const WmUuid& id);
    WmResourcePtr getResourceById(const WmUuid& id) const;
    template<class T>
    WmSharedResourcePointer<T> getResourceById(const WmUuid& id) const
    {
        return getResourceById(id).template dynamicCast<T>();
    }
    // The camera whose record names that physical id; null when none.
    WmSharedResourcePointer<WmSecurityCamResource> getNetResourceByPhysicalId(const QString& physicalId) const;
    // The built-in administrator: the administrator user named "admin", else any administrator.
    WmUserResourcePtr getAdministrator() const;
    int size() const;

private:
    mutable QReadWriteLock m_lock;
    QHash<WmUuid, WmResourcePtr> m_resources;
};

class WmResourceTypePool
{
public:
    // The type of the cameras that stream a client's desktop; the usage statistics leave them out.
    static const QString desktopCameraTypeName;

    void replaceResourceTypeList(const ec2::ApiResourceTypeDataList& types);
    // A type by its exact name; false when none has it.
    bool getResourceTypeByName(const QString& name, ec2::ApiResourceTypeData* type) const;
    bool getResourceType(const WmUuid& id, ec2::ApiResourceTypeData* type) const;

private:
    mutable QReadWriteLock m_lock;
    ec2::ApiResourceTypeDataList m_types;
};
