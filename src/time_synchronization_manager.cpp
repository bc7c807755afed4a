/*
 * Keeps a synchronised time across connected peers. A time travels with a priority key, and a peer
 * takes over a time whose key is greater than the one in use, then advances it by its monotonic
 * clock. start() arms the timers and hooks the message bus; answers from peers and from internet
 * servers both end in remotePeerTimeSyncUpdate, which accepts or refuses them, saves the offset
 * and announces the change. m_mutex guards the shared state: methods ending in NonSafe expect it
 * held, while signals are emitted and timers joined with it released, because slots and callbacks
 * lock it.
 */
#include "time_synchronization_manager.h"

#include "clock_arithmetic.h"
#include "database/db_manager.h"
#include "ec2_thread_pool.h"
#include "internet_time_fetcher.h"
#include "rest/time_sync_rest_handler.h"
#include "settings.h"
#include "transaction/transaction_message_bus.h"
#include "transaction/transaction_transport.h"

#include "common/http/wm_stream_socket.h"
#include "common/wm_common_module.h"
#include "common/wm_log.h"
#include "common/wm_protocol_constants.h"
#include "common/wm_runtime_info_manager.h"
#include "common/wm_sync_time.h"

#include <QtCore/QDateTime>
#include <QtCore/QUrl>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace ec2 {

namespace {

constexpr int kPeerSyncPeriodMs = 600000;
constexpr int kBroadcastPeriodMs = 600000;
constexpr int kManualSelectionCheckPeriodMs = 600000;
constexpr int kSystemTimeCheckPeriodMs = 10000;
constexpr qint64 kMaxSystemTimeDriftMs = 10000;
// Error assumed for an internet answer. remotePeerTimeSyncUpdate doubles it, so under an unchanged
// key an answer less than 40000 ms from the time in use changes nothing.
constexpr qint64 kInternetErrorMs = 20000;
constexpr qint64 kInternetSequenceRaiseMs = 20000;
constexpr qint64 kInternetBaseShiftMs = 10000;
// Failures in a row that are tolerated: the 16th takes the internet flag off the local key.
constexpr int kMaxInternetFailures = 15;
constexpr quint32 kMaxRttMs = 10000;
constexpr quint32 kReplacementRttMs = 1000;
constexpr int kInternetTimeoutMs = 60000;
// Marks that no internet answer has set a time base; currentMSecsSinceEpoch then reads the system
// clock.
constexpr qint64 kUnsetBase = std::numeric_limits<qint64>::min();
// Peers this one asks for their time: one per server it opened a transaction connection
// to, each with a timer and an HTTP client. The peer on the other end names itself, so the
// table is bounded; a system holds far fewer servers than this.
constexpr size_t kMaxTimeSyncPeers = 1024;
// At most this much of a value a peer sent goes into a log line.
constexpr int kMaxLoggedValueBytes = 100;

const QByteArray kTimePriorityKeyParam("time_priority_key");
// Stored as a decimal number of ms: the system clock minus the synchronised time, so a positive
// value means that the system clock is ahead.
const QByteArray kTimeDeltaParam("sync_time_delta");
const char kInternetTimeServersVariable[] = "TRELLIS_INTERNET_TIME_SERVERS";
// For tests of several servers on one machine: each reads the operating-system clock
// shifted by this many ms, as if the machines' clocks differed.
const char kTestClockOffsetVariable[] = "TRELLIS_TEST_CLOCK_OFFSET_MS";
const QString kDefaultInternetTimeServers = QStringLiteral("time.nist.gov,time-a.nist.gov");

const QString kLogPrefix = QStringLiteral("TimeSynchronizationManager. ");

void log(int level, const QString& text)
{
    WM_LOG(WmLog::MainChannel, level, kLogPrefix + text);
}

QString isoDate(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(Qt::ISODateWithMs);
}

QString hex(quint64 value)
{
    return QString::number(value, 16);
}

// A delay in ms for the timer manager, from 64-bit arithmetic, clamped into int.
int clampDelay(quint64 ms)
{
    return int(std::min<quint64>(ms, quint64(std::numeric_limits<int>::max())));
}

qint64 distance(qint64 a, qint64 b)
{
    // Both come from clocks in ms since the epoch; far from overflow, but a peer's value
    // is whatever it sent.
    const qint64 d = qint64(quint64(a) - quint64(b));
    // The smallest qint64 has no positive counterpart, so std::abs of it would be undefined; the
    // largest value is returned instead.
    return d == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max() : std::abs(d);
}

// A valid setting wins over the environment, and the environment over the built-in names. Names
// are trimmed and blank ones dropped: "a, ,b " gives "a" and "b". The list may come back empty.
QStringList internetTimeServers()
{
    const Settings* settings = Settings::instance();
    const QVariant value = settings ? settings->value(params::internetTimeServers) : QVariant();
    // Without the setting: the built-in servers, unless the environment names others (the
    // test runs name none, so that nothing leaves the machine).
    QString text = kDefaultInternetTimeServers;
    if (value.isValid())
        text = value.toString();
    else if (qEnvironmentVariableIsSet(kInternetTimeServersVariable))
        text = qEnvironmentVariable(kInternetTimeServersVariable);
    QStringList servers;
    for (const QString& server: text.split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
        if (!server.trimmed().isEmpty())
            servers.append(server.trimmed());
    }
    return servers;
}

// The default port of the URL's scheme when it names none.
quint16 portOf(const QUrl& url)
{
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return quint16(url.port(secure ? 443 : 80));
}

// At most ten years either way, so that no sum with it overflows.
qint64 testClockOffsetMs()
{
    // 3660 days, or 316224000000 ms. The LL on the first factor makes the whole product 64-bit; in
    // int it would overflow.
    constexpr qint64 kLimit = 10LL * 366 * 24 * 3600 * 1000;
    if (!qEnvironmentVariableIsSet(kTestClockOffsetVariable))
        return 0;
    bool ok = false;
    const qint64 value = qEnvironmentVariable(kTestClockOffsetVariable).trimmed().toLongLong(&ok);
    if (!ok || value < -kLimit || value > kLimit)
    {
        log(WmLog::Warning, QStringLiteral("%1 is not a number of ms within ten years: ignored")
            .arg(QLatin1String(kTestClockOffsetVariable)));
        return 0;
    }
    if (value != 0)
    {
        log(WmLog::Warning, QStringLiteral("the operating-system clock is read shifted by %1 ms (%2)")
            .arg(value).arg(QLatin1String(kTestClockOffsetVariable)));
    }
    return value;
}

} // namespace

