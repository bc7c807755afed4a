// What one user may store, tried as an attacker who can log in: a plain user `op` fills its
// own cameras with large parameters, over REST and over its client's transaction
// connection, and sends records over the bounds of one record. Past each bound the change
// is refused whole (413 with the reason), nothing of it is stored on either server, and the
// administrator's clients still get their initial data from both. A system larger than
// what a client reads at once still reaches a client whole, in several transactions.
#include "cluster_server.h"
#include "hostile_peer.h"
#include "system_fixture.h"

#include "base/data_bounds.h"
#include "support/test_support.h"

#include "common/api/api_full_info_data.h"
#include "common/api/ec2_error_code.h"
#include "common/http/http_digest.h"
#include "common/http/wm_http_client.h"
#include "common/identity/wm_app_info.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <memory>

using namespace ec2;

namespace test {
namespace {

const QString kOperator = QStringLiteral("op");
const QString kOperatorPassword = QStringLiteral("op-secret-3X");
constexpr qint64 kUserBound = 2 * 1024 * 1024;
constexpr int kParamsBound = 100;
constexpr int kValueBytes = 60 * 1000;

ApiResourceParamWithRefDataList largeParams(const WmUuid& resourceId, int first, int count, int valueBytes)
{
    ApiResourceParamWithRefDataList params;
    for (int i = first; i < first + count; ++i)
    {
        ApiResourceParamWithRefData param;
        param.resourceId = resourceId;
        param.name = QStringLiteral("blob%1").arg(i);
        param.value = QString(valueBytes, QLatin1Char('x'));
        params.push_back(param);
    }
    return params;
}

ApiPeerData desktopClient()
{
    return ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient);
}

class AttackBoundsTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Small bounds, so that the attack needs megabytes rather than tens of them.
        const QString config = m_root.filePath(QStringLiteral("bounds.ini"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[library]\n%1=%2\n%3=%4\n").arg(params::maxUserStoredBytes).arg(kUserBound)
            .arg(params::maxParamsPerResource).arg(kParamsBound).toUtf8());
        file.close();
        for (const char* name: {"a", "b"})
        {
            m_servers.push_back(std::make_unique<ClusterServer>(m_root.path(), QLatin1String(name)));
            m_servers.back()->setExtraArguments({QStringLiteral("--config"), config});
        }
        ASSERT_TRUE(a().start({})) << a().log().toStdString();
        ASSERT_TRUE(b().start({&a()})) << b().log().toStdString();
    }

    void TearDown() override
    {
        m_peers.clear();
        for (auto& server: m_servers)
            server->stop();
    }

    ClusterServer& a() { return *m_servers[0]; }
    ClusterServer& b() { return *m_servers[1]; }

    void addOperator()
    {
        ApiUserData user;
        user.id = WmUuid::createUuid();
        user.name = kOperator;
        user.realm = WmAppInfo::realm();
        user.digest = zr_http::digest::ha1(kOperator.toUtf8(), user.realm.toUtf8(), kOperatorPassword.toUtf8());
        const QByteArray salt("5a17");
        user.hash = "md5$" + salt + '$'
            + QCryptographicHash::hash(salt + kOperatorPassword.toUtf8(), QCryptographicHash::Md5).toHex();
        ASSERT_EQ(200, a().request("POST", QStringLiteral("ec2/saveUser"), QJson::serialized(user)).status);
    }

    template<class T>
    HttpAnswer postAsOperator(ApiCommand::Value command, const T& record)
    {
        if (!m_operator)
        {
            m_operator = std::make_unique<WmHttpClient>();
            m_operator->setUserName(kOperator);
            m_operator->setUserPassword(kOperatorPassword);
        }
        return httpRequest(*m_operator, "POST",
            QUrl(a().url().toString() + QStringLiteral("/ec2/") + ApiCommand::toString(command)), "application/json",
            QJson::serialized(record));
    }

    QSet<QString> paramNames(ClusterServer& server, const WmUuid& resourceId)
    {
        QSet<QString> names;
        const auto params = QJson::deserialized<ApiResourceParamWithRefDataList>(
            server.request("GET", QStringLiteral("ec2/getResourceParams?id=") + resourceId.toString()).body);
        for (const ApiResourceParamWithRefData& param: params)
            names.insert(param.name);
        return names;
    }

    // A client peer logged in as `user`, connected to the server.
    HostilePeer* connectClient(ClusterServer& server, const QString& user, const QString& password)
    {
        m_peers.push_back(std::make_unique<HostilePeer>(desktopClient(), user, password));
        return m_peers.back()->connect(server.url()) ? m_peers.back().get() : nullptr;
    }

