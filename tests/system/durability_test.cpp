// Committed changes outlive the process: after a clean restart every record and log row is
// there (also of a burst of concurrent saves, every one answered), and a SIGTERM or a SIGKILL in the middle of concurrent updates (which the server
// commits in groups) loses none that was answered.
#include "system_fixture.h"

#include <QtCore/QDir>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace test {
namespace {

using namespace ec2;

// Adds to the system fixture the check that the tests with concurrent writers share. It works in
// one direction: an answered id must be stored, but a stored camera nobody saw answered is
// accepted, because a save can be committed and the server die before its reply arrives.
class DurabilityTest: public SystemTest
{
protected:
    // After a restart: every camera whose save was answered 200 is stored.
    void expectEveryAnsweredCameraStored(const std::set<WmUuid>& answered)
    {
        std::set<WmUuid> stored;
        for (const ApiCameraData& record: query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")))
            stored.insert(record.id);
        for (const WmUuid& id: answered)
            EXPECT_EQ(1u, stored.count(id)) << id.toString().toStdString();
    }
};

// Makes changes of several kinds, restarts and compares. Cameras are checked against the local
// copies that were posted, users and log against the server's own answers from before the stop.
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
    // The removal makes the restart prove that a deleted camera stays deleted too. The id is read
    // here, before the erase on the next line shifts the later elements down.
    ASSERT_EQ(200, postJson(ApiCommand::removeResource, ApiIdData(cameras[2].id)).status);
    cameras.erase(cameras.begin() + 2);
    ApiResourceParamWithRefData param;
    param.resourceId = cameras[0].id;
    param.name = QStringLiteral("fps");
    param.value = QStringLiteral("25");
    ASSERT_EQ(200, postJson(ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{param}).status);