// The test offset is read once, here, and captured by the clock, so a later change of the
// environment has no effect on this object.
TimeSynchronizationManager::TimeSynchronizationManager(int peerType):
    m_peerType(peerType),
    m_systemClock([offset = testClockOffsetMs()] { return QDateTime::currentMSecsSinceEpoch() + offset; }),
    m_localPeerId(WmCommonModule::instance()->moduleGUID())
{
    m_serverPeerCheck = &TimeSynchronizationManager::busHasDirectServerPeer;
    m_peerSystemTimes.setKeptPeer(m_localPeerId);
}

// The time source is detached first: taking its mutex waits for a getSyncTime call in progress,
// and later readers fall back to the system clock instead of reaching a destroyed manager. The
// timers, clients and fetcher, whose callbacks use this object, are stopped after that.
TimeSynchronizationManager::~TimeSynchronizationManager()
{
    {
        QMutexLocker lock(&m_syncTimeSource->mutex);
        m_syncTimeSource->manager = nullptr;
    }
    pleaseStop();
    // The contexts are moved out under the mutex but stopped and destroyed without it, since timer
    // callbacks and client signals lock it themselves.
    std::map<WmUuid, PeerContext, WmUuidQtLess> contexts;
    {
        QMutexLocker lock(&m_mutex);
        contexts.swap(m_peersToSendTimeSyncTo);
    }
    for (auto& [id, context]: contexts)
    {
        if (context.client)
            context.client->pleaseStopSync();
    }
    contexts.clear();
    m_internetTimeFetcher.reset();
}

void TimeSynchronizationManager::setSystemClock(SystemClock clock)
{
    QMutexLocker lock(&m_mutex);
    m_systemClock = std::move(clock);
}

// To be called before start(): the seed of the local key is computed there from the id and is not
// recomputed here.
void TimeSynchronizationManager::setLocalPeerId(const WmUuid& id)
{
    QMutexLocker lock(&m_mutex);
    m_localPeerId = id;
    m_peerSystemTimes.setKeptPeer(id);
}

void TimeSynchronizationManager::setServerPeerCheck(ServerPeerCheck check)
{
    QMutexLocker lock(&m_mutex);
    m_serverPeerCheck = std::move(check);
}

// start() creates its own fetcher on a server only when none is set, so a replacement belongs
// before start().
void TimeSynchronizationManager::setInternetTimeFetcher(std::unique_ptr<InternetTimeFetcher> fetcher)
{
    QMutexLocker lock(&m_mutex);
    m_internetTimeFetcher = std::move(fetcher);
}

// Runs once, and not at all after pleaseStop. Every peer starts on its own clock under its own
// key; a server then broadcasts its time, asks the internet and watches its system clock, while a
// client just checks whether a time server has to be chosen.
void TimeSynchronizationManager::start()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_started || m_terminated)
            return;
        m_started = true;
        if (m_peerType == int(Wm::PeerType::server))
            m_localTimePriorityKey.setFlag(TimePriorityKey::peerIsServer);
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerStarted);
        m_localTimePriorityKey.seed = TimePriorityKey::seedOf(m_localPeerId.toByteArray());
        if (QElapsedTimer::isMonotonic())
            m_localTimePriorityKey.setFlag(TimePriorityKey::peerHasMonotonicClock);
        m_monotonicClock.restart();
        // The monotonic clock was restarted a line above, so 0 is its reading for this time. For
        // the same reason m_systemClockOffset is the plain system time: nothing has elapsed to
        // subtract.
        m_usedTimeSyncInfo = TimeSyncInfo(0, currentMSecsSinceEpoch(), m_localTimePriorityKey);
        m_systemClockOffset = systemTime();
    }
    if (WmDbManager* db = WmDbManager::instance())
    {
        connect(db, &WmDbManager::initialized, this, &TimeSynchronizationManager::onDbManagerInitialized,
            Qt::DirectConnection);
    }
    connectToBus();
    installSyncTimeSource();

    // Held while the timers are added and their ids stored. A timer with delay 0 may fire at once,
    // but its callback waits for this mutex and so finds its own id in the member; otherwise
    // broadcastLocalSystemTime would take itself for a superseded timer and return.
    QMutexLocker lock(&m_mutex);
    TimerManager* timers = TimerManager::instance();
    if (m_peerType != int(Wm::PeerType::server))
    {
        m_manualSelectionCheckTaskId = timers->addTimer(
            task([this](TimerManager::TimerId id) { checkIfManualTimeServerSelectionIsRequired(id); }),
            kManualSelectionCheckPeriodMs);
        return;
    }
    m_broadcastSysTimeTaskId =
        timers->addTimer(task([this](TimerManager::TimerId id) { broadcastLocalSystemTime(id); }), 0);
    if (!m_internetTimeFetcher)
        m_internetTimeFetcher = std::make_unique<Rfc868TimeFetcher>(&internetTimeServers, kInternetTimeoutMs);
    addInternetTimeSynchronizationTask();
    m_systemTimeCheckTaskId =
        timers->addTimer(task([this](TimerManager::TimerId) { systemTimeCheckTask(); }), kSystemTimeCheckPeriodMs);
}

// Sets the flag that keeps new callbacks from starting, joins the timers, waits for callbacks
// already running and then stops the fetcher. It must not be called from a callback wrapped by
// task(): that callback is counted as running, so the wait would not end.
void TimeSynchronizationManager::pleaseStop()
{
    TimerManager::TimerId ids[4];
    {
        QMutexLocker lock(&m_mutex);
        // The fetcher stays in place until destruction, so on a server a repeated call passes this
        // check. It then finds zero ids, waits for running tasks and stops the fetcher once more.
        if (m_terminated && !m_broadcastSysTimeTaskId && !m_manualSelectionCheckTaskId && !m_internetSyncTaskId
            && !m_systemTimeCheckTaskId && !m_internetTimeFetcher)
        {
            return;
        }
        m_terminated = true;
        m_started = false;
        // The ids are swapped for 0 so that a timer is joined by one call alone. The joins come
        // after the mutex is released, because a callback being waited for may itself need it.
        ids[0] = std::exchange(m_broadcastSysTimeTaskId, 0);
        ids[1] = std::exchange(m_manualSelectionCheckTaskId, 0);
        ids[2] = std::exchange(m_internetSyncTaskId, 0);
        ids[3] = std::exchange(m_systemTimeCheckTaskId, 0);
    }
    for (TimerManager::TimerId id: ids)
    {
        if (id)
            TimerManager::instance()->joinAndDeleteTimer(id);
    }
    {
        // A callback of a superseded timer id may still run: none outlives this call.
        QMutexLocker lock(&m_mutex);
        // Waiting on the condition releases the mutex, which the running callbacks need to finish
        // and to lower the count.
        while (m_runningTasks > 0)
            m_tasksDone.wait(&m_mutex);
    }
    // The fetcher is stopped outside the mutex: its completion takes it.
    InternetTimeFetcher* fetcher = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        fetcher = m_internetTimeFetcher.get();
    }
    if (fetcher)
        fetcher->pleaseStop();
}

