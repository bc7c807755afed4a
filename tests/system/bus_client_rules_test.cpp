// What a client peer may do on its transaction connection to a real server: it gets its
// initial data (without other users' credentials unless it is an administrator; a mobile
// client without the cameras that stream a desktop client's screen), it is
// never given the log through a sync request, it changes nothing through the bus that
// its user could not change through REST, what it may change is stamped by the server as
// a REST change, the servers' own commands from it are dropped, and what it receives later
// is what REST would show its user.
#include "system_fixture.h"
#include "support/test_support.h"
#include "transport/transport_test_host.h"

#include "common/api/api_full_info_data.h"
#include "common/identity/wm_common_module.h"
#include "bus/transaction_message_bus.h"
#include "transaction/ubjson_transaction_serializer.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <functional>
#include <limits>

using namespace ec2;

namespace test {
namespace {

// A test that calls connectClient() gets one desktop client peer: the host in m_client and the
// server's peer id in m_serverId, the address its transactions go to. It then judges the server by
// what m_client->received() holds, by REST queries and by the lines on the server's standard
// error.
class BusClientRulesTest: public SystemTest
{
protected:
    void TearDown() override
    {
        // The client goes first, while the server it is connected to and the credentials source
        // are still in place; the base class runs its own tear-down last.
        m_client.reset();
        // The source is static and so outlives the fixture. An empty one keeps a later test from
        // logging in as this test's user.
        WmTransactionTransport::setCredentialsSource({});
        SystemTest::TearDown();
    }

    // A desktop client peer logged in as `user`, connected to the server's "ec2/events".
    void connectClient(const QString& user, const QString& password)
    {
        // Set before connectTo(), because the login of the new connection takes its credentials
        // from here. The lambda copies the name and the password: it stays in place after this
        // method has returned, until TearDown() or the next connectClient() replaces it.
        WmTransactionTransport::setCredentialsSource([user, password](const ApiPeerData&)
            {
                WmTransportCredentials credentials;
                credentials.userName = user;
                credentials.password = password;
                return credentials;
            });
        // Two new random ids make this a peer the server has not met. A second call is allowed:
        // the assignment destroys the former host, which is how one test can log in as one user
        // and then as another.
        m_client = std::make_unique<TestTransportHost>(
            ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient));
        m_client->connectTo(url(QStringLiteral("ec2/events")));
        ASSERT_TRUE(waitFor([&]() { return m_client->establishedCount() == 1; }));
        // An established connection does not yet mean that data has come. Once the full
        // information is here, received() holds at least one transaction, so front() on the next
        // line is valid.
        ASSERT_TRUE(waitFor([&]() { return fullInfo(nullptr); }));
        // The sender of the first transaction received is the server itself; its id is the
        // destination for the sendTo() calls of the tests.
        m_serverId = m_client->received().front().fromPeer;
    }

    // The getFullInfo the server sent first, decoded.
    bool fullInfo(ApiFullInfoData* result)
    {
        // Tries the received payloads one after the other as a getFullInfo transaction. A payload
        // of another command can fail to decode or can decode by chance into this type, so both
        // the flag and the command have to agree.
        for (const ReceivedTransaction& received: m_client->received())
        {
            bool ok = false;
            const auto tran = WmUbjson::deserialized(received.data, WmTransaction<ApiFullInfoData>(), &ok);
            if (ok && tran.command == ApiCommand::getFullInfo)
            {
                // A null result asks just whether the transaction has come, as connectClient()
                // does while it waits.
                if (result)
                    *result = tran.params;
                return true;
            }
        }
        return false;
    }

