// The page cache SQLite runs with in the server, over real files: under many random keys
// (so the b-trees split, merge and swap page numbers), inserted, deleted and rolled back
// to savepoints, a database keeps every row it should and no other, whole, at each page
// size and read back through a fresh connection; and SQLite's b-tree does park its swapped
// pages under the number the cache keeps off its top.
// Each test installs the cache before SQLite first runs in its process, as ctest runs them.
#include "database/sqlite_page_cache.h"

#include "raw_sqlite_connection.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <string>

using namespace ec2;
using test::RawSqliteConnection;

namespace {

// Random 16-byte keys, as the server's ids, and the rows a run of changes must leave.
class RandomRows
{
public:
    // One transaction: `count` inserts, every fifth undone by ROLLBACK TO its savepoint;
    // then `deletes` of the rows kept so far, lowest keys first (neighbours, so that pages
    // empty and merge).
    bool transaction(RawSqliteConnection& db, int count, int deletes)
    {
        if (db.exec("BEGIN") != SQLITE_OK)
            return false;
        for (int i = 0; i < count; ++i)
        {
            const std::string key = nextKey();
            const bool undone = i % 5 == 4;
            if (db.exec("SAVEPOINT row") != SQLITE_OK
                || db.exec("INSERT INTO t (k, v) VALUES (x'" + key + "', " + std::to_string(m_next) + ")")
                    != SQLITE_OK
                || db.exec(undone ? "ROLLBACK TO row" : "RELEASE row") != SQLITE_OK
                || (undone && db.exec("RELEASE row") != SQLITE_OK))
            {
                return false;
            }
            if (undone)
                m_gone[key] = m_next;
            else
                m_kept[key] = m_next;
            ++m_next;
        }
        for (int i = 0; i < deletes && !m_kept.empty(); ++i)
        {
            const auto lowest = m_kept.begin();
            if (db.exec("DELETE FROM t WHERE k = x'" + lowest->first + "'") != SQLITE_OK)
                return false;
            m_gone.insert(*lowest);
            m_kept.erase(lowest);
        }
        return db.exec("COMMIT") == SQLITE_OK;
    }

    // Every kept row with its value, and none of the others: "" when so, else the first
    // that is not.
    std::string mismatch(RawSqliteConnection& db) const
    {
        if (db.value("SELECT count(*) FROM t") != static_cast<qint64>(m_kept.size()))
            return "row count";
        for (const auto& [key, value]: m_kept)
        {
            if (db.value("SELECT v FROM t WHERE k = x'" + key + "'") != value)
                return "kept " + key;
        }
        for (const auto& [key, value]: m_gone)
        {
            if (db.value("SELECT count(*) FROM t WHERE k = x'" + key + "'") != 0)
                return "gone " + key;
        }
        return {};
    }

private:
    std::string nextKey()
    {
        static const char kHex[] = "0123456789abcdef";
        std::string key;
        for (int i = 0; i < 2; ++i)
        {
            const quint64 bits = m_random();
            for (int nibble = 0; nibble < 16; ++nibble)
                key += kHex[(bits >> (nibble * 4)) & 0xf];
        }
        return key;
    }

    std::mt19937_64 m_random{20261217};
    std::map<std::string, int> m_kept; // hex key to value
    std::map<std::string, int> m_gone;
    int m_next = 1;
};

void openLikeTheWriter(RawSqliteConnection* db, int pageSize)
{
    ASSERT_EQ(SQLITE_OK, db->exec("PRAGMA page_size = " + std::to_string(pageSize)));
    ASSERT_EQ("wal", db->text("PRAGMA journal_mode = WAL"));
    ASSERT_EQ(SQLITE_OK, db->exec("PRAGMA synchronous = OFF")); // what is kept, not how durably
    ASSERT_EQ(SQLITE_OK, db->exec("PRAGMA cache_size = -16384"));
    ASSERT_EQ(SQLITE_OK, db->exec("CREATE TABLE t (k BLOB UNIQUE, v INTEGER)"));
    ASSERT_EQ(SQLITE_OK, db->exec("CREATE INDEX t_v ON t (v)"));
}

class SqlitePageCacheTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!WmSqlitePageCache::install())
            GTEST_SKIP() << "SQLite ran in this process before the test: run it on its own, as ctest does";
    }
};

} // namespace

TEST_F(SqlitePageCacheTest, randomKeysKeepEveryRowAtEachPageSize)
{
    for (const int pageSize: {512, 1024, 4096, 65536})
    {
        SCOPED_TRACE(pageSize);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("db.sqlite"));
        RandomRows rows;
        {
            RawSqliteConnection writer(file);
            ASSERT_NO_FATAL_FAILURE(openLikeTheWriter(&writer, pageSize));
            for (int i = 0; i < 40; ++i)
                ASSERT_TRUE(rows.transaction(writer, 100, i % 4 == 3 ? 120 : 0)) << sqlite3_errmsg(writer.handle());
            EXPECT_EQ("ok", writer.text("PRAGMA integrity_check"));
            EXPECT_EQ("", rows.mismatch(writer));
        }
        RawSqliteConnection reader(file); // a cache of its own, filled from the files
        EXPECT_EQ("ok", reader.text("PRAGMA integrity_check"));
        EXPECT_EQ("", rows.mismatch(reader));
    }
}

TEST_F(SqlitePageCacheTest, theBTreeParksSwappedPagesUnderTheNumberKeptOffTheTop)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    RawSqliteConnection writer(dir.filePath(QStringLiteral("db.sqlite")));
    ASSERT_NO_FATAL_FAILURE(openLikeTheWriter(&writer, 1024));
    RandomRows rows;
    const quint64 before = WmSqlitePageCache::parkedSwaps();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(rows.transaction(writer, 100, i % 4 == 3 ? 120 : 0)) << sqlite3_errmsg(writer.handle());
    // None would mean SQLite parks them elsewhere now, and every commit after a swap walks
    // the writer's whole cache again.
    EXPECT_GT(WmSqlitePageCache::parkedSwaps(), before);
    EXPECT_EQ("", rows.mismatch(writer));
}
