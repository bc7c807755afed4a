// WmDbHelper: base of an object that owns one SQLite database (Qt Sql, driver "QSQLITE"):
// the connection m_sdb, the database lock m_dbLock, the transaction types that tie the two
// together, and the script runner that creates and updates a schema.
//
// Ownership: the derived object owns the connection and the lock; a WmDbTransaction only
// refers to them and must not outlive them. A WmDbTransactionLocker lives on the stack.
//
// Threading: the one connection is shared by every thread of the process; m_dbLock
// serialises its use. Every statement runs while m_dbLock is held for writing: a
// WmDbTransaction takes it in beginTran and releases it at commit or rollback. The lock
// is not recursive: a thread that holds it must not open a second database transaction.
//
// SQL text: statements are code constants; every outside value is bound (WmSql::bind or
// bindValue), never formatted into the text.
#pragma once

#include <QtCore/QReadWriteLock>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

class WmDbHelper
{
public:
    class WmDbTransactionLocker;

    // One database transaction over a connection and its lock. Derived types add work
    // that must follow the SQL transaction (begin after it, merge after its commit).
    class WmDbTransaction
    {
    public:
        WmDbTransaction(QSqlDatabase& database, QReadWriteLock& lock);
        virtual ~WmDbTransaction() = default;

        QSqlDatabase& database() { return m_database; }

    protected:
        friend class WmDbTransactionLocker;

        // Takes the lock for writing, then begins the SQL transaction with SQLite's write
        // lock taken (BEGIN IMMEDIATE: waits for another connection that holds it as long as
        // the connection's busy timeout allows). On failure the
        // lock is released again and the result is false.
        virtual bool beginTran();
        // SQL rollback, then the lock is released.
        virtual void rollback();
        // SQL commit; on success the lock is released. On failure the lock stays held
        // and the caller must roll back.
        virtual bool commit();

        // The two halves of commit(), for derived types that work in between.
        bool commitSql();
        void releaseLock();

        QSqlDatabase& m_database;
        QReadWriteLock& m_lock;
    };

    // RAII over a WmDbTransaction: begins in the constructor, rolls back in the
    // destructor unless commit() succeeded.
    class WmDbTransactionLocker
    {
    public:
        explicit WmDbTransactionLocker(WmDbTransaction* tran);
        ~WmDbTransactionLocker();

        WmDbTransactionLocker(const WmDbTransactionLocker&) = delete;
        WmDbTransactionLocker& operator=(const WmDbTransactionLocker&) = delete;

        // False when the begin failed, the commit failed or it was already committed.
        bool commit();
        bool isActive() const { return m_begun && !m_committed; }

    private:
        WmDbTransaction* m_tran;
        bool m_begun = false;
        bool m_committed = false;
    };

    WmDbHelper() = default;
    virtual ~WmDbHelper() = default;

    WmDbHelper(const WmDbHelper&) = delete;
    WmDbHelper& operator=(const WmDbHelper&) = delete;

    virtual WmDbTransaction* getTransaction() = 0;

    // True when sqlite_master holds an object of that type ("table", "index") and name.
    static bool isObjectExists(const QString& objectType, const QString& objectName, QSqlDatabase& database);
    // Runs every statement of a script file (a path or a ":/" resource) in order and stops
    // at the first failure. The caller owns the surrounding transaction.
    static bool execSQLFile(const QString& fileName, QSqlDatabase& database);
    // Runs one statement that takes no values.
    static bool execSQLQuery(const QString& query, QSqlDatabase& database);
    // The statements of a script: split at ";" outside quotes, comments and trigger bodies;
    // comments and empty statements are dropped.
    static QStringList splitStatements(const QString& script);

    // Runs each "*.sql" script of a folder (a path or a ":/" resource) that this database
    // has not applied yet, in name order, between beforeInstallUpdate and
    // afterInstallUpdate (both called with the script's full path). Applied updates are
    // recorded by file name in the key/value table misc_data (key "update:" + name), so
    // the owner's schema must have misc_data(key UNIQUE, data). Runs inside the caller's
    // open transaction; the first failure stops the pass and answers false.
    bool applyUpdates(const QString& dirName);

    virtual bool beforeInstallUpdate(const QString& updateName);
    virtual bool afterInstallUpdate(const QString& updateName);

protected:
    QSqlDatabase m_sdb;
    QReadWriteLock m_dbLock;

private:
    bool isUpdateApplied(const QString& name, bool* applied);
    bool recordAppliedUpdate(const QString& name);
};
