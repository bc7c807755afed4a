/*
 * Writes, reads and deletes a small JSON marker, and renames or deletes a database together with
 * its companion files. The functions that change files end by syncing the parent directory, and
 * report success only when that sync succeeded too. Moving and deleting take their file names from
 * one list, so both cover the same set. Failures are returned as text, except in reading, which
 * just returns false.
 */
#include "resync_marker.h"

#include "admin_password.h"

#include "common/encoding/wm_json.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace streamhub {

const char* const kResyncMarkerFile = "resync-pending";
const char* const kReplacedDatabaseSuffix = ".before-resync";

namespace {

// A marker is a few kilobytes; anything much larger was not written by this program.
constexpr qint64 kMaxMarkerBytes = 1 << 20;

// SQLite's, and the two files of the database's commit journal, which belong to it alone.
const char* const kCompanions[] = {"-wal", "-shm", "-journal", "-commits.0", "-commits.1"};

// The database comes first and the companions follow in a fixed order, so lists made for two names
// match index by index: entry 1 is "a.db-wal" for "a.db" and "a.db.before-resync-wal" for
// "a.db.before-resync".
QStringList databaseFiles(const QString& database)
{
    QStringList files{database};
    for (const char* companion: kCompanions)
        files.append(database + QLatin1String(companion));
    return files;
}

// A rename or removal in the directory is on disk once this returns true.
bool syncDirectory(const QString& path, QString* error)
{
    const QString directory = QFileInfo(path).absolutePath();
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // Saved before close(), which may overwrite errno; when open() failed, fsync() was skipped and
    // this is still open()'s reason.
    const int savedErrno = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced)
    {
        *error = QStringLiteral("cannot sync the directory %1: %2").arg(directory,
            QString::fromLocal8Bit(std::strerror(savedErrno)));
    }
    return synced;
}

} // namespace

bool writeResyncMarker(const QString& path, const ResyncCarry& carry, QString* error)
{
    // Beside the marker, so that rename() stays within one file system and the one directory sync
    // covers it.
    const QString written = path + QStringLiteral(".new");
    if (!writeSecretFile(written, QJson::serialized(carry) + '\n', error))
        return false;
    if (::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData()) != 0)
    {
        *error = QStringLiteral("cannot replace %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        QFile::remove(written);
        return false;
    }
    return syncDirectory(path, error);
}

bool removeResyncMarker(const QString& path, QString* error)
{
    // A marker already gone counts as removed, so a repeated call can succeed.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
    {
        *error = QStringLiteral("cannot remove %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return syncDirectory(path, error);
}

bool readResyncMarker(const QString& path, ResyncCarry* carry)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxMarkerBytes)
        return false;
    bool ok = false;
    const ResyncCarry read = QJson::deserialized<ResyncCarry>(file.readAll().trimmed(), ResyncCarry(), &ok);
    if (!ok)
        return false;
    *carry = read;
    return true;
}

bool moveDatabaseAside(const QString& database, QString* movedTo, QString* error)
{
    const QString replaced = database + QLatin1String(kReplacedDatabaseSuffix);
    const QStringList from = databaseFiles(database);
    const QStringList to = databaseFiles(replaced);
    // QFile::rename() does not overwrite, so the targets go first; this also clears an old
    // companion, such as a -wal, that the new copy may have no counterpart for.
    for (const QString& file: to)
    {
        if (QFileInfo::exists(file) && !QFile::remove(file))
        {
            *error = QStringLiteral("cannot remove %1 to move the database aside").arg(file);
            return false;
        }
    }
    for (int i = 0; i < from.size(); ++i)
    {
        if (QFileInfo::exists(from[i]) && !QFile::rename(from[i], to[i]))
        {
            *error = QStringLiteral("cannot move %1 to %2 to take the system's data from the peers")
                .arg(from[i], to[i]);
            return false;
        }
    }
    *movedTo = replaced;
    // The suffix keeps the copy in the same directory, so one sync covers both names.
    return syncDirectory(database, error);
}

bool removeDatabaseFiles(const QString& database, QString* error)
{
    // The names derive from `database` alone, so a copy moved aside stays; absent files are
    // skipped.
    for (const QString& file: databaseFiles(database))
    {
        if (QFileInfo::exists(file) && !QFile::remove(file))
        {
            *error = QStringLiteral("cannot remove %1").arg(file);
            return false;
        }
    }
    return syncDirectory(database, error);
}

} // namespace streamhub
