// TimeSynchronizationManager: the system-wide synchronised clock of this process. For now
// it answers the local clock advanced by a monotonic timer, plus a synchronisation offset
// that stays 0 until peers exchange their times; the manual choice of the primary time
// server is kept for that exchange. One process-wide instance, owned by the connection
// factory, which starts it after the thread pool exists and stops it first on the way
// down. Every operation may be called from any thread; the mutex stands alone (no other
// lock is taken under it) and no signal is emitted under it.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_data.h"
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
    ~TimeSynchronizationManager() override;

    // Starts the periodic work; once.
    void start();
    // Stops the periodic work; nothing runs after it returns. Idempotent.
    void pleaseStop();
    bool isStarted() const;

    // Synchronised time now, in milliseconds since the epoch. Never fails.
    qint64 getSyncTime() const;

    // Drops the time taken from other peers and goes on from the local clock.
    void forgetSynchronizedTime();
    // A user chose the primary time server (forcePrimaryTimeServer): the record's id.
    void primaryTimeServerChanged(const WmTransaction<ApiIdData>& transaction);
    WmUuid primaryTimeServer() const;

signals:
    void timeChanged(qint64 syncTime);

private:
    const int m_peerType;
    mutable QMutex m_mutex;
    QElapsedTimer m_monotonicClock;
    qint64 m_localTimeAtStart = 0; // local clock when m_monotonicClock started
    qint64 m_syncTimeDelta = 0;    // synchronised time minus local time
    WmUuid m_primaryTimeServer;
    bool m_started = false;
    bool m_terminated = false;
};

} // namespace ec2
