// What "op", a user who is no administrator, tries to forge or take on a system of two real
// servers, through REST and on its client connections, and what a server of the system
// tries past the other's allowed peers; also two faults from the same round (a system
// name with an edge space, a Digest nonce count that a refused attempt left unused). Each
// test is one attack and asserts that it fails; the system stays whole after it.
#include "transport_attack_fixture.h"

#include "support/hand_made_login.h"
#include "support/test_support.h"
#include "transport/peer_link_failure.h"

#include "common/api/api_connection_data.h"
#include "common/api/wm_protocol_constants.h"
#include "common/http/http_digest.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>

namespace test {
namespace {

using namespace ec2;

// A module that is alive at 127.0.0.1.
ApiModuleData aliveModule(const WmUuid& id)
{
    ApiModuleData result;
    result.moduleInformation.id = id;
    result.moduleInformation.port = 7001;
    result.moduleInformation.remoteAddresses = {QStringLiteral("127.0.0.1")};
    result.isAlive = true;
    return result;
}

ApiResourceParamWithRefData param(const WmUuid& owner, const QString& name, const QString& value)
{
    ApiResourceParamWithRefData result;
    result.resourceId = owner;
    result.name = name;
    result.value = value;
    return result;
}

const QString kReportAllowed = QStringLiteral("statisticsReportAllowed");

class RightsAttackTest: public TransportAttackTest
{
protected:
    // An administrator's desktop client, connected to the server.
    std::unique_ptr<HostilePeer> adminClient(ClusterServer& server, const WmUuid& id = WmUuid::createUuid())
    {
        auto peer = std::make_unique<HostilePeer>(ApiPeerData(id, WmUuid::createUuid(), Wm::PeerType::desktopClient),
            QStringLiteral("admin"), kClusterPassword);
        EXPECT_TRUE(peer->connect(server.url())) << logs();
        return peer;
    }

    // The value of the resource's parameter as the server holds it; empty when it has none.
    QString paramOn(ClusterServer& server, const WmUuid& owner, const QString& name)
    {
        for (const ApiResourceParamWithRefData& stored: query<ApiResourceParamWithRefDataList>(server,
            QStringLiteral("ec2/getResourceParams?id=") + owner.toString()))
        {
            if (stored.name == name)
                return stored.value;
        }
        return QString();
    }

    // Whether the server's log says it dropped the client's change of that command.
    static bool dropped(ClusterServer& server, const HostilePeer& client, ApiCommand::Value command,
        const QString& why = QString())
    {
        return server.log().contains(QStringLiteral("Dropped %1 from client peer %2: %3")
            .arg(ApiCommand::toString(command), client.self().id.toString(), why).toUtf8());
    }

    QJsonArray activeConnections(ClusterServer& server, const QString& user, const QString& password)
    {
        return QJsonDocument::fromJson(requestAs(server, user, password, "GET",
            QStringLiteral("ec2/activeConnections")).body).array();
    }

    static QUrl eventsUrl(ClusterServer& server, const QString& stage, const WmUuid& peerId, bool isClient)
    {
        QUrl target(server.url().toString() + QStringLiteral("/ec2/events/") + stage);
        QUrlQuery items;
        items.addQueryItem(QStringLiteral("guid"), peerId.toString());
        items.addQueryItem(QStringLiteral("runtime-guid"), WmUuid::createUuid().toString());
        if (isClient)
            items.addQueryItem(QStringLiteral("isClient"), QString());
        target.setQuery(items);
        return target;
    }
};

// op posts through REST on A what only servers say: that A is dead, that a server at
// 203.0.113.9 runs, that an update went through; and, of the same kind, where servers are
// reached, a server's attributes and status. Each is refused, and none of it reaches the
// administrator's client on B, which does get what the administrator posts after it.
TEST_F(RightsAttackTest, aUserCannotSpeakForTheServers)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const std::unique_ptr<HostilePeer> watcher = adminClient(b());
    ASSERT_TRUE(watcher);
    const WmUuid madeUp = WmUuid::createUuid();

