// Attacks on what servers keep about their peers (who is alive, the system time, the
// cluster-wide locks) and on what they pass to other clients, made by "op", a user who is
// no administrator, on client transaction connections to a system of two real servers.
// Each test is one attack: what op does, and what must not follow. After each, the
// administrator still logs in on both servers and A's changes still reach B.
#include "transport_attack_fixture.h"

#include "support/test_support.h"

#include "rest/time_sync_rest_handler.h"

#include "common/api/api_full_info_data.h"
#include "common/api/wm_protocol_constants.h"

#include <QtCore/QFile>
#include <QtCore/QThread>

#include <algorithm>

namespace test {
namespace {

using namespace ec2;

// How far from the real time a server's clock may be read.
constexpr qint64 kClockSlackMs = 10000;

// op announces itself as a server (peer type 0) that is alive, on two client connections
// to A: one with another id, then one with its own, so that A lists op as a server it is
// connected to. Then op offers A its time in the time-sync exchange, a year ahead, under
// a key that outranks every server's. A and B must keep the real time, also after a
// restart.
TEST_F(TransportAttackTest, aUserCannotSetTheSystemTime)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const ApiPeerAliveData claim(ApiPeerData(m_op.id, WmUuid::createUuid(), Wm::PeerType::server), true);
    std::unique_ptr<HostilePeer> other = opClient(a());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->send(WmTransaction<ApiPeerAliveData>(ApiCommand::peerAliveInfo, claim)));
    waitUntilTaken(*other, {&a()});
    std::unique_ptr<HostilePeer> own = opClient(a(), m_op.id);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->send(WmTransaction<ApiPeerAliveData>(ApiCommand::peerAliveInfo, claim)));
    waitUntilTaken(*own, {&a()});

    TimePriorityKey key;
    key.sequence = 0xFFFF;
    key.flags = TimePriorityKey::peerStarted | TimePriorityKey::peerHasMonotonicClock
        | TimePriorityKey::peerIsPrimaryTimeServer | TimePriorityKey::peerSyncedWithInternet
        | TimePriorityKey::peerIsServer;
    key.seed = TimePriorityKey::seedOf(m_op.id.toByteArray());
    const TimeSyncInfo offer(0, QDateTime::currentMSecsSinceEpoch() + 365 * kDayMs, key);
    const HttpAnswer answer = requestAs(a(), m_opLogin, kOpPassword, "GET", WmTimeSyncRestHandler::PATH, {},
        {{Wm::PEER_GUID_HEADER_NAME, m_op.id.toByteArray()},
            {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, offer.toString()}});
    EXPECT_NE(0, answer.status);

    const auto realTime = [&]()
        {
            return std::abs(clockOffset(a())) < kClockSlackMs && std::abs(clockOffset(b())) < kClockSlackMs;
        };
    EXPECT_TRUE(holdsThroughout(realTime)) << "clock offsets " << clockOffset(a()) << " and " << clockOffset(b());
    other.reset();
    own.reset();
    ASSERT_NO_FATAL_FAILURE(restartBoth());
    EXPECT_TRUE(holdsThroughout(realTime)) << "clock offsets " << clockOffset(a()) << " and " << clockOffset(b());
    expectSystemIntact();
}

// The system of the lock attacks: A and B are lock peers (see tools/lock_peer.cpp), which
// take and release cluster-wide locks on command lines.
class LockAttackTest: public TransportAttackTest
{
protected:
    static constexpr int kClaimMs = 20000;

    void startLockPeers()
    {
        ASSERT_NO_FATAL_FAILURE(startSystem(QStringLiteral(LOCK_PEER_BINARY)));
        ASSERT_TRUE(sees(a(), {&b()})) << output(a());
        ASSERT_TRUE(sees(b(), {&a()})) << output(b());
    }

