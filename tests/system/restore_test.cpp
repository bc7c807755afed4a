// A restore through REST restores: the server restarts itself on the same address and
// serves the restored data, a change is never answered and then lost on the way, and in
// a system of three real servers the others take the restored system's data when they
// meet it, so a change made elsewhere after the dump does not come back, while every change
// answered after the restore, also by a server cut off meanwhile, is kept; a server run as
// the package runs it (no administrator password configured) keeps its way back into the
// system over its move to an empty database.
#include "cluster_server.h"
#include "fault/fault_checker.h"
#include "fault/fault_cluster.h"
#include "fault/fault_writer.h"
#include "fault/tcp_proxy.h"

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

#include <algorithm>
#include <memory>
#include <vector>

using namespace ec2;

namespace test {
namespace {

class RestoreTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }

    // A server run as the package runs it (no administrator password configured) has
    // generated one; its operator gives it the system's administrator password so that it
    // joins. *generated: the generated file's content.
    static void giveSystemPassword(ClusterServer& server, QByteArray* generated)
    {
        QFile file(server.dataDir() + QStringLiteral("/initial-admin-password"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        *generated = file.readAll();
        server.setAdminPassword(QString::fromUtf8(generated->trimmed()));
        const ApiUserDataList users = QJson::deserialized<ApiUserDataList>(
            server.request("GET", QStringLiteral("ec2/getUsers")).body);
        const auto admin = std::find_if(users.begin(), users.end(),
            [](const ApiUserData& user) { return user.name == QLatin1String("admin"); });
        ASSERT_NE(admin, users.end());
        WmUserResource systemAdmin(*admin);
        systemAdmin.setPassword(kClusterPassword);
        systemAdmin.generateHash();
        ASSERT_EQ(200, server.request("POST", QStringLiteral("ec2/saveUser"),
            QJson::serialized(systemAdmin.toApiData())).status);
        server.setAdminPassword(kClusterPassword);
    }

    QTemporaryDir m_root;
};

// A change sent while the server restarts: refused with the reason (503), not served at
// all (the server is between its stop and its start), or answered 200 by the restarted
// server, which then keeps it.
TEST_F(RestoreTest, theServerRestartsOnItsAddressWithTheRestoredDataAndLosesNoAnsweredChange)
{
    ClusterServer a(m_root.path(), QStringLiteral("a"));
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    const QUrl url = a.url();
    const ApiCameraData before = clusterCamera(QStringLiteral("before"));
    ASSERT_TRUE(a.saveCamera(before));
    const HttpAnswer dump = a.request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    const ApiCameraData afterDump = clusterCamera(QStringLiteral("after-dump"));
    ASSERT_TRUE(a.saveCamera(afterDump));

    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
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
    ASSERT_EQ(3u, answered.size()) << a.log().toStdString();

    // The same process, on the same address, once.
    ASSERT_TRUE(a.waitForRestart(1)) << a.process().standardOutput().toStdString() << a.log().toStdString();
    EXPECT_EQ(1, a.process().outputLineCount("restarting"));
    EXPECT_EQ(url, a.url());
    EXPECT_TRUE(a.hasCamera(before.id));
    EXPECT_FALSE(a.hasCamera(afterDump.id));
    for (const ApiCameraData& camera: answered)
        EXPECT_TRUE(a.hasCamera(camera.id, camera.name)) << camera.name.toStdString();
    EXPECT_FALSE(QFile::exists(a.dataDir() + QStringLiteral("/ecs.sqlite.backup")));
    RecordProperty("refusedWhileRestarting", refused);

    // A stop signal still stops it for good.
    EXPECT_EQ(0, a.stop());
}

// Restore on A while writers change objects on every server, C cut off from A and B during
// the restore. B made a camera after the dump, which reached everyone. A restarts with its
// image; B refuses changes from the restore's notice on, then meets A, restarts and takes the
// system's data from it; C answers changes until it meets the restored system, then does the
// same and replays them. All three end on A's image, B's camera gone for good, and no change
// answered 200 after the restore lost.
TEST_F(RestoreTest, aRestoreOnOneServerRestoresTheSystemAndKeepsWhatWasAnsweredAfterIt)
{
    using namespace fault;
    FaultCluster cluster(m_root.path() + QStringLiteral("/cluster"), 3);
    ASSERT_TRUE(cluster.start());
    ClusterServer& a = cluster.server(0);
    ClusterServer& b = cluster.server(1);
    ClusterServer& c = cluster.server(2);
    const auto logs = [&]()
        {
            std::string text;
            for (int i = 0; i < 3; ++i)
                text += cluster.server(i).log().toStdString() + "\n-----\n";
            return text;
        };
    const ApiCameraData shared = clusterCamera(QStringLiteral("shared"));
    ASSERT_TRUE(a.saveCamera(shared));
    ASSERT_TRUE(waitFor([&]() { return b.hasCamera(shared.id) && c.hasCamera(shared.id); })) << logs();

    const HttpAnswer dump = a.request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    const ApiCameraData fromB = clusterCamera(QStringLiteral("made-on-b-after-the-dump"));
    ASSERT_TRUE(b.saveCamera(fromB));
    ASSERT_TRUE(waitFor([&]() { return a.hasCamera(fromB.id) && c.hasCamera(fromB.id); })) << logs();

    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<FaultWriter>> writers;
    for (int i = 0; i < 3; ++i)
    {
        FaultWriter::Options options;
        options.name = FaultCluster::name(i);
        options.server = [&cluster, i]() { return cluster.url(i); };
        options.password = kClusterPassword;
        options.objects = {FaultObject::camera(), FaultObject::camera(), FaultObject::layout()};
        options.seed = quint32(i + 1);
        options.clock = &clock;
        writers.push_back(std::make_unique<FaultWriter>(options));
        writers.back()->start();
    }
    for (TcpProxy* link: cluster.linksOf(2))
        link->partition();
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
    const qint64 restored = clock.elapsed();
    ASSERT_TRUE(a.waitForRestart(1)) << logs();
    ASSERT_TRUE(b.waitForRestart(1)) << logs();
    // A restarts once its notice has left on its links; whether B reads it before A's
    // restart cuts the link is up to the scheduler and the proxy between them. Either way B
    // takes the restored data when it meets A again, and every change it answered is kept
    // (the checks below).
    // C has answered changes meanwhile, not knowing of the restore.
    cluster.healLinks();
    ASSERT_TRUE(c.waitForRestart(1)) << logs();
    for (ClusterServer* other: {&b, &c})
    {
        EXPECT_TRUE(other->log().contains("has database restore time greater than current peer"));
        EXPECT_TRUE(other->log().contains("the system's data is taken from the peers"));
        EXPECT_TRUE(QFile::exists(other->dataDir() + QStringLiteral("/ecs.sqlite.before-resync")));
        EXPECT_FALSE(QFile::exists(other->dataDir() + QStringLiteral("/resync-pending")));
        EXPECT_TRUE(other->log().contains("the administrator's credentials are kept")) << logs();
        EXPECT_TRUE(other->log().contains("with the auth key the peers know")) << logs();
    }
    EXPECT_TRUE(c.log().contains("replayed onto the restored data")) << logs();
    for (const auto& writer: writers)
        writer->stop();

    const auto converged = [&]()
        {
            for (ClusterServer* server: {&a, &b, &c})
            {
                if (!server->hasCamera(shared.id) || server->hasCamera(fromB.id))
                    return false;
            }
            ServerState first;
            ServerState other;
            return cluster.state(0, &first) && cluster.state(1, &other)
                && stateDifferences(QStringLiteral("a"), first, QStringLiteral("b"), other).isEmpty()
                && cluster.state(2, &other)
                && stateDifferences(QStringLiteral("a"), first, QStringLiteral("c"), other).isEmpty();
        };
    ASSERT_TRUE(waitFor(converged, 60000)) << logs();

    // What was answered before the restore may be gone with it (it counts as unknown here);
    // what was answered after it, by more than the clocks may differ, must not be.
    std::vector<WriteRecord> writes;
    int answeredAfterOnC = 0;
    for (int i = 0; i < 3; ++i)
    {
        for (WriteRecord write: writers[size_t(i)]->records())
        {
            const bool after = write.sentMs > restored + kClockAgreementMs;
            if (!after)
                write.answeredMs = -1;
            else if (i == 2 && write.answeredMs >= 0)
                ++answeredAfterOnC;
            writes.push_back(write);
        }
    }
    EXPECT_LT(0, answeredAfterOnC) << "c answered changes while it did not know of the restore";
    WmHttpClient http;
    http.setUserName(QStringLiteral("admin"));
    http.setUserPassword(kClusterPassword);
    QMap<QString, QString> values;
    ASSERT_TRUE(readObjectValues(http, cluster.url(0), &values));
    int checked = 0;
    const QStringList lost = lostWrites(writes, values, &checked);
    EXPECT_TRUE(lost.isEmpty()) << lost.join(QLatin1Char('\n')).toStdString() << "\n" << logs();
    RecordProperty("answeredAfterTheRestoreAndChecked", checked);
    RecordProperty("answeredAfterTheRestoreAndLost", int(lost.size()));

    // Past a reconnection round: nothing brings the camera back, and nobody restarts again.
    QThread::msleep(6000);
    EXPECT_TRUE(converged()) << logs();
    for (ClusterServer* server: {&a, &b, &c})
        EXPECT_EQ(1, server->process().outputLineCount("restarting")) << logs();

    // Changes flow again, in every direction.
    const ApiCameraData later = clusterCamera(QStringLiteral("later"));
    ASSERT_TRUE(c.saveCamera(later));
    EXPECT_TRUE(waitFor([&]() { return a.hasCamera(later.id) && b.hasCamera(later.id); })) << logs();
}

// C runs without a configured administrator password, as the package runs it: its first
// start generated one, and its operator gave it the system's before it could join. A
// restore on A makes it move its database aside and start on an empty one: it keeps its
// server record, key and administrator over that, and rejoins by itself.
TEST_F(RestoreTest, aServerWithoutAConfiguredPasswordRejoinsAfterTakingARestoredSystem)
{
    ClusterServer a(m_root.path(), QStringLiteral("a"));
    ClusterServer c(m_root.path(), QStringLiteral("c"));
    const auto logs = [&]() { return a.log().toStdString() + "\n-----\n" + c.log().toStdString(); };
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    c.setEnvironment({{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QString()}});
    ASSERT_TRUE(c.start({&a})) << c.log().toStdString();
    QByteArray generated;
    ASSERT_NO_FATAL_FAILURE(giveSystemPassword(c, &generated));

    const ApiCameraData shared = clusterCamera(QStringLiteral("shared"));
    ASSERT_TRUE(a.saveCamera(shared));
    ASSERT_TRUE(waitFor([&]() { return c.hasCamera(shared.id); })) << logs();
    const HttpAnswer dump = a.request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    const QByteArray cRecordBefore = c.request("GET", QStringLiteral("ec2/getStreamHubs?id=") + c.id().toString()).body;

    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
    ASSERT_TRUE(a.waitForRestart(1)) << logs();
    ASSERT_TRUE(c.waitForRestart(1)) << logs();
    EXPECT_TRUE(c.log().contains("the administrator's credentials are kept")) << logs();
    EXPECT_TRUE(c.log().contains("with the auth key the peers know")) << logs();

    // Changes flow again; C logs in as before, by the system's administrator password, and
    // keeps its record, key included.
    const ApiCameraData later = clusterCamera(QStringLiteral("later"));
    ASSERT_TRUE(waitFor([&]() { return c.saveCamera(later); })) << logs();
    EXPECT_TRUE(waitFor([&]() { return a.hasCamera(later.id); })) << logs();
    const QByteArray cRecordAfter = c.request("GET", QStringLiteral("ec2/getStreamHubs?id=") + c.id().toString()).body;
    const ApiStreamHubDataList before = QJson::deserialized<ApiStreamHubDataList>(cRecordBefore);
    const ApiStreamHubDataList after = QJson::deserialized<ApiStreamHubDataList>(cRecordAfter);
    ASSERT_EQ(1u, before.size());
    ASSERT_EQ(1u, after.size());
    EXPECT_FALSE(after.front().authKey.isEmpty());
    EXPECT_EQ(before.front().authKey, after.front().authKey);
    const QByteArray sinceResync = c.log().mid(c.log().lastIndexOf("database was moved to"));
    EXPECT_FALSE(sinceResync.contains("refused: the peer takes neither")) << c.log().toStdString();
}

// B takes a restored system's data while two starts fail on the way: the first on a typo in
// its settings (after the database was moved aside, before anything opens it), the second on
// a crash directory it cannot use (after the replay, with its peer connected). The next start
// finishes the resync: every change B answered after the restore is kept, and B, run as the
// package runs it, keeps its key and its generated password through both.
TEST_F(RestoreTest, aStartThatFailsDuringAResyncLeavesTheResyncToTheNextStart)
{
    using namespace fault;
    FaultCluster cluster(m_root.path(), 2);
    ClusterServer& a = cluster.server(0);
    ClusterServer& b = cluster.server(1);
    const auto logs = [&]() { return a.log().toStdString() + "\n-----\n" + b.log().toStdString(); };
    const QString config = m_root.filePath(QStringLiteral("b.ini"));
    const auto writeConfig = [&config](const QByteArray& content)
        {
            QFile file(config);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
            file.close();
            ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        };
    ASSERT_NO_FATAL_FAILURE(writeConfig("[library]\n"));
    ASSERT_TRUE(cluster.restart(0)) << a.log().toStdString();
    b.setEnvironment({{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QString()}});
    b.setExtraArguments({QStringLiteral("--peer"), cluster.link(0, 1).url().toString(), QStringLiteral("--config"),
        config});
    ASSERT_TRUE(cluster.restart(1)) << b.log().toStdString();
    QByteArray generatedPassword;
    ASSERT_NO_FATAL_FAILURE(giveSystemPassword(b, &generatedPassword));
    const ApiCameraData shared = clusterCamera(QStringLiteral("shared"));
    ASSERT_TRUE(a.saveCamera(shared));
    ASSERT_TRUE(waitFor([&]() { return b.hasCamera(shared.id); })) << logs();
    const auto bRecord = [&](ClusterServer& server)
        {
            const ApiStreamHubDataList records = QJson::deserialized<ApiStreamHubDataList>(
                server.request("GET", QStringLiteral("ec2/getStreamHubs?id=") + b.id().toString()).body);
            return records.size() == 1 ? records.front() : ApiStreamHubData();
        };
    const ApiStreamHubData recordBefore = bRecord(b);
    ASSERT_FALSE(recordBefore.authKey.isEmpty());
    const HttpAnswer dump = a.request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);

    // Cut off from A, B answers changes after A's restore, not knowing of it.
    for (TcpProxy* link: cluster.linksOf(1))
        link->partition();
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
    ASSERT_TRUE(a.waitForRestart(1)) << logs();
    std::vector<ApiCameraData> answered;
    for (int i = 0; i < 3; ++i)
    {
        answered.push_back(clusterCamera(QStringLiteral("answered-by-b-%1").arg(i)));
        ASSERT_TRUE(b.saveCamera(answered.back())) << logs();
    }

    // It meets the restored system and restarts to take its data: that start fails on its settings.
    ASSERT_NO_FATAL_FAILURE(writeConfig("[library]\necMaxRecrodBytes=5\n"));
    cluster.healLinks();
    ASSERT_TRUE(waitFor([&]() { return !b.process().isRunning(); }, 60000)) << logs();
    EXPECT_EQ(1, b.process().waitForExit());
    EXPECT_EQ(1, b.process().outputLineCount("restarting")) << logs();
    EXPECT_TRUE(b.log().contains("unknown key 'ecMaxRecrodBytes'")) << logs();
    EXPECT_TRUE(QFile::exists(b.dataDir() + QStringLiteral("/resync-pending")));
    EXPECT_TRUE(QFile::exists(b.dataDir() + QStringLiteral("/ecs.sqlite.before-resync")));
    EXPECT_FALSE(QFile::exists(b.dataDir() + QStringLiteral("/ecs.sqlite")));

    // The settings mended, the next start fails once its peer has sent it data.
    ASSERT_NO_FATAL_FAILURE(writeConfig("[library]\n"));
    const QString crashes = b.dataDir() + QStringLiteral("/crashes");
    ASSERT_TRUE(QDir(crashes).removeRecursively());
    QFile blocking(crashes);
    ASSERT_TRUE(blocking.open(QIODevice::WriteOnly));
    blocking.close();
    EXPECT_FALSE(cluster.restart(1)) << logs();
    EXPECT_TRUE(b.log().contains("replayed onto the restored data")) << logs();
    EXPECT_TRUE(b.log().contains("the crash directory")) << logs();
    EXPECT_TRUE(QFile::exists(b.dataDir() + QStringLiteral("/resync-pending")));
    EXPECT_FALSE(QFile::exists(b.dataDir() + QStringLiteral("/ecs.sqlite")));

    // Then it starts right, and finishes the resync.
    ASSERT_TRUE(QFile::remove(crashes));
    ASSERT_TRUE(cluster.restart(1)) << logs();
    EXPECT_TRUE(b.log().contains("did not finish: the system's data is taken again")) << logs();
    EXPECT_TRUE(b.log().contains("the administrator's credentials are kept")) << logs();
    EXPECT_FALSE(QFile::exists(b.dataDir() + QStringLiteral("/resync-pending")));
    for (const ApiCameraData& camera: answered)
    {
        EXPECT_TRUE(waitFor([&]() { return a.hasCamera(camera.id) && b.hasCamera(camera.id); }))
            << camera.name.toStdString() << logs();
    }
    QFile kept(b.dataDir() + QStringLiteral("/initial-admin-password"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(generatedPassword, kept.readAll());
    EXPECT_EQ(recordBefore.authKey, bRecord(a).authKey);
    EXPECT_EQ(recordBefore.authKey, bRecord(b).authKey);
    // Changes flow again both ways.
    const ApiCameraData later = clusterCamera(QStringLiteral("later"));
    ASSERT_TRUE(waitFor([&]() { return b.saveCamera(later); })) << logs();
    EXPECT_TRUE(waitFor([&]() { return a.hasCamera(later.id); })) << logs();
    const ApiCameraData fromA = clusterCamera(QStringLiteral("from-a"));
    ASSERT_TRUE(a.saveCamera(fromA));
    EXPECT_TRUE(waitFor([&]() { return b.hasCamera(fromA.id); })) << logs();
}

// A database moved aside with no resync pending (a start of an older version deleted the
// marker and failed, or the replay could not apply a change): the start says which changes made
// after the restore the database lacks and what to do, and doing it takes them back.
TEST_F(RestoreTest, aMovedAsideDatabaseWithChangesTheDatabaseLacksIsReportedWithWhatToDo)
{
    ClusterServer server(m_root.path(), QStringLiteral("s"));
    ASSERT_TRUE(server.start({})) << server.log().toStdString();
    std::vector<ApiCameraData> made;
    for (int i = 0; i < 2; ++i)
    {
        made.push_back(clusterCamera(QStringLiteral("made-%1").arg(i)));
        ASSERT_TRUE(server.saveCamera(made.back()));
    }
    ASSERT_EQ(0, server.stop());
    const QDir data(server.dataDir());
    const auto writeFile = [](const QString& path, const QByteArray& content)
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
        };
    // As such a start left it: the system restored before these changes, the database moved
    // aside, a new one begun by the next start, and no marker.
    ASSERT_NO_FATAL_FAILURE(writeFile(data.filePath(QStringLiteral("system-identity-time")), "1\n"));
    for (const char* suffix: {"", "-wal", "-shm"})
    {
        const QString file = data.filePath(QStringLiteral("ecs.sqlite") + QLatin1String(suffix));
        if (QFile::exists(file))
        {
            ASSERT_TRUE(QFile::rename(file, data.filePath(QStringLiteral("ecs.sqlite.before-resync") + QLatin1String(suffix))));
        }
    }
    const QByteArray lacking = "changes made here after the restore at 1 that the database lacks";
    ASSERT_TRUE(server.start({})) << server.log().toStdString();
    EXPECT_TRUE(server.log().contains(lacking)) << server.log().toStdString();
    EXPECT_TRUE(server.log().contains("write an empty file " + data.filePath(QStringLiteral("resync-pending")).toUtf8()))
        << server.log().toStdString();
    EXPECT_FALSE(server.hasCamera(made.front().id));

    // What it says: the database out of the way, an empty marker, a start.
    ASSERT_EQ(0, server.stop());
    const QDir away(m_root.filePath(QStringLiteral("away")));
    ASSERT_TRUE(QDir().mkpath(away.path()));
    for (const char* suffix: {"", "-wal", "-shm"})
    {
        const QString file = data.filePath(QStringLiteral("ecs.sqlite") + QLatin1String(suffix));
        if (QFile::exists(file))
        {
            ASSERT_TRUE(QFile::rename(file, away.filePath(QStringLiteral("ecs.sqlite") + QLatin1String(suffix))));
        }
    }
    ASSERT_NO_FATAL_FAILURE(writeFile(data.filePath(QStringLiteral("resync-pending")), QByteArray()));
    ASSERT_TRUE(server.start({})) << server.log().toStdString();
    EXPECT_TRUE(server.log().contains("replayed onto the restored data")) << server.log().toStdString();
    for (const ApiCameraData& camera: made)
        EXPECT_TRUE(server.hasCamera(camera.id, camera.name)) << camera.name.toStdString();
    EXPECT_FALSE(QFile::exists(data.filePath(QStringLiteral("resync-pending"))));
    // Nothing is lacking any more: the next start says nothing of the copy.
    ASSERT_EQ(0, server.stop());
    ASSERT_TRUE(server.start({})) << server.log().toStdString();
    EXPECT_FALSE(server.log().contains("that the database lacks")) << server.log().toStdString();
}

// A's restore notice reaches B before A restarts, and B refuses changes. A then stays down:
// B's gate opens again by itself within the bound its settings give, and says so; a change
// B answers after that is kept when B takes the restored data, once A is back.
TEST_F(RestoreTest, aRestoredServerThatStaysDownKeepsItsPeersGatesClosedForABoundedTime)
{
    constexpr int kGateMs = 3000;
    ClusterServer a(m_root.path(), QStringLiteral("a"));
    ClusterServer b(m_root.path(), QStringLiteral("b"));
    const auto logs = [&]() { return a.log().toStdString() + "\n-----\n" + b.log().toStdString(); };
    const QString config = m_root.filePath(QStringLiteral("gate.ini"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("restoreGateTimeoutMs=" + QByteArray::number(kGateMs) + "\n");
    file.close();
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    // B reaches A at one address across A's restarts.
    fault::TcpProxy toA(quint16(a.url().port()));
    b.setExtraArguments({QStringLiteral("--peer"), toA.url().toString(), QStringLiteral("--config"), config});
    ASSERT_TRUE(b.start({})) << b.log().toStdString();
    const ApiCameraData shared = clusterCamera(QStringLiteral("shared"));
    ASSERT_TRUE(a.saveCamera(shared));
    ASSERT_TRUE(waitFor([&]() { return b.hasCamera(shared.id); })) << logs();
    const HttpAnswer dump = a.request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);

    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
    ASSERT_TRUE(waitFor([&]() { return b.log().contains("restored its database: changes are refused"); }))
        << logs();
    ASSERT_EQ(0, a.stop()) << logs();

    // Open again within the bound (and the bus's tick), said once; a change is taken.
    const ApiCameraData whileDown = clusterCamera(QStringLiteral("while-a-is-down"));
    ASSERT_TRUE(waitFor([&]() { return b.saveCamera(whileDown); }, 60000)) << logs();
    EXPECT_EQ(1, b.log().count("Changes are taken again: the restored data of server")) << logs();

    // A comes back with its restored data; B takes it, and keeps what it answered meanwhile.
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    toA.setTarget(quint16(a.url().port()));
    ASSERT_TRUE(b.waitForRestart(1)) << logs();
    EXPECT_TRUE(waitFor([&]() { return a.hasCamera(whileDown.id) && b.hasCamera(whileDown.id); })) << logs();
    // B serves once it replayed its own change; the system's data may still be on its way.
    EXPECT_TRUE(waitFor([&]() { return b.hasCamera(shared.id); })) << logs();
}

} // namespace
} // namespace test
