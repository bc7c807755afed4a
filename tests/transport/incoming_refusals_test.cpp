// The refusing side's list of refused peers: each peer and reason said once at warning
// level and then at debug level, the peer listed with its last address and reason until
// it connects, a peer without an id told apart by its host, and a table that a flood of
// made-up ids cannot grow beyond its bound nor turn into a flood of warnings.
#include "transport/incoming_refusals.h"

#include "support/log_capture.h"

#include "common/log/wm_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ec2 {
namespace {

using Kind = WmPeerLinkFailure::Kind;

WmSocketAddress from(const char* host, quint16 port)
{
    WmSocketAddress address;
    address.address = QLatin1String(host);
    address.port = port;
    return address;
}

class IncomingRefusalsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_level = WmLog::level(WmLog::MainChannel);
        WmLog::setLevel(WmLog::MainChannel, WmLog::Debug);
    }
    void TearDown() override { WmLog::setLevel(WmLog::MainChannel, m_level); }

    int m_level = 0;
};

TEST_F(IncomingRefusalsTest, EachPeerAndReasonIsSaidOnceAndListedUntilItConnects)
{
    test::LogCapture log;
    WmIncomingRefusals refusals;
    const WmUuid peer = WmUuid::createUuid();
    const WmPeerLinkFailure credentials{Kind::credentials, QStringLiteral("login \"admin\": Auth_WrongCredentials")};
    const WmPeerLinkFailure otherSystem{Kind::otherSystem, QStringLiteral("\"site2\"; this server's \"site1\"")};
    refusals.refused(peer, from("127.0.0.1", 40001), credentials);
    refusals.refused(peer, from("127.0.0.1", 40002), credentials);
    refusals.refused(peer, from("127.0.0.1", 40003), credentials);
    EXPECT_EQ(1, log.linesAt(WmLog::MainChannel, WmLog::Warning).size()) << log.lines().join('\n').toStdString();
    EXPECT_EQ(2, log.linesAt(WmLog::MainChannel, WmLog::Debug).size());
    const QString warning = log.linesAt(WmLog::MainChannel, WmLog::Warning).value(0);
    EXPECT_TRUE(warning.startsWith(QStringLiteral("Refused the transaction connection of a peer claiming to be %1 "
        "from 127.0.0.1:40001: it logs in with neither").arg(peer.toString()))) << warning.toStdString();
    EXPECT_TRUE(warning.contains(QLatin1String("Auth_WrongCredentials"))) << warning.toStdString();

    // Another reason is news; the entry shows the last one.
    refusals.refused(peer, from("127.0.0.1", 40004), otherSystem);
    EXPECT_EQ(2, log.linesAt(WmLog::MainChannel, WmLog::Warning).size());
    QList<WmIncomingRefusal> listed = refusals.entries();
    ASSERT_EQ(1, listed.size());
    EXPECT_EQ(peer, listed[0].peerId);
    EXPECT_EQ(quint16(40004), listed[0].address.port);
    EXPECT_EQ(otherSystem, listed[0].failure);
    EXPECT_EQ(4, listed[0].refusals);
    EXPECT_TRUE(describeIncoming(otherSystem).contains(QLatin1String("\"site2\"")));

    // Connected: gone from the list, said once at info level; a later refusal is news again.
    refusals.accepted(peer, from("127.0.0.1", 40005));
    EXPECT_TRUE(refusals.entries().isEmpty());
    EXPECT_EQ(1, log.linesAt(WmLog::MainChannel, WmLog::Info).filter(QStringLiteral("after 4 refusals")).size());
    refusals.refused(peer, from("127.0.0.1", 40006), credentials);
    EXPECT_EQ(3, log.linesAt(WmLog::MainChannel, WmLog::Warning).size());
    // What is no failure is not listed.
    refusals.refused(WmUuid::createUuid(), from("127.0.0.1", 40007), WmPeerLinkFailure{Kind::alreadyConnected, {}});
    EXPECT_EQ(1, refusals.entries().size());
}