    // Null until a test connects. The mobile client's test builds its host itself, since
    // connectClient() makes desktop peers, and leaves m_serverId unset.
    std::unique_ptr<TestTransportHost> m_client;
    // Filled by connectClient(). Some tests also put it into forged records, to speak in the name
    // of the real server.
    WmUuid m_serverId;
};

// Logs in as a user who is no administrator and inspects the decoded full information: neither
// users nor servers may carry a secret.
TEST_F(BusClientRulesTest, aClientGetsItsInitialDataWithoutOthersCredentials)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    connectClient(QStringLiteral("operator"), QStringLiteral("operator secret"));
    ApiFullInfoData info;
    ASSERT_TRUE(fullInfo(&info));
    // Without this check an empty list would pass the loop below with nothing examined.
    ASSERT_FALSE(info.users.empty());
    // The operator's own record is in no way special here: its digest and hash have to be empty as
    // well.
    for (const ApiUserData& user: info.users)
    {
        EXPECT_TRUE(user.digest.isEmpty()) << user.name.toStdString();
        EXPECT_TRUE(user.hash.isEmpty()) << user.name.toStdString();
    }
    for (const ApiStreamHubData& server: info.servers)
        EXPECT_TRUE(server.authKey.isEmpty());
}

// Saves one ordinary camera and one of the desktop type, then connects a mobile peer and expects
// the ordinary one alone in its getCamerasEx transaction.
TEST_F(BusClientRulesTest, aMobileClientGetsNoDesktopCamera)
{
    // The server knows a desktop camera type from its database.
    const WmUuid desktopTypeId = WmUuid::createUuid();
    // The new type is written straight into the server's SQLite file. The server is stopped for
    // that, so the file has one user at a time and the type is read at the next start.
    ASSERT_EQ(0, stopServer());
    {
        // The named connection is confined to this block. Qt wants every QSqlDatabase and
        // QSqlQuery object of a connection gone before removeDatabase(), and otherwise warns that
        // the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("desktopType"));
        db.setDatabaseName(QDir(dataDir()).filePath(QStringLiteral("ecs.sqlite")));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        // The id is taken from the table itself, so it collides with no type already stored: with
        // 40 as the highest id, the new row gets 41.
        ASSERT_TRUE(query.prepare(QStringLiteral(
            "INSERT INTO vms_resourcetype (id, name, description, manufacture_id, guid) "
            "SELECT max(id) + 1, 'DesktopCamera', NULL, NULL, ? FROM vms_resourcetype")));
        // Bound as the 16 raw bytes of the RFC 4122 form, not as text.
        query.addBindValue(desktopTypeId.toRfc4122());
        ASSERT_TRUE(query.exec());
        // Releases the statement, which would otherwise still be open on the database when it is
        // closed.
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("desktopType"));
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();

    const ApiCameraData door = camera(QStringLiteral("door"));
    ApiCameraData screen = camera(QStringLiteral("screen"));
    // The type is what sets the two cameras apart, beyond their own names and ids: door keeps the
    // fixture's type. So the type has to be what decides which of them the mobile client misses.
    screen.typeId = desktopTypeId;
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, door).status);
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, screen).status);
    // Desktop clients and REST still see both.
    EXPECT_EQ(2u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());

    // The mobile client logs in as the administrator, so a camera cannot be absent for want of
    // rights; the kind of client is the reason left.
    WmTransactionTransport::setCredentialsSource([](const ApiPeerData&)
        {
            WmTransportCredentials credentials;
            credentials.userName = QStringLiteral("admin");
            credentials.password = kAdminPassword;
            return credentials;
        });
    const ApiPeerData mobile(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::mobileClient);
    m_client = std::make_unique<TestTransportHost>(mobile);
    QUrlQuery items = TestTransportHost::identityItems(mobile);
    // The item has a name and an empty value, and is added to the peer's usual identity items; it
    // is its presence in the query that counts here.
    items.addQueryItem(QStringLiteral("isMobile"), QString());
    m_client->connectTo(url(QStringLiteral("ec2/events")), items);
    ApiCameraDataExList cameras;
    // Waits for the getCamerasEx transaction instead of the getFullInfo that connectClient() looks
    // for, and keeps its list for the checks below.
    ASSERT_TRUE(waitFor([&]()
        {
            for (const ReceivedTransaction& received: m_client->received())
            {
                bool ok = false;
                const auto tran = WmUbjson::deserialized(received.data, WmTransaction<ApiCameraDataExList>(), &ok);
                if (ok && tran.command == ApiCommand::getCamerasEx)
                {
                    cameras = tran.params;
                    return true;
                }
            }
            return false;
        }));
    // Two cameras were saved and REST listed two, so a size of 1 means that exactly one was held
    // back. The check also protects cameras[0] below from an empty list.
    ASSERT_EQ(1u, cameras.size());
    EXPECT_EQ(door.id, cameras[0].id);
}

