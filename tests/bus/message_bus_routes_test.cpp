// The message bus's table of alive peers and routes, its delayed announcements and its
// transport-sequence filter, driven directly on a bus that is not started; and what its
// thread makes of a transport's queued deliveries around the transport's deletion.
#include "database/db_manager.h"
#include "database/transaction_log.h"
#include "bus/transaction_message_bus.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/identity/wm_common_module.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace ec2 {

// The bus's private tables, for these tests only.
struct WmTransactionMessageBusProbe
{
    // Held by reference, so a probe must not outlive the bus it was built on.
    WmTransactionMessageBus& bus;

    // Stores the route through the bus's own addAlivePeerInfo, so its caps and its index apply,
    // and then backdates it. False means the bus refused the route and nothing was backdated.
    bool addRoute(const WmUuid& peer, const WmUuid& via, int distance, qint64 ageMs = 0)
    {
        if (!bus.addAlivePeerInfo(ApiPeerData(peer, WmUuid::createUuid(), Wm::PeerType::server), via, distance))
            return false;
        // Runs after a successful add, because operator[] on a missing peer or route would create
        // an entry that the index does not know. The time may go negative: an age of 130050 when
        // the clock shows 20 stores -130030, which still compares correctly as a signed value.
        bus.m_alivePeers[peer].routes[via].lastRecvTime = bus.m_routeClock.elapsed() - ageMs;
        return true;
    }
    int distanceToPeer(const WmUuid& peer) const { return bus.distanceToPeer(peer); }
    QSet<WmUuid> expire() { return bus.checkAlivePeerRouteTimeout(); }
    // The route step of the tick: expiry, then the removal of the peers left without a route.
    void expireAndRemove() { bus.removePeersWithTimeout(bus.checkAlivePeerRouteTimeout()); }
    void removeAlivePeer(const WmUuid& peer) { bus.removeAlivePeer(peer, false, false); }
    bool isAlive(const WmUuid& peer) const { return bus.m_alivePeers.contains(peer); }
    int aliveCount() const { return bus.m_alivePeers.size(); }
    // value() yields an empty record for an unknown peer, so asking adds nothing to the table and
    // the answer is 0.
    int routeCount(const WmUuid& peer) const { return bus.m_alivePeers.value(peer).routes.size(); }
    int routeDistance(const WmUuid& peer, const WmUuid& via) const
    {
        // The fallback distance is -1, which marks a missing route apart from a direct one, whose
        // distance is 0.
        return bus.m_alivePeers.value(peer).routes.value(via, {-1, 0}).distance;
    }
    // Makes every route older (or a route farther, for the ones that never expire).
    void ageRoutes(qint64 ms)
    {
        for (auto& info: bus.m_alivePeers)
        {
            for (auto& route: info.routes)
                route.lastRecvTime -= ms;
        }
    }
    void setRouteDistance(const WmUuid& peer, const WmUuid& via, int distance)
    {
        // Writes past the bus's checks and its index, so the route must already exist; otherwise
        // operator[] would create an unindexed one and routeIndexMatches() would fail.
        bus.m_alivePeers[peer].routes[via].distance = distance;
    }
    // Every route is listed under its neighbour in the index, and the index lists nothing else.
    bool routeIndexMatches() const
    {
        // Two checks together prove the match: each indexed pair must exist as a route, and the
        // number of pairs must equal the number of routes. The first catches stale index entries,
        // the second catches routes that the index lacks.
        int indexed = 0;
        for (auto it = bus.m_peersRoutedVia.cbegin(); it != bus.m_peersRoutedVia.cend(); ++it)
        {
            // A neighbour whose last route went must leave the index altogether; an empty entry
            // counts as a mismatch.
            if (it->isEmpty())
                return false;
            for (const WmUuid& peer: *it)
            {
                if (!bus.m_alivePeers.value(peer).routes.contains(it.key()))
                    return false;
                ++indexed;
            }
        }
        int routes = 0;
        for (const auto& info: bus.m_alivePeers)
            routes += info.routes.size();
        return routes == indexed;
    }

    // A connection of the bus that became ready (the bus owns it), and its closing.
    WmTransactionTransport* connect(const WmUuid& peer, Wm::PeerType type = Wm::PeerType::server)
    {
        auto* transport = new WmTransactionTransport(WmUuid::createUuid(), bus.m_localPeer,
            ApiPeerData(peer, WmUuid::createUuid(), type), nullptr, ConnectionType::bidirectional,
            zr_http::Request(), QByteArray());
        // The connection is in the map before it is reported as established, so the bus can
        // already find it while it handles the new peer.
        bus.m_connections.insert(peer, transport);
        bus.connectToPeerEstablished(transport->remotePeer());
        return transport;
    }
    // Its signals, taken queued as from a connection the bus made or took.
    void connectSignals(WmTransactionTransport* transport) { bus.connectTransportSignals(transport, false); }

    // The bus's thread with its event loop, as on a server (without the tick); work run on
    // it blocks this thread until done, and what it queues runs after it, in order.
    void startThread() { bus.m_thread.start(); }
    // Needs startThread() first, and must not be called from the bus's own thread: a blocking
    // queued call waits for that event loop and would deadlock there. Because the caller waits,
    // the work may capture its locals by reference.
    void onBusThread(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(&bus, work, Qt::BlockingQueuedConnection);
    }
    // Each round runs what was queued before it: enough rounds for the queued calls that
    // queued calls make in turn.
    void settle()
    {
        // Example of a chain: one round handles a state event, which queues a deletion; the next
        // round runs the deletion and the calls queued behind it; the remaining rounds leave room
        // for what those calls queue.
        for (int round = 0; round < 4; ++round)
            onBusThread([]() {});
    }
    void close(const WmUuid& peer)
    {
        // take() removes the connection from the map before it is deleted, so connectToPeerLost()
        // runs with no pointer to the dead transport left there. For a peer without a connection
        // take() gives null, and deleting null does nothing.
        delete bus.m_connections.take(peer);
        bus.connectToPeerLost(peer);
    }

