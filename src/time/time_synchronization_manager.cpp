// Construction, start and stop, the timer plumbing every periodic task goes through, and
// the reading of the synchronised clock.
#include "time_synchronization_manager.h"

#include "time_synchronization_manager_internal.h"

#include "clock_arithmetic.h"
#include "database/db_manager.h"
#include "internet_time_fetcher.h"
#include "base/settings.h"

#include "common/identity/wm_common_module.h"
#include "common/concurrency/wm_sync_time.h"

#include <QtCore/QDateTime>

#include <memory>
#include <utility>

namespace ec2 {

namespace {

constexpr int kInternetTimeoutMs = 60000;

const char kInternetTimeServersVariable[] = "TRELLIS_INTERNET_TIME_SERVERS";
// For tests of several servers on one machine: each reads the operating-system clock
// shifted by this many ms, as if the machines' clocks differed.
const char kTestClockOffsetVariable[] = "TRELLIS_TEST_CLOCK_OFFSET_MS";
const QString kDefaultInternetTimeServers = QStringLiteral("time.nist.gov,time-a.nist.gov");

// A valid setting wins even when it is empty. An empty list means that Rfc868TimeFetcher starts no
// request, so clearing the setting, or setting the variable to nothing, turns internet requests
// off. Blank entries are dropped: "a, ,b" gives a and b.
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

// At most ten years either way, so that no sum with it overflows.
qint64 testClockOffsetMs()
{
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

// The test offset is read once, when the clock function is made; a later change of the environment
// has no effect on this manager.
TimeSynchronizationManager::TimeSynchronizationManager(int peerType):
    m_peerType(peerType),
    m_systemClock([offset = testClockOffsetMs()] { return QDateTime::currentMSecsSinceEpoch() + offset; }),
    m_localPeerId(WmCommonModule::instance()->moduleGUID())
{
    m_serverPeerCheck = &TimeSynchronizationManager::busHasDirectServerPeer;
    m_peerSystemTimes.setKeptPeer(m_localPeerId);
}

// The sync time source is detached first. Its callback holds the source's mutex while it calls
// getSyncTime, so taking that mutex here waits for a call in progress, and later calls read the
// operating-system clock instead of a destroyed manager.
TimeSynchronizationManager::~TimeSynchronizationManager()
{
    {
        QMutexLocker lock(&m_syncTimeSource->mutex);
        m_syncTimeSource->manager = nullptr;
    }
    pleaseStop();
    std::map<WmUuid, PeerContext, WmUuidQtLess> contexts;
    {
        QMutexLocker lock(&m_mutex);
        // The contexts are moved out under the mutex, so that the clients are stopped without
        // holding it.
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

// To be called before start(), which derives the local key's seed from this id; the seed is not
// computed again here.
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

void TimeSynchronizationManager::setInternetTimeFetcher(std::unique_ptr<InternetTimeFetcher> fetcher)
{
    QMutexLocker lock(&m_mutex);
    m_internetTimeFetcher = std::move(fetcher);
}

// Runs in three steps: the clock state is set under the mutex, signals and sources are connected
// without it, and the timers are added under it again. A second call does nothing, nor does a call
// after pleaseStop, since m_terminated stays set.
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
        // The clock restarts before the anchor is taken, so that reading 0 belongs to the present
        // time: 500 ms later the synchronised time is the anchor's plus 500. The local key needs
        // its flags and seed by now, because the anchor takes a copy of it.
        m_monotonicClock.restart();
        m_usedTimeSyncInfo = TimeSyncInfo(0, currentMSecsSinceEpoch(), m_localTimePriorityKey);
        m_systemClockOffset = systemTime();
    }
    if (WmDbManager* db = WmDbManager::instance())
    {
        // With a direct connection the slots run in the thread that emits the signal, before the
        // emit returns.
        connect(db, &WmDbManager::opened, this, &TimeSynchronizationManager::onDbManagerOpened, Qt::DirectConnection);
        connect(db, &WmDbManager::initialized, this, &TimeSynchronizationManager::onDbManagerInitialized,
            Qt::DirectConnection);
    }
    connectToBus();
    // Not under m_mutex: the source's callback locks the source's mutex and then m_mutex, and the
    // opposite order here could deadlock.
    installSyncTimeSource();

    QMutexLocker lock(&m_mutex);
    TimerManager* timers = TimerManager::instance();
    // Peers other than servers get this one timer only; they neither broadcast their time nor ask
    // the internet from here.
    if (m_peerType != int(Wm::PeerType::server))
    {
        m_manualSelectionCheckTaskId = timers->addTimer(
            task([this](TimerManager::TimerId id) { checkIfManualTimeServerSelectionIsRequired(id); }),
            kManualSelectionCheckPeriodMs);
        return;
    }
    // The delay is 0, but a callback that fires at once waits in task() for m_mutex, and by then
    // the timer id is stored.
    m_broadcastSysTimeTaskId =
        timers->addTimer(task([this](TimerManager::TimerId id) { broadcastLocalSystemTime(id); }), 0);
    // A fetcher set through setInternetTimeFetcher before start() is kept.
    if (!m_internetTimeFetcher)
        m_internetTimeFetcher = std::make_unique<Rfc868TimeFetcher>(&internetTimeServers, kInternetTimeoutMs);
    addInternetTimeSynchronizationTask();
    m_systemTimeCheckTaskId =
        timers->addTimer(task([this](TimerManager::TimerId) { systemTimeCheckTask(); }), kSystemTimeCheckPeriodMs);
}

// Setting m_terminated first turns away callbacks that have not begun; then the timers are joined,
// the running tasks awaited and the fetcher stopped. The joins happen outside the mutex because
// the callbacks take it. Must not be called from a task, which would wait for its own end.
// Repeated calls are fine, and the destructor makes one.
void TimeSynchronizationManager::pleaseStop()
{
    TimerManager::TimerId ids[4];
    {
        QMutexLocker lock(&m_mutex);
        if (m_terminated && !m_broadcastSysTimeTaskId && !m_manualSelectionCheckTaskId && !m_internetSyncTaskId
            && !m_systemTimeCheckTaskId && !m_internetTimeFetcher)
        {
            return;
        }
        m_terminated = true;
        m_started = false;
        // Clearing the ids while taking them keeps a second call from joining the same timer
        // again.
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

// Has an effect only on a running server. The new server names are not passed on:
// Rfc868TimeFetcher reads the list at each request, so an early request is enough.
void TimeSynchronizationManager::settingsChanged()
{
    QMutexLocker lock(&m_mutex);
    if (!m_started || m_terminated || m_peerType != int(Wm::PeerType::server) || !m_internetTimeFetcher)
        return;
    // With a request in flight (perhaps to servers the settings no longer name): one more.
    runNow(&m_internetSyncTaskId, &TimeSynchronizationManager::syncTimeWithInternet);
}

// Wraps the work of a timer so that pleaseStop can wait for it. The check of m_terminated and the
// increment share one lock, so a task is either turned away or counted before pleaseStop looks at
// the count. The work itself runs without the mutex and may lock it.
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

// To be called with m_mutex held, since setSystemClock replaces the function under it.
qint64 TimeSynchronizationManager::systemTime() const
{
    return m_systemClock();
}

// Once a base is set, the result follows the monotonic clock and ignores changes of the
// operating-system clock: base 1000000 with 2500 ms elapsed gives 1002500.
qint64 TimeSynchronizationManager::currentMSecsSinceEpoch() const
{
    return m_localSystemTimeBase == kUnsetBase ? systemTime()
        : saturatingAdd(m_localSystemTimeBase, m_monotonicClock.elapsed());
}

qint64 TimeSynchronizationManager::getSyncTimeNonSafe() const
{
    // After pleaseStop m_started is false too; the test of m_terminated keeps a stopped manager on
    // its synchronised time instead of jumping back to the system clock.
    if (!m_started && !m_terminated)
        return systemTime(); // before start every peer runs on its own clock
    return m_usedTimeSyncInfo.syncTimeAt(m_monotonicClock.elapsed());
}

TimeSyncInfo TimeSynchronizationManager::getTimeSyncInfoNonSafe() const
{
    // States the time anew at the present reading, under the key of the time in use rather than
    // the local key.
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

void TimeSynchronizationManager::installSyncTimeSource()
{
    {
        QMutexLocker lock(&m_syncTimeSource->mutex);
        m_syncTimeSource->manager = this;
    }
    // The callback owns a share of the source, not of the manager, so it stays valid after the
    // manager is gone.
    WmSyncTime::setSource([source = m_syncTimeSource]()
        {
            QMutexLocker lock(&source->mutex);
            return source->manager ? source->manager->getSyncTime() : QDateTime::currentMSecsSinceEpoch();
        });
}

// Needs m_mutex held by the caller, as does runNow: both use the members without locking.
void TimeSynchronizationManager::rearmBroadcastNow()
{
    if (m_terminated)
        return;
    runNow(&m_broadcastSysTimeTaskId, &TimeSynchronizationManager::broadcastLocalSystemTime);
}

// Brings the pending timer forward, or adds one with delay 0 when the id is 0. The work runs later
// through the timer, not inside this call, which holds the mutex that task() takes.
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

} // namespace ec2