// After the full information and the modules come the system times the server knows of.
TEST_F(BusClientRulesTest, aClientsInitialDataEndWithTheKnownSystemTimes)
{
    connectClient(QStringLiteral("admin"), kAdminPassword);
    // Decodes the common envelope alone, so one function can name the command of whatever was
    // received. A payload that does not decode counts as NotDefined, which matches none of the
    // commands looked for.
    const auto commandOf = [](const ReceivedTransaction& received)
        {
            bool ok = false;
            const WmAbstractTransaction envelope = WmUbjson::deserialized(received.data, WmAbstractTransaction(), &ok);
            return ok ? envelope.command : ApiCommand::NotDefined;
        };
    // Waits until the newest transaction is the one with the system times. The list is copied once
    // per poll, so empty() and back() look at the same state while more may be arriving.
    ASSERT_TRUE(waitFor([&]()
        {
            const std::vector<ReceivedTransaction> received = m_client->received();
            return !received.empty() && commandOf(received.back()) == ApiCommand::getKnownPeersSystemTime;
        }));
    std::vector<ApiCommand::Value> commands;
    for (const ReceivedTransaction& received: m_client->received())
    {
        const ApiCommand::Value command = commandOf(received);
        // Other commands are passed over. Because all occurrences of these three are collected,
        // the comparison below checks their order and also that each came exactly once.
        if (command == ApiCommand::getFullInfo || command == ApiCommand::moduleInfoList
            || command == ApiCommand::getKnownPeersSystemTime)
        {
            commands.push_back(command);
        }
    }
    EXPECT_EQ((std::vector<ApiCommand::Value>{ApiCommand::getFullInfo, ApiCommand::moduleInfoList,
        ApiCommand::getKnownPeersSystemTime}), commands);
}

// The administrator is used on purpose: the request is turned down for the kind of peer that sends
// it, whatever the user's rights. It costs the client its connection, while the server commands of
// the later tests are just dropped.
TEST_F(BusClientRulesTest, aSyncRequestFromAClientClosesItsConnection)
{
    connectClient(QStringLiteral("admin"), kAdminPassword);
    WmTransaction<ApiSyncRequestData> request(ApiCommand::tranSyncRequest);
    ASSERT_TRUE(m_client->sendTo(m_serverId, request));
    // connectClient() has seen the count at 1, so 0 means that this connection was closed.
    EXPECT_TRUE(waitFor([&]() { return m_client->establishedCount() == 0; }));
    EXPECT_TRUE(server().standardError().contains("Sync request from a peer that is not a server"))
        << server().standardError().toStdString();
}

