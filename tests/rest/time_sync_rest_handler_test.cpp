// "ec2/timeSync" over a real listener with Digest authentication: who may change the
// server's time, what the answer carries, and one whole exchange started by a peer.
#include "platform/common/http/http_test_fixture.h"
#include "support/hand_made_login.h"
#include "support/http_answer.h"
#include "support/no_internet_time.h"

#include "rest/time_sync_rest_handler.h"
#include "time/time_synchronization_manager.h"
#include "time/time_sync_echo.h"

#include "common/http/wm_http_client.h"
#include "common/identity/wm_common_module.h"
#include "common/api/wm_protocol_constants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>

namespace {

using ec2::TimePriorityKey;
using ec2::TimeSyncInfo;
using ec2::TimeSynchronizationManager;
using ec2::WmTimeSyncRestHandler;

const WmUuid kConnectedServer = WmUuid::fromString(QStringLiteral("{00000007-0000-4000-8000-000000000000}"));
const WmUuid kStranger = WmUuid::fromString(QStringLiteral("{00000008-0000-4000-8000-000000000000}"));
constexpr qint64 kServerClock = 1800000000000;

// The own key of the connected server, which outranks a fresh server's (its sequence is 5).
TimePriorityKey connectedServerKey(const TimeSynchronizationManager& like, quint16 sequence = 5)
{
    TimePriorityKey key = like.localTimePriorityKey();
    key.sequence = sequence;
    key.seed = TimePriorityKey::seedOf(kConnectedServer.toByteArray());
    return key;
}

// The connected server reports its own key, as over the bus: a time stated under that key
// (or a lower one of it) is one its maker is known to have.
void reportConnectedServerKey(TimeSynchronizationManager* manager, const TimePriorityKey& key)
{
    ec2::WmTransaction<ec2::ApiPeerSystemTimeData> report(ec2::ApiCommand::broadcastPeerSystemTime);
    report.params.peerID = kConnectedServer;
    report.params.timePriorityKey = key.toUInt64();
    report.params.systemTime = kServerClock;
    manager->peerSystemTimeReceived(report);
}

std::unique_ptr<TimeSynchronizationManager> makeManager(const WmUuid& id, qint64 clock, Wm::PeerType type)
{
    auto manager = std::make_unique<TimeSynchronizationManager>(int(type));
    manager->setLocalPeerId(id);
    manager->setSystemClock([clock] { return clock; });
    manager->setServerPeerCheck([](const WmUuid& peer) { return peer == kConnectedServer; });
    manager->setInternetTimeFetcher(std::make_unique<test::NoInternetTime>());
    manager->start();
    reportConnectedServerKey(manager.get(), connectedServerKey(*manager));
    return manager;
}

class TimeSyncRestHandlerTest: public test::HttpServerFixture
{
protected:
    void SetUp() override
    {
        m_server = makeManager(WmCommonModule::instance()->moduleGUID(), kServerClock, Wm::PeerType::server);
        ASSERT_EQ(m_server.get(), TimeSynchronizationManager::instance());
        createServer();
        enableAuth();
        users->addUser(QStringLiteral("admin"), QStringLiteral("admin password"), true);
        users->addUser(QStringLiteral("user"), QStringLiteral("user password"), false);
        pool.registerHandler(WmTimeSyncRestHandler::PATH, new WmTimeSyncRestHandler());
        startServer();
    }

    void TearDown() override
    {
        HttpServerFixture::TearDown();
        m_server.reset();
    }

    test::HttpAnswer ask(const QList<QPair<QByteArray, QByteArray>>& headers, const QString& user = "admin",
        const QByteArray& method = "GET")
    {
        WmHttpClient http;
        http.setUserName(user);
        http.setUserPassword(user + QStringLiteral(" password"));
        for (const auto& header: headers)
            http.addAdditionalHeader(header.first, header.second);
        return test::httpRequest(http, method, url(WmTimeSyncRestHandler::PATH), method == "POST" ? "text/plain" : "",
            method == "POST" ? "ignored" : "");
    }

    // A time one hour ahead under a key that outranks the server's.
    QByteArray betterTime() const
    {
        return TimeSyncInfo(0, kServerClock + 3600000, betterKey()).toString();
    }

    TimePriorityKey betterKey() const { return connectedServerKey(*m_server); }

