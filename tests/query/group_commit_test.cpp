// Group commit of local updates over a real database: updates queued while a commit runs
// share one database transaction, yet each keeps its own stamp, log row, failure and bus
// send, in log order; restores and bus-only commands never share a batch; the count cap.
#include "query_processor_fixture.h"

#include <QtCore/QThread>

#include <atomic>
#include <thread>

using namespace ec2;
using test::Completion;
using test::HeldUpdates;
using test::QueryProcessorTest;

namespace {

const auto camera = &test::numberedCamera;

class GroupCommitTest: public QueryProcessorTest
{
protected:
    void SetUp() override
    {
        QueryProcessorTest::SetUp();
        m_savedLimits = ServerQueryProcessor::batcher().limits();
        // What shares a batch is decided here by the queue, not by how fast this build's
        // steps run (a sanitizer build can take more than the step-time cap for a few).
        ServerQueryProcessor::batcher().setLimits({m_savedLimits.maxMembers, std::chrono::seconds(10)});
    }

    void TearDown() override
    {
        ServerQueryProcessor::batcher().setLimits(m_savedLimits);
        QueryProcessorTest::TearDown();
    }

    // Starts each update in a thread of its own, in order, while the update mutex is held:
    // the first leads and waits for the mutex, the others queue behind it in that order.
    // Then lets them run and waits for every answer.
    void runQueued(const std::vector<std::function<void(const Completion&)>>& updates,
        std::vector<Completion>* completions)
    {
        completions->clear();
        for (size_t i = 0; i < updates.size(); ++i)
            completions->emplace_back(); // each with a state of its own
        std::vector<std::thread> threads;
        {
            HeldUpdates held;
            for (size_t i = 0; i < updates.size(); ++i)
            {
                threads.emplace_back([&, i]() { updates[i]((*completions)[i]); });
                EXPECT_TRUE(waitQueued(static_cast<int>(i) + 1));
            }
        }
        for (std::thread& thread: threads)
            thread.join();
        for (const Completion& completion: *completions)
            ASSERT_TRUE(completion.wait());
    }

    std::function<void(const Completion&)> saveCamera(int n)
    {
        return [this, n](const Completion& c)
            {
                WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(n));
                processor.processUpdateAsync(tran, handler(c));
            };
    }

    void refuseCamera(int n)
    {
        ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE INSERT ON vms_resource WHEN NEW.guid = ")
            + guidToSqlString(camera(n).id) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            manager->db()));
    }

    quint64 commits() const { return ServerQueryProcessor::batcher().commitCount(); }

    WmUpdateBatcher::Limits m_savedLimits;
};

} // namespace

TEST_F(GroupCommitTest, QueuedUpdatesShareOneCommitEachWithItsOwnStampRowAndSend)
{
    constexpr int kUpdates = 6;
    std::vector<std::function<void(const Completion&)>> updates;
    for (int n = 0; n < kUpdates; ++n)
        updates.push_back(saveCamera(n));
    const quint64 commitsBefore = commits();
    std::vector<Completion> completions;
    runQueued(updates, &completions);

    for (const Completion& completion: completions)
        EXPECT_EQ(completion.code(), ErrorCode::ok);
    // The leader takes itself and the five queued behind it.
    EXPECT_EQ(commits() - commitsBefore, 1u);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), kUpdates);
    const auto rows = loggedRows();
    ASSERT_EQ(int(rows.size()), kUpdates);
    const auto sent = bus->sent();
    ASSERT_EQ(int(sent.size()), kUpdates);
    for (int i = 0; i < kUpdates; ++i)
    {
        EXPECT_EQ(rows[i].second, i + 1);
        // Queue order is log order is bus order.
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
        EXPECT_EQ(sent[i].params<ApiCameraData>().id, camera(i).id);
        EXPECT_TRUE(sent[i].databaseLockFree);
        if (i > 0)
        {
            EXPECT_GE(sent[i].envelope.persistentInfo.timestamp, sent[i - 1].envelope.persistentInfo.timestamp);
        }
    }
    EXPECT_EQ(localSequence(), kUpdates);
    EXPECT_EQ(storedLocalSequence(), kUpdates);
}