TEST_F(BusClientRulesTest, aClientThatIsNoAdministratorCannotChangeAnotherUserThroughTheBus)
{
    const ApiUserData other = addUser(QStringLiteral("other"), QStringLiteral("other secret"));
    addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    connectClient(QStringLiteral("operator"), QStringLiteral("operator secret"));

    // Starting from the stored record keeps the id, so this is a change to an existing user and
    // not a new one. The two altered fields show afterwards whether anything of it got through.
    ApiUserData changed = other;
    changed.isAdmin = true;
    changed.name = QStringLiteral("taken-over");
    WmTransaction<ApiUserData> tran(ApiCommand::saveUser, changed);
    tran.peerID = WmUuid::createUuid();
    tran.persistentInfo.dbID = WmUuid::createUuid();
    tran.persistentInfo.sequence = 1;
    // The stamp lies 100 seconds (100000 ms) ahead of this machine's clock, so being older than
    // the stored record cannot be the reason for the refusal.
    tran.persistentInfo.timestamp = QDateTime::currentMSecsSinceEpoch() + 100000;
    ASSERT_TRUE(m_client->sendTo(m_serverId, tran));

    // The log line shows that the server has dealt with the transaction. Without this wait, the
    // REST check below could pass just because the change had not been handled yet.
    EXPECT_TRUE(waitFor([&]() { return server().standardError().contains("user \"operator\" may not make that change"); }))
        << server().standardError().toStdString();
    const auto users = query<ApiUserDataList>(QStringLiteral("ec2/getUsers"));
    for (const ApiUserData& user: users)
    {
        EXPECT_NE(QStringLiteral("taken-over"), user.name);
        if (user.id == other.id)
        {
            EXPECT_FALSE(user.isAdmin);
        }
    }
    // The connection stays.
    EXPECT_EQ(1, m_client->establishedCount());
}

// A change its user may make runs as that user's REST change: applied, and stamped by the
// server's log, whatever stamp, peer and destination the client wrote.
TEST_F(BusClientRulesTest, aClientsChangeIsStampedByTheServer)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    // A camera saved through REST leaves a log row of the server's own making, against which the
    // row of the client's change is compared.
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, camera(QStringLiteral("by-rest"))).status);
    connectClient(QStringLiteral("operator"), QStringLiteral("operator secret"));

    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(QStringLiteral("by-bus")));
    tran.peerID = WmUuid::createUuid();
    tran.persistentInfo.dbID = WmUuid::createUuid();
    // The largest 32-bit sequence and, below, the largest 64-bit timestamp. Had the server taken
    // them over, the log rows would fail the limits checked further down: a sequence below 100 and
    // a time less than a minute ahead.
    tran.persistentInfo.sequence = 2147483647;
    tran.persistentInfo.timestamp = std::numeric_limits<qint64>::max();
    WmTransactionTransportHeader header;
    // The destination is a random id that belongs to no peer of this test.
    header.dstPeers.insert(WmUuid::createUuid());
    ASSERT_TRUE(m_client->sendTo(m_serverId, tran, header));

    // A successful sendTo() does not tell that the change was applied, so REST is polled until a
    // camera with the sent id turns up.
    ASSERT_TRUE(waitFor([&]()
        {
            for (const ApiCameraData& stored: query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")))
            {
                if (stored.id == tran.params.id)
                    return true;
            }
            return false;
        }));
    // Both cameras are this server's changes: one database, its own sequences, sane times.
    QSet<WmUuid> databases;
    // Counts the saveCamera rows, while the set gathers their database ids: two rows with the same
    // id leave a single entry.
    int rows = 0;
    for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
    {
        if (row.tran.command != ApiCommand::saveCamera)
            continue;
        ++rows;
        databases.insert(row.tran.persistentInfo.dbID);
        EXPECT_NE(tran.peerID, row.tran.peerID);
        // Sixty seconds of tolerance is far more than the clocks can differ here, and far less
        // than the largest timestamp the client wrote.
        EXPECT_LT(row.tran.persistentInfo.timestamp, QDateTime::currentMSecsSinceEpoch() + 60000);
        EXPECT_LT(row.tran.persistentInfo.sequence, 100);
    }
    // One row came from REST and one from the bus. With one database id between them, the server
    // has put its own id in place of the one the client made up.
    EXPECT_EQ(2, rows);
    EXPECT_EQ(1, databases.size());
    EXPECT_FALSE(databases.contains(tran.persistentInfo.dbID));
    // The administrator's next change is taken: the log clock did not run away.
    ApiUserData admin;
    // The administrator's record is fetched to be posted back unchanged: what matters is that the
    // server accepts one more change.
    for (const ApiUserData& user: query<ApiUserDataList>(QStringLiteral("ec2/getUsers")))
    {
        if (user.name == QLatin1String("admin"))
            admin = user;
    }
    EXPECT_EQ(200, postJson(ApiCommand::saveUser, admin).status);
}

