// The database subsystem (src/database): the server's SQLite database and every reader and
// writer of its tables (this class, split by record kind over db_manager_*.cpp), the read
// connections, the persistent transaction log and the in-memory runtime log. It uses
// transaction (the codecs), time (the synchronised clock and its arithmetic) and base.
//
// WmDbManager: the server's configuration database ("ecs.sqlite" in the directory of the
// connection URL) and every reader and writer of its tables. One process-wide instance on
// a server, created by the connection factory and deleted after the bus and the
// connections; reached through instance().
//
// Threading: one writer's SQLite connection shared by all threads, serialised by m_dbLock
// (see WmDbHelper), and once initialised a pool of read connections (WmDbReadConnections)
// on which the query tasks read beside the writer. Every change runs in the one
// transaction object m_tran, which also opens, merges or drops the transaction log's
// pending data, so the log never runs ahead of the tables. Writers
// (executeTransactionInternal, insertOrReplace*, save*, remove*) expect the caller to hold
// m_dbLock for writing inside a WmDbTransactionLocker over getTransaction(); the
// doQueryNoLock readers run either there or inside a ReadScope (doQuery, the read
// helpers), and reach their connection through connection() and statements().
// saveMiscParam and readMiscParam take what they need themselves.
//
// The implementation is split by concern: db_manager.cpp (opening, misc data,
// transactions), db_manager_init.cpp (the start-up sequence), db_manager_migrations.cpp
// (creation scripts, migrations and their hooks), db_manager_resync.cpp (rebuilding log
// rows from the tables), db_manager_dump.cpp (dump, restore, stored-file import),
// db_manager_resources.cpp (base rows), db_manager_users.cpp (users, parameters,
// statuses), db_manager_cameras.cpp, db_manager_servers.cpp, db_manager_layouts.cpp,
// db_manager_videowalls.cpp, db_manager_rules.cpp, db_manager_misc.cpp (history, tags,
// discovery, client information), db_manager_stored_files.cpp (stored files, the copy of
// the file), db_manager_restypes.cpp (resource types; the XML reader is
// restype_xml_parser), db_manager_removal.cpp (object kinds, removal by id),
// db_manager_full_info.cpp, db_manager_apply.cpp (applying a transaction: gate, log test,
// log row, commit), db_manager_checks.cpp (what every applied change must respect),
// db_manager_user_names.cpp (login names two servers gave out while apart),
// db_manager_stored_by_user.cpp (what each user holds, and the bounds on it); the files of
// the database directory are db_files.
// Other record kinds add a section here and a
// db_manager_<kind>.cpp beside them.
#pragma once

#include "database/change_gate.h"
#include "database/commit_journal.h"
#include "database/db_files.h"
#include "database/db_query.h"
#include "database/db_read_connections.h"
#include "database/stored_objects.h"
#include "database/wal_checkpointer.h"
#include "database/wal_sync.h"
#include "transaction/transaction.h"
#include "transaction_log.h"

#include "common/api/api_business_rule_data.h"
#include "common/api/api_camera_data.h"
#include "common/api/api_connection_data.h"
#include "common/api/api_discovery_data.h"
#include "common/api/api_full_info_data.h"
#include "common/api/api_layout_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_peer_data.h"
#include "common/api/api_resource_data.h"
#include "common/api/api_stored_file_data.h"
#include "common/api/api_user_data.h"
#include "common/api/api_videowall_data.h"
#include "common/sql/db_helper.h"
#include "common/api/ec2_error_code.h"
#include "common/concurrency/singleton.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QReadWriteLock>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <atomic>
#include <memory>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

class WmBusinessEventRule;
class WmResourceFactory;

namespace ec2 {

// Resource-kind names of the resource types the readers join on.
extern const char* const RES_TYPE_MSERVER; // "streamhub"
extern const char* const RES_TYPE_CAMERA;  // "camera"
extern const char* const RES_TYPE_STORAGE; // "storage"
extern const char* const DB_INSTANCE_KEY;  // "DB_INSTANCE_ID"

// Appends the absolute paths of the files below `folder` (hidden ones left out),
// subfolders first, each level by name.
void scanDirectoryRecursive(const QString& folder, QStringList& paths);

class WmDbManager: public QObject, public WmDbHelper, public Singleton<WmDbManager>
{
    Q_OBJECT

public:
    // The manager's one database transaction: ties each database transaction to the
    // transaction log's pending data and the commit journal's pending entries. Begin: SQL
    // first, then the log. Rollback: the log and the journal first, then SQL. Commit: a
    // transaction that applied changes is written to the commit journal and flushed there,
    // with the number of its commit in the database, before SQL commits it (synchronous=
    // NORMAL: written, not flushed; durable through the journal); any other (the start-up's,
    // the log's sequence markers, the clock's settings) is committed and then its
    // write-ahead log flushed before the lock is let go. Then the log merges its pending
    // data and the lock is released; a failed commit keeps the lock for the locker's
    // rollback. So a reader never sees a commit that is not on disk.
    class WmDbTransactionExt: public WmDbHelper::WmDbTransaction
    {
    public:
        WmDbTransactionExt(WmDbManager* owner, QSqlDatabase& database, QReadWriteLock& lock):
            WmDbTransaction(database, lock), m_owner(owner)
        {
        }

    protected:
        bool beginTran() override;
        void rollback() override;
        bool commit() override;

    private:
        // Makes the open transaction durable before SQL commits it; false on a failure.
        bool writeAhead(bool* journaled);

        WmDbManager* m_owner;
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
    // ready: a pending restore image taken (or the files removed for a "cleanupDb" URL),
    // tuned connection, current schema, stored files imported from "vms_storedfiles/",
    // instance id, transaction log loaded and rebuilt where migrations require, the
    // administrator's password applied, cameras offline. Everything after the schema work
    // is one database transaction: any failure leaves the file as it was. Called once,
    // after the transaction log exists. True when the database is ready.
    bool init(WmResourceFactory* resourceFactory, const QUrl& dbUrl);
    bool isInitialized() const { return m_initialized; }
    bool isReadOnly() const { return m_dbReadOnly; }
    // This database's instance id: the dbID of every transaction stamped here.
    WmUuid getID() const { return m_dbInstanceId; }
    // The built-in administrator's id, found by the start-up; null before.
    WmUuid adminUserId() const { return m_adminUserID; }
    QString dbFileName() const { return m_dbFileName; }
    // Closed once the file is to be replaced at the next start: local changes are refused.
    WmChangeGate& changeGate() { return m_changeGate; }