    // An alive record or runtime information about the peer, received through the connection.
    bool announce(const WmUuid& peer, WmTransactionTransport* through, int distance, bool alive = true)
    {
        // Only the distance is set, since the tests that use this vary nothing else in the header.
        // The result is the bus's own verdict, which the tests read as whether the record would be
        // forwarded.
        WmTransactionTransportHeader header;
        header.distance = distance;
        return bus.gotAliveData(
            ApiPeerAliveData(ApiPeerData(peer, WmUuid::createUuid(), Wm::PeerType::server), alive), through, header);
    }
    bool runtimeInfo(const WmUuid& peer, WmTransactionTransport* through, int distance)
    {
        WmTransactionTransportHeader header;
        header.distance = distance;
        ApiRuntimeData data;
        // Carries the same kind of peer record as announce(), again with a fresh second id, so
        // that a refusal depends on the peer and the distance and not on a repeated id.
        data.peer = ApiPeerData(peer, WmUuid::createUuid(), Wm::PeerType::server);
        data.version = 1;
        return bus.onGotServerRuntimeInfo(WmTransaction<ApiRuntimeData>(ApiCommand::runtimeInfoChanged, data),
            through, header);
    }
    bool hasRuntimeInfo(const WmUuid& peer) const
    {
        // Looks at the keys of the runtime log's state, so it shows what was stored and not merely
        // what the bus returned.
        for (const auto& entry: bus.m_runtimeTransactionLog->getTransactionsState())
        {
            if (entry.first.peerID == peer)
                return true;
        }
        return false;
    }

    // A delay of zero or less makes the announcement due at once. The bus may refuse a new one
    // when its queue is full, and no result tells of it, so check isQueued() afterwards.
    void queueAnnouncement(const WmUuid& peer, int delayMs, bool alive)
    {
        WmTransaction<ApiPeerAliveData> tran(ApiCommand::peerAliveInfo,
            ApiPeerAliveData(ApiPeerData(peer, WmUuid::createUuid(), Wm::PeerType::server), alive));
        bus.addDelayedAliveTran(std::move(tran), delayMs);
    }
    qint64 dueIn(const WmUuid& peer) const
    {
        // Negative when the announcement is overdue. For a peer with nothing queued, value()
        // supplies a default entry and the number means nothing, so pair this with isQueued().
        return bus.m_delayedAliveTran.value(peer).timeToSend - bus.m_delayedAliveClock.elapsed();
    }
    int queued() const { return bus.m_delayedAliveTran.size(); }
    bool isQueued(const WmUuid& peer) const { return bus.m_delayedAliveTran.contains(peer); }
    void sendDue() { bus.sendDelayedAliveTran(); }

    bool checkSequence(const WmTransactionTransportHeader& header, WmTransactionTransport* transport,
        const WmAbstractTransaction& tran = WmAbstractTransaction(ApiCommand::peerAliveInfo))
    {
        return bus.checkSequence(header, tran, transport);
    }
    // Only fills the connection map: unlike connect(), it puts no peer into the alive table and
    // reports nothing as established.
    void addConnection(const WmUuid& peer, WmTransactionTransport* transport) { bus.m_connections.insert(peer, transport); }
    // Forgets the pointer without deleting it, which is what a transport living on a test's stack
    // needs.
    void removeConnection(const WmUuid& peer) { bus.m_connections.remove(peer); }
    void proxy(const WmBusTransaction& tran, const WmTransactionTransportHeader& header)
    {
        bus.proxyTransaction(tran, header);
    }
    int sequences() const { return int(bus.m_lastTransportSeq.size()); }
    void ageSequences(qint64 ms, const WmUuid& except)
    {
        for (auto& entry: bus.m_lastTransportSeq)
        {
            // Moves the last use back in place of waiting; the excepted sender keeps its time and
            // so survives the next expiry.
            if (entry.first.peerID != except)
                entry.second.lastUsed -= ms;
        }
    }
    void expireSequences() { bus.expireTransportSequences(); }

    qint64 refusedPeers() const { return bus.m_alivePeersFull.refusals(); }
    qint64 refusedRoutes() const { return bus.m_routesFull.refusals(); }
};

} // namespace ec2

using namespace ec2;

namespace {

// The distance the bus reports for a peer it has no route to.
constexpr int kNoRoute = std::numeric_limits<int>::max();
constexpr int kMaxAlivePeers = WmTransactionMessageBus::kMaxAlivePeers;
constexpr qint64 kRouteTimeoutMs = WmTransactionMessageBus::kRouteTimeoutMs;

// Made-up peers announced through the connection until the table is full; their ids.
std::vector<WmUuid> fillTable(WmTransactionMessageBusProbe& probe, WmTransactionTransport* through)
{
    std::vector<WmUuid> ids;
    // Counts the table and not the new ids, so connected neighbours take up places: with one of
    // them, kMaxAlivePeers - 1 ids come back. Each announcement has to be accepted for the count
    // to grow and the loop to end.
    while (probe.aliveCount() < kMaxAlivePeers)
    {
        ids.push_back(WmUuid::createUuid());
        EXPECT_TRUE(probe.announce(ids.back(), through, 1));
    }
    return ids;
}

// A transaction on its way that records the headers it is sent with.
class RecordingTransaction: public WmBusTransaction
{
public:
    const WmAbstractTransaction& envelope() const override { return m_envelope; }
    QByteArray ubjson() const override { return {}; }
    void sendThrough(WmTransactionTransport*, const WmTransactionTransportHeader& header) const override
    {
        // The transport is ignored and nothing is sent; the header is copied, as the one passed in
        // may not outlast the call.
        sent.push_back(header);
    }
    void sendUserViewThrough(WmTransactionTransport* transport, const WmTransactionTransportHeader& header,
        const std::vector<WmUuid>*) const override
    {
        // Both ways of sending end in the same list, so a test sees one entry per send whichever
        // way the bus chooses.
        sendThrough(transport, header);
    }