    // The reading of the server's monotonic clock that an answer states.
    static qint64 statedReading(const test::HttpAnswer& answer)
    {
        TimeSyncInfo info;
        info.fromString(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
        return info.monotonicClockValue;
    }

    // What a server that asked with the first request tells back in the next: the time of
    // betterTime() at the reading the answer stated, known within 5 ms.
    static QByteArray echoOf(qint64 reading, qint64 syncTime, const TimePriorityKey& key, quint32 roundTripMs = 10)
    {
        ec2::TimeSyncEcho echo;
        echo.answerMonotonic = reading;
        echo.syncTime = syncTime;
        echo.key = key;
        echo.roundTripMs = roundTripMs;
        return echo.toString();
    }

    std::unique_ptr<TimeSynchronizationManager> m_server;
    TimePriorityKey m_better; // of the case that runs
};

TEST_F(TimeSyncRestHandlerTest, WithoutThePeerIdTheAnswerIs400AndNothingChanges)
{
    const TimePriorityKey used = m_server->usedTimePriorityKey();
    const test::HttpAnswer answer = ask({{WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()}});
    EXPECT_EQ(400, answer.status);
    EXPECT_EQ(used, m_server->usedTimePriorityKey());
}

TEST_F(TimeSyncRestHandlerTest, TheAnswerCarriesTheServersTimeAndId)
{
    const test::HttpAnswer answer = ask({{Wm::PEER_GUID_HEADER_NAME, kStranger.toByteArray()}}, "user");
    ASSERT_EQ(200, answer.status);
    EXPECT_TRUE(answer.body.isEmpty());
    TimeSyncInfo info;
    info.fromString(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
    EXPECT_EQ(m_server->usedTimePriorityKey(), info.timePriorityKey);
    EXPECT_NEAR(double(m_server->getSyncTime()), double(info.syncTime), 2000.0);
    EXPECT_EQ(WmCommonModule::instance()->moduleGUID().toByteArray(),
        zr_http::getHeaderValue(answer.headers, Wm::PEER_GUID_HEADER_NAME));
}

// Each case asks twice: the first request is answered, the second tells back the asker's
// time at the reading that answer stated (its echo). Only a connected server's echo moves
// the time.
TEST_F(TimeSyncRestHandlerTest, OnlyAConnectedServerChangesTheTime)
{
    struct Case
    {
        const char* what;
        WmUuid peer;
        const char* user;
        QByteArray peerHeaderName;
        QByteArray method;
        bool adopted;
    };
    const Case cases[] = {
        {"a user claiming a server's id", kConnectedServer, "user", Wm::PEER_GUID_HEADER_NAME, "GET", false},
        {"a peer that holds no server connection here", kStranger, "admin", Wm::PEER_GUID_HEADER_NAME, "GET", false},
        {"an unreadable peer id", WmUuid(), "admin", Wm::PEER_GUID_HEADER_NAME, "GET", false},
        {"the connected server", kConnectedServer, "admin", Wm::PEER_GUID_HEADER_NAME, "GET", true},
        {"the connected server, header name in lower case", kConnectedServer, "admin", "x-zr-peer-guid", "GET", true},
        {"the connected server by POST", kConnectedServer, "admin", Wm::PEER_GUID_HEADER_NAME, "POST", true},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        m_server.reset(); // the handler asks the process-wide instance: one at a time
        m_server = makeManager(WmCommonModule::instance()->moduleGUID(), kServerClock, Wm::PeerType::server);
        const TimePriorityKey used = m_server->usedTimePriorityKey();
        const TimePriorityKey better = betterKey();
        const QByteArray peerId = c.peer.isNull() ? QByteArray("not an id") : c.peer.toByteArray();
        const test::HttpAnswer first = ask({{c.peerHeaderName, peerId},
            {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()}}, QString::fromLatin1(c.user), c.method);
        ASSERT_EQ(200, first.status);
        EXPECT_EQ(used, m_server->usedTimePriorityKey()) << "the time a request states is not taken";
        const test::HttpAnswer answer = ask({{c.peerHeaderName, peerId},
            {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()},
            {WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME,
                echoOf(statedReading(first), kServerClock + 3600000, better)}},
            QString::fromLatin1(c.user), c.method);
        ASSERT_EQ(200, answer.status);
        TimeSyncInfo info;
        info.fromString(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
        if (c.adopted)
        {
            EXPECT_EQ(better, m_server->usedTimePriorityKey());
            EXPECT_EQ(m_server->usedTimePriorityKey(), info.timePriorityKey) << "the answer already carries it";
            // Taken as the time at the first answer: it has run on since.
            EXPECT_NEAR(double(kServerClock + 3600000 + (info.monotonicClockValue - statedReading(first))),
                double(info.syncTime), 2.0);
        }
        else
        {
            EXPECT_EQ(used, m_server->usedTimePriorityKey());
            EXPECT_NEAR(double(kServerClock), double(m_server->getSyncTime()), 2000.0);
        }
    }
}

// An echo of the connected server moves the time only when it is one: anchored on a
// reading this server stated lately to that server, in this run, with a time a clock reads
// and a round trip that says something about one.
TEST_F(TimeSyncRestHandlerTest, AnEchoCountsOnlyAnchoredOnAnAnswerGivenToItsAskerLately)
{
    const WmUuid otherServer = WmUuid::createUuid();
    m_server->setServerPeerCheck([&](const WmUuid& peer) { return peer == kConnectedServer || peer == otherServer; });
    const qint64 later = kServerClock + 3600000;
    struct Case
    {
        const char* what;
        std::function<QByteArray(qint64 reading)> echo; // from the reading of the first answer
        WmUuid firstAsker = kConnectedServer;
        bool restart = false; // the server runs anew between the two requests
        bool adopted = false;
    };
    const Case cases[] = {
        {"anchored on the answer", [&](qint64 r) { return echoOf(r, later, m_better); }, kConnectedServer, false,
            true},
        {"a reading no answer stated", [&](qint64 r) { return echoOf(r + 1, later, m_better); }},
        {"anchored on an answer to another server", [&](qint64 r) { return echoOf(r, later, m_better); },
            otherServer},
        {"anchored on an answer of an earlier run", [&](qint64 r) { return echoOf(r, later, m_better); },
            kConnectedServer, true},
        {"a round trip over ten seconds", [&](qint64 r) { return echoOf(r, later, m_better, 10001); }},
        {"a time no clock reads", [&](qint64 r) { return echoOf(r, -1, m_better); }},
        {"three fields", [&](qint64 r) { return TimeSyncInfo(r, later, m_better).toString(); }},
        {"not numbers", [](qint64) { return QByteArray("a_b_c_d"); }},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        m_server.reset();
        m_server = makeManager(WmCommonModule::instance()->moduleGUID(), kServerClock, Wm::PeerType::server);
        m_server->setServerPeerCheck([&](const WmUuid& peer) { return peer == kConnectedServer || peer == otherServer; });
        const TimePriorityKey used = m_server->usedTimePriorityKey();
        m_better = betterKey();
        const test::HttpAnswer first = ask({{Wm::PEER_GUID_HEADER_NAME, c.firstAsker.toByteArray()},
            {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()}});
        ASSERT_EQ(200, first.status);
        if (c.restart)
        {
            m_server.reset();
            m_server = makeManager(WmCommonModule::instance()->moduleGUID(), kServerClock, Wm::PeerType::server);
            m_server->setServerPeerCheck([](const WmUuid& peer) { return peer == kConnectedServer; });
        }
        const TimePriorityKey before = m_server->usedTimePriorityKey();
        const test::HttpAnswer second = ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
            {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()},
            {WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME, c.echo(statedReading(first))}});
        ASSERT_EQ(200, second.status);
        if (c.adopted)
        {
            EXPECT_EQ(m_better, m_server->usedTimePriorityKey());
            EXPECT_NEAR(double(later), double(m_server->getSyncTime()), 2000.0);
            continue;
        }
        EXPECT_EQ(c.restart ? before : used, m_server->usedTimePriorityKey());
        EXPECT_NEAR(double(kServerClock), double(m_server->getSyncTime()), 2000.0);
    }
}

// An answer anchors one echo: a second echo on it, whatever it says, is not read (a statement
// replayed later would be placed on a clock that ran on since).
TEST_F(TimeSyncRestHandlerTest, AnEchoIsTakenOnce)
{
    const test::HttpAnswer first = ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
        {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()}});
    ASSERT_EQ(200, first.status);
    const TimePriorityKey better = betterKey();
    const qint64 minute = 60000;
    ASSERT_EQ(200, ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
        {WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME, echoOf(statedReading(first), kServerClock + minute, better)}})
        .status);
    ASSERT_EQ(better, m_server->usedTimePriorityKey());
    const qint64 taken = m_server->getSyncTime();

    // A higher key of the connected server, and a time within the bound: taken, were it not
    // anchored on an answer an echo named already.
    const TimePriorityKey higher = connectedServerKey(*m_server, 6);
    reportConnectedServerKey(m_server.get(), higher);
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_EQ(200, ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
            {WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME,
                echoOf(statedReading(first), kServerClock + 2 * minute, higher)}}).status);
        EXPECT_EQ(better, m_server->usedTimePriorityKey());
        EXPECT_NEAR(double(taken), double(m_server->getSyncTime()), 2000.0);
    }
}

