// A peer's address taken over while the peer is down, by a program that holds none of the
// system's keys but passes B's connections on: back to B's own listener (a reflection, so
// that B would prove itself to itself), or to C, a genuine third server of the system (a
// relay, so that C proves itself to B). On the way it changes what the answers say (the
// peer's id, a restore time ahead, a time thirty days ahead) or writes a stream of its own
// after the handshake (a sync that brings a new administrator). B takes none of it: no
// user, no restore time (which would move its database aside), no restart, no time; it
// lists the peer's address refused with the reason, and links with A again once A is back.
#include "relaying_peer.h"
#include "transport_attack_fixture.h"

#include "support/test_support.h"

#include "rest/time_sync_rest_handler.h"
#include "time/time_priority_key.h"
#include "transaction/ubjson_transaction_serializer.h"
#include "transport/transaction_transport.h"

#include "common/api/wm_protocol_constants.h"
#include "common/http/multipart_content_parser.h"
#include "common/http/wm_http_client.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>

#include <atomic>

namespace test {
namespace {

using namespace ec2;

constexpr qint64 kClockSlackMs = 10000;

class ReflectingPeerTest: public TransportAttackTest
{
protected:
    void TearDown() override
    {
        if (m_c)
            m_c->stop();
        TransportAttackTest::TearDown();
    }

    ClusterServer& c() { return *m_c; }

    // A, then C with A as its peer, then B with A's address (the relay) as its peer; A's
    // changes reach B, and C knows B (its record, whose key B logs in with).
    void startSystemOfThree()
    {
        m_a = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("a"));
        m_b = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("b"));
        m_c = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("c"));
        ASSERT_TRUE(a().start({})) << a().log().toStdString();
        ASSERT_TRUE(c().start({&a()})) << c().log().toStdString();
        m_relay = std::make_unique<RelayingPeer>(quint16(a().url().port()));
        b().setExtraArguments({QStringLiteral("--peer"), m_relay->url().toString()});
        ASSERT_TRUE(b().start({})) << b().log().toStdString();
        ASSERT_TRUE(changeReaches(a(), b())) << logs();
        ASSERT_TRUE(waitFor([&]()
            {
                for (const ApiStreamHubData& server: query<ApiStreamHubDataList>(c(), QStringLiteral("ec2/getStreamHubs")))
                {
                    if (server.id == b().id())
                        return true;
                }
                return false;
            }, kReplicationMs)) << logs();
    }

    QJsonObject waitForPeerReport(const QString& reason, const QString& text)
    {
        return TransportAttackTest::waitForPeerReport(b(), m_relay->url(), reason, text);
    }

    std::string logsOfThree() const
    {
        return logs() + "\n--- c:\n" + m_c->log().toStdString();
    }

    std::unique_ptr<ClusterServer> m_c;
    std::unique_ptr<RelayingPeer> m_relay;
};

