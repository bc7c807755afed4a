// The lines a server writes about a configured peer it cannot reach: the first failure at
// warning level, a repeat only at debug, another reason at warning again, the recovery at
// info; never the URL's password.
#include "bus/peer_link_status.h"

#include "support/log_capture.h"

#include "common/log/wm_log.h"

#include <gtest/gtest.h>

namespace ec2 {
namespace {

using Kind = WmPeerLinkFailure::Kind;

WmPeerLinkFailure failure(Kind kind, const QString& detail = QString())
{
    return WmPeerLinkFailure{kind, detail};
}

class PeerLinkStatusTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedLevel = WmLog::level(WmLog::MainChannel);
        WmLog::setLevel(WmLog::MainChannel, WmLog::Debug);
    }
    void TearDown() override { WmLog::setLevel(WmLog::MainChannel, m_savedLevel); }

    QStringList at(int level) const { return m_log.linesAt(WmLog::MainChannel, level); }

    test::LogCapture m_log;
    WmPeerLinkStatus m_status{QUrl(QStringLiteral("http://admin@127.0.0.1:7001"))};
    const WmUuid m_peer = WmUuid::createUuid();

private:
    int m_savedLevel = WmLog::Info;
};

TEST_F(PeerLinkStatusTest, FirstFailureWarnsRepeatsGoToDebugRecoveryToInfo)
{
    m_status.attemptFailed(failure(Kind::unreachable, QStringLiteral("connection refused")), WmUuid());
    m_status.attemptFailed(failure(Kind::unreachable, QStringLiteral("connection refused")), WmUuid());
    m_status.attemptFailed(failure(Kind::unreachable, QStringLiteral("connection refused")), WmUuid());

    ASSERT_EQ(1, at(WmLog::Warning).size()) << m_log.lines().join('\n').toStdString();
    EXPECT_TRUE(at(WmLog::Warning).front().startsWith(
        QStringLiteral("Cannot connect to peer http://admin@127.0.0.1:7001: unreachable (connection refused)")))
        << at(WmLog::Warning).front().toStdString();
    EXPECT_EQ(2, at(WmLog::Debug).filter(QStringLiteral("Cannot connect to peer")).size());
    EXPECT_EQ(3, m_status.failedAttempts());
    EXPECT_EQ(Kind::unreachable, m_status.lastFailure().kind);

    m_status.linkUp(m_peer);
    ASSERT_EQ(1, at(WmLog::Info).size());
    EXPECT_EQ(QStringLiteral("Connected to peer http://admin@127.0.0.1:7001 (%1) after 3 failed attempts")
        .arg(m_peer.toString()), at(WmLog::Info).front());
    EXPECT_EQ(Kind::none, m_status.lastFailure().kind);
    EXPECT_EQ(0, m_status.failedAttempts());

    // A link that never failed says nothing when it comes up; a failure after a recovery is news.
    m_status.linkUp(m_peer);
    EXPECT_EQ(1, at(WmLog::Info).size());
    m_status.attemptFailed(failure(Kind::unreachable), WmUuid());
    EXPECT_EQ(2, at(WmLog::Warning).size());
}

TEST_F(PeerLinkStatusTest, AnotherReasonWarnsAgain)
{
    m_status.attemptFailed(failure(Kind::unreachable), WmUuid());
    m_status.attemptFailed(failure(Kind::otherSystem, QStringLiteral("\"site2\", this server's \"site1\"")), m_peer);
    m_status.attemptFailed(failure(Kind::otherSystem, QStringLiteral("\"site2\", this server's \"site1\"")), m_peer);

    const QStringList warnings = at(WmLog::Warning);
    ASSERT_EQ(2, warnings.size()) << m_log.lines().join('\n').toStdString();
    EXPECT_TRUE(warnings[1].contains(QStringLiteral("(%1): refused: the peer belongs to another system "
        "(\"site2\", this server's \"site1\")").arg(m_peer.toString()))) << warnings[1].toStdString();
    EXPECT_EQ(1, at(WmLog::Debug).filter(QStringLiteral("Cannot connect to peer")).size());
}

TEST_F(PeerLinkStatusTest, TheLinkMadeTheOtherWayIsNoFailure)
{
    m_status.attemptFailed(failure(Kind::alreadyConnected), m_peer);
    m_status.attemptFailed(failure(Kind::none), m_peer);
    EXPECT_TRUE(m_log.lines().isEmpty()) << m_log.lines().join('\n').toStdString();
    EXPECT_EQ(0, m_status.failedAttempts());
}

TEST_F(PeerLinkStatusTest, AtTheDefaultLevelOnlyTheFirstFailureIsWritten)
{
    WmLog::setLevel(WmLog::MainChannel, WmLog::Info);
    for (int i = 0; i < 4; ++i)
        m_status.attemptFailed(failure(Kind::credentials, QStringLiteral("Auth_WrongCredentials")), m_peer);
    EXPECT_EQ(1, m_log.lines().size()) << m_log.lines().join('\n').toStdString();
}

} // namespace
} // namespace ec2
