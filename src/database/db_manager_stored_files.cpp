// Stored files (vms_storedFiles: path -> bytes) and the copy of the whole database file to
// a path (dumpDatabaseToFile).
#include "db_manager.h"

#include "db_query.h"

#include "common/byte_stream/wm_file.h"
#include "common/log/wm_log.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QReadWriteLock>
#include <QtCore/QTemporaryFile>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ec2 {
namespace {

// Puts `from` at `to` unless something is there already; atomic where the file system
// allows it (an existing `to` is never replaced, not even by a race).
bool moveToNewName(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace rename: a hard link fails as well on an existing name.
    return ::link(source.constData(), target.constData()) == 0;
}

// Copies the file `source` to `target`, which must not exist. The bytes go to a temporary
// file beside the target, which takes the target's name only once it is complete: a copy
// that fails at any point leaves nothing at the target.
bool copyToNewFile(const QString& source, const QString& target, QString* error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
    {
        *error = in.errorString();
        return false;
    }
    const QFileInfo targetInfo(target);
    if (targetInfo.exists() || targetInfo.isSymLink())
    {
        *error = QStringLiteral("the file exists");
        return false;
    }
    QTemporaryFile out(targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName() + QStringLiteral(".XXXXXX"));
    if (!out.open())
    {
        *error = out.errorString();
        return false;
    }
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;)
    {
        const qint64 read = in.read(buffer.data(), buffer.size());
        if (read < 0)
        {
            *error = in.errorString();
            return false;
        }
        if (read == 0)
            break;
        if (out.write(buffer.constData(), read) != read)
        {
            *error = out.errorString();
            return false;
        }
    }
    // A copy of the database is as private as the database should be.
    if (!out.flush() || ::fsync(out.handle()) != 0
        || !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    {
        *error = out.errorString();
        return false;
    }
    if (!moveToNewName(out.fileName(), target))
    {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Renamed: nothing left to remove. Linked: the temporary name goes.
    if (!QFileInfo::exists(out.fileName()))
        out.setAutoRemove(false);
    return true;
}

} // namespace

// --- writers -----------------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiStoredFileData>& tran)
{
    // The same writer as the import of stored files.
    return insertOrReplaceStoredFile(tran.params.path, tran.params.data);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiStoredFilePath>& tran)
{
    return db::execRecord(statements(), QStringLiteral("DELETE FROM vms_storedFiles WHERE path = :path"),
        tran.params, Q_FUNC_INFO);
}

// --- readers -----------------------------------------------------------------------------

ErrorCode WmDbManager::doQueryNoLock(const ApiStoredFilePath& path, ApiStoredFileData& file)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("SELECT data FROM vms_storedFiles WHERE path = :path"), Q_FUNC_INFO))
        return ErrorCode::dbError;
    WmSql::bind(path, &query);
    if (!db::exec(&query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    file.path = path.path;
    if (query.next())
        file.data = query.value(0).toByteArray();
    return ErrorCode::ok;
}

ErrorCode WmDbManager::doQueryNoLock(const ApiStoredFilePath& folder, ApiStoredDirContents& contents)
{
    if (folder.path.isEmpty())
    {
        return db::fetchList<ApiStoredFilePath>(
            connection(), QStringLiteral("SELECT path FROM vms_storedFiles"), &contents, Q_FUNC_INFO);
    }
    // The folder is a plain bound value compared as an exact, case-sensitive prefix (no
    // pattern: "%" and "_" are ordinary characters); lengths are counted by the database,
    // in its own characters. Paths with a "/" after the prefix lie in sub-folders.
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral(
            "WITH f(prefix) AS (SELECT :folder) "
            "SELECT substr(s.path, length(f.prefix) + 1) as path FROM vms_storedFiles s, f "
            "WHERE substr(s.path, 1, length(f.prefix)) = f.prefix "
            "AND instr(substr(s.path, length(f.prefix) + 1), '/') = 0"), Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    query.bindValue(QStringLiteral(":folder"), closeDirPath(folder.path));
    if (!db::exec(&query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    WmSql::fetchAll<ApiStoredFilePath>(&query, &contents);
    return ErrorCode::ok;
}

ErrorCode WmDbManager::doQueryNoLock(const ApiStoredFilePath& path, ApiStoredFileDataList& files)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, path.path.isEmpty()
            ? QStringLiteral("SELECT path, data FROM vms_storedFiles")
            : QStringLiteral("SELECT path, data FROM vms_storedFiles WHERE path = :path"), Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    WmSql::bind(path, &query);
    if (!db::exec(&query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    WmSql::fetchAll<ApiStoredFileData>(&query, &files);
    return ErrorCode::ok;
}

// --- copy of the database file -----------------------------------------------------------

ErrorCode WmDbManager::doQuery(const ApiStoredFilePath& target, qint64& size)
{
    // No query or transaction may run while the connection is closed.
    QWriteLocker lock(&m_dbLock);
    // The writer's connection must be the last one open for its close to fold the log
    // into the file; readers wait on the lock meanwhile.
    const WmDbReadConnections::Pause readersPaused(&m_readConnections);
    const WmWalCheckpointer::Pause checkpointerPaused(&m_checkpointer);
    m_statements.clear();
    // Closing the last connection folds the write-ahead log into the file.
    m_sdb.close();

    QString error;
    const bool copied = copyToNewFile(m_dbFileName, target.path, &error);
    if (copied)
        size = QFileInfo(target.path).size();
    else
        WM_WARNING(QStringLiteral("Can't copy database to %1: %2").arg(target.path, error));

    if (!m_sdb.open())
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning,
            QStringLiteral("Can't reopen ec2 DB (%1). Error %2").arg(m_dbFileName, m_sdb.lastError().text()));
        return ErrorCode::dbError;
    }
    if (!tuneDBAfterOpen())
        return ErrorCode::dbError;
    return copied ? ErrorCode::ok : ErrorCode::ioError;
}

} // namespace ec2
