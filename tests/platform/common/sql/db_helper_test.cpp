/*
 * Exercises the database helper on a real SQLite file: the transaction locker, the script splitter
 * and the runner of update scripts. A locker takes the write lock and begins a transaction; a
 * successful commit ends both, and otherwise its destructor rolls back and releases the lock. The
 * tests look at the lock from a second thread and at the row counts after the locker is gone.
 * Update scripts run inside a locker, so their rows and the record that they were applied stand or
 * fall together.
 */
#include "common/sql/db_helper.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <thread>

namespace {

// A database owner as a server has one: one file, one lock, one transaction object.
class TestDb: public WmDbHelper
{
public:
    // The random connection name keeps this database apart from others in Qt's process-wide
    // connection list. The members m_sdb and m_dbLock come from the base class, so they exist
    // before m_tran is built from them; the database itself is assigned and opened only
    // afterwards.
    explicit TestDb(const QString& path):
        m_connectionName(QUuid::createUuid().toString()),
        m_tran(m_sdb, m_dbLock)
    {
        m_sdb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        m_sdb.setDatabaseName(path);
        m_sdb.open();
        execSQLQuery(QStringLiteral("PRAGMA journal_mode = WAL"), m_sdb);
        execSQLQuery(QStringLiteral("PRAGMA foreign_keys = ON"), m_sdb);
        execSQLQuery(QStringLiteral("CREATE TABLE misc_data (key VARCHAR(64) NOT NULL, data BLOB(128))"), m_sdb);
        execSQLQuery(QStringLiteral("CREATE UNIQUE INDEX idx_misc_data_key ON misc_data(key)"), m_sdb);
        execSQLQuery(QStringLiteral("CREATE TABLE t (v INTEGER)"), m_sdb);
    }

    ~TestDb() override
    {
        m_sdb.close();
        // Drops this handle first, since Qt warns when a connection is removed while a
        // QSqlDatabase still refers to it.
        m_sdb = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }

    WmDbTransaction* getTransaction() override { return &m_tran; }
    QSqlDatabase& db() { return m_sdb; }
    QReadWriteLock& lock() { return m_dbLock; }

    // Gives -1 when the query fails, for example on a table that does not exist, so a missing
    // table is not mistaken for an empty one.
    int count(const QString& table)
    {
        QSqlQuery query(m_sdb);
        query.exec(QStringLiteral("SELECT count(*) FROM ") + table);
        return query.next() ? query.value(0).toInt() : -1;
    }

    // Takes no lock and begins no transaction itself: whether the row stays is up to the locker
    // the caller holds.
    bool insert(int v)
    {
        QSqlQuery query(m_sdb);
        query.prepare(QStringLiteral("INSERT INTO t (v) VALUES (?)"));
        query.addBindValue(v);
        return query.exec();
    }

    bool beforeInstallUpdate(const QString& name) override
    {
        // Recorded before the verdict, so a refused script appears in the calls too. An empty
        // failBefore matches no script path and refuses nothing.
        calls << QStringLiteral("before ") + name;
        return name != failBefore;
    }

    bool afterInstallUpdate(const QString& name) override
    {
        calls << QStringLiteral("after ") + name;
        return true;
    }

    QStringList calls;
    QString failBefore;

private:
    QString m_connectionName;
    WmDbTransaction m_tran;
};

// The lock as another thread sees it.
bool lockedByWriter(QReadWriteLock& lock)
{
    std::atomic<bool> locked{false};
    std::thread other(
        [&]()
        {
            // Readers share the lock, so a refusal here points to a writer. A lock that was
            // obtained is given back at once, leaving the state as it was.
            if (lock.tryLockForRead())
                lock.unlock();
            else
                locked = true;
        });
    // The thread uses this function's locals by reference, so it must end before the result is
    // read and they go away.
    other.join();
    return locked;
}

// Replaces the content of an existing file. A failed ASSERT leaves only this helper: the failure
// is recorded, but the calling test goes on.
void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

class DbHelperTest: public ::testing::Test
{
protected:
    // Declared before db, so the directory exists when the file is opened and is removed only
    // after the database is closed.
    QTemporaryDir dir;
    TestDb db{dir.filePath(QStringLiteral("test.sqlite"))};
};

} // namespace

