// The message bus's table of alive peers and routes, its delayed announcements and its
// transport-sequence filter, driven directly on a bus that is not started.
#include "database/db_manager.h"
#include "transaction/transaction_log.h"
#include "transaction/transaction_message_bus.h"

#include "common/wm_common_module.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <limits>
#include <memory>
#include <vector>

namespace ec2 {

// The bus's private tables, for these tests only.
struct WmTransactionMessageBusProbe
{
    // Not owned: the bus has to outlive the probe.
    WmTransactionMessageBus& bus;

    // Registers the route through the bus's own method, then backdates it on the bus's route
    // clock. That clock has barely started in a test, so a large age makes the stored time
    // negative: an age of 130050 at clock 20 gives -130030. The second step must come after the
    // first, which would otherwise decide the time.
    void addRoute(const WmUuid& peer, const WmUuid& via, int distance, qint64 ageMs = 0)
    {
        bus.addAlivePeerInfo(ApiPeerData(peer, WmUuid::createUuid(), Wm::PeerType::server), via, distance);
        bus.m_alivePeers[peer].routes[via].lastRecvTime = bus.m_routeClock.elapsed() - ageMs;
    }
    int distanceToPeer(const WmUuid& peer) const { return bus.distanceToPeer(peer); }
    QSet<WmUuid> expire() { return bus.checkAlivePeerRouteTimeout(); }
    void removeAlivePeer(const WmUuid& peer) { bus.removeAlivePeer(peer, false, false); }
    bool isAlive(const WmUuid& peer) const { return bus.m_alivePeers.contains(peer); }
    // value() returns a default entry for an unknown peer, so the count is 0 and asking does not
    // add the peer to the table.
    int routeCount(const WmUuid& peer) const { return bus.m_alivePeers.value(peer).routes.size(); }
    void queueAnnouncement(const WmUuid& peer, int delayMs, bool alive)
    {
        WmTransaction<ApiPeerAliveData> tran(ApiCommand::peerAliveInfo,
            ApiPeerAliveData(ApiPeerData(peer, WmUuid::createUuid(), Wm::PeerType::server), alive));
        bus.addDelayedAliveTran(std::move(tran), delayMs);
    }
    // Milliseconds left on the bus's clock for delayed announcements, negative once the time has
    // passed. Meaningful only for a peer that has an announcement queued, as a default entry is
    // used for others.
    qint64 dueIn(const WmUuid& peer) const
    {
        return bus.m_delayedAliveTran.value(peer).timeToSend - bus.m_delayedAliveClock.elapsed();
    }
    int queued() const { return bus.m_delayedAliveTran.size(); }
    // Tests of the transport sequence leave the transaction out. The test of database sequences
    // passes its own, with the persistent fields filled in.
    bool checkSequence(const WmTransactionTransportHeader& header, WmTransactionTransport* transport,
        const WmAbstractTransaction& tran = WmAbstractTransaction(ApiCommand::peerAliveInfo))
    {
        return bus.checkSequence(header, tran, transport);
    }
    // The bus keeps the bare pointer, so the connection has to be removed before the transport is
    // destroyed.
    void addConnection(const WmUuid& peer, WmTransactionTransport* transport) { bus.m_connections.insert(peer, transport); }
    void removeConnection(const WmUuid& peer) { bus.m_connections.remove(peer); }
    void proxy(const WmBusTransaction& tran, const WmTransactionTransportHeader& header)
    {
        bus.proxyTransaction(tran, header);
    }
};

} // namespace ec2

using namespace ec2;

namespace {

// The distance reported for an unreachable peer. Being the largest int, it has no room for another
// hop.
constexpr int kNoRoute = std::numeric_limits<int>::max();

// A transaction on its way that records the headers it is sent with.
class RecordingTransaction: public WmBusTransaction
{
public:
    const WmAbstractTransaction& envelope() const override { return m_envelope; }
    QByteArray ubjson() const override { return {}; }
    // Stands in for the actual sending: nothing reaches the transport, and the test reads the
    // header as the bus passed it on.
    void sendThrough(WmTransactionTransport*, const WmTransactionTransportHeader& header) const override
    {
        sent.push_back(header);
    }

