// The start-up sequence of the database: restore image or clean start, opening and
// tuning, schema creation or migration, and the one database transaction that brings the
// stored data in line with this process.
#include "db_manager.h"

#include "db_query.h"
#include "db_transaction_bytes.h"
#include "sqlite_page_cache.h"
#include "wal_write_buffer.h"

#include "time/clock_arithmetic.h"
#include "base/settings.h"
#include "transaction_log.h"

#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"
#include "common/byte_stream/wm_file.h"
#include "common/log/wm_log.h"
#include "common/resource/wm_user_resource.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrlQuery>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

namespace ec2 {
namespace {

const QLatin1String kConnectionName("WmDbManager");
const QLatin1String kDbFileName("ecs.sqlite");
const QLatin1String kBackupPostfix(".backup");
const QLatin1String kCleanupItem("cleanupDb");
const QLatin1String kImportFolder("vms_storedfiles/");
const QByteArray kDumpTimeKey("gotDbDumpTime");
const char* const kInitFailure = "can't initialize sqlLite database!";
constexpr int kWriterBusyTimeoutMs = 5000;
// The built-in administrator has this id in every system.
const WmUuid kBuiltInAdminId = WmUuid::fromString(QStringLiteral("99cbc715-539b-4bfe-856f-799b45b69b1e"));

void warnInit(const QString& detail)
{
    WM_WARNING(QLatin1String(kInitFailure) + QLatin1Char(' ') + detail);
}

} // namespace

bool WmDbManager::init(WmResourceFactory* resourceFactory, const QUrl& dbUrl)
{
    m_resourceFactory = resourceFactory;
    m_dbDirectory = closeDirPath(dbUrl.toLocalFile());
    m_dbFileName = m_dbDirectory + kDbFileName;
    m_importedFiles.clear();

    WmTransactionLog* log = WmTransactionLog::instance();
    if (!log)
    {
        // Every change of the start-up is logged: without the log nothing can be stamped.
        WM_WARNING(QStringLiteral("can't initialize transaction log!"));
        return false;
    }
    if (!takeRestoreImageOrClean(dbUrl) || !openDatabase(dbUrl) || !applyDumpTime())
        return false;

    if (!tuneDBAfterOpen())
    {
        // A file that cannot be tuned is treated as corrupted: copied aside and removed,
        // so that the next start creates a new database.
        m_statements.clear();
        m_sdb.close();
        WM_WARNING(QStringLiteral("Corrupted database file %1!").arg(m_dbFileName));
        if (!createCorruptedDbBackup(m_dbFileName))
        {
            WM_WARNING(QStringLiteral("Can't create database backup before removing file"));
            return false;
        }
        if (!removeDbFile(m_dbFileName))
            WM_WARNING(QStringLiteral("Can't delete corrupted database file %1").arg(m_dbFileName));
        return false;
    }

    if (!createDatabase())
    {
        WM_WARNING(QStringLiteral("can't create tables for sqlLite database!"));
        return false;
    }
    // What a power cut took from SQLite is back before anything reads or writes the data.
    if (!recoverFromJournal())
        return false;
    emit opened();

    {
        WmDbTransactionLocker locker(getTransaction());
        if (!locker.isActive())
            return false;
        const WmUuid obsoleteServerId = WmCommonModule::instance()->obsoleteServerGuid();
        if (!obsoleteServerId.isNull())
        {
            for (const auto& [table, field]: std::initializer_list<std::pair<WmSqlName, WmSqlName>>{
                     {"vms_resource", "guid"}, {"vms_resource", "parent_guid"},
                     {"vms_businessrule_action_resources", "resource_guid"},
                     {"vms_businessrule_event_resources", "resource_guid"}, {"vms_cameraserveritem", "server_guid"},
                     {"vms_kvpair", "resource_guid"}, {"vms_resource_status", "guid"},
                     {"vms_server_user_attributes", "server_guid"}})
            {
                if (!migrateServerGUID(table, field))
                    return false;
            }
        }
        if (!importStoredFiles() || !writeVersionStamps() || !readBuiltInIds() || !setServersOffline()
            || !initInstanceId())
        {
            return false;
        }
        if (!log->init())
        {
            WM_WARNING(QStringLiteral("can't initialize transaction log!"));
            return false;
        }
        if (!resyncTransactionLogAfterMigrations() || !fixAdminPassword() || !setCamerasOffline())
            return false;
        // A restored image brings another server's account: the data alone counts.
        if ((m_isBackupRestore && !recountStoredByUser()) || !settleEarlierRules())
            return false;
        if (!locker.commit())
            return false;
    }
    // Only now that their rows are committed may the imported files go.
    removeImportedFiles();
    // From here on every commit of changes is written ahead to the journal.
    if (!beginJournal())
        return false;

    m_dbReadOnly = Settings::instance() && Settings::instance()->dbReadOnly();
    // From here on queries read beside the writer.
    m_readConnections.open(m_dbFileName);
    m_checkpointer.start(m_dbFileName, &m_dbLock);
    raiseCredentialsGeneration();
    emit initialized();
    m_initialized = true;
    return true;
}

bool WmDbManager::takeRestoreImageOrClean(const QUrl& dbUrl)
{
    const QString backupName = m_dbFileName + kBackupPostfix;
    const bool haveImage = QFile::exists(backupName);
    const bool clean = QUrlQuery(dbUrl.query()).hasQueryItem(kCleanupItem);
    if (!haveImage && !clean)
        return true;
    if (!removeDbFile(m_dbFileName))
        return false;
    if (!haveImage)
        return true;
    m_needResyncLog = true;
    m_isBackupRestore = true;
    // The old database's journal is gone from the disk before the image takes its name: a
    // power cut must never leave the image with the journal of the data it replaced.
    QString error;
    if (!syncDirectory(m_dbDirectory, &error))
    {
        WM_WARNING(QStringLiteral("Database restore operation canceled: %1").arg(error));
        return false;
    }
    if (QFile::rename(backupName, m_dbFileName))
    {
        setOwnerOnly(m_dbFileName); // an image of an older version may be open to others
        if (!syncDirectory(m_dbDirectory, &error))
            WM_WARNING(QStringLiteral("The restored database may not be kept after a power cut: %1").arg(error));
        return true;
    }
    WM_WARNING(QStringLiteral("Can't rename database file from %1 to %2. Database restore operation canceled")
        .arg(backupName, m_dbFileName));
    return false;
}

namespace {

// Once, before SQLite's first connection in the process: it keeps no count of its memory
// (each allocation of every connection would take one process-wide mutex for it), its page
// caches keep a b-tree's swapped page off their top (so the writer's large cache costs its
// commits nothing), and every connection writes its log through the gathering file system.
void prepareSqlite()
{
    static const bool prepared =
        []()
        {
            sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); // refused, harmlessly, once SQLite runs
            if (!WmSqlitePageCache::install())
                WM_LOG(WmLog::MainChannel, WmLog::Info,
                    QStringLiteral("SQLite ran before the database opened: its default page cache stays"));
            return WmWalWriteBuffer::install();
        }();
    Q_UNUSED(prepared);
}

} // namespace