// A pending request is brought forward. While one is in flight m_internetSyncTaskId is 0, so
// runNow adds a new timer instead.
void TimeSynchronizationManager::settingsChanged()
{
    QMutexLocker lock(&m_mutex);
    if (!m_started || m_terminated || m_peerType != int(Wm::PeerType::server) || !m_internetTimeFetcher)
        return;
    // With a request in flight (perhaps to servers the settings no longer name): one more.
    runNow(&m_internetSyncTaskId, &TimeSynchronizationManager::syncTimeWithInternet);
}

// Wraps a timer callback so that pleaseStop can wait for it. The flag is tested and the count
// raised under one lock: either the callback sees m_terminated and does nothing, or pleaseStop
// sees the count and waits.
TimerManager::Callback TimeSynchronizationManager::task(TimerManager::Callback callback)
{
    return [this, callback = std::move(callback)](TimerManager::TimerId id)
    {
        {
            QMutexLocker lock(&m_mutex);
            if (m_terminated)
                return;
            ++m_runningTasks;
        }
        callback(id);
        QMutexLocker lock(&m_mutex);
        if (--m_runningTasks == 0)
            m_tasksDone.wakeAll();
    };
}

bool TimeSynchronizationManager::isStarted() const
{
    QMutexLocker lock(&m_mutex);
    return m_started;
}

// The caller holds m_mutex, since setSystemClock may replace the function.
qint64 TimeSynchronizationManager::systemTime() const
{
    return m_systemClock();
}

// This peer's own idea of the time. After an internet answer it no longer follows the system
// clock: an answer of 1000000 at monotonic 5000 gives the base 995000, and at monotonic 7000 the
// result is 1002000.
qint64 TimeSynchronizationManager::currentMSecsSinceEpoch() const
{
    return m_localSystemTimeBase == kUnsetBase ? systemTime()
        : saturatingAdd(m_localSystemTimeBase, m_monotonicClock.elapsed());
}

qint64 TimeSynchronizationManager::getSyncTimeNonSafe() const
{
    // m_started is false after pleaseStop as well; testing m_terminated too keeps the last
    // accepted time running then, instead of jumping back to the system clock.
    if (!m_started && !m_terminated)
        return systemTime(); // before start every peer runs on its own clock
    return m_usedTimeSyncInfo.syncTimeAt(m_monotonicClock.elapsed());
}

TimeSyncInfo TimeSynchronizationManager::getTimeSyncInfoNonSafe() const
{
    return TimeSyncInfo(m_monotonicClock.elapsed(), getSyncTimeNonSafe(), m_usedTimeSyncInfo.timePriorityKey);
}

qint64 TimeSynchronizationManager::getSyncTime() const
{
    QMutexLocker lock(&m_mutex);
    return getSyncTimeNonSafe();
}

qint64 TimeSynchronizationManager::getMonotonicClock() const
{
    QMutexLocker lock(&m_mutex);
    return m_monotonicClock.elapsed();
}

TimeSyncInfo TimeSynchronizationManager::getTimeSyncInfo() const
{
    QMutexLocker lock(&m_mutex);
    return getTimeSyncInfoNonSafe();
}

TimePriorityKey TimeSynchronizationManager::localTimePriorityKey() const
{
    QMutexLocker lock(&m_mutex);
    return m_localTimePriorityKey;
}

TimePriorityKey TimeSynchronizationManager::usedTimePriorityKey() const
{
    QMutexLocker lock(&m_mutex);
    return m_usedTimeSyncInfo.timePriorityKey;
}

quint64 TimeSynchronizationManager::internetSyncPeriodSec() const
{
    QMutexLocker lock(&m_mutex);
    return m_internetSyncPeriodSec;
}

// --- acceptance rule and local key -------------------------------------------------------

void TimeSynchronizationManager::remotePeerTimeSyncUpdate(Lock* lock, const WmUuid& peerId, qint64 localMonotonic,
    qint64 remoteSyncTime, const TimePriorityKey& remoteKey, qint64 errorMs)
{
    // The caller holds the mutex through `lock`. A greater key is accepted and a lesser one
    // refused; an equal key is accepted only as a tie break, when the two times are too far apart
    // and this peer is the one to give way.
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

    // How far apart two times under the same key may be: twice the error, but at least 100 ms. A
    // round trip of 300 ms allows 600, one of 20 ms allows 100. The clamp keeps a negative or huge
    // error from spoiling the product.
    const qint64 limit = std::max<qint64>(2 * std::clamp<qint64>(errorMs, 0, kInternetErrorMs * 1000), 100);
    bool tieBreak = false;
    if (remoteKey == usedKey)
    {
        if (distance(remoteSyncTime, getSyncTimeNonSafe()) < limit)
            return;
        // The same source seen through clocks that drifted apart: one side gives way.
        if (!WmUuidQtLess()(m_localPeerId, peerId))
            return;
        // Reached when the local id orders before the sender's, so that two peers do not swap
        // times with each other. With this peer's own internet answer both ids are equal, the
        // order test fails, and an unchanged key leaves the time as it is.
        tieBreak = true;
    }
    else if (!(remoteKey > usedKey))
    {
        return;
    }
    if (WmLog::enabled(WmLog::MainChannel, WmLog::Info))
        log(WmLog::Info, describe() + QStringLiteral(". Accepting peer's synchronized time"));

    // The time is tied to the monotonic reading at which it was valid; getSyncTimeNonSafe advances
    // it from there, so later changes of the system clock do not move it.
    m_usedTimeSyncInfo = TimeSyncInfo(localMonotonic, remoteSyncTime, remoteKey);
    if (tieBreak)
    {
        // The corrected time gets a key of its own, say sequence 8 after 7. Under the old key it
        // would still count as equal to the one it just replaced.
        ++m_usedTimeSyncInfo.timePriorityKey.sequence; // wraps modulo 65536
        // With its own seed in the key in use, the time goes back to this peer, so its local key
        // follows. Otherwise the two would differ, and the peer would no longer count as running
        // on its own time.
        if (m_usedTimeSyncInfo.timePriorityKey.seed == m_localTimePriorityKey.seed)
            m_localTimePriorityKey.sequence = m_usedTimeSyncInfo.timePriorityKey.sequence;
    }
    m_timeSynchronized = true;
    // For example, a system clock at 1000500 and a synchronised time of 1000000 store 500. After a
    // restart restoreTimeDelta subtracts that from the system clock.
    saveMiscParamLater(kTimeDeltaParam, QByteArray::number(saturatingSub(systemTime(), getSyncTimeNonSafe())));
    if (m_peerType == int(Wm::PeerType::server))
        rearmBroadcastNow();
    // The mutex is released during the signal, so values read before this call may be out of date
    // after it.
    emitTimeChanged(lock, getSyncTimeNonSafe());
    syncTimeWithAllKnownServers();
}