// The servers' own commands from a client are dropped with one warning each, and the
// connection stays.
TEST_F(BusClientRulesTest, aClientsServerCommandsAreDropped)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    connectClient(QStringLiteral("operator"), QStringLiteral("operator secret"));

    // The transactions below are well formed, so it is their command that gets them dropped and
    // not a decoding error. Several name the real server's id together with the largest value
    // their field can hold.
    WmTransaction<ApiUpdateSequenceData> markers(ApiCommand::updatePersistentSequence);
    markers.params.markers.push_back(ApiSyncMarkerRecord(m_serverId, WmUuid::createUuid(), 2147483647));
    WmTransaction<ApiLockData> lock(ApiCommand::lockResponse);
    lock.params.name = QStringLiteral("camera");
    lock.params.peer = m_serverId;
    lock.params.timestamp = std::numeric_limits<qint64>::max();
    // Announces a server with random ids as alive, a peer that does not exist.
    WmTransaction<ApiPeerAliveData> phantom(ApiCommand::peerAliveInfo,
        ApiPeerAliveData(ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::server), true));
    WmTransaction<ApiPeerSystemTimeData> time(ApiCommand::broadcastPeerSystemTime);
    time.params.peerID = m_serverId;
    time.params.systemTime = std::numeric_limits<qint64>::max();
    WmTransaction<ApiResourceData> generic(ApiCommand::saveResource);
    generic.params.id = WmUuid::createUuid();
    generic.params.name = QStringLiteral("generic");
    WmTransaction<ApiTranSyncDoneData> syncDone(ApiCommand::tranSyncDone);
    ASSERT_TRUE(m_client->sendTo(m_serverId, markers));
    ASSERT_TRUE(m_client->sendTo(m_serverId, lock));
    ASSERT_TRUE(m_client->sendTo(m_serverId, phantom));
    ASSERT_TRUE(m_client->sendTo(m_serverId, time));
    ASSERT_TRUE(m_client->sendTo(m_serverId, generic));
    ASSERT_TRUE(m_client->sendTo(m_serverId, syncDone));
    // The lock response goes out a second time, as the last transaction, to see whether it is
    // warned of again.
    ASSERT_TRUE(m_client->sendTo(m_serverId, lock));

    // The order of the lines does not matter: each is awaited on its own in the collected standard
    // error.
    for (const char* line: {"Dropped updatePersistentSequence from client peer", "Dropped lockResponse from client peer",
        "Dropped peerAliveInfo from client peer", "Dropped broadcastPeerSystemTime from client peer",
        "Dropped saveResource from client peer", "Dropped tranSyncDone from client peer"})
    {
        EXPECT_TRUE(waitFor([&]() { return server().standardError().contains(line); })) << line;
    }
    // Sent twice, warned of once.
    EXPECT_EQ(1, server().standardError().count("Dropped lockResponse from client peer"));
    EXPECT_EQ(1, m_client->establishedCount());
    // The server's own changes are still taken.
    EXPECT_EQ(200, postJson(ApiCommand::saveCamera, camera(QStringLiteral("after"))).status);
}