TEST_F(DbHelperTest, LockerCommitsAndReleasesTheLock)
{
    {
        WmDbHelper::WmDbTransactionLocker locker(db.getTransaction());
        ASSERT_TRUE(locker.isActive());
        EXPECT_TRUE(lockedByWriter(db.lock()));
        ASSERT_TRUE(db.insert(1));
        EXPECT_TRUE(locker.commit());
        EXPECT_FALSE(locker.commit()) << "a second commit has nothing to commit";
        // Checked while the locker is still alive: it is the commit that releases the lock, not
        // the destructor.
        EXPECT_FALSE(lockedByWriter(db.lock()));
    }
    EXPECT_EQ(db.count(QStringLiteral("t")), 1);
}

TEST_F(DbHelperTest, LockerRollsBackWithoutCommit)
{
    {
        WmDbHelper::WmDbTransactionLocker locker(db.getTransaction());
        ASSERT_TRUE(db.insert(1));
    }
    // The locker was destroyed without a commit, and its rollback took the row back.
    EXPECT_EQ(db.count(QStringLiteral("t")), 0);
    EXPECT_FALSE(lockedByWriter(db.lock()));
}

TEST_F(DbHelperTest, FailedCommitKeepsTheLockUntilRollback)
{
    // Both tables are created before the locker begins its transaction, so the rollback leaves
    // them in place and the count of child is 0, not -1.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(
        QStringLiteral("CREATE TABLE parent (id INTEGER PRIMARY KEY)"), db.db()));
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"), db.db()));
    {
        WmDbHelper::WmDbTransactionLocker locker(db.getTransaction());
        ASSERT_TRUE(db.insert(7));
        // A deferred foreign key is checked at COMMIT: the commit itself fails.
        ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("INSERT INTO child VALUES (42)"), db.db()));
        EXPECT_FALSE(locker.commit());
        // SQLite keeps the transaction open after such a failed COMMIT. If the lock were released
        // now, another writer could add its changes to a transaction about to be rolled back.
        EXPECT_TRUE(lockedByWriter(db.lock()));
    }
    EXPECT_FALSE(lockedByWriter(db.lock()));
    EXPECT_EQ(db.count(QStringLiteral("t")), 0);
    EXPECT_EQ(db.count(QStringLiteral("child")), 0);
}

TEST_F(DbHelperTest, FailedBeginReleasesTheLock)
{
    // With the connection closed the transaction cannot begin. The locker must then give back the
    // lock it took, or every later user would block.
    db.db().close();
    WmDbHelper::WmDbTransactionLocker locker(db.getTransaction());
    EXPECT_FALSE(locker.isActive());
    EXPECT_FALSE(lockedByWriter(db.lock()));
    EXPECT_FALSE(locker.commit());
}

TEST(DbHelperScripts, SplitStatements)
{
    struct Case
    {
        const char* script;
        QStringList expected;
    };
    // Only a semicolon outside quotes, comments and trigger bodies ends a statement; pieces
    // holding nothing but blanks or comments are dropped. In 'it''s;' the doubled quote keeps the
    // literal open, so its semicolon does not split. In a trigger the cut comes after END,
    // whatever the case of the keywords.
    const Case cases[] = {
        {"", {}},
        {"  ;; -- only a comment\n ; /* and another */", {}},
        {"CREATE TABLE a (x);CREATE TABLE b (y)", {"CREATE TABLE a (x)", "CREATE TABLE b (y)"}},
        {"INSERT INTO a VALUES ('x;y'); SELECT 1", {"INSERT INTO a VALUES ('x;y')", "SELECT 1"}},
        {"INSERT INTO a VALUES ('it''s;'); SELECT 2;", {"INSERT INTO a VALUES ('it''s;')", "SELECT 2"}},
        {"SELECT \"a;b\", [c;d], `e;f` FROM t;", {"SELECT \"a;b\", [c;d], `e;f` FROM t"}},
        {"SELECT 1; -- tail; comment\nSELECT 2 /* ; */;", {"SELECT 1", "SELECT 2"}},
        {"CREATE TRIGGER tr AFTER INSERT ON a BEGIN DELETE FROM b; UPDATE c SET x = 1; END; SELECT 3;",
            {"CREATE TRIGGER tr AFTER INSERT ON a BEGIN DELETE FROM b; UPDATE c SET x = 1; END", "SELECT 3"}},
        {"create temp trigger t2 before delete on a begin select 1; end;",
            {"create temp trigger t2 before delete on a begin select 1; end"}},
    };
    for (const Case& c: cases)
        EXPECT_EQ(WmDbHelper::splitStatements(QString::fromUtf8(c.script)), c.expected) << c.script;
}

