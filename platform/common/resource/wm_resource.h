// The host's resource model, as far as the library touches it: a resource object per
// server, camera, storage, user, layout and video wall, made from its API record and
// handed to the host in notifications. Each kind keeps a copy of the record it was
// filled from. Objects are shared (WmSharedResourcePointer); their fields are guarded by
// a mutex of their own, so a resource may be read and changed from any thread.
#pragma once

#include "common/api/api_camera_data.h"
#include "common/api/api_layout_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_resource_data.h"
#include "common/api/api_user_data.h"
#include "common/api/api_videowall_data.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

template<class T>
using WmSharedResourcePointer = QSharedPointer<T>;

class WmResourceTypePool;

namespace Wm {
// Host-side marks of a resource; the library only copies them from one object to another.
using ResourceFlags = quint32;
} // namespace Wm

class WmResource
{
public:
    WmResource() = default;
    virtual ~WmResource() = default;

    WmResource(const WmResource&) = delete;
    WmResource& operator=(const WmResource&) = delete;

    WmUuid getId() const;
    // A resource saved without an id is given one by the saving manager.
    void setId(const WmUuid& id);
    WmUuid getParentId() const;
    WmUuid getTypeId() const;
    QString getName() const;
    QString getUrl() const;
    Wm::ResourceFlags flags() const;
    void setFlags(Wm::ResourceFlags flags);
    Wm::ResourceStatus getStatus() const;
    void setStatus(Wm::ResourceStatus status);

    // The base row's fields.
    void setResourceData(const ec2::ApiResourceData& data);
    ec2::ApiResourceData resourceData() const;

protected:
    mutable QMutex m_mutex;

private:
    ec2::ApiResourceData m_data;
    Wm::ResourceFlags m_flags = 0;
    Wm::ResourceStatus m_status = Wm::ResourceStatus::offline;
};
using WmResourcePtr = WmSharedResourcePointer<WmResource>;
using WmResourceList = QList<WmResourcePtr>;

// A resource kind that keeps the record it was filled from.
template<class Record, class Base = WmResource>
class WmRecordResource: public Base
{
public:
    using Base::Base;

    // The record as last set, with the base row's current fields (an id given later).
    Record record() const
    {
        Record result;
        {
            QMutexLocker lock(&this->m_mutex);
            result = m_record;
        }
        static_cast<ec2::ApiResourceData&>(result) = this->resourceData();
        return result;
    }

    void setRecord(const Record& record)
    {
        this->setResourceData(record);
        QMutexLocker lock(&this->m_mutex);
        m_record = record;
    }

private:
    Record m_record;
};

// Any camera-like device.
class WmSecurityCamResource: public WmResource
{
public:
    // The device's network address (the host of its URL): what tells one device from another.
    QString getHostAddress() const;
    // The server the user prefers to serve this camera (from its user attributes); null when none.
    WmUuid preferedServerId() const;
    void setPreferedServerId(const WmUuid& id);

private:
    WmUuid m_preferedServerId;
};

class WmVirtualCameraResource: public WmRecordResource<ec2::ApiCameraData, WmSecurityCamResource> {};

class WmStreamHubResource: public WmRecordResource<ec2::ApiStreamHubData>
{
public:
    explicit WmStreamHubResource(WmResourceTypePool* typePool): m_typePool(typePool) {}
    WmResourceTypePool* resourceTypePool() const { return m_typePool; }

private:
    WmResourceTypePool* const m_typePool;
};

class WmStorageResource: public WmRecordResource<ec2::ApiStorageData> {};

class WmUserResource; // common/resource/wm_user_resource.h

class WmLayoutResource: public WmRecordResource<ec2::ApiLayoutData>
{
public:
    explicit WmLayoutResource(WmResourceTypePool* typePool): m_typePool(typePool) {}
    WmResourceTypePool* resourceTypePool() const { return m_typePool; }

private:
    WmResourceTypePool* const m_typePool;
};

class WmVideoWallResource: public WmRecordResource<ec2::ApiVideowallData> {};

using WmVirtualCameraResourcePtr = WmSharedResourcePointer<WmVirtualCameraResource>;
using WmSecurityCamResourcePtr = WmSharedResourcePointer<WmSecurityCamResource>;
using WmStreamHubResourcePtr = WmSharedResourcePointer<WmStreamHubResource>;
using WmStorageResourcePtr = WmSharedResourcePointer<WmStorageResource>;
using WmUserResourcePtr = WmSharedResourcePointer<WmUserResource>;
using WmLayoutResourcePtr = WmSharedResourcePointer<WmLayoutResource>;
using WmVideoWallResourcePtr = WmSharedResourcePointer<WmVideoWallResource>;

template<class T>
using WmSharedResourcePointerList = QList<WmSharedResourcePointer<T>>;
using WmVirtualCameraResourceList = WmSharedResourcePointerList<WmVirtualCameraResource>;
using WmStreamHubResourceList = WmSharedResourcePointerList<WmStreamHubResource>;
using WmStorageResourceList = WmSharedResourcePointerList<WmStorageResource>;
using WmUserResourceList = WmSharedResourcePointerList<WmUserResource>;
using WmLayoutResourceList = WmSharedResourcePointerList<WmLayoutResource>;
using WmVideoWallResourceList = WmSharedResourcePointerList<WmVideoWallResource>;

// What the resource factory gets to create a resource of a type.
struct WmResourceParams
{
    WmUuid resourceId;
    QString url;
    QString vendor;
};
