// The commit journal: its files alone (records come back in order after the database's
// last commit; a torn or stale tail ends them; a file is begun anew only after the cover;
// another database's journal is not applied; a failed flush is final), and under a real
// database (a change is on disk before a reader sees it; a start applies again what SQLite
// lost; by default a failed flush stops the process on purpose).
#include "database_fixture.h"

#include "database/commit_journal.h"
#include "database/db_files.h"

#include "common/encoding/wm_ubjson.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <thread>

using namespace ec2;
using test::DatabaseTest;

namespace {

// The number sets entries apart when they are read back, and it changes the size: bytes(9) has 13
// bytes, bytes(10) has 14.
QByteArray bytes(int n)
{
    return QByteArray("transaction ") + QByteArray::number(n);
}

class CommitJournalFileTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Takes the place of the default action, which ends the process (see the death test
        // below), so that a test can go on and look at what commitPending returned.
        journal.setFailureAction([this](const QString& path, const QString&) { failedPaths.push_back(path); });
        journal.setCoverFunction([this]() { ++covers; return coverWorks; });
    }

    QString dbFile() const { return dir.filePath(QStringLiteral("ecs.sqlite")); }

    // Starts writing after lastCommitted: with 0, the first commit gets number 1. The && keeps
    // begin from running on a journal that did not open. Records that open finds are dropped here;
    // reopen is the way to look at them.
    bool openFresh(quint64 lastCommitted = 0)
    {
        std::vector<WmCommitJournal::Commit> missing;
        QString error;
        return journal.open(dbFile(), dbId, lastCommitted, &missing, &error) && journal.begin(lastCommitted, &error);
    }

    // Commits n (one entry each, entry bytes(n)) from the next number on.
    void commitEntries(int from, int to)
    {
        // Each round is a commit of its own. The loop's number goes into the entry's bytes alone;
        // the journal numbers the commits itself, so the two can differ.
        for (int n = from; n <= to; ++n)
        {
            journal.add(tdiRemotePeer, nullptr, bytes(n));
            ASSERT_TRUE(journal.commitPending());
        }
    }

    // What a start finds after `lastCommitted`, read by another journal object.
    bool reopen(quint64 lastCommitted, std::vector<WmCommitJournal::Commit>* missing, QString* error,
        const WmUuid& id = WmUuid())
    {
        // A new object knows nothing but what the files hold, as after a restart. It is opened
        // without begin, so a test can read the same files again with another lastCommitted.
        WmCommitJournal reader;
        return reader.open(dbFile(), id.isNull() ? dbId : id, lastCommitted, missing, error);
    }

    static std::vector<quint64> numbers(const std::vector<WmCommitJournal::Commit>& commits)
    {
        std::vector<quint64> result;
        for (const WmCommitJournal::Commit& commit: commits)
            result.push_back(commit.number);
        return result;
    }

    QTemporaryDir dir;
    const WmUuid dbId = WmUuid::fromArbitraryData("this database");
    WmCommitJournal journal;
    std::vector<QString> failedPaths;
    int covers = 0;
    bool coverWorks = true;
};

} // namespace