    const QString address = QStringLiteral("203.0.113.9");
    const QString discovery = QStringLiteral(R"({"id":"%1","url":"http://%2:7001","ignore":false})");
    const std::pair<ApiCommand::Value, QString> forgeries[] = {
        {ApiCommand::moduleInfo,
            R"({"isAlive":false,"moduleInformation":{"id":"%1","port":7001,"remoteAddresses":["127.0.0.1"]}})"},
        {ApiCommand::moduleInfoList, QStringLiteral(
            R"([{"isAlive":true,"moduleInformation":{"id":"%3","port":7001,"remoteAddresses":["%2"]}}])")},
        {ApiCommand::uploadUpdateResponce, R"({"id":"%1","updateId":"9.9.9","progress":100})"},
        {ApiCommand::addDiscoveryInformation, discovery},
        {ApiCommand::removeDiscoveryInformation, discovery},
        {ApiCommand::discoverPeer, R"({"url":"http://%2:7001"})"},
        {ApiCommand::saveServerUserAttributesList,
            R"([{"serverID":"%1","serverName":"taken","maxCameras":1,"allowAutoRedundancy":true}])"},
        {ApiCommand::setResourceStatus, R"({"id":"%1","status":0})"},
    };
    for (const auto& [command, body]: forgeries)
    {
        const HttpAnswer answer = asOp(a(), "POST", QStringLiteral("ec2/") + ApiCommand::toString(command),
            QString(body).replace(QLatin1String("%1"), a().id().toString()).replace(QLatin1String("%2"), address)
                .replace(QLatin1String("%3"), madeUp.toString()).toUtf8());
        EXPECT_EQ(403, answer.status) << ApiCommand::toString(command).toStdString();
    }

    // What the administrator says comes after op's tries on the same stream from A.
    const WmUuid marker = WmUuid::createUuid();
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::moduleInfo, aliveModule(marker)).status);
    ASSERT_TRUE(waitFor([&]()
        {
            for (const auto& tran: watcher->received<ApiModuleData>(ApiCommand::moduleInfo))
            {
                if (tran.params.moduleInformation.id == marker)
                    return true;
            }
            return false;
        }, kReplicationMs)) << logs();
    for (const auto& tran: watcher->received<ApiModuleData>(ApiCommand::moduleInfo))
        EXPECT_NE(a().id(), tran.params.moduleInformation.id);
    for (const auto& tran: watcher->received<ApiModuleDataList>(ApiCommand::moduleInfoList))
    {
        for (const ApiModuleData& item: tran.params)
            EXPECT_NE(madeUp, item.moduleInformation.id);
    }
    EXPECT_EQ(0, watcher->receivedCount(ApiCommand::uploadUpdateResponce));
    EXPECT_EQ(0, watcher->receivedCount(ApiCommand::addDiscoveryInformation));
    EXPECT_EQ(0, watcher->receivedCount(ApiCommand::saveServerUserAttributes));
    for (const auto& tran: watcher->received<ApiResourceStatusData>(ApiCommand::setResourceStatus))
        EXPECT_NE(a().id(), tran.params.id);
    EXPECT_TRUE(query<ApiDiscoveryDataList>(b(), QStringLiteral("ec2/getDiscoveryData")).empty());
    EXPECT_TRUE(query<ApiStreamHubUserAttributesDataList>(b(), QStringLiteral("ec2/getServerUserAttributes")).empty());
    expectSystemIntact();
}

// The administrator votes against statistics reports on both servers' records; op votes
// for them on A through REST, on B through its client connection, and tries to remove the
// votes. Every vote stays the administrator's; op still sets a camera's parameter.
TEST_F(RightsAttackTest, aUserCannotSteerAServerThroughItsParameters)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{
        param(a().id(), kReportAllowed, QStringLiteral("false")),
        param(b().id(), kReportAllowed, QStringLiteral("false"))}).status);
    ASSERT_TRUE(waitFor([&]() { return paramOn(b(), a().id(), kReportAllowed) == QLatin1String("false"); },
        kReplicationMs)) << logs();

    for (ClusterServer* server: {&a(), &b()})
    {
        for (const WmUuid& owner: {a().id(), b().id()})
        {
            EXPECT_EQ(403, postAsOp(*server, ApiCommand::setResourceParams,
                ApiResourceParamWithRefDataList{param(owner, kReportAllowed, QStringLiteral("true"))}).status);
            EXPECT_EQ(403, postAsOp(*server, ApiCommand::removeResourceParams,
                ApiResourceParamWithRefDataList{param(owner, kReportAllowed, QString())}).status);
        }
    }
    std::unique_ptr<HostilePeer> client = opClient(b());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(forged(ApiCommand::setResourceParam,
        param(a().id(), kReportAllowed, QStringLiteral("true")), client->self().id)));
    EXPECT_TRUE(waitFor([&]()
        {
            return dropped(b(), *client, ApiCommand::setResourceParam, QStringLiteral("user \"op\""));
        }, kReplicationMs)) << logs();

    const ApiCameraData door = clusterCamera(QStringLiteral("door"));
    ASSERT_TRUE(a().saveCamera(door));
    EXPECT_EQ(200, postAsOp(a(), ApiCommand::setResourceParams,
        ApiResourceParamWithRefDataList{param(door.id, QStringLiteral("fps"), QStringLiteral("10"))}).status);
    ASSERT_TRUE(waitFor([&]() { return paramOn(b(), door.id, QStringLiteral("fps")) == QLatin1String("10"); },
        kReplicationMs)) << logs();
    for (ClusterServer* server: {&a(), &b()})
    {
        EXPECT_EQ(QStringLiteral("false"), paramOn(*server, a().id(), kReportAllowed));
        EXPECT_EQ(QStringLiteral("false"), paramOn(*server, b().id(), kReportAllowed));
    }
}

