// The time in use and the local priority key: the rule that accepts a higher-ranked time,
// the primary time server's choice, forgetting the time, and the key and offset kept in the
// database.
#include "time_synchronization_manager.h"

#include "time_synchronization_manager_internal.h"

#include "clock_arithmetic.h"
#include "database/db_manager.h"
#include "base/ec2_thread_pool.h"

#include "common/host/wm_runtime_info_manager.h"

#include <algorithm>

namespace ec2 {

namespace {

const QByteArray kTimePriorityKeyParam("time_priority_key");
const QByteArray kTimeDeltaParam("sync_time_delta");

} // namespace

TimeSynchronizationManager::Verdict TimeSynchronizationManager::remotePeerTimeSyncUpdate(Lock* lock,
    const WmUuid& peerId, qint64 localMonotonic, qint64 remoteSyncTime, const TimePriorityKey& remoteKey,
    qint64 errorMs, const QString& caller)
{
    const TimePriorityKey usedKey = m_usedTimeSyncInfo.timePriorityKey;
    const auto describe = [&]()
    {
        return QStringLiteral("Received sync time update from peer %1, peer's sync time (%2), peer's time priority key "
            "0x%3. Local peer id %4, used priority key 0x%5")
            .arg(peerId.toString(), isoDate(remoteSyncTime), hex(remoteKey.toUInt64()), m_localPeerId.toString(),
                hex(usedKey.toUInt64()));
    };
    if (WmLog::enabled(WmLog::MainChannel, WmLog::Verbose))
        log(WmLog::Verbose, describe());

    const qint64 limit = std::max<qint64>(2 * std::clamp<qint64>(errorMs, 0, kInternetErrorMs * 1000), 100);
    // Both compared where the peer's time is valid.
    const qint64 ahead = saturatingSub(remoteSyncTime, m_usedTimeSyncInfo.syncTimeAt(localMonotonic));
    bool tieBreak = false;
    if (remoteKey == usedKey)
    {
        // Both run the same source. A time behind this one beyond the bound is a statement
        // that arrived late, not a clock that drifted (the bound covers every delay the
        // exchange measured), and taking it would move the time back; one ahead beyond it is
        // a drift, and this peer gives way, so that the time only ever moves forward between
        // equal keys.
        if (ahead > -limit && ahead < limit)
        {
            if (peerId != m_localPeerId)
                markOnSystemTime(peerId);
            return Verdict::inStep;
        }
        if (ahead < 0)
        {
            if (WmLog::enabled(WmLog::MainChannel, WmLog::Debug))
            {
                log(WmLog::Debug, describe() + QStringLiteral(". %1 ms behind, beyond the bound of %2 ms: late, "
                    "ignored").arg(-ahead).arg(limit));
            }
            return Verdict::late;
        }
        if (peerId == m_localPeerId)
            return Verdict::inStep; // this peer's own source
        tieBreak = true;
    }
    else if (!(remoteKey > usedKey))
    {
        return Verdict::outranked;
    }
    const bool vouched = isVouchedKey(remoteKey, ahead, limit);
    const QString from = caller.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(caller);
    // Beyond the bound, one peer's word moves no server that runs on the system's time: a
    // clock that is far off, or a statement made up under an administrator's login, would
    // take every server with it, for good. A tie-break between holders of one source (the
    // key in use, or one step above it as a peer that gave way raised it) corrects a drift:
    // it never joins a new server to a time either.
    const bool drift = tieBreak || remoteKey == raisedKey(usedKey);
    if (m_peerType == int(Wm::PeerType::server) && (m_onSystemTime || drift)
        && distance(ahead, 0) > kMaxUnbackedStepMs && (drift || !vouched || !isBackingKey(remoteKey)))
    {
        // One pass of arg(): the caller's login is the user's text.
        log(WmLog::Critical, QStringLiteral("Not taking the time of peer %1%2: a step of %3 ms, beyond the bound of "
            "%4 ms for a step that neither internet time nor the chosen primary time server backs; its key 0x%5%6")
            .arg(peerId.toString(), from, QString::number(ahead), QString::number(kMaxUnbackedStepMs),
                hex(remoteKey.toUInt64()), vouched ? QString() : QStringLiteral(" is none its maker is known to have")));
        return Verdict::refused;
    }
    if (!vouched)
    {
        log(WmLog::Warning, QStringLiteral("Not taking the time of peer %1%2: its key 0x%3 is none its maker is known "
            "to have").arg(peerId.toString(), from, hex(remoteKey.toUInt64())));
        return Verdict::refused;
    }
    if (WmLog::enabled(WmLog::MainChannel, WmLog::Info))
    {
        log(WmLog::Info, describe() + QStringLiteral(". Accepting peer's synchronized time (within %1 ms)")
            .arg(std::clamp<qint64>(errorMs, 0, kInternetErrorMs) / 2));
    }

    m_usedTimeSyncInfo = TimeSyncInfo(localMonotonic, remoteSyncTime, remoteKey);
    if (tieBreak)
    {
        ++m_usedTimeSyncInfo.timePriorityKey.sequence; // wraps modulo 65536
        if (m_usedTimeSyncInfo.timePriorityKey.seed == m_localTimePriorityKey.seed)
            m_localTimePriorityKey.sequence = m_usedTimeSyncInfo.timePriorityKey.sequence;
    }
    m_timeSynchronized = true;
    m_onSystemTime = true;
    saveMiscParamLater(kTimeDeltaParam, QByteArray::number(saturatingSub(systemTime(), getSyncTimeNonSafe())));
    if (m_peerType == int(Wm::PeerType::server))
        rearmBroadcastNow();
    emitTimeChanged(lock, getSyncTimeNonSafe());
    syncTimeWithAllKnownServers();
    return tieBreak ? Verdict::tieBreak : Verdict::accepted;
}

TimePriorityKey TimeSynchronizationManager::raisedKey(TimePriorityKey key)
{
    ++key.sequence;
    return key;
}

bool TimeSynchronizationManager::isVouchedKey(const TimePriorityKey& key, qint64 aheadMs, qint64 limitMs) const
{
    const TimePriorityKey& used = m_usedTimeSyncInfo.timePriorityKey;
    if (key == used || key == m_localTimePriorityKey)
        return true;
    // A peer that gave way to a drift on this peer's source raised the sequence of the key:
    // it did so for a time ahead of its own, so a time behind under it is no such statement.
    if (key == raisedKey(used))
        return aheadMs > -limitMs;
    return m_knownKeys.makerVouchesFor(key);
}

bool TimeSynchronizationManager::isBackingKey(const TimePriorityKey& key) const
{
    if (!key.hasFlag(TimePriorityKey::peerSyncedWithInternet) && !key.hasFlag(TimePriorityKey::peerIsPrimaryTimeServer))
        return false;
    return key == m_localTimePriorityKey || m_knownKeys.makerVouchesFor(key);
}

void TimeSynchronizationManager::markOnSystemTime(const WmUuid& peerId)
{
    if (m_onSystemTime)
        return;
    m_onSystemTime = true;
    log(WmLog::Info, QStringLiteral("Peer %1 runs on this peer's time, the system's time from now on: a step beyond %2 "
        "ms is taken only for internet time or the chosen primary time server").arg(peerId.toString())
        .arg(kMaxUnbackedStepMs));
    // Stored as a time taken is, so that a restart keeps it and still holds the bound.
    saveMiscParamLater(kTimeDeltaParam, QByteArray::number(saturatingSub(systemTime(), getSyncTimeNonSafe())));
}

void TimeSynchronizationManager::emitTimeChanged(Lock* lock, qint64 syncTime)
{
    lock->unlock();
    {
        const Emission emission = countEmission();
        emit timeChanged(syncTime);
    }
    lock->relock();
}

void TimeSynchronizationManager::saveMiscParamLater(const QByteArray& name, const QByteArray& value)
{
    WmDbManager* db = WmDbManager::instance();
    if (!db || !db->isInitialized())
        return;
    Ec2ThreadPool::run([name, value]()
        {
            if (WmDbManager* db = WmDbManager::instance())
                db->saveMiscParam(name, value);
        });
}

void TimeSynchronizationManager::handleLocalTimePriorityKeyChange()
{
    saveMiscParamLater(kTimePriorityKeyParam, QByteArray::number(m_localTimePriorityKey.toUInt64()));
}

void TimeSynchronizationManager::publishLocalKeyIfChanged(Lock* lock, quint64 keyBefore)
{
    if (m_localTimePriorityKey.toUInt64() == keyBefore)
        return;
    handleLocalTimePriorityKeyChange();
    // The peers hear the new key from this server itself at once: a time stated under it
    // counts only once they know it (known_time_keys.h).
    if (m_peerType == int(Wm::PeerType::server))
        rearmBroadcastNow();
    lock->unlock();
    updateRuntimeInfoPriority();
}

void TimeSynchronizationManager::peerRuntimeInfoReceived(const ApiRuntimeData& data)
{
    if (data.peer.peerType != Wm::PeerType::server)
        return;
    QMutexLocker lock(&m_mutex);
    m_knownKeys.noteOwnKey(data.peer.id, TimePriorityKey::fromValue(data.serverTimePriority));
}

void TimeSynchronizationManager::updateRuntimeInfoPriority()
{
    WmRuntimeInfoManager* runtimeInfo = WmRuntimeInfoManager::instance();
    if (!runtimeInfo)
        return;
    // The key is read within the change: of two changes of the key made at once, the
    // later one's key is the one published last.
    runtimeInfo->changeLocalItem([this](WmPeerRuntimeInfo* info)
        {
            // Before the host published the entry there is none to change (an empty
            // one would read as a server's): the host publishes the key then.
            if (info->uuid.isNull() || info->data.peer.peerType != Wm::PeerType::server)
                return false;
            const quint64 key = localTimePriorityKey().toUInt64();
            if (info->data.serverTimePriority == key)
                return false;
            info->data.serverTimePriority = key;
            return true;
        });
}

void TimeSynchronizationManager::forgetSynchronizedTimeNonSafe()
{
    m_localSystemTimeBase = kUnsetBase;
    m_peerSystemTimes.clear();
    m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
    ++m_localTimePriorityKey.sequence;
    m_timeSynchronized = false;
    m_onSystemTime = false;
    m_usedTimeSyncInfo = TimeSyncInfo(m_monotonicClock.elapsed(), currentMSecsSinceEpoch(), m_localTimePriorityKey);
    m_systemClockOffset = saturatingSub(systemTime(), m_monotonicClock.elapsed());
    handleLocalTimePriorityKeyChange();
}

void TimeSynchronizationManager::forgetSynchronizedTime()
{
    QMutexLocker lock(&m_mutex);
    forgetSynchronizedTimeNonSafe();
}

void TimeSynchronizationManager::forceTimeResync()
{
    qint64 syncTime = 0;
    {
        QMutexLocker lock(&m_mutex);
        forgetSynchronizedTimeNonSafe();
        syncTimeWithAllKnownServers();
        syncTime = getSyncTimeNonSafe();
    }
    {
        const Emission emission = countEmission();
        emit timeChanged(syncTime);
    }
    QMutexLocker lock(&m_mutex);
    if (!m_terminated && m_broadcastSysTimeTaskId)
        TimerManager::instance()->modifyTimerDelay(m_broadcastSysTimeTaskId, 0);
}

void TimeSynchronizationManager::primaryTimeServerChanged(const WmTransaction<ApiIdData>& transaction)
{
    QMutexLocker lock(&m_mutex);
    const quint64 keyBefore = m_localTimePriorityKey.toUInt64();
    log(WmLog::Debug, QStringLiteral("Received primary time server change transaction. new peer %1, local peer %2")
        .arg(transaction.params.id.toString(), m_localPeerId.toString()));
    if (transaction.params.id != m_localPeerId)
    {
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerIsPrimaryTimeServer, false);
    }
    else
    {
        const bool wasOnLocalKey = m_usedTimeSyncInfo.timePriorityKey == m_localTimePriorityKey;
        m_localTimePriorityKey.sequence = quint16(m_usedTimeSyncInfo.timePriorityKey.sequence + 1);
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerIsPrimaryTimeServer);
        if (m_localTimePriorityKey > m_usedTimeSyncInfo.timePriorityKey)
        {
            m_usedTimeSyncInfo =
                TimeSyncInfo(m_monotonicClock.elapsed(), currentMSecsSinceEpoch(), m_localTimePriorityKey);
            m_systemClockOffset = saturatingSub(systemTime(), m_monotonicClock.elapsed());
            log(WmLog::Info, QStringLiteral("Received primary time server change transaction. New synchronized time "
                "%1, new priority key 0x%2").arg(isoDate(m_usedTimeSyncInfo.syncTime), hex(m_localTimePriorityKey.toUInt64())));
            m_timeSynchronized = true;
            m_onSystemTime = true;
            saveMiscParamLater(kTimeDeltaParam, "0");
            if (!wasOnLocalKey)
            {
                rearmBroadcastNow();
                emitTimeChanged(&lock, getSyncTimeNonSafe());
            }
            syncTimeWithAllKnownServers();
        }
    }
    publishLocalKeyIfChanged(&lock, keyBefore);
}

