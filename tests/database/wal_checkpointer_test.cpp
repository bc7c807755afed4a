// The write-ahead log's checkpoints off the commit path: under a steady write load the
// background checkpointer keeps the log bounded while no commit checkpoints; a reader that
// holds the log back ends in a TRUNCATE once it lets go; stopped, the commits checkpoint
// themselves again, and it starts and stops cleanly with writes going on; a change waits
// for another connection that holds the database instead of failing.
#include "database_fixture.h"
#include "support/test_support.h"

#include "common/encoding/wm_ubjson.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace test {
namespace {

using namespace ec2;

constexpr qint64 kFrameBytes = 1024 + 24; // a log frame: a page of a new database and its header

class WalCheckpointerTest: public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("CREATE TABLE load (data BLOB)"), manager->db()));
        checkpointer().setLimits({kPassive, kTruncate, std::chrono::milliseconds(100)});
        // The log that creating the database left (thousands of frames, which a later
        // commit may write over from the start without shrinking the file) is no part of
        // the load: each test starts from an empty one (tried again should the thread's own
        // checkpoint be running at that moment).
        ASSERT_TRUE(waitFor([this]()
            {
                return WmDbHelper::execSQLQuery(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), manager->db())
                    && walFrames() == 0;
            }));
    }

    WmWalCheckpointer& checkpointer() { return manager->checkpointer(); }

    // One commit of a row of `bytes` bytes, as the writer commits an update.
    void writeRow(int bytes = 8 * 1024)
    {
        const ErrorCode result = write(
            [bytes](WmDbManager& db)
            {
                QSqlQuery query(db.connection());
                query.prepare(QStringLiteral("INSERT INTO load (data) VALUES (?)"));
                query.addBindValue(QByteArray(bytes, 'x'));
                return query.exec() ? ErrorCode::ok : ErrorCode::dbError;
            });
        ASSERT_EQ(result, ErrorCode::ok);
    }

    qint64 walFrames() const { return QFileInfo(dbFile() + QStringLiteral("-wal")).size() / kFrameBytes; }

    static constexpr int kPassive = 64;
    static constexpr int kTruncate = 512;
};

