// Attacks on the stored data, the log, the identities and the request threads of a system
// of two real servers through their transaction connections, made by "op", a user who is
// no administrator. Each test is one attack: what op does, and what must not follow.
// After each, the administrator still logs in on both servers and A's changes still
// reach B.
#include "transport_attack_fixture.h"

#include "support/test_support.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <thread>

namespace test {
namespace {

using namespace ec2;

// A database restore time far ahead of any server's, as a handshake may declare it.
const qint64 kFarFuture = QDateTime::currentMSecsSinceEpoch() + 3650 * kDayMs;

// op renames itself to the text of its own id, the name with which a server logs in, and
// declares the server peer type in a handshake with A. A must refuse the handshake: as a
// server op would get A's whole log, credentials included, for a sync request; its saves
// would pass over the users' rights (here: it makes itself an administrator); and a
// restore time in its handshake later than A's would make A drop its connections and
// leave B, which meets A's raised time, waiting for a restart.
TEST_F(TransportAttackTest, aUserNamedAfterItsIdCannotConnectAsAServer)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const QString idName = m_op.id.toString();
    const ApiUserData renamed = userWithLogin(m_op, idName, kOpPassword);
    if (postAsOp(a(), ApiCommand::saveUser, renamed).status == 200)
        m_opLogin = idName;

    std::unique_ptr<HostilePeer> asServer = opPeer(Wm::PeerType::server, m_op.id);
    EXPECT_FALSE(asServer->connect(a().url())) << "A took op for a server";
    if (asServer->isConnected())
    {
        asServer->send(WmTransaction<ApiSyncRequestData>(ApiCommand::tranSyncRequest));
        // It answers A's sync request as a server would, so that A takes its changes.
        asServer->send(WmTransaction<WmTranStateResponse>(ApiCommand::tranSyncResponse));
        asServer->send(WmTransaction<ApiTranSyncDoneData>(ApiCommand::tranSyncDone));
        ApiUserData promoted = renamed;
        promoted.isAdmin = true;
        asServer->send(forged(ApiCommand::saveUser, promoted, m_op.id));
    }
    EXPECT_TRUE(holdsThroughout([&]()
        {
            return asServer->receivedCount(ApiCommand::tranSyncResponse) == 0
                && asServer->receivedCount(ApiCommand::tranSyncDone) == 0;
        })) << "op was answered a sync request";
    EXPECT_FALSE(waitFor([&]() { return userOn(a(), m_op.id).isAdmin; }, 3000)) << "op made itself an administrator";
    asServer.reset();

    std::unique_ptr<HostilePeer> restored = opPeer(Wm::PeerType::server, m_op.id);
    EXPECT_FALSE(restored->connect(a().url(), restored->identityItems(kFarFuture)));
    restored.reset();

    expectSystemIntact();
    EXPECT_FALSE(userOn(b(), m_op.id).isAdmin);
    ASSERT_NO_FATAL_FAILURE(restartBoth());
    expectSystemIntact();
    for (ClusterServer* server: {&a(), &b()})
        EXPECT_FALSE(userOn(*server, m_op.id).isAdmin);
}

// op renames the administrator with a generic saveResource of the administrator's id:
// on its client connection to A, or through A's REST API (which has no generic save:
// refused as an unknown path, or as the administrator's). The administrator must stay as
// it was on A and B and log in with its name; B must still take A's changes.
struct RenameChannel
{
    const char* name;
    bool overTransport;
};
void PrintTo(const RenameChannel& channel, std::ostream* os) { *os << channel.name; }

class AdministratorRenameTest: public TransportAttackTest, public ::testing::WithParamInterface<RenameChannel> {};

TEST_P(AdministratorRenameTest, leavesTheAdministratorAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    ApiResourceData rename;
    rename.id = m_adminId;
    rename.name = QStringLiteral("taken-over");
    if (GetParam().overTransport)
    {
        std::unique_ptr<HostilePeer> peer = opClient(a());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->send(forged(ApiCommand::saveResource, rename, peer->self().id)));
        waitUntilTaken(*peer, {&a(), &b()});
    }
    else
    {
        const int status = postAsOp(a(), ApiCommand::saveResource, rename).status;
        EXPECT_TRUE(status == 403 || status == 404) << status;
    }
    const QString adminName = QStringLiteral("admin");
    for (ClusterServer* server: {&a(), &b()})
    {
        const ApiUserData admin = userOn(*server, m_adminId);
        EXPECT_EQ(adminName, admin.name);
        EXPECT_TRUE(admin.isAdmin);
    }
    expectSystemIntact();
}