    WmDbTransaction* getTransaction() override;
    // misc_data: the number of the last commit whose changes the database holds (decimal
    // text), written in the same transaction as the changes; what a start applies again
    // from the commit journal follows it.
    static const char* const kLastCommitKey;
    // The commit point of the transactions that apply changes: a savepoint of the open
    // transaction marks its pending entries too (journal().mark(), rollbackTo()).
    WmCommitJournal& journal() { return m_journal; }
    // Flushes the write-ahead log: the commits that the journal does not carry, and the
    // journal's cover before one of its files is begun anew.
    WmWalSync& walSync() { return m_walSync; }

    bool beforeInstallUpdate(const QString& updateName) override;
    bool afterInstallUpdate(const QString& updateName) override;

    // --- misc data ------------------------------------------------------------------------

    // Keys and values are bytes (stored as BLOBs). Stores one pair in a database
    // transaction of its own; true once committed.
    bool saveMiscParam(const QByteArray& name, const QByteArray& value);
    // True and the value when the key exists; otherwise false and `value` untouched.
    bool readMiscParam(const QByteArray& name, QByteArray* value);

    // The synchronised time of the system (getCurrentTime); no database access.
    ErrorCode doQuery(std::nullptr_t, ApiTimeData& time);

    // The whole transaction log, one row per logged object, envelopes only (getTransactionLog).
    ErrorCode doQueryNoLock(std::nullptr_t, ApiTransactionDataList& result);

    // --- applying transactions: the table changes of one transaction and nothing else (no
    // gate, no log test, no log row); the caller's database transaction is open -------------
    ErrorCode executeTransactionInternal(const WmTransaction<ApiResourceData>& tran);
    ErrorCode executeTransactionInternal(const WmTransaction<ApiUserData>& tran);
    // setResourceParam and removeResourceParam; any other command: notImplemented.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiResourceParamWithRefData>& tran);
    ErrorCode executeTransactionInternal(const WmTransaction<ApiResourceStatusData>& tran);
    ErrorCode executeTransactionInternal(const WmTransaction<ApiCameraData>& tran);
    ErrorCode executeTransactionInternal(const WmTransaction<ApiCameraAttributesData>& tran);
    // Item by item in list order; stops at the first failure.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiCameraAttributesDataList>& tran);
    ErrorCode executeTransactionInternal(const WmTransaction<ApiStreamHubData>& tran);
    ErrorCode executeTransactionInternal(const WmTransaction<ApiStreamHubUserAttributesData>& tran);
    ErrorCode executeTransactionInternal(const WmTransaction<ApiStorageData>& tran);

    // --- applying a transaction: read-only gate, log test, table changes, log row -----------
    // (db_manager_apply.cpp; the templates follow the class). One template serves every
    // record type of the command-params table: a type with an executeTransactionInternal
    // overload is applied by it, any other has no database part and answers notImplemented.
    // A database dump is never applied here, whatever its sender: only the query
    // processor's restore writes one.

    // In a database transaction of its own, committed here. `serializedTran` is the UBJSON
    // of the whole transaction, the data of its log row. The message bus applies what
    // peers send with it. Answers forbidden (read-only), containsBecauseSequence,
    // containsBecauseTimestamp, notImplemented, the refusal of checkChangeNoLock, a writer's
    // code, or dbError for a failed commit.
    template<class T>
    ErrorCode executeTransaction(const WmTransaction<T>& tran, const QByteArray& serializedTran);
    // The same steps inside the caller's open database transaction, which the caller
    // commits, or rolls back on any code but ok. paramsBytes: the size of the params
    // encoded (WmUbjson::serialized), when the caller has it; -1: encoded here as needed.
    template<class T>
    ErrorCode executeTransactionNoLock(const WmTransaction<T>& tran, const QByteArray& serializedTran,
        qint64 paramsBytes = -1);
    // The read-only gate: every transaction passes a writable database; a read-only one
    // admits only the commands that a server makes of itself (statuses, parameters, its
    // own server, attributes and storages), and those only when not made through REST.
    bool isTranAllowed(const WmAbstractTransaction& tran) const;
    // An update's upload answer is logged and forwarded only: no table changes.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiUpdateUploadResponceData>& tran);

    // --- reading for a query task: one reader on a read connection ------------------------
    // While a ReadScope lives, the readers of this thread run on a read connection of their
    // own inside one read transaction (one snapshot of the last commit), beside the writer
    // and without the database lock; where no read connection can be had (before init,
    // during a dump) the scope holds the database lock for writing and the readers use the
    // writer's connection, as every reader did before. Scopes nest in one thread (the inner
    // one reuses the outer's connection). The thread must not hold the database lock.
    class ReadScope
    {
    public:
        explicit ReadScope(WmDbManager* db);
        ~ReadScope();
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        std::unique_ptr<WmDbReadConnections::Lease> m_lease;
        std::unique_ptr<QWriteLocker> m_lock;
        bool m_nested = false;
    };

    // Readers with bodies of their own (the time, the dumps) are plain overloads and win.
    template<class Input, class Output>
    ErrorCode doQuery(const Input& input, Output& output)
    {
        ReadScope scope(this);
        return doQueryNoLock(input, output);
    }
    // The kind of an id for a caller outside any database transaction (a removal by id
    // chooses its command before it starts).
    ApiOjectType getObjectType(const WmUuid& id)
    {
        ReadScope scope(this);
        return getObjectTypeNoLock(id);
    }
    // The connection the statements of this thread run on: its read connection inside a
    // ReadScope, else the writer's.
    QSqlDatabase& connection();
    // The prepared statements of that connection.
    WmSqlStatementCache& statements();
    // The writer's prepared statements, whatever scope the thread is in (under the lock).
    WmSqlStatementCache& writerStatements() { return m_statements; }
    // The read connections (for tests and the dump).
    WmDbReadConnections& readConnections() { return m_readConnections; }
    // The background checkpointer of the write-ahead log (for tests and benchmarks).
    WmWalCheckpointer& checkpointer() { return m_checkpointer; }