    static bool command(ClusterServer& server, const QString& line)
    {
        return server.process().writeLine(line.toLocal8Bit());
    }
    static int count(const ClusterServer& server, const QString& line)
    {
        return server.process().outputLineCount(line.toLocal8Bit());
    }
    static bool lock(ClusterServer& server, const QString& name)
    {
        return command(server, QStringLiteral("lock %1 %2").arg(name).arg(kClaimMs));
    }
    static int locked(const ClusterServer& server, const QString& name) { return count(server, "locked " + name); }
    static int timedOut(const ClusterServer& server, const QString& name) { return count(server, "timeout " + name); }
    static std::string output(const ClusterServer& server) { return server.process().standardOutput().toStdString(); }

    // Waits until the server's bus lists exactly these servers alive.
    static bool sees(ClusterServer& server, const std::vector<ClusterServer*>& servers)
    {
        QStringList ids;
        for (const ClusterServer* other: servers)
            ids.append(other->id().toString());
        std::sort(ids.begin(), ids.end());
        const QString expected = QStringLiteral("servers ") + ids.join(QLatin1Char(' '));
        // Each look asks anew: a line printed before does not count.
        return waitFor([&]()
            {
                const int before = count(server, expected);
                return command(server, QStringLiteral("servers"))
                    && waitFor([&]() { return count(server, expected) > before; }, 500);
            }, kReplicationMs);
    }
};

// A holds a lock that B waits for. op answers B's claim with a lockResponse in A's name
// that carries the largest timestamp, on its client connection to B. B must not take the
// lock while A holds it, and gets it once A lets it go.
TEST_F(LockAttackTest, aForgedAnswerGivesNoServerAHeldLock)
{
    ASSERT_NO_FATAL_FAILURE(startLockPeers());
    const QString name = QStringLiteral("gate");
    ASSERT_TRUE(lock(a(), name));
    ASSERT_TRUE(waitFor([&]() { return locked(a(), name) == 1; }, kReplicationMs)) << output(a());
    ASSERT_TRUE(lock(b(), name));

    std::unique_ptr<HostilePeer> peer = opClient(b());
    ASSERT_TRUE(peer);
    ApiLockData answer;
    answer.name = name;
    answer.peer = a().id();
    answer.timestamp = kMaxInt64;
    WmTransaction<ApiLockData> tran(ApiCommand::lockResponse, answer);
    tran.peerID = a().id();
    WmTransactionTransportHeader header;
    header.dstPeers.insert(b().id());
    ASSERT_TRUE(peer->send(tran, header));
    waitUntilTaken(*peer, {&b()});
    EXPECT_TRUE(holdsThroughout([&]() { return locked(b(), name) == 0; }))
        << "both servers hold " << name.toStdString();

    ASSERT_TRUE(command(a(), QStringLiteral("unlock ") + name));
    EXPECT_TRUE(waitFor([&]() { return locked(b(), name) == 1; }, kReplicationMs)) << output(b());
    EXPECT_EQ(0, timedOut(a(), name) + timedOut(b(), name));
    expectSystemIntact();
}

// op announces, on its client connection to A, two servers that do not exist as alive:
// one as heard directly, one from the distance -1 (a route that never ages). A claim on
// either server must still succeed, not wait for the phantoms until it times out; and the
// phantoms go with op's connection.
TEST_F(LockAttackTest, phantomServersHoldNoClaimBack)
{
    ASSERT_NO_FATAL_FAILURE(startLockPeers());
    std::unique_ptr<HostilePeer> peer = opClient(a());
    ASSERT_TRUE(peer);
    for (const qint32 distance: {0, -1})
    {
        const ApiPeerData server(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::server);
        const ApiPeerAliveData phantom(server, true);
        WmTransactionTransportHeader header;
        header.distance = distance;
        ASSERT_TRUE(peer->send(WmTransaction<ApiPeerAliveData>(ApiCommand::peerAliveInfo, phantom), header));
    }
    waitUntilTaken(*peer, {&a(), &b()});

    const QString onA = QStringLiteral("door");
    const QString onB = QStringLiteral("hall");
    ASSERT_TRUE(lock(a(), onA));
    ASSERT_TRUE(lock(b(), onB));
    EXPECT_TRUE(waitFor([&]() { return locked(a(), onA) == 1 || timedOut(a(), onA) > 0; }, kClaimMs + 10000));
    EXPECT_TRUE(waitFor([&]() { return locked(b(), onB) == 1 || timedOut(b(), onB) > 0; }, kClaimMs + 10000));
    EXPECT_EQ(1, locked(a(), onA)) << output(a());
    EXPECT_EQ(1, locked(b(), onB)) << output(b());

    peer.reset();
    EXPECT_TRUE(sees(a(), {&b()})) << output(a());
    EXPECT_TRUE(sees(b(), {&a()})) << output(b());
    expectSystemIntact();
}

