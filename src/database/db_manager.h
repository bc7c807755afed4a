// WmDbManager: the server's configuration database ("ecs.sqlite" in the directory of the
// connection URL) and every reader and writer of its tables. One process-wide instance on
// a server, created by the connection factory and deleted after the bus and the
// connections; reached through instance().
//
// Threading: one SQLite connection shared by all threads, serialised by m_dbLock (see
// WmDbHelper). Every change runs in the one transaction object m_tran, which also opens,
// merges or drops the transaction log's pending data, so the log never runs ahead of the
// tables. Writers (executeTransactionInternal, insertOrReplace*, save*, remove*) and the
// doQueryNoLock readers expect the caller to hold m_dbLock for writing: inside a
// WmDbTransactionLocker over getTransaction(), or a query task's write lock.
// saveMiscParam and readMiscParam take the lock themselves.
//
// The implementation is split by concern: db_manager.cpp (opening, files, misc data,
// transactions), db_manager_resources.cpp (base rows), db_manager_users.cpp (users,
// parameters, statuses), db_manager_cameras.cpp, db_manager_servers.cpp.
#pragma once

#include "common/db_helper.h"
#include "common/ec2_error_code.h"
#include "common/singleton.h"
#include "common/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

class WmResourceFactory;

namespace ec2 {

// Resource-kind names of the resource types the readers join on.
extern const char* const RES_TYPE_MSERVER; // "streamhub"
extern const char* const RES_TYPE_CAMERA;  // "camera"
extern const char* const RES_TYPE_STORAGE; // "storage"
// The database file and its SQLite companions: "", "-shm", "-wal".
extern const char* const DB_POSTFIX_LIST[3];
extern const char* const DB_INSTANCE_KEY;  // "DB_INSTANCE_ID"

// File helpers of the database directory. A missing file counts as removed.
bool removeFile(const QString& path);
// The database file and its companions; stops at the first failure.
bool removeDbFile(const QString& dbFileName);
// Copies the database and its existing companions to "<name up to its last '.'>.corrupted.sqlite"
// (with the same suffixes), replacing an older copy.
bool createCorruptedDbBackup(const QString& dbFileName);

class WmDbManager: public QObject, public WmDbHelper, public Singleton<WmDbManager>
{
    Q_OBJECT

public:
    // The manager's one database transaction: ties each database transaction to the
    // transaction log's pending data. Begin: SQL first, then the log. Rollback: the log
    // first, then SQL. Commit: SQL, then the log merges its pending data, then the lock
    // is released; a failed commit keeps the lock for the locker's rollback.
    class WmDbTransactionExt: public WmDbHelper::WmDbTransaction
    {
    public:
        using WmDbTransaction::WmDbTransaction;

    protected:
        bool beginTran() override;
        void rollback() override;
        bool commit() override;
    };

    // Filter of fetchResourceParams: key 0 a resource id, 1 a resource-type name, 2 a parent id.
    struct WmQueryFilter
    {
        QMap<int, QVariant> fields;
    };

    WmDbManager();
    ~WmDbManager() override;

    // --- opening and state ----------------------------------------------------------------

    // Opens (creating when needed) the database in the URL's local directory and makes it
    // ready: tuned connection, current schema, instance id, transaction log loaded.
    // Called once, after the transaction log exists. True when the database is ready.
    bool init(WmResourceFactory* resourceFactory, const QUrl& dbUrl);
    bool isInitialized() const { return m_initialized; }
    bool isReadOnly() const { return m_dbReadOnly; }
    // This database's instance id: the dbID of every transaction stamped here.
    WmUuid getID() const { return m_dbInstanceId; }
    QString dbFileName() const { return m_dbFileName; }

    WmDbTransaction* getTransaction() override;

    bool beforeInstallUpdate(const QString& updateName) override;
    bool afterInstallUpdate(const QString& updateName) override;

    // --- misc data ------------------------------------------------------------------------

    // Keys and values are bytes (stored as BLOBs).
    // Stores one misc_data pair in a database transaction of its own; true once committed.
    bool saveMiscParam(const QByteArray& name, const QByteArray& value);
    // True and the value when the key exists; otherwise false and `value` untouched.
    bool readMiscParam(const QByteArray& name, QByteArray* value);

signals:
    void initialized();

protected:
    // Switches the connection to write-ahead logging and foreign keys.
    bool tuneDBAfterOpen();
    // Creates the schema of a new database; an existing one is left as it is.
    bool createDatabase();

private:
    friend class WmTransactionLog; // the log works on the same connection and lock

    bool openDatabase(const QUrl& dbUrl);
    bool initInstanceId();
    bool saveMiscParamNoLock(const QByteArray& name, const QByteArray& value);
    bool readMiscParamNoLock(const QByteArray& name, QByteArray* value);

    WmResourceFactory* m_resourceFactory = nullptr;
    WmUuid m_dbInstanceId;
    bool m_initialized = false;
    WmDbTransactionExt m_tran;
    bool m_dbJustCreated = false;
    bool m_isBackupRestore = false;
    bool m_dbReadOnly = false;
    QString m_connectionName;
    QString m_dbFileName;
};

} // namespace ec2