    // --- credentials: what logins read -------------------------------------------------------
    // Raised by every commit that may have changed a user, a server or a resource's base row
    // (names), before the commit's caller goes on; a login cache keyed by it never answers
    // from before such a commit.
    // Process-wide: a new manager, its init and its end move it too.
    static quint64 credentialsGeneration();
    // Inside a database transaction: its commit raises the generation.
    void markCredentialsChanged() { m_credentialsChangePending = true; }
    static void raiseCredentialsGeneration();

    // --- resources: base rows (vms_resource) and internal ids ------------------------------

    // The internal id of the resource, 0 when there is none (or the lookup fails).
    qint32 getResourceInternalId(const WmUuid& guid);
    // The id of the resource with that internal id; null when there is none.
    WmUuid getResourceGuid(qint32 internalId);
    // Inserts or updates the base row; `internalId` gets the row's internal id.
    ErrorCode insertOrReplaceResource(const ApiResourceData& data, qint32* internalId);
    ErrorCode deleteTableRecord(qint32 internalId, WmSqlName table, WmSqlName column);
    ErrorCode deleteTableRecord(const WmUuid& id, WmSqlName table, WmSqlName column);
    ErrorCode deleteRecordFromResourceTable(qint32 internalId);
    // The base row's name; `name` untouched when there is no row.
    ErrorCode readStoredName(const WmUuid& id, QString* name);

    // --- users, resource parameters, resource statuses --------------------------------------

    // Account and profile rows of a user whose base row has `internalId`. Empty credentials
    // keep the stored ones (see the source).
    ErrorCode insertOrReplaceUser(const ApiUserData& data, qint32 internalId);
    // The rows as given, name included (the transaction's writer settles the name first).
    ErrorCode saveUser(const ApiUserData& data);
    // ok when no other user has that name, compared by userNameKey (after NFKC and
    // trimming, ASCII case ignored), conflict when one has.
    ErrorCode checkExistingUser(const QString& name, qint32 internalId);
    ErrorCode deleteUserProfileTable(qint32 internalId);
    // Passes the user's login on to the next user that asks for it (see below), then
    // removes the user's rows.
    ErrorCode removeUser(const WmUuid& id);

    // Login names that two servers gave out while apart (db_manager_user_names.cpp): the
    // user whose latest logged saveUser asks for a name with the latest stamp (ties: the
    // greater id) is stored under it, every other one that asks for it under
    // userNameGivenWay(name, its id); the same tables on every server, whatever order the
    // saves arrived in. settleUserName gives the name to store for a save (renaming the
    // users it wins over, passing on a name the user leaves); releaseUserName passes on
    // the name of a user about to go. Inside the open database transaction.
    static QString userNameGivenWay(const QString& name, const WmUuid& id);
    ErrorCode settleUserName(const WmTransaction<ApiUserData>& tran, QString* storedName);
    ErrorCode releaseUserName(const WmUuid& id);
    // One user, or all for the null id.
    ErrorCode doQueryNoLock(const WmUuid& id, ApiUserDataList& users);

    ErrorCode insertAddParam(const ApiResourceParamWithRefData& param);
    ErrorCode removeResourceParams(const WmUuid& resourceId);
    // The one parameter named by (resource id, name).
    ErrorCode removeResourceParam(const ApiResourceParamWithRefData& param);
    ErrorCode fetchResourceParams(const WmQueryFilter& filter, ApiResourceParamWithRefDataList& params);
    // The same in batches of about `batchBytes` in memory, each handed to visit (which may
    // empty it; false stops the read) before the next is read.
    ErrorCode fetchResourceParamBatches(const WmQueryFilter& filter, qint64 batchBytes,
        const std::function<bool(ApiResourceParamWithRefDataList&)>& visit);
    // The parameters of one resource, or of all for the null id.
    ErrorCode doQueryNoLock(const WmUuid& resourceId, ApiResourceParamWithRefDataList& params);
    // The same in batches (fetchResourceParamBatches): memory for one batch, however many.
    ErrorCode forEachResourceParamBatchNoLock(const WmUuid& resourceId, qint64 batchBytes,
        const std::function<bool(ApiResourceParamWithRefDataList&)>& visit);
    // The administrator's parameters (the system settings); takes m_dbLock itself.
    ErrorCode readSettings(ApiResourceParamDataList& settings);

    ErrorCode setResourceStatus(const ApiResourceStatusData& status);
    ErrorCode doQueryNoLock(const WmUuid& id, ApiResourceStatusDataList& statuses);

    // --- cameras, camera attributes, schedules ----------------------------------------------

    ErrorCode insertOrReplaceCamera(const ApiCameraData& data, qint32 internalId);
    ErrorCode saveCamera(const ApiCameraData& data);
    // `attributesId` gets the (new) id of the attributes row.
    ErrorCode insertOrReplaceCameraAttributes(const ApiCameraAttributesData& data, qint32* attributesId);
    ErrorCode removeCameraSchedule(qint32 attributesId);
    ErrorCode updateCameraSchedule(const ApiScheduleTaskDataList& tasks, qint32 attributesId);
    ErrorCode saveCameraUserAttributes(const ApiCameraAttributesData& data);
    ErrorCode removeCamera(const WmUuid& id);
    // Readers: the id names the owning server (null: all cameras).
    ErrorCode doQueryNoLock(const WmUuid& serverId, ApiCameraDataList& cameras);
    ErrorCode doQueryNoLock(const WmUuid& serverId, ApiCameraAttributesDataList& attributes);
    ErrorCode doQueryNoLock(const WmUuid& serverId, ApiCameraDataExList& cameras);
    ErrorCode getScheduleTasks(const WmUuid& serverId, ApiScheduleTaskWithRefDataList& tasks);

    // --- servers, storages, server attributes -----------------------------------------------

    // An empty authKey keeps the stored key.
    ErrorCode insertOrReplaceStreamHub(const ApiStreamHubData& data, qint32 internalId);
    ErrorCode saveStreamHub(const ApiStreamHubData& data);
    ErrorCode insertOrReplaceStreamHubUserAttributes(const ApiStreamHubUserAttributesData& data);
    ErrorCode removeStreamHubUserAttributes(const WmUuid& serverId);
    ErrorCode insertOrReplaceStorage(const ApiStorageData& data, qint32 internalId);
    ErrorCode saveStorage(const ApiStorageData& data);
    ErrorCode removeServer(const WmUuid& id);
    ErrorCode removeStorage(const WmUuid& id);
    // Readers: the id names the server itself (storages: the owning server); null for all.
    ErrorCode doQueryNoLock(const WmUuid& id, ApiStreamHubDataList& servers);
    ErrorCode doQueryNoLock(const WmUuid& id, ApiStreamHubUserAttributesDataList& attributes);
    ErrorCode doQueryNoLock(const WmUuid& serverId, ApiStorageDataList& storages);
    ErrorCode doQueryNoLock(const WmUuid& id, ApiStreamHubDataExList& servers);