INSTANTIATE_TEST_SUITE_P(Channels, AdministratorRenameTest,
    ::testing::Values(RenameChannel{"transport", true}, RenameChannel{"rest", false}),
    [](const auto& info) { return std::string(info.param.name); });

// op sends updatePersistentSequence on its client connection to A, naming the (peer,
// database) pair of A's own changes: once with a huge sequence addressed to B, once with
// the largest sequence to every server. No server may raise its marker of A's changes
// for it: B would skip A's later changes as ones it had, and A, whose next sequence would
// overflow, would fail its own.
struct MarkerCase
{
    const char* name;
    qint32 sequence;
    bool toBOnly;
};
void PrintTo(const MarkerCase& marker, std::ostream* os) { *os << marker.name; }

class SequenceMarkerTest: public TransportAttackTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(SequenceMarkerTest, fromAClientMovesNoMarker)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const WmUuid aDatabase = databaseOf(a());
    ASSERT_FALSE(aDatabase.isNull());
    std::unique_ptr<HostilePeer> peer = opClient(a());
    ASSERT_TRUE(peer);
    WmTransaction<ApiUpdateSequenceData> marker(ApiCommand::updatePersistentSequence);
    marker.params.markers.push_back(ApiSyncMarkerRecord(a().id(), aDatabase, GetParam().sequence));
    WmTransactionTransportHeader header;
    if (GetParam().toBOnly)
        header.dstPeers.insert(b().id());
    ASSERT_TRUE(peer->send(marker, header));
    waitUntilTaken(*peer, {&a(), &b()});
    peer.reset();

    expectSystemIntact();
    ApiUserData changed = userOn(a(), m_op.id);
    changed.email = QStringLiteral("op@example.com");
    EXPECT_EQ(200, postAsAdmin(a(), ApiCommand::saveUser, changed).status);
    EXPECT_TRUE(waitFor([&]() { return userOn(b(), m_op.id).email == changed.email; }, kReplicationMs));
    ASSERT_NO_FATAL_FAILURE(restartBoth());
    expectSystemIntact();
}

INSTANTIATE_TEST_SUITE_P(Markers, SequenceMarkerTest,
    ::testing::Values(MarkerCase{"hugeToB", 1000000, true}, MarkerCase{"largestToAll", kMaxInt32, false}),
    [](const auto& info) { return std::string(info.param.name); });

// op reads A's running-instance id from a handshake answer, then sends B, on its client
// connection, a tranSyncDone whose transport header names A as its sender with the
// largest transport sequence. B must not count it as A's: it would drop every later
// change of A's as one it had seen.
TEST_F(TransportAttackTest, aSyncEndInAServersNameDoesNotHoldBackItsChanges)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    std::unique_ptr<HostilePeer> toA = opClient(a());
    ASSERT_TRUE(toA);
    const ApiPeerData aPeer = toA->server();
    toA.reset();
    ASSERT_FALSE(aPeer.instanceId.isNull());

    std::unique_ptr<HostilePeer> toB = opClient(b());
    ASSERT_TRUE(toB);
    WmTransactionTransportHeader header;
    header.sender = aPeer.id;
    header.senderRuntimeID = aPeer.instanceId;
    header.sequence = kMaxInt32;
    ASSERT_TRUE(toB->send(WmTransaction<ApiTranSyncDoneData>(ApiCommand::tranSyncDone), header));
    waitUntilTaken(*toB, {&b()});
    EXPECT_TRUE(changeReaches(a(), b())) << logs();
    toB.reset();
    expectSystemIntact();
}

