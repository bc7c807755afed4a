// The flushes of the database over a real one: a change is flushed in the commit journal,
// any other commit in SQLite's log, before it returns; waiters share a flush; a failed
// flush is final, runs the failure action once, and by default stops the process on
// purpose (its own exit status, no crash).
#include "database_fixture.h"

#include "database/received_batch.h"
#include "database/db_files.h"
#include "database/wal_sync.h"
#include "support/test_gate.h"

#include "common/encoding/wm_ubjson.h"

#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace ec2;
using test::DatabaseTest;

namespace {

WmTransaction<ApiCameraData> receivedCamera(qint32 sequence)
{
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera);
    tran.peerID = WmUuid::fromArbitraryData("remote peer");
    tran.persistentInfo.dbID = WmUuid::fromArbitraryData("remote database");
    tran.persistentInfo.sequence = sequence;
    tran.persistentInfo.timestamp = 1000 * sequence;
    tran.params.id = WmUuid::fromArbitraryData(QByteArray("camera ") + QByteArray::number(sequence));
    tran.params.parentId = WmUuid::fromArbitraryData("server");
    tran.params.typeId = WmUuid::fromArbitraryData("camera type");
    tran.params.name = QStringLiteral("camera %1").arg(sequence);
    tran.deliveryInfo = tdiRemotePeer;
    return tran;
}

class WalSyncTest: public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        WmWalSync& sync = manager->walSync();
        sync.setSyncFunction(
            [this](int fd)
            {
                flushes.fetch_add(1);
                return !failFlush.load() && ::fdatasync(fd) == 0;
            });
        sync.setFailureAction([this](const QString&) { failures.fetch_add(1); });
        WmCommitJournal& journal = manager->journal();
        journal.setSyncFunction(
            [this](int fd)
            {
                journalFlushes.fetch_add(1);
                return !failFlush.load() && ::fdatasync(fd) == 0;
            });
        journal.setFailureAction([this](const QString&, const QString&) { journalFailures.fetch_add(1); });
    }

    // Applies a received camera in a transaction of its own: a change, which the journal carries.
    ErrorCode logCamera(qint32 sequence)
    {
        return write(
            [&](WmDbManager& db)
            {
                const auto tran = receivedCamera(sequence);
                return db.executeTransactionNoLock(tran, WmUbjson::serialized(tran));
            });
    }

    std::atomic<int> flushes{0};
    std::atomic<int> failures{0};
    std::atomic<int> journalFlushes{0};
    std::atomic<int> journalFailures{0};
    std::atomic<bool> failFlush{false};
};

} // namespace

TEST_F(WalSyncTest, AChangeIsFlushedInTheJournalAndAnyOtherCommitInTheLogBeforeItReturns)
{
    WmWalSync& sync = manager->walSync();
    // A change: one flush of the journal, none of SQLite's log.
    ASSERT_EQ(logCamera(1), ErrorCode::ok);
    EXPECT_EQ(journalFlushes.load(), 1);
    EXPECT_EQ(flushes.load(), 0);
    // A commit the journal does not carry (the clock's settings, say): its log is flushed.
    ASSERT_TRUE(manager->saveMiscParam("a setting", "its value"));
    EXPECT_EQ(journalFlushes.load(), 1);
    EXPECT_EQ(flushes.load(), 1);
    EXPECT_EQ(sync.durableTicket(), sync.lastNoted());
    // Nothing left to flush: no second flush.
    ASSERT_TRUE(sync.waitDurable());
    EXPECT_EQ(flushes.load(), 1);
    EXPECT_EQ(failures.load() + journalFailures.load(), 0);
}