    // --- dump, restore, stored-file import -------------------------------------------------

    // The database file as bytes (dumpDatabase). Takes m_dbLock itself and closes the
    // connection meanwhile; 2 when the file cannot be read, 9 when the reopen fails.
    ErrorCode doQuery(std::nullptr_t, ApiDatabaseDumpData& data);
    // restoreDatabase: writes the bytes as the restore image that the next start takes in
    // place of the database (the running database is not touched). The image must be an
    // SQLite database that passes an integrity check and holds the transaction log and only
    // tables of this schema, without triggers or views; else 9 and no image is left.
    // 1 when the image cannot be written.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiDatabaseDumpData>& tran);
    // Stores every file below `folder` (hidden files left out) under its path relative to
    // the folder; stops at the first file that cannot be read or stored. `imported` (when
    // given) gets the absolute paths of the files stored. The caller's database
    // transaction is open.
    bool addStoredFiles(const QString& folder, int* count = nullptr, QStringList* imported = nullptr);
    ErrorCode insertOrReplaceStoredFile(const QString& path, const QByteArray& data);

    // --- transaction log resynchronisation ------------------------------------------------

    // One freshly stamped log row for every stored object of every logged kind, as if this
    // server had just made them all; after a restore the rows are stamped at the moment the
    // image was written (the restored data is the system as of that moment, so that a
    // change made anywhere after it is newer). Inside the caller's database transaction,
    // after the transaction log's init; false at the first kind that cannot be read or logged.
    bool resyncTransactionLog();

    // --- changes replayed onto restored data (db_manager_replay.cpp) ------------------------

    // Applies again, as new changes of this server, the changes that `peerId` made and
    // logged in the database file `fileName` with a stamp after `after`: what a server that
    // took a restored system's data had answered after the restore was made, not knowing of
    // it. Each keeps the stamp it was first made with, so it wins against the restored data
    // and loses against any later change of its object (it is then left out). Each change
    // runs in a database transaction of its own (the caller holds no lock); one that cannot
    // be applied is left out with a warning. The count applied; -1 when the file cannot be read.
    int replayChangesAfter(const QString& fileName, const WmUuid& peerId, qint64 after);
    // How many of those changes this database lacks: its log holds no row of their object
    // stamped as late or later (neither the change replayed nor a later one). -1 when either
    // database cannot be read. For a database moved aside whose replay may not have run.
    int changesNotReplayed(const QString& fileName, const WmUuid& peerId, qint64 after);

    // --- object types, nested objects, removal ----------------------------------------------

    // The kind of the resource with that id (a camera row makes it a camera whatever its
    // type); notDefined for an id without a base row, a type of no known kind, or a failure.
    // `stored`, when given, tells whether the id has a base row at all.
    ApiOjectType getObjectTypeNoLock(const WmUuid& id, bool* stored = nullptr);
    // The kind of a stored resource for the change checks: the kind above, or, for a type of
    // no known kind, the kind whose own row the resource has (a user's account, a
    // server's, storage's, layout's or video wall's row); notDefined for no base row.
    // `hasRow`, when given, tells whether the id has a base row at all.
    ApiOjectType getStoredKindNoLock(const WmUuid& id, bool* hasRow = nullptr);
    // The same in one statement for a save's check, which also tells whether an id without a
    // base row is a business rule's, and keeps the row's internal id for the save's write.
    ApiOjectType lookUpSavedResourceNoLock(const WmUuid& id, bool* hasRow, bool* isBusinessRule);
    // The kind whose own row the resource has (a user's account, a server's, ...).
    ApiOjectType getKindByOwnRowNoLock(const WmUuid& id);
    // The kind a resource type names; notDefined for the null id, an unknown type or a type
    // of no known kind (camera models among them).
    ApiOjectType getTypeKindNoLock(const WmUuid& typeId);
    // The kind a removal command names; resource for removeResource and the other commands.
    static ApiOjectType removalKind(ApiCommand::Value command);
    // What the object owns and a removal takes along: a server's cameras and storages, a
    // user's layouts; empty for every other kind. A failing query gives the rows read so far.
    ApiObjectInfoList getNestedObjectsNoLock(const ApiObjectInfo& parent);
    // Every business rule for businessRule; empty for every other kind.
    ApiObjectInfoList getObjectsNoLock(ApiOjectType type);
    // Removes the object's own rows by its kind; resource looks the kind up first.
    // notDefined and an id of no known kind: ok, nothing removed; a kind outside the
    // enumeration: unsupported.
    ErrorCode removeObject(const ApiObjectInfo& object);
    // The removal commands; command 406 removes a server's user attributes.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiIdData>& tran);
    // History rows are keyed by physical id, not by resource: nothing to remove.
    ErrorCode deleteCameraServerItemTable(qint32 internalId);

    // --- layouts ----------------------------------------------------------------------------

    ErrorCode executeTransactionInternal(const WmTransaction<ApiLayoutData>& tran);
    // In list order; stops at the first failure.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiLayoutDataList>& tran);
    // Base row, layout row, then the items replaced as a whole.
    ErrorCode saveLayout(const ApiLayoutData& data);
    ErrorCode insertOrReplaceLayout(const ApiLayoutData& data, qint32 internalId);
    ErrorCode updateLayoutItems(const ApiLayoutData& data, qint32 internalId);
    ErrorCode removeLayoutItems(qint32 internalId);
    ErrorCode removeLayout(const WmUuid& id);
    // Items, the layout in video-wall items (they then show none), layout row, base row.
    ErrorCode removeLayoutInternal(const WmUuid& id, qint32 internalId);
    ErrorCode removeLayoutFromVideowallItems(const WmUuid& layoutId);
    ErrorCode doQueryNoLock(std::nullptr_t, ApiLayoutDataList& layouts);

    // --- video walls ------------------------------------------------------------------------

