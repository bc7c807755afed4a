// An in-process stand-in for the message bus between distributed mutex managers: each
// peer has its own id and bus adapter; lock transactions are delivered later, through
// the event loop, as the real bus delivers them queued. It records every transaction sent.
#pragma once

#include "support/test_support.h"

#include "locks/distributed_mutex_bus.h"
#include "locks/distributed_mutex_manager.h"

#include <QtCore/QCoreApplication>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace test {

// Runs the event loop until the condition holds or the time is up; the condition's value.
bool processEventsUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

class LockTestNetwork;

class LockTestBus: public ec2::WmDistributedMutexBus
{
public:
    LockTestBus(LockTestNetwork* network, const WmUuid& id): m_network(network), m_id(id) {}

    WmUuid localPeerId() const override { return m_id; }
    WmUuid localRuntimeId() const override;
    QSet<WmUuid> aliveServerPeers() const override;
    QSet<WmUuid> alivePeers() const override;
    void sendLockTransaction(const ec2::WmTransaction<ec2::ApiLockData>& tran, const QSet<WmUuid>& dstPeers) override;

    void deliver(const ec2::WmTransaction<ec2::ApiLockData>& tran);

private:
    LockTestNetwork* const m_network;
    const WmUuid m_id;
};

struct SentLockTransaction
{
    WmUuid from;
    ec2::ApiCommand::Value command;
    ec2::ApiLockData params;
    QSet<WmUuid> dstPeers;
};

class LockTestNetwork
{
public:
    struct Peer
    {
        WmUuid id;
        Wm::PeerType type = Wm::PeerType::server;
        std::shared_ptr<LockTestBus> bus;
        std::unique_ptr<ec2::WmDistributedMutexManager> manager;
        bool alive = true;
    };

    // The run of a peer: one per id, the same for the whole test.
    static WmUuid runOf(const WmUuid& id);

    // A server peer with a manager; ids are given so that tests control their order.
    ec2::WmDistributedMutexManager* addServer(const WmUuid& id);
    // An alive peer without a manager (a client, or a server that never answers).
    void addSilentPeer(const WmUuid& id, Wm::PeerType type);
    // The peer stops being alive: the others get peerLost. A peer found: peerFound.
    void losePeer(const WmUuid& id);
    void findPeer(const WmUuid& id);

    QSet<WmUuid> alive(const WmUuid& except, bool serversOnly) const;
    void send(const WmUuid& from, const ec2::WmTransaction<ec2::ApiLockData>& tran, const QSet<WmUuid>& dstPeers);

    std::vector<SentLockTransaction> sent;

private:
    void announce(const WmUuid& id, bool found);

    std::map<WmUuid, Peer> m_peers;
};

} // namespace test