// Slots may call getSyncTime and the other locking getters, so the signal goes out with the mutex
// released. The inner block ends the emission's scope before the mutex is taken again. On return
// the caller holds it as before.
void TimeSynchronizationManager::emitTimeChanged(Lock* lock, qint64 syncTime)
{
    lock->unlock();
    {
        const Emission emission = countEmission();
        emit timeChanged(syncTime);
    }
    lock->relock();
}

// The installed function holds the shared source object and not this manager, so it can outlive
// the manager. It locks the source's mutex first and m_mutex second through getSyncTime; taking
// the source's mutex while holding m_mutex would reverse that order and could deadlock.
void TimeSynchronizationManager::installSyncTimeSource()
{
    {
        QMutexLocker lock(&m_syncTimeSource->mutex);
        m_syncTimeSource->manager = this;
    }
    WmSyncTime::setSource([source = m_syncTimeSource]()
        {
            QMutexLocker lock(&source->mutex);
            return source->manager ? source->manager->getSyncTime() : QDateTime::currentMSecsSinceEpoch();
        });
}

// Callers hold m_mutex, so the write goes to the thread pool rather than making them wait for the
// database. Before the database is initialised the value is dropped; onDbManagerInitialized writes
// the offset itself if a time was accepted by then.
void TimeSynchronizationManager::saveMiscParamLater(const QByteArray& name, const QByteArray& value)
{
    WmDbManager* db = WmDbManager::instance();
    if (!db || !db->isInitialized())
        return;
    // The database is looked up again inside the job, because the instance seen above may be gone
    // when the job runs.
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

// keyBefore is the key as the caller read it right after locking. On a change the mutex is
// released and not retaken, so this has to be the caller's last step under the lock.
void TimeSynchronizationManager::publishLocalKeyIfChanged(Lock* lock, quint64 keyBefore)
{
    const quint64 keyAfter = m_localTimePriorityKey.toUInt64();
    if (keyAfter == keyBefore)
        return;
    handleLocalTimePriorityKeyChange();
    lock->unlock();
    updateRuntimeInfoPriority(keyAfter);
}

// Called with m_mutex released. An unchanged key is not written again, which spares an update of
// the local item that would say nothing new.
void TimeSynchronizationManager::updateRuntimeInfoPriority(quint64 key)
{
    WmRuntimeInfoManager* runtimeInfo = WmRuntimeInfoManager::instance();
    if (!runtimeInfo)
        return;
    WmPeerRuntimeInfo info = runtimeInfo->localInfo();
    if (info.data.peer.peerType != Wm::PeerType::server || info.data.serverTimePriority == key)
        return;
    info.data.serverTimePriority = key;
    runtimeInfo->updateLocalItem(info);
}

void TimeSynchronizationManager::rearmBroadcastNow()
{
    if (m_terminated)
        return;
    runNow(&m_broadcastSysTimeTaskId, &TimeSynchronizationManager::broadcastLocalSystemTime);
}

// The caller holds m_mutex, so a newly added id is stored before its callback can compare itself
// with it. A zero id means that no timer is pending.
void TimeSynchronizationManager::runNow(TimerManager::TimerId* timerId, Work work)
{
    // The pending timer is brought forward rather than replaced: a replaced timer whose
    // callback was already dispatched would run unjoined after pleaseStop.
    if (*timerId)
    {
        TimerManager::instance()->modifyTimerDelay(*timerId, 0);
        return;
    }
    *timerId = TimerManager::instance()->addTimer(
        task([this, work](TimerManager::TimerId id) { (this->*work)(id); }), 0);
}

// The order matters. Clearing the base first makes currentMSecsSinceEpoch read the system clock
// again, and the local key is finished before it is copied into the time in use, so the two stay
// equal and the peer counts as running on its own time.
void TimeSynchronizationManager::forgetSynchronizedTimeNonSafe()
{
    m_localSystemTimeBase = kUnsetBase;
    m_peerSystemTimes.clear();
    m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
    ++m_localTimePriorityKey.sequence;
    m_timeSynchronized = false;
    m_usedTimeSyncInfo = TimeSyncInfo(m_monotonicClock.elapsed(), currentMSecsSinceEpoch(), m_localTimePriorityKey);
    handleLocalTimePriorityKeyChange();
}

void TimeSynchronizationManager::forgetSynchronizedTime()
{
    QMutexLocker lock(&m_mutex);
    forgetSynchronizedTimeNonSafe();
}

// Locks m_mutex itself, so the caller must not hold it. The peer falls back to its own clock under
// a raised sequence, asks the known servers at once, announces the time and brings the broadcast
// forward.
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
    // Unlike rearmBroadcastNow this moves an existing timer but adds none, so a peer that does not
    // broadcast does not begin to.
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
        // Read before the local key is changed below; afterwards the comparison would no longer
        // tell whose time was in use.
        const bool wasOnLocalKey = m_usedTimeSyncInfo.timePriorityKey == m_localTimePriorityKey;
        // One above the sequence in use, so 41 gives 42; the cast wraps 65535 to 0.
        m_localTimePriorityKey.sequence = quint16(m_usedTimeSyncInfo.timePriorityKey.sequence + 1);
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerIsPrimaryTimeServer);
        // If the new key does not outrank the one in use, the peer stays on its present time, but
        // the changed key is still saved and published at the end.
        if (m_localTimePriorityKey > m_usedTimeSyncInfo.timePriorityKey)
        {
            m_usedTimeSyncInfo =
                TimeSyncInfo(m_monotonicClock.elapsed(), currentMSecsSinceEpoch(), m_localTimePriorityKey);
            log(WmLog::Info, QStringLiteral("Received primary time server change transaction. New synchronized time "
                "%1, new priority key 0x%2").arg(isoDate(m_usedTimeSyncInfo.syncTime), hex(m_localTimePriorityKey.toUInt64())));
            m_timeSynchronized = true;
            saveMiscParamLater(kTimeDeltaParam, "0");
            // A peer already on its own key keeps its source of time, so it neither broadcasts
            // early nor signals a change.
            if (!wasOnLocalKey)
            {
                rearmBroadcastNow();
                emitTimeChanged(&lock, getSyncTimeNonSafe());
            }
            syncTimeWithAllKnownServers();
        }
    }
    // Serves both branches: losing the primary flag changes the key as much as gaining it does.
    publishLocalKeyIfChanged(&lock, keyBefore);
}