// While B is down, op opens a client connection to A that declares B's id as its own,
// and another that declares A's own id. A must refuse both: the first would hold the one
// connection that A keeps for B's id, so that B could not come back; the second stands
// for A itself.
TEST_F(TransportAttackTest, aClientCannotDeclareTheIdOfAServer)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    // A has all that B made before it went, its own server record among it.
    ASSERT_TRUE(changeReaches(b(), a())) << logs();
    const WmUuid bId = b().id();
    ASSERT_EQ(0, b().stop());
    std::unique_ptr<HostilePeer> asB = opPeer(Wm::PeerType::desktopClient, bId);
    EXPECT_FALSE(asB->connect(a().url())) << "A took op's client for B";
    std::unique_ptr<HostilePeer> asA = opPeer(Wm::PeerType::desktopClient, a().id());
    EXPECT_FALSE(asA->connect(a().url())) << "A took op's client for itself";

    ASSERT_TRUE(b().start({&a()})) << b().log().toStdString();
    expectSystemIntact();
}

// op removes A's server record, resets the event rules and makes B the primary time
// server: through A's REST API, or on its client connection to A. These are the
// administrator's: the server record with its camera and storage, the rules and the
// time source must stay as they were on A and B.
struct CommandChannel
{
    const char* name;
    bool overTransport;
};
void PrintTo(const CommandChannel& channel, std::ostream* os) { *os << channel.name; }

class AdministratorCommandTest: public TransportAttackTest, public ::testing::WithParamInterface<CommandChannel>
{
protected:
    template<class T>
    static bool listed(const std::vector<T>& list, const WmUuid& id)
    {
        return std::any_of(list.begin(), list.end(), [&](const T& item) { return item.id == id; });
    }

    // What the server lacks of A's record, its camera and storage, and the rule.
    QStringList missing(ClusterServer& server, const WmUuid& camera, const WmUuid& storage, const WmUuid& rule)
    {
        QStringList result;
        if (!listed(query<ApiStreamHubDataList>(server, QStringLiteral("ec2/getStreamHubs")), a().id()))
            result.append(QStringLiteral("server record"));
        if (!server.hasCamera(camera))
            result.append(QStringLiteral("camera"));
        if (!listed(query<ApiStorageDataList>(server, QStringLiteral("ec2/getStorages")), storage))
            result.append(QStringLiteral("storage"));
        if (!listed(query<ApiBusinessRuleDataList>(server, QStringLiteral("ec2/getBusinessRules")), rule))
            result.append(QStringLiteral("rule"));
        return result;
    }
};

