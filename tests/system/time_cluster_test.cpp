// The synchronised clock of a system of three real servers whose operating-system clocks
// differ by hours (each reads its clock shifted by a test-only offset): as they meet, each
// new one takes the system's time, whatever its own clock says; that time outlives a
// restart; internet time given to one of them, or the user's choice of a primary time
// server, wins on every one, and reaches the clients in that server's runtime information;
// and a server whose clock is far off does not take the others with it.
#include "cluster_server.h"
#include "support/rfc868_test_server.h"
#include "transport/transport_test_host.h"

#include "rest/time_sync_rest_handler.h"
#include "time/time_priority_key.h"
#include "time/time_synchronization_manager.h"

#include "common/api/api_peer_data.h"
#include "common/encoding/wm_json.h"
#include "common/api/wm_protocol_constants.h"
#include "common/encoding/wm_ubjson.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace ec2;

namespace test {
namespace {

constexpr qint64 kHourMs = 3600LL * 1000;
constexpr qint64 kDayMs = 24 * kHourMs;
// How far apart the servers' synchronised clocks may be, beyond the uncertainty of reading them.
constexpr qint64 kAgreementMs = 100;

// One reading of a server's clock against the test's: the offset and how uncertain it is
// (half the time the request took).
struct Reading
{
    bool ok = false;
    qint64 offset = 0;
    qint64 uncertainty = 0;
    TimePriorityKey key; // of the time's source, from the time-sync answer
};

class TimeClusterTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Each later server's key ranks below the earlier ones': a new server takes the time
        // of the system it joins, which a step of hours would otherwise not move.
        std::vector<WmUuid> ids;
        for (int i = 0; i < 3; ++i)
            ids.push_back(WmUuid::createUuid());
        std::sort(ids.begin(), ids.end(), [](const WmUuid& x, const WmUuid& y)
            { return TimePriorityKey::seedOf(x.toByteArray()) > TimePriorityKey::seedOf(y.toByteArray()); });
        const qint64 offsets[] = {-2 * kHourMs, 0, 2 * kHourMs};
        for (int i = 0; i < 3; ++i)
        {
            auto server = std::make_unique<ClusterServer>(m_root.path(), QString(QLatin1Char('a' + i)));
            setClockOffset(*server, offsets[i]);
            giveId(*server, ids[size_t(i)]);
            m_servers.push_back(std::move(server));
        }
    }

    static void setClockOffset(ClusterServer& server, qint64 offsetMs)
    {
        server.setEnvironment({{QStringLiteral("TRELLIS_TEST_CLOCK_OFFSET_MS"), QString::number(offsetMs)},
            {QStringLiteral("TRELLIS_INTERNET_TIME_SERVERS"), QString()}});
    }