TEST_F(CommitJournalFileTest, RecordsComeBackInOrderAfterTheDatabasesLastCommit)
{
    ASSERT_TRUE(openFresh());
    WmChangeAuthor admin;
    admin.userId = WmUuid::fromArbitraryData("an administrator");
    admin.isAdmin = true;
    journal.add(tdiRestUpdate, &admin, bytes(1));
    journal.add(tdiLocal, nullptr, bytes(2));
    ASSERT_TRUE(journal.commitPending());
    // A member undone inside the transaction leaves nothing of it.
    journal.add(tdiRemotePeer, nullptr, bytes(3));
    // Rolling back drops what was added after the mark, bytes(99), and keeps bytes(3), which
    // becomes the one entry of commit 2.
    const WmCommitJournal::Mark mark = journal.mark();
    journal.add(tdiRemotePeer, nullptr, bytes(99));
    journal.rollbackTo(mark);
    ASSERT_TRUE(journal.commitPending());
    commitEntries(4, 5);
    journal.close();

    std::vector<WmCommitJournal::Commit> missing;
    QString error;
    ASSERT_TRUE(reopen(0, &missing, &error)) << error.toStdString();
    // These are commit numbers, not the numbers in the entries: bytes(1) and bytes(2) share commit
    // 1, bytes(3) is in 2, bytes(4) in 3 and bytes(5) in 4.
    ASSERT_EQ(numbers(missing), (std::vector<quint64>{1, 2, 3, 4}));
    ASSERT_EQ(missing[0].entries.size(), 2u);
    const WmCommitJournal::Entry& first = missing[0].entries[0];
    EXPECT_EQ(first.delivery, tdiRestUpdate);
    EXPECT_TRUE(first.hasAuthor);
    EXPECT_TRUE(first.author.isAdmin);
    EXPECT_EQ(first.author.userId, admin.userId);
    EXPECT_EQ(first.transaction, bytes(1));
    EXPECT_FALSE(missing[0].entries[1].hasAuthor);
    ASSERT_EQ(missing[1].entries.size(), 1u);
    EXPECT_EQ(missing[1].entries[0].transaction, bytes(3));

    missing.clear();
    ASSERT_TRUE(reopen(2, &missing, &error));
    EXPECT_EQ(numbers(missing), (std::vector<quint64>{3, 4})) << "the database holds the first two";
    EXPECT_TRUE(failedPaths.empty());
}