// Even the connected server cannot make this one adopt a time no clock reads: the value
// is refused before it is placed on this server's clock.
TEST_F(TimeSyncRestHandlerTest, ATimeNoClockReadsIsRefusedEvenFromTheConnectedServer)
{
    const TimePriorityKey key = betterKey();
    for (const qint64 time: {std::numeric_limits<qint64>::max() - 1, std::numeric_limits<qint64>::min(), qint64(-1)})
    {
        SCOPED_TRACE(time);
        const test::HttpAnswer first = ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
            {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, TimeSyncInfo(0, time, key).toString()}});
        ASSERT_EQ(200, first.status);
        const QByteArray echo = QByteArray::number(statedReading(first)) + '_' + QByteArray::number(time) + '_'
            + QByteArray::number(qint64(key.toUInt64())) + "_10";
        const test::HttpAnswer answer = ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
            {WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME, echo}});
        ASSERT_EQ(200, answer.status);
        TimeSyncInfo info;
        EXPECT_TRUE(info.fromString(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME)));
        EXPECT_NE(key, m_server->usedTimePriorityKey());
        EXPECT_NEAR(double(kServerClock), double(m_server->getSyncTime()), 2000.0);
        EXPECT_NEAR(double(kServerClock), double(info.syncTime), 2000.0);
    }
}

