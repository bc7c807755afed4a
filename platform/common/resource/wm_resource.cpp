/*
 * Reads and changes the fields of shared resource objects, copying values in or out while the
 * object's mutex is held. Each call is consistent by itself, but another thread may change the
 * object between two calls, so fields that must match are taken together through resourceData().
 */
#include "wm_resource.h"

#include <QtCore/QUrl>

WmUuid WmResource::getId() const
{
    QMutexLocker lock(&m_mutex);
    return m_data.id;
}

WmUuid WmResource::getParentId() const
{
    QMutexLocker lock(&m_mutex);
    return m_data.parentId;
}

WmUuid WmResource::getTypeId() const
{
    QMutexLocker lock(&m_mutex);
    return m_data.typeId;
}

QString WmResource::getName() const
{
    QMutexLocker lock(&m_mutex);
    return m_data.name;
}

QString WmResource::getUrl() const
{
    QMutexLocker lock(&m_mutex);
    return m_data.url;
}

void WmResource::setId(const WmUuid& id)
{
    QMutexLocker lock(&m_mutex);
    m_data.id = id;
}

Wm::ResourceFlags WmResource::flags() const
{
    QMutexLocker lock(&m_mutex);
    return m_flags;
}

void WmResource::setFlags(Wm::ResourceFlags flags)
{
    QMutexLocker lock(&m_mutex);
    m_flags = flags;
}

Wm::ResourceStatus WmResource::getStatus() const
{
    QMutexLocker lock(&m_mutex);
    return m_status;
}

void WmResource::setStatus(Wm::ResourceStatus status)
{
    QMutexLocker lock(&m_mutex);
    m_status = status;
}

void WmResource::setResourceData(const ec2::ApiResourceData& data)
{
    QMutexLocker lock(&m_mutex);
    // Replaces id, parent, type, name and url in one step; m_flags and m_status lie outside the
    // row and stay as they were.
    m_data = data;
}

ec2::ApiResourceData WmResource::resourceData() const
{
    QMutexLocker lock(&m_mutex);
    return m_data;
}

QString WmSecurityCamResource::getHostAddress() const
{
    // getUrl() locks the mutex itself, and that mutex is not recursive, so holding it here would
    // deadlock.
    const QString url = getUrl();
    const QUrl parsed = QUrl::fromUserInput(url);
    return parsed.host().isEmpty() ? url : parsed.host();
}

WmUuid WmSecurityCamResource::preferedServerId() const
{
    QMutexLocker lock(&m_mutex);
    return m_preferedServerId;
}

void WmSecurityCamResource::setPreferedServerId(const WmUuid& id)
{
    QMutexLocker lock(&m_mutex);
    m_preferedServerId = id;
}
