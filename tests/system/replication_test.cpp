// Several real servers joined by --peer into one system on 127.0.0.1: a change made on
// any of them reaches the others' tables and logs, directly or through a server in
// between, and a server that was away catches up when it comes back.
#include "cluster_server.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace ec2;

namespace test {
namespace {

const auto makeCamera = &clusterCamera;

using Server = ClusterServer;

// Holds three servers under one temporary root and starts none of them. Each test builds its own
// topology through the peer lists it passes to start().
class ReplicationTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so a() to c() are not used on
        // an empty vector.
        ASSERT_TRUE(m_root.isValid());
        for (const char* name: {"a", "b", "c"})
            m_servers.push_back(std::make_unique<Server>(m_root.path(), QLatin1String(name)));
    }

    void TearDown() override
    {
        // Also runs for servers a test never started or has already stopped, as C is in the
        // two-server tests.
        for (auto& server: m_servers)
            server->stop();
    }

    // The index follows the order of names in SetUp: "a" is 0, "b" is 1, "c" is 2.
    Server& a() { return *m_servers[0]; }
    Server& b() { return *m_servers[1]; }
    Server& c() { return *m_servers[2]; }

    // Every server has every other as a peer (each connection is made once, from the later one).
    void startMesh()
    {
        // Each start names servers that are already up, so the order A, B, C matters: A takes no
        // peers, B dials A, and C dials both.
        ASSERT_TRUE(a().start({})) << a().log().toStdString();
        ASSERT_TRUE(b().start({&a()})) << b().log().toStdString();
        ASSERT_TRUE(c().start({&a(), &b()})) << c().log().toStdString();
    }

    // Compares the logs row by row in order, so the same rows in another order count as different.
    // The two logs are fetched one after the other and a change may land in between, which is why
    // callers poll this through waitFor.
    bool logsEqual(Server& x, Server& y)
    {
        const ApiTransactionDataList left = x.transactionLog();
        const ApiTransactionDataList right = y.transactionLog();
        // Equal sizes also keep right[i] in range in the loop below.
        if (left.size() != right.size())
            return false;
        for (size_t i = 0; i < left.size(); ++i)
        {
            if (left[i].tranGuid != right[i].tranGuid || !(left[i].tran == right[i].tran))
                return false;
        }
        return true;
    }

    // Declared before m_servers, so it is destroyed after them: the servers are gone before their
    // directory is removed.
    QTemporaryDir m_root;
    std::vector<std::unique_ptr<Server>> m_servers;
};

TEST_F(ReplicationTest, aChangeSavedOnOneServerReachesTheOthersWithItsStamp)
{
    startMesh();
    const ApiCameraData camera = makeCamera(QStringLiteral("gate"));
    ASSERT_TRUE(a().saveCamera(camera));
    // Both tables must show the camera before the logs are read, because the loop below reads each
    // log once without waiting.
    EXPECT_TRUE(waitFor([&]() { return b().hasCamera(camera.id) && c().hasCamera(camera.id); }))
        << b().log().toStdString() << c().log().toStdString();

    // The log rows on B and C carry A's stamp: A's id and the sequence A gave it.
    const WmUuid aId = a().id();
    for (Server* server: {&b(), &c()})
    {
        const ApiTransactionDataList rows = server->transactionLog();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const ApiTransactionData& r)
            {
                // Matching peerID to A's id shows that the receiving server kept the originator
                // instead of entering itself.
                return r.tran.command == ApiCommand::saveCamera && r.tran.peerID == aId;
            });
        EXPECT_NE(rows.end(), row);
    }
    EXPECT_TRUE(waitFor([&]() { return logsEqual(a(), b()) && logsEqual(a(), c()); }));
}

TEST_F(ReplicationTest, aChangeCrossesAServerInTheMiddleOfALine)
{
    // A - B - C: A and C never connect.
    ASSERT_TRUE(a().start({}));
    ASSERT_TRUE(b().start({&a()}));
    // C names B alone, so a change from A can reach C through B and in no other way; the same
    // holds for the way back.
    ASSERT_TRUE(c().start({&b()}));
    const ApiCameraData fromA = makeCamera(QStringLiteral("from-a"));
    const ApiCameraData fromC = makeCamera(QStringLiteral("from-c"));
    ASSERT_TRUE(a().saveCamera(fromA));
    ASSERT_TRUE(c().saveCamera(fromC));
    EXPECT_TRUE(waitFor([&]() { return c().hasCamera(fromA.id) && a().hasCamera(fromC.id); }))
        << a().log().toStdString() << b().log().toStdString() << c().log().toStdString();
    // No wait is needed here: both ends already have the other's camera, and it had to pass
    // through B.
    EXPECT_TRUE(b().hasCamera(fromA.id));
    EXPECT_TRUE(b().hasCamera(fromC.id));
}

