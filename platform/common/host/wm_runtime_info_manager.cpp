/*
 * Stores one entry per peer under m_mutex and emits the matching signal after releasing it, so a
 * direct listener can read the table again without deadlock. updateLocalItem is a changeLocalItem
 * whose change overwrites everything, so both number their versions in one place.
 */
#include "wm_runtime_info_manager.h"

#include "common/identity/wm_common_module.h"

#include <QtCore/QMutexLocker>

#include <limits>

WmRuntimeInfoManager::WmRuntimeInfoManager(QObject* parent):
    QObject(parent)
{
    // Registers the type at run time, which queued signal connections need to copy their argument.
    qRegisterMetaType<WmPeerRuntimeInfo>();
}

void WmRuntimeInfoManager::updateItem(const WmPeerRuntimeInfo& info)
{
    bool known = false;
    {
        QMutexLocker lock(&m_mutex);
        // Looked up under the same lock as the insert, so two threads storing a new peer cannot
        // both report it as added.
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

WmPeerRuntimeInfo WmRuntimeInfoManager::localInfo() const
{
    return item(WmCommonModule::instance()->moduleGUID());
}

void WmRuntimeInfoManager::updateLocalItem(const WmPeerRuntimeInfo& info)
{
    changeLocalItem([&info](WmPeerRuntimeInfo* stored)
        {
            *stored = info;
            return true;
        });
}

bool WmRuntimeInfoManager::changeLocalItem(const std::function<bool(WmPeerRuntimeInfo* info)>& change)
{
    QMutexLocker localLock(&m_localMutex);
    const WmUuid local = WmCommonModule::instance()->moduleGUID();
    WmPeerRuntimeInfo stored = item(local);
    const bool known = !stored.uuid.isNull();
    // Taken before the change runs, so a version that the change writes is ignored.
    const qint32 previous = known ? stored.data.version : 0;
    if (!change(&stored))
        return false;
    stored.uuid = local;
    stored.data.peer.id = local;
    // Stored version 4 becomes 5 and a first entry gets 1; at the qint32 maximum it stays put,
    // since signed overflow is undefined.
    stored.data.version = previous < std::numeric_limits<qint32>::max() ? previous + 1 : previous;
    {
        QMutexLocker lock(&m_mutex);
        m_items.insert(local, stored);
    }
    if (known)
        emit runtimeInfoChanged(stored);
    else
        emit runtimeInfoAdded(stored);
    return true;
}