TEST_F(WalSyncTest, WaitersThatComeWhileAFlushRunsShareTheNextOne)
{
    WmWalSync& sync = manager->walSync();
    test::Gate gate;
    holdFirstLogFlush(&gate, &flushes);
    const quint64 first = sync.noteCommit();
    std::thread held([&]() { EXPECT_TRUE(sync.waitDurable(first)); });
    ASSERT_TRUE(gate.waitEntered(1));
    // Noted while the first flush runs: that flush does not cover them.
    sync.noteCommit();
    const quint64 ticket = sync.noteCommit();
    std::vector<std::thread> later;
    for (int i = 0; i < 3; ++i)
        later.emplace_back([&]() { EXPECT_TRUE(sync.waitDurable(ticket)); });
    gate.release();
    held.join();
    for (std::thread& thread: later)
        thread.join();
    EXPECT_EQ(flushes.load(), 2) << "one flush for the three waiters that came during the first";
    EXPECT_GE(sync.durableTicket(), ticket);
}

TEST_F(WalSyncTest, AFailedFlushIsFinalAndNoCommitIsAnsweredAsKept)
{
    WmWalSync& sync = manager->walSync();
    failFlush = true;
    // A commit that flushes the log is answered as failed (its rows may be gone from disk).
    EXPECT_FALSE(manager->saveMiscParam("a setting", "its value"));
    EXPECT_EQ(failures.load(), 1);
    EXPECT_TRUE(sync.hasFailed());

    // A later flush is never tried again, even if the disk would take it now.
    failFlush = false;
    const int flushesBefore = flushes.load();
    EXPECT_FALSE(manager->saveMiscParam("a setting", "another value"));
    EXPECT_FALSE(sync.waitDurable());
    EXPECT_EQ(flushes.load(), flushesBefore);
    EXPECT_EQ(failures.load(), 1) << "the failure action runs once";
}

TEST_F(WalSyncTest, ReceivedChangesArePassedOnOnlyOnceOnDisk)
{
    struct Case
    {
        const char* name;
        bool failFlush;
        int passedOn;
        int failed;
    };
    qint32 first = 1;
    for (const Case& c: {Case{"flushed", false, 2, 0}, Case{"flush failed", true, 0, 2}})
    {
        SCOPED_TRACE(c.name);
        failFlush = c.failFlush;
        int passedOn = 0;
        int failed = 0;
        int flushedWhenPassedOn = -1;
        {
            WmReceivedBatch batch(manager.get());
            for (qint32 sequence = first; sequence < first + 2; ++sequence)
            {
                const auto tran = receivedCamera(sequence);
                ASSERT_EQ(batch.run([&]() { return manager->executeTransactionNoLock(tran, WmUbjson::serialized(tran)); },
                    [&]() { ++passedOn; flushedWhenPassedOn = journalFlushes.load(); },
                    [&]() { ++failed; }), ErrorCode::ok);
            }
            const int flushesBefore = journalFlushes.load();
            EXPECT_EQ(batch.commit(), !c.failFlush);
            EXPECT_EQ(journalFlushes.load(), flushesBefore + 1) << "one flush for the batch";
        }
        EXPECT_EQ(passedOn, c.passedOn);
        EXPECT_EQ(failed, c.failed);
        if (c.passedOn > 0)
        {
            EXPECT_EQ(flushedWhenPassedOn, journalFlushes.load()) << "passed on after its flush";
        }
        first += 2;
    }
    EXPECT_EQ(journalFailures.load(), 1);
}