void TimeSynchronizationManager::onDbManagerInitialized()
{
    WmDbManager* db = WmDbManager::instance();
    if (!db)
        return;
    // The database is read before the mutex and written after it: a writer holds the
    // database lock while it reads this clock for a stamp, so the mutex is never held
    // across a database call.
    QByteArray storedKey;
    const bool hasStoredKey = db->readMiscParam(kTimePriorityKeyParam, &storedKey);
    QByteArray deltaToStore;
    {
        QMutexLocker lock(&m_mutex);
        if (hasStoredKey)
        {
            const TimePriorityKey stored = TimePriorityKey::fromValue(storedKey.toULongLong());
            if (stored.sequence > m_localTimePriorityKey.sequence)
                m_localTimePriorityKey.sequence = stored.sequence;
            if (stored.hasFlag(TimePriorityKey::peerIsPrimaryTimeServer))
                m_localTimePriorityKey.setFlag(TimePriorityKey::peerIsPrimaryTimeServer);
            ApiPeerSystemTimeData own;
            own.peerID = m_localPeerId;
            own.timePriorityKey = m_localTimePriorityKey.toUInt64();
            own.systemTime = systemTime();
            peerSystemTimeReceivedNonSafe(own);
            log(WmLog::Warning, QStringLiteral("Successfully restored time priority key %1 from DB")
                .arg(storedKey.toULongLong()));
        }
        // The stored offset was restored when the database opened (onDbManagerOpened).
        if (m_timeSynchronized)
            deltaToStore = QByteArray::number(saturatingSub(systemTime(), getSyncTimeNonSafe()));
    }
    if (!deltaToStore.isEmpty())
        db->saveMiscParam(kTimeDeltaParam, deltaToStore);
    updateRuntimeInfoPriority();
}

