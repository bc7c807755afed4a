// Internet time on servers: the request task, its backoff after failures and the answer,
// which raises the local key's rank.
#include "time_synchronization_manager.h"

#include "time_synchronization_manager_internal.h"

#include "clock_arithmetic.h"
#include "internet_time_fetcher.h"
#include "base/settings.h"

#include "common/http/wm_stream_socket.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace ec2 {

namespace {

// Both limits are strict. An answer 15 s away from both clocks moves the local base but leaves the
// sequence of the local key as it is.
constexpr qint64 kInternetSequenceRaiseMs = 20000;
constexpr qint64 kInternetBaseShiftMs = 10000;
constexpr int kMaxInternetFailures = 15;

// A delay in ms for the timer manager, from 64-bit arithmetic, clamped into int.
int clampDelay(quint64 ms)
{
    return int(std::min<quint64>(ms, quint64(std::numeric_limits<int>::max())));
}

} // namespace

// Runs with the mutex held. Once the manager is stopping it arms nothing, so a late answer cannot
// start the cycle again.
void TimeSynchronizationManager::addInternetTimeSynchronizationTask()
{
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

// Starting from 0 with a ceiling of 3600, successive failures give 60, 180, 420, 900, 1860 and
// then 3600 seconds.
void TimeSynchronizationManager::raiseInternetSyncPeriod()
{
    const Settings* settings = Settings::instance();
    const quint64 ceiling = settings ? settings->maxInternetTimeSyncRetryPeriodSec(3600) : 3600;
    // Saturates where doubling and adding 60 would wrap, since a wrapped value would turn a long
    // wait into a short one.
    const quint64 doubled = m_internetSyncPeriodSec > (std::numeric_limits<quint64>::max() - 60) / 2
        ? std::numeric_limits<quint64>::max() : m_internetSyncPeriodSec * 2 + 60;
    m_internetSyncPeriodSec = std::min(doubled, ceiling);
}

void TimeSynchronizationManager::syncTimeWithInternet(TimerManager::TimerId id)
{
    log(WmLog::Verbose, QStringLiteral("TimeSynchronizationManager::syncTimeWithInternet. taskID %1").arg(id));
    QMutexLocker lock(&m_mutex);
    // A callback whose id is no longer the pending one is stale and must not send a second
    // request.
    if (id != m_internetSyncTaskId || m_terminated || !m_internetTimeFetcher)
        return;
    // Cleared before the request, so that the next call to addInternetTimeSynchronizationTask arms
    // a new timer instead of changing the delay of this fired one.
    m_internetSyncTaskId = 0;
    log(WmLog::Debug, QStringLiteral("Synchronizing time with internet"));
    // The mutex is held here and onTimeFetchingDone locks it too, so the callback must not run
    // inside this call. After a successful start no timer is pending until the answer arms the
    // next one.
    if (m_internetTimeFetcher->getTimeAsync(
        [this](qint64 time, int error) { onTimeFetchingDone(time, error); }))
    {
        return;
    }
    log(WmLog::Debug, QStringLiteral("Failed to start internet time synchronization. %1").arg(wmSystemErrorText(errno)));
    raiseInternetSyncPeriod();
    addInternetTimeSynchronizationTask();
}

void TimeSynchronizationManager::onTimeFetchingDone(qint64 msecsSinceEpoch, int error)
{
    QMutexLocker lock(&m_mutex);
    const quint64 keyBefore = m_localTimePriorityKey.toUInt64();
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
        // The rank survives 15 failed answers in a row and is dropped at the 16th; one good answer
        // resets the count.
        if (m_internetSyncFailures > kMaxInternetFailures)
            m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
    }
    else
    {
        log(WmLog::Debug, QStringLiteral("Received time %1 from the internet").arg(isoDate(msecsSinceEpoch)));
        m_internetSyncFailures = 0;
        const Settings* settings = Settings::instance();
        m_internetSyncPeriodSec = settings ? settings->internetSyncTimePeriodSec(3600) : 3600;
        const qint64 localTime = currentMSecsSinceEpoch();
        const TimePriorityKey keyCopy = m_localTimePriorityKey;
        m_localTimePriorityKey.setFlag(TimePriorityKey::peerSyncedWithInternet);
        // Counted from the key in use, which may be another peer's, not from the local key. The
        // cast wraps 65535 to 0.
        if (distance(getSyncTimeNonSafe(), msecsSinceEpoch) > kInternetSequenceRaiseMs)
            m_localTimePriorityKey.sequence = quint16(m_usedTimeSyncInfo.timePriorityKey.sequence + 1);
        // The key comparison lets the first good answer through even when the clock is already
        // right, because the flag has just been set.
        if (distance(localTime, msecsSinceEpoch) > kInternetBaseShiftMs || m_localTimePriorityKey != keyCopy)
        {
            // The base is the time at monotonic zero: an answer of 1000000 at a reading of 4000
            // gives 996000.
            m_localSystemTimeBase = msecsSinceEpoch - m_monotonicClock.elapsed();
            // May release the mutex while it emits timeChanged, so state read earlier can be out
            // of date afterwards.
            remotePeerTimeSyncUpdate(&lock, m_localPeerId, m_monotonicClock.elapsed(), msecsSinceEpoch,
                m_localTimePriorityKey, kInternetErrorMs);
            rearmBroadcastNow();
        }
    }
    // Comes after both branches have set the period, and before publishing, which can release the
    // mutex.
    addInternetTimeSynchronizationTask();
    publishLocalKeyIfChanged(&lock, keyBefore);
}

} // namespace ec2