// op reads the connections report to learn the id of the administrator's client, and
// connects under it while that client is away, which would keep the client out when it
// comes back. op sees no id, and is refused the administrator's; the client gets back in.
TEST_F(RightsAttackTest, aUserCannotTakeAnotherUsersClientId)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const WmUuid clientId = WmUuid::createUuid();
    std::unique_ptr<HostilePeer> client = adminClient(a(), clientId);
    ASSERT_TRUE(client);
    const auto listsClient = [&](const QJsonArray& connections)
        {
            for (const QJsonValue& entry: connections)
            {
                if (entry.toObject().value(QStringLiteral("remotePeerId")).toString() == clientId.toString())
                    return true;
            }
            return false;
        };
    ASSERT_TRUE(waitFor([&]() { return listsClient(activeConnections(a(), QStringLiteral("admin"), kClusterPassword)); },
        kReplicationMs));
    const QJsonArray seenByOp = activeConnections(a(), m_opLogin, kOpPassword);
    EXPECT_FALSE(seenByOp.isEmpty());
    for (const QJsonValue& entry: seenByOp)
        EXPECT_EQ(WmUuid().toString(), entry.toObject().value(QStringLiteral("remotePeerId")).toString());

    client.reset();
    ASSERT_TRUE(waitFor([&]() { return !listsClient(activeConnections(a(), QStringLiteral("admin"), kClusterPassword)); },
        kReplicationMs));
    {
        std::unique_ptr<HostilePeer> impostor = opPeer(Wm::PeerType::desktopClient, clientId);
        EXPECT_FALSE(impostor->connect(a().url()));
    }
    const auto refusalLogged = [&]()
        {
            for (const QByteArray& line: a().log().split('\n'))
            {
                if (line.contains(clientId.toString().toUtf8()) && line.contains("may not connect as that peer id"))
                    return true;
            }
            return false;
        };
    EXPECT_TRUE(refusalLogged()) << logs();
    client = adminClient(a(), clientId);
    EXPECT_TRUE(client && client->isConnected());
    // op's own clients still connect, again under the same id too.
    const WmUuid ownId = WmUuid::createUuid();
    EXPECT_TRUE(opClient(a(), ownId));
    EXPECT_TRUE(waitFor([&]() { return opPeer(Wm::PeerType::desktopClient, ownId)->connect(a().url()); },
        kReplicationMs));
}