void TimeSynchronizationManager::onDbManagerOpened()
{
    // Before the start-up stamps anything: a server whose own clock is far from the system's
    // time stamps its first changes in the system's time, not in its own.
    WmDbManager* db = WmDbManager::instance();
    QByteArray value;
    if (!db || !db->readMiscParam(kTimeDeltaParam, &value))
        return;
    QMutexLocker lock(&m_mutex);
    if (!m_timeSynchronized)
        restoreTimeDelta(value);
}

void TimeSynchronizationManager::restoreTimeDelta(const QByteArray& value)
{
    // The local clock minus the synchronised time, as stored by an earlier run; an offset
    // that no two clocks could have is no statement about either.
    bool ok = false;
    const qint64 delta = value.toLongLong(&ok);
    const qint64 syncTime = saturatingSub(systemTime(), delta);
    if (!ok || !isPlausibleOffsetMs(delta) || !isPlausibleTimeMs(syncTime))
    {
        log(WmLog::Warning, QStringLiteral("Ignoring the stored synchronized time delta \"%1\": no two clocks differ so")
            .arg(QString::fromLatin1(value.left(kMaxLoggedValueBytes))));
        return;
    }
    m_usedTimeSyncInfo.monotonicClockValue = m_monotonicClock.elapsed();
    m_usedTimeSyncInfo.syncTime = syncTime;
    m_onSystemTime = true;
    log(WmLog::Info, QStringLiteral("Successfully restored synchronized time %1 (delta %2) from DB")
        .arg(isoDate(m_usedTimeSyncInfo.syncTime)).arg(delta));
}

} // namespace ec2
