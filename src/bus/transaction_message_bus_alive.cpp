// WmTransactionMessageBus: the table of alive peers and their routes, the announcements
// that keep it, and the signals that report peers found and lost.
#include "transaction_message_bus.h"

#include "database/db_manager.h"
#include "database/transaction_log.h"
#include "transaction_message_bus_internal.h"

#include "common/api/api_media_server_data.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace ec2 {

namespace {

// Doubles as the "unreachable" answer and as the start value of the minimum searches: every stored
// distance compares below or equal to it. Don't add to it, since 2147483647 + 1 overflows an int.
constexpr int kNoRoute = std::numeric_limits<int>::max();

} // namespace

using detail::debugEnabled;
using detail::logDebug;
using detail::view;

// Runs the emitter on the calling thread and counts it as in progress, so that
// waitForDirectCallsDone() can block until no such call is running. The counter's mutex is
// released while the emitter runs, which lets slots emit again through here without deadlocking on
// it.
template<class Fn>
void WmTransactionMessageBus::emitDirect(Fn&& emitter)
{
    {
        QMutexLocker lock(&m_directCallMutex);
        ++m_directCalls;
    }
    emitter();
    QMutexLocker lock(&m_directCallMutex);
    // With calls nested or on several threads, only the last one out wakes the waiters: a count of
    // 2 drops to 1 silently, then to 0 with a wake.
    if (--m_directCalls == 0)
        m_directCallsDone.wakeAll();
}

// Must not be called from a slot that emitDirect() is running: that call is itself counted, so the
// wait would never end.
void WmTransactionMessageBus::waitForDirectCallsDone()
{
    QMutexLocker lock(&m_directCallMutex);
    // The count is checked again after each wake-up, because a new call may have started before
    // this thread got the mutex back.
    while (m_directCalls > 0)
        m_directCallsDone.wait(&m_directCallMutex);
}

// Returns a copy taken under the bus mutex, so the caller can walk it without a lock; it does not
// follow later changes.
WmTransactionMessageBus::AlivePeersMap WmTransactionMessageBus::alivePeers() const
{
    QMutexLocker lock(&m_mutex);
    return m_alivePeers;
}

WmTransactionMessageBus::AlivePeersMap WmTransactionMessageBus::aliveServerPeers() const
{
    QMutexLocker lock(&m_mutex);
    AlivePeersMap result;
    for (auto it = m_alivePeers.cbegin(); it != m_alivePeers.cend(); ++it)
    {
        if (it->peer.peerType == Wm::PeerType::server)
            result.insert(it.key(), it.value());
    }
    return result;
}

// Asks the cheapest source first: the own id, then the alive table and direct connections under
// the mutex, and last the database, which also knows servers that are currently offline.
bool WmTransactionMessageBus::isServerId(const WmUuid& peerId) const
{
    if (peerId == m_localPeer.id)
        return true;
    {
        QMutexLocker lock(&m_mutex);
        const auto alive = m_alivePeers.constFind(peerId);
        if (alive != m_alivePeers.cend() && alive->peer.peerType == Wm::PeerType::server)
            return true;
        // isDirectServerPeer() locks m_mutex again on this thread, so the mutex has to be
        // recursive.
        if (isDirectServerPeer(peerId))
            return true;
    }
    // Outside the bus mutex: the database lock comes after it only on the bus's own paths.
    WmDbManager* db = WmDbManager::instance();
    ApiStreamHubDataList servers;
    // No database, an uninitialized one, a failed read and an empty result all count as "not a
    // server".
    return db && db->isInitialized() && db->readServer(peerId, servers) == ErrorCode::ok && !servers.empty();
}

// A connection counts only once it is ReadyForStreaming; one still being set up, or already
// failing, does not make the peer a direct server.
bool WmTransactionMessageBus::isDirectServerPeer(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    const WmTransactionTransport* transport = m_connections.value(peerId);
    return transport && transport->remotePeer().peerType == Wm::PeerType::server
        && transport->getState() == WmTransactionTransport::ReadyForStreaming;
}