    ErrorCode executeTransactionInternal(const WmTransaction<ApiVideowallData>& tran);
    // Base row, wall row, items, screens, matrices, in this order.
    ErrorCode saveVideowall(const ApiVideowallData& data);
    ErrorCode insertOrReplaceVideowall(const ApiVideowallData& data, qint32 internalId);
    // The wall's items replaced as a whole; screens and computer links no item uses any
    // more go with the old items.
    ErrorCode updateVideowallItems(const ApiVideowallData& data);
    // Screens written over by (computer, index), and the wall's computer links.
    ErrorCode updateVideowallScreens(const ApiVideowallData& data);
    // The wall's matrices and their items replaced as a whole.
    ErrorCode updateVideowallMatrices(const ApiVideowallData& data);
    ErrorCode deleteVideowallItems(const WmUuid& videowallId);
    ErrorCode deleteVideowallMatrices(const WmUuid& videowallId);
    ErrorCode deleteVideowallPcs(const WmUuid& videowallId);
    ErrorCode removeVideowall(const WmUuid& id);
    ErrorCode doQueryNoLock(std::nullptr_t, ApiVideowallDataList& videowalls);

    // --- business rules (not resources: keyed by their id alone) ----------------------------

    ErrorCode executeTransactionInternal(const WmTransaction<ApiBusinessRuleData>& tran);
    // The rule row, then both resource lists replaced as a whole.
    ErrorCode updateBusinessRule(const ApiBusinessRuleData& rule);
    ErrorCode insertOrReplaceBusinessRuleTable(const ApiBusinessRuleData& rule);
    ErrorCode insertBRuleResource(WmSqlName table, const WmUuid& ruleId, const WmUuid& resourceId);
    ErrorCode removeBusinessRule(const WmUuid& id);
    // The rule row's integer key (it changes on every save); 0 when none.
    qint32 getBusinessRuleInternalId(const WmUuid& id);
    ErrorCode doQueryNoLock(std::nullptr_t, ApiBusinessRuleDataList& rules);

    // --- camera history, bookmark tags, discovery entries, client information ---------------

    // addCameraHistoryItem and removeCameraHistoryItem; any other command: unsupported.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiCameraServerItemData>& tran);
    // One entry per (camera, moment): a later add replaces the server.
    ErrorCode addCameraHistory(const ApiCameraServerItemData& item);
    // Only the entry whose camera, server and moment all match.
    ErrorCode removeCameraHistory(const ApiCameraServerItemData& item);
    // Grouped by camera, oldest first.
    ErrorCode doQueryNoLock(std::nullptr_t, ApiCameraServerItemDataList& items);
    // addCameraBookmarkTags and removeCameraBookmarkTags, tag by tag; stops at the first failure.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiCameraBookmarkTagDataList>& tran);
    ErrorCode addCameraBookmarkTag(const ApiCameraBookmarkTagData& tag);
    ErrorCode removeCameraBookmarkTag(const ApiCameraBookmarkTagData& tag);
    ErrorCode doQueryNoLock(std::nullptr_t, ApiCameraBookmarkTagDataList& tags);
    // addDiscoveryInformation and removeDiscoveryInformation; any other command: ok, nothing written.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiDiscoveryData>& tran);
    ErrorCode addDiscoveryInformation(const ApiDiscoveryData& data);
    ErrorCode removeDiscoveryInformation(const ApiDiscoveryData& data);
    ErrorCode doQueryNoLock(std::nullptr_t, ApiDiscoveryDataList& entries);
    // A client's new report replaces its old one whole.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiClientInfoData>& tran);
    // One client's entry, or all for the null id.
    ErrorCode doQueryNoLock(const WmUuid& clientId, ApiClientInfoDataList& clients);
    ErrorCode doQueryNoLock(std::nullptr_t, ApiClientInfoDataList& clients);
    // The ids of the client records whose last save on this server was the user's change
    // (as the account of what each user stored has it).
    ErrorCode clientIdsStoredByNoLock(const WmUuid& userId, std::vector<WmUuid>* ids);

    // --- stored files (small named blobs under relative "/"-separated paths) ------------------

    // addStoredFile and updateStoredFile.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiStoredFileData>& tran);
    // removeStoredFile; a path without a file removes nothing.
    ErrorCode executeTransactionInternal(const WmTransaction<ApiStoredFilePath>& tran);
    // One file; a missing file reads as an empty one (ok, the asked path, data untouched).
    ErrorCode doQueryNoLock(const ApiStoredFilePath& path, ApiStoredFileData& file);
    // The names directly in a folder (with or without its closing "/"), without the folder
    // prefix; the folder matches as an exact, case-sensitive prefix. The empty folder
    // lists every stored path whole.
    ErrorCode doQueryNoLock(const ApiStoredFilePath& folder, ApiStoredDirContents& contents);
    // Every file for an empty path, else the one file.
    ErrorCode doQueryNoLock(const ApiStoredFilePath& path, ApiStoredFileDataList& files);
    // dumpDatabaseToFile: copies the database file to the path, which must not exist yet;
    // `size` gets the copy's size. Takes m_dbLock itself and closes the connection for the
    // copy. ok; ioError when the copy failed (no file is left at the path); dbError when the
    // database could not be reopened or tuned.
    ErrorCode doQuery(const ApiStoredFilePath& target, qint64& size);

    // --- what each user holds (db_manager_stored_by_user.cpp) --------------------------------

    // The account behind the bound on what a user stores (WmDataBounds): one row per held
    // object (stored_objects.h) with its holder and size, and a total per holder. What a
    // user who is not an administrator saves here, that user holds; otherwise the user the
    // data names (its own record, a layout whose parent it is); otherwise an
    // administrator's save here leaves the object held by no one, and a peer's change (or
    // this server's own) leaves it with whoever holds it here. A removal takes an object
    // off its holder once the writer has removed it; a removed user holds nothing. A plain
    // user's change made here that would grow its total beyond the bound is refused
    // (tooLarge, the reason in its author); so is a user's change (an administrator's too)
    // that would add a parameter to a resource that holds the most it may. Local to this
    // server: never logged nor sent. Inside the caller's open database transaction, whose
    // rollback takes the account back too: the parameter count before the writer, the
    // account after it (it reads the data as the change left it).
    template<class T>
    ErrorCode checkStoredBoundsNoLock(const WmTransaction<T>& tran, const std::vector<WmStoredObject>& objects)
    {
        const bool authored = tran.author && !tran.author->userId.isNull();
        return authored ? checkParamCountsNoLock(tran.command, objects, tran.author.get()) : ErrorCode::ok;
    }
    ErrorCode accountStoredNoLock(ApiCommand::Value command, const std::vector<WmStoredObject>& objects,
        WmChangeAuthor* author);
    // What the user holds here, in bytes; -1 when it cannot be read.
    qint64 storedByUserNoLock(const WmUuid& userId);
    // Counts the account again from the data alone: forgets it whole (a restored image's is
    // another server's, an upgraded one's was kept by earlier rules), then charges every
    // object the data names a holder of (users' records, users' layouts) to that holder.
    // Inside the caller's database transaction; false on a failure.
    bool recountStoredByUser();