    // The server's id before its first start.
    static void giveId(ClusterServer& server, const WmUuid& id)
    {
        ASSERT_TRUE(QDir().mkpath(server.dataDir()));
        QFile file(QDir(server.dataDir()).filePath(QStringLiteral("server-id")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(id.toByteArray() + "\n");
    }

    void TearDown() override
    {
        m_client.reset();
        WmTransactionTransport::setCredentialsSource({});
        for (auto& server: m_servers)
            server->stop();
    }

    ClusterServer& server(int i) { return *m_servers[size_t(i)]; }

    // a alone, b with a, c with a and b: each connection is made once.
    void startAll()
    {
        ASSERT_TRUE(server(0).start({})) << server(0).log().toStdString();
        ASSERT_TRUE(server(1).start({&server(0)})) << server(1).log().toStdString();
        ASSERT_TRUE(server(2).start({&server(0), &server(1)})) << server(2).log().toStdString();
    }

    // Waits until every server streams with both others and a change made on any of them
    // has reached the others: what one sends through the bus now reaches every one.
    void waitForStreaming()
    {
        const auto streaming = [&](int i)
            {
                const QJsonArray connections =
                    QJsonDocument::fromJson(server(i).request("GET", QStringLiteral("ec2/activeConnections")).body).array();
                QSet<QString> peers;
                for (const QJsonValue& connection: connections)
                {
                    if (connection.toObject().value(QStringLiteral("state")).toString() == QLatin1String("ReadyForStreaming"))
                        peers.insert(connection.toObject().value(QStringLiteral("remotePeerId")).toString());
                }
                return peers.size() == 2;
            };
        ASSERT_TRUE(waitFor([&]() { return streaming(0) && streaming(1) && streaming(2); }));
        std::vector<WmUuid> cameras;
        for (int i = 0; i < 3; ++i)
        {
            const ApiCameraData camera = clusterCamera(QStringLiteral("camera of %1").arg(QLatin1Char('a' + i)));
            ASSERT_TRUE(server(i).saveCamera(camera));
            cameras.push_back(camera.id);
        }
        ASSERT_TRUE(waitFor([&]()
            {
                for (int i = 0; i < 3; ++i)
                {
                    for (const WmUuid& camera: cameras)
                    {
                        if (!server(i).hasCamera(camera))
                            return false;
                    }
                }
                return true;
            }));
    }

    void stopAll()
    {
        for (auto& server: m_servers)
            EXPECT_EQ(0, server->stop());
    }

    // The server's synchronised time (getCurrentTime) against the test's clock.
    static Reading currentTime(ClusterServer& server)
    {
        Reading result;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const HttpAnswer answer = server.request("GET", QStringLiteral("ec2/getCurrentTime"));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        bool ok = false;
        const ApiTimeData time = QJson::deserialized<ApiTimeData>(answer.body, ApiTimeData(), &ok);
        result.ok = answer.status == 200 && ok;
        result.offset = time.value - (before + after) / 2;
        result.uncertainty = (after - before) / 2 + 1;
        return result;
    }

    // The time and source a server states to its peers (the time-sync answer).
    static Reading timeSync(ClusterServer& server)
    {
        Reading result;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const HttpAnswer answer = server.getWithHeaders(WmTimeSyncRestHandler::PATH,
            {{Wm::PEER_GUID_HEADER_NAME, WmUuid::createUuid().toByteArray()}});
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        TimeSyncInfo info;
        info.fromString(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
        result.ok = answer.status == 200 && info.syncTime != 0;
        result.offset = info.syncTime - (before + after) / 2;
        result.uncertainty = (after - before) / 2 + 1;
        result.key = info.timePriorityKey;
        return result;
    }

    // Whether the readings lie within kAgreementMs of each other, beyond their uncertainty.
    static bool agree(const std::vector<Reading>& readings, qint64 allowedMs = kAgreementMs)
    {
        for (const Reading& x: readings)
        {
            for (const Reading& y: readings)
            {
                if (!x.ok || !y.ok || std::abs(x.offset - y.offset) > allowedMs + x.uncertainty + y.uncertainty)
                    return false;
            }
        }
        return true;
    }

    std::vector<Reading> currentTimes(const std::vector<int>& which)
    {
        std::vector<Reading> result;
        for (int i: which)
            result.push_back(currentTime(server(i)));
        return result;
    }

    std::string describe(const std::vector<int>& which)
    {
        std::string text;
        for (int i: which)
        {
            const Reading time = currentTime(server(i));
            const Reading stated = timeSync(server(i));
            text += QStringLiteral("server %1: offset %2 ms (+-%3), stated %4 ms, key 0x%5\n")
                .arg(QLatin1Char('a' + i)).arg(time.offset).arg(time.uncertainty).arg(stated.offset)
                .arg(stated.key.toUInt64(), 0, 16).toStdString();
        }
        return text;
    }

    // Waits until all three show one time, by getCurrentTime and by their time-sync answers;
    // the agreed offset. (Their keys may differ for a while in the sequence alone: a server
    // that gives way between two readings of one source raises it, and the others take the
    // raised key at their next exchange.)
    qint64 waitForAgreement(const std::vector<int>& which = {0, 1, 2})
    {
        const bool agreed = waitFor([&]()
            {
                std::vector<Reading> stated;
                for (int i: which)
                    stated.push_back(timeSync(server(i)));
                return agree(stated) && agree(currentTimes(which));
            }, 60000);
        EXPECT_TRUE(agreed) << describe(which);
        return currentTime(server(which.front())).offset;
    }

    // A desktop client of the server, logged in as the administrator, receiving its stream.
    void connectClient(ClusterServer& to)
    {
        WmTransactionTransport::setCredentialsSource([](const ApiPeerData&)
            {
                WmTransportCredentials credentials;
                credentials.userName = QStringLiteral("admin");
                credentials.password = kClusterPassword;
                return credentials;
            });
        m_client = std::make_unique<TestTransportHost>(
            ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient));
        m_client->connectTo(QUrl(to.url().toString() + QStringLiteral("/ec2/events")));
    }

    // Waits for a transaction of the command whose record passes the check.
    template<class T>
    bool waitForReceived(ApiCommand::Value command, const std::function<bool(const T&)>& check)
    {
        return waitFor([&]()
            {
                for (const ReceivedTransaction& received: m_client->received())
                {
                    bool ok = false;
                    const auto tran = WmUbjson::deserialized(received.data, WmTransaction<T>(), &ok);
                    if (ok && tran.command == command && check(tran.params))
                        return true;
                }
                return false;
            });
    }

    // Whether the server logged, as critical, that it did not take a time `peer` stated.
    static bool refusedTimeOf(ClusterServer& server, const WmUuid& peer, const QString& caller = QString())
    {
        const QString refusal = QStringLiteral(" 0:2 TimeSynchronizationManager. Not taking the time of peer %1")
            .arg(peer.toString()) + (caller.isEmpty() ? QString() : QStringLiteral(" (%1").arg(caller));
        return QString::fromUtf8(server.log()).contains(refusal);
    }

    QString writeConfig(int i, const QByteArray& content)
    {
        const QString path = QDir(m_root.path()).filePath(QStringLiteral("server%1.ini").arg(i));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    QTemporaryDir m_root;
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
    std::unique_ptr<TestTransportHost> m_client;
};

TEST_F(TimeClusterTest, threeServersWithClocksHoursApartShowOneTime)
{
    startAll();
    const qint64 agreed = waitForAgreement();
    // The time is one of the servers' own clocks, not a mean of them.
    const qint64 clocks[] = {-2 * kHourMs, 0, 2 * kHourMs};
    EXPECT_TRUE(std::any_of(std::begin(clocks), std::end(clocks),
        [&](qint64 offset) { return std::abs(agreed - offset) < 5000; })) << agreed;
}

TEST_F(TimeClusterTest, theAgreedTimeOutlivesARestart)
{
    startAll();
    const qint64 agreed = waitForAgreement();
    stopAll();
    // Each alone, with no peer to ask: the stored offset gives it the agreed time.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(server(i).start({})) << server(i).log().toStdString();
        const Reading reading = currentTime(server(i));
        EXPECT_LT(std::abs(reading.offset - agreed), kAgreementMs + reading.uncertainty)
            << "server " << char('a' + i) << ": " << reading.offset << " against " << agreed;
        EXPECT_EQ(0, server(i).stop());
    }
    startAll();
    const qint64 again = waitForAgreement();
    EXPECT_LT(std::abs(again - agreed), 2 * kAgreementMs);
}

TEST_F(TimeClusterTest, internetTimeGivenToOneServerWinsOnEveryOne)
{
    Rfc868TestServer internet{std::chrono::milliseconds(kDayMs)};
    // The server whose clock is in the middle gets it: neither extreme can win by chance.
    server(1).setExtraArguments({QStringLiteral("--config"),
        writeConfig(1, "[library]\necInternetTimeServers=" + internet.address().toUtf8() + "\n")});
    startAll();
    // The servers may agree on a clock of their own before the internet time comes: it
    // wins once it came (RFC 868 counts whole seconds).
    const auto hasInternetTime = [&](int i)
        {
            return timeSync(server(i)).key.hasFlag(TimePriorityKey::peerSyncedWithInternet)
                && std::abs(currentTime(server(i)).offset - kDayMs) < 5000;
        };
    EXPECT_TRUE(waitFor([&]() { return hasInternetTime(0) && hasInternetTime(1) && hasInternetTime(2); }, 60000))
        << describe({0, 1, 2});
    const qint64 agreed = waitForAgreement();
    EXPECT_LT(std::abs(agreed - kDayMs), 5000);

    // A client of another server learns from that server's runtime information that it
    // has internet time.
    connectClient(server(2));
    const WmUuid withInternet = server(1).id();
    EXPECT_TRUE(waitForReceived<ApiRuntimeData>(ApiCommand::runtimeInfoChanged, [&](const ApiRuntimeData& data)
        {
            return data.peer.id == withInternet
                && TimePriorityKey::fromValue(data.serverTimePriority).hasFlag(TimePriorityKey::peerSyncedWithInternet);
        }));
}

// The user's choice of a primary time server gives every server that server's clock, and
// every server whose time changed announces its own clock to the others at once: a client
// of any of them learns them all.
TEST_F(TimeClusterTest, aPrimaryServerChosenByTheUserGivesEveryServerItsClock)
{
    const qint64 offsets[] = {-2 * kHourMs, 0, 2 * kHourMs};
    startAll();
    waitForStreaming();
    const qint64 agreed = waitForAgreement();
    const int chosen = std::abs(agreed - offsets[0]) > kHourMs ? 0 : 2;
    ApiIdData choice;
    choice.id = server(chosen).id();
    // Made on the chosen server, which takes it at once; the others learn it through the
    // time exchange, whatever state their log synchronisation is in.
    ASSERT_EQ(200, server(chosen).request("POST", QStringLiteral("ec2/forcePrimaryTimeServer"),
        QJson::serialized(choice)).status);
    ASSERT_TRUE(waitFor([&]()
        {
            const std::vector<Reading> times = currentTimes({0, 1, 2});
            return agree(times) && std::abs(times[0].offset - offsets[chosen]) < 5000;
        }, 60000)) << describe({0, 1, 2});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(timeSync(server(i)).key.hasFlag(TimePriorityKey::peerIsPrimaryTimeServer)) << describe({i});

    connectClient(server(2));
    const bool listed = waitForReceived<ApiPeerSystemTimeDataList>(ApiCommand::getKnownPeersSystemTime,
        [&](const ApiPeerSystemTimeDataList& list)
        {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            for (int i = 0; i < 3; ++i)
            {
                const WmUuid id = server(i).id();
                const bool found = std::any_of(list.begin(), list.end(), [&](const ApiPeerSystemTimeData& data)
                    {
                        return data.peerID == id && std::abs(data.systemTime - (now + offsets[i])) < 60000;
                    });
                if (!found)
                    return false;
            }
            return true;
        });
    EXPECT_TRUE(listed);
}

// One server whose clock runs thirty days ahead, whose key outranks the others': the servers
// that run on the system's time keep it, say so, and still have it after that server left
// and they restarted.
TEST_F(TimeClusterTest, aServerWhoseClockIsFarAheadDoesNotTakeTheOthersWithIt)
{
    constexpr qint64 kThirtyDaysMs = 30 * kDayMs;
    const qint64 bound = TimeSynchronizationManager::kMaxUnbackedStepMs;
    // a, the best-ranked key, comes last; b and c agree on the time first.
    setClockOffset(server(0), kThirtyDaysMs);
    setClockOffset(server(1), 0);
    setClockOffset(server(2), 60000);
    ASSERT_TRUE(server(1).start({})) << server(1).log().toStdString();
    ASSERT_TRUE(server(2).start({&server(1)})) << server(2).log().toStdString();
    const qint64 agreed = waitForAgreement({1, 2});
    // b's key ranks above c's: c took b's time, and b runs on the system's time once c told it
    // so (not the verdict: a server that never says so would take no step the bound holds).
    const bool told = waitFor([&]()
        {
            return server(1).log().contains("Peer " + server(2).id().toByteArray() + " runs on this peer's time");
        });
    ASSERT_TRUE(server(0).start({&server(1), &server(2)})) << server(0).log().toStdString();
    const WmUuid far = server(0).id();
    EXPECT_TRUE(waitFor([&]() { return refusedTimeOf(server(1), far) && refusedTimeOf(server(2), far); }, 60000))
        << describe({0, 1, 2}) << (told ? "" : "b never heard that c runs on its time");
    EXPECT_GT(timeSync(server(0)).key, timeSync(server(1)).key) << "the acceptance rule alone would take it";
    for (const Reading& reading: currentTimes({1, 2}))
        EXPECT_LT(std::abs(reading.offset - agreed), bound) << describe({0, 1, 2});

    EXPECT_EQ(0, server(0).stop());
    EXPECT_EQ(0, server(1).stop());
    EXPECT_EQ(0, server(2).stop());
    ASSERT_TRUE(server(1).start({})) << server(1).log().toStdString();
    ASSERT_TRUE(server(2).start({&server(1)})) << server(2).log().toStdString();
    const qint64 again = waitForAgreement({1, 2});
    EXPECT_LT(std::abs(again - agreed), bound);
}

// A caller with the administrator's login names a connected server in the time-sync
// request, reads the answer, and tells back an echo of it with a time ten years back under
// the top key (every flag, internet time among them): no server takes it, and the one asked
// logs, as critical, the peer it named and who called.
TEST_F(TimeClusterTest, aForgedEchoUnderTheTopKeyMovesNoServer)
{
    ASSERT_TRUE(server(0).start({})) << server(0).log().toStdString();
    ASSERT_TRUE(server(1).start({&server(0)})) << server(1).log().toStdString();
    const qint64 agreed = waitForAgreement({0, 1});
    // a's key ranks higher: b took a's time, and a runs on the system's time once b told it so
    // (a server that never said so would take no step the bound holds back).
    const bool told = waitFor([&]()
        {
            return server(0).log().contains("Peer " + server(1).id().toByteArray() + " runs on this peer's time");
        });
    const QByteArray named = server(1).id().toByteArray();
    const TimePriorityKey top = TimePriorityKey::fromValue(~0ULL >> 1);
    const QByteArray stated = TimeSyncInfo(0, QDateTime::currentMSecsSinceEpoch(), top).toString();
    const HttpAnswer first = server(0).getWithHeaders(WmTimeSyncRestHandler::PATH,
        {{Wm::PEER_GUID_HEADER_NAME, named}, {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, stated}});
    ASSERT_EQ(200, first.status);
    TimeSyncInfo answer;
    answer.fromString(zr_http::getHeaderValue(first.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
    const qint64 tenYearsBack = QDateTime::currentMSecsSinceEpoch() + agreed - 3652 * kDayMs;
    const QByteArray echo = QByteArray::number(answer.monotonicClockValue) + '_' + QByteArray::number(tenYearsBack)
        + '_' + QByteArray::number(qint64(top.toUInt64())) + "_10";
    const HttpAnswer second = server(0).getWithHeaders(WmTimeSyncRestHandler::PATH,
        {{Wm::PEER_GUID_HEADER_NAME, named}, {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, stated},
            {WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME, echo}});
    ASSERT_EQ(200, second.status);

    EXPECT_TRUE(told && refusedTimeOf(server(0), server(1).id(), QStringLiteral("login \"admin\" from 127.0.0.1:")))
        << server(0).log().toStdString();
    for (const Reading& reading: currentTimes({0, 1}))
        EXPECT_LT(std::abs(reading.offset - agreed), TimeSynchronizationManager::kMaxUnbackedStepMs);
    EXPECT_NE(top, timeSync(server(0)).key);
}

} // namespace
} // namespace test
