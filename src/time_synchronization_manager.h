// TimeSynchronizationManager: the system-wide synchronised clock of this process. For now
// it answers the local clock advanced by a monotonic timer, plus a synchronisation offset
// that stays 0 until peers exchange their times. One process-wide instance, owned by the
// connection factory; getSyncTime may be called from any thread.
#pragma once

#include "common/singleton.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QObject>

namespace ec2 {

class TimeSynchronizationManager: public QObject, public Singleton<TimeSynchronizationManager>
{
    Q_OBJECT

public:
    explicit TimeSynchronizationManager(int peerType);

    // Synchronised time now, in milliseconds since the epoch. Never fails.
    qint64 getSyncTime() const;

private:
    const int m_peerType;
    mutable QMutex m_mutex;
    QElapsedTimer m_monotonicClock;
    qint64 m_localTimeAtStart = 0; // local clock when m_monotonicClock started
    qint64 m_syncTimeDelta = 0;    // synchronised time minus local time
};

} // namespace ec2
