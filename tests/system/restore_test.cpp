// A restore through REST restores: the server restarts itself on the same address and
// serves the restored data, a change is never answered and then lost on the way, and in
// a system of three real servers the others take the restored system's data when they
// meet it, so a change made elsewhere after the dump does not come back; a server run as
// the package runs it (no administrator password configured) keeps its way back into the
// system over its move to an empty database.
#include "cluster_server.h"

#include "common/api/ec2_error_code.h"
#include "common/encoding/wm_json.h"
#include "common/http/wm_http_client.h"
#include "common/http/wm_rest_result.h"
#include "common/resource/wm_user_resource.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <memory>
#include <vector>

using namespace ec2;

namespace test {
namespace {

class RestoreTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        for (const char* name: {"a", "b", "c"})
            m_servers.push_back(std::make_unique<ClusterServer>(m_root.path(), QLatin1String(name)));
    }

    void TearDown() override
    {
        for (auto& server: m_servers)
            server->stop();
    }

    ClusterServer& a() { return *m_servers[0]; }
    ClusterServer& b() { return *m_servers[1]; }
    ClusterServer& c() { return *m_servers[2]; }

    QString logs()
    {
        QString text;
        for (auto& server: m_servers)
            text += QString::fromUtf8(server->log()) + QStringLiteral("\n-----\n");
        return text;
    }

    bool logsEqual(ClusterServer& x, ClusterServer& y)
    {
        const ApiTransactionDataList left = x.transactionLog();
        const ApiTransactionDataList right = y.transactionLog();
        if (left.size() != right.size())
            return false;
        for (size_t i = 0; i < left.size(); ++i)
        {
            if (left[i].tranGuid != right[i].tranGuid || !(left[i].tran == right[i].tran))
                return false;
        }
        return true;
    }

    QTemporaryDir m_root;
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
};

// A change sent while the server restarts: refused with the reason (503), not served at
// all (the server is between its stop and its start), or answered 200 by the restarted
// server, which then keeps it.
TEST_F(RestoreTest, theServerRestartsOnItsAddressWithTheRestoredDataAndLosesNoAnsweredChange)
{
    ASSERT_TRUE(a().start({})) << a().log().toStdString();
    const QUrl url = a().url();
    const ApiCameraData before = clusterCamera(QStringLiteral("before"));
    ASSERT_TRUE(a().saveCamera(before));
    const HttpAnswer dump = a().request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    const ApiCameraData afterDump = clusterCamera(QStringLiteral("after-dump"));
    ASSERT_TRUE(a().saveCamera(afterDump));

    ASSERT_EQ(200, a().request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
    WmHttpClient http;
    http.setUserName(QStringLiteral("admin"));
    http.setUserPassword(kClusterPassword);
    std::vector<ApiCameraData> answered;
    int refused = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; answered.size() < 3 && timer.elapsed() < 60000; ++i)
    {
        const ApiCameraData camera = clusterCamera(QStringLiteral("during-%1").arg(i));
        if (!http.doRequest("POST", QUrl(url.toString() + QStringLiteral("/ec2/saveCamera")), "application/json",
            QJson::serialized(camera)))
        {
            QThread::msleep(20);
            continue;
        }
        if (http.statusCode() == 200)
        {
            answered.push_back(camera);
            continue;
        }
        ASSERT_EQ(503, http.statusCode()) << http.body().toStdString();
        ++refused;
        bool ok = false;
        const WmJsonRestResult result = QJson::deserialized<WmJsonRestResult>(http.body(), WmJsonRestResult(), &ok);
        EXPECT_TRUE(ok) << http.body().toStdString();
        EXPECT_EQ(int(ErrorCode::unavailable), result.error);
        EXPECT_TRUE(result.errorString.contains(QLatin1String("restored"))) << result.errorString.toStdString();
    }
    ASSERT_EQ(3u, answered.size()) << a().log().toStdString();

    // The same process, on the same address, once.
    ASSERT_TRUE(a().waitForRestart(1)) << a().process().standardOutput().toStdString() << a().log().toStdString();
    EXPECT_EQ(1, a().process().outputLineCount("restarting"));
    EXPECT_EQ(url, a().url());
    EXPECT_TRUE(a().hasCamera(before.id));
    EXPECT_FALSE(a().hasCamera(afterDump.id));
    for (const ApiCameraData& camera: answered)
        EXPECT_TRUE(a().hasCamera(camera.id, camera.name)) << camera.name.toStdString();
    EXPECT_FALSE(QFile::exists(a().dataDir() + QStringLiteral("/ecs.sqlite.backup")));
    RecordProperty("refusedWhileRestarting", refused);

    // A stop signal still stops it for good.
    EXPECT_EQ(0, a().stop());
}