// Later changes reach a client as REST would show them to its user: a user who is no
// administrator never receives digests, hashes nor keys, nor the records of other clients
// (their ids name them to the servers).
TEST_F(BusClientRulesTest, aClientReceivesChangesAsItsUserMaySeeThem)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    connectClient(QStringLiteral("operator"), QStringLiteral("operator secret"));
    // Forgets the initial data, so that whatever is examined below reached the client as a later
    // change.
    m_client->clearReceived();

    // Sent before the changes waited for below, on the same connection: it would come first.
    ApiClientInfoData adminClient;
    adminClient.id = WmUuid::createUuid();
    adminClient.skin = QStringLiteral("admin's");
    ASSERT_EQ(200, postJson(ApiCommand::saveClientInfo, adminClient).status);
    const ApiUserData saved = addUser(QStringLiteral("newcomer"), QStringLiteral("newcomer secret"));
    ApiStreamHubData peer;
    peer.id = WmUuid::createUuid();
    peer.name = QStringLiteral("peer");
    // The key has to be set here, or finding it empty at the client would prove nothing.
    peer.authKey = QStringLiteral("peer key");
    ASSERT_EQ(200, postJson(ApiCommand::saveStreamHub, peer).status);

    // The flags live outside the lambda because the two changes may turn up in different polls. A
    // poll looks at all transactions again, so the checks inside may run more than once for the
    // same one.
    bool userSeen = false;
    bool serverSeen = false;
    ASSERT_TRUE(waitFor([&]()
        {
            for (const ReceivedTransaction& received: m_client->received())
            {
                bool ok = false;
                const auto user = WmUbjson::deserialized(received.data, WmTransaction<ApiUserData>(), &ok);
                if (ok && user.command == ApiCommand::saveUser && user.params.id == saved.id)
                {
                    userSeen = true;
                    EXPECT_TRUE(user.params.digest.isEmpty());
                    EXPECT_TRUE(user.params.hash.isEmpty());
                }
                // The same bytes are tried as the second type. This call writes ok anew, so the
                // test of the user above has to be finished before it.
                const auto server = WmUbjson::deserialized(received.data, WmTransaction<ApiStreamHubData>(), &ok);
                if (ok && server.command == ApiCommand::saveStreamHub && server.params.id == peer.id)
                {
                    serverSeen = true;
                    EXPECT_TRUE(server.params.authKey.isEmpty());
                }
            }
            return userSeen && serverSeen;
        }));
    for (const ReceivedTransaction& received: m_client->received())
    {
        // Reads the envelope alone, which is enough to learn the command whatever record follows
        // it.
        WmAbstractTransaction envelope;
        WmUbjsonReader<QByteArray> reader(&received.data);
        if (WmSerialization::deserialize(&reader, &envelope))
        {
            EXPECT_NE(ApiCommand::saveClientInfo, envelope.command);
        }
    }
}

