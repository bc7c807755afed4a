// What a server believes of a transaction by its values and by the connection it came on:
// the sense of a logged transaction's stamp, the commands a client may send, and who may
// speak for a peer (locks and time), on a bus that is not started.
#include "bus/peer_trust.h"
#include "bus/transaction_message_bus.h"

#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace ec2 {

struct WmTransactionMessageBusTrustProbe
{
    WmTransactionMessageBus& bus;

    void addAlive(const WmUuid& peer, Wm::PeerType type, const WmUuid& via)
    {
        bus.addAlivePeerInfo(ApiPeerData(peer, WmUuid::createUuid(), type), via, 1);
    }
    bool speaksFor(WmTransactionTransport* transport, const WmUuid& peer) const
    {
        return bus.speaksFor(transport, peer);
    }
    ApiUpdateSequenceData keepOwnSequences(ApiUpdateSequenceData markers) const
    {
        bus.keepOwnSequences(&markers);
        return markers;
    }
};

} // namespace ec2

using namespace ec2;

namespace {

constexpr qint64 kNow = 1'800'000'000'000LL;
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

TEST(PeerTrustTest, aStampMakesSenseWithinADayOfTheSynchronisedTime)
{
    struct Case
    {
        const char* name;
        qint32 sequence;
        qint64 timestamp;
        qint64 now;
        bool sane;
    };
    const Case cases[] = {
        {"now", 1, kNow, kNow, true},
        {"long ago", 7, 1, kNow, true},
        {"a day ahead", 7, kNow + kMaxStampLeadMs, kNow, true},
        {"a day and a millisecond ahead", 7, kNow + kMaxStampLeadMs + 1, kNow, false},
        {"the largest time", 7, kMax, kNow, false},
        {"zero", 7, 0, kNow, false},
        {"before the epoch", 7, -5, kNow, false},
        {"sequence zero", 0, kNow, kNow, false},
        {"a negative sequence", -1, kNow, kNow, false},
        {"the largest sequence", std::numeric_limits<qint32>::max(), kNow, kNow, true},
        {"a clock at the end of time", 1, kMax, kMax, true},
    };
    for (const Case& c: cases)
    {
        WmAbstractTransaction::PersistentInfo info;
        info.dbID = WmUuid::createUuid();
        info.sequence = c.sequence;
        info.timestamp = c.timestamp;
        EXPECT_EQ(c.sane, isSaneStamp(info, c.now)) << c.name;
    }
}

TEST(PeerTrustTest, aRestoreTimeMakesSenseUpToADayAheadOfTheSynchronisedTime)
{
    const struct { const char* name; qint64 identityTime; qint64 now; bool sane; } cases[] = {
        {"never restored", 0, kNow, true},
        {"restored an hour ago", kNow - 3'600'000, kNow, true},
        {"a day ahead", kNow + kMaxStampLeadMs, kNow, true},
        {"a day and a millisecond ahead", kNow + kMaxStampLeadMs + 1, kNow, false},
        {"the largest time", kMax, kNow, false},
        {"before the epoch", -1, kNow, false},
        {"a clock at the end of time", kMax, kMax, true},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.sane, isSaneIdentityTime(c.identityTime, c.now)) << c.name;
}

// A Lamport timestamp counts claims, far fewer than milliseconds since the epoch: one
// beyond the bound of stamps only drives every server's lock clock to its ceiling.
TEST(PeerTrustTest, aLockTimestampIsPositiveAndAtMostADayAheadOfTheSynchronisedTime)
{
    const struct { const char* name; qint64 timestamp; bool sane; } cases[] = {
        {"the first claim's", 2, true},
        {"one", 1, true},
        {"a day ahead", kNow + kMaxStampLeadMs, true},
        {"a day and a millisecond ahead", kNow + kMaxStampLeadMs + 1, false},
        {"the clock's ceiling", kMax - 1, false},
        {"the largest value", kMax, false},
        {"zero", 0, false},
        {"negative", -1, false},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.sane, isSaneLockTimestamp(c.timestamp, kNow)) << c.name;
}

// The servers' protocol is never a client's; changes are, when REST takes them, also as the
// single command whose list REST takes.
TEST(PeerTrustTest, whatAServerDoesWithEachCommandOfAClient)
{
    struct Case
    {
        ApiCommand::Value command;
        ClientCommandRule rule;
    };
    const Case cases[] = {
        {ApiCommand::tranSyncRequest, ClientCommandRule::endsConnection},
        {ApiCommand::tranSyncResponse, ClientCommandRule::dropped},
        {ApiCommand::tranSyncDone, ClientCommandRule::dropped},
        {ApiCommand::lockRequest, ClientCommandRule::dropped},
        {ApiCommand::lockResponse, ClientCommandRule::dropped},
        {ApiCommand::unlockRequest, ClientCommandRule::dropped},
        {ApiCommand::updatePersistentSequence, ClientCommandRule::dropped},
        {ApiCommand::broadcastPeerSystemTime, ClientCommandRule::dropped},
        {ApiCommand::getKnownPeersSystemTime, ClientCommandRule::dropped},
        {ApiCommand::getFullInfo, ClientCommandRule::dropped},
        {ApiCommand::moduleInfo, ClientCommandRule::dropped},
        {ApiCommand::moduleInfoList, ClientCommandRule::dropped},
        {ApiCommand::uploadUpdateResponce, ClientCommandRule::dropped},
        {ApiCommand::saveResource, ClientCommandRule::dropped},
        {ApiCommand::openReverseConnection, ClientCommandRule::dropped},
        {ApiCommand::peerAliveInfo, ClientCommandRule::ownAlive},
        {ApiCommand::runtimeInfoChanged, ClientCommandRule::ownRuntime},
        {ApiCommand::saveCamera, ClientCommandRule::change},
        {ApiCommand::saveUser, ClientCommandRule::change},
        {ApiCommand::removeResource, ClientCommandRule::change},
        {ApiCommand::removeStreamHub, ClientCommandRule::change},
        {ApiCommand::forcePrimaryTimeServer, ClientCommandRule::change},
        {ApiCommand::setResourceParam, ClientCommandRule::change},
        {ApiCommand::saveLayout, ClientCommandRule::change},
        {ApiCommand::saveCameraUserAttributes, ClientCommandRule::change},
        {ApiCommand::videowallControl, ClientCommandRule::change},
        {ApiCommand::saveClientInfo, ClientCommandRule::change},
    };
    for (const Case& c: cases)
        EXPECT_EQ(int(c.rule), int(clientCommandRule(c.command))) << ApiCommand::toString(c.command).toStdString();
}

class BusTrustTest: public ::testing::Test
{
protected:
    BusTrustTest():
        m_bus(std::make_unique<WmTransactionMessageBus>(Wm::PeerType::server)),
        m_probe{*m_bus}
    {
    }