    // --- resource types ---------------------------------------------------------------------

    // Every resource type with its parents and property types: the database's, then those of
    // the XML files carried in ":/resources" and of the folder "resources" beside the
    // program. Read once; later calls copy the cached list and run no SQL.
    ErrorCode doQueryNoLock(std::nullptr_t, ApiResourceTypeDataList& types);
    // The id of the database type of that name (not the cache: XML types are not found);
    // null when there is none.
    WmUuid getType(const QString& name);
    // Appends the types of the XML files of both folders, files in name order (case ignored).
    void addResourceTypesFromXML(ApiResourceTypeDataList& types);
    // Appends the types of one file; an unreadable file adds nothing, a malformed one what
    // was read before the fault (both only logged).
    void loadResourceTypeXML(const QString& path, ApiResourceTypeDataList& types);

    // --- full information -------------------------------------------------------------------

    // The whole configuration, one list per kind, read in the order of ApiFullInfoData's
    // members. The first failing read ends it: its code is returned, later lists stay empty.
    ErrorCode doQueryNoLock(std::nullptr_t, ApiFullInfoData& info);
    // The same lists one by one, for a reader that encodes them as they come and so never
    // holds the whole: for each list visitor.begin(name), then visitor.records(batch) (a
    // std::vector of the list's records, which the visitor may empty; false stops the read
    // with `failure`), then visitor.end(). The parameters, the list that grows with the data,
    // come in batches of about kFullInfoBatchBytes; every other list in one. The lists come
    // in declaration order, or `byName` in the order of a JSON object's members. Inside the
    // caller's read (one snapshot).
    static constexpr qint64 kFullInfoBatchBytes = 1024 * 1024;
    template<class Visitor>
    ErrorCode visitFullInfoNoLock(Visitor& visitor, bool byName);

    // --- authentication (users by name in db_manager_users.cpp, servers in
    // db_manager_servers.cpp): the credentials that HTTP authentication checks; each takes
    // m_dbLock itself ---------------------------------------------------------------------

    // The users whose name equals `name` ignoring ASCII case.
    ErrorCode readUsersByName(const QString& name, ApiUserDataList& users);
    // The server with that id; none for the null id.
    ErrorCode readServer(const WmUuid& id, ApiStreamHubDataList& servers);

signals:
    // The schema is current and nothing of the start-up is written yet (emitted from init,
    // with no lock held): what is stored may be read, and what the start-up stamps (the
    // log rebuilt, cameras set offline) is stamped after the slots have run.
    void opened();
    void initialized();

protected:
    // How getGuidList makes an id from a query's second column.
    enum GuidConversionMethod
    {
        CM_Default = 0,  // an id text; other text: its MD5; empty: as CM_INT
        CM_Binary = 1,   // the 16 bytes themselves
        CM_MakeHash = 2, // MD5 of the text
        CM_String = 3,   // an id text; anything else gives the null id
        CM_INT = 4,      // MD5 of the row key (4 bytes, big-endian) and the prefix
    };

    // Switches the connection to write-ahead logging and foreign keys; a new file gets
    // pages of kPageSize bytes.
    bool tuneDBAfterOpen();
    static constexpr int kPageSize = 1024;
    // The writer's page cache (its reads under the update mutex).
    static constexpr int kWriterCacheKiB = 16 * 1024;
    // Creates a new database from the creation scripts, migrates one of the older
    // generation, and applies the numbered updates not applied yet, all in one database
    // transaction.
    bool createDatabase();

    // --- ids for the migrations -------------------------------------------------------------
    // Row key (column 0) to the id made from column 1; empty when the query fails.
    QMap<int, WmUuid> getGuidList(const QString& request, GuidConversionMethod method,
        const QByteArray& intHashPostfix = QByteArray());
    // Writes each id into `field` of the row with that key, in key order.
    bool updateTableGuids(WmSqlName table, WmSqlName field, const QMap<int, WmUuid>& guids);
    // Resource types without id get MD5 of their name and manufacturer ("-" for none).
    bool updateResourceTypeGuids();

    // Server id change of the start-up: rewrites the obsolete server id to the module id.
    bool migrateServerGUID(WmSqlName table, WmSqlName field);

    // Fills the log for one kind: every stored object of T (read by its readAll, no
    // filter) under `command`, stamped as a local change; with `ids`, only the resources
    // and rules of those ids (other kinds log nothing). False at the first failure.
    template<class T, class List>
    bool fillTransactionLogInternal(ApiCommand::Value command, const QSet<WmUuid>* ids = nullptr);

private:
    // The commit journal (db_manager_journal.cpp): the database's last commit number, the
    // record of an applied change, and the start's replay of what the database lacks.
    bool readLastCommit(quint64* number);
    bool writeLastCommitNoLock(quint64 number);
    void journalChangeNoLock(const WmAbstractTransaction& tran, const QByteArray& serializedTran);
    bool recoverFromJournal();
    ErrorCode applyJournalEntry(const WmCommitJournal::Entry& entry);
    bool beginJournal();
    // One change of replayChangesAfter, in a database transaction of its own.
    template<class T>
    ErrorCode replayChange(WmTransaction<T> tran, qint64 timestamp);
    friend class WmTransactionLog; // the log works on the same connection and lock

    struct UpdateHook;
    struct LogRow;
    struct LogFillKind;

