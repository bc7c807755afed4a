// The gathered writes to the write-ahead log, over real files: whatever a commit wrote is in
// the files when the commit returns (a copy of the files taken then, as a crash would leave
// them, opens with every committed row and nothing else), for commits small and large, for
// a transaction whose pages spill to the log before it commits and are read back and
// written again, and after the log started over; and a write that fails fails its commit.
#include "database/wal_write_buffer.h"

#include "raw_sqlite_connection.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace ec2;

namespace {

using Connection = test::RawSqliteConnection;

std::string insertRows(int count, int bytes)
{
    return "INSERT INTO t (b) SELECT randomblob(" + std::to_string(bytes) + ") FROM (WITH RECURSIVE c(x) AS "
        "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(count) + ") SELECT x FROM c)";
}

class WalWriteBufferTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WmWalWriteBuffer::install());
        ASSERT_TRUE(m_dir.isValid());
        m_writer = std::make_unique<Connection>(fileName());
        // As the server's writer: small pages, the log, commits not flushed one by one.
        ASSERT_EQ(SQLITE_OK, m_writer->exec("PRAGMA page_size = 1024"));
        ASSERT_EQ("wal", m_writer->text("PRAGMA journal_mode = WAL"));
        ASSERT_EQ(SQLITE_OK, m_writer->exec("PRAGMA synchronous = NORMAL"));
        ASSERT_EQ(SQLITE_OK, m_writer->exec("PRAGMA wal_autocheckpoint = 0"));
        ASSERT_EQ(SQLITE_OK, m_writer->exec("CREATE TABLE t (a INTEGER PRIMARY KEY, b BLOB)"));
        ASSERT_EQ(SQLITE_OK, m_writer->exec("CREATE INDEX t_b ON t (b)"));
    }

    QString fileName() const { return m_dir.filePath(QStringLiteral("db.sqlite")); }

    // The files as a crash right now would leave them (the shared index is rebuilt from the
    // log), opened apart: the rows it holds, or -1 when it does not check out whole.
    qint64 rowsAfterACrash()
    {
        const QString copy = m_dir.filePath(QStringLiteral("copy-%1.sqlite").arg(++m_copies));
        const QString log = QStringLiteral("-wal");
        if (!QFile::copy(fileName(), copy) || !QFile::copy(fileName() + log, copy + log))
            return -1;
        Connection reader(copy);
        if (reader.text("PRAGMA integrity_check") != "ok")
            return -1;
        return reader.value("SELECT count(*) FROM t");
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Connection> m_writer;
    int m_copies = 0;
};

TEST_F(WalWriteBufferTest, everyCommitIsInTheFilesWhenItReturns)
{
    struct Case
    {
        const char* name;
        std::function<int(Connection&)> commit;
        int rows; // the rows it adds
    };
    const Case cases[] = {
        {"one small row", [](Connection& db) { return db.exec(insertRows(1, 10)); }, 1},
        {"more than the buffer holds", [](Connection& db) { return db.exec(insertRows(2000, 200)); }, 2000},
        {"pages spilled before the commit, read back and written again",
            [](Connection& db)
            {
                if (db.exec("PRAGMA cache_size = 10") != SQLITE_OK || db.exec("BEGIN") != SQLITE_OK
                    || db.exec(insertRows(500, 300)) != SQLITE_OK
                    || db.exec("UPDATE t SET b = randomblob(300) WHERE a % 3 = 0") != SQLITE_OK
                    || db.exec("COMMIT") != SQLITE_OK)
                {
                    return SQLITE_ERROR;
                }
                return db.exec("PRAGMA cache_size = -2000");
            },
            500},
        {"after the log started over",
            [](Connection& db)
            {
                if (db.exec("PRAGMA wal_checkpoint(RESTART)") != SQLITE_OK)
                    return SQLITE_ERROR;
                return db.exec(insertRows(3, 10));
            },
            3},
        {"one small row after that", [](Connection& db) { return db.exec(insertRows(1, 10)); }, 1},
    };
    qint64 rows = 0;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SQLITE_OK, c.commit(*m_writer));
        rows += c.rows;
        // The copy first: a read by the writer would write out what it held back.
        EXPECT_EQ(rows, rowsAfterACrash());
        EXPECT_EQ(rows, m_writer->value("SELECT count(*) FROM t"));
    }
}

TEST_F(WalWriteBufferTest, aWriteThatFailsFailsItsCommitAndLosesNothingCommitted)
{
    ASSERT_EQ(SQLITE_OK, m_writer->exec(insertRows(10, 10)));
    struct stat log{};
    ASSERT_EQ(0, ::stat((fileName() + QStringLiteral("-wal")).toUtf8().constData(), &log));

    // The file may not grow much more: the gathered frames of the next commit do not fit.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &oldLimit));
    rlimit limit = oldLimit;
    limit.rlim_cur = static_cast<rlim_t>(log.st_size) + 4096;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
    const int failed = m_writer->exec(insertRows(200, 200));
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &oldLimit));
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_NE(SQLITE_OK, failed);
    EXPECT_EQ(10, m_writer->value("SELECT count(*) FROM t"));
    EXPECT_EQ(10, rowsAfterACrash());
    ASSERT_EQ(SQLITE_OK, m_writer->exec(insertRows(5, 10)));
    EXPECT_EQ(15, m_writer->value("SELECT count(*) FROM t"));
    EXPECT_EQ(15, rowsAfterACrash());
}

} // namespace