    QTemporaryDir m_root;
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
    std::unique_ptr<WmHttpClient> m_operator;
    std::vector<std::unique_ptr<HostilePeer>> m_peers;
};

TEST_F(AttackBoundsTest, aPlainUserIsRefusedPastEachBoundAndTheAdministratorKeepsItsInitialData)
{
    addOperator();
    ApiCameraData own = clusterCamera(QStringLiteral("op's camera"));
    ApiCameraData second = clusterCamera(QStringLiteral("op's second camera"));
    ASSERT_EQ(200, postAsOperator(ApiCommand::saveCamera, own).status);
    ASSERT_EQ(200, postAsOperator(ApiCommand::saveCamera, second).status);

    // One record over its bound: refused whatever the user stored before.
    ApiLayoutData layout;
    layout.id = WmUuid::createUuid();
    layout.name = QStringLiteral("wall of everything");
    layout.items.resize(WmDataBounds::kDefaultMaxLayoutItems + 1);
    for (ApiLayoutItemData& item: layout.items)
        item.id = WmUuid::createUuid();
    ApiCameraData renamed = own;
    renamed.name = QString(WmDataBounds::kDefaultMaxRecordBytes, QLatin1Char('n'));
    const struct
    {
        const char* what;
        std::function<HttpAnswer()> post;
        const QString& setting;
    } records[] = {
        {"a parameter over its bytes",
            [&] { return postAsOperator(ApiCommand::setResourceParams,
                largeParams(own.id, 0, 1, int(WmDataBounds::kDefaultMaxParamBytes))); },
            params::maxParamBytes},
        {"a layout over its items", [&] { return postAsOperator(ApiCommand::saveLayouts, ApiLayoutDataList{layout}); },
            params::maxLayoutItems},
        {"a camera over the record bytes", [&] { return postAsOperator(ApiCommand::saveCamera, renamed); },
            params::maxRecordBytes},
    };
    for (const auto& c: records)
    {
        const HttpAnswer answer = c.post();
        EXPECT_EQ(413, answer.status) << c.what;
        EXPECT_TRUE(restResultReason(answer, int(ec2::ErrorCode::tooLarge)).contains(c.setting)) << c.what;
    }
    EXPECT_TRUE(paramNames(a(), own.id).isEmpty());

    // The attack: lists of large parameters on its own camera until the user's bound.
    const qint64 perList = 10;
    int lists = 0;
    HttpAnswer refused;
    for (; lists < 10; ++lists)
    {
        refused = postAsOperator(ApiCommand::setResourceParams, largeParams(own.id, lists * perList, perList, kValueBytes));
        if (refused.status != 200)
            break;
    }
    const int stored = int(kUserBound / (perList * kValueBytes));
    EXPECT_EQ(stored, lists);
    EXPECT_EQ(413, refused.status);
    EXPECT_TRUE(restResultReason(refused, int(ec2::ErrorCode::tooLarge)).contains(params::maxUserStoredBytes));
    // Nothing of the refused list, on either server.
    EXPECT_EQ(stored * perList, paramNames(a(), own.id).size());
    EXPECT_TRUE(waitFor([&] { return paramNames(b(), own.id).size() == stored * perList; }));
    // A small change that does not grow what the user stored still goes through.
    EXPECT_EQ(200, postAsOperator(ApiCommand::setResourceParams, largeParams(own.id, 0, 1, 10)).status);
    // Removing gives room back.
    EXPECT_EQ(200, postAsOperator(ApiCommand::removeResourceParams, largeParams(own.id, 0, int(perList), 0)).status);
    EXPECT_EQ(200, postAsOperator(ApiCommand::setResourceParams,
        largeParams(own.id, 1000, int(perList) - 1, kValueBytes)).status);

    // The administrator is not bounded per user: it may store what op may not.
    const ApiCameraData adminCamera = clusterCamera(QStringLiteral("admin's camera"));
    ASSERT_TRUE(a().saveCamera(adminCamera));
    EXPECT_EQ(200, a().request("POST", QStringLiteral("ec2/setResourceParams"),
        QJson::serialized(largeParams(adminCamera.id, 0, 40, kValueBytes))).status);

    // The parameters of one resource, whoever stores them: one more new one is refused,
    // a change of one it holds is not.
    ApiResourceParamWithRefDataList small = largeParams(second.id, 0, kParamsBound, 10);
    ASSERT_EQ(200, postAsOperator(ApiCommand::setResourceParams, small).status);
    const HttpAnswer tooMany = postAsOperator(ApiCommand::setResourceParams, largeParams(second.id, kParamsBound, 1, 10));
    EXPECT_EQ(413, tooMany.status);
    EXPECT_TRUE(restResultReason(tooMany, int(ec2::ErrorCode::tooLarge)).contains(params::maxParamsPerResource));
    EXPECT_EQ(200, postAsOperator(ApiCommand::setResourceParams, largeParams(second.id, 0, 1, 20)).status);
    EXPECT_EQ(kParamsBound, paramNames(a(), second.id).size());

    // The same changes over op's own client connection are dropped, with the reason logged.
    HostilePeer* opClient = connectClient(a(), kOperator, kOperatorPassword);
    ASSERT_TRUE(opClient);
    ASSERT_TRUE(opClient->send(WmTransaction<ApiResourceParamWithRefData>(ApiCommand::setResourceParam,
        largeParams(own.id, 2000, 1, int(WmDataBounds::kDefaultMaxParamBytes)).front())));
    for (const ApiResourceParamWithRefData& param: largeParams(own.id, 3000, int(perList), kValueBytes))
        ASSERT_TRUE(opClient->send(WmTransaction<ApiResourceParamWithRefData>(ApiCommand::setResourceParam, param)));
    const auto clientRefusal = [&](const QString& setting)
        {
            for (const QByteArray& line: a().log().split('\n'))
            {
                if (line.contains("from client peer") && line.contains(setting.toUtf8()))
                    return true;
            }
            return false;
        };
    EXPECT_TRUE(waitFor([&] { return clientRefusal(params::maxParamBytes) && clientRefusal(params::maxUserStoredBytes); }))
        << a().log().toStdString();
    EXPECT_TRUE(opClient->isConnected());
    // What op stored stays within its bound: some of the ten went in, the rest did not.
    const QSet<QString> names = paramNames(a(), own.id);
    EXPECT_FALSE(names.contains(QStringLiteral("blob2000")));
    EXPECT_FALSE(names.contains(QStringLiteral("blob3009")));

    // The administrator's clients get their initial data from both servers.
    for (ClusterServer* server: {&a(), &b()})
    {
        HostilePeer* client = connectClient(*server, QStringLiteral("admin"), kClusterPassword);
        ASSERT_TRUE(client);
        EXPECT_TRUE(waitFor([&] { return client->receivedCount(ApiCommand::getFullInfo) == 1; }));
    }
}

