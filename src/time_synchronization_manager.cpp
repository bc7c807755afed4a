#include "time_synchronization_manager.h"

#include "common/wm_log.h"

#include <QtCore/QDateTime>

namespace ec2 {

TimeSynchronizationManager::TimeSynchronizationManager(int peerType):
    m_peerType(peerType)
{
    m_localTimeAtStart = QDateTime::currentMSecsSinceEpoch();
    m_monotonicClock.start();
}

TimeSynchronizationManager::~TimeSynchronizationManager()
{
    pleaseStop();
}

void TimeSynchronizationManager::start()
{
    QMutexLocker lock(&m_mutex);
    m_started = !m_terminated;
}

void TimeSynchronizationManager::pleaseStop()
{
    QMutexLocker lock(&m_mutex);
    m_terminated = true;
    m_started = false;
}

bool TimeSynchronizationManager::isStarted() const
{
    QMutexLocker lock(&m_mutex);
    return m_started;
}

qint64 TimeSynchronizationManager::getSyncTime() const
{
    // The monotonic clock keeps the answer steady when the system clock is set back.
    QMutexLocker lock(&m_mutex);
    return m_localTimeAtStart + m_monotonicClock.elapsed() + m_syncTimeDelta;
}

void TimeSynchronizationManager::forgetSynchronizedTime()
{
    qint64 syncTime = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (m_syncTimeDelta == 0)
            return;
        m_syncTimeDelta = 0;
        syncTime = m_localTimeAtStart + m_monotonicClock.elapsed();
    }
    emit timeChanged(syncTime);
}

void TimeSynchronizationManager::primaryTimeServerChanged(const WmTransaction<ApiIdData>& transaction)
{
    {
        QMutexLocker lock(&m_mutex);
        m_primaryTimeServer = transaction.params.id;
    }
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("TimeSynchronizationManager: primary time server %1")
        .arg(transaction.params.id.toString()));
}

WmUuid TimeSynchronizationManager::primaryTimeServer() const
{
    QMutexLocker lock(&m_mutex);
    return m_primaryTimeServer;
}

} // namespace ec2