TEST_F(GroupCommitTest, AFailingMemberFailsAloneAndUsesNoSequence)
{
    refuseCamera(3);
    std::vector<std::function<void(const Completion&)>> updates;
    for (int n = 0; n < 6; ++n)
        updates.push_back(saveCamera(n));
    std::vector<Completion> completions;
    runQueued(updates, &completions);

    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(completions[n].code(), n == 3 ? ErrorCode::dbError : ErrorCode::ok) << n;
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 5);
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE guid = ") + guidToSqlString(camera(3).id)), 0);
    // The next member took the sequence the failed one gave back: no gap for peers to chase.
    const auto rows = loggedRows();
    ASSERT_EQ(rows.size(), 5u);
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 5u);
    const int expectedCameras[] = {0, 1, 2, 4, 5};
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(rows[i].second, i + 1);
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
        EXPECT_EQ(sent[i].params<ApiCameraData>().id, camera(expectedCameras[i]).id);
    }
    EXPECT_EQ(localSequence(), 5);
    EXPECT_EQ(storedLocalSequence(), 5);
}

TEST_F(GroupCommitTest, ALastMemberThatFailsLeavesTheSequenceRowAtTheLastKeptOne)
{
    refuseCamera(2);
    std::vector<Completion> completions;
    runQueued({saveCamera(0), saveCamera(1), saveCamera(2)}, &completions);

    EXPECT_EQ(completions[2].code(), ErrorCode::dbError);
    EXPECT_EQ(loggedRows().size(), 2u);
    EXPECT_EQ(localSequence(), 2);
    EXPECT_EQ(storedLocalSequence(), 2);
}

TEST_F(GroupCommitTest, AFailedCommitFailsEveryMemberAndSendsNothing)
{
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TABLE commit_guard (ref INTEGER REFERENCES vms_resource(id) DEFERRABLE INITIALLY DEFERRED)"),
        manager->db()));
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TRIGGER break_commit AFTER INSERT ON vms_camera WHEN NEW.model = 'breaks' "
        "BEGIN INSERT INTO commit_guard VALUES (-1); END"), manager->db()));
    std::vector<std::function<void(const Completion&)>> updates{saveCamera(0)};
    for (int n = 1; n < 4; ++n)
    {
        updates.push_back(
            [this, n](const Completion& c)
            {
                ApiCameraData data = camera(n);
                if (n == 2)
                    data.model = QStringLiteral("breaks");
                WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, data);
                processor.processUpdateAsync(tran, handler(c));
            });
    }
    std::vector<Completion> completions;
    runQueued(updates, &completions);

    // One commit for the four: none of them is durable, none is answered ok.
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(completions[n].code(), ErrorCode::dbError) << n;
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
    EXPECT_TRUE(bus->sent().empty());
    EXPECT_EQ(localSequence(), 0);

    // The next update is not held up by the failed batch.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("DROP TRIGGER break_commit"), manager->db()));
    EXPECT_EQ(update(ApiCommand::saveCamera, camera(5)), ErrorCode::ok);
    EXPECT_EQ(localSequence(), 1);
}

TEST_F(GroupCommitTest, AnUpdateIsAnsweredOnlyOnceAnotherConnectionSeesIt)
{
    // A reader on a connection of its own, asked from inside each handler.
    QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("group_commit_other"));
    other.setDatabaseName(dbFile());
    ASSERT_TRUE(other.open());
    std::mutex mutex;
    std::vector<bool> visible(6, false);
    std::vector<std::function<void(const Completion&)>> updates;
    for (int n = 0; n < 6; ++n)
    {
        updates.push_back(
            [&, n](const Completion& c)
            {
                WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(n));
                const auto record = handler(c);
                processor.processUpdateAsync(tran,
                    [&, n, record](ErrorCode code)
                    {
                        {
                            std::lock_guard<std::mutex> lock(mutex);
                            QSqlQuery query(other);
                            visible[n] = query.exec(QStringLiteral("SELECT count(*) FROM vms_resource WHERE guid = ")
                                + guidToSqlString(camera(n).id)) && query.next() && query.value(0).toInt() == 1;
                        }
                        record(code);
                    });
            });
    }
    std::vector<Completion> completions;
    runQueued(updates, &completions);
    for (int n = 0; n < 6; ++n)
    {
        EXPECT_EQ(completions[n].code(), ErrorCode::ok);
        EXPECT_TRUE(visible[n]) << n;
    }
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("group_commit_other"));
}