TEST_F(ReplicationTest, aServerThatWasAwayCatchesUpOnRestart)
{
    startMesh();
    // Starting from equal logs means that what B lacks later is what was changed while it was
    // away.
    ASSERT_TRUE(waitFor([&]() { return logsEqual(a(), b()) && logsEqual(a(), c()); }));
    ASSERT_EQ(0, b().stop());
    // Enough changes that B applies the replayed ones in batches, some of A's cameras
    // changed again on C meanwhile (only the newer may stay).
    constexpr int kAway = 120;
    std::vector<WmUuid> made;
    for (int i = 0; i < kAway; ++i)
    {
        const ApiCameraData onA = makeCamera(QStringLiteral("a-%1").arg(i));
        const ApiCameraData onC = makeCamera(QStringLiteral("c-%1").arg(i));
        ASSERT_TRUE(a().saveCamera(onA));
        ASSERT_TRUE(c().saveCamera(onC));
        made.push_back(onA.id);
        made.push_back(onC.id);
        // True for i = 0, 10, ... 110, so 12 cameras are renamed. With 120 saves on A and 120 on
        // C, B misses 252 changes to 240 cameras.
        if (i % 10 == 0)
        {
            ApiCameraData renamed = onA;
            renamed.name = QStringLiteral("renamed on c %1").arg(i);
            // C must hold A's camera before renaming it, so the rename is a later change to a
            // known object and does not race with the first save.
            ASSERT_TRUE(waitFor([&]() { return c().hasCamera(onA.id); }));
            ASSERT_TRUE(c().saveCamera(renamed));
        }
    }
    ASSERT_TRUE(b().start({&a(), &c()})) << b().log().toStdString();
    EXPECT_TRUE(waitFor([&]()
        {
            return std::all_of(made.begin(), made.end(), [&](const WmUuid& id) { return b().hasCamera(id); });
        })) << b().log().toStdString();
    EXPECT_TRUE(waitFor([&]() { return logsEqual(a(), b()) && logsEqual(a(), c()); }));
    // The id check above would pass with an old name; comparing the full contents shows whether
    // the renamed cameras ended the same on all three.
    EXPECT_TRUE(waitFor([&]() { return a().fullInfo() == b().fullInfo() && a().fullInfo() == c().fullInfo(); }));
}

TEST_F(ReplicationTest, theSameObjectChangedOnTwoServersApartEndsAsTheNewerEverywhere)
{
    ASSERT_TRUE(a().start({}));
    ASSERT_TRUE(b().start({&a()}));
    ApiCameraData camera = makeCamera(QStringLiteral("first"));
    ASSERT_TRUE(a().saveCamera(camera));
    ASSERT_TRUE(waitFor([&]() { return b().hasCamera(camera.id); }));
    ASSERT_EQ(0, b().stop());

    // Both copies keep camera.id, so the two edits compete for one object.
    ApiCameraData onB = camera;
    onB.name = QStringLiteral("older-on-b");
    ApiCameraData onA = camera;
    onA.name = QStringLiteral("newer-on-a");
    // B changes it first (alone, with only its own database), then A later.
    ASSERT_TRUE(b().start({}));
    ASSERT_TRUE(b().saveCamera(onB));
    ASSERT_EQ(0, b().stop());
    // Puts a clear gap between the two changes, so that A's is the later one by the clock.
    QThread::msleep(20);
    ASSERT_TRUE(a().saveCamera(onA));

    ASSERT_TRUE(b().start({&a()}));
    // Checks both sides by name: B has to replace its own edit, and A must not take B's older one
    // when they connect.
    EXPECT_TRUE(waitFor([&]() { return b().hasCamera(camera.id, onA.name) && a().hasCamera(camera.id, onA.name); }))
        << b().log().toStdString();
}

TEST_F(ReplicationTest, aServerKilledDuringAStreamOfChangesConvergesAfterRestart)
{
    startMesh();
    std::vector<WmUuid> acknowledged;
    for (int i = 0; i < 30; ++i)
    {
        // Saves 0 to 9 run with B up and 10 to 29 without it. Nothing waits before the kill, so B
        // may also lack some of the first ten.
        if (i == 10)
            b().kill();
        const ApiCameraData camera = makeCamera(QStringLiteral("s-%1").arg(i));
        // A save that was refused promises nothing, so just the accepted ids are expected on B and
        // C later.
        if (a().saveCamera(camera))
            acknowledged.push_back(camera.id);
    }
    ASSERT_TRUE(b().start({&a(), &c()})) << b().log().toStdString();
    for (Server* server: {&b(), &c()})
    {
        EXPECT_TRUE(waitFor([&]()
            {
                return std::all_of(acknowledged.begin(), acknowledged.end(),
                    [&](const WmUuid& id) { return server->hasCamera(id); });
            }));
    }
    EXPECT_TRUE(waitFor([&]() { return logsEqual(a(), b()) && logsEqual(a(), c()); }));
}

TEST_F(ReplicationTest, aPeerOfAnotherSystemIsRefused)
{
    ASSERT_TRUE(a().start({}));
    ASSERT_TRUE(b().start({&a()}, QStringLiteral("another-system")));
    const ApiCameraData camera = makeCamera(QStringLiteral("kept-apart"));
    ASSERT_TRUE(b().saveCamera(camera));
    // An absence cannot be polled for, so the test gives the change three seconds to cross. With a
    // much shorter wait the check below would pass without showing anything.
    QThread::msleep(3000);
    EXPECT_FALSE(a().hasCamera(camera.id));
}

} // namespace
} // namespace test