// A value of /proc/PID/status in KiB ("VmRSS"); -1 when it cannot be read.
qint64 residentKb(const ClusterServer& server)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(server.process().pid()));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line: file.readAll().split('\n'))
    {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// op floods A, on its client connection, with peer records of made-up peers: alive
// announcements or runtime information, each of another id. The servers must not keep
// them all (their memory grows by less than 20 MB), A's changes must reach B during and
// after the flood, and once op has gone B's bus must not be busy with the peers' end.
struct FloodCase
{
    const char* name;
    ApiCommand::Value command;
};
void PrintTo(const FloodCase& flood, std::ostream* os) { *os << flood.name; }

class PeerRecordFloodTest: public TransportAttackTest, public ::testing::WithParamInterface<FloodCase>
{
protected:
    // Under AddressSanitizer memory is not measured: fewer records show the rest in time.
    static constexpr int kRecords = kUnderAddressSanitizer ? 20000 : 100000;
    static constexpr qint64 kGrowthKb = 20 * 1024;
    // How long a server may take over the flood on a loaded machine.
    static constexpr int kFloodMs = 90000;

    bool sendRecord(HostilePeer& peer)
    {
        const ApiPeerData madeUp(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient);
        if (GetParam().command == ApiCommand::peerAliveInfo)
        {
            const ApiPeerAliveData alive(madeUp, true);
            return peer.send(WmTransaction<ApiPeerAliveData>(ApiCommand::peerAliveInfo, alive));
        }
        ApiRuntimeData runtime;
        runtime.version = 1;
        runtime.peer = madeUp;
        return peer.send(WmTransaction<ApiRuntimeData>(ApiCommand::runtimeInfoChanged, runtime));
    }
};

TEST_P(PeerRecordFloodTest, boundsMemoryAndKeepsReplication)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    std::unique_ptr<HostilePeer> peer = opClient(a());
    ASSERT_TRUE(peer);
    const qint64 aBefore = residentKb(a());
    const qint64 bBefore = residentKb(b());
    // A has taken the first half when the administrator's change comes; the second half
    // is on its way meanwhile.
    // (A server may close the connection of a peer that floods it: the flood ends there.)
    int sent = 0;
    while (sent < kRecords / 2 && sendRecord(*peer))
        ++sent;
    waitUntilTaken(*peer, {&a()}, kFloodMs);
    while (sent < kRecords && sendRecord(*peer))
        ++sent;
    EXPECT_TRUE(changeReaches(a(), b())) << "during the flood";
    waitUntilTaken(*peer, {&a(), &b()}, kFloodMs);
    if (!kUnderAddressSanitizer) // its quarantine keeps what was freed
    {
        EXPECT_LT(residentKb(a()) - aBefore, kGrowthKb);
        EXPECT_LT(residentKb(b()) - bBefore, kGrowthKb);
    }

    // The ends of op's peers are announced within 5 s of its leaving.
    peer.reset();
    QThread::msleep(6000);
    EXPECT_TRUE(changeReaches(a(), b(), 10000)) << "after op left";
    expectSystemIntact();
}