// Restore on A; B made a camera after the dump, which reached everyone. A restarts with
// its image; B and C meet it, see that it was restored later, restart themselves and
// take the system's data from it: all three end on A's image, B's camera gone for good.
// C runs without a configured administrator password, as the package runs it: its first
// start generated one, and its operator gave it the system's before it could join. Over
// its restart to an empty database it keeps its server record, key and administrator, and
// rejoins by itself.
TEST_F(RestoreTest, aRestoreOnOneServerRestoresTheSystem)
{
    ASSERT_TRUE(a().start({})) << a().log().toStdString();
    ASSERT_TRUE(b().start({&a()})) << b().log().toStdString();
    c().setEnvironment({{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QString()}});
    ASSERT_TRUE(c().start({&a(), &b()})) << c().log().toStdString();
    QFile generated(c().dataDir() + QStringLiteral("/initial-admin-password"));
    ASSERT_TRUE(generated.open(QIODevice::ReadOnly));
    c().setAdminPassword(QString::fromUtf8(generated.readAll().trimmed()));
    const ApiUserDataList users = QJson::deserialized<ApiUserDataList>(
        c().request("GET", QStringLiteral("ec2/getUsers")).body);
    const auto admin = std::find_if(users.begin(), users.end(),
        [](const ApiUserData& user) { return user.name == QLatin1String("admin"); });
    ASSERT_NE(admin, users.end());
    WmUserResource systemAdmin(*admin);
    systemAdmin.setPassword(kClusterPassword);
    systemAdmin.generateHash();
    ASSERT_EQ(200, c().request("POST", QStringLiteral("ec2/saveUser"), QJson::serialized(systemAdmin.toApiData()))
        .status);
    c().setAdminPassword(kClusterPassword);

    const ApiCameraData shared = clusterCamera(QStringLiteral("shared"));
    ASSERT_TRUE(a().saveCamera(shared));
    ASSERT_TRUE(waitFor([&]() { return b().hasCamera(shared.id) && c().hasCamera(shared.id); }))
        << logs().toStdString();

    const HttpAnswer dump = a().request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    const ApiCameraData fromB = clusterCamera(QStringLiteral("made-on-b-after-the-dump"));
    const QByteArray cRecordBefore = c().request("GET", QStringLiteral("ec2/getStreamHubs?id=") + c().id().toString()).body;
    ASSERT_TRUE(b().saveCamera(fromB));
    ASSERT_TRUE(waitFor([&]() { return a().hasCamera(fromB.id) && c().hasCamera(fromB.id); }))
        << logs().toStdString();

    ASSERT_EQ(200, a().request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
    ASSERT_TRUE(a().waitForRestart(1)) << logs().toStdString();
    ASSERT_TRUE(b().waitForRestart(1)) << logs().toStdString();
    ASSERT_TRUE(c().waitForRestart(1)) << logs().toStdString();
    for (ClusterServer* other: {&b(), &c()})
    {
        EXPECT_TRUE(other->log().contains("has database restore time greater than current peer"));
        EXPECT_TRUE(other->log().contains("the system's data is taken from the peers"));
        EXPECT_TRUE(QFile::exists(other->dataDir() + QStringLiteral("/ecs.sqlite.before-resync")));
        EXPECT_FALSE(QFile::exists(other->dataDir() + QStringLiteral("/resync-pending")));
        EXPECT_TRUE(other->log().contains("the administrator's credentials are kept")) << other->log().toStdString();
        EXPECT_TRUE(other->log().contains("with the auth key the peers know")) << other->log().toStdString();
    }

    const auto converged = [&]()
        {
            for (ClusterServer* server: {&a(), &b(), &c()})
            {
                if (!server->hasCamera(shared.id) || server->hasCamera(fromB.id))
                    return false;
            }
            return logsEqual(a(), b()) && logsEqual(a(), c());
        };
    ASSERT_TRUE(waitFor(converged, 60000)) << logs().toStdString();
    // Past a reconnection round: nothing brings the camera back, and nobody restarts again.
    QThread::msleep(6000);
    EXPECT_TRUE(converged()) << logs().toStdString();
    for (ClusterServer* server: {&a(), &b(), &c()})
        EXPECT_EQ(1, server->process().outputLineCount("restarting")) << logs().toStdString();

    // Changes flow again, in every direction; C logs in as before, by the system's
    // administrator password, and keeps its record, key included.
    const ApiCameraData later = clusterCamera(QStringLiteral("later"));
    ASSERT_TRUE(c().saveCamera(later));
    EXPECT_TRUE(waitFor([&]() { return a().hasCamera(later.id) && b().hasCamera(later.id); })) << logs().toStdString();
    const QByteArray cRecordAfter = c().request("GET", QStringLiteral("ec2/getStreamHubs?id=") + c().id().toString()).body;
    const ApiStreamHubDataList before = QJson::deserialized<ApiStreamHubDataList>(cRecordBefore);
    const ApiStreamHubDataList after = QJson::deserialized<ApiStreamHubDataList>(cRecordAfter);
    ASSERT_EQ(1u, before.size());
    ASSERT_EQ(1u, after.size());
    EXPECT_FALSE(after.front().authKey.isEmpty());
    EXPECT_EQ(before.front().authKey, after.front().authKey);
    const QByteArray sinceResync = c().log().mid(c().log().lastIndexOf("database was moved to"));
    EXPECT_FALSE(sinceResync.contains("refused: the peer takes neither")) << c().log().toStdString();
}

} // namespace
} // namespace test