// Whatever is not of type server counts as a client here, so together with aliveServerPeers() this
// splits the whole table in two.
QSet<WmUuid> WmTransactionMessageBus::aliveClientPeers() const
{
    QMutexLocker lock(&m_mutex);
    QSet<WmUuid> result;
    for (auto it = m_alivePeers.cbegin(); it != m_alivePeers.cend(); ++it)
    {
        if (it->peer.peerType != Wm::PeerType::server)
            result.insert(it.key());
    }
    return result;
}

// Gives 100 to 4999 ms: a remainder of 0 yields 100, one of 4899 yields 4999. The spread matters
// because gotAliveData() drops a pending announcement when a broadcast about the same peer arrives
// first, so servers noticing the same change need not all announce it.
int WmTransactionMessageBus::announcementDelayMs()
{
    return std::rand() % 4900 + 100;
}

// Picks the neighbour with the shortest route by a linear scan. For an unknown peer, or one
// without routes, it returns a null id and sets the distance to kNoRoute. The distance pointer may
// be null.
WmUuid WmTransactionMessageBus::routeToPeerVia(const WmUuid& peerId, int* distance) const
{
    QMutexLocker lock(&m_mutex);
    if (distance)
        *distance = kNoRoute;
    const auto it = m_alivePeers.constFind(peerId);
    if (it == m_alivePeers.cend())
        return WmUuid();
    int best = kNoRoute;
    WmUuid via;
    for (auto route = it->routes.cbegin(); route != it->routes.cend(); ++route)
    {
        // Strictly less, so among equal distances the first route in iteration order wins: with A
        // at 2, B at 1 and C at 1, the result is B.
        if (route->distance < best)
        {
            best = route->distance;
            via = route.key();
        }
    }
    if (distance)
        *distance = best;
    return via;
}

// Takes no lock itself, unlike routeToPeerVia(). The own module is 0 away without a table entry,
// and an unknown peer gives kNoRoute.
int WmTransactionMessageBus::distanceToPeer(const WmUuid& peerId) const
{
    if (peerId == WmCommonModule::instance()->moduleGUID())
        return 0;
    const auto it = m_alivePeers.constFind(peerId);
    if (it == m_alivePeers.cend())
        return kNoRoute;
    int best = kNoRoute;
    for (const RoutingRecord& route: it->routes)
        best = qMin(best, route.distance);
    return best;
}

// Any transaction from a known sender renews the route through the connection it came by, so
// steady traffic keeps a peer from timing out. Unknown senders are not added here.
void WmTransactionMessageBus::updateLastActivity(WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    auto it = m_alivePeers.find(header.sender);
    if (it == m_alivePeers.end())
        return;
    setRoute(it.key(), *it, transport->remotePeer().id, header.distance);
}

// Adds the peer if it is new, then adds or renews its route through via. For a peer already in the
// table only the route changes; the stored peer data stays as first recorded. False means the
// report was refused.
bool WmTransactionMessageBus::addAlivePeerInfo(const ApiPeerData& peer, const WmUuid& via, int distance)
{
    // Checked before the insert as well as in setRoute(), since a refusal there would leave a new
    // peer in the table with no route.
    if (distance < 0)
        return false;
    auto it = m_alivePeers.find(peer.id);
    if (it == m_alivePeers.end())
    {
        // A peer reported by itself (via equal to its own id) gets in even when the table is full;
        // only peers heard of through others are held to the cap.
        if (via != peer.id && m_alivePeers.size() >= kMaxAlivePeers)
        {
            m_alivePeersFull.refused(peer.id);
            return false;
        }
        it = m_alivePeers.insert(peer.id, AlivePeerInfo{peer, {}});
    }
    return setRoute(peer.id, *it, via, distance);
}

// The place where routes are created, and so where m_peersRoutedVia, the reverse index from
// neighbour to the peers reached through it, is filled. Code that removes a route has to update
// both sides, or removeRoutesVia() works from stale ids.
bool WmTransactionMessageBus::setRoute(const WmUuid& peerId, AlivePeerInfo& info, const WmUuid& via, int distance)
{
    // A negative distance would never expire (only routes farther than 0 do).
    if (distance < 0)
        return false;
    auto route = info.routes.find(via);
    if (route == info.routes.end())
    {
        // The peer's own connection is always a route; others past the cap are refused.
        if (via != peerId && info.routes.size() >= kMaxRoutesPerPeer)
        {
            m_routesFull.refused(peerId);
            return false;
        }
        route = info.routes.insert(via, RoutingRecord());
        m_peersRoutedVia[via].insert(peerId);
    }
    // Too long a distance is clamped, not refused, and the time is renewed even when the distance
    // is unchanged.
    route->distance = std::min(distance, kMaxRouteDistance);
    route->lastRecvTime = m_routeClock.elapsed();
    return true;
}

