/*
 * Removes, copies and flushes the files that make up one SQLite database. Removal and backup both
 * walk DB_POSTFIX_LIST, so a suffix added there is covered by both; its empty first entry stands
 * for the database file itself. Failures come back as false, except in the last function, which
 * ends the process.
 */
#include "db_files.h"

#include "common/log/wm_log.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ec2 {

const char* const DB_POSTFIX_LIST[5] = {"", "-shm", "-wal", "-commits.0", "-commits.1"};

bool removeFile(const QString& path)
{
    if (!QFile::exists(path))
        return true;
    if (QFile::remove(path))
        return true;
    WM_WARNING(QStringLiteral("Can't remove database file %1").arg(path));
    return false;
}

bool createOwnerOnlyFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        0600);
    // O_EXCL makes an existing file fail with EEXIST, which counts as success and leaves its
    // content and mode untouched.
    if (fd < 0)
        return errno == EEXIST;
    // The umask can clear bits of the mode given to open; fchmod sets exactly 0600.
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

bool setOwnerOnly(const QString& path)
{
    return ::chmod(QFile::encodeName(path).constData(), 0600) == 0;
}

bool removeDbFile(const QString& dbFileName)
{
    for (const char* postfix: DB_POSTFIX_LIST)
    {
        if (!removeFile(dbFileName + QLatin1String(postfix)))
            return false;
    }
    return true;
}

bool createCorruptedDbBackup(const QString& dbFileName)
{
    // "ecs.sqlite" and a bare "ecs" both give "ecs.corrupted.sqlite".
    const int dot = dbFileName.lastIndexOf(QLatin1Char('.'));
    const QString backupName = (dot < 0 ? dbFileName + QLatin1Char('.') : dbFileName.left(dot + 1))
        + QLatin1String("corrupted.sqlite");
    // QFile::copy refuses to overwrite, and an old "-wal" must not end up beside a new copy.
    if (!removeDbFile(backupName))
        return false;
    for (const char* postfix: DB_POSTFIX_LIST)
    {
        const QString source = dbFileName + QLatin1String(postfix);
        const QString target = backupName + QLatin1String(postfix);
        if (QFile::exists(source) && (!QFile::copy(source, target) || !setOwnerOnly(target)))
            return false;
    }
    return true;
}

bool syncDirectory(const QString& path, QString* error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int failure = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced && error)
    {
        *error = QStringLiteral("cannot flush the directory %1: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(failure)));
    }
    return synced;
}

void stopForFailedFlush(const QString& path, const QString& error)
{
    WM_LOG(WmLog::MainChannel, WmLog::Critical, QStringLiteral(
        "Cannot write %1 to disk (%2): the server stops, so that nothing it could not keep is answered or sent. "
        "Check the disk and the file system of that file (free space, the kernel's log), then start the server "
        "again: every change it answered is on disk.").arg(path, error));
    // Skips atexit handlers and static destructors, so no cleanup code can still write or commit.
    std::_Exit(kExitFailedFlush);
}

} // namespace ec2