bool WmDbManager::openDatabase(const QUrl&)
{
    m_connectionName = kConnectionName;
    prepareSqlite();
    m_sdb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_sdb.setDatabaseName(m_dbFileName);
    // How long a change waits while another connection (a read connection, the
    // checkpointer's, a backup tool's) holds the database, before it fails.
    m_sdb.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kWriterBusyTimeoutMs));
    // Made private before SQLite makes it (with the umask's mode); its -wal and -shm follow.
    createOwnerOnlyFile(m_dbFileName);
    if (m_sdb.open())
        return true;
    WM_WARNING(QStringLiteral("can't initialize Server sqlLite database %1. Error: %2")
        .arg(m_dbFileName, m_sdb.lastError().text()));
    return false;
}

bool WmDbManager::applyDumpTime()
{
    qint64 dumpTime = 0;
    {
        QSqlQuery query(m_sdb);
        query.setForwardOnly(true);
        // A database that cannot answer (new, or corrupted: the tuning tells) has no mark.
        if (!query.prepare(QStringLiteral("SELECT data FROM misc_data WHERE key = ?")))
            return true;
        query.addBindValue(kDumpTimeKey);
        if (!query.exec() || !query.next())
            return true;
        dumpTime = query.value(0).toLongLong();
    }
    if (dumpTime == 0)
        return true;

    QSqlQuery remove(m_sdb);
    remove.prepare(QStringLiteral("DELETE FROM misc_data WHERE key = ?"));
    remove.addBindValue(kDumpTimeKey);
    if (!remove.exec())
    {
        WM_WARNING(QStringLiteral("can't initialize Server sqlLite database %1. Error: %2")
            .arg(m_dbFileName, remove.lastError().text()));
        return false;
    }
    // The system's identity moves past the moment the image was written.
    m_restoredAt = dumpTime;
    WmCommonModule* module = WmCommonModule::instance();
    module->setSystemIdentityTime(qMax(saturatingAdd(module->systemIdentityTime(), 1), dumpTime));
    return true;
}