// Drops every route through one neighbour, using the reverse index instead of scanning the whole
// table. Returns the peers left with no route; they are still in m_alivePeers, and the caller must
// remove them. A peer reached via A and B survives the loss of A.
QList<WmUuid> WmTransactionMessageBus::removeRoutesVia(const WmUuid& via)
{
    QList<WmUuid> orphans;
    const QSet<WmUuid> routed = m_peersRoutedVia.take(via);
    for (const WmUuid& peerId: routed)
    {
        auto it = m_alivePeers.find(peerId);
        if (it != m_alivePeers.end() && it->routes.remove(via) > 0 && it->routes.isEmpty())
            orphans.append(peerId);
    }
    std::sort(orphans.begin(), orphans.end()); // the table's order, whatever the set's
    return orphans;
}

// Announces a change to other peers if asked, then signals it locally. It does not touch the alive
// table; callers do that before or after.
void WmTransactionMessageBus::handlePeerAliveChanged(const ApiPeerData& peer, bool isAlive, bool announce)
{
    const ApiPeerAliveData record(ApiPeerData(peer.id, peer.instanceId, peer.peerType, peer.dataFormat), isAlive);
    if (announce)
    {
        WmTransaction<ApiPeerAliveData> tran(ApiCommand::peerAliveInfo, record);
        // News about this peer goes out at once with its log states, which receivers compare with
        // their own to detect gaps. News about others is queued with a random delay and carries no
        // states.
        if (peer.id == m_localPeer.id)
        {
            if (isAlive)
            {
                if (WmTransactionLog* log = WmTransactionLog::instance())
                    tran.params.persistentState = log->getTransactionsState();
                tran.params.runtimeState = m_runtimeTransactionLog->getTransactionsState();
            }
            QMutexLocker lock(&m_mutex);
            if (!m_connections.isEmpty())
            {
                QSet<WmUuid> processed = connectedServerPeers();
                processed.insert(m_localPeer.id);
                WmTransactionTransportHeader header(processed);
                header.fillSequence();
                sendTransactionInternal(view(tran), header);
            }
        }
        else
        {
            addDelayedAliveTran(std::move(tran), announcementDelayMs());
        }
        if (debugEnabled())
        {
            logDebug(QStringLiteral("sending peerAlive info. id=%1 type=%2 isAlive=%3")
                .arg(peer.id.toString()).arg(int(peer.peerType)).arg(isAlive ? 1 : 0));
        }
    }
    // The own module may be announced to others but is never reported locally as found or lost.
    if (peer.id == WmCommonModule::instance()->moduleGUID())
        return;
    if (debugEnabled())
        logDebug(QStringLiteral("emit %1. id=%2").arg(isAlive ? "peerFound" : "peerLost", peer.id.toString()));
    emitDirect([&]()
        {
            if (isAlive)
                emit peerFound(record);
            else
                emit peerLost(record);
        });
}

// Holds one pending announcement per peer: a newer one replaces the older together with its send
// time. At the cap, only peers already queued, directly connected peers and the own module are
// still accepted.
void WmTransactionMessageBus::addDelayedAliveTran(WmTransaction<ApiPeerAliveData> tran, int delayMs)
{
    // Copied out first, because tran is moved from below while the id is still needed as the key.
    const WmUuid peerId = tran.params.peer.id;
    if (m_delayedAliveTran.size() >= kMaxDelayedAliveTran && !m_delayedAliveTran.contains(peerId)
        && !m_connections.contains(peerId) && peerId != WmCommonModule::instance()->moduleGUID())
    {
        m_delayedAliveFull.refused(peerId);
        return;
    }
    DelayedAliveData data;
    data.tran = std::move(tran);
    data.timeToSend = m_delayedAliveClock.elapsed() + delayMs;
    m_delayedAliveTran.insert(peerId, std::move(data));
}