TEST_F(WalCheckpointerTest, KeepsTheLogBoundedUnderASteadyWriteLoadWhileNoCommitCheckpoints)
{
    ASSERT_TRUE(checkpointer().isRunning());
    // Readers come and go beside the writer, as queries do.
    std::atomic<bool> writing{true};
    std::thread reader(
        [&]()
        {
            while (writing)
            {
                WmDbManager::ReadScope scope(manager.get());
                QSqlQuery query(manager->connection());
                query.exec(QStringLiteral("SELECT count(*) FROM load"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    const quint64 inlineBefore = checkpointer().inlineCheckpointCount();
    constexpr int kCommits = 300; // about 9 pages each: ~40 times the PASSIVE threshold
    qint64 maxFrames = 0;
    for (int i = 0; i < kCommits; ++i)
    {
        writeRow();
        maxFrames = std::max(maxFrames, walFrames());
    }
    writing = false;
    reader.join();

    EXPECT_GT(checkpointer().checkpointCount(), 0u);
    EXPECT_EQ(checkpointer().inlineCheckpointCount(), inlineBefore);
    // Far below what the load wrote (~2800 frames); the thread may lag the writer by a few
    // commits and a TRUNCATE may wait for a reader.
    EXPECT_LE(maxFrames, 3 * kTruncate);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM load")).toInt(), kCommits);
}

TEST_F(WalCheckpointerTest, AReaderThatHoldsTheLogBackEndsInATruncateOnceItLetsGo)
{
    const quint64 truncatesBefore = checkpointer().truncateCount();
    {
        // One snapshot held open: no checkpoint may pass it, so the log only grows.
        WmDbReadConnections::Lease held(&manager->readConnections());
        ASSERT_TRUE(held.connection());
        QSqlQuery query(held.connection()->database);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT count(*) FROM load")) && query.next());
        while (walFrames() < kTruncate + kPassive)
            writeRow();
        // Its TRUNCATE waited for the reader and gave up; the writer went on meanwhile.
        EXPECT_EQ(checkpointer().truncateCount(), truncatesBefore);
    }
    for (int i = 0; i < 400 && checkpointer().truncateCount() == truncatesBefore; ++i)
    {
        writeRow();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(checkpointer().truncateCount(), truncatesBefore);
    writeRow();
    EXPECT_LT(walFrames(), kTruncate);
}

// Once a TRUNCATE has emptied the log, the thread waits for the log to grow again: it
// does not checkpoint the empty log over and over until the next commit.
TEST_F(WalCheckpointerTest, AfterATruncateTheThreadRestsUntilTheLogGrowsAgain)
{
    {
        // A snapshot held open lets the log grow past the TRUNCATE threshold.
        WmDbReadConnections::Lease held(&manager->readConnections());
        QSqlQuery query(held.connection()->database);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT count(*) FROM load")) && query.next());
        while (walFrames() < kTruncate + kPassive)
            writeRow();
    }
    // The TRUNCATE follows once the reader has let go (when it gave up while the reader held
    // on, once the log has grown a little more), and no commit comes after it.
    const quint64 truncatesBefore = checkpointer().truncateCount();
    const auto truncated = [&]() { return checkpointer().truncateCount() > truncatesBefore; };
    for (int i = 0; i < 100 && !waitFor(truncated, 200); ++i)
        writeRow();
    ASSERT_TRUE(truncated());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const quint64 settled = checkpointer().checkpointCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(checkpointer().checkpointCount(), settled);
}

// No change fails because another connection holds the database: a TRUNCATE checkpoint on a
// connection of its own, while a reader holds an older snapshot, keeps SQLite's write lock
// for as long as it waits for that reader (a read connection that finds the log's index in
// the middle of a commit takes the same lock for a moment). A change that has read when the
// lock is taken waits for it instead of failing with "database is locked".
TEST_F(WalCheckpointerTest, AChangeWaitsForACheckpointThatHoldsTheWriteLockForAReader)
{
    writeRow();
    WmDbReadConnections::Lease held(&manager->readConnections());
    ASSERT_TRUE(held.connection());
    QSqlQuery snapshot(held.connection()->database);
    ASSERT_TRUE(snapshot.exec(QStringLiteral("SELECT count(*) FROM load")) && snapshot.next());
    writeRow(); // beyond the reader's snapshot: the checkpoint must wait for it

    // The checkpoint's connection waits for up to two seconds for each lock it needs.
    struct Waiting
    {
        std::atomic<bool> started{false};
        QElapsedTimer since;
    } waiting;
    const auto busyHandler = [](void* context, int) -> int
        {
            auto* state = static_cast<Waiting*>(context);
            if (!state->started.exchange(true))
                state->since.start();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return state->since.elapsed() < 2000 ? 1 : 0;
        };
    std::thread checkpoint;
    WmTransaction<ApiCameraData> change(ApiCommand::saveCamera, resource<ApiCameraData>(QStringLiteral("Camera")));
    const ErrorCode result = write(
        [&](WmDbManager& db)
        {
            // The change has read; now the checkpoint starts and waits in its busy handler
            // (for the reader while it holds the write lock, or for this change's lock).
            db.getStoredKindNoLock(WmUuid::createUuid());
            checkpoint = std::thread(
                [&]()
                {
                    sqlite3* other = nullptr;
                    // It knows the file is in write-ahead-log mode once it has read.
                    if (sqlite3_open(QFile::encodeName(dbFile()).constData(), &other) == SQLITE_OK
                        && sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK)
                    {
                        sqlite3_busy_handler(other, busyHandler, &waiting);
                        sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
                    }
                    sqlite3_close(other);
                });
            if (!waitFor([&]() { return waiting.started.load(); }))
                return ErrorCode::failure;
            log->fillPersistentInfo(change);
            return db.executeTransactionNoLock(change, WmUbjson::serialized(change));
        });
    EXPECT_EQ(result, ErrorCode::ok);
    snapshot.finish();
    checkpoint.join();
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);
}

TEST_F(WalCheckpointerTest, StopsAndStartsCleanlyUnderWritesAndCommitsCheckpointThemselvesMeanwhile)
{
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::thread writer(
        [&]()
        {
            while (writing)
            {
                writeRow(2 * 1024);
                ++written;
            }
        });
    for (int round = 0; round < 3; ++round)
    {
        const int before = written;
        while (written < before + 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        checkpointer().stop();
        EXPECT_FALSE(checkpointer().isRunning());
        const quint64 inlineBefore = checkpointer().inlineCheckpointCount();
        // Stopped: the commits past the threshold checkpoint as SQLite would have.
        while (checkpointer().inlineCheckpointCount() == inlineBefore)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        checkpointer().start(dbFile(), &manager->lock());
        EXPECT_TRUE(checkpointer().isRunning());
    }
    writing = false;
    writer.join();
    EXPECT_LE(walFrames(), 2 * kTruncate);
    // Closed while it runs: the manager stops it before its connections go.
    close();
    EXPECT_TRUE(reopen());
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM load")).toInt(), written.load());
}

TEST_F(WalCheckpointerTest, StoppedItsCommitsCheckpointAtSQLitesThresholdWhenItsOwnIsHigher)
{
    // The thread's own threshold is high so that its copies are few: no one commit, while
    // it is stopped, should copy that much at once.
    constexpr int kHighPassive = 5 * WmWalCheckpointer::kInlinePassivePages;
    checkpointer().setLimits({kHighPassive, 4 * kHighPassive, std::chrono::milliseconds(100)});
    EXPECT_EQ(checkpointer().inlinePassivePages(), WmWalCheckpointer::kInlinePassivePages);
    checkpointer().stop();
    const quint64 inlineBefore = checkpointer().inlineCheckpointCount();
    while (checkpointer().inlineCheckpointCount() == inlineBefore && walFrames() < kHighPassive)
        writeRow(); // about 9 frames a commit
    EXPECT_GT(checkpointer().inlineCheckpointCount(), inlineBefore);
    EXPECT_LT(walFrames(), 2 * WmWalCheckpointer::kInlinePassivePages);
    checkpointer().start(dbFile(), &manager->lock());
    EXPECT_TRUE(checkpointer().isRunning());
}

} // namespace
} // namespace test
