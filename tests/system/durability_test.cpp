// Committed changes outlive the process: after a clean restart every record and log row is
// there, and a SIGTERM in the middle of concurrent updates loses none that was answered.
#include "system_fixture.h"

#include <QtCore/QDir>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace test {
namespace {

using namespace ec2;

class DurabilityTest: public SystemTest {};

TEST_F(DurabilityTest, restartFindsEveryCommittedChange)
{
    ApiCameraDataList cameras;
    for (int i = 0; i < 5; ++i)
    {
        cameras.push_back(camera(QStringLiteral("camera %1").arg(i)));
        ASSERT_EQ(200, postJson(ApiCommand::saveCamera, cameras.back()).status);
    }
    ApiLayoutData layout;
    layout.id = WmUuid::createUuid();
    layout.name = QStringLiteral("wall");
    ASSERT_EQ(200, postJson(ApiCommand::saveLayouts, ApiLayoutDataList{layout}).status);
    const ApiUserData user = addUser(QStringLiteral("keeper"), QStringLiteral("keeper pw"));
    ASSERT_EQ(200, postJson(ApiCommand::removeResource, ApiIdData(cameras[2].id)).status);
    cameras.erase(cameras.begin() + 2);
    ApiResourceParamWithRefData param;
    param.resourceId = cameras[0].id;
    param.name = QStringLiteral("fps");
    param.value = QStringLiteral("25");
    ASSERT_EQ(200, postJson(ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{param}).status);

    const auto logBefore = query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog"));
    const auto usersBefore = query<ApiUserDataList>(QStringLiteral("ec2/getUsers"));
    ASSERT_EQ(0, stopServer());
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();

    auto camerasAfter = query<ApiCameraDataList>(QStringLiteral("ec2/getCameras"));
    std::sort(camerasAfter.begin(), camerasAfter.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(cameras, camerasAfter);
    const auto layouts = query<ApiLayoutDataList>(QStringLiteral("ec2/getLayouts"));
    ASSERT_EQ(1u, layouts.size());
    EXPECT_EQ(QStringLiteral("wall"), layouts[0].name);
    EXPECT_EQ(usersBefore, query<ApiUserDataList>(QStringLiteral("ec2/getUsers")));
    const auto params = query<ApiResourceParamWithRefDataList>(QStringLiteral("ec2/getResourceParams?id=")
        + param.resourceId.toString());
    ASSERT_EQ(1u, params.size());
    EXPECT_EQ(QStringLiteral("25"), params[0].value);
    EXPECT_EQ(logBefore, query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")));
    // The user still logs in.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), user.name).status);
}

TEST_F(DurabilityTest, objectsOfAnEarlierRunAreKnownToTheAuditTrail)
{
    const ApiCameraData door = camera(QStringLiteral("front door"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, door).status);
    ASSERT_EQ(0, stopServer());
    const QString config = QDir(dataDir()).filePath(QStringLiteral("../audit.ini"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("logLevel=0:6\n");
    file.close();
    ASSERT_TRUE(startServer({QStringLiteral("--config"), config})) << server().standardError().toStdString();

    ASSERT_EQ(200, postJson(ApiCommand::removeResource, ApiIdData(door.id)).status);
    ASSERT_EQ(0, stopServer());
    const QByteArray log = server().standardError();
    EXPECT_TRUE(log.contains("type 0x2000")) << log.toStdString();
    EXPECT_TRUE(log.contains("description \"front door (")) << log.toStdString();
}

TEST_F(DurabilityTest, sigtermLosesNoAnsweredChange)
{
    const QUrl base = server().url();
    std::mutex mutex;
    std::set<WmUuid> answered;
    std::atomic<bool> stop{false};
    std::atomic<int> posts{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
    {
        writers.emplace_back(
            [&, t]()
            {
                WmHttpClient http;
                http.setUserName(QStringLiteral("admin"));
                http.setUserPassword(kAdminPassword);
                http.setResponseReadTimeoutMs(10000);
                for (int i = 0; !stop; ++i)
                {
                    const ApiCameraData record = camera(QStringLiteral("w%1-%2").arg(t).arg(i));
                    const bool got = http.doPost(QUrl(base.toString() + QStringLiteral("/ec2/saveCamera")),
                        "application/json", QJson::serialized(record));
                    if (!got)
                        return; // the server has gone
                    ++posts;
                    if (http.statusCode() == 200)
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        answered.insert(record.id);
                    }
                }
            });
    }
    while (posts < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server().terminate();
    const int exitCode = server().waitForExit();
    stop = true;
    for (std::thread& writer: writers)
        writer.join();
    EXPECT_EQ(0, exitCode) << server().standardError().toStdString();
    ASSERT_GE(answered.size(), 100u);
    // No journal left behind: the database was closed.
    EXPECT_FALSE(QFile::exists(QDir(dataDir()).filePath(QStringLiteral("ecs.sqlite-wal"))));

    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    std::set<WmUuid> stored;
    for (const ApiCameraData& record: query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")))
        stored.insert(record.id);
    for (const WmUuid& id: answered)
        EXPECT_EQ(1u, stored.count(id)) << id.toString().toStdString();
}

} // namespace
} // namespace test