TEST_F(ReflectingPeerTest, NothingIsTakenFromAProgramThatReflectsOrRelaysAPeersAnswers)
{
    ASSERT_NO_FATAL_FAILURE(startSystemOfThree());
    const WmUuid aId = a().id();
    const qint64 identityTime = statedIdentityTime(b());
    ASSERT_GE(identityTime, 0);
    const int usersBefore = int(query<ApiUserDataList>(b(), QStringLiteral("ec2/getUsers")).size());

    // What the program would have B take: A's id, a restore time an hour ahead, a time thirty
    // days ahead that outranks every server's, and a sync whose one change is a new administrator.
    const ApiUserData evil = newUser(QStringLiteral("evil"), QStringLiteral("evil-pw"), /*isAdmin*/ true);
    const QByteArray evilStream = streamPart(WmTransaction<WmTranStateResponse>(ApiCommand::tranSyncResponse), aId)
        + streamPart(forged(ApiCommand::saveUser, evil, aId), aId)
        + streamPart(WmTransaction<ApiTranSyncDoneData>(ApiCommand::tranSyncDone), aId);
    const QByteArray ahead = QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 3600 * 1000);
    TimePriorityKey key;
    key.sequence = 0xFFFF;
    key.flags = TimePriorityKey::peerStarted | TimePriorityKey::peerHasMonotonicClock
        | TimePriorityKey::peerIsPrimaryTimeServer | TimePriorityKey::peerSyncedWithInternet
        | TimePriorityKey::peerIsServer;
    key.seed = TimePriorityKey::seedOf(c().id().toByteArray());
    const QByteArray timeAhead = TimeSyncInfo(0, QDateTime::currentMSecsSinceEpoch() + 30 * kDayMs, key).toString();
    const auto asA = [&](const QByteArray& head)
        {
            return withHeader(withHeader(head, Wm::EC2_GUID_HEADER_NAME, aId.toByteArray()),
                Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME, ahead);
        };
    const auto restoreAhead = [&](const QByteArray& head)
        {
            return head.contains(Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME)
                ? withHeader(head, Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME, ahead) : head;
        };
    const auto timeEdit = [&](const QByteArray& head)
        {
            return head.contains(Wm::TIME_SYNC_DATA_HEADER_NAME)
                ? withHeader(head, Wm::TIME_SYNC_DATA_HEADER_NAME, timeAhead) : head;
        };

    const auto takesNothing = [&](const char* form)
        {
            SCOPED_TRACE(form);
            EXPECT_TRUE(userOn(b(), evil.id).id.isNull()) << logsOfThree();
            EXPECT_EQ(usersBefore, int(query<ApiUserDataList>(b(), QStringLiteral("ec2/getUsers")).size()));
            EXPECT_EQ(identityTime, statedIdentityTime(b()));
            EXPECT_EQ(0, b().process().outputLineCount("restarting")) << logsOfThree();
            EXPECT_LT(std::abs(clockOffset(b())), kClockSlackMs);
            EXPECT_TRUE(b().saveCamera(clusterCamera(QStringLiteral("still-mine"))));
        };
    ASSERT_EQ(0, a().stop()) << a().log().toStdString();

    struct Case
    {
        const char* form;
        quint16 target;
        RelayingPeer::HeadEdit edit;
        QByteArray streamInPlace;
        const char* reason;
        const char* text;
    };
    const Case cases[] = {
        {"reflected to B's own listener, as A, with a restore time ahead and a stream of its own",
            quint16(b().url().port()), asA, evilStream, "reflected", "came from this server itself"},
        {"relayed to C with a restore time ahead", quint16(c().url().port()), restoreAhead, {}, "unproved",
            "whose identity, status or time"},
        {"relayed to C with a stream of its own", quint16(c().url().port()), {}, evilStream, "tampered",
            "without the link's proof"},
    };
    for (const Case& item: cases)
    {
        m_relay->setTarget(item.target);
        m_relay->setHeadEdit(item.edit);
        m_relay->setStreamInPlace(item.streamInPlace);
        m_relay->dropConnections();
        const int passedBefore = m_relay->requestHeads().size();
        EXPECT_FALSE(waitForPeerReport(QLatin1String(item.reason), QLatin1String(item.text)).isEmpty())
            << item.form << "\n" << logsOfThree();
        if (item.target == b().url().port())
        {
            // B never answers a challenge of its own listener: no credentials went that way.
            const QList<QByteArray> heads = m_relay->requestHeads().mid(passedBefore);
            EXPECT_FALSE(heads.isEmpty());
            for (const QByteArray& head: heads)
                EXPECT_FALSE(head.contains("Authorization:")) << head.toStdString();
        }
        takesNothing(item.form);
    }

    // Relayed to C untouched, the link is a genuine one with C (through the program, which
    // can still drop it); B's time requests on it get an answer whose time the program
    // changed: B keeps its time.
    m_relay->setTarget(quint16(c().url().port()));
    m_relay->setHeadEdit(timeEdit);
    m_relay->setStreamInPlace({});
    m_relay->dropConnections();
    ASSERT_TRUE(changeReaches(c(), b())) << logsOfThree();
    ASSERT_TRUE(waitFor([&]()
        {
            for (const QByteArray& head: m_relay->requestHeads())
            {
                if (head.contains("/ec2/timeSync") && head.contains("Authorization:"))
                    return true;
            }
            return false;
        }, kReplicationMs)) << logsOfThree();
    EXPECT_TRUE(holdsThroughout([&]() { return std::abs(clockOffset(b())) < kClockSlackMs; }))
        << "clock offset " << clockOffset(b());
    takesNothing("relayed to C with a time ahead");

    // A comes back (on a new port, where the program now passes everything as it is).
    ASSERT_TRUE(a().start({})) << a().log().toStdString();
    m_relay->setTarget(quint16(a().url().port()));
    m_relay->setHeadEdit({});
    m_relay->dropConnections();
    EXPECT_TRUE(changeReaches(a(), b())) << logsOfThree();
    EXPECT_TRUE(changeReaches(b(), a())) << logsOfThree();
    for (ClusterServer* server: {&a(), &b(), &c()})
        EXPECT_TRUE(userOn(*server, evil.id).id.isNull());
}