TEST_F(IncomingRefusalsTest, PeersWithoutAnIdAreToldApartByTheirHost)
{
    test::LogCapture log;
    WmIncomingRefusals refusals;
    const WmPeerLinkFailure notAllowed{Kind::notAllowed, QString()};
    refusals.refused(WmUuid(), from("127.0.0.1", 40001), notAllowed);
    refusals.refused(WmUuid(), from("127.0.0.1", 40002), notAllowed);
    refusals.refused(WmUuid(), from("127.0.0.2", 40003), notAllowed);
    const QList<WmIncomingRefusal> listed = refusals.entries();
    ASSERT_EQ(2, listed.size());
    // The latest refusal first.
    EXPECT_EQ(QStringLiteral("127.0.0.2"), listed[0].address.address);
    EXPECT_EQ(2, listed[1].refusals);
    EXPECT_EQ(2, log.linesAt(WmLog::MainChannel, WmLog::Warning).size());
    EXPECT_TRUE(log.linesAt(WmLog::MainChannel, WmLog::Warning).value(0).contains(
        QLatin1String("a peer without an id from 127.0.0.1:40001")));
}

TEST_F(IncomingRefusalsTest, AFloodOfMadeUpIdsStaysWithinTheBound)
{
    test::LogCapture log;
    WmIncomingRefusals refusals;
    const WmPeerLinkFailure credentials{Kind::credentials, QStringLiteral("login \"x\": Auth_WrongCredentials")};
    const int flood = WmIncomingRefusals::kMaxEntries * 20;
    WmUuid last;
    for (int i = 0; i < flood; ++i)
    {
        last = WmUuid::createUuid();
        refusals.refused(last, from("127.0.0.1", quint16(20000 + i)), credentials);
    }
    const QList<WmIncomingRefusal> listed = refusals.entries();
    EXPECT_EQ(WmIncomingRefusals::kMaxEntries, listed.size());
    EXPECT_EQ(last, listed.value(0).peerId);
    // One line a peer until the table is full, then one line for the rest of the minute.
    EXPECT_EQ(WmIncomingRefusals::kMaxEntries + 1, log.linesAt(WmLog::MainChannel, WmLog::Warning).size());
}

// A stranger who claims a real peer's id (a wrong password, a login that may not use it)
// neither rewrites that peer's entry nor pushes proved peers out of the table, however many
// ids and addresses it uses; a claim from the peer's own host goes when the peer connects,
// another host's claim of its id stays listed.
TEST_F(IncomingRefusalsTest, UnprovedClaimsNeitherOverwriteNorEvictProvedPeers)
{
    using Claim = WmIncomingRefusals::Claim;
    WmIncomingRefusals refusals;
    const WmPeerLinkFailure notAllowed{Kind::notAllowed, QString()};
    const WmPeerLinkFailure credentials{Kind::credentials, QStringLiteral("login \"x\": Auth_WrongCredentials")};
    std::vector<WmUuid> proved;
    for (int i = 0; i < WmIncomingRefusals::kMaxEntries; ++i)
    {
        proved.push_back(WmUuid::createUuid());
        refusals.refused(proved.back(), from("127.0.0.1", quint16(30000 + i)), notAllowed, Claim::proved);
    }
    const WmUuid victim = proved.front();
    refusals.refused(victim, from("10.0.0.9", 50000), credentials);
    for (int i = 0; i < WmIncomingRefusals::kMaxEntries * 4; ++i)
    {
        const WmUuid id = i % 2 ? victim : WmUuid::createUuid();
        refusals.refused(id, from(i % 3 ? "10.0.0.9" : "10.0.0.8", quint16(i)), credentials);
    }
    const QList<WmIncomingRefusal> listed = refusals.entries();
    EXPECT_EQ(2 * WmIncomingRefusals::kMaxEntries, listed.size());
    for (const WmUuid& id: proved)
    {
        const auto entry = std::find_if(listed.begin(), listed.end(),
            [&](const WmIncomingRefusal& r) { return r.proved && r.peerId == id; });
        ASSERT_NE(listed.end(), entry) << id.toString().toStdString();
        EXPECT_EQ(notAllowed, entry->failure);
        EXPECT_EQ(QStringLiteral("127.0.0.1"), entry->address.address);
    }
    // The victim connects from its own host: its entry and that host's claims of it go; the
    // stranger's claims of its id from elsewhere stay.
    refusals.refused(victim, from("127.0.0.1", 40000), credentials);
    refusals.accepted(victim, from("127.0.0.1", 40001));
    const QList<WmIncomingRefusal> after = refusals.entries();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(),
        [&](const WmIncomingRefusal& r) { return r.peerId == victim && r.address.address == QLatin1String("127.0.0.1"); }));
    EXPECT_TRUE(std::any_of(after.begin(), after.end(),
        [&](const WmIncomingRefusal& r) { return !r.proved && r.peerId == victim; }));
}

} // namespace
} // namespace ec2