void TimeSynchronizationManager::onDbManagerInitialized()
{
    WmDbManager* db = WmDbManager::instance();
    if (!db)
        return;
    QMutexLocker lock(&m_mutex);
    QByteArray value;
    if (db->readMiscParam(kTimePriorityKeyParam, &value))
    {
        const TimePriorityKey stored = TimePriorityKey::fromValue(value.toULongLong());
        // The sequence moves upwards only: a stored 12 replaces a current 3, while a stored 3
        // leaves a current 12 alone.
        if (stored.sequence > m_localTimePriorityKey.sequence)
            m_localTimePriorityKey.sequence = stored.sequence;
        // Of the stored flags just this one is taken over. The others describe the running
        // process, such as an internet answer received, and have to be earned again.
        if (stored.hasFlag(TimePriorityKey::peerIsPrimaryTimeServer))
            m_localTimePriorityKey.setFlag(TimePriorityKey::peerIsPrimaryTimeServer);
        // Puts this peer's own row, with the restored key, into the table of system times. The
        // NonSafe variant is used because the mutex is already held; it emits no signal.
        ApiPeerSystemTimeData own;
        own.peerID = m_localPeerId;
        own.timePriorityKey = m_localTimePriorityKey.toUInt64();
        own.systemTime = systemTime();
        peerSystemTimeReceivedNonSafe(own);
        log(WmLog::Warning, QStringLiteral("Successfully restored time priority key %1 from DB").arg(value.toULongLong()));
    }
    // A time accepted before the database was ready is newer than the stored offset, so it
    // overwrites that offset instead of being replaced by it.
    if (m_timeSynchronized)
    {
        db->saveMiscParam(kTimeDeltaParam, QByteArray::number(saturatingSub(systemTime(), getSyncTimeNonSafe())));
    }
    else if (db->readMiscParam(kTimeDeltaParam, &value))
    {
        restoreTimeDelta(value);
    }
    const quint64 key = m_localTimePriorityKey.toUInt64();
    lock.unlock();
    updateRuntimeInfoPriority(key);
}

void TimeSynchronizationManager::restoreTimeDelta(const QByteArray& value)
{
    // The local clock minus the synchronised time, as stored by an earlier run; an offset
    // that no two clocks could have is no statement about either.
    bool ok = false;
    const qint64 delta = value.toLongLong(&ok);
    // Computed before the checks below, hence the saturating subtraction: the stored number may be
    // anything that fits into 64 bits.
    const qint64 syncTime = saturatingSub(systemTime(), delta);
    if (!ok || !isPlausibleOffsetMs(delta) || !isPlausibleTimeMs(syncTime))
    {
        log(WmLog::Warning, QStringLiteral("Ignoring the stored synchronized time delta \"%1\": no two clocks differ so")
            .arg(QString::fromLatin1(value.left(kMaxLoggedValueBytes))));
        return;
    }
    // Both values are set together, since the time is valid only for the monotonic reading beside
    // it. The key stays as it is and m_timeSynchronized is not set, so a restored time gains no
    // rank over other peers' times.
    m_usedTimeSyncInfo.monotonicClockValue = m_monotonicClock.elapsed();
    m_usedTimeSyncInfo.syncTime = syncTime;
    log(WmLog::Info, QStringLiteral("Successfully restored synchronized time %1 (delta %2) from DB")
        .arg(isoDate(m_usedTimeSyncInfo.syncTime)).arg(delta));
}

// --- internet time, clock watch, system times ---------------------------------------------

void TimeSynchronizationManager::addInternetTimeSynchronizationTask()
{
    // The caller holds m_mutex. A period of 3600 s becomes 3600000 ms; one of 3000000 s would
    // exceed int and is cut to 2147483647 ms, somewhat under 25 days.
    if (m_terminated)
        return;
    // Seconds to ms in 64 bits, clamped: a large configured period must not wrap.
    const int delayMs = clampDelay(m_internetSyncPeriodSec > quint64(std::numeric_limits<int>::max())
        ? quint64(std::numeric_limits<int>::max()) : m_internetSyncPeriodSec * 1000);
    if (m_internetSyncTaskId)
    {
        TimerManager::instance()->modifyTimerDelay(m_internetSyncTaskId, delayMs); // one pending at most
        return;
    }
    m_internetSyncTaskId = TimerManager::instance()->addTimer(
        task([this](TimerManager::TimerId id) { syncTimeWithInternet(id); }), delayMs);
    log(WmLog::Verbose, QStringLiteral("Added internet time sync task %1, delay %2").arg(m_internetSyncTaskId).arg(delayMs));
}

// Backs off after a failure: twice the period plus 60 s, up to the ceiling. With the default
// ceiling 60 grows to 180, 420, 900, 1860 and then 3600. The added 60 gets a period of 0 moving,
// and the comparison before doubling prevents a wrap to a small value.
void TimeSynchronizationManager::raiseInternetSyncPeriod()
{
    const Settings* settings = Settings::instance();
    const quint64 ceiling = settings ? settings->maxInternetTimeSyncRetryPeriodSec(3600) : 3600;
    const quint64 doubled = m_internetSyncPeriodSec > (std::numeric_limits<quint64>::max() - 60) / 2
        ? std::numeric_limits<quint64>::max() : m_internetSyncPeriodSec * 2 + 60;
    m_internetSyncPeriodSec = std::min(doubled, ceiling);
}