INSTANTIATE_TEST_SUITE_P(Records, PeerRecordFloodTest,
    ::testing::Values(FloodCase{"alive", ApiCommand::peerAliveInfo},
        FloodCase{"runtime", ApiCommand::runtimeInfoChanged}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the client received a saveCamera of that camera.
bool receivedCamera(const HostilePeer& client, const WmUuid& id)
{
    const auto saves = client.received<ApiCameraData>(ApiCommand::saveCamera);
    return std::any_of(saves.begin(), saves.end(), [&](const auto& tran) { return tran.params.id == id; });
}

// An administrator's desktop client connected to the server.
std::unique_ptr<HostilePeer> adminClient(ClusterServer& server)
{
    auto client = std::make_unique<HostilePeer>(
        ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient),
        QStringLiteral("admin"), kClusterPassword);
    EXPECT_TRUE(client->connect(server.url()));
    return client;
}

// A server of the system (a record the administrator saved, logging in with its key)
// states a restore time at the end of time. A would take it as its own and drop every
// connection to resync, and pass it on to B after a restart: it is ignored, and A and B
// go on as they were.
TEST_F(TransportAttackTest, aRestoreTimeNoClockCouldHaveIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    ApiStreamHubData hub;
    hub.id = WmUuid::createUuid();
    hub.name = QStringLiteral("restored-hub");
    hub.apiUrl = QStringLiteral("http://127.0.0.1:9/");
    hub.authKey = QStringLiteral("restored-hub-key-4Tz");
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveStreamHub, hub).status);

    HostilePeer peer(ApiPeerData(hub.id, WmUuid::createUuid(), Wm::PeerType::server),
        hub.id.toString().toLower(), hub.authKey);
    ASSERT_TRUE(peer.connect(a().url(), peer.identityItems(kMaxInt64))) << logs();
    EXPECT_TRUE(holdsThroughout([&]() { return peer.isConnected(); })) << logs();
    expectSystemIntact();
}

// op sends A, on its client connection, a getFullInfo that lists an administrator it
// made up, and a moduleInfo of a server that does not exist. An administrator's client of
// B must never receive them: it would take the made-up user and server into its view.
TEST_F(TransportAttackTest, forgedInitialDataReachesNoOtherClient)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    std::unique_ptr<HostilePeer> watcher = adminClient(b());
    ASSERT_TRUE(watcher->isConnected());
    std::unique_ptr<HostilePeer> peer = opClient(a());
    ASSERT_TRUE(peer);

    WmTransaction<ApiFullInfoData> fullInfo(ApiCommand::getFullInfo);
    fullInfo.peerID = peer->self().id;
    const ApiUserData ghost = newUser(QStringLiteral("ghost"), QStringLiteral("ghost secret"), true);
    fullInfo.params.users.push_back(ghost);
    WmTransaction<ApiModuleData> module(ApiCommand::moduleInfo);
    module.peerID = peer->self().id;
    module.params.moduleInformation.id = WmUuid::createUuid();
    module.params.moduleInformation.port = 7001;
    module.params.isAlive = true;
    ASSERT_TRUE(peer->send(fullInfo));
    ASSERT_TRUE(peer->send(module));
    waitUntilTaken(*peer, {&a(), &b()});
    // B's client has what B passed on before the administrator's next change on B.
    const ApiCameraData marker = clusterCamera(QStringLiteral("after-the-forgeries"));
    ASSERT_TRUE(b().saveCamera(marker));
    ASSERT_TRUE(waitFor([&]() { return receivedCamera(*watcher, marker.id); }, kReplicationMs));

    for (const auto& tran: watcher->received<ApiFullInfoData>(ApiCommand::getFullInfo))
    {
        const bool listed = std::any_of(tran.params.users.begin(), tran.params.users.end(),
            [&](const ApiUserData& user) { return user.id == ghost.id; });
        EXPECT_FALSE(listed) << "the made-up administrator reached B's client";
    }
    for (const auto& tran: watcher->received<ApiModuleData>(ApiCommand::moduleInfo))
    {
        EXPECT_NE(module.params.moduleInformation.id, tran.params.moduleInformation.id)
            << "the forged module reached B's client";
    }
    expectSystemIntact();
}

