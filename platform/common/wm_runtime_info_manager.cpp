/*
 * Keeps the latest record of each peer by id and announces changes by signal. Each change is made
 * under the mutex and its signal emitted after release, so a directly connected slot can call
 * `item` or `hasItem` without deadlock.
 */
#include "wm_runtime_info_manager.h"

#include <QtCore/QMutexLocker>

WmRuntimeInfoManager::WmRuntimeInfoManager(QObject* parent):
    QObject(parent)
{
    qRegisterMetaType<WmPeerRuntimeInfo>();
}

void WmRuntimeInfoManager::updateItem(const WmPeerRuntimeInfo& info)
{
    bool known = false;
    {
        QMutexLocker lock(&m_mutex);
        known = m_items.contains(info.uuid);
        m_items.insert(info.uuid, info);
    }
    if (known)
        emit runtimeInfoChanged(info);
    else
        emit runtimeInfoAdded(info);
}

void WmRuntimeInfoManager::removeItem(const WmUuid& peerId)
{
    WmPeerRuntimeInfo removed;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_items.find(peerId);
        if (it == m_items.end())
            return;
        // Copied before the erase because the signal still needs the record; an unknown peer emits
        // nothing.
        removed = *it;
        m_items.erase(it);
    }
    emit runtimeInfoRemoved(removed);
}

bool WmRuntimeInfoManager::hasItem(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    return m_items.contains(peerId);
}

WmPeerRuntimeInfo WmRuntimeInfoManager::item(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    return m_items.value(peerId);
}