void TimeSynchronizationManager::syncTimeWithInternet(TimerManager::TimerId id)
{
    log(WmLog::Verbose, QStringLiteral("TimeSynchronizationManager::syncTimeWithInternet. taskID %1").arg(id));
    QMutexLocker lock(&m_mutex);
    // A timer that is no longer the current one does nothing, so requests do not multiply.
    if (id != m_internetSyncTaskId || m_terminated || !m_internetTimeFetcher)
        return;
    // This timer has fired. While the request runs the id stays 0, which tells settingsChanged and
    // addInternetTimeSynchronizationTask to add a timer rather than move one.
    m_internetSyncTaskId = 0;
    log(WmLog::Debug, QStringLiteral("Synchronizing time with internet"));
    // m_mutex is held here and onTimeFetchingDone locks it, so a fetcher must not call the
    // completion from within getTimeAsync. On success the completion schedules the next request.
    if (m_internetTimeFetcher->getTimeAsync(
        [this](qint64 time, int error) { onTimeFetchingDone(time, error); }))
    {
        return;
    }
    log(WmLog::Debug, QStringLiteral("Failed to start internet time synchronization. %1").arg(wmSystemErrorText(errno)));
    // No completion will come, so the next attempt is scheduled here. This does not count towards
    // m_internetSyncFailures.
    raiseInternetSyncPeriod();
    addInternetTimeSynchronizationTask();
}

void TimeSynchronizationManager::onTimeFetchingDone(qint64 msecsSinceEpoch, int error)
{
    QMutexLocker lock(&m_mutex);
    const quint64 keyBefore = m_localTimePriorityKey.toUInt64();
    // Zero or less reports a failure. A positive but implausible time is handled the same way, so
    // it reaches neither the time base nor the key.
    if (msecsSinceEpoch <= 0 || !isPlausibleTimeMs(msecsSinceEpoch))
    {
        if (msecsSinceEpoch > 0)
        {
            log(WmLog::Warning, QStringLiteral("The internet time source answered %1 ms since the epoch, a time no "
                "clock reads: taken for a failure").arg(msecsSinceEpoch));
        }
        else
        {
            log(WmLog::Debug, QStringLiteral("Failed to get time from the internet. %1").arg(wmSystemErrorText(error)));
        }
        raiseInternetSyncPeriod();
        if (m_internetSyncFailures < std::numeric_limits<int>::max())
            ++m_internetSyncFailures;
        // The key loses its internet flag, but the time in use is not replaced here.
        if (m_internetSyncFailures > kMaxInternetFailures)
            m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
    }
    else
    {
        log(WmLog::Debug, QStringLiteral("Received time %1 from the internet").arg(isoDate(msecsSinceEpoch)));
        m_internetSyncFailures = 0;
        const Settings* settings = Settings::instance();
        m_internetSyncPeriodSec = settings ? settings->internetSyncTimePeriodSec(3600) : 3600;
        // Both the time and the key are noted before they change, because the test below compares
        // the answer with the old time and the new key with the old one.
        const qint64 localTime = currentMSecsSinceEpoch();
        const TimePriorityKey keyCopy = m_localTimePriorityKey;
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet);
        // With a synchronised time of 1000000, an answer of 1020001 is 20001 ms away and raises
        // the sequence; 1020000 does not. The raised number counts from the key in use, which may
        // be another peer's.
        if (distance(getSyncTimeNonSafe(), msecsSinceEpoch) > kInternetSequenceRaiseMs)
            m_localTimePriorityKey.sequence = quint16(m_usedTimeSyncInfo.timePriorityKey.sequence + 1);
        // The first success sets the internet flag and so changes the key, which gets the answer
        // through even when the clocks agree. Later answers within 10000 ms under the same key are
        // ignored.
        if (distance(localTime, msecsSinceEpoch) > kInternetBaseShiftMs || m_localTimePriorityKey != keyCopy)
        {
            // Turns the answer into the time at monotonic zero, from which currentMSecsSinceEpoch
            // counts. The answer is then offered under this peer's own id and has to pass the same
            // rule as a time from any other peer.
            m_localSystemTimeBase = msecsSinceEpoch - m_monotonicClock.elapsed();
            remotePeerTimeSyncUpdate(&lock, m_localPeerId, m_monotonicClock.elapsed(), msecsSinceEpoch,
                m_localTimePriorityKey, kInternetErrorMs);
            rearmBroadcastNow();
        }
    }
    // Success and failure alike end by scheduling the next request, with the period chosen above.
    // This precedes publishing the key, which may release the mutex.
    addInternetTimeSynchronizationTask();
    publishLocalKeyIfChanged(&lock, keyBefore);
}

void TimeSynchronizationManager::checkSystemTimeForChange()
{
    // The decision is made under the mutex and carried out after it is released, since
    // forceTimeResync locks it too.
    bool resync = false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_terminated)
            return;
        // A change of the system clock is a jump against the monotonic clock. Comparing the
        // system clock with the synchronised time instead would also take a time restored
        // from the database (or any accepted offset) for a changed clock and discard it.
        const qint64 offset = saturatingSub(systemTime(), m_monotonicClock.elapsed());
        // While both clocks advance by 10000 ms the offset stays the same; if the system clock is
        // set 12000 ms ahead in between, it moves by 12000 and counts as a jump.
        const bool jumped = distance(offset, m_systemClockOffset) > kMaxSystemTimeDriftMs;
        // Stored whatever the outcome, so a jump seen while the peer runs on another's time is not
        // acted on later.
        m_systemClockOffset = offset;
        const bool onOwnTime = m_usedTimeSyncInfo.timePriorityKey == m_localTimePriorityKey;
        resync = jumped && onOwnTime && !m_localTimePriorityKey.hasFlag(TimePriorityKey::peerSyncedWithInternet);
    }
    if (resync)
        forceTimeResync();
}

void TimeSynchronizationManager::systemTimeCheckTask()
{
    checkSystemTimeForChange();
    QMutexLocker lock(&m_mutex);
    // pleaseStop has already collected the timer ids by then, so a timer added now would not be
    // joined.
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
        // The next round is armed under the same lock as the id check, so m_broadcastSysTimeTaskId
        // does not keep the id of a timer that has already fired.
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
    // The peer's own report takes the same path as the others and so appears in its table too. It
    // runs after the mutex is released because storePeerSystemTime locks it.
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
    return true;
}

