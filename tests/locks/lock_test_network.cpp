/*
 * Carries lock transactions between distributed mutex managers within one process. A manager sends
 * through its bus adapter, which forwards to the shared network; the network records the
 * transaction, picks the receivers and has each one's adapter queue a signal. Nothing arrives
 * until the event loop runs, so a test first sends or changes who is alive, then pumps with
 * processEventsUntil. The network's peer map decides both who is listed as alive and who receives.
 */
#include "lock_test_network.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <mutex>

namespace test {

bool processEventsUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0, and the last pump's effect still counts.
    while (!condition())
    {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents leaves deferred deletions pending when no outer event loop is running, so
        // objects given to deleteLater are destroyed here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

WmUuid LockTestBus::localRuntimeId() const
{
    return LockTestNetwork::runOf(m_id);
}

WmUuid LockTestNetwork::runOf(const WmUuid& id)
{
    static std::mutex mutex;
    static std::map<WmUuid, WmUuid, WmUuidQtLess> runs;
    std::lock_guard<std::mutex> lock(mutex);
    // A new entry starts as a null id, which marks a run not yet created. The map is shared by
    // every network in the process, hence the lock.
    WmUuid& run = runs[id];
    if (run.isNull())
        run = WmUuid::createUuid();
    return run;
}

QSet<WmUuid> LockTestBus::aliveServerPeers() const
{
    return m_network->alive(m_id, true);
}

QSet<WmUuid> LockTestBus::alivePeers() const
{
    return m_network->alive(m_id, false);
}

void LockTestBus::sendLockTransaction(const ec2::WmTransaction<ec2::ApiLockData>& tran, const QSet<WmUuid>& dstPeers)
{
    m_network->send(m_id, tran, dstPeers);
}

void LockTestBus::deliver(const ec2::WmTransaction<ec2::ApiLockData>& tran)
{
    // The lambda owns a copy of the transaction, since the sender's may be gone when it runs. With
    // the bus as context, Qt drops the call if the bus is destroyed first.
    QMetaObject::invokeMethod(this,
        [this, tran]()
        {
            if (tran.command == ec2::ApiCommand::lockRequest)
                emit gotLockRequest(tran.params);
            else
                emit gotLockResponse(tran.params);
        },
        Qt::QueuedConnection);
}

ec2::WmDistributedMutexManager* LockTestNetwork::addServer(const WmUuid& id)
{
    Peer& peer = m_peers[id];
    peer.id = id;
    peer.bus = std::make_shared<LockTestBus>(this, id);
    peer.manager = std::make_unique<ec2::WmDistributedMutexManager>(peer.bus);
    return peer.manager.get();
}

void LockTestNetwork::addSilentPeer(const WmUuid& id, Wm::PeerType type)
{
    Peer& peer = m_peers[id];
    peer.id = id;
    peer.type = type;
}

void LockTestNetwork::losePeer(const WmUuid& id)
{
    // Changed before the announcement, so a peerLost handler that asks for the alive peers no
    // longer finds this one.
    m_peers[id].alive = false;
    announce(id, false);
}

void LockTestNetwork::findPeer(const WmUuid& id)
{
    m_peers[id].alive = true;
    announce(id, true);
}

void LockTestNetwork::announce(const WmUuid& id, bool found)
{
    const ec2::ApiPeerAliveData data(ec2::ApiPeerData(id, runOf(id), m_peers[id].type), found);
    for (auto& [otherId, other]: m_peers)
    {
        // A peer that is itself lost misses this news, and nothing replays it when it is found
        // again.
        if (otherId == id || !other.bus || !other.alive)
            continue;
        LockTestBus* bus = other.bus.get();
        QMetaObject::invokeMethod(bus,
            [bus, data, found]()
            {
                if (found)
                    emit bus->peerFound(data);
                else
                    emit bus->peerLost(data);
            },
            Qt::QueuedConnection);
    }
}

QSet<WmUuid> LockTestNetwork::alive(const WmUuid& except, bool serversOnly) const
{
    QSet<WmUuid> result;
    for (const auto& [id, peer]: m_peers)
    {
        if (id != except && peer.alive && (!serversOnly || peer.type == Wm::PeerType::server))
            result.insert(id);
    }
    return result;
}

void LockTestNetwork::send(const WmUuid& from, const ec2::WmTransaction<ec2::ApiLockData>& tran,
    const QSet<WmUuid>& dstPeers)
{
    sent.push_back({from, tran.command, tran.params, dstPeers});
    for (auto& [id, peer]: m_peers)
    {
        // An empty set means everyone but the sender: from A among A, B and C it reaches B and C.
        // A non-empty set is taken literally, so a sender that names itself gets its own copy.
        const bool addressed = dstPeers.isEmpty() ? id != from : dstPeers.contains(id);
        if (addressed && peer.alive && peer.bus)
            peer.bus->deliver(tran);
    }
}

} // namespace test
