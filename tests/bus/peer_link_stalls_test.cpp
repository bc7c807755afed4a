// The peers whose links keep ending stalled or unread: the first ending of a reason at
// warning level, repeats at debug with the count, another reason at warning again; an
// ending for any other reason is no stall but stops the recovery; a link that streams for
// the recovery time clears the peer (at info); the table keeps at most its bound of peers.
#include "bus/peer_link_stalls.h"

#include "support/log_capture.h"

#include "common/log/wm_log.h"

#include <gtest/gtest.h>

namespace ec2 {
namespace {

using Kind = WmPeerLinkFailure::Kind;

const WmPeerLinkFailure kStalled{Kind::stalled, QStringLiteral("nothing of its stream came for 15000 ms")};
const WmPeerLinkFailure kNotReading{Kind::notReading, QStringLiteral("16777300 bytes waited for it")};

class PeerLinkStallsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedLevel = WmLog::level(WmLog::MainChannel);
        WmLog::setLevel(WmLog::MainChannel, WmLog::Debug);
    }
    void TearDown() override { WmLog::setLevel(WmLog::MainChannel, m_savedLevel); }

    QStringList at(int level) const { return m_log.linesAt(WmLog::MainChannel, level); }

    void ended(const WmPeerLinkFailure& reason) { m_stalls.linkEnded(m_peer, m_url, false, reason); }

    test::LogCapture m_log;
    WmPeerLinkStalls m_stalls;
    const WmUuid m_peer = WmUuid::createUuid();
    const QUrl m_url{QStringLiteral("http://admin:secret@127.0.0.1:7001/ec2/events")};

private:
    int m_savedLevel = WmLog::Info;
};

TEST_F(PeerLinkStallsTest, EndingsAreCountedWarnedOnceAndListedWithoutPassword)
{
    ended(kStalled);
    ended(kStalled);
    ended(kStalled);
    const WmPeerLinkStalls::Entry* entry = m_stalls.find(m_peer);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(3, entry->endings);
    EXPECT_EQ(QStringLiteral("http://admin@127.0.0.1:7001/ec2/events"), entry->url.toString());
    EXPECT_EQ(QStringLiteral("nothing of its stream came for 15000 ms; 3 in a row"),
        WmPeerLinkStalls::reported(*entry).detail);
    ASSERT_EQ(1, at(WmLog::Warning).size()) << m_log.lines().join('\n').toStdString();
    EXPECT_TRUE(at(WmLog::Warning).front().startsWith(QStringLiteral("The link with peer %1 (").arg(m_peer.toString())));
    EXPECT_TRUE(at(WmLog::Warning).front().contains(describe(kStalled)));
    EXPECT_FALSE(m_log.lines().join('\n').contains(QStringLiteral("secret")));
    EXPECT_EQ(2, at(WmLog::Debug).filter(QStringLiteral("in a row")).size());

    ended(kNotReading); // another reason warns again
    EXPECT_EQ(2, at(WmLog::Warning).size());
    EXPECT_EQ(Kind::notReading, m_stalls.find(m_peer)->failure.kind);
}

TEST_F(PeerLinkStallsTest, OnlyALinkThatStreamsForTheRecoveryTimeClearsThePeer)
{
    struct Case
    {
        const char* name;
        bool linkUp;
        bool endedOtherwise; // after it came up
        bool cleared;
    };
    const Case cases[] = {
        {"no link since", false, false, false},
        {"a link that streams", true, false, true},
        {"a link that ended for another reason", true, true, false},
    };
    for (const Case& c: cases)
    {
        WmPeerLinkStalls stalls;
        stalls.linkEnded(m_peer, m_url, true, kStalled);
        stalls.linkEnded(WmUuid::createUuid(), m_url, true, WmPeerLinkFailure{Kind::unreachable, QString()});
        if (c.linkUp)
            stalls.linkUp(m_peer);
        if (c.endedOtherwise)
            stalls.linkEnded(m_peer, m_url, true, WmPeerLinkFailure());
        stalls.expire(/*recoveryMs*/ 0);
        EXPECT_EQ(c.cleared, stalls.find(m_peer) == nullptr) << c.name;
        EXPECT_EQ(c.cleared ? 0u : 1u, stalls.entries().size()) << c.name; // no entry for a reason that is no stall
    }
    EXPECT_EQ(1, at(WmLog::Info).filter(QStringLiteral("streams again; 1 in a row had ended")).size());
}

TEST_F(PeerLinkStallsTest, TheTableKeepsItsBoundDroppingTheOldest)
{
    const WmUuid first = WmUuid::createUuid();
    m_stalls.linkEnded(first, m_url, true, kNotReading);
    for (int i = 0; i < WmPeerLinkStalls::kMaxEntries; ++i)
        m_stalls.linkEnded(WmUuid::createUuid(), m_url, true, kNotReading);
    EXPECT_EQ(size_t(WmPeerLinkStalls::kMaxEntries), m_stalls.entries().size());
    EXPECT_EQ(nullptr, m_stalls.find(first));
}

} // namespace
} // namespace ec2