void TimeSynchronizationManager::storePeerSystemTime(const ApiPeerSystemTimeData& data)
{
    // Read under the lock that stored the report, so both times in the signal belong to the same
    // moment. A refused report ends without a signal.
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
    // The mutex is taken anew for each entry, and a refused entry does not hold back the rest.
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
    // With an internet time in use or in the local key there is nothing to choose, whatever the
    // table of servers says.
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

// --- exchange with peers -----------------------------------------------------------------

void TimeSynchronizationManager::onNewConnectionEstablished(WmTransactionTransport* transport)
{
    // The accepting side only adds its time to what it sends. The side that opened the connection
    // watches those headers and also asks for the time by HTTP.
    if (transport->isIncoming())
    {
        transport->setBeforeSendingChunkHandler(
            [this](WmTransactionTransport*, zr_http::HttpHeaders* headers)
            {
                zr_http::insertOrReplaceHeader(headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME,
                    getTimeSyncInfo().toString());
            });
        return;
    }
    // Address and credentials are read before the mutex: the transport's hooks take it
    // under the transport's own mutex.
    const QUrl url = transport->remoteAddr();
    const zr_http::AuthInfoCache::AuthorizationCacheItem auth = transport->authData();
    const WmUuid peerId = transport->remotePeer().id;
    transport->setHttpChunkExtensonHandler(
        [this](WmTransactionTransport*, const zr_http::HttpHeaders& headers) { onTransactionReceived(headers); });
    startSynchronizingTimeWithPeer(peerId, url.host(QUrl::FullyDecoded), portOf(url), auth);
}

void TimeSynchronizationManager::onTransactionReceived(const zr_http::HttpHeaders& headers)
{
    // Names compared byte for byte; only the first such header counts.
    for (const auto& header: headers)
    {
        if (header.first != WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME)
            continue;
        TimeSyncInfo received;
        received.fromString(header.second);
        QMutexLocker lock(&m_mutex);
        // The time in the header is not adopted here. A greater key just brings the HTTP requests
        // forward, and their answers are corrected by the round trip.
        if (received.timePriorityKey > m_usedTimeSyncInfo.timePriorityKey)
            syncTimeWithAllKnownServers();
        return;
    }
}

void TimeSynchronizationManager::startSynchronizingTimeWithPeer(const WmUuid& peerId, const QString& host,
    quint16 port, const zr_http::AuthInfoCache::AuthorizationCacheItem& auth)
{
    QMutexLocker lock(&m_mutex);
    // A further connection to a known peer keeps the first context with its address, credentials
    // and timer.
    if (m_peersToSendTimeSyncTo.count(peerId))
        return;
    if (m_peersToSendTimeSyncTo.size() >= kMaxTimeSyncPeers)
    {
        log(WmLog::Warning, QStringLiteral("Not asking peer %1 for its time: %2 peers are asked already")
            .arg(peerId.toString()).arg(m_peersToSendTimeSyncTo.size()));
        return;
    }
    PeerContext& context = m_peersToSendTimeSyncTo[peerId];
    context.host = host;
    context.port = port;
    context.auth = auth;
    // The mutex is still held, so although the delay is 0 the callback finds the context complete
    // and the timer stored.
    context.timer.reset(TimerManager::instance()->addTimer(
        task([this, peerId](TimerManager::TimerId) { synchronizeWithPeer(peerId); }), 0));
}

void TimeSynchronizationManager::stopSynchronizingTimeWithPeer(const WmUuid& peerId)
{
    // Declared outside the locked block so that the timer and client are let go after the mutex is
    // released; their callbacks lock it.
    TimerGuard timer;
    zr_http::AsyncHttpClientPtr client;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_peersToSendTimeSyncTo.find(peerId);
        if (it == m_peersToSendTimeSyncTo.end())
            return;
        timer = std::move(it->second.timer);
        client = std::move(it->second.client);
        m_peersToSendTimeSyncTo.erase(it);
    }
    if (client)
        client->pleaseStopSync();
}

void TimeSynchronizationManager::onPeerLost(const ApiPeerAliveData& data)
{
    stopSynchronizingTimeWithPeer(data.peer.id);
    QMutexLocker lock(&m_mutex);
    m_peerSystemTimes.remove(data.peer.id);
}

void TimeSynchronizationManager::syncTimeWithAllKnownServers()
{
    // The caller holds m_mutex. A peer without a timer has a request in flight and is passed over;
    // its next request is scheduled when that one ends.
    for (auto& entry: m_peersToSendTimeSyncTo)
    {
        if (entry.second.timer.get())
            TimerManager::instance()->modifyTimerDelay(entry.second.timer.get(), 0);
    }
}

void TimeSynchronizationManager::synchronizeWithPeer(const WmUuid& peerId)
{
    // An earlier client is taken out under the mutex and stopped after it is released, because its
    // signals lead to methods that lock it.
    zr_http::AsyncHttpClientPtr previous;
    QMutexLocker lock(&m_mutex);
    const auto it = m_peersToSendTimeSyncTo.find(peerId);
    if (m_terminated || it == m_peersToSendTimeSyncTo.end())
        return;
    PeerContext& context = it->second;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(context.host);
    url.setPort(context.port);
    url.setPath(QLatin1Char('/') + WmTimeSyncRestHandler::PATH);

    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    // The handlers capture the id and not the context, which may be erased while the request is
    // running; they look it up again.
    connect(client.get(), &zr_http::AsyncHttpClient::responseReceived, client.get(),
        [this, peerId](zr_http::AsyncHttpClientPtr answered) { timeSyncResponseReceived(peerId, answered); },
        Qt::DirectConnection);
    connect(client.get(), &zr_http::AsyncHttpClient::done, client.get(),
        [this, peerId](zr_http::AsyncHttpClientPtr done) { timeSyncRequestDone(peerId, done); }, Qt::DirectConnection);
    if (m_peerType == int(Wm::PeerType::server))
        client->addAdditionalHeader(WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, getTimeSyncInfoNonSafe().toString());
    client->addAdditionalHeader(Wm::PEER_GUID_HEADER_NAME, m_localPeerId.toByteArray());
    if (!context.auth.isNull())
        client->setAuthCacheItem(context.auth);

    // The guard's timer has fired (this is its callback): it lets go without waiting.
    const TimerManager::TimerId firedId = context.timer.release();
    if (firedId)
        TimerManager::instance()->deleteTimer(firedId);
    // If the request does not start no signal will follow, so the next attempt is scheduled right
    // here, ten minutes on.
    if (!client->doGet(url))
    {
        client.reset();
        context.timer.reset(TimerManager::instance()->addTimer(
            task([this, peerId](TimerManager::TimerId) { synchronizeWithPeer(peerId); }), kPeerSyncPeriodMs));
    }
    // Stored before the mutex is released: an answer arriving on another thread waits for it in
    // scheduleNextTimeSyncRequest and then finds its client here.
    previous = std::exchange(context.client, client);
    lock.unlock();
    if (previous)
        previous->pleaseStopSync();
}

