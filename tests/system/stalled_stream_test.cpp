// Streams that stop moving. A client of op's whose transaction stream is never read (behind
// a relay that reads nothing of it through a 4 KiB receive buffer) while the administrator
// changes 60 MB: the server closes it at its bound, says so with the figures and lists it.
// A link between two servers whose one direction a program on the way holds back: the
// server that reads nothing ends it, logs a timestamped warning, and shows the peer not in
// step while its links keep ending so, and in step again once the link streams.
#include "relaying_peer.h"
#include "transport_attack_fixture.h"
#include "unread_stream.h"

#include "support/test_support.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <functional>

namespace test {
namespace {

using namespace ec2;

// A keep-alive timeout (15 s), the link made again (5 s), the next timeout, on a loaded machine.
constexpr int kStalledLinkMs = 120000;

class StalledStreamTest: public TransportAttackTest
{
protected:
    // The administrator's report entry of that peer once `matches` holds for it; empty when
    // that does not come in time.
    QJsonObject waitForEntry(ClusterServer& server, const WmUuid& peerId,
        const std::function<bool(const QJsonObject&)>& matches, int timeoutMs)
    {
        QJsonObject found;
        waitFor([&]()
            {
                for (const QJsonValue& value: activeConnectionsOf(server))
                {
                    const QJsonObject entry = value.toObject();
                    if (entry.value(QStringLiteral("remotePeerId")).toString() == peerId.toString() && matches(entry))
                    {
                        found = entry;
                        return true;
                    }
                }
                return false;
            }, timeoutMs);
        return found;
    }

    static bool hasState(const QJsonObject& entry, const QString& state, const QString& reason)
    {
        return entry.value(QStringLiteral("state")).toString() == state
            && entry.value(QStringLiteral("reason")).toString() == reason;
    }

    // A line of the server's log at warning level (channel, then level 4) with that text,
    // stamped with the date and time.
    static bool loggedWarning(ClusterServer& server, const QString& text)
    {
        const QRegularExpression line(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d+:4 .*%1")
            .arg(QRegularExpression::escape(text)), QRegularExpression::MultilineOption);
        return line.match(QString::fromUtf8(server.log())).hasMatch();
    }
};

TEST_F(StalledStreamTest, AClientStreamNobodyReadsIsClosedAtItsBoundAndListed)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    RelayingPeer relay(quint16(a().url().port()));
    relay.setStallStreams(true);
    const WmUuid clientId = WmUuid::createUuid();
    UnreadStream stream;
    ASSERT_EQ(200, stream.open(relay.url(), clientId, m_opLogin, kOpPassword));
    ASSERT_FALSE(waitForEntry(a(), clientId, [](const QJsonObject& entry)
        { return hasState(entry, QStringLiteral("ReadyForStreaming"), QString()); }, kReplicationMs).isEmpty())
        << logs();

    // The administrator rewrites a camera's parameters ten times: 6 MB a change, which op
    // sees, 60 MB in all; the server's socket buffers take a few MB of it.
    const ApiCameraData camera = clusterCamera(QStringLiteral("bulky"));
    ASSERT_TRUE(a().saveCamera(camera));
    for (int round = 0; round < 10; ++round)
    {
        ApiResourceParamWithRefDataList params;
        for (int n = 0; n < 100; ++n)
        {
            ApiResourceParamWithRefData param;
            param.resourceId = camera.id;
            param.name = QStringLiteral("bulk%1").arg(n);
            param.value = QString(60000, QLatin1Char(char('a' + round)));
            params.push_back(param);
        }
        ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::setResourceParams, params).status) << round;
    }

    const QJsonObject entry = waitForEntry(a(), clientId, [](const QJsonObject& found)
        { return hasState(found, QStringLiteral("Closed"), QStringLiteral("notReading")); }, kReplicationMs);
    ASSERT_FALSE(entry.isEmpty()) << QJsonDocument(activeConnectionsOf(a())).toJson().toStdString() << logs();
    EXPECT_TRUE(entry.value(QStringLiteral("reasonText")).toString().contains(QStringLiteral("more than the 33554432")))
        << entry.value(QStringLiteral("reasonText")).toString().toStdString();
    EXPECT_TRUE(loggedWarning(a(), QStringLiteral("The link with peer %1").arg(clientId.toString()))) << logs();
    expectSystemIntact();
}

TEST_F(StalledStreamTest, ALinkHeldBackInOneDirectionIsShownNotInStepUntilItStreams)
{
    m_a = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("a"));
    m_b = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("b"));
    ASSERT_TRUE(a().start({})) << a().log().toStdString();
    RelayingPeer relay(quint16(a().url().port()));
    b().setExtraArguments({QStringLiteral("--peer"), relay.url().toString()});
    ASSERT_TRUE(b().start({})) << b().log().toStdString();
    ASSERT_TRUE(changeReaches(a(), b())) << logs();

    // From now on the program passes B's requests and A's answers, but nothing of A's stream.
    relay.setStallStreams(true);
    relay.dropConnections();
    const WmUuid aId = a().id();
    const QJsonObject stalled = waitForEntry(b(), aId, [](const QJsonObject& entry)
        { return hasState(entry, QStringLiteral("Stalled"), QStringLiteral("stalled")); }, kStalledLinkMs);
    ASSERT_FALSE(stalled.isEmpty()) << QJsonDocument(activeConnectionsOf(b())).toJson().toStdString() << logs();
    EXPECT_TRUE(stalled.value(QStringLiteral("reasonText")).toString().contains(QStringLiteral("nothing of its stream came")))
        << stalled.value(QStringLiteral("reasonText")).toString().toStdString();
    EXPECT_TRUE(loggedWarning(b(), QStringLiteral("The link with peer %1").arg(aId.toString()))) << logs();

    // The way clears: the link streams again and, once it has for a while, is in step.
    relay.setStallStreams(false);
    relay.dropConnections();
    EXPECT_TRUE(changeReaches(a(), b(), kStalledLinkMs)) << logs();
    EXPECT_FALSE(waitForEntry(b(), aId, [](const QJsonObject& entry)
        { return hasState(entry, QStringLiteral("ReadyForStreaming"), QString()); }, kStalledLinkMs).isEmpty())
        << QJsonDocument(activeConnectionsOf(b())).toJson().toStdString() << logs();
}

} // namespace
} // namespace test
