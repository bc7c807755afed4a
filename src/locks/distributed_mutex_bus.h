// WmDistributedMutexBus: what the distributed mutexes use of the message bus, in one
// place: the local peer id and run, the alive peers, the synchronised clock, sending a lock
// transaction and the bus's lock and peer signals. WmMessageBusMutexAdapter is the
// implementation over the process-wide WmTransactionMessageBus; tests route lock
// transactions between in-process managers through their own implementation.
//
// Ownership: the distributed mutex manager owns its bus adapter. Threading: queries and
// sends may be called from any thread; the signals come from the thread in which the
// implementation receives (the bus thread for the adapter).
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_peer_data.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QObject>
#include <QtCore/QSet>

namespace ec2 {

class WmDistributedMutexBus: public QObject
{
    Q_OBJECT

public:
    virtual WmUuid localPeerId() const = 0;
    // The id of this run of the local peer's process (new at every start).
    virtual WmUuid localRuntimeId() const = 0;
    // Ids of the alive peers: servers only, and every peer type.
    virtual QSet<WmUuid> aliveServerPeers() const = 0;
    virtual QSet<WmUuid> alivePeers() const = 0;
    // An empty destination set means every peer.
    virtual void sendLockTransaction(const WmTransaction<ApiLockData>& tran, const QSet<WmUuid>& dstPeers) = 0;
    // The synchronised clock, against which received lock timestamps are checked.
    virtual qint64 syncTime() const;

signals:
    void gotLockRequest(const ec2::ApiLockData& data);
    void gotLockResponse(const ec2::ApiLockData& data);
    void peerFound(const ec2::ApiPeerAliveData& data);
    void peerLost(const ec2::ApiPeerAliveData& data);
};

class WmMessageBusMutexAdapter: public WmDistributedMutexBus
{
    Q_OBJECT

public:
    // Relays the signals of the process-wide bus, which must exist.
    WmMessageBusMutexAdapter();

    WmUuid localPeerId() const override;
    WmUuid localRuntimeId() const override;
    QSet<WmUuid> aliveServerPeers() const override;
    QSet<WmUuid> alivePeers() const override;
    void sendLockTransaction(const WmTransaction<ApiLockData>& tran, const QSet<WmUuid>& dstPeers) override;
};

} // namespace ec2