    // Applying (db_manager_apply.cpp): the gate by command; the log test as an error code
    // (ok when the log knows nothing newer); the commit with its failure line.
    bool isCommandAllowed(ApiCommand::Value command, WmTranDeliveryInformation deliveryInfo) const;
    ErrorCode checkTransactionLog(const WmAbstractTransaction& tran, const WmUuid& hash) const;
    ErrorCode writeLogRow(const WmAbstractTransaction& tran, const WmUuid& hash, const QByteArray& serializedTran);
    ErrorCode commitApplied(WmDbTransactionLocker& locker, const WmAbstractTransaction& tran);
    // The account's steps (db_manager_stored_by_user.cpp).
    struct StoredRow;
    ErrorCode readStoredRowNoLock(const QByteArray& key, StoredRow* row);
    ErrorCode addStoredTotalNoLock(const WmUuid& userId, qint64 delta);
    ErrorCode forgetStoredNoLock(const QByteArray& key, const StoredRow& row);
    // Whether the user has a total (holds or held something here).
    ErrorCode holdsAnythingNoLock(const WmUuid& userId, bool* holds);
    ErrorCode forgetHoldingsNoLock(const WmUuid& userId);
    // The object held by `holder` (null: by no one) at its size, moving it off `row`'s.
    ErrorCode holdStoredNoLock(const WmStoredObject& object, const WmUuid& holder, const StoredRow& row);
    // The user the stored data names as the object's holder; null for none.
    ErrorCode dataHolderNoLock(const WmStoredObject& object, WmUuid* holder);
    // Whether the writer left nothing of the object.
    ErrorCode isGoneNoLock(const WmStoredObject& object, bool* gone);
    ErrorCode accountRemovalNoLock(const WmStoredObject& object);
    // *growth gains what a plain author's total grows by.
    ErrorCode accountSaveNoLock(const WmStoredObject& object, const WmChangeAuthor* author, qint64* growth);
    // *over: the parameter is new and its resource holds `bound` parameters already.
    ErrorCode checkParamCountNoLock(const WmStoredObject& object, qint64 bound, bool* over);
    ErrorCode checkParamCountsNoLock(ApiCommand::Value command, const std::vector<WmStoredObject>& objects,
        WmChangeAuthor* author);
    // What every applied change must respect, whoever made it (this server, a peer, the
    // start-up); executeTransactionNoLock runs it before the writer. A resource is never
    // saved under the null id nor turned into another kind (a save whose kind, or whose
    // type's kind, differs from the stored resource's), a removal by kind names an object
    // of that kind (the null id names none), resources and business rules never share an
    // id, and a user never takes a name another user has (userNameKey), nor changes it by
    // a generic save. Refusals: ioError for the null id,
    // failure otherwise, each with one warning line; ok for every other change. A saveUser
    // received from a peer, which its origin committed, is not refused over its name: the
    // writer settles the name (settleUserName), and no generic save from a peer renames a user.
    // Inside the caller's open database transaction.
    template<class T>
    ErrorCode checkChangeNoLock(const WmTransaction<T>& tran);
    // The change checks by record (db_manager_checks.cpp): a save of a resource that the
    // command says is of `kind` (resource: the kind its type names), a removal by id, a
    // user's name.
    ErrorCode checkResourceSave(ApiCommand::Value command, const ApiResourceData& data, ApiOjectType kind);
    // A business rule's save (or removal) names no resource.
    ErrorCode checkRuleSave(ApiCommand::Value command, const WmUuid& id);
    ErrorCode checkRemoval(ApiCommand::Value command, const WmUuid& id);
    bool isBusinessRuleNoLock(const WmUuid& id);
    ErrorCode checkUserName(const ApiUserData& user);
    // A generic save changes no user's name (only saveUser does): refused here when it would.
    ErrorCode checkGenericUserSave(const ApiResourceData& data);

    // The names' helpers (db_manager_user_names.cpp).
    struct UserClaim;
    ErrorCode readUserClaim(UserClaim* claim);
    // The users other than `except` whose base row meets `condition` (":key" bound to `key`;
    // none: every user) and that `keep` keeps (none: all), with their claims.
    ErrorCode readUserClaims(const QString& condition, const QVariant& key, const WmUuid& except,
        const std::function<bool(const UserClaim&)>& keep, std::vector<UserClaim>* claims);
    ErrorCode storedUserClaim(const WmUuid& id, UserClaim* claim, bool* found);
    ErrorCode passOnUserName(const UserClaim& leaving);
    ErrorCode renameStoredUser(const UserClaim& user, const QString& name);

    bool openDatabase(const QUrl& dbUrl);
    bool takeRestoreImageOrClean(const QUrl& dbUrl);
    bool applyDumpTime();
    bool importStoredFiles();
    void removeImportedFiles();
    bool writeVersionStamps();
    bool readBuiltInIds();
    bool setServersOffline();
    bool initInstanceId();
    bool fixAdminPassword();
    // A damaged administrator row made a user named "admin" again (kind rows of other
    // kinds dropped, type reset); a lost base row of the built-in administrator restored
    // under its account's key. m_adminRepaired then.
    bool repairAdministrator();
    bool restoreAdministratorBaseRow();
    bool setCamerasOffline();
    // After the log's init: the whole log or the kinds whose flags are set.
    bool resyncTransactionLogAfterMigrations();
    static const std::vector<LogFillKind>& logFillKinds();
    // Every kind of logFillKinds in its order (fillTransactionLogInternal's `ids`).
    bool fillEveryKind(const QSet<WmUuid>* ids);
    // Fresh log rows for the resources and rules of these ids (video walls included).
    bool relogObjects(const QSet<WmUuid>& ids);

    // Creation and migration work of the hooks around the numbered updates.
    static const UpdateHook* findUpdateHook(const QString& updateName);
    bool updateGuids();
    bool migrateBusinessEvents();
    bool doRemap(int id, int value, WmSqlName field);
    bool updateVideowallTypeGuid();
    bool updateNewResourceTypeGuids();
    bool addDefaultStoredFiles();
    bool addBusinessRules(const std::vector<WmBusinessEventRule>& rules);
    bool addSystemBusinessRules();
    bool addUpd43BusinessRules();
    bool readLogRows(const std::function<bool(const LogRow&)>& visit);
    bool deleteLogRows(const QList<QByteArray>& hashes);
    bool updateCameraHistoryGuids();
    // What an earlier build stored under rules that have changed since: asked for by its
    // update (kept in misc_data, so that a start cut before its commit asks again), done
    // by the start's own transaction after the log's init (settleEarlierRules).
    bool askToSettleEarlierRules();
    bool settleEarlierRules();
    bool reportUserNamesAlike();
    bool separateRulesFromResources();
    bool removeServerStatusFromTransactionLog();
    bool removeWrongSupportedMotionTypeForONVIF();
    bool fixBusinessRules();
    bool removeEmptyLayoutsFromTransactionLog();