    // Both snapshots must come after the last change and before the stop, or the comparisons below
    // would report one of the test's own changes.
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
    // The restart serves on another port, so the server's own record is saved anew (its
    // one row stamped again); every other row is as it was.
    const auto withoutOwnRecord = [](ApiTransactionDataList rows)
        {
            // remove_if keeps the remaining rows in their order, so comparing the two logs still
            // checks order. The count has to be taken before the erase, which invalidates
            // ownRecord.
            const auto ownRecord = std::remove_if(rows.begin(), rows.end(),
                [](const ApiTransactionData& row) { return row.tran.command == ApiCommand::saveStreamHub; });
            EXPECT_EQ(1, std::distance(ownRecord, rows.end()));
            rows.erase(ownRecord, rows.end());
            return rows;
        };
    EXPECT_EQ(withoutOwnRecord(logBefore),
        withoutOwnRecord(query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog"))));
    // The user still logs in.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), user.name).status);
}

// The camera is saved in one run and removed in the next, and the removal request carries just its
// id, so the name in the second run's log has to come from what was stored.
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

// Writers post new cameras until the server goes; the ids of those answered 200.
class AnsweredWrites
{
public:
    using MakeCamera = std::function<ApiCameraData(const QString&)>;

    // Each thread starts as soon as it is added. base, t and makeCamera are captured by value
    // because the threads outlive the constructor's arguments; through this they share the stop
    // flag, the counter and the answered set, so the object must stay in place until join().
    AnsweredWrites(const QUrl& base, int connections, MakeCamera makeCamera)
    {
        for (int t = 0; t < connections; ++t)
        {
            m_writers.emplace_back(
                [this, base, t, makeCamera]()
                {
                    WmHttpClient http;
                    http.setUserName(QStringLiteral("admin"));
                    http.setUserPassword(kAdminPassword);
                    http.setResponseReadTimeoutMs(10000);
                    for (int i = 0; !m_stop; ++i)
                    {
                        const ApiCameraData record = makeCamera(QStringLiteral("w%1-%2").arg(t).arg(i));
                        const bool got = http.doPost(QUrl(base.toString() + QStringLiteral("/ec2/saveCamera")),
                            "application/json", QJson::serialized(record));
                        // A post without an answer proves nothing about its record, which may or
                        // may not be stored, so its id is left out.
                        if (!got)
                            return; // the server has gone
                        // Counts answers of whatever status, while m_answered takes just the 200s;
                        // so the tests check the size of the answered set as well.
                        ++m_posts;
                        if (http.statusCode() == 200)
                        {
                            std::lock_guard<std::mutex> lock(m_mutex);
                            m_answered.insert(record.id);
                        }
                    }
                });
        }
    }

    // A failed ASSERT can leave a test before its own join(); destroying a std::thread that is
    // still joinable would terminate the test program.
    ~AnsweredWrites() { join(); }

    // Returns with the writers still posting, which is how the tests get the signal into the
    // middle of the load. Call it while the server answers, since the count rises with answers
    // alone.
    void waitForPosts(int count)
    {
        while (m_posts < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Can be called twice, as by a test and then the destructor: joined threads are skipped.
    // Writers look at the flag between posts, so this waits for a post in progress to be answered
    // or to fail.
    std::set<WmUuid> join()
    {
        m_stop = true;
        for (std::thread& writer: m_writers)
        {
            if (writer.joinable())
                writer.join();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered;
    }

private:
    std::mutex m_mutex;
    std::set<WmUuid> m_answered;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_posts{0};
    std::vector<std::thread> m_writers;
};

TEST_F(DurabilityTest, aBurstOfConcurrentSavesIsAnsweredWholeAndDurable)
{
    // Many connections at once, each with several saves in a row: the saves share group
    // commits, and each is answered only from its own commit's completion.
    constexpr int kConnections = 24;
    constexpr int kPerConnection = 10;
    std::mutex mutex;
    std::set<WmUuid> answered;
    std::vector<int> statuses;
    std::vector<std::thread> writers;
    const QUrl base = server().url();
    for (int t = 0; t < kConnections; ++t)
    {
        writers.emplace_back(
            [&, t]()
            {
                WmHttpClient http;
                http.setUserName(QStringLiteral("admin"));
                http.setUserPassword(kAdminPassword);
                http.setResponseReadTimeoutMs(30000);
                for (int i = 0; i < kPerConnection; ++i)
                {
                    const ApiCameraData record = camera(QStringLiteral("burst %1-%2").arg(t).arg(i));
                    const bool got = http.doPost(QUrl(base.toString() + QStringLiteral("/ec2/saveCamera")),
                        "application/json", QJson::serialized(record));
                    // Locked after the post has returned; held around it, the lock would let one
                    // request run at a time and there would be no burst.
                    std::lock_guard<std::mutex> lock(mutex);
                    // A request without an answer is recorded as -1, so it shows as a mismatch in
                    // the comparison with 240 times 200.
                    statuses.push_back(got ? http.statusCode() : -1);
                    if (got && http.statusCode() == 200)
                        answered.insert(record.id);
                }
            });
    }
    for (std::thread& writer: writers)
        writer.join();
    EXPECT_EQ(std::vector<int>(kConnections * kPerConnection, 200), statuses);
    // A set of 240 ids also shows that no two cameras shared an id, which the counts further down
    // rely on.
    ASSERT_EQ(size_t(kConnections * kPerConnection), answered.size());

    ASSERT_EQ(0, stopServer());
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    expectEveryAnsweredCameraStored(answered);
    // Each answered save has its log row, under a sequence of its own.
    std::set<WmUuid> logged;
    std::set<qint32> sequences;
    for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
    {
        if (row.tran.command != ApiCommand::saveCamera)
            continue;
        logged.insert(row.tranGuid);
        sequences.insert(row.tran.persistentInfo.sequence);
    }
    EXPECT_EQ(answered, logged);
    // The set drops duplicates: two saves under one sequence would leave 239 here against 240
    // answered.
    EXPECT_EQ(answered.size(), sequences.size());
}

TEST_F(DurabilityTest, sigtermLosesNoAnsweredChange)
{
    AnsweredWrites writes(server().url(), 8, [](const QString& name) { return camera(name); });
    writes.waitForPosts(200);
    server().terminate();
    // Waits for the exit before join() stops the writers, so posts keep arriving during the
    // shutdown.
    const int exitCode = server().waitForExit();
    const std::set<WmUuid> answered = writes.join();
    EXPECT_EQ(0, exitCode) << server().standardError().toStdString();
    // Keeps the test from passing on a handful of saves: at least 100 of the 200 or more answered
    // posts must have got a 200.
    ASSERT_GE(answered.size(), 100u);
    // No journal left behind: the database was closed.
    EXPECT_FALSE(QFile::exists(QDir(dataDir()).filePath(QStringLiteral("ecs.sqlite-wal"))));

    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    expectEveryAnsweredCameraStored(answered);
}

TEST_F(DurabilityTest, sigkillUnderSixteenWritersLosesNoAnsweredChange)
{
    AnsweredWrites writes(server().url(), 16, [](const QString& name) { return camera(name); });
    writes.waitForPosts(400);
    server().kill();
    // The exit code is ignored, since a killed process does not end with a clean one; the wait
    // makes sure it is gone before the restart.
    server().waitForExit();
    const std::set<WmUuid> answered = writes.join();
    ASSERT_GE(answered.size(), 200u);

    // The next start recovers the write-ahead log: every answered camera is there, with its
    // log row.
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    expectEveryAnsweredCameraStored(answered);
    std::set<WmUuid> logged;
    for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
        logged.insert(row.tranGuid);
    // Checked one way, unlike the burst test: a save committed just before the kill may have a log
    // row though its answer never came. The rows are not filtered by command, so ids from other
    // changes may be in the set as well.
    for (const WmUuid& id: answered)
        EXPECT_EQ(1u, logged.count(id)) << id.toString().toStdString();
}

} // namespace
} // namespace test