// Sends the announcements that are due and still match the alive table; the others stay queued
// until a later call.
void WmTransactionMessageBus::sendDelayedAliveTran()
{
    const qint64 now = m_delayedAliveClock.elapsed();
    const WmUuid moduleId = WmCommonModule::instance()->moduleGUID();
    // The same for every announcement of this tick: made once, when the first is due.
    QSet<WmUuid> processed;
    bool processedKnown = false;
    for (auto it = m_delayedAliveTran.begin(); it != m_delayedAliveTran.end();)
    {
        const ApiPeerAliveData& record = it->tran.params;
        if (now < it->timeToSend)
        {
            ++it;
            continue;
        }
        // The table may have changed during the delay. A queued death report for a peer that is
        // back in the table (false against true) must not be sent.
        if (record.isAlive != m_alivePeers.contains(record.peer.id))
        {
            // It waits for the table to agree again, but not for ever: after a route
            // timeout every peer has heard the truth from the peer itself or lost it.
            it = now - it->timeToSend > kRouteTimeoutMs ? m_delayedAliveTran.erase(it) : std::next(it);
            continue;
        }
        if (!processedKnown)
        {
            processed = connectedServerPeers();
            processed.insert(m_localPeer.id);
            processedKnown = true;
        }
        // Built anew for each announcement because each needs its own sequence. Distance 0 marks
        // news about the sender itself, 1 news about a peer it vouches for.
        WmTransactionTransportHeader header(processed);
        header.distance = record.peer.id == moduleId ? 0 : 1;
        header.fillSequence();
        sendTransactionInternal(view(it->tran), header);
        it = m_delayedAliveTran.erase(it);
    }
}

// Removes a peer and, unless recursive is set, also the peers that were reachable only through it.
// Those are removed with recursive set, so the cascade stops after one level.
void WmTransactionMessageBus::removeAlivePeer(const WmUuid& peerId, bool announce, bool recursive)
{
    // Done before the table lookup, so sequence and runtime data are cleared even for a peer the
    // table does not hold.
    removeTTSequenceForPeer(peerId);
    m_runtimeTransactionLog->clearRuntimeData(peerId);
    const auto it = m_alivePeers.find(peerId);
    if (it == m_alivePeers.end())
        return;
    // A copy, because the signal and the announcement below need the data independently of the
    // table entry.
    const ApiPeerData peer = it->peer;
    // Takes the peer out of the reverse index under each neighbour it was routed through, and
    // drops sets that become empty.
    for (auto route = it->routes.cbegin(); route != it->routes.cend(); ++route)
    {
        auto routed = m_peersRoutedVia.find(route.key());
        if (routed != m_peersRoutedVia.end() && routed->remove(peerId) && routed->isEmpty())
            m_peersRoutedVia.erase(routed);
    }
    handlePeerAliveChanged(peer, false, announce);
    // The entry goes only after peerLost has been emitted, so slots called directly still find the
    // peer in the table.
    m_alivePeers.remove(peerId);
    if (recursive)
        return;
    for (const WmUuid& orphan: removeRoutesVia(peerId))
        removeAlivePeer(orphan, true, true);
}

// The route gets distance 0, which checkAlivePeerRouteTimeout() does not expire. A peer already in
// the table causes no second peerFound, and a queued announcement about its earlier state is
// dropped.
void WmTransactionMessageBus::connectToPeerEstablished(const ApiPeerData& peer)
{
    if (m_alivePeers.contains(peer.id))
        return;
    m_delayedAliveTran.remove(peer.id);
    addAlivePeerInfo(peer, peer.id, 0);
    handlePeerAliveChanged(peer, true, false);
}

void WmTransactionMessageBus::connectToPeerLost(const WmUuid& peerId)
{
    if (m_alivePeers.contains(peerId))
    {
        removeAlivePeer(peerId, true, false);
        return;
    }
    // The neighbour may have left the table before its connection (timed out, reported
    // dead): what was heard only through that connection goes with it all the same.
    for (const WmUuid& orphan: removeRoutesVia(peerId))
        removeAlivePeer(orphan, true, true);
}

