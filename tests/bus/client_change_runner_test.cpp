// Changes of clients' transaction connections run in their users' turns over a real
// database: a user's flood neither stands before another user's change nor holds both
// threads, a change under way holds no thread at all, a user has a bound of queued
// changes, and a user who is not an administrator sends no list longer than one update
// may carry.
#include "bus/client_change_runner.h"

#include "query/query_processor_fixture.h"
#include "support/test_gate.h"
#include "support/test_support.h"

#include <atomic>
#include <set>
#include <vector>

using namespace ec2;

namespace {

WmAuthSession sessionOf(const char* name, bool isAdmin)
{
    WmAuthSession session;
    session.userId = WmUuid::fromArbitraryData(QByteArray("user ") + name);
    session.userName = QString::fromLatin1(name);
    session.isAdmin = isAdmin;
    return session;
}

class ClientChangeRunnerTest: public test::QueryProcessorTest
{
protected:
    void SetUp() override
    {
        test::QueryProcessorTest::SetUp();
        m_savedLimits = ServerQueryProcessor::batcher().limits();
    }

    void TearDown() override
    {
        runner.stop();
        ServerQueryProcessor::batcher().setLimits(m_savedLimits);
        test::QueryProcessorTest::TearDown();
    }

    // A camera save of client `client` of that user; done() counts.
    bool saveCamera(const WmAuthSession& session, int n)
    {
        const WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, test::numberedCamera(n));
        return runner.run<ApiCameraData>(tran, session, WmUuid::fromArbitraryData("client"),
            [](const WmTransaction<ApiCameraData>&) {}, [this]() { ++done; });
    }

    WmClientChangeRunner runner;
    std::atomic<int> done{0};

private:
    WmUpdateBatcher::Limits m_savedLimits;
};

} // namespace

TEST_F(ClientChangeRunnerTest, AnotherUsersChangeGoesBeforeTheRestOfAFlood)
{
    WmUpdateBatcher::Limits limits = ServerQueryProcessor::batcher().limits();
    limits.maxQueuedPerUser = 3;
    ServerQueryProcessor::batcher().setLimits(limits);
    // The flood's first change holds in its send until the rest is queued.
    test::Gate gate;
    const WmUuid first = test::numberedCamera(0).id;
    bus->onSend = [&](const test::SentTransaction& sent)
        {
            if (sent.params<ApiCameraData>().id == first)
                gate.pass();
        };
    const WmAuthSession flooder = sessionOf("flooder", /*isAdmin*/ true);
    const WmAuthSession other = sessionOf("other", /*isAdmin*/ true);
    ASSERT_TRUE(saveCamera(flooder, 0));
    ASSERT_TRUE(gate.waitEntered(1));
    // Queued while the first runs: three fit, the others are dropped.
    std::vector<bool> accepted;
    for (int n = 1; n <= 5; ++n)
        accepted.push_back(saveCamera(flooder, n));
    EXPECT_EQ(accepted, std::vector<bool>({true, true, true, false, false}));
    EXPECT_EQ(runner.queuedCount(flooder.userId), 3);
    const quint64 commitsBefore = ServerQueryProcessor::batcher().commitCount();
    ASSERT_TRUE(saveCamera(other, 10));
    // The runner's free thread takes it while the flood's first is sending: it reaches the
    // commit queue (or is committed) before the flood's next may start.
    ASSERT_TRUE(test::waitFor([&]()
        {
            return ServerQueryProcessor::batcher().queuedCount(other.userId) == 1
                || ServerQueryProcessor::batcher().commitCount() > commitsBefore;
        }));
    gate.release();
    ASSERT_TRUE(test::waitFor([&]() { return done == 5; }));

    // The other user's change ran on the thread the flood left free: it went next.
    std::vector<WmUuid> ids;
    for (const test::SentTransaction& sent: bus->sent())
        ids.push_back(sent.params<ApiCameraData>().id);
    const std::vector<WmUuid> expected = {first, test::numberedCamera(10).id, test::numberedCamera(1).id,
        test::numberedCamera(2).id, test::numberedCamera(3).id};
    EXPECT_EQ(ids, expected);
}