    // Mutable because sendThrough is const in the interface.
    mutable std::vector<WmTransactionTransportHeader> sent;

private:
    WmAbstractTransaction m_envelope{ApiCommand::peerAliveInfo};
};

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

    // Declared before the probe, which is initialized from the dereferenced pointer; members are
    // built in the order of declaration.
    std::unique_ptr<WmTransactionMessageBus> m_bus;
    WmTransactionMessageBusProbe m_probe;
};

TEST_F(MessageBusRoutesTest, theShortestRouteWinsAndTiesGoToTheFirstNeighbour)
{
    // Added from the highest neighbour id to the lowest, so the answer id(1) cannot come from the
    // order of insertion. Via 2 and via 1 are both at distance 1, and the lower id is chosen; via
    // 3 loses by its distance of 2.
    m_probe.addRoute(id(9), id(3), 2);
    m_probe.addRoute(id(9), id(2), 1);
    m_probe.addRoute(id(9), id(1), 1);
    int distance = 0;
    EXPECT_EQ(id(1), m_bus->routeToPeerVia(id(9), &distance));
    EXPECT_EQ(1, distance);
    EXPECT_EQ(1, m_probe.distanceToPeer(id(9)));

    // The variable still holds 1 from the lookup above, so this also shows that a failed lookup
    // overwrites it.
    EXPECT_TRUE(m_bus->routeToPeerVia(id(8), &distance).isNull());
    EXPECT_EQ(kNoRoute, distance);
    EXPECT_EQ(kNoRoute, m_probe.distanceToPeer(id(8)));
    // The bus's own id has distance 0 without any route having been added.
    EXPECT_EQ(0, m_probe.distanceToPeer(WmCommonModule::instance()->moduleGUID()));
}

TEST_F(MessageBusRoutesTest, routesThroughOthersExpireAfter130000MsDirectOnesNever)
{
    m_probe.addRoute(id(1), id(1), 0, 10 * 130000);   // direct: never expires
    // The route clock keeps running after this call, so the 50 ms are also the time the test has
    // to get to expire().
    m_probe.addRoute(id(2), id(5), 1, 130000 - 50);   // just inside the limit
    m_probe.addRoute(id(3), id(5), 1, 130000 + 50);   // past it: the peer is left without routes
    m_probe.addRoute(id(4), id(5), 1, 130000 + 50);
    m_probe.addRoute(id(4), id(6), 2, 0);              // another route keeps it
    // Returns just the peers left with no route. Peer 4 loses the route through 5 but keeps the
    // one through 6, so it is not among them.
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
    m_probe.addRoute(id(4), id(4), 0);
    m_probe.addRoute(id(2), id(1), 1);
    m_probe.addRoute(id(3), id(1), 1);
    m_probe.addRoute(id(3), id(4), 1);
    std::vector<WmUuid> lost;
    // Connected before the removal, as the losses are reported during it. Without a context object
    // the lambda runs directly in the emitting call, so the list is complete when removeAlivePeer
    // returns.
    QObject::connect(m_bus.get(), &WmTransactionMessageBus::peerLost,
        [&lost](const ApiPeerAliveData& data) { lost.push_back(data.peer.id); });
    m_probe.removeAlivePeer(id(1));
    EXPECT_FALSE(m_probe.isAlive(id(1)));
    EXPECT_FALSE(m_probe.isAlive(id(2)));
    EXPECT_TRUE(m_probe.isAlive(id(3)));
    EXPECT_EQ(1, m_probe.routeCount(id(3)));
    // The order matters too: first the neighbour itself, then the peer that was reachable only
    // through it.
    EXPECT_EQ((std::vector<WmUuid>{id(1), id(2)}), lost);
    // B's death is announced later; nothing is announced about the one removed without it.
    EXPECT_EQ(1, m_probe.queued());
}