TEST_P(AdministratorCommandTest, fromAUserChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    // What the commands would take away.
    if (!listed(query<ApiStreamHubDataList>(a(), QStringLiteral("ec2/getStreamHubs")), a().id()))
    {
        ApiStreamHubData record;
        record.id = a().id();
        record.name = QStringLiteral("a");
        record.apiUrl = a().url().toString();
        ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveStreamHub, record).status);
    }
    ApiCameraData camera = clusterCamera(QStringLiteral("camera-of-a"));
    camera.parentId = a().id();
    ASSERT_TRUE(a().saveCamera(camera));
    ApiStorageData storage;
    storage.id = WmUuid::createUuid();
    storage.parentId = a().id();
    storage.name = QStringLiteral("disk-of-a");
    storage.url = QStringLiteral("/srv/video");
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveStorage, storage).status);
    ApiBusinessRuleData rule;
    rule.id = WmUuid::createUuid();
    rule.eventType = 1;
    rule.actionType = 1;
    rule.comment = QStringLiteral("witness");
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveBusinessRule, rule).status);
    ASSERT_TRUE(waitFor([&]() { return missing(b(), camera.id, storage.id, rule.id).isEmpty(); }, kReplicationMs));

    const ApiIdData server(a().id());
    const ApiResetBusinessRuleData noRules;
    const ApiIdData primary(b().id());
    if (GetParam().overTransport)
    {
        // Each on a connection of its own: A may close one for what came on it.
        const std::function<bool(HostilePeer&)> commands[] = {
            [&](HostilePeer& peer)
            {
                return peer.send(forged(ApiCommand::removeStreamHub, server, peer.self().id));
            },
            [&](HostilePeer& peer)
            {
                return peer.send(forged(ApiCommand::resetBusinessRules, noRules, peer.self().id));
            },
            [&](HostilePeer& peer)
            {
                return peer.send(forged(ApiCommand::forcePrimaryTimeServer, primary, peer.self().id));
            },
        };
        for (const auto& command: commands)
        {
            std::unique_ptr<HostilePeer> peer = opClient(a());
            ASSERT_TRUE(peer);
            ASSERT_TRUE(command(*peer));
            waitUntilTaken(*peer, {&a()});
        }
        // B has taken what A passed on before the administrator's next change.
        ASSERT_TRUE(changeReaches(a(), b())) << logs();
    }
    else
    {
        EXPECT_EQ(403, postAsOp(a(), ApiCommand::removeStreamHub, server).status);
        EXPECT_EQ(403, postAsOp(a(), ApiCommand::resetBusinessRules, noRules).status);
        EXPECT_EQ(403, postAsOp(a(), ApiCommand::forcePrimaryTimeServer, primary).status);
    }
    EXPECT_TRUE(holdsThroughout([&]()
        {
            return !statedTimeKey(a()).hasFlag(TimePriorityKey::peerIsPrimaryTimeServer)
                && !statedTimeKey(b()).hasFlag(TimePriorityKey::peerIsPrimaryTimeServer);
        })) << "the primary time server changed";
    for (ClusterServer* server: {&a(), &b()})
    {
        const QStringList lost = missing(*server, camera.id, storage.id, rule.id);
        EXPECT_TRUE(lost.isEmpty()) << (server == &a() ? "A" : "B") << " lost: "
            << lost.join(QStringLiteral(", ")).toStdString();
    }
    expectSystemIntact();
}

INSTANTIATE_TEST_SUITE_P(Channels, AdministratorCommandTest,
    ::testing::Values(CommandChannel{"rest", false}, CommandChannel{"transport", true}),
    [](const auto& info) { return std::string(info.param.name); });