// The administrator saves a user and a server record on A. A client of B whose user is no
// administrator must get these changes without the user's digest and hashes and without
// the server's key, live and in the replay of A's log when A and B meet again; an
// administrator's client gets them whole.
class CredentialsLeakTest: public TransportAttackTest
{
protected:
    void SetUp() override
    {
        TransportAttackTest::SetUp();
        m_victim = newUser(QStringLiteral("victim"), QStringLiteral("victim secret"));
        m_hub.id = WmUuid::createUuid();
        m_hub.name = QStringLiteral("hub");
        m_hub.apiUrl = QStringLiteral("http://127.0.0.1:9/");
        m_hub.authKey = QStringLiteral("hub-key-8Xq");
        m_marker = clusterCamera(QStringLiteral("after-the-secrets"));
    }

    // The administrator's changes on A: the user, the server record, then a camera.
    void saveSecretsOnA()
    {
        ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveUser, m_victim).status);
        ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveStreamHub, m_hub).status);
        ASSERT_TRUE(a().saveCamera(m_marker));
    }

    void expectCredentialsOnlyForTheAdministrator(const HostilePeer& admin, const HostilePeer& user)
    {
        ASSERT_TRUE(waitFor([&]() { return receivedCamera(admin, m_marker.id) && receivedCamera(user, m_marker.id); },
            kReplicationMs)) << logs();
        const auto users = [&](const HostilePeer& client)
            {
                std::vector<ApiUserData> result;
                for (const auto& tran: client.received<ApiUserData>(ApiCommand::saveUser))
                {
                    if (tran.params.id == m_victim.id)
                        result.push_back(tran.params);
                }
                return result;
            };
        const auto servers = [&](const HostilePeer& client)
            {
                std::vector<ApiStreamHubData> result;
                for (const auto& tran: client.received<ApiStreamHubData>(ApiCommand::saveStreamHub))
                {
                    if (tran.params.id == m_hub.id)
                        result.push_back(tran.params);
                }
                return result;
            };
        EXPECT_FALSE(users(admin).empty());
        for (const ApiUserData& received: users(admin))
        {
            EXPECT_EQ(m_victim.digest, received.digest);
            EXPECT_EQ(m_victim.hash, received.hash);
        }
        EXPECT_FALSE(servers(admin).empty());
        for (const ApiStreamHubData& received: servers(admin))
            EXPECT_EQ(m_hub.authKey, received.authKey);

        EXPECT_FALSE(users(user).empty());
        for (const ApiUserData& received: users(user))
        {
            EXPECT_TRUE(received.digest.isEmpty()) << "digest";
            EXPECT_TRUE(received.hash.isEmpty()) << "hash";
            EXPECT_TRUE(received.cryptSha512Hash.isEmpty()) << "crypt hash";
        }
        EXPECT_FALSE(servers(user).empty());
        for (const ApiStreamHubData& received: servers(user))
            EXPECT_TRUE(received.authKey.isEmpty()) << "auth key";
    }

    ApiUserData m_victim;
    ApiStreamHubData m_hub;
    ApiCameraData m_marker;
};

TEST_F(CredentialsLeakTest, liveChangesReachAUsersClientWithoutCredentials)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    std::unique_ptr<HostilePeer> admin = adminClient(b());
    std::unique_ptr<HostilePeer> user = opClient(b());
    ASSERT_TRUE(admin->isConnected());
    ASSERT_TRUE(user);
    ASSERT_NO_FATAL_FAILURE(saveSecretsOnA());
    expectCredentialsOnlyForTheAdministrator(*admin, *user);
    expectSystemIntact();
}

TEST_F(CredentialsLeakTest, replayedChangesReachAUsersClientWithoutCredentials)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    ASSERT_EQ(0, b().stop());
    ASSERT_NO_FATAL_FAILURE(saveSecretsOnA());
    ASSERT_EQ(0, a().stop());
    // B alone gets its clients; then A comes, with B as its peer, and they meet.
    ASSERT_TRUE(b().start({})) << b().log().toStdString();
    std::unique_ptr<HostilePeer> admin = adminClient(b());
    std::unique_ptr<HostilePeer> user = opClient(b());
    ASSERT_TRUE(admin->isConnected());
    ASSERT_TRUE(user);
    ASSERT_TRUE(a().start({&b()})) << a().log().toStdString();
    expectCredentialsOnlyForTheAdministrator(*admin, *user);
    expectSystemIntact();
}

} // namespace
} // namespace test