// Erases routes not renewed for more than kRouteTimeoutMs and returns the peers left with none.
// Those peers stay in the table until the result is passed to removePeersWithTimeout().
QSet<WmUuid> WmTransactionMessageBus::checkAlivePeerRouteTimeout()
{
    QSet<WmUuid> result;
    const qint64 now = m_routeClock.elapsed();
    for (auto it = m_alivePeers.begin(); it != m_alivePeers.end(); ++it)
    {
        for (auto route = it->routes.begin(); route != it->routes.end();)
        {
            // Routes at distance 0 are exempt from the clock; they go when the neighbour is lost
            // or removed.
            if (route->distance <= 0 || now - route->lastRecvTime <= kRouteTimeoutMs)
            {
                ++route;
                continue;
            }
            auto routed = m_peersRoutedVia.find(route.key());
            if (routed != m_peersRoutedVia.end() && routed->remove(it.key()) && routed->isEmpty())
                m_peersRoutedVia.erase(routed);
            route = it->routes.erase(route);
        }
        if (it->routes.isEmpty())
            result.insert(it.key());
    }
    return result;
}

// Puts the timed-out peers' connections into the Error state, then removes the peers. The order
// matters: the check below requires the peer to be still in the table, so after the removal it
// would match nothing.
void WmTransactionMessageBus::removePeersWithTimeout(const QSet<WmUuid>& peers)
{
    if (peers.isEmpty())
        return;
    // One walk of the connections, not one per timed-out peer.
    const auto timedOut = [&](WmTransactionTransport* transport)
        {
            const WmUuid peerId = transport->remotePeer().id;
            return transport->getState() != WmTransactionTransport::Closed && peers.contains(peerId)
                && m_alivePeers.contains(peerId);
        };
    for (WmTransactionTransport* transport: m_connectingConnections)
    {
        if (timedOut(transport))
        {
            qWarning() << "No alive info during timeout. reconnect to peer" << transport->remotePeer().id.toString();
            transport->setState(WmTransactionTransport::Error);
        }
    }
    for (WmTransactionTransport* transport: m_connections)
    {
        // Established connections are failed only for servers; a client's connection is left as it
        // is.
        if (timedOut(transport) && transport->remotePeer().peerType == Wm::PeerType::server)
        {
            qWarning() << "No alive info during timeout. reconnect to peer" << transport->remotePeer().id.toString();
            transport->setState(WmTransactionTransport::Error);
        }
    }
    // A peer of the set may already have gone as an orphan of an earlier one; connectToPeerLost()
    // then takes its second path and finds nothing more to do.
    for (const WmUuid& peerId: peers)
        connectToPeerLost(peerId);
}

// Stays silent while the peer is alive by any route, direct or through others.
void WmTransactionMessageBus::emitRemotePeerUnauthorized(const WmUuid& id)
{
    QMutexLocker lock(&m_mutex);
    if (m_alivePeers.contains(id))
        return;
    emitDirect([&]() { emit remotePeerUnauthorized(id); });
}