TEST_F(DbHelperTest, ExecSqlFileAndObjects)
{
    const QString script = dir.filePath(QStringLiteral("s.sql"));
    writeFile(script, "CREATE TABLE x (a TEXT);\n-- comment\nCREATE INDEX idx_x ON x(a);\nINSERT INTO x VALUES ('1;2');\n");
    ASSERT_TRUE(WmDbHelper::execSQLFile(script, db.db()));
    EXPECT_TRUE(WmDbHelper::isObjectExists(QStringLiteral("table"), QStringLiteral("x"), db.db()));
    EXPECT_TRUE(WmDbHelper::isObjectExists(QStringLiteral("index"), QStringLiteral("idx_x"), db.db()));
    EXPECT_FALSE(WmDbHelper::isObjectExists(QStringLiteral("table"), QStringLiteral("idx_x"), db.db()));
    EXPECT_EQ(db.count(QStringLiteral("x")), 1);

    EXPECT_FALSE(WmDbHelper::execSQLFile(dir.filePath(QStringLiteral("missing.sql")), db.db()));
    // One row is there already. 'a' makes two, the unknown table fails, and 'b' is never reached;
    // with no transaction around the script, the row 'a' stays.
    writeFile(script, "INSERT INTO x VALUES ('a'); INSERT INTO nowhere VALUES (1); INSERT INTO x VALUES ('b');");
    EXPECT_FALSE(WmDbHelper::execSQLFile(script, db.db()));
    EXPECT_EQ(db.count(QStringLiteral("x")), 2) << "stops at the failing statement";
}

TEST_F(DbHelperTest, ApplyUpdatesRunsEachScriptOnceInNameOrder)
{
    QTemporaryDir updates;
    // Written in the reverse of name order, so running scripts in order of creation would fail the
    // test.
    writeFile(updates.filePath(QStringLiteral("10_second.sql")), "INSERT INTO t VALUES (10);");
    writeFile(updates.filePath(QStringLiteral("02_first.sql")), "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3);");
    writeFile(updates.filePath(QStringLiteral("readme.txt")), "not a script");

    {
        WmDbHelper::WmDbTransactionLocker locker(db.getTransaction());
        ASSERT_TRUE(db.applyUpdates(updates.path()));
        ASSERT_TRUE(locker.commit());
    }
    const QString first = updates.filePath(QStringLiteral("02_first.sql"));
    const QString second = updates.filePath(QStringLiteral("10_second.sql"));
    // The hooks get the full path, each script is finished before the next begins, and readme.txt
    // reaches no hook.
    EXPECT_EQ(db.calls, (QStringList{"before " + first, "after " + first, "before " + second, "after " + second}));
    EXPECT_EQ(db.count(QStringLiteral("t")), 3);

    // A second pass finds everything applied; a new script runs alone.
    db.calls.clear();
    writeFile(updates.filePath(QStringLiteral("11_third.sql")), "INSERT INTO t VALUES (11);");
    {
        WmDbHelper::WmDbTransactionLocker locker(db.getTransaction());
        ASSERT_TRUE(db.applyUpdates(updates.path()));
        ASSERT_TRUE(locker.commit());
    }
    // One before and one after, both for the new script; its single row makes four.
    EXPECT_EQ(db.calls.size(), 2);
    EXPECT_EQ(db.count(QStringLiteral("t")), 4);
}

TEST_F(DbHelperTest, FailedHookFailsThePassAndRollbackUndoesIt)
{
    QTemporaryDir updates;
    writeFile(updates.filePath(QStringLiteral("01_a.sql")), "INSERT INTO t VALUES (1);");
    writeFile(updates.filePath(QStringLiteral("02_b.sql")), "INSERT INTO t VALUES (2);");
    // The first script has already run when the second is refused, so there is something to undo.
    db.failBefore = updates.filePath(QStringLiteral("02_b.sql"));
    {
        WmDbHelper::WmDbTransactionLocker locker(db.getTransaction());
        // Nothing commits after the failed pass, so the end of the block rolls back the first
        // script's row together with its record in misc_data.
        EXPECT_FALSE(db.applyUpdates(updates.path()));
    }
    EXPECT_EQ(db.count(QStringLiteral("t")), 0);
    EXPECT_EQ(db.count(QStringLiteral("misc_data")), 0) << "no update counts as applied";
}
