/*
 * Keeps the latest runtime data per peer instance in two maps, one of versions and one of full
 * data, which change together under the mutex so that their keys stay equal. Data enters through
 * the manager's signals or saveTransaction, and both end in storeNoLock. The queries compare
 * versions and take an absent entry as version 0. The clearing methods walk the version map and
 * erase the same keys from the data map.
 */
#include "runtime_transaction_log.h"

#include "common/identity/wm_common_module.h"

#include <QtCore/QMutexLocker>

namespace ec2 {

WmRuntimeTransactionLog::WmRuntimeTransactionLog(QObject* parent):
    QObject(parent)
{
    qRegisterMetaType<RuntimeTransaction>();
    WmRuntimeInfoManager* manager = WmRuntimeInfoManager::instance();
    if (!manager)
        return;
    // Added and changed share one slot because storing inserts or overwrites alike. A direct
    // connection has the data stored before the manager's emit returns.
    m_addedConnection = connect(manager, &WmRuntimeInfoManager::runtimeInfoAdded,
        this, &WmRuntimeTransactionLog::at_runtimeInfoChanged, Qt::DirectConnection);
    m_changedConnection = connect(manager, &WmRuntimeInfoManager::runtimeInfoChanged,
        this, &WmRuntimeTransactionLog::at_runtimeInfoChanged, Qt::DirectConnection);
}

WmRuntimeTransactionLog::~WmRuntimeTransactionLog()
{
    // QObject's own destructor would disconnect only after the maps and the mutex are gone, so the
    // signals are cut off here first.
    disconnect(m_addedConnection);
    disconnect(m_changedConnection);
}

WmTranStateKey WmRuntimeTransactionLog::keyOf(const ApiRuntimeData& data)
{
    return WmTranStateKey(data.peer.id, data.peer.instanceId);
}

bool WmRuntimeTransactionLog::storeNoLock(const ApiRuntimeData& data)
{
    // No version comparison: the bus tests contains() first for received data, and the
    // runtime-information manager's own changes always win.
    const WmTranStateKey key = keyOf(data);
    // With 20000 entries, a known key is still updated and a new instance of another peer is
    // refused, while this server's own peer id may add entry 20001.
    if (m_state.size() >= size_t(kMaxPeerInstances) && m_state.count(key) == 0
        && data.peer.id != WmCommonModule::instance()->moduleGUID())
    {
        m_full.refused(data.peer.id);
        return false;
    }
    m_state[key] = data.version;
    m_data[key] = data;
    return true;
}

void WmRuntimeTransactionLog::at_runtimeInfoChanged(const WmPeerRuntimeInfo& runtimeInfo)
{
    QMutexLocker lock(&m_mutex);
    storeNoLock(runtimeInfo.data);
}

ErrorCode WmRuntimeTransactionLog::saveTransaction(const RuntimeTransaction& tran)
{
    QMutexLocker lock(&m_mutex);
    return storeNoLock(tran.params) ? ErrorCode::ok : ErrorCode::failure;
}

bool WmRuntimeTransactionLog::contains(const RuntimeTransaction& tran) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_state.find(keyOf(tran.params));
    // Stored 5 against a received 5 answers true, against 6 false. An unknown instance at version
    // 0 also counts as contained.
    const qint32 stored = it == m_state.end() ? 0 : it->second;
    return stored >= tran.params.version;
}

bool WmRuntimeTransactionLog::contains(const WmTranState& state) const
{
    QMutexLocker lock(&m_mutex);
    // One older or absent entry decides; an empty state is contained in any log.
    for (const auto& [key, version]: state)
    {
        const auto it = m_state.find(key);
        const qint32 stored = it == m_state.end() ? 0 : it->second;
        if (stored < version)
            return false;
    }
    return true;
}

WmTranState WmRuntimeTransactionLog::getTransactionsState() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

ErrorCode WmRuntimeTransactionLog::getTransactionsAfter(const WmTranState& state,
    QList<RuntimeTransaction>& result) const
{
    QMutexLocker lock(&m_mutex);
    for (const auto& [key, data]: m_data)
    {
        const auto given = state.find(keyOf(data));
        // Stored version 3 is appended when the state has 2 or lacks the key, and left out when it
        // has 3.
        if (data.version > (given == state.end() ? 0 : given->second))
            result.append(RuntimeTransaction(ApiCommand::runtimeInfoChanged, data));
    }
    return ErrorCode::ok;
}

void WmRuntimeTransactionLog::clearRuntimeData()
{
    QMutexLocker lock(&m_mutex);
    m_state.clear();
    m_data.clear();
}

void WmRuntimeTransactionLog::clearRuntimeData(const WmUuid& peerId)
{
    QMutexLocker lock(&m_mutex);
    // All keys of one peer are adjacent, from (peer id, null id) on.
    auto it = m_state.lower_bound(WmTranStateKey(peerId, WmUuid()));
    while (it != m_state.end() && it->first.peerID == peerId)
    {
        // The data entry goes first: its key is read through the iterator, which the next erase
        // invalidates.
        m_data.erase(it->first);
        it = m_state.erase(it);
    }
}

void WmRuntimeTransactionLog::clearOldRuntimeData(const WmTranStateKey& key)
{
    QMutexLocker lock(&m_mutex);
    bool currentFound = false;
    bool removed = false;
    auto it = m_state.lower_bound(WmTranStateKey(key.peerID, WmUuid()));
    while (it != m_state.end() && it->first.peerID == key.peerID)
    {
        if (it->first.dbID == key.dbID)
        {
            currentFound = true;
            ++it;
            continue;
        }
        m_data.erase(it->first);
        it = m_state.erase(it);
        removed = true;
    }
    // currentFound ensures the key is in both maps, so operator[] finds its data and inserts no
    // blank entry.
    if (currentFound && removed)
        emit runtimeDataUpdated(RuntimeTransaction(ApiCommand::runtimeInfoChanged, m_data[key]));
}

} // namespace ec2