    std::unique_ptr<WmTransactionTransport> accepted(const WmUuid& remote, Wm::PeerType type)
    {
        return std::make_unique<WmTransactionTransport>(WmUuid::createUuid(), m_bus->localPeer(),
            ApiPeerData(remote, WmUuid::createUuid(), type), nullptr, ConnectionType::incoming, zr_http::Request(),
            QByteArray());
    }

    std::unique_ptr<WmTransactionMessageBus> m_bus;
    WmTransactionMessageBusTrustProbe m_probe;
};

// Locks and time are taken from a server connection only for its own peer or a server
// routed through it.
TEST_F(BusTrustTest, aServerSpeaksForItselfAndForTheServersRoutedThroughIt)
{
    const WmUuid neighbour = WmUuid::createUuid();
    const WmUuid other = WmUuid::createUuid();
    const WmUuid behind = WmUuid::createUuid();
    const WmUuid elsewhere = WmUuid::createUuid();
    const WmUuid client = WmUuid::createUuid();
    m_probe.addAlive(neighbour, Wm::PeerType::server, neighbour);
    m_probe.addAlive(other, Wm::PeerType::server, other);
    m_probe.addAlive(behind, Wm::PeerType::server, neighbour);
    m_probe.addAlive(elsewhere, Wm::PeerType::server, other);
    m_probe.addAlive(client, Wm::PeerType::desktopClient, neighbour);
    const auto transport = accepted(neighbour, Wm::PeerType::server);

    struct Case
    {
        const char* name;
        WmUuid peer;
        bool speaks;
    };
    const Case cases[] = {
        {"itself", neighbour, true},
        {"a server behind it", behind, true},
        {"a server reached through another", elsewhere, false},
        {"the other neighbour", other, false},
        {"a client behind it", client, false},
        {"nobody known", WmUuid::createUuid(), false},
        {"this server", m_bus->localPeer().id, false},
    };
    for (const Case& c: cases)
        EXPECT_EQ(c.speaks, m_probe.speaksFor(transport.get(), c.peer)) << c.name;
}

TEST_F(BusTrustTest, markersWithoutASequenceAreDropped)
{
    ApiUpdateSequenceData markers;
    const WmUuid peer = WmUuid::createUuid();
    const WmUuid db = WmUuid::createUuid();
    markers.markers.push_back(ApiSyncMarkerRecord(peer, db, 0));
    markers.markers.push_back(ApiSyncMarkerRecord(peer, db, -3));
    markers.markers.push_back(ApiSyncMarkerRecord(peer, db, 12));
    const ApiUpdateSequenceData kept = m_probe.keepOwnSequences(markers);
    ASSERT_EQ(1u, kept.markers.size());
    EXPECT_EQ(12, kept.markers.front().sequence);
}

} // namespace