// A change handed to the group commit holds no thread while it is committed, flushed and
// sent: while two users each have a change under way (the first held in its send, the
// second waiting for its turn to send), a third user's change is applied at once, before
// either of the first two is answered and before their next changes.
TEST_F(ClientChangeRunnerTest, AChangeUnderWayHoldsNoThread)
{
    test::Gate gate;
    const WmUuid first = test::numberedCamera(0).id;
    bus->onSend = [&](const test::SentTransaction& sent)
        {
            if (sent.params<ApiCameraData>().id == first)
                gate.pass();
        };
    const WmAuthSession one = sessionOf("one", /*isAdmin*/ true);
    const WmAuthSession two = sessionOf("two", /*isAdmin*/ true);
    const WmAuthSession admin = sessionOf("admin", /*isAdmin*/ true);
    ASSERT_TRUE(saveCamera(one, 0));
    ASSERT_TRUE(gate.waitEntered(1));
    ASSERT_TRUE(saveCamera(two, 20));
    ASSERT_TRUE(test::waitFor([&]() { return count(QStringLiteral("vms_camera")) == 2; }));
    ASSERT_TRUE(saveCamera(one, 1));
    ASSERT_TRUE(saveCamera(two, 21));
    ASSERT_TRUE(saveCamera(admin, 10));
    EXPECT_TRUE(test::waitFor([&]() { return count(QStringLiteral("vms_camera")) == 3; }))
        << count(QStringLiteral("vms_camera")) << " cameras applied while the first change is sending";
    EXPECT_EQ(done, 0);
    gate.release();
    ASSERT_TRUE(test::waitFor([&]() { return done == 5; }));

    // Sent in the order they were applied: the administrator's before the users' next.
    std::vector<WmUuid> ids;
    for (const test::SentTransaction& sent: bus->sent())
        ids.push_back(sent.params<ApiCameraData>().id);
    ASSERT_EQ(ids.size(), 5u);
    const std::vector<WmUuid> applied = {first, test::numberedCamera(20).id, test::numberedCamera(10).id};
    EXPECT_EQ(std::vector<WmUuid>(ids.begin(), ids.begin() + 3), applied);
    EXPECT_EQ(std::set<WmUuid>(ids.begin() + 3, ids.end()),
        std::set<WmUuid>({test::numberedCamera(1).id, test::numberedCamera(21).id}));
}

TEST_F(ClientChangeRunnerTest, AUserWhoIsNotAnAdministratorSendsNoListLongerThanAnUpdateMayCarry)
{
    WmUpdateBatcher::Limits limits = ServerQueryProcessor::batcher().limits();
    limits.maxItemsPerUpdate = 2;
    ServerQueryProcessor::batcher().setLimits(limits);
    const auto saveList = [this](const WmAuthSession& session, int items)
        {
            ApiCameraDataList cameras;
            for (int n = 0; n < items; ++n)
                cameras.push_back(test::numberedCamera(100 * items + n));
            const WmTransaction<ApiCameraDataList> tran(ApiCommand::saveCameras, cameras);
            return runner.run<ApiCameraDataList>(tran, session, WmUuid::fromArbitraryData("client"),
                [](const WmTransaction<ApiCameraDataList>&) {}, [this]() { ++done; });
        };
    const WmAuthSession user = sessionOf("user", /*isAdmin*/ false);
    EXPECT_FALSE(saveList(user, 3));
    EXPECT_TRUE(saveList(user, 2));
    EXPECT_TRUE(saveList(sessionOf("admin", /*isAdmin*/ true), 3));
    ASSERT_TRUE(test::waitFor([&]() { return done == 2; }));
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 5);
}