    // Mutable because the sending methods it records from are const in the interface.
    mutable std::vector<WmTransactionTransportHeader> sent;

private:
    WmAbstractTransaction m_envelope{ApiCommand::peerAliveInfo};
};

// Every test gets its own bus, so tables, queues and refusal counters start empty. The bus thread
// does not run unless a test calls startThread(); until then the tests call the bus directly on
// their own thread.
class MessageBusRoutesTest: public ::testing::Test
{
protected:
    MessageBusRoutesTest():
        m_bus(std::make_unique<WmTransactionMessageBus>(Wm::PeerType::server)),
        m_probe{*m_bus}
    {
    }

    // Ids in a known order, so that ties are decided predictably.
    static WmUuid id(int n) { return WmUuid::fromString(QStringLiteral("{%1-0000-0000-0000-000000000000}").arg(n, 8, 10, QLatin1Char('0'))); }

    // Must stay declared before m_probe, whose initializer dereferences it; members are built in
    // declaration order and destroyed in reverse.
    std::unique_ptr<WmTransactionMessageBus> m_bus;
    WmTransactionMessageBusProbe m_probe;
};

TEST_F(MessageBusRoutesTest, theShortestRouteWinsAndTiesGoToTheFirstNeighbour)
{
    // The routes are added in the opposite order of both distance and id, so neither the first nor
    // the smallest insertion can win by accident: 2 loses to the two at 1, and of those id(1)
    // sorts before id(2).
    m_probe.addRoute(id(9), id(3), 2);
    m_probe.addRoute(id(9), id(2), 1);
    m_probe.addRoute(id(9), id(1), 1);
    int distance = 0;
    EXPECT_EQ(id(1), m_bus->routeToPeerVia(id(9), &distance));
    EXPECT_EQ(1, distance);
    EXPECT_EQ(1, m_probe.distanceToPeer(id(9)));

    // The variable still holds 1 from the call above, so this also shows that a failed lookup
    // overwrites it.
    EXPECT_TRUE(m_bus->routeToPeerVia(id(8), &distance).isNull());
    EXPECT_EQ(kNoRoute, distance);
    EXPECT_EQ(kNoRoute, m_probe.distanceToPeer(id(8)));
    // The bus's own peer is at distance 0 without any route in the table.
    EXPECT_EQ(0, m_probe.distanceToPeer(WmCommonModule::instance()->moduleGUID()));
}

TEST_F(MessageBusRoutesTest, routesThroughOthersExpireAfter130000MsDirectOnesNever)
{
    // It is the distance 0 that makes a route direct here, not the neighbour being the peer
    // itself; other tests set such a route to 1 to let it expire.
    m_probe.addRoute(id(1), id(1), 0, 10 * 130000);   // direct: never expires
    // The margin is 50 ms of real time: the route ages while the test runs, so expire() has to be
    // reached before that is used up.
    m_probe.addRoute(id(2), id(5), 1, 130000 - 50);   // just inside the limit
    m_probe.addRoute(id(3), id(5), 1, 130000 + 50);   // past it: the peer is left without routes
    m_probe.addRoute(id(4), id(5), 1, 130000 + 50);
    m_probe.addRoute(id(4), id(6), 2, 0);              // another route keeps it
    // id(4) loses its route through id(5) but keeps the one through id(6), so only id(3) is
    // returned.
    const QSet<WmUuid> orphans = m_probe.expire();
    EXPECT_EQ(QSet<WmUuid>{id(3)}, orphans);
    EXPECT_EQ(1, m_probe.routeCount(id(1)));
    EXPECT_EQ(1, m_probe.routeCount(id(2)));
    EXPECT_EQ(1, m_probe.routeCount(id(4)));
}

TEST_F(MessageBusRoutesTest, aRemovedNeighbourTakesThePeersKnownOnlyThroughIt)
{
    // A (1) closes; B (2) was known only through A, C (3) through A and D (4).
    m_probe.addRoute(id(1), id(1), 0);
    // A direct route to D keeps D itself alive, which makes the route of C through D a valid way
    // to remain.
    m_probe.addRoute(id(4), id(4), 0);
    m_probe.addRoute(id(2), id(1), 1);
    m_probe.addRoute(id(3), id(1), 1);
    m_probe.addRoute(id(3), id(4), 1);
    std::vector<WmUuid> lost;
    // Connected without a context object, so the slot runs directly inside the removal and records
    // the peers in the order they are lost.
    QObject::connect(m_bus.get(), &WmTransactionMessageBus::peerLost,
        [&lost](const ApiPeerAliveData& data) { lost.push_back(data.peer.id); });
    m_probe.removeAlivePeer(id(1));
    EXPECT_FALSE(m_probe.isAlive(id(1)));
    EXPECT_FALSE(m_probe.isAlive(id(2)));
    EXPECT_TRUE(m_probe.isAlive(id(3)));
    EXPECT_EQ(1, m_probe.routeCount(id(3)));
    // The removed neighbour is reported first, then the peer that depended on it.
    EXPECT_EQ((std::vector<WmUuid>{id(1), id(2)}), lost);
    // B's death is announced later; nothing is announced about the one removed without it.
    EXPECT_EQ(1, m_probe.queued());
}

TEST_F(MessageBusRoutesTest, aLaterAnnouncementAboutOnePeerReplacesTheQueuedOne)
{
    m_probe.queueAnnouncement(id(1), 4000, true);
    // The second differs in both delay and content. A due time of at most 100 proves that it
    // replaced the first; had the 4000 been kept, about 4000 would be left.
    m_probe.queueAnnouncement(id(1), 100, false);
    EXPECT_EQ(1, m_probe.queued());
    EXPECT_LE(m_probe.dueIn(id(1)), 100);
}

TEST_F(MessageBusRoutesTest, theTransportSequenceFilterDropsDuplicatesAndStaleCopies)
{
    WmTransactionTransport transport(m_bus->localPeer());
    struct Case
    {
        const char* name;
        WmUuid sender;
        WmUuid runtime;
        qint32 sequence;
        bool passes;
    };
    const WmUuid runtime = WmUuid::createUuid();
    const WmUuid restarted = WmUuid::createUuid();
    // The cases share one bus and build on each other, so their order matters. After 1 and 5 have
    // passed, the last known sequence is 5 and 4 is stale; a new runtime id begins a separate
    // count, in which 1 passes again. A header without a sender is not filtered, even at sequence
    // 0.
    const Case cases[] = {
        {"sequence 0 of a new sender", id(7), runtime, 0, false},
        {"the first one", id(7), runtime, 1, true},
        {"the same again over another route", id(7), runtime, 1, false},
        {"older", id(7), runtime, 0, false},
        {"a gap in transport sequences is fine", id(7), runtime, 5, true},
        {"out of order behind it", id(7), runtime, 4, false},
        {"a restarted sender starts over", id(7), restarted, 1, true},
        {"no sender", WmUuid(), WmUuid(), 0, true},
    };
    for (const Case& item: cases)
    {
        WmTransactionTransportHeader header;
        header.sender = item.sender;
        header.senderRuntimeID = item.runtime;
        header.sequence = item.sequence;
        EXPECT_EQ(item.passes, m_probe.checkSequence(header, &transport)) << item.name;
    }
}

TEST_F(MessageBusRoutesTest, aFloodThroughOneNeighbourFillsTheTableOnlyToItsCapAndGoesWithTheNeighbour)
{
    WmTransactionTransport* neighbour = m_probe.connect(id(1));
    int found = 0;
    int lost = 0;
    // Connected after the neighbour was established, so found leaves it out, while lost will
    // include it when it closes.
    QObject::connect(m_bus.get(), &WmTransactionMessageBus::peerFound, [&found] { ++found; });
    QObject::connect(m_bus.get(), &WmTransactionMessageBus::peerLost, [&lost] { ++lost; });
    test::LogCapture log;
    QElapsedTimer clock;
    clock.start();
    int forwarded = 0;
    for (int i = 0; i < 100000; ++i)
        forwarded += m_probe.announce(WmUuid::createUuid(), neighbour, 1) ? 1 : 0;
    const qint64 floodMs = clock.elapsed();

    EXPECT_EQ(kMaxAlivePeers, m_probe.aliveCount());
    // The neighbour holds one of the places, which leaves kMaxAlivePeers - 1 for the flood. Every
    // announcement names a new id, so all the others must show up as refusals.
    EXPECT_EQ(kMaxAlivePeers - 1, forwarded) << "a refused record is not forwarded";
    EXPECT_EQ(kMaxAlivePeers - 1, found) << "nor found";
    EXPECT_EQ(100000 - forwarded, m_probe.refusedPeers());
    EXPECT_GE(log.lines().size(), 1);
    // The bound follows the time measured, so a slow machine does not fail the test: a flood
    // lasting two and a half ticks allows 1 + 2 = 3 lines.
    EXPECT_LE(log.lines().size(), 1 + floodMs / WmTransactionMessageBus::kTickMs) << "one warning a tick at most";

    m_probe.close(id(1));
    EXPECT_EQ(0, m_probe.aliveCount());
    EXPECT_EQ(kMaxAlivePeers, lost);
    // Here the neighbour's own death is queued too, so the count equals the whole table.
    EXPECT_EQ(kMaxAlivePeers, m_probe.queued()) << "every death is announced";
    EXPECT_TRUE(m_probe.routeIndexMatches());
}

TEST_F(MessageBusRoutesTest, aFullTableEmptiesWhicheverWayItsPeersGo)
{
    // Each way used to walk the whole table once per removed peer.
    struct Case
    {
        const char* name;
        std::function<void(WmTransactionMessageBusProbe&, const std::vector<WmUuid>&, WmTransactionTransport*)> drop;
        int left; // the neighbour stays when only the peers behind it go
    };
    const Case cases[] = {
        {"the neighbour's connection closes",
            [](WmTransactionMessageBusProbe& probe, const std::vector<WmUuid>&, WmTransactionTransport*)
            { probe.close(id(1)); }, 0},
        {"every route through it times out on one tick",
            [](WmTransactionMessageBusProbe& probe, const std::vector<WmUuid>&, WmTransactionTransport*)
            {
                // One millisecond past the timeout for every route. The neighbour's own has
                // distance 0 and stays, hence the one peer left.
                probe.ageRoutes(kRouteTimeoutMs + 1);
                probe.expireAndRemove();
            }, 1},
        {"a death report about each peer",
            [](WmTransactionMessageBusProbe& probe, const std::vector<WmUuid>& ids, WmTransactionTransport* through)
            {
                // These are accepted although the table is full, since a death report adds no
                // peer. The ids are known through this neighbour alone, so each report removes its
                // peer.
                for (const WmUuid& peer: ids)
                    EXPECT_TRUE(probe.announce(peer, through, 1, false));
            }, 1},
    };
    for (const Case& c: cases)
    {
        // A separate bus per case, because each has to start from an empty table and the neighbour
        // belongs to the bus it was connected to.
        WmTransactionMessageBus bus(Wm::PeerType::server);
        WmTransactionMessageBusProbe probe{bus};
        WmTransactionTransport* neighbour = probe.connect(id(1));
        const std::vector<WmUuid> ids = fillTable(probe, neighbour);
        c.drop(probe, ids, neighbour);
        EXPECT_EQ(c.left, probe.aliveCount()) << c.name;
        EXPECT_TRUE(probe.routeIndexMatches()) << c.name;
    }
}

TEST_F(MessageBusRoutesTest, pastTheCapOnlyANewMadeUpPeerIsRefused)
{
    WmTransactionTransport* neighbour = m_probe.connect(id(1));
    WmTransactionTransport* other = m_probe.connect(id(2));
    // Two neighbours are already in the table, so this adds kMaxAlivePeers - 2 peers, all of them
    // routed through the first neighbour only.
    const std::vector<WmUuid> ids = fillTable(m_probe, neighbour);
    const WmUuid stranger = WmUuid::createUuid();

    EXPECT_FALSE(m_probe.announce(stranger, neighbour, 1)) << "neither stored nor forwarded";
    EXPECT_FALSE(m_probe.isAlive(stranger));
    EXPECT_FALSE(m_probe.runtimeInfo(stranger, neighbour, 1));
    EXPECT_FALSE(m_probe.hasRuntimeInfo(stranger)) << "runtime information only about peers of the table";

    // Adds a second route and no new peer, so the cap on peers does not apply.
    EXPECT_TRUE(m_probe.announce(ids.front(), other, 2)) << "a known peer is heard through another neighbour";
    EXPECT_EQ(2, m_probe.routeCount(ids.front()));
    EXPECT_TRUE(m_probe.runtimeInfo(ids.back(), neighbour, 1));
    EXPECT_TRUE(m_probe.hasRuntimeInfo(ids.back()));

    m_probe.connect(id(3));
    EXPECT_TRUE(m_probe.isAlive(id(3))) << "a direct connection is bounded by the connections, not by the cap";
    EXPECT_EQ(kMaxAlivePeers + 1, m_probe.aliveCount());

    // Takes along every peer known only through id(1). id(2), id(3) and the peer also heard
    // through id(2) remain, so the stranger that was refused before now fits.
    m_probe.close(id(1));
    EXPECT_TRUE(m_probe.announce(stranger, other, 1)) << "room again once the flood went";
}

TEST_F(MessageBusRoutesTest, aPeerHasAtMostItsCapOfRoutesThroughOthersAndAlwaysItsOwn)
{
    constexpr int kCap = WmTransactionMessageBus::kMaxRoutesPerPeer;
    // Fills the peer's allowance with routes through id(1) to id(kCap); none of them is its own
    // connection, id(100).
    for (int n = 1; n <= kCap; ++n)
        ASSERT_TRUE(m_probe.addRoute(id(100), id(n), n));
    struct Case
    {
        const char* name;
        WmUuid via;
        bool stored;
        int routes;
    };
    // Run in order on the same peer: the refusal leaves kCap routes, the refresh keeps that
    // number, and the peer's own route goes on top of it.
    const Case cases[] = {
        {"a neighbour past the cap", id(kCap + 1), false, kCap},
        {"a known neighbour refreshes its route", id(1), true, kCap},
        {"the peer's own connection", id(100), true, kCap + 1},
    };
    for (const Case& c: cases)
    {
        EXPECT_EQ(c.stored, m_probe.addRoute(id(100), c.via, 7)) << c.name;
        EXPECT_EQ(c.routes, m_probe.routeCount(id(100))) << c.name;
        // The route through id(1) was stored with distance 1, so reading 7 shows that the refresh
        // replaced the distance as well. The refused route reads as -1, meaning absent.
        EXPECT_EQ(c.stored ? 7 : -1, m_probe.routeDistance(id(100), c.via)) << c.name;
    }
    EXPECT_EQ(1, m_probe.refusedRoutes());
    EXPECT_TRUE(m_probe.routeIndexMatches());
}

TEST_F(MessageBusRoutesTest, aNegativeDistanceIsRefusedAndAFarOneSaturates)
{
    WmTransactionTransport* neighbour = m_probe.connect(id(1));
    struct Case
    {
        const char* name;
        int distance;
        bool accepted;
        int stored;
    };
    // The largest int is also the value for no route, so storing it unchanged would make a
    // reachable peer look unreachable. It is stored as kMaxRouteDistance instead. Negative values
    // are refused rather than raised to 0, which would make them direct routes that do not expire.
    const Case cases[] = {
        {"one hop", 1, true, 1},
        {"claims to be the neighbour itself", 0, true, 0},
        {"minus one", -1, false, 0},
        {"the smallest int", std::numeric_limits<int>::min(), false, 0},
        {"the largest int", kNoRoute, true, WmTransactionMessageBus::kMaxRouteDistance},
    };
    std::vector<WmUuid> phantoms;
    for (const Case& c: cases)
    {
        const WmUuid peer = WmUuid::createUuid();
        EXPECT_EQ(c.accepted, m_probe.announce(peer, neighbour, c.distance)) << c.name;
        EXPECT_EQ(c.accepted, m_probe.isAlive(peer)) << c.name;
        // Uses another new peer, so the verdict cannot come from the announcement just made.
        EXPECT_EQ(c.accepted, m_probe.runtimeInfo(WmUuid::createUuid(), neighbour, c.distance)) << c.name;
        if (!c.accepted)
            continue;
        phantoms.push_back(peer);
        EXPECT_EQ(c.stored, m_probe.routeDistance(peer, id(1))) << c.name;
        int distance = 0;
        EXPECT_EQ(id(1), m_bus->routeToPeerVia(peer, &distance)) << c.name << ": a far route is still a route";
        EXPECT_EQ(c.stored, distance) << c.name;
    }
    // A report about a peer the table holds, with a negative distance, changes nothing.
    EXPECT_FALSE(m_probe.announce(phantoms.front(), neighbour, -1, false));
    // The first phantom is the one accepted at one hop. With a valid distance this death report
    // would remove it, so its survival shows that the distance is checked first.
    EXPECT_TRUE(m_probe.isAlive(phantoms.front()));

    // Covers the phantom at distance 0 as well, which no timeout would remove.
    m_probe.close(id(1));
    for (const WmUuid& peer: phantoms)
        EXPECT_FALSE(m_probe.isAlive(peer)) << "every phantom goes with the only neighbour that reported it";
    EXPECT_EQ(0, m_probe.aliveCount());
}

TEST_F(MessageBusRoutesTest, aPhantomGoesWithItsConnectionEvenWhenThatNeighbourLeftTheTableFirst)
{
    WmTransactionTransport* client = m_probe.connect(id(1), Wm::PeerType::desktopClient);
    m_probe.connect(id(2));
    // The client's own route aged out (its connection is left open): the table lost it...
    m_probe.setRouteDistance(id(1), id(1), 1);
    // Ages the route of id(2) too, but that one still has distance 0 and stays; only the client's
    // route, just set to 1, can expire.
    m_probe.ageRoutes(kRouteTimeoutMs + 1);
    m_probe.expireAndRemove();
    ASSERT_FALSE(m_probe.isAlive(id(1)));
    // ...and it announces a server that does not exist, with a distance that never expires.
    const WmUuid phantom = WmUuid::createUuid();
    ASSERT_TRUE(m_probe.announce(phantom, client, 0));

    // At this point id(1) has no entry in the alive table, so the cleanup cannot depend on finding
    // one: it has to go by the neighbour that the phantom's route names.
    m_probe.close(id(1));
    EXPECT_FALSE(m_probe.isAlive(phantom));
    EXPECT_TRUE(m_probe.isAlive(id(2)));
    EXPECT_TRUE(m_probe.routeIndexMatches());
}

TEST_F(MessageBusRoutesTest, aTimedOutPeerHasItsServerConnectionsReopenedAndItsClientOnesLeftAlone)
{
    WmTransactionTransport* server = m_probe.connect(id(1));
    WmTransactionTransport* client = m_probe.connect(id(2), Wm::PeerType::desktopClient);
    WmTransactionTransport* fresh = m_probe.connect(id(3));
    // Connecting gives each peer a route of distance 0, which does not expire; raising it to 1
    // makes all three subject to the timeout.
    for (int n = 1; n <= 3; ++n)
        m_probe.setRouteDistance(id(n), id(n), 1);
    m_probe.ageRoutes(kRouteTimeoutMs + 1);
    // Must come after the ageing: it sets the receive time of id(3) to now, so that peer alone is
    // inside the timeout.
    m_probe.addRoute(id(3), id(3), 1); // heard just now
    m_probe.expireAndRemove();
    // The state is how the test sees the difference: the timed-out server connection is put into
    // Error, while the client's connection keeps its state although its peer has left the table
    // just the same.
    EXPECT_EQ(WmTransactionTransport::Error, server->getState());
    EXPECT_NE(WmTransactionTransport::Error, client->getState());
    EXPECT_NE(WmTransactionTransport::Error, fresh->getState());
    EXPECT_FALSE(m_probe.isAlive(id(1)));
    EXPECT_FALSE(m_probe.isAlive(id(2)));
    EXPECT_TRUE(m_probe.isAlive(id(3)));
}

TEST_F(MessageBusRoutesTest, pastTheCapANewAnnouncementIsRefusedUnlessItIsAboutAConnectedPeerOrThisOne)
{
    m_probe.connect(id(1));
    const WmUuid first = WmUuid::createUuid();
    m_probe.queueAnnouncement(first, 4000, false);
    // Queues one announcement per made-up peer until the cap is reached; the first id is kept to
    // test a replacement in a full queue.
    while (m_probe.queued() < WmTransactionMessageBus::kMaxDelayedAliveTran)
        m_probe.queueAnnouncement(WmUuid::createUuid(), 4000, false);
    struct Case
    {
        const char* name;
        WmUuid peer;
        bool stored;
    };
    // The first case is refused and the second replaces an entry, so the queue is still exactly
    // full when the last two arrive; these are stored beyond the cap.
    const Case cases[] = {
        {"about a made-up peer", WmUuid::createUuid(), false},
        {"a newer one about a queued peer", first, true},
        {"about a connected peer", id(1), true},
        {"about this peer", WmCommonModule::instance()->moduleGUID(), true},
    };
    for (const Case& c: cases)
    {
        m_probe.queueAnnouncement(c.peer, 100, true);
        EXPECT_EQ(c.stored, m_probe.isQueued(c.peer)) << c.name;
        if (c.stored)
        {
            // For the peer queued first this shows that the new 100 ms took the place of its 4000
            // ms.
            EXPECT_LE(m_probe.dueIn(c.peer), 100) << c.name;
        }
    }
}

TEST_F(MessageBusRoutesTest, aDueAnnouncementTheTableDisagreesWithWaitsOneRouteTimeoutAtMost)
{
    m_probe.addRoute(id(1), id(1), 0);
    struct Case
    {
        const char* name;
        WmUuid peer;
        bool alive;
        // How long ago the announcement was due; a negative value lies in the future.
        qint64 overdueMs;
        bool stays;
    };
    // Only id(1) is in the table. Its first announcement is sent and leaves the queue before the
    // third case queues a death for it, so the two do not meet.
    const Case cases[] = {
        {"agrees: sent", id(1), true, 0, false},
        {"alive, but the peer is not in the table: waits", id(2), true, 1000, true},
        {"dead, but the peer is in the table: waits", id(1), false, 1000, true},
        {"disagrees past a route timeout: dropped", id(3), true, kRouteTimeoutMs + 1000, false},
        {"not yet due", id(4), false, -4000, true},
    };
    for (const Case& c: cases)
    {
        // The sign is turned to make a delay: 1000 overdue becomes -1000, and -4000 becomes 4000
        // ms from now.
        m_probe.queueAnnouncement(c.peer, int(-c.overdueMs), c.alive);
        m_probe.sendDue();
        EXPECT_EQ(c.stays, m_probe.isQueued(c.peer)) << c.name;
    }
}

TEST_F(MessageBusRoutesTest, transportSequencesAreCappedAndForgottenWhenUnused)
{
    WmTransactionTransport transport(m_bus->localPeer());
    const auto passes = [&](const WmUuid& sender, qint32 sequence)
        {
            WmTransactionTransportHeader header;
            header.sender = sender;
            // One fixed runtime id for all senders, so a repeated sender is compared with its
            // earlier sequence instead of counting as restarted.
            header.senderRuntimeID = id(77);
            header.sequence = sequence;
            return m_probe.checkSequence(header, &transport);
        };
    // These two are entered first and with sequence 5, so that later a 1 can pass only if the
    // sender was forgotten.
    ASSERT_TRUE(passes(id(1), 5));
    ASSERT_TRUE(passes(id(2), 5));
    while (m_probe.sequences() < WmTransactionMessageBus::kMaxTransportSequences)
        ASSERT_TRUE(passes(WmUuid::createUuid(), 1));
    EXPECT_FALSE(passes(WmUuid::createUuid(), 1)) << "a new sender past the cap is dropped";
    // 6 is above the 5 stored earlier, and the entry exists already, so the full table does not
    // matter.
    EXPECT_TRUE(passes(id(2), 6)) << "a known one goes on";
    EXPECT_FALSE(passes(id(2), 6)) << "and is still filtered";

    // All but the second sender stay silent for longer than a route timeout.
    m_probe.ageSequences(kRouteTimeoutMs + 1, id(2));
    m_probe.expireSequences();
    EXPECT_EQ(1, m_probe.sequences());
    // The 5 stored for id(1) is gone, so 1 counts as its first. id(2) was spared the ageing and
    // keeps its 6, which is why the same 6 is refused below.
    EXPECT_TRUE(passes(id(1), 1)) << "a forgotten sender starts over";
    EXPECT_FALSE(passes(id(2), 6));
}

TEST_F(MessageBusRoutesTest, aForwardedTransactionCountsOneHopMoreAndNoRouteStaysNoRoute)
{
    WmTransactionTransport transport(m_bus->localPeer());
    transport.setState(WmTransactionTransport::ReadyForStreaming);
    m_probe.addConnection(id(5), &transport);
    // Declared after the transport and so destroyed before it, also when an ASSERT leaves the test
    // early. Without it the bus, which owns its connections and outlives this function, would keep
    // a pointer to a transport on the stack.
    struct Detach
    {
        WmTransactionMessageBusProbe& probe;
        WmUuid peer;
        ~Detach() { probe.removeConnection(peer); }
    } detach{m_probe, id(5)};
    // One hop is added only while there is room: 0 becomes 1, the largest int minus one becomes
    // the largest, and the largest stays as it is, since adding to it would overflow.
    const struct { qint32 received; qint32 forwarded; } cases[] = {{0, 1}, {kNoRoute - 1, kNoRoute}, {kNoRoute, kNoRoute}};
    for (const auto& c: cases)
    {
        RecordingTransaction tran;
        // The header names id(6) and not the connected id(5), so the connection remains a
        // recipient and exactly one send is expected.
        WmTransactionTransportHeader header(QSet<WmUuid>{id(6)});
        header.distance = c.received;
        m_probe.proxy(tran, header);
        // An assertion and not an expectation, because front() on an empty list is undefined.
        ASSERT_EQ(1u, tran.sent.size()) << c.received;
        EXPECT_EQ(c.forwarded, tran.sent.front().distance) << c.received;
    }
}

// A peer may have announced the largest sequence there is for a database: the next
// transaction of that database is compared with it without overflow, and is no gap.
TEST_F(MessageBusRoutesTest, aSequenceBelowTheLargestKnownOneIsNoGap)
{
    // Declared before the database, so the directory is removed only after the database object is
    // gone.
    QTemporaryDir dir;
    WmDbManager db;
    WmTransactionLog log(&db);
    ASSERT_TRUE(db.init(nullptr, QUrl::fromLocalFile(dir.path())));
    ApiUpdateSequenceData marker;
    // Records that peer id(7) has reached the largest qint32 in database id(8). The transaction
    // below uses the same pair, so it is compared with this value.
    marker.markers.push_back(ApiSyncMarkerRecord(id(7), id(8), std::numeric_limits<qint32>::max()));
    ASSERT_EQ(ErrorCode::ok, log.updateSequence(marker));

    WmTransactionTransport transport(m_bus->localPeer());
    transport.m_syncDone = true; // a gap now would end in a new sync
    WmTransactionTransportHeader header;
    header.sender = id(7);
    header.senderRuntimeID = id(9);
    // The first transport sequence of this sender, so the duplicate filter lets it through and the
    // check goes on to the persistent sequence.
    header.sequence = 1;
    WmAbstractTransaction tran(ApiCommand::removeUser);
    tran.peerID = id(7);
    tran.persistentInfo.dbID = id(8);
    // Far below the known sequence. Known plus one does not fit in a qint32, so a comparison built
    // on that sum would not be reliable; the expected answer is that nothing is missing.
    tran.persistentInfo.sequence = 3;
    tran.persistentInfo.timestamp = 1;
    EXPECT_TRUE(m_probe.checkSequence(header, &transport, tran));
    EXPECT_FALSE(transport.hasUnsendData()) << "no sync asked for";
}

// A transport that a late state event finds closed is deleted by a queued call. What it
// delivered, or emitted after that call was queued, reaches the bus after the deletion;
// it must be dropped, not taken as the delivery of a transport made next, which the
// allocator may place at the deleted one's address.
TEST_F(MessageBusRoutesTest, whatADeletedTransportDeliveredIsNotTakenAsTheNextTransportsDelivery)
{
    // Two ways for a delivery to come too late; each gets its own pass through the loop below.
    enum class Order
    {
        deliveredBeforeTheClose, // drained after the deletion
        emittedAfterTheDeletionWasQueued,
    };
    test::ensureCoreApplication(); // the bus thread's event loop needs it
    m_probe.startThread();
    WmTransactionMessageBus* const bus = m_bus.get();
    for (const Order order: {Order::deliveredBeforeTheClose, Order::emittedAfterTheDeletionWasQueued})
    {
        SCOPED_TRACE(int(order));
        const WmUuid announced = WmUuid::createUuid();
        WmTransactionTransportHeader header;
        header.distance = 1;
        const QByteArray alive = WmUbjson::serialized(WmTransaction<ApiPeerAliveData>(ApiCommand::peerAliveInfo,
            ApiPeerAliveData(ApiPeerData(announced, WmUuid::createUuid(), Wm::PeerType::server), true)));

        // The pointer may be used only while the transport lives. The addresses are kept apart as
        // plain values, to be compared after the deletion without touching the object.
        WmTransactionTransport* first = nullptr;
        const void* firstAddress = nullptr;
        const void* nextAddress = nullptr;
        // Runs on the bus thread and is queued right behind the deletion, which gives the
        // allocator its chance to hand out the freed memory again.
        const auto connectNext = [&]()
            {
                WmTransactionTransport* next = m_probe.connect(WmUuid::createUuid());
                next->setState(WmTransactionTransport::ReadyForStreaming);
                nextAddress = next;
            };
        const auto deliver = [&]() { emit first->gotTransaction(Wm::SerializationFormat::ubjson, alive, header); };
        // The state changes twice, to ready and to closed, so the test's slot may run twice; the
        // flag lets only the first run queue the next connection.
        bool nextQueued = false;
        m_probe.onBusThread([&]()
            {
                first = m_probe.connect(WmUuid::createUuid());
                firstAddress = first;
                // Has to precede the test's own connection to stateChanged: slots are served in
                // the order they were connected, so the bus handles each state event before the
                // test's slot does.
                m_probe.connectSignals(first);
                if (order == Order::emittedAfterTheDeletionWasQueued)
                {
                    first->setState(WmTransactionTransport::ReadyForStreaming);
                    // Returns early so that settle() can handle the ready state while the
                    // transport is still open; the close comes in a separate step further down.
                    return;
                }
                // The event of the first state is handled after the close: it queues the
                // deletion, and this test's own slot on that event queues the next
                // connection behind it, both before the drain that the delivery queues.
                QObject::connect(first, &WmTransactionTransport::stateChanged, bus,
                    [&](WmTransactionTransport::State)
                    {
                        if (!std::exchange(nextQueued, true))
                            QMetaObject::invokeMethod(bus, connectNext, Qt::QueuedConnection);
                    },
                    Qt::QueuedConnection);
                // All three happen inside one piece of work, so no queued event is handled in
                // between. When the event for the ready state is finally served, the transport is
                // already closed.
                first->setState(WmTransactionTransport::ReadyForStreaming);
                deliver();
                first->setState(WmTransactionTransport::Closed);
            });
        // From here on the first order has played out completely; in the second one the transport
        // is ready and still alive.
        m_probe.settle();
        if (order == Order::emittedAfterTheDeletionWasQueued)
        {
            m_probe.onBusThread([&]()
                {
                    // The bus's handling of this event is queued first and the function below
                    // second, so the deletion is already waiting when that function runs.
                    first->setState(WmTransactionTransport::Closed);
                    // Runs once the close was handled and the deletion queued.
                    QMetaObject::invokeMethod(bus, [&]()
                        {
                            QMetaObject::invokeMethod(bus, connectNext, Qt::QueuedConnection);
                            // The transport still exists here, because its queued deletion cannot
                            // run before this function returns; emitting from it is therefore
                            // valid.
                            deliver();
                        },
                        Qt::QueuedConnection);
                });
            m_probe.settle();
        }

        // Proves that the next connection was really made; otherwise the check below would pass
        // without having tested anything.
        ASSERT_NE(nullptr, nextAddress);
        EXPECT_FALSE(m_probe.isAlive(announced)) << "the next transport, at "
            << (nextAddress == firstAddress ? "the same" : "another") << " address, was credited with it";
        // Reuse of the address is up to the allocator, so it is recorded in the test report and
        // not asserted. It tells whether a run exercised the harder case.
        RecordProperty(order == Order::deliveredBeforeTheClose ? "deliveredBeforeTheClose_sameAddress"
            : "emittedAfterTheDeletionWasQueued_sameAddress", nextAddress == firstAddress ? 1 : 0);
    }
}

} // namespace