TEST_F(MessageBusRoutesTest, aLaterAnnouncementAboutOnePeerReplacesTheQueuedOne)
{
    m_probe.queueAnnouncement(id(1), 4000, true);
    m_probe.queueAnnouncement(id(1), 100, false);
    EXPECT_EQ(1, m_probe.queued());
    // If the first announcement had kept its time, about 4000 ms would be left. The comparison is
    // an upper bound because the clock moves on between queueing and asking.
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
    // The rows run in order against one bus, and each is judged by what the earlier ones left
    // behind. After 1 has passed, 1 and 0 are dropped; 5 passes and makes 4 stale. The restarted
    // row keeps the sender and changes just the runtime id, after which 1 passes again. Moving a
    // row changes the results of those after it.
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

TEST_F(MessageBusRoutesTest, aForwardedTransactionCountsOneHopMoreAndNoRouteStaysNoRoute)
{
    WmTransactionTransport transport(m_bus->localPeer());
    transport.setState(WmTransactionTransport::ReadyForStreaming);
    m_probe.addConnection(id(5), &transport);
    // Declared after the transport and so destroyed before it: the bus loses the pointer while the
    // transport still exists, also when a failed ASSERT leaves the test early.
    struct Detach
    {
        WmTransactionMessageBusProbe& probe;
        WmUuid peer;
        ~Detach() { probe.removeConnection(peer); }
    } detach{m_probe, id(5)};
    // One hop is added up to the limit: 0 becomes 1 and the largest int less one becomes the
    // largest int. That value itself stays, since adding to it would overflow.
    const struct { qint32 received; qint32 forwarded; } cases[] = {{0, 1}, {kNoRoute - 1, kNoRoute}, {kNoRoute, kNoRoute}};
    for (const auto& c: cases)
    {
        RecordingTransaction tran;
        WmTransactionTransportHeader header(QSet<WmUuid>{id(6)});
        header.distance = c.received;
        m_probe.proxy(tran, header);
        // An ASSERT, because front() below needs an element.
        ASSERT_EQ(1u, tran.sent.size()) << c.received;
        EXPECT_EQ(c.forwarded, tran.sent.front().distance) << c.received;
    }
}

// A peer may have announced the largest sequence there is for a database: the next
// transaction of that database is compared with it without overflow, and is no gap.
TEST_F(MessageBusRoutesTest, aSequenceBelowTheLargestKnownOneIsNoGap)
{
    // Declared first so that it is destroyed last, when the database inside the directory is
    // already gone.
    QTemporaryDir dir;
    WmDbManager db;
    WmTransactionLog log(&db);
    ASSERT_TRUE(db.init(nullptr, QUrl::fromLocalFile(dir.path())));
    ApiUpdateSequenceData marker;
    marker.markers.push_back(ApiSyncMarkerRecord(id(7), id(8), std::numeric_limits<qint32>::max()));
    ASSERT_EQ(ErrorCode::ok, log.updateSequence(marker));

    WmTransactionTransport transport(m_bus->localPeer());
    transport.m_syncDone = true; // a gap now would end in a new sync
    WmTransactionTransportHeader header;
    header.sender = id(7);
    header.senderRuntimeID = id(9);
    // The first number of a new sender, so the transport filter lets it through and the result
    // depends on the database sequence.
    header.sequence = 1;
    WmAbstractTransaction tran(ApiCommand::removeUser);
    tran.peerID = id(7);
    tran.persistentInfo.dbID = id(8);
    tran.persistentInfo.sequence = 3;
    tran.persistentInfo.timestamp = 1;
    EXPECT_TRUE(m_probe.checkSequence(header, &transport, tran));
    // The filter's result alone would not show whether a sync had been requested; an empty send
    // queue does.
    EXPECT_FALSE(transport.hasUnsendData()) << "no sync asked for";
}

} // namespace