TEST_F(CommitJournalFileTest, ATornOrStaleTailEndsTheRecords)
{
    struct Case
    {
        const char* name;
        // What a crash left of the file's end, after three whole records.
        std::function<void(QFile*, qint64 thirdStart, qint64 end)> damage;
        std::vector<quint64> found;
    };
    // In each case open must still succeed and return the whole records before the damage: a bad
    // end marks where writing stopped and is not an error. The last case changes nothing, so all
    // three commits come back.
    const std::vector<Case> cases = {
        {"the last record cut short", [](QFile* file, qint64, qint64 end) { file->resize(end - 3); }, {1, 2}},
        {"a byte of the last record lost",
            [](QFile* file, qint64, qint64 end)
            {
                file->seek(end - 5);
                file->write("x");
            },
            {1, 2}},
        {"the last record's length made huge",
            [](QFile* file, qint64 thirdStart, qint64)
            {
                file->seek(thirdStart);
                file->write("\xff\xff\xff\x7f", 4);
            },
            {1, 2}},
        {"zeros after the records", [](QFile*, qint64, qint64) {}, {1, 2, 3}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // Each case numbers its commits from 1 again, so the files of the case before have to go,
        // or their records would be found as well.
        for (const QString& name: WmCommitJournal::fileNames(dbFile()))
            QFile::remove(name);
        ASSERT_TRUE(openFresh());
        const quint64 before = journal.bytesWritten();
        commitEntries(1, 2);
        // The first record starts 64 bytes into the file. With records of 55 bytes, the third
        // starts at 64 + 110 = 174 and ends at 229. The difference to `before` leaves out what the
        // counter already held, such as the bytes of earlier cases.
        const qint64 thirdStart = 64 + qint64(journal.bytesWritten() - before);
        commitEntries(3, 3);
        const qint64 end = 64 + qint64(journal.bytesWritten() - before);
        journal.close();
        QFile file(WmCommitJournal::fileNames(dbFile()).front());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        c.damage(&file, thirdStart, end);
        file.close();

        std::vector<WmCommitJournal::Commit> missing;
        QString error;
        ASSERT_TRUE(reopen(0, &missing, &error)) << error.toStdString();
        EXPECT_EQ(numbers(missing), c.found);
    }
}

TEST_F(CommitJournalFileTest, AFileIsBegunAnewOnlyAfterTheCoverAndAGapIsRefused)
{
    // Room for two commits a file.
    journal.setFileBytes(64 + 2 * (8 + 22 + qint64(bytes(10).size()) + 12));
    ASSERT_TRUE(openFresh());
    // With an entry of 14 bytes a record takes 8 + 22 + 14 + 12 = 56 bytes, so the limit is 64 + 2
    // * 56 = 176. The ten commits are spread as 1-2, 3-4, 5-6, 7-8 and 9-10; openFresh began the
    // first file, and each of the four changes of file after it needs a cover.
    commitEntries(1, 10);
    EXPECT_EQ(covers, 4) << "one cover before each file was begun anew";
    journal.close();

    std::vector<WmCommitJournal::Commit> missing;
    QString error;
    ASSERT_TRUE(reopen(8, &missing, &error)) << error.toStdString();
    EXPECT_EQ(numbers(missing), (std::vector<quint64>{9, 10}));
    // The database lacks commits whose records were written over: the journal cannot serve.
    missing.clear();
    // After 5 the next commit needed is 6, whose record is gone. Returning just the later ones
    // would leave a hole in the database, so open fails instead.
    EXPECT_FALSE(reopen(5, &missing, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("does not continue"))) << error.toStdString();

    // A failed cover is a failed flush: the records it should have covered stay.
    ASSERT_TRUE(openFresh(10));
    // Commits 11 and 12 fit in the file that openFresh(10) began and need no cover. Commit 13
    // needs a file begun anew, so the cover is asked for and fails, and commitPending returns
    // false.
    coverWorks = false;
    journal.add(tdiLocal, nullptr, bytes(11));
    ASSERT_TRUE(journal.commitPending());
    journal.add(tdiLocal, nullptr, bytes(12));
    ASSERT_TRUE(journal.commitPending());
    journal.add(tdiLocal, nullptr, bytes(13));
    EXPECT_FALSE(journal.commitPending());
    EXPECT_EQ(failedPaths.size(), 1u);
}

TEST_F(CommitJournalFileTest, AnotherDatabasesJournalIsNotApplied)
{
    ASSERT_TRUE(openFresh());
    commitEntries(1, 2);
    journal.close();
    std::vector<WmCommitJournal::Commit> missing;
    QString warning;
    // Here open succeeds and uses the error string for a warning: a foreign journal is passed
    // over, and the start can go on with nothing to apply.
    ASSERT_TRUE(reopen(0, &missing, &warning, WmUuid::fromArbitraryData("another database")));
    EXPECT_TRUE(missing.empty());
    EXPECT_TRUE(warning.contains(QStringLiteral("another database"))) << warning.toStdString();
}

TEST_F(CommitJournalFileTest, AFailedFlushIsFinal)
{
    ASSERT_TRUE(openFresh());
    int flushes = 0;
    bool works = false;
    // Set after openFresh, so that flushes counts those of the two commits below and none from
    // opening.
    journal.setSyncFunction([&](int) { ++flushes; return works; });
    journal.add(tdiLocal, nullptr, bytes(1));
    EXPECT_FALSE(journal.commitPending());
    ASSERT_EQ(failedPaths.size(), 1u);
    EXPECT_EQ(failedPaths.front(), WmCommitJournal::fileNames(dbFile()).front());
    // Never tried again, even if the disk would take it now.
    works = true;
    journal.add(tdiLocal, nullptr, bytes(2));
    // The second commit is refused without calling the sync function, as the count of 1 shows.
    // After a failed flush the kernel may have dropped the unwritten pages and report success next
    // time, so a retry could vouch for data that is not on disk.
    EXPECT_FALSE(journal.commitPending());
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(failedPaths.size(), 1u);
}

namespace {

// The id is derived from sequence, so a test can build the same record again to look it up. Peer
// and database ids are the same in each call, which puts the changes in one sequence: after
// cameras 1 to 4 its latest number is 4.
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

class CommitJournalTest: public DatabaseTest
{
protected:
    ErrorCode apply(const WmTransaction<ApiCameraData>& tran)
    {
        return manager->executeTransaction(tran, WmUbjson::serialized(tran));
    }

    // Camera n as a reader on another connection sees it.
    bool isVisible(qint32 sequence)
    {
        // A read connection, not the manager's own: a SQLite connection sees its own uncommitted
        // rows, so the writer's could not show what others see. The lease is declared before the
        // query so that the query is gone when the lease ends. A failed query also counts as not
        // visible.
        WmDbReadConnections::Lease lease(&manager->readConnections());
        QSqlQuery query(lease.connection()->database);
        return query.exec(QStringLiteral("SELECT count(*) FROM vms_resource WHERE guid = ")
                   + guidToSqlString(receivedCamera(sequence).params.id))
            && query.next() && query.value(0).toInt() == 1;
    }
};

} // namespace

TEST_F(CommitJournalTest, AChangeIsOnDiskBeforeAnyReaderSeesIt)
{
    test::Gate gate;
    std::atomic<int> flushes{0};
    // Set before the thread starts, so that the camera's flush is the first one and waits in the
    // gate. Once waitEntered returns, the commit is held at its flush, the moment at which a
    // reader must not see it yet.
    holdFirstJournalFlush(&gate, &flushes);
    std::thread committing([&]() { EXPECT_EQ(apply(receivedCamera(1)), ErrorCode::ok); });
    ASSERT_TRUE(gate.waitEntered(1));
    EXPECT_FALSE(isVisible(1)) << "a reader saw a change whose flush had not ended";
    gate.release();
    committing.join();
    EXPECT_TRUE(isVisible(1)) << "once the commit returned, a reader sees it";
    EXPECT_EQ(flushes.load(), 1);
}

TEST_F(CommitJournalTest, AStartAppliesAgainWhatAPowerCutTookFromSQLite)
{
    ASSERT_EQ(apply(receivedCamera(1)), ErrorCode::ok);
    const QString saved = dir.filePath(QStringLiteral("saved.sqlite"));
    copyDatabaseFiles(saved);
    // Answered after the copy: in the journal, and in SQLite only until the "cut".
    for (qint32 sequence = 2; sequence <= 4; ++sequence)
        ASSERT_EQ(apply(receivedCamera(sequence)), ErrorCode::ok);
    close();
    // Puts back the copied state, which holds camera 1 alone. The journal's files are left as they
    // are; cameras 2 to 4 can come from nowhere else.
    for (const char* suffix: {"", "-wal"})
    {
        QFile::remove(dbFile() + QLatin1String(suffix));
        ASSERT_TRUE(QFile::rename(saved + QLatin1String(suffix), dbFile() + QLatin1String(suffix)));
    }
    // This file is SQLite's index of the -wal file that was just replaced and would not match the
    // one put back. SQLite builds it anew when it is missing.
    QFile::remove(dbFile() + QLatin1String("-shm"));

    ASSERT_TRUE(open());
    for (qint32 sequence = 1; sequence <= 4; ++sequence)
        EXPECT_TRUE(isVisible(sequence)) << "camera " << sequence;
    EXPECT_EQ(log->getLatestSequence({receivedCamera(1).peerID, receivedCamera(1).persistentInfo.dbID}), 4);
    // Applied once: a second start finds nothing missing, and new commits go on from there.
    ASSERT_TRUE(reopen());
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE guid = ") + guidToSqlString(receivedCamera(4).params.id)), 1);
    ASSERT_EQ(apply(receivedCamera(5)), ErrorCode::ok);
    ASSERT_TRUE(reopen());
    EXPECT_TRUE(isVisible(5));
}

using CommitJournalDeathTest = CommitJournalFileTest;

// The fixture's journal has a failure action that returns, so the statement makes a journal of its
// own without one. In the threadsafe style the child process runs the test program anew up to the
// statement. If commitPending returned, there would be no exit and the test would fail.
TEST_F(CommitJournalDeathTest, ByDefaultAFailedFlushStopsTheProcessOnPurpose)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            WmCommitJournal stopping;
            std::vector<WmCommitJournal::Commit> missing;
            QString error;
            stopping.open(dbFile(), dbId, 0, &missing, &error);
            stopping.begin(0, &error);
            stopping.setSyncFunction([](int) { errno = EIO; return false; });
            stopping.add(tdiLocal, nullptr, bytes(1));
            stopping.commitPending();
        },
        ::testing::ExitedWithCode(kExitFailedFlush), "Cannot write .*ecs.sqlite-commits.0 to disk");
}
