// WmTransactionMessageBus: the process-wide message bus between this peer and the others.
// For now it keeps what the connections give it (the notification handler, the peer URLs)
// and runs its thread, but opens no transport: with no established connection every send
// returns without sending, no peer is ever alive and no route is known. Transports,
// routing and the reception of transactions replace those parts later without changing
// this interface.
//
// Ownership: the connection factory creates it (registering it as the process-wide bus)
// and deletes it after stop(). Threading: every operation may be called from any thread
// and takes the bus mutex (recursive); start() and stop() belong to the owner's thread.
// The signals are emitted in the bus thread.
#pragma once

#include "transaction/transaction_message_bus_base.h"

#include "common/api/api_globals.h"
#include "common/api/api_peer_data.h"
#include "common/wm_uuid.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QThread>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QWaitCondition>

namespace ec2 {

class ECConnectionNotificationManager;
class WmTransactionTransport;

class WmTransactionMessageBus: public QObject, public WmTransactionMessageBusBase
{
    Q_OBJECT

public:
    // One route to an alive peer: through which neighbour, how far, when last heard (ms).
    struct RoutingRecord
    {
        int distance = 0;
        qint64 lastRecvTime = 0;
    };
    // A peer known to be alive and the neighbours through which it was heard (its own id
    // is the key of a direct connection).
    struct AlivePeerInfo
    {
        ApiPeerData peer;
        QMap<WmUuid, RoutingRecord> routes;
    };
    using AlivePeersMap = QMap<WmUuid, AlivePeerInfo>;

    explicit WmTransactionMessageBus(Wm::PeerType peerType);
    ~WmTransactionMessageBus() override;

    // The process-wide bus; null before the factory made it and after its destruction.
    static WmTransactionMessageBus* instance();

    Wm::PeerType peerType() const { return m_peerType; }

    // Starts the bus thread unless it runs already.
    void start();
    // Drops every connection to peers and ends the bus thread, waiting for it.
    void stop();
    bool isStarted() const;

    // The dispatcher of every transaction the bus accepts and applies.
    void setHandler(ECConnectionNotificationManager* handler);
    // Clears the handler only when it is the given one.
    void removeHandler(ECConnectionNotificationManager* handler);
    ECConnectionNotificationManager* handler() const;

    // The peer URLs to keep a transaction connection to; a URL already there is not added again.
    void addConnectionToPeer(const QUrl& url);
    void removeConnectionFromPeer(const QUrl& url);
    QList<QUrl> peerUrls() const;

    // The next hop towards the peer and its distance; a null id (and the largest int)
    // while no route is known.
    WmUuid routeToPeerVia(const WmUuid& peerId, int* distance) const;

    QSet<WmUuid> aliveClientPeers() const override;
    // Copies of the alive-peer table: whole, and its servers only.
    AlivePeersMap alivePeers() const;
    AlivePeersMap aliveServerPeers() const;
    // This peer as the others see it: module id, instance id, type, UBJSON.
    ApiPeerData localPeer() const;

    // Waits until no direct call of the bus's signals is in progress. The bus makes none
    // of its own, so this returns at once; a receiver about to go calls it after
    // disconnecting.
    void waitForDirectCallsDone();

signals:
    void peerLost(const ec2::ApiPeerAliveData& data);
    void peerFound(const ec2::ApiPeerAliveData& data);
    void newDirectConnectionEstablished(ec2::WmTransactionTransport* transport);
    void gotLockRequest(const ec2::ApiLockData& data);
    void gotLockResponse(const ec2::ApiLockData& data);
    void remotePeerUnauthorized(const WmUuid& peerId);

protected:
    void sendTransactionImpl(const WmBusTransaction& tran, const QSet<WmUuid>& dstPeers) override;

private:
    const Wm::PeerType m_peerType;
    mutable QRecursiveMutex m_mutex;
    QThread m_thread;
    ECConnectionNotificationManager* m_handler = nullptr;
    QList<QUrl> m_peerUrls;
    // Direct calls of the signals in progress, for waitForDirectCallsDone.
    QMutex m_directCallMutex;
    QWaitCondition m_directCallsDone;
    int m_directCalls = 0;
};

} // namespace ec2