// A system larger than what a client reads at once (lowered here to 256 KiB) reaches a
// client whole: a getFullInfo of what fits, then the rest as changes, each within the bound.
class OversizedInitialDataTest: public SystemTest
{
protected:
    static constexpr qint64 kClientReads = 256 * 1024;
};

TEST_F(OversizedInitialDataTest, aClientGetsEveryRecordInTransactionsItReads)
{
    ASSERT_EQ(0, stopServer());
    ASSERT_TRUE(startServer({}, {{QStringLiteral("TRELLIS_TEST_MAX_INITIAL_DATA_BYTES"), QString::number(kClientReads)}}))
        << server().standardError().toStdString();
    ApiCameraDataList cameras;
    for (int i = 0; i < 500; ++i)
        cameras.push_back(camera(QStringLiteral("camera %1").arg(i)));
    ASSERT_EQ(200, postJson(ApiCommand::saveCameras, cameras).status);
    ASSERT_EQ(200, postJson(ApiCommand::setResourceParams, largeParams(cameras[0].id, 0, 30, 30000)).status);

    HostilePeer client(desktopClient(), QStringLiteral("admin"), kAdminPassword);
    ASSERT_TRUE(client.connect(server().url()));
    // The module list follows the whole initial data.
    ASSERT_TRUE(waitFor([&] { return client.receivedCount(ApiCommand::moduleInfoList) == 1; }));
    QSet<WmUuid> cameraIds;
    QSet<QString> params;
    for (const auto& fullInfo: client.received<ApiFullInfoData>(ApiCommand::getFullInfo))
    {
        for (const ApiCameraData& camera: fullInfo.params.cameras)
            cameraIds.insert(camera.id);
        for (const ApiResourceParamWithRefData& param: fullInfo.params.resourceParams)
            params.insert(param.name);
    }
    for (const auto& more: client.received<ApiCameraDataList>(ApiCommand::saveCameras))
    {
        for (const ApiCameraData& camera: more.params)
            cameraIds.insert(camera.id);
    }
    const auto paramsAfter = client.received<ApiResourceParamWithRefData>(ApiCommand::setResourceParam);
    for (const auto& more: paramsAfter)
        params.insert(more.params.name);
    EXPECT_EQ(1, client.receivedCount(ApiCommand::getFullInfo));
    EXPECT_FALSE(paramsAfter.empty());
    EXPECT_EQ(int(cameras.size()), cameraIds.size());
    EXPECT_EQ(30, params.size());
    for (const ReceivedTransaction& received: client.host().received())
        EXPECT_LE(received.data.size(), kClientReads);
}

} // namespace
} // namespace test