// Which file each flush reaches: the log at the path now, also after it was replaced (the
// database was closed and opened again), and the database file itself while there is no log.
TEST(WalSyncFileTest, AFlushReachesTheFileAtThePathNow)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("ecs.sqlite"));
    const QString log = file + QStringLiteral("-wal");
    const auto create = [](const QString& name)
    {
        QFile created(name);
        return created.open(QIODevice::WriteOnly) && created.write("frames") == 6;
    };
    const auto inodeOf = [](const QString& name)
    {
        struct stat info;
        return ::stat(QFile::encodeName(name).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
    };
    ASSERT_TRUE(create(file));
    ASSERT_TRUE(create(log));

    std::vector<quint64> flushed;
    int failures = 0;
    WmWalSync sync;
    sync.setSyncFunction(
        [&](int fd)
        {
            struct stat info;
            flushed.push_back(::fstat(fd, &info) == 0 ? quint64(info.st_ino) : 0);
            return ::fdatasync(fd) == 0;
        });
    sync.setFailureAction([&](const QString&) { ++failures; });
    const auto flushOnce = [&]() { return sync.waitDurable(sync.noteCommit()); };

    ASSERT_TRUE(sync.open(file));
    const quint64 firstLog = inodeOf(log);
    // The old log stays open in the sync, so the new one cannot reuse its inode.
    ASSERT_TRUE(QFile::remove(log));
    ASSERT_TRUE(create(log));
    ASSERT_TRUE(flushOnce());
    const quint64 secondLog = inodeOf(log);
    ASSERT_NE(firstLog, secondLog);
    ASSERT_TRUE(QFile::remove(log));
    ASSERT_TRUE(flushOnce());

    EXPECT_EQ(flushed, (std::vector<quint64>{firstLog, secondLog, inodeOf(file)}));
    EXPECT_EQ(failures, 0);
}

// Syncs run side by side: a commit made while a flush runs is flushed by one of its own at
// once, never more than kMaxSyncs at a time.
TEST(WalSyncOverlapTest, ACommitMadeWhileAFlushRunsDoesNotWaitForIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("ecs.sqlite"));
    for (const QString& name: QStringList{file, file + QStringLiteral("-wal")})
    {
        QFile created(name);
        ASSERT_TRUE(created.open(QIODevice::WriteOnly));
    }
    WmWalSync sync;
    ASSERT_TRUE(sync.open(file));

    test::Gate gate;
    std::atomic<int> flushes{0};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    sync.setSyncFunction(
        [&](int fd)
        {
            const int now = running.fetch_add(1) + 1;
            for (int seen = mostRunning.load(); now > seen && !mostRunning.compare_exchange_weak(seen, now);) {}
            if (flushes.fetch_add(1) == 0)
                gate.pass(); // the first flush is held until the test lets it go
            running.fetch_sub(1);
            return ::fdatasync(fd) == 0;
        });
    int failures = 0;
    sync.setFailureAction([&](const QString&) { ++failures; });

    const quint64 first = sync.noteCommit();
    std::thread held([&]() { EXPECT_TRUE(sync.waitDurable(first)); });
    ASSERT_TRUE(gate.waitEntered(1));

    // Committed while the first flush is held: flushed by a second one, which ends first.
    const quint64 second = sync.noteCommit();
    auto flushed = std::async(std::launch::async, [&]() { return sync.waitDurable(second); });
    const bool flushedWhileHeld = flushed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(flushedWhileHeld) << "the second commit waited for the flush before it";
    EXPECT_GE(sync.durableTicket(), second);
    if (!flushedWhileHeld)
        gate.release(); // else the waiters below would wait for the held flush for ever

    // Many waiters later, side by side with the held flush: never more than two at once.
    std::vector<std::thread> later;
    for (int i = 0; i < 8; ++i)
        later.emplace_back([&]() { EXPECT_TRUE(sync.waitDurable(sync.noteCommit())); });
    for (std::thread& thread: later)
        thread.join();
    gate.release();
    held.join();
    if (!flushedWhileHeld)
    {
        EXPECT_TRUE(flushed.get());
    }

    EXPECT_LE(mostRunning.load(), WmWalSync::kMaxSyncs);
    EXPECT_EQ(sync.durableTicket(), sync.lastNoted());
    EXPECT_EQ(failures, 0);
}

using WalSyncDeathTest = ::testing::Test;

TEST_F(WalSyncDeathTest, ByDefaultAFailedFlushStopsTheProcess)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("ecs.sqlite"));
    {
        QFile created(file);
        ASSERT_TRUE(created.open(QIODevice::WriteOnly));
    }
    EXPECT_EXIT(
        {
            WmWalSync sync;
            sync.setSyncFunction([](int) { errno = EIO; return false; });
            sync.open(file);
        },
        ::testing::ExitedWithCode(kExitFailedFlush), "Cannot write .*ecs.sqlite.* to disk");
}