bool WmDbManager::migrateServerGUID(WmSqlName table, WmSqlName field)
{
    QSqlQuery query(m_sdb);
    if (!query.prepare(QStringLiteral("UPDATE %1 SET %2=? WHERE %2=?").arg(table.text(), field.text())))
    {
        warnInit(query.lastError().text());
        return false;
    }
    query.addBindValue(WmCommonModule::instance()->moduleGUID().toRfc4122());
    query.addBindValue(WmCommonModule::instance()->obsoleteServerGuid().toRfc4122());
    if (query.exec())
        return true;
    warnInit(query.lastError().text());
    return false;
}

bool WmDbManager::importStoredFiles()
{
    int count = 0;
    // A file that cannot be read ends the import; it stays on disk for the next start.
    addStoredFiles(m_dbDirectory + kImportFolder, &count, &m_importedFiles);
    m_needResyncFiles = count > 0;
    return true;
}

void WmDbManager::removeImportedFiles()
{
    const QString folder = m_dbDirectory + kImportFolder;
    for (const QString& path: m_importedFiles)
    {
        if (!QFile::remove(path))
            WM_WARNING(QStringLiteral("Can't remove imported file %1").arg(path));
    }
    m_importedFiles.clear();
    if (!QFileInfo(folder).isDir())
        return;

    // Folders the import emptied go, deepest first; whatever was not imported stays.
    QStringList folders;
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(it.next());
    std::sort(folders.begin(), folders.end(),
        [](const QString& a, const QString& b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
    folders.append(folder);
    for (const QString& path: folders)
        QDir().rmdir(path); // fails, as it should, for a folder that is not empty
}

bool WmDbManager::writeVersionStamps()
{
    if (saveMiscParamNoLock("VERSION", WmAppInfo::applicationVersion().toUtf8())
        && saveMiscParamNoLock("BUILD", WmAppInfo::applicationRevision().toUtf8()))
    {
        return true;
    }
    warnInit(m_sdb.lastError().text());
    return false;
}

bool WmDbManager::readBuiltInIds()
{
    const auto typeId =
        [this](const char* name, WmUuid* id)
        {
            QSqlQuery query(m_sdb);
            if (!db::prepare(&query, QStringLiteral("select guid from vms_resourcetype where name = ?"), Q_FUNC_INFO))
                return false;
            query.addBindValue(QLatin1String(name));
            if (!db::exec(&query, Q_FUNC_INFO))
                return false;
            *id = query.next() ? WmUuid::fromRfc4122(query.value(0).toByteArray()) : WmUuid();
            return true;
        };
    if (!typeId("Storage", &m_storageTypeId) || !typeId("Server", &m_serverTypeId)
        || !typeId("Camera", &m_cameraTypeId))
    {
        return false;
    }

    if (!restoreAdministratorBaseRow())
        return false;
    // The built-in administrator's own row wins over any other account named "admin"; it
    // is found by its id also when its name was overwritten.
    QSqlQuery query(m_sdb);
    if (!db::prepare(&query, QStringLiteral(
            "SELECT r.guid, r.id FROM vms_resource r JOIN auth_user u on u.id = r.id "
            "WHERE r.name = 'admin' OR r.guid = :builtIn ORDER BY r.guid = :builtIn DESC, r.id LIMIT 1"),
            Q_FUNC_INFO))
    {
        return false;
    }
    query.bindValue(QStringLiteral(":builtIn"), kBuiltInAdminId.toRfc4122());
    if (!db::exec(&query, Q_FUNC_INFO))
        return false;
    if (query.next())
    {
        m_adminUserID = WmUuid::fromRfc4122(query.value(0).toByteArray());
        m_adminUserInternalID = query.value(1).toInt();
    }
    return repairAdministrator();
}

bool WmDbManager::repairAdministrator()
{
    if (m_adminUserID.isNull())
        return true; // nothing to repair: the password fix-up names the missing account

    QString name;
    {
        QSqlQuery query(m_sdb);
        if (!db::prepare(&query, QStringLiteral("SELECT name FROM vms_resource WHERE id = ?"), Q_FUNC_INFO))
            return false;
        query.addBindValue(m_adminUserInternalID);
        if (!db::exec(&query, Q_FUNC_INFO))
            return false;
        name = query.next() ? query.value(0).toString() : QString();
    }
    const ApiOjectType kind = getObjectTypeNoLock(m_adminUserID);
    if (name == QLatin1String("admin") && kind == ApiOjectType::user)
        return true;

    // A save of another kind under the administrator's id (refused since) left its name,
    // type and kind row there: the account becomes a user named "admin" again, and the
    // password fix-up logs the repaired record, so the peers get it too.
    WM_WARNING(QStringLiteral("the administrator account %1 was damaged (name \"%2\", kind %3): repaired")
        .arg(m_adminUserID.toString(), name).arg(qint32(kind)));
    for (const auto& [table, column]: std::initializer_list<std::pair<WmSqlName, WmSqlName>>{
             {"vms_camera", "resource_ptr_id"}, {"vms_server", "resource_ptr_id"}, {"vms_storage", "resource_ptr_id"},
             {"vms_layoutitem", "layout_id"}, {"vms_layout", "resource_ptr_id"}, {"vms_videowall", "resource_ptr_id"}})
    {
        if (deleteTableRecord(m_adminUserInternalID, table, column) != ErrorCode::ok)
            return false;
    }
    QSqlQuery update(m_sdb);
    if (!db::prepare(&update, QStringLiteral(
            "UPDATE vms_resource SET name = 'admin', xtype_guid = ?, parent_guid = NULL, url = NULL WHERE id = ?"),
            Q_FUNC_INFO))
    {
        return false;
    }
    update.addBindValue(getType(QStringLiteral("User")).toRfc4122());
    update.addBindValue(m_adminUserInternalID);
    if (!db::exec(&update, Q_FUNC_INFO))
        return false;
    m_adminRepaired = true;
    return true;
}

bool WmDbManager::restoreAdministratorBaseRow()
{
    // A removal under the administrator's id (refused since) took its base row and left its
    // account and profile: the row comes back under the account's key.
    QSqlQuery query(m_sdb);
    if (!db::prepare(&query, QStringLiteral(
            "SELECT u.id FROM auth_user u JOIN vms_userprofile p on p.user_id = u.id "
            "WHERE u.username = 'admin' AND u.is_superuser "
            "AND NOT EXISTS (SELECT 1 FROM vms_resource r WHERE r.id = u.id OR r.guid = ?) ORDER BY u.id LIMIT 1"),
            Q_FUNC_INFO))
    {
        return false;
    }
    query.addBindValue(kBuiltInAdminId.toRfc4122());
    if (!db::exec(&query, Q_FUNC_INFO))
        return false;
    if (!query.next())
        return true;
    const qint32 internalId = query.value(0).toInt();
    QSqlQuery insert(m_sdb);
    if (!db::prepare(&insert, QStringLiteral(
            "INSERT INTO vms_resource (id, guid, xtype_guid, name) VALUES (?, ?, ?, 'admin')"), Q_FUNC_INFO))
    {
        return false;
    }
    insert.addBindValue(internalId);
    insert.addBindValue(kBuiltInAdminId.toRfc4122());
    insert.addBindValue(getType(QStringLiteral("User")).toRfc4122());
    if (!db::exec(&insert, Q_FUNC_INFO))
        return false;
    WM_WARNING(QStringLiteral("the administrator account %1 had lost its resource row: restored")
        .arg(kBuiltInAdminId.toString()));
    m_adminUserID = kBuiltInAdminId;
    m_adminUserInternalID = internalId;
    m_adminRepaired = true;
    return true;
}

bool WmDbManager::setServersOffline()
{
    // Written directly: server statuses are not logged changes.
    QSqlQuery query(m_sdb);
    if (!db::prepare(&query, QStringLiteral(
            "UPDATE vms_resource_status set status = ? WHERE guid in "
            "(select guid from vms_resource where xtype_guid = ?)"), Q_FUNC_INFO))
    {
        return false;
    }
    query.addBindValue(int(Wm::ResourceStatus::offline));
    query.addBindValue(m_serverTypeId.toRfc4122());
    return db::exec(&query, Q_FUNC_INFO);
}

bool WmDbManager::initInstanceId()
{
    if (!m_isBackupRestore)
    {
        QSqlQuery query(m_sdb);
        if (!db::prepare(&query, QStringLiteral("SELECT data from misc_data where key = ?"), Q_FUNC_INFO))
            return false;
        query.addBindValue(QByteArray(DB_INSTANCE_KEY));
        // A failed read is no missing row: a new identity would make the peers take this
        // database for another one.
        if (!db::exec(&query, Q_FUNC_INFO))
        {
            warnInit(QStringLiteral("The database instance id can't be read."));
            return false;
        }
        if (query.next())
        {
            const QByteArray stored = query.value(0).toByteArray();
            m_dbInstanceId = WmUuid::fromRfc4122(stored);
            if (stored.size() == WmUuid::kSize && !m_dbInstanceId.isNull())
                return true;
            warnInit(QStringLiteral("The stored database instance id is malformed."));
            return false;
        }
    }
    // A new database, or a restored one: it never shares its id with the one it was dumped from.
    m_dbInstanceId = WmUuid::createUuid();
    if (saveMiscParamNoLock(DB_INSTANCE_KEY, m_dbInstanceId.toRfc4122()))
        return true;
    warnInit(m_sdb.lastError().text());
    return false;
}


bool WmDbManager::fixAdminPassword()
{
    ApiUserDataList users;
    if (m_adminUserID.isNull() || doQueryNoLock(m_adminUserID, users) != ErrorCode::ok || users.empty())
    {
        WM_WARNING(QStringLiteral("can't read the administrator account: no user row %1 named \"admin\" with its "
            "account and profile (tables vms_resource, auth_user, vms_userprofile)")
            .arg((m_adminUserID.isNull() ? kBuiltInAdminId : m_adminUserID).toString()));
        return false;
    }

    WmCommonModule* module = WmCommonModule::instance();
    const WmAdminPasswordData configured = module->adminPasswordData();
    QString password = configured.password;
    if (password.isEmpty() && (users.front().hash.isEmpty() || m_dbJustCreated))
    {
        password = configured.fallbackPassword;
        if (m_dbJustCreated && !password.isEmpty())
            module->setUseLowPriorityAdminPasswordHach(true);
    }

    WmUserResource admin(users.front());
    bool changed = m_adminRepaired;
    if (!password.isEmpty() && (!admin.checkPassword(password) || admin.realm() != WmAppInfo::realm()))
    {
        admin.setPassword(password);
        admin.generateHash();
        changed = true;
    }
    if (!configured.hash.isEmpty() || !configured.digest.isEmpty())
    {
        admin.setHash(configured.hash);
        admin.setDigest(configured.digest, false);
        changed = true;
    }
    if (!changed)
        return true;

    // The record first: its id names the object the stamp is raised over.
    WmTransaction<ApiUserData> tran(ApiCommand::saveUser, admin.toApiData());
    if (WmTransactionLog::instance()->fillPersistentInfo(tran) != ErrorCode::ok)
        return false;
    // Stamped as the oldest change there is: any administrator change made elsewhere wins.
    if (module->useLowPriorityAdminPasswordHach())
        tran.persistentInfo.timestamp = 1;
    const ErrorCode result = executeTransactionNoLock(tran, serializedTransaction(tran));
    // A newer logged change of the administrator wins over the low-priority one.
    if (result == ErrorCode::ok || result == ErrorCode::containsBecauseTimestamp)
        return true;
    WM_WARNING(QStringLiteral("can't save the administrator account: error %1").arg(int(result)));
    return false;
}

bool WmDbManager::setCamerasOffline()
{
    std::vector<WmUuid> cameras;
    {
        // After a restore every camera goes offline; otherwise those of this server and
        // of servers that do not own their cameras (flag 2) only.
        QSqlQuery query(m_sdb);
        QString sql = QStringLiteral(
            "SELECT r.guid FROM vms_resource r "
            "JOIN vms_resource_status rs on rs.guid = r.guid "
            "JOIN vms_camera c on c.resource_ptr_id = r.id "
            "LEFT JOIN vms_resource sr on sr.guid = r.parent_guid "
            "LEFT JOIN vms_server s on s.resource_ptr_id = sr.id "
            "WHERE coalesce(rs.status, 0) != 0 ");
        if (!m_isBackupRestore)
            sql += QLatin1String("AND ((s.flags & 2) or sr.guid = ?) ");
        sql += QLatin1String("ORDER BY r.guid");
        if (!db::prepare(&query, sql, Q_FUNC_INFO))
            return false;
        if (!m_isBackupRestore)
            query.addBindValue(WmCommonModule::instance()->moduleGUID().toRfc4122());
        if (!db::exec(&query, Q_FUNC_INFO))
            return false;
        while (query.next())
            cameras.push_back(WmUuid::fromRfc4122(query.value(0).toByteArray()));
    }
    for (const WmUuid& id: cameras)
    {
        WmTransaction<ApiResourceStatusData> tran(ApiCommand::setResourceStatus);
        tran.params.id = id;
        tran.params.status = Wm::ResourceStatus::offline;
        if (WmTransactionLog::instance()->fillPersistentInfo(tran) != ErrorCode::ok)
            return false;
        if (const ErrorCode result = executeTransactionNoLock(tran, serializedTransaction(tran)); result != ErrorCode::ok)
        {
            WM_WARNING(QStringLiteral("%1: camera status not saved: error %2")
                .arg(QLatin1String(Q_FUNC_INFO)).arg(int(result)));
            return false;
        }
    }
    return true;
}

} // namespace ec2