// The trust rules of a client connection, command by command and by its user: a change the
// user may make comes back to the client as the server's own change; one it may not make
// is refused; the servers' commands are dropped, whoever sends them.
TEST_F(BusClientRulesTest, whatAClientMaySendByCommandAndUser)
{
    // How a row shows its outcome: an applied change comes back to the client; a refused one
    // leaves a log line that names the user; a dropped one leaves a log line that does not.
    enum class Outcome { applied, refused, dropped };
    // One attempt of the table. The two functions hide the type of the record, so rows with
    // different records fit into one vector.
    struct Row
    {
        QString name;
        ApiCommand::Value command;
        Outcome expected;
        std::function<bool(TestTransportHost&, const WmUuid&)> send;
        std::function<bool(const QByteArray&)> isEcho; // the server's copy of this change
    };
    // Makes a row for any record type T, which is taken from the argument. The closures hold
    // copies of the transaction and the record, so a row does not depend on the variables it was
    // built from.
    const auto row = [](const char* name, ApiCommand::Value command, auto params, Outcome expected)
        {
            using T = decltype(params);
            WmTransaction<T> tran(command, params);
            tran.peerID = WmUuid::createUuid();
            // The record's JSON is worked out once and serves as the yardstick for an echo; the
            // stamp, which the server replaces, is not part of it.
            const QByteArray json = QJson::serialized(params);
            return Row{QString::fromLatin1(name), command, expected,
                [tran](TestTransportHost& client, const WmUuid& server) { return client.sendTo(server, tran); },
                [command, json, params](const QByteArray& data)
                {
                    bool ok = false;
                    const auto echo = WmUbjson::deserialized(data, WmTransaction<T>(), &ok);
                    if (!ok || echo.command != command)
                        return false;
                    // A user comes back as its client may see it: without its credentials.
                    if constexpr (std::is_same_v<T, ApiUserData>)
                    {
                        return echo.params.id == params.id && echo.params.name == params.name;
                    }
                    else
                    {
                        Q_UNUSED(params); // compared through its JSON
                        return QJson::serialized(echo.params) == json;
                    }
                }};
        };

    // The records are created through REST before the tables are built, because the rows copy
    // them. The same records serve both users' runs.
    const ApiUserData operatorUser = addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    const ApiUserData other = addUser(QStringLiteral("other"), QStringLiteral("other secret"));
    ApiUserData admin;
    for (const ApiUserData& user: query<ApiUserDataList>(QStringLiteral("ec2/getUsers")))
    {
        if (user.name == QLatin1String("admin"))
            admin = user;
    }
    ApiStreamHubData peerServer;
    peerServer.id = WmUuid::createUuid();
    peerServer.name = QStringLiteral("peer");
    ASSERT_EQ(200, postJson(ApiCommand::saveStreamHub, peerServer).status);
    const ApiCameraData door = camera(QStringLiteral("door"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, door).status);

    ApiResourceParamWithRefData cameraParam;
    cameraParam.resourceId = door.id;
    cameraParam.name = QStringLiteral("fps");
    cameraParam.value = QStringLiteral("25");
    ApiResourceParamWithRefData setting = cameraParam;
    // A system setting is a parameter that belongs to the administrator's user record. It has the
    // same type as the camera's parameter; its owner and name make it something the operator may
    // not touch.
    setting.resourceId = admin.id;
    setting.name = QStringLiteral("statisticsReportAllowed");
    ApiLayoutData layout;
    layout.id = WmUuid::createUuid();
    layout.name = QStringLiteral("lobby");
    ApiVideowallControlMessageData control;
    control.videowallGuid = WmUuid::createUuid();
    ApiResourceData generic;
    generic.id = WmUuid::createUuid();
    generic.name = QStringLiteral("generic");
    ApiUpdateSequenceData markers;
    markers.markers.push_back(ApiSyncMarkerRecord(WmUuid::createUuid(), WmUuid::createUuid(), 5));
    ApiLockData lock;
    lock.name = QStringLiteral("camera");
    lock.peer = WmUuid::createUuid();
    ApiPeerSystemTimeData time;
    time.peerID = WmUuid::createUuid();
    time.systemTime = QDateTime::currentMSecsSinceEpoch();
    ApiRuntimeData otherRuntime;
    // Describes a server peer with random ids, not the client that sends it.
    otherRuntime.peer = ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::server);
    otherRuntime.version = 7;
    ApiModuleData module;
    module.isAlive = true;

    // The same record type can go either way: the operator may save its own ApiUserData but not
    // another user's. Removing the server is refused both under its own command and as a generic
    // resource, so the generic command opens no second path.
    const std::vector<Row> operatorRows = {
        row("a camera", ApiCommand::saveCamera, camera(QStringLiteral("by operator")), Outcome::applied),
        row("itself", ApiCommand::saveUser, operatorUser, Outcome::applied),
        row("a camera's parameter", ApiCommand::setResourceParam, cameraParam, Outcome::applied),
        row("a layout", ApiCommand::saveLayout, layout, Outcome::applied),
        row("a video-wall message", ApiCommand::videowallControl, control, Outcome::applied),
        row("another user", ApiCommand::saveUser, other, Outcome::refused),
        row("a server", ApiCommand::removeStreamHub, ApiIdData(peerServer.id), Outcome::refused),
        row("a server as a resource", ApiCommand::removeResource, ApiIdData(peerServer.id), Outcome::refused),
        row("a setting", ApiCommand::removeResourceParam, setting, Outcome::refused),
        row("the time source", ApiCommand::forcePrimaryTimeServer, ApiIdData(peerServer.id), Outcome::refused),
        row("a generic resource", ApiCommand::saveResource, generic, Outcome::dropped),
        row("markers", ApiCommand::updatePersistentSequence, markers, Outcome::dropped),
        row("a lock", ApiCommand::lockRequest, lock, Outcome::dropped),
        row("a system time", ApiCommand::broadcastPeerSystemTime, time, Outcome::dropped),
        row("another peer's runtime", ApiCommand::runtimeInfoChanged, otherRuntime, Outcome::dropped),
        row("a module", ApiCommand::moduleInfo, module, Outcome::dropped),
    };
    // The administrator's rights turn another user, the time source and a setting into applied
    // changes. The generic resource, the markers and the lock stay dropped, since no right covers
    // them.
    const std::vector<Row> adminRows = {
        row("another user", ApiCommand::saveUser, other, Outcome::applied),
        row("the time source", ApiCommand::forcePrimaryTimeServer, ApiIdData(peerServer.id), Outcome::applied),
        row("a setting", ApiCommand::setResourceParam, setting, Outcome::applied),
        row("a generic resource", ApiCommand::saveResource, generic, Outcome::dropped),
        row("markers", ApiCommand::updatePersistentSequence, markers, Outcome::dropped),
        row("a lock", ApiCommand::lockResponse, lock, Outcome::dropped),
    };

    // Connects as the given user, sends all rows first and then examines them, so the rows also
    // run one after the other on a single connection that must survive them all.
    const auto check = [&](const QString& user, const QString& password, const std::vector<Row>& rows)
        {
            connectClient(user, password);
            // Standard error keeps growing over the whole test. Each run has a new peer id and the
            // lines searched for contain it, so what the operator's run left behind cannot count
            // for the administrator.
            const QString clientId = m_client->localPeer().id.toString();
            for (const Row& r: rows)
                ASSERT_TRUE(r.send(*m_client, m_serverId)) << r.name.toStdString();
            const auto echoed = [&](const Row& r)
                {
                    for (const ReceivedTransaction& received: m_client->received())
                    {
                        if (r.isEcho(received.data))
                            return true;
                    }
                    return false;
                };
            // The longer line is tried first, because it contains the shorter one: "Dropped
            // saveUser from client peer <id>: user "operator"" means refused, another text after
            // the colon means dropped. With no line the answer is applied, which no waiting row
            // expects, so the wait below goes on.
            const auto logged = [&](const Row& r)
                {
                    const QString line = QStringLiteral("Dropped %1 from client peer %2: ")
                        .arg(ApiCommand::toString(r.command), clientId);
                    const QByteArray log = server().standardError();
                    return log.contains((line + QStringLiteral("user \"%1\"").arg(user)).toUtf8())
                        ? Outcome::refused
                        : log.contains(line.toUtf8()) ? Outcome::dropped : Outcome::applied;
                };
            for (const Row& r: rows)
            {
                const QString name = user + QStringLiteral(": ") + r.name;
                if (r.expected == Outcome::applied)
                {
                    EXPECT_TRUE(waitFor([&]() { return echoed(r); })) << name.toStdString();
                }
                else
                {
                    EXPECT_TRUE(waitFor([&]() { return logged(r) == r.expected; })) << name.toStdString();
                }
            }
            // A second pass, made when all rows have had time for their outcome: a change that was
            // refused or dropped must not have come back to the client.
            for (const Row& r: rows)
            {
                if (r.expected != Outcome::applied)
                {
                    EXPECT_FALSE(echoed(r)) << QString(user + QStringLiteral(": ") + r.name).toStdString();
                }
            }
            // Neither a refusal nor a drop closes the connection.
            EXPECT_EQ(1, m_client->establishedCount()) << user.toStdString();
        };
    check(QStringLiteral("operator"), QStringLiteral("operator secret"), operatorRows);
    // Relies on the operator's run having failed to remove the server: peerServer has to exist
    // still, as it is named the time source here.
    check(QStringLiteral("admin"), kAdminPassword, adminRows);
}

} // namespace
} // namespace test