// B admits only A. A server of the system that B leaves out shakes hands as a server on
// the first request and calls itself a client on the second; it is refused as a server
// that B does not admit, and A's changes still reach B.
TEST_F(RightsAttackTest, aServerOutsideTheAllowedPeersCannotPassAsAClientHalfway)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    ASSERT_EQ(0, b().stop());
    const QString config = QDir(m_root.path()).filePath(QStringLiteral("allowed.ini"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("allowedPeers=" + a().id().toByteArray() + "\n");
    file.close();
    b().setExtraArguments({QStringLiteral("--config"), config});
    ASSERT_TRUE(b().start({&a()})) << b().log().toStdString();
    ASSERT_TRUE(changeReaches(a(), b())) << logs();

    // Before its peer knows its key, a server logs in with the administrator's credentials.
    for (const bool clientOnSecond: {true, false})
    {
        WmHttpClient http;
        http.setUserName(QStringLiteral("admin"));
        http.setUserPassword(kClusterPassword);
        http.setResponseReadTimeoutMs(10000);
        const WmUuid outsider = WmUuid::createUuid();
        ASSERT_TRUE(http.doGet(eventsUrl(b(), QStringLiteral("ConnectingStage1"), outsider, false)));
        ASSERT_EQ(204, http.statusCode()) << clientOnSecond;
        ASSERT_TRUE(http.startRequest("GET", eventsUrl(b(), QStringLiteral("ConnectingStage2"), outsider,
            clientOnSecond)));
        EXPECT_EQ(403, http.statusCode()) << clientOnSecond;
        EXPECT_EQ(QByteArray(RefusalReason::notAllowed),
            zr_http::getHeaderValue(http.response().headers, Wm::EC2_REFUSAL_REASON_HEADER_NAME)) << clientOnSecond;
    }
    expectSystemIntact();
}

// A client connection's changes that REST refuses as bad input: attributes, a status and
// a client's entry under the null id, a bookmark tag without a name. Each is dropped with
// the reason; neither server stores any of them.
TEST_F(RightsAttackTest, aClientConnectionCannotStoreWhatRestRefuses)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    std::unique_ptr<HostilePeer> client = opClient(a());
    ASSERT_TRUE(client);
    const WmUuid self = client->self().id;
    ApiCameraAttributesData attributes;
    attributes.cameraName = QStringLiteral("nameless");
    ApiResourceStatusData status;
    status.status = Wm::ResourceStatus::online;
    ApiClientInfoData info;
    info.skin = QStringLiteral("nameless");
    ASSERT_TRUE(client->send(forged(ApiCommand::saveCameraUserAttributes, attributes, self)));
    ASSERT_TRUE(client->send(forged(ApiCommand::setResourceStatus, status, self)));
    ASSERT_TRUE(client->send(forged(ApiCommand::saveClientInfo, info, self)));
    ASSERT_TRUE(client->send(forged(ApiCommand::addCameraBookmarkTags, ApiCameraBookmarkTagDataList{ApiCameraBookmarkTagData()}, self)));
    for (const auto& [command, why]: {std::pair{ApiCommand::saveCameraUserAttributes, "\"cameraID\" is the null id"},
             std::pair{ApiCommand::setResourceStatus, "\"id\" is the null id"},
             std::pair{ApiCommand::saveClientInfo, "\"id\" is the null id"},
             std::pair{ApiCommand::addCameraBookmarkTags, "item 0: a bookmark tag's \"name\" is empty"}})
    {
        // A lambda may not capture structured bindings before C++20.
        const ApiCommand::Value droppedCommand = command;
        const QLatin1String reason(why);
        EXPECT_TRUE(waitFor([&]() { return dropped(a(), *client, droppedCommand, reason); }, kReplicationMs))
            << ApiCommand::toString(command).toStdString() << logs();
    }
    waitUntilTaken(*client, {&a(), &b()});
    for (ClusterServer* server: {&a(), &b()})
    {
        for (const ApiCameraAttributesData& stored: query<ApiCameraAttributesDataList>(*server,
            QStringLiteral("ec2/getCameraUserAttributes")))
        {
            EXPECT_FALSE(stored.cameraID.isNull());
        }
        for (const ApiResourceStatusData& stored: query<ApiResourceStatusDataList>(*server,
            QStringLiteral("ec2/getStatusList")))
        {
            EXPECT_FALSE(stored.id.isNull());
        }
        for (const ApiClientInfoData& stored: query<ApiClientInfoDataList>(*server, QStringLiteral("ec2/getClientInfos")))
            EXPECT_FALSE(stored.id.isNull());
        for (const ApiCameraBookmarkTagData& stored: query<ApiCameraBookmarkTagDataList>(*server,
            QStringLiteral("ec2/getCameraBookmarkTags")))
        {
            EXPECT_FALSE(stored.name.isEmpty());
        }
    }
}