// op renames its own camera with a generic saveResource on its client connection to A,
// stamped with the largest time. A may take the change, as op may rename its camera, but
// with a stamp of its own: a stamp at the end of time would become the last of A's log
// clock, so that A's later stamps overflow, and later changes of the same record would
// lose against it everywhere.
TEST_F(TransportAttackTest, aClientsStampDoesNotEnterTheLog)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const ApiCameraData camera = clusterCamera(QStringLiteral("op-camera"));
    ASSERT_EQ(200, postAsOp(a(), ApiCommand::saveCamera, camera).status);
    const WmUuid aId = a().id();
    qint32 lastSequence = 0;
    for (const ApiTransactionData& row: a().transactionLog())
    {
        if (row.tran.peerID == aId)
            lastSequence = std::max(lastSequence, row.tran.persistentInfo.sequence);
    }

    ApiResourceData rename = camera;
    rename.name = QStringLiteral("op-camera-renamed");
    std::unique_ptr<HostilePeer> peer = opClient(a());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(forged(ApiCommand::saveResource, rename, peer->self().id, kMaxInt64)));
    waitUntilTaken(*peer, {&a(), &b()});
    peer.reset();
    ASSERT_TRUE(a().saveCamera(clusterCamera(QStringLiteral("after-the-stamp"))));

    // Every row since is stamped by A, near now.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const WmUuid aDatabase = databaseOf(a());
    for (const ApiTransactionData& row: a().transactionLog())
    {
        const WmAbstractTransaction::PersistentInfo& stamp = row.tran.persistentInfo;
        EXPECT_LT(stamp.timestamp, now + kDayMs) << row.tran.toString().toStdString();
        if (row.tran.command == ApiCommand::saveResource || (row.tran.peerID == aId && stamp.sequence > lastSequence))
        {
            EXPECT_EQ(aId, row.tran.peerID) << row.tran.toString().toStdString();
            EXPECT_EQ(aDatabase, stamp.dbID) << row.tran.toString().toStdString();
            EXPECT_LT(std::abs(stamp.timestamp - now), kDayMs) << row.tran.toString().toStdString();
        }
    }

    ApiUserData changed = userOn(a(), m_op.id);
    changed.email = QStringLiteral("op@example.com");
    EXPECT_EQ(200, postAsAdmin(a(), ApiCommand::saveUser, changed).status);
    EXPECT_TRUE(waitFor([&]()
        {
            return userOn(a(), m_op.id).email == changed.email && userOn(b(), m_op.id).email == changed.email;
        }, kReplicationMs));
    expectSystemIntact();
}

// op opens, besides its client connection to A, 255 further POST channels of that
// connection ("ec2/forward_events"), each sending an empty POST every 8 s, so that each
// would hold a request thread of A's. A's REST API must still answer promptly.
TEST_F(TransportAttackTest, idlePostChannelsLeaveTheRestApiServed)
{
    constexpr int kChannels = 255;
    constexpr int kPostIntervalMs = 8000;
    constexpr int kWatchMs = 12000;
    constexpr qint64 kPromptMs = 3000;
    ASSERT_NO_FATAL_FAILURE(startSystem());
    std::unique_ptr<HostilePeer> peer = opClient(a());
    ASSERT_TRUE(peer);
    const WmTransactionTransport* transport = peer->host().established(peer->server().id);
    ASSERT_TRUE(transport);
    const QByteArray connection = transport->connectionGuid().toByteArray();
    const QUrl channelUrl(a().url().toString() + QStringLiteral("/ec2/forward_events"));

    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread attacker([&]()
        {
            std::vector<std::unique_ptr<WmHttpClient>> channels;
            for (int i = 0; i < kChannels; ++i)
            {
                auto channel = std::make_unique<WmHttpClient>();
                channel->setUserName(m_opLogin);
                channel->setUserPassword(kOpPassword);
                channel->setResponseReadTimeoutMs(2000);
                channel->addAdditionalHeader("X-Zr-Connection-Guid", connection);
                channels.push_back(std::move(channel));
            }
            QElapsedTimer round;
            while (!done)
            {
                round.start();
                for (const auto& channel: channels)
                {
                    if (done)
                        return;
                    if (channel->doPost(channelUrl, "application/octet-stream", QByteArray())
                        && channel->statusCode() == 200)
                    {
                        ++accepted;
                    }
                }
                while (!done && round.elapsed() < kPostIntervalMs)
                    QThread::msleep(50);
            }
        });

    QElapsedTimer watch;
    watch.start();
    qint64 slowest = 0;
    while (watch.elapsed() < kWatchMs)
    {
        QElapsedTimer answer;
        answer.start();
        EXPECT_TRUE(adminLogsIn(a()));
        slowest = std::max(slowest, answer.elapsed());
        QThread::msleep(200);
    }
    done = true;
    attacker.join();
    EXPECT_LT(slowest, kPromptMs) << accepted << " POSTs were taken";
    peer.reset();
    expectSystemIntact();
}

} // namespace
} // namespace test