TEST_F(GroupCommitTest, RestoresAndBusOnlyCommandsNeverShareABatch)
{
    std::vector<std::function<void(const Completion&)>> updates{saveCamera(0), saveCamera(1)};
    updates.push_back(
        [this](const Completion& c)
        {
            WmTransaction<ApiDatabaseDumpData> tran(ApiCommand::restoreDatabase);
            tran.params.data = "not a database"; // refused: what counts is that it runs alone
            processor.processUpdateAsync(tran, handler(c));
        });
    updates.push_back(saveCamera(2));
    updates.push_back(
        [this](const Completion& c)
        {
            WmTransaction<ApiSystemNameData> tran(ApiCommand::changeSystemName);
            processor.processUpdateAsync(tran, handler(c));
        });
    updates.push_back(saveCamera(3));
    const quint64 commitsBefore = commits();
    std::vector<Completion> completions;
    runQueued(updates, &completions);

    EXPECT_NE(completions[2].code(), ErrorCode::ok);
    for (int i: {0, 1, 3, 4, 5})
        EXPECT_EQ(completions[i].code(), ErrorCode::ok) << i;
    // Cameras 0 and 1 (the restore ends their batch); the restore alone (refused: nothing
    // to commit); camera 2 (the bus-only command ends its batch); the command; camera 3.
    EXPECT_EQ(commits() - commitsBefore, 3u);
    EXPECT_EQ(bus->sentCommands(), (std::vector<ApiCommand::Value>{ApiCommand::saveCamera, ApiCommand::saveCamera,
        ApiCommand::saveCamera, ApiCommand::changeSystemName, ApiCommand::saveCamera}));
}

TEST_F(GroupCommitTest, ABatchTakesNoMoreThanItsCap)
{
    ServerQueryProcessor::batcher().setLimits({3, std::chrono::milliseconds(1000)});
    std::vector<std::function<void(const Completion&)>> updates;
    for (int n = 0; n < 8; ++n)
        updates.push_back(saveCamera(n));
    const quint64 commitsBefore = commits();
    std::vector<Completion> completions;
    runQueued(updates, &completions);
    for (const Completion& completion: completions)
        EXPECT_EQ(completion.code(), ErrorCode::ok);
    // 3, 3 and 2.
    EXPECT_EQ(commits() - commitsBefore, 3u);
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
}

TEST_F(GroupCommitTest, TheNextBatchCommitsWhileOneSendsAndTheirSendsKeepLogOrder)
{
    ServerQueryProcessor::batcher().setLimits({3, std::chrono::seconds(10)});
    const quint64 commitsBefore = commits();
    // The first send of the first batch waits until the second batch has committed: it can
    // only when a batch's sends no longer hold the next one back.
    std::atomic<bool> overlapped{false};
    std::atomic<bool> first{true};
    bus->onSend =
        [&](const test::SentTransaction&)
        {
            if (!first.exchange(false))
                return;
            for (int i = 0; i < 5000 && commits() < commitsBefore + 2; ++i)
                QThread::msleep(1);
            overlapped = commits() >= commitsBefore + 2;
        };
    std::vector<std::function<void(const Completion&)>> updates;
    for (int n = 0; n < 6; ++n)
        updates.push_back(saveCamera(n));
    std::vector<Completion> completions;
    runQueued(updates, &completions);
    bus->onSend = nullptr;

    EXPECT_TRUE(overlapped);
    for (const Completion& completion: completions)
        EXPECT_EQ(completion.code(), ErrorCode::ok);
    EXPECT_EQ(commits() - commitsBefore, 2u);
    // Bus order is log order across the two batches.
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
        EXPECT_EQ(sent[i].params<ApiCameraData>().id, camera(i).id);
    }
    EXPECT_EQ(localSequence(), 6);
}

TEST_F(GroupCommitTest, AFailedCommitBeforeAnotherBatchSendsNothingOfItsOwnAndTheNextSendsInOrder)
{
    ServerQueryProcessor::batcher().setLimits({3, std::chrono::seconds(10)});
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TABLE commit_guard (ref INTEGER REFERENCES vms_resource(id) DEFERRABLE INITIALLY DEFERRED)"),
        manager->db()));
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TRIGGER break_commit AFTER INSERT ON vms_camera WHEN NEW.model = 'breaks' "
        "BEGIN INSERT INTO commit_guard VALUES (-1); END"), manager->db()));
    std::vector<std::function<void(const Completion&)>> updates;
    for (int n = 0; n < 6; ++n)
    {
        updates.push_back(
            [this, n](const Completion& c)
            {
                ApiCameraData data = camera(n);
                if (n == 1)
                    data.model = QStringLiteral("breaks"); // the first batch's commit fails
                WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, data);
                processor.processUpdateAsync(tran, handler(c));
            });
    }
    std::vector<Completion> completions;
    runQueued(updates, &completions);

    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(completions[n].code(), n < 3 ? ErrorCode::dbError : ErrorCode::ok) << n;
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 3);
    // The failed batch gave its sequences back: the next one's are 1, 2, 3, sent in order.
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
        EXPECT_EQ(sent[i].params<ApiCameraData>().id, camera(i + 3).id);
    }
    EXPECT_EQ(localSequence(), 3);
}