// A rename to a name with an edge space would be used until a restart and then refused by
// every peer, whose handshake header loses the space: it is refused. A name kept that way
// before is taken without the space, so that the servers that kept it join again.
TEST_F(RightsAttackTest, aSystemNameWithAnEdgeSpaceNeitherSplitsTheSystem)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    for (const char* name: {"harbour ", " harbour", "harbour\u00a0"})
    {
        ApiSystemNameData change;
        change.systemName = QString::fromUtf8(name);
        const HttpAnswer answer = postAsAdmin(a(), ApiCommand::changeSystemName, change);
        EXPECT_EQ(400, answer.status) << name;
        EXPECT_EQ(QStringLiteral("the system name begins or ends with a space"), restResultReason(answer, 2)) << name;
    }

    EXPECT_EQ(0, b().stop());
    EXPECT_EQ(0, a().stop());
    for (ClusterServer* server: {&a(), &b()})
    {
        QFile kept(QDir(server->dataDir()).filePath(QStringLiteral("system-name.json")));
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        kept.write(QJsonDocument(QJsonObject{{QStringLiteral("name"), QStringLiteral("harbour ")},
            {QStringLiteral("replaces"), kClusterSystemName}}).toJson());
    }
    ASSERT_NO_FATAL_FAILURE(restartBoth());
    for (ClusterServer* server: {&a(), &b()})
    {
        const HttpAnswer answer = server->request("GET", QStringLiteral("ec2/testConnection"));
        EXPECT_EQ(QStringLiteral("harbour"), QJson::deserialized<WmConnectionInfo>(answer.body).systemName);
    }
    EXPECT_TRUE(changeReaches(a(), b())) << logs();
}

// op's request refused for a wrong password: its nonce count is spent, so the same request
// is refused again once the administrator has made that op's password.
TEST_F(RightsAttackTest, aRefusedRequestIsNotTakenAfterThePasswordChanges)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const QString newPassword = QStringLiteral("op-next-8K");
    const QByteArray path = "/ec2/getCurrentTime";
    const QUrl target(a().url().toString() + QLatin1String(path));
    const zr_http::DigestChallenge challenge = challengeFrom(target);
    const auto authorization = [&](const QByteArray& nc)
        { return handMadeLogin(challenge, kOpName.toUtf8(), newPassword.toUtf8(), "GET", path, nc, "5eedc0de"); };
    const auto statusWith = [&](const QByteArray& header)
        {
            WmHttpClient attempt;
            attempt.addAdditionalHeader("Authorization", header);
            return attempt.doGet(target) ? attempt.statusCode() : 0;
        };
    const QByteArray captured = authorization("00000001");
    EXPECT_EQ(401, statusWith(captured));

    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveUser, userWithLogin(m_op, kOpName, newPassword)).status);
    EXPECT_EQ(401, statusWith(captured));
    // The nonce lives on: a new count with the new password is let in.
    EXPECT_EQ(200, statusWith(authorization("00000002")));
}

} // namespace
} // namespace test