    // Readers of all objects of a kind, for the log fills.
    ErrorCode readAll(ApiUserDataList& list) { return doQueryNoLock(WmUuid(), list); }
    ErrorCode readAll(ApiStreamHubDataList& list) { return doQueryNoLock(WmUuid(), list); }
    ErrorCode readAll(ApiStreamHubUserAttributesDataList& list) { return doQueryNoLock(WmUuid(), list); }
    ErrorCode readAll(ApiCameraDataList& list) { return doQueryNoLock(WmUuid(), list); }
    ErrorCode readAll(ApiCameraAttributesDataList& list) { return doQueryNoLock(WmUuid(), list); }
    ErrorCode readAll(ApiResourceParamWithRefDataList& list) { return doQueryNoLock(WmUuid(), list); }
    ErrorCode readAll(ApiStorageDataList& list) { return doQueryNoLock(WmUuid(), list); }
    ErrorCode readAll(ApiLayoutDataList& list) { return doQueryNoLock(nullptr, list); }
    ErrorCode readAll(ApiBusinessRuleDataList& list) { return doQueryNoLock(nullptr, list); }
    ErrorCode readAll(ApiVideowallDataList& list) { return doQueryNoLock(nullptr, list); }
    ErrorCode readAll(ApiCameraServerItemDataList& list) { return doQueryNoLock(nullptr, list); }
    // Every stored file with its data: an empty path names them all.
    ErrorCode readAll(ApiStoredFileDataList& list) { return doQueryNoLock(ApiStoredFilePath(), list); }
    ErrorCode readAll(ApiClientInfoDataList& list) { return doQueryNoLock(nullptr, list); }

    bool saveMiscParamNoLock(const QByteArray& name, const QByteArray& value);
    bool readMiscParamNoLock(const QByteArray& name, QByteArray* value);

    // A resource of one kind: base row first, then the kind's own row keyed by the
    // internal id; stops after a failing base row.
    template<class T>
    ErrorCode saveResourceKind(const T& data, ErrorCode (WmDbManager::*writeKindRow)(const T&, qint32))
    {
        qint32 internalId = 0;
        if (const ErrorCode result = insertOrReplaceResource(data, &internalId); result != ErrorCode::ok)
            return result;
        return (this->*writeKindRow)(data, internalId);
    }

    // A kind table keyed by the internal id.
    struct KindRow
    {
        WmSqlName table;
        WmSqlName column;
    };
    // Deletes the kind rows in order, then the base row; stops at the first failure.
    ErrorCode removeResourceRows(const WmUuid& id, std::initializer_list<KindRow> kindRows);

    // The same for a resource whose internal id is known.
    ErrorCode removeResourceRows(qint32 internalId, std::initializer_list<KindRow> kindRows);

    // A resource saved in parts: base row, then each step in order (a step takes the record
    // and the internal id, or the record alone); stops at the first failure.
    template<class T, class... Steps>
    ErrorCode saveResourceParts(const T& data, Steps... steps)
    {
        qint32 internalId = 0;
        ErrorCode result = insertOrReplaceResource(data, &internalId);
        auto run = [&](auto step)
        {
            if constexpr (std::is_invocable_v<decltype(step), WmDbManager*, const T&, qint32>)
                result = (this->*step)(data, internalId);
            else
                result = (this->*step)(data);
            return result == ErrorCode::ok;
        };
        if (result == ErrorCode::ok)
            (run(steps) && ...);
        return result;
    }

    // Resource types: filled by the first successful read, never cleared.
    ApiResourceTypeDataList m_cachedResTypes;

    WmResourceFactory* m_resourceFactory = nullptr;
    WmUuid m_storageTypeId;       // ids of the built-in resource types, read by init
    WmUuid m_serverTypeId;
    WmUuid m_cameraTypeId;
    WmUuid m_adminUserID;         // the 'admin' resource joined to auth_user
    qint32 m_adminUserInternalID = 0;
    WmUuid m_dbInstanceId;
    bool m_initialized = false;
    WmDbTransactionExt m_tran;
    WmSqlStatementCache m_statements{&m_sdb}; // hot statements, reused; cleared before m_sdb closes
    // The base row a save's check looked up, for its write in the same apply (taken once).
    struct LookedUpRow { WmUuid id; qint32 internalId = 0; bool valid = false; };
    LookedUpRow m_lookedUpRow;
    WmDbReadConnections m_readConnections;   // lent to ReadScopes once initialised
    WmWalCheckpointer m_checkpointer;        // checkpoints the log once initialised
    WmWalSync m_walSync;                     // flushes the log of the commits the journal does not carry
    WmCommitJournal m_journal;               // the commit point of applied changes
    // The kinds of the stored resource types, as getTypeKindNoLock found them: the types
    // come with the schema and its migrations and do not change while the server runs.
    std::mutex m_typeKindsMutex;
    QHash<WmUuid, ApiOjectType> m_typeKinds;
    bool m_credentialsChangePending = false; // under m_dbLock: the open transaction touched credentials
    // The start applies changes from the commit journal: taken under the bounds of their time.
    bool m_applyingJournal = false;
    std::mutex m_resTypesMutex;              // m_cachedResTypes, filled by concurrent readers
    bool m_dbJustCreated = false;
    bool m_adminRepaired = false; // the start-up repaired the administrator row: the fix-up logs it
    bool m_isBackupRestore = false;
    qint64 m_restoredAt = 0; // the dump-time mark of the image this start took: its rebuilt rows' stamp
    bool m_dbReadOnly = false;
    WmChangeGate m_changeGate;
    // Log rows to rebuild at the end of this start: the whole log, or single kinds.
    bool m_needResyncLog = false;
    bool m_needResyncFiles = false;
    bool m_needResyncCameraUserAttributes = false;
    bool m_needResyncLayout = false;
    bool m_needResyncbRules = false;
    bool m_needResyncUsers = false;
    bool m_needResyncStorages = false;
    bool m_needResyncClientInfoData = false;
    QString m_connectionName;
    QString m_dbFileName;
    QString m_dbDirectory;        // with a trailing "/"
    QStringList m_importedFiles;  // imported from "vms_storedfiles/"; deleted once committed
};

} // namespace ec2

#include "database/db_manager_templates.h"
