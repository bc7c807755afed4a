// Dump of the database file, restore through an image taken at the next start, and the
// import of stored files from a folder tree.
#include "db_manager.h"

#include "db_query.h"

#include "common/log/wm_log.h"
#include "common/concurrency/wm_sync_time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace ec2 {
namespace {

const QLatin1String kBackupPostfix(".backup");
const QLatin1String kTmpConnectionName("WmDbManagerTmp");
const QByteArray kDumpTimeKey("gotDbDumpTime");

// The tables of a database by name (SQLite's own left out).
QSet<QString> tableNames(QSqlDatabase& database, bool* ok)
{
    QSet<QString> names;
    QSqlQuery query(database);
    query.setForwardOnly(true);
    *ok = query.exec(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
    while (*ok && query.next())
        names.insert(query.value(0).toString());
    return names;
}

// A restore image must be a sound database of this schema: anything else could carry
// statements (triggers, views) or tables that the server would run or keep unknowingly.
// Why it is not; empty when it is.
QString imageProblem(QSqlDatabase& image, const QSet<QString>& schemaTables)
{
    QSqlQuery check(image);
    check.setForwardOnly(true);
    if (!check.exec(QStringLiteral("PRAGMA integrity_check")) || !check.next())
        return QStringLiteral("the data is not an SQLite database");
    if (check.value(0).toString() != QLatin1String("ok"))
        return QStringLiteral("the data is a damaged SQLite database");
    QSqlQuery objects(image);
    objects.setForwardOnly(true);
    if (!objects.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"))
        || !objects.next() || objects.value(0).toInt() != 0)
    {
        return QStringLiteral("the database holds triggers or views, which a dump of a server never has");
    }
    bool ok = false;
    const QSet<QString> tables = tableNames(image, &ok);
    if (!ok || !tables.contains(QStringLiteral("transaction_log")) || !tables.contains(QStringLiteral("misc_data")))
        return QStringLiteral("the database is no dump of a server: it lacks the transaction log");
    for (const QString& table: tables)
    {
        if (!schemaTables.contains(table))
            return QStringLiteral("the database holds tables this server does not have");
    }
    return QString();
}

// Marks the image with the time it was written. False, with why in *problem when it is no
// acceptable image (an empty *problem: it could not be marked).
bool checkAndMarkImage(const QString& imageName, const QSet<QString>& schemaTables, QString* problem)
{
    QSqlDatabase image = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kTmpConnectionName);
    image.setDatabaseName(imageName);
    if (!image.open())
        *problem = QStringLiteral("the data is not an SQLite database");
    else
        *problem = imageProblem(image, schemaTables);
    bool result = problem->isEmpty();
    if (result)
    {
        QSqlQuery mark(image);
        result = mark.prepare(QStringLiteral("INSERT OR REPLACE INTO misc_data (key, data) VALUES (?, ?)"));
        mark.addBindValue(kDumpTimeKey);
        mark.addBindValue(qlonglong(WmSyncTime::currentMSecsSinceEpoch()));
        result = result && mark.exec();
    }
    image.close();
    return result;
}

} // namespace

// --- dump --------------------------------------------------------------------------------

ErrorCode WmDbManager::doQuery(std::nullptr_t, ApiDatabaseDumpData& data)
{
    QWriteLocker lock(&m_dbLock);
    // The writer's connection must be the last one open for its close to fold the log
    // into the file; readers wait on the lock meanwhile, the checkpointer's connection
    // closes.
    const WmDbReadConnections::Pause readersPaused(&m_readConnections);
    const WmWalCheckpointer::Pause checkpointerPaused(&m_checkpointer);
    // Closing the last connection folds the write-ahead log into the file.
    m_statements.clear();
    m_sdb.close();

    ErrorCode result = ErrorCode::ok;
    QFile file(m_sdb.databaseName());
    if (file.open(QIODevice::ReadOnly))
        data.data = file.readAll();
    else
        result = ErrorCode::ioError;

    if (!m_sdb.open())
    {
        WM_WARNING(QStringLiteral("Can't reopen ec2 DB (%1). Error %2").arg(m_sdb.databaseName(),
            m_sdb.lastError().text()));
        return ErrorCode::dbError;
    }
    if (!tuneDBAfterOpen())
        return ErrorCode::dbError;
    return result;
}

// --- restore -----------------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiDatabaseDumpData>& tran)
{
    bool ok = false;
    const QSet<QString> schemaTables = tableNames(m_sdb, &ok);
    if (!ok)
        return ErrorCode::dbError;

    const QString imageName = m_sdb.databaseName() + kBackupPostfix;
    {
        QFile image(imageName);
        if (!image.open(QIODevice::WriteOnly | QIODevice::Truncate) || !setOwnerOnly(imageName))
            return ErrorCode::failure;
        const bool written = image.write(tran.params.data) == tran.params.data.size();
        image.close();
        if (!written)
        {
            image.remove();
            return ErrorCode::failure;
        }
    }

    QString problem;
    const bool accepted = checkAndMarkImage(imageName, schemaTables, &problem);
    QSqlDatabase::removeDatabase(kTmpConnectionName);
    if (accepted)
        return ErrorCode::ok;
    removeDbFile(imageName);
    WM_WARNING(QStringLiteral("Skipping bad database dump file%1").arg(problem.isEmpty() ? QString()
        : QStringLiteral(": ") + problem));
    // The caller's bytes are at fault, not the server: the reason goes back to where they came from.
    if (!problem.isEmpty() && tran.author)
        tran.author->refusal = problem;
    return ErrorCode::dbError;
}

// --- stored files ------------------------------------------------------------------------

void scanDirectoryRecursive(const QString& folder, QStringList& paths)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
    for (const QFileInfo& entry: entries)
    {
        if (entry.isDir())
            scanDirectoryRecursive(entry.absoluteFilePath(), paths);
        else
            paths.append(entry.absoluteFilePath());
    }
}

bool WmDbManager::addStoredFiles(const QString& folder, int* count, QStringList* imported)
{
    if (count)
        *count = 0;
    QStringList paths;
    scanDirectoryRecursive(folder, paths);
    const QDir root(folder);
    for (const QString& path: paths)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        if (insertOrReplaceStoredFile(root.relativeFilePath(path), file.readAll()) != ErrorCode::ok)
            return false;
        if (count)
            ++*count;
        if (imported)
            imported->append(path);
    }
    return true;
}

ErrorCode WmDbManager::insertOrReplaceStoredFile(const QString& path, const QByteArray& data)
{
    QSqlQuery* query = m_statements.get(
        QStringLiteral("INSERT OR REPLACE INTO vms_storedFiles (path, data) values (:path, :data)"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(QStringLiteral(":path"), path);
    query->bindValue(QStringLiteral(":data"), WmSql::toSqlValue(data));
    return db::exec(query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

} // namespace ec2
