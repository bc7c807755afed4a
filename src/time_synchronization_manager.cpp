#include "time_synchronization_manager.h"

#include <QtCore/QDateTime>

namespace ec2 {

TimeSynchronizationManager::TimeSynchronizationManager(int peerType):
    m_peerType(peerType)
{
    m_localTimeAtStart = QDateTime::currentMSecsSinceEpoch();
    m_monotonicClock.start();
}

qint64 TimeSynchronizationManager::getSyncTime() const
{
    // The monotonic clock keeps the answer steady when the system clock is set back.
    QMutexLocker lock(&m_mutex);
    return m_localTimeAtStart + m_monotonicClock.elapsed() + m_syncTimeDelta;
}

} // namespace ec2