// The answer's header has arrived: its time is corrected by half the round trip of the
// connection, read from the socket, which is then closed (no more signal follows).
void TimeSynchronizationManager::timeSyncResponseReceived(const WmUuid& peerId,
    const zr_http::AsyncHttpClientPtr& client)
{
    const zr_http::Response* response = client->response();
    // Nothing is scheduled on these early returns: the client goes on, and its done signal leads
    // to timeSyncRequestDone.
    if (!response || response->statusCode != 200)
        return;
    const QByteArray value = zr_http::getHeaderValue(response->headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME);
    if (value.isEmpty())
        return;
    std::shared_ptr<WmStreamSocket> socket = client->takeSocket();
    quint32 rttMs = 0;
    // Without a measured round trip the time is taken uncorrected.
    if (!socket || !socket->roundTripTimeMs(&rttMs))
        rttMs = 0;
    socket.reset();
    // The answer comes from the peer this peer opened its transaction connection to: a
    // server (clients accept no connections).
    processTimeSyncInfoHeader(peerId, value, rttMs, true);
    // Once the socket has been taken no done signal arrives to do this, so without this call the
    // peer would not be asked again.
    scheduleNextTimeSyncRequest(peerId, client);
}

// No answer, another status or no time: only the next request is due.
void TimeSynchronizationManager::timeSyncRequestDone(const WmUuid& peerId, const zr_http::AsyncHttpClientPtr& client)
{
    scheduleNextTimeSyncRequest(peerId, client);
}

void TimeSynchronizationManager::scheduleNextTimeSyncRequest(const WmUuid& peerId,
    const zr_http::AsyncHttpClientPtr& client)
{
    // Declared before the lock, so the client is released after the mutex. It is taken only if the
    // context still holds this very client, which leaves a newer request alone.
    zr_http::AsyncHttpClientPtr finished;
    QMutexLocker lock(&m_mutex);
    const auto it = m_peersToSendTimeSyncTo.find(peerId);
    if (it == m_peersToSendTimeSyncTo.end())
        return;
    if (it->second.client == client)
        finished = std::move(it->second.client);
    if (!m_terminated)
    {
        // None is pending while a GET runs; should one be, it is moved, never replaced.
        if (it->second.timer.get())
            TimerManager::instance()->modifyTimerDelay(it->second.timer.get(), kPeerSyncPeriodMs);
        else
            it->second.timer.reset(TimerManager::instance()->addTimer(
                task([this, peerId](TimerManager::TimerId) { synchronizeWithPeer(peerId); }), kPeerSyncPeriodMs));
    }
    lock.unlock();
    // `finished` is dropped here, inside its own signal: no stop is needed.
}

void TimeSynchronizationManager::processTimeSyncInfoHeader(const WmUuid& peerId, const QByteArray& value,
    quint32 rttMs, bool isTrustedServer)
{
    // A round trip of 12000 ms, for instance, is treated as 1000: the time is moved by 500 ms and
    // the tie limit becomes 2000.
    if (rttMs > kMaxRttMs)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("%1. Received rtt of %2 ms")
            .arg(QLatin1String(Q_FUNC_INFO)).arg(rttMs));
        rttMs = kReplacementRttMs;
    }
    if (!isTrustedServer || peerId.isNull() || peerId == m_localPeerId)
        return;
    TimeSyncInfo received;
    if (!received.fromString(value))
    {
        log(WmLog::Warning, QStringLiteral("Ignoring the time of peer %1: \"%2\" holds a time no clock reads")
            .arg(peerId.toString(), QString::fromLatin1(value.left(kMaxLoggedValueBytes))));
        return;
    }
    QMutexLocker lock(&m_mutex);
    const quint64 keyBefore = m_localTimePriorityKey.toUInt64();
    // The answer was on its way for about half the round trip: with 80 ms, 40 are added. The full
    // round trip serves as the error.
    remotePeerTimeSyncUpdate(&lock, peerId, m_monotonicClock.elapsed(), saturatingAdd(received.syncTime, rttMs / 2),
        received.timePriorityKey, qint64(rttMs));
    // The local key changes here when a tie break raised a sequence that carries this peer's seed.
    if (m_localTimePriorityKey.toUInt64() != keyBefore)
        handleLocalTimePriorityKeyChange();
}

// The check is copied and called without the mutex, so it may go into the message bus or back into
// this object. An empty check answers false.
bool TimeSynchronizationManager::isConnectedServerPeer(const WmUuid& peerId) const
{
    ServerPeerCheck check;
    {
        QMutexLocker lock(&m_mutex);
        check = m_serverPeerCheck;
    }
    return check && check(peerId);
}

// --- the message bus ---------------------------------------------------------------------

void TimeSynchronizationManager::connectToBus()
{
    WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    if (!bus)
        return;
    // Direct connections run the handlers in the emitting thread, so the transport has its header
    // hooks by the time the signal returns. The handlers therefore have to lock for themselves.
    connect(bus, &WmTransactionMessageBus::newDirectConnectionEstablished, this,
        &TimeSynchronizationManager::onNewConnectionEstablished, Qt::DirectConnection);
    connect(bus, &WmTransactionMessageBus::peerLost, this, &TimeSynchronizationManager::onPeerLost,
        Qt::DirectConnection);
}

void TimeSynchronizationManager::sendThroughBus(const WmTransaction<ApiPeerSystemTimeData>& tran)
{
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
        bus->sendTransaction(tran);
}

bool TimeSynchronizationManager::busHasDirectServerPeer(const WmUuid& peerId)
{
    // The connection itself, not the alive table, which other peers' announcements fill.
    const WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    return bus && bus->isDirectServerPeer(peerId);
}

} // namespace ec2