// The program changes B's requests on their way to C, where the Digest login they carry
// still holds: a handshake that says its connection carries both directions, one under
// another connection's GUID, one whose request proof it takes off, and B's time requests,
// whose echo of C's last answer it makes state a time thirty days ahead (under C's own
// reading, so that C would take it, B being the primary time server). C takes none of
// them: it refuses each and lists the caller with the reason, B lists C's refusal, and C's
// clock stays where it was. Nor does C take a time request that asks as C itself.
TEST_F(ReflectingPeerTest, NothingIsTakenFromARequestChangedOnTheWay)
{
    ASSERT_NO_FATAL_FAILURE(startSystemOfThree());
    ASSERT_EQ(0, a().stop()) << a().log().toStdString();
    m_relay->setTarget(quint16(c().url().port()));
    const QUrl anyLocalCaller(QStringLiteral("http://127.0.0.1"));
    const auto isHandshake = [](const QByteArray& head) { return head.contains(" /ec2/events/"); };

    struct Case
    {
        const char* form;
        RelayingPeer::HeadEdit edit;
    };
    const Case cases[] = {
        {"a handshake said to carry both directions", [&](const QByteArray& head)
            {
                return isHandshake(head)
                    ? withHeader(head, Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME, "bidirectional") : head;
            }},
        {"a handshake under another connection's GUID", [&](const QByteArray& head)
            {
                return isHandshake(head) ? withHeader(head, Wm::EC2_CONNECTION_GUID_HEADER_NAME,
                    WmUuid::createUuid().toByteArray()) : head;
            }},
        {"a handshake without its proof", [&](const QByteArray& head)
            { return isHandshake(head) ? withoutHeader(head, Wm::REQUEST_PROOF_HEADER_NAME) : head; }},
    };
    const auto isListedOnC = [&]()
        {
            for (const QJsonValue& value: activeConnectionsOf(c()))
            {
                if (value.toObject().value(QStringLiteral("reason")).toString() == QLatin1String("requestUnproved"))
                    return true;
            }
            return false;
        };
    for (const Case& item: cases)
    {
        SCOPED_TRACE(item.form);
        m_relay->setRequestEdit(item.edit);
        m_relay->dropConnections();
        const QJsonObject listed = TransportAttackTest::waitForPeerReport(c(), anyLocalCaller, QStringLiteral("requestUnproved"),
            QStringLiteral("/ec2/events/ConnectingStage1"));
        EXPECT_EQ(b().id().toString(), listed.value(QStringLiteral("remotePeerId")).toString()) << logsOfThree();
        EXPECT_FALSE(TransportAttackTest::waitForPeerReport(b(), m_relay->url(), QStringLiteral("requestUnproved"),
            QStringLiteral("changed on the way")).isEmpty()) << logsOfThree();
        // Passed on as they are, B's requests link B with C, which lets B's entry go: the
        // next case is listed by its own refusal.
        m_relay->setRequestEdit({});
        m_relay->dropConnections();
        ASSERT_TRUE(waitFor([&]() { return !isListedOnC(); }, kReplicationMs)) << logsOfThree();
    }

    // B linked with C again; now the program rewrites the echo of every time request, first
    // under the proof, then taking the proof off as well.
    ASSERT_TRUE(changeReaches(c(), b())) << logsOfThree();
    // Shared with the relay's threads, which may outlive this scope when a check fails.
    struct Rewrites
    {
        std::atomic<int> count{0};
        std::atomic<bool> stripProof{false};
    };
    const auto rewrites = std::make_shared<Rewrites>();
    std::atomic<int>& rewritten = rewrites->count;
    m_relay->setRequestEdit([rewrites](const QByteArray& head)
        {
            constexpr qint64 ahead = 30 * kDayMs;
            const QByteArray echo = headerOf(head, Wm::TIME_SYNC_ECHO_HEADER_NAME);
            if (!head.contains(" /ec2/timeSync") || echo.isEmpty())
                return head;
            QList<QByteArray> fields = echo.split('_');
            if (fields.size() != 4)
                return head;
            fields[1] = QByteArray::number(fields[1].toLongLong() + ahead);
            ++rewrites->count;
            const QByteArray changed = withHeader(head, Wm::TIME_SYNC_ECHO_HEADER_NAME, fields.join('_'));
            return rewrites->stripProof ? withoutHeader(changed, Wm::REQUEST_PROOF_HEADER_NAME) : changed;
        });
    ApiIdData primary;
    primary.id = b().id();
    ASSERT_EQ(200, b().request("POST", QStringLiteral("ec2/forcePrimaryTimeServer"), QJson::serialized(primary)).status);
    ASSERT_TRUE(waitFor([&]() { return rewritten > 0; }, kReplicationMs)) << logsOfThree();
    EXPECT_FALSE(TransportAttackTest::waitForPeerReport(c(), anyLocalCaller, QStringLiteral("requestUnproved"),
        QStringLiteral("/ec2/timeSync")).isEmpty()) << logsOfThree();
    rewrites->stripProof = true;
    const int rewrittenWithProof = rewritten;
    ASSERT_TRUE(waitFor([&]() { return rewritten > rewrittenWithProof; }, kReplicationMs)) << logsOfThree();
    EXPECT_TRUE(holdsThroughout([&]() { return std::abs(clockOffset(c())) < kClockSlackMs; }))
        << "clock offset " << clockOffset(c()) << "\n" << logsOfThree();

    // A time request that asks as C itself, as one passed back to C would (here with the
    // administrator's login, which a server falls back to): refused, listed, nothing taken.
    const QByteArray monthAhead =
        TimeSyncInfo(0, QDateTime::currentMSecsSinceEpoch() + 30 * kDayMs, TimePriorityKey()).toString();
    const HttpAnswer asC = c().getWithHeaders(WmTimeSyncRestHandler::PATH,
        {{Wm::PEER_GUID_HEADER_NAME, c().id().toByteArray()}, {Wm::TIME_SYNC_DATA_HEADER_NAME, monthAhead}});
    EXPECT_EQ(403, asC.status);
    EXPECT_EQ(QByteArray("reflected"), zr_http::getHeaderValue(asC.headers, Wm::EC2_REFUSAL_REASON_HEADER_NAME));
    EXPECT_FALSE(TransportAttackTest::waitForPeerReport(c(), anyLocalCaller, QStringLiteral("reflected"),
        QStringLiteral("asks as this server")).isEmpty()) << logsOfThree();
    EXPECT_LT(std::abs(clockOffset(c())), kClockSlackMs);
}

} // namespace
} // namespace test