// The connected server's echo counts only in a request that proves what it says: one of an
// older build (a login without the mark of the proof, and no proof) is answered, its echo
// not read. A request that asks as this very server was passed back to it: refused.
TEST_F(TimeSyncRestHandlerTest, AnEchoWithoutTheRequestProofIsNotReadAndAskingAsThisServerIsRefused)
{
    const TimePriorityKey used = m_server->usedTimePriorityKey();
    const TimePriorityKey better = betterKey();
    const test::HttpAnswer first = ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
        {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()}});
    ASSERT_EQ(200, first.status);

    // The admin's login made by hand, as an older build makes it: a plain cnonce, no proof.
    const QByteArray target = "/" + WmTimeSyncRestHandler::PATH.toLatin1();
    WmHttpClient older;
    older.addAdditionalHeader("Authorization", test::handMadeLogin(test::challengeFrom(url(WmTimeSyncRestHandler::PATH)),
        "admin", "admin password", "GET", target));
    older.addAdditionalHeader(Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray());
    older.addAdditionalHeader(WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME,
        echoOf(statedReading(first), kServerClock + 3600000, better));
    const test::HttpAnswer answer = test::httpRequest(older, "GET", url(WmTimeSyncRestHandler::PATH), "", "");
    ASSERT_EQ(200, answer.status);
    EXPECT_TRUE(zr_http::hasHeader(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
    EXPECT_EQ(used, m_server->usedTimePriorityKey());
    EXPECT_NEAR(double(kServerClock), double(m_server->getSyncTime()), 2000.0);
    // The same echo, proved, is taken: only the missing proof kept it out.
    const test::HttpAnswer proved = ask({{Wm::PEER_GUID_HEADER_NAME, kConnectedServer.toByteArray()},
        {WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME, echoOf(statedReading(first), kServerClock + 3600000, better)}});
    ASSERT_EQ(200, proved.status);
    EXPECT_EQ(better, m_server->usedTimePriorityKey());
    const TimePriorityKey adopted = m_server->usedTimePriorityKey();

    const test::HttpAnswer self = ask({{Wm::PEER_GUID_HEADER_NAME, WmCommonModule::instance()->moduleGUID().toByteArray()},
        {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, betterTime()}});
    EXPECT_EQ(403, self.status);
    EXPECT_EQ(QByteArray("reflected"), zr_http::getHeaderValue(self.headers, Wm::EC2_REFUSAL_REASON_HEADER_NAME));
    EXPECT_FALSE(zr_http::hasHeader(self.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
    EXPECT_EQ(adopted, m_server->usedTimePriorityKey());
}

TEST_F(TimeSyncRestHandlerTest, APeerThatConnectedToTheServerAsksAtOnceAndAdoptsABetterTime)
{
    // The server was chosen as primary: its key outranks a fresh peer's.
    m_server->primaryTimeServerChanged(ec2::WmTransaction<ec2::ApiIdData>(ec2::ApiCommand::forcePrimaryTimeServer,
        ec2::ApiIdData(WmCommonModule::instance()->moduleGUID())));
    const qint64 peerClock = kServerClock - 7200000;
    auto peer = makeManager(kConnectedServer, peerClock, Wm::PeerType::server);
    zr_http::AuthInfoCache::AuthorizationCacheItem auth;
    auth.userName = QStringLiteral("admin");
    auth.password = QStringLiteral("admin password");
    peer->startSynchronizingTimeWithPeer(WmCommonModule::instance()->moduleGUID(), QStringLiteral("127.0.0.1"),
        listener->port(), auth);
    ASSERT_TRUE(test::waitFor([&] { return peer->usedTimePriorityKey() == m_server->usedTimePriorityKey(); }));
    EXPECT_NEAR(double(m_server->getSyncTime()), double(peer->getSyncTime()), 2000.0);
    // The server kept its own, better time although the peer sent its own in the GET.
    EXPECT_NEAR(double(kServerClock), double(m_server->getSyncTime()), 2000.0);
    peer->stopSynchronizingTimeWithPeer(WmCommonModule::instance()->moduleGUID());
}

} // namespace
