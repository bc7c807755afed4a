#include "db_files.h"

#include "common/log/wm_log.h"

#include <QtCore/QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ec2 {

const char* const DB_POSTFIX_LIST[3] = {"", "-shm", "-wal"};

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
    if (fd < 0)
        return errno == EEXIST;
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
    const int dot = dbFileName.lastIndexOf(QLatin1Char('.'));
    const QString backupName = (dot < 0 ? dbFileName + QLatin1Char('.') : dbFileName.left(dot + 1))
        + QLatin1String("corrupted.sqlite");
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

} // namespace ec2