// Applies one alive or dead report to the table. True tells the caller that the report was
// accepted and may be stored or forwarded; false that it was refused, concerned this peer, or was
// wrong. Without a transport the route is recorded under a null id.
bool WmTransactionMessageBus::gotAliveData(const ApiPeerAliveData& data, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    const WmUuid via = transport ? transport->remotePeer().id : WmUuid();
    if (header.distance < 0)
    {
        m_negativeDistance.refused(via);
        return false;
    }
    // A broadcast about this peer makes our own pending announcement redundant; a report addressed
    // to particular peers does not, as others have not heard it.
    if (header.dstPeers.isEmpty())
        m_delayedAliveTran.remove(data.peer.id);
    if (debugEnabled())
    {
        logDebug(QStringLiteral("received peerAlive transaction. id=%1 type=%2 isAlive=%3")
            .arg(data.peer.id.toString()).arg(int(data.peer.peerType)).arg(data.isAlive ? 1 : 0));
    }
    if (data.peer.id == m_localPeer.id)
        return false;

    const WmUuid moduleId = WmCommonModule::instance()->moduleGUID();
    if (!data.isAlive && transport)
    {
        // An open, streaming connection outweighs what a third party says about the peer.
        WmTransactionTransport* direct = m_connections.value(data.peer.id);
        const bool streaming = direct && direct->getState() == WmTransactionTransport::ReadyForStreaming;
        if (streaming || data.peer.id == moduleId)
        {
            // A wrong death report: answered with the truth, neither applied nor forwarded.
            WmTransaction<ApiPeerAliveData> refutation(ApiCommand::peerAliveInfo, data);
            refutation.params.isAlive = true;
            addDelayedAliveTran(std::move(refutation), data.peer.id == moduleId ? 0 : announcementDelayMs());
            return false;
        }
    }

    // Read before addAlivePeerInfo() inserts the peer, otherwise a new peer would look known and
    // peerFound would never be emitted.
    const bool wasAlive = m_alivePeers.contains(data.peer.id);
    if (data.isAlive)
    {
        // Refused past a cap: neither stored nor forwarded.
        if (!addAlivePeerInfo(ApiPeerData(data.peer.id, data.peer.instanceId, data.peer.peerType), via,
            header.distance))
        {
            return false;
        }
        if (!wasAlive)
        {
            if (debugEnabled())
                logDebug(QStringLiteral("emit peerFound. id=%1").arg(data.peer.id.toString()));
            emitDirect([&]() { emit peerFound(data); });
        }
        m_runtimeTransactionLog->clearOldRuntimeData(WmTranStateKey(data.peer.id, data.peer.instanceId));
    }
    else if (wasAlive)
    {
        // Not announced here, since returning true lets the caller forward the original report.
        // Peers orphaned by the removal are announced separately.
        removeAlivePeer(data.peer.id, false, false);
    }

    // Compares states only after the initial sync on this connection is done; before that, missing
    // transactions are expected.
    if (transport && data.isAlive && transport->m_syncDone)
    {
        bool needResync = false;
        WmTransactionLog* log = WmTransactionLog::instance();
        // An empty state means "not supplied", not "has nothing", and so never triggers a resync.
        if (!data.persistentState.empty() && log && !log->contains(data.persistentState))
        {
            if (debugEnabled())
            {
                logDebug(QStringLiteral("DETECT transaction GAP via update message. Resync with peer %1")
                    .arg(via.toString()));
                logDebug(QStringLiteral("peer state:"));
                printTranState(data.persistentState);
            }
            needResync = true;
        }
        if (!data.runtimeState.empty() && !m_runtimeTransactionLog->contains(data.runtimeState))
        {
            if (debugEnabled())
            {
                logDebug(QStringLiteral("DETECT runtime transaction GAP via update message. Resync with peer %1")
                    .arg(via.toString()));
            }
            needResync = true;
        }
        if (needResync)
        {
            // Two servers can sync again over the open connection; with a client on either side
            // the connection is put into the Error state instead.
            if (transport->remotePeer().peerType == Wm::PeerType::server
                && m_localPeer.peerType == Wm::PeerType::server)
            {
                queueSyncRequest(transport);
            }
            else
            {
                transport->setState(WmTransactionTransport::Error);
            }
        }
    }
    return true;
}

void WmTransactionMessageBus::onGotServerAliveInfo(const WmTransaction<ApiPeerAliveData>& tran,
    WmTransactionTransport* transport, const WmTransactionTransportHeader& header)
{
    if (!gotAliveData(tran.params, transport, header))
        return;
    // The states are stripped before forwarding because a receiver resyncs with the neighbour that
    // delivered the report, not with the peer the states describe.
    WmTransaction<ApiPeerAliveData> copy = tran;
    copy.params.persistentState.clear();
    copy.params.runtimeState.clear();
    proxyTransaction(view(copy), header);
}

// Treats runtime data as proof of life too, so it can add the peer, emit peerFound and renew its
// route. Returns true only if the data was new and saved; duplicates and data about the own module
// give false.
bool WmTransactionMessageBus::onGotServerRuntimeInfo(const WmTransaction<ApiRuntimeData>& tran,
    WmTransactionTransport* transport, const WmTransactionTransportHeader& header)
{
    if (tran.params.peer.id == WmCommonModule::instance()->moduleGUID())
        return false;
    const ApiPeerData& peer = tran.params.peer;
    // Runtime information is kept only about peers the alive table holds: refused there,
    // it is neither stored nor forwarded.
    if (!gotAliveData(ApiPeerAliveData(ApiPeerData(peer.id, peer.instanceId, peer.peerType, peer.dataFormat), true),
        transport, header))
    {
        return false;
    }
    if (m_runtimeTransactionLog->contains(tran))
        return false;
    return m_runtimeTransactionLog->saveTransaction(tran) == ErrorCode::ok;
}

} // namespace ec2
