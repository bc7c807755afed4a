// Operating-system times: the watch on this peer's clock, the broadcast of its own system
// time, the table of times peers report, and the clients' check for a tie between servers.
#include "time_synchronization_manager.h"

#include "time_synchronization_manager_internal.h"

#include "clock_arithmetic.h"

namespace ec2 {

namespace {

constexpr int kBroadcastPeriodMs = 600000;
constexpr qint64 kMaxSystemTimeDriftMs = 10000;

} // namespace

void TimeSynchronizationManager::checkSystemTimeForChange()
{
    bool resync = false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_terminated)
            return;
        // A change of the system clock shows against the monotonic clock. It is measured
        // from the reading taken when this peer last took its time from the system clock,
        // not from the previous check, so that small steps and slow drift add up. Comparing
        // the system clock with the synchronised time instead would also take a time
        // restored from the database (or any accepted offset) for a changed clock.
        const qint64 offset = saturatingSub(systemTime(), m_monotonicClock.elapsed());
        const bool onOwnTime = m_usedTimeSyncInfo.timePriorityKey == m_localTimePriorityKey;
        if (!onOwnTime || m_localTimePriorityKey.hasFlag(TimePriorityKey::peerSyncedWithInternet))
        {
            // The system clock is not what this peer runs on: its changes until now are
            // none of the watch's business.
            m_systemClockOffset = offset;
            return;
        }
        resync = distance(offset, m_systemClockOffset) > kMaxSystemTimeDriftMs;
    }
    if (resync)
        forceTimeResync();
}

void TimeSynchronizationManager::systemTimeCheckTask()
{
    checkSystemTimeForChange();
    QMutexLocker lock(&m_mutex);
    if (m_terminated)
        return;
    m_systemTimeCheckTaskId = TimerManager::instance()->addTimer(
        task([this](TimerManager::TimerId) { systemTimeCheckTask(); }), kSystemTimeCheckPeriodMs);
}

void TimeSynchronizationManager::broadcastLocalSystemTime(TimerManager::TimerId id)
{
    WmTransaction<ApiPeerSystemTimeData> tran(ApiCommand::broadcastPeerSystemTime);
    {
        QMutexLocker lock(&m_mutex);
        if (id != m_broadcastSysTimeTaskId || m_terminated)
            return;
        m_broadcastSysTimeTaskId = TimerManager::instance()->addTimer(
            task([this](TimerManager::TimerId next) { broadcastLocalSystemTime(next); }), kBroadcastPeriodMs);
        tran.peerID = m_localPeerId;
        tran.params.peerID = m_localPeerId;
        tran.params.timePriorityKey = m_localTimePriorityKey.toUInt64();
        tran.params.systemTime = systemTime();
    }
    log(WmLog::Verbose, QStringLiteral("Broadcasting local system time. peer %1, system time time (%2), local time "
        "priority key 0x%3").arg(tran.params.peerID.toString(), isoDate(tran.params.systemTime),
        hex(tran.params.timePriorityKey)));
    peerSystemTimeReceived(tran);
    sendThroughBus(tran);
}

bool TimeSynchronizationManager::peerSystemTimeReceivedNonSafe(const ApiPeerSystemTimeData& data)
{
    if (!m_peerSystemTimes.store(data, m_monotonicClock.elapsed()))
    {
        log(WmLog::Warning, QStringLiteral("Ignoring the system time %1 reported for peer %2: no clock reads it")
            .arg(data.systemTime).arg(data.peerID.toString()));
        return false;
    }
    log(WmLog::Verbose, QStringLiteral("Received peer %1 system time (%2), peer time priority key 0x%3")
        .arg(data.peerID.toString(), isoDate(data.systemTime), hex(data.timePriorityKey)));
    // A server reports its own key (the bus takes the report only from its route).
    m_knownKeys.noteOwnKey(data.peerID, TimePriorityKey::fromValue(data.timePriorityKey));
    return true;
}

void TimeSynchronizationManager::storePeerSystemTime(const ApiPeerSystemTimeData& data)
{
    qint64 syncTime = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (!peerSystemTimeReceivedNonSafe(data))
            return;
        syncTime = getSyncTimeNonSafe();
    }
    const Emission emission = countEmission();
    emit peerTimeChanged(data.peerID, syncTime, data.systemTime);
}

void TimeSynchronizationManager::peerSystemTimeReceived(const WmTransaction<ApiPeerSystemTimeData>& transaction)
{
    storePeerSystemTime(transaction.params);
}

void TimeSynchronizationManager::knownPeersSystemTimeReceived(
    const WmTransaction<ApiPeerSystemTimeDataList>& transaction)
{
    for (const ApiPeerSystemTimeData& data: transaction.params)
        storePeerSystemTime(data);
}

ApiPeerSystemTimeDataList TimeSynchronizationManager::getKnownPeersSystemTime() const
{
    QMutexLocker lock(&m_mutex);
    return m_peerSystemTimes.reportsAt(m_monotonicClock.elapsed());
}

WmPeerTimeInfoList TimeSynchronizationManager::getPeerTimeInfoList() const
{
    QMutexLocker lock(&m_mutex);
    return m_peerSystemTimes.timeInfoAt(m_monotonicClock.elapsed());
}

void TimeSynchronizationManager::checkIfManualTimeServerSelectionIsRequired(TimerManager::TimerId id)
{
    QMutexLocker lock(&m_mutex);
    if (m_terminated)
        return;
    if (m_manualSelectionCheckTaskId && m_manualSelectionCheckTaskId != id)
    {
        // Called while a check is pending: that one stays the only one.
        TimerManager::instance()->modifyTimerDelay(m_manualSelectionCheckTaskId, kManualSelectionCheckPeriodMs);
    }
    else
    {
        m_manualSelectionCheckTaskId = TimerManager::instance()->addTimer(
            task([this](TimerManager::TimerId next) { checkIfManualTimeServerSelectionIsRequired(next); }),
            kManualSelectionCheckPeriodMs);
    }
    if (m_usedTimeSyncInfo.timePriorityKey.hasFlag(TimePriorityKey::peerSyncedWithInternet)
        || m_localTimePriorityKey.hasFlag(TimePriorityKey::peerSyncedWithInternet)
        || !m_peerSystemTimes.serversTieWithoutInternetTime())
    {
        return;
    }
    lock.unlock();
    const Emission emission = countEmission();
    emit primaryTimeServerSelectionRequired();
}

} // namespace ec2
