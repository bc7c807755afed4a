#include "wal_sync.h"

#include "db_files.h"

#include "common/log/wm_log.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ec2 {

WmWalSync::WmWalSync():
    m_syncFunction([](int fd) { return ::fdatasync(fd) == 0; }),
    m_failureAction(&WmWalSync::stopProcess)
{
}

WmWalSync::~WmWalSync()
{
    close();
}

void WmWalSync::stopProcess(const QString& reason)
{
    stopForFailedFlush(QStringLiteral("the database's write-ahead log"), reason);
}

bool WmWalSync::open(const QString& dbFileName)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_walFileName = dbFileName + QLatin1String("-wal");
    }
    // What an earlier run committed without flushing is served from now on: flushed first.
    return waitDurable(noteCommit());
}

void WmWalSync::close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this]() { return m_syncing == 0; });
    m_walFileName.clear();
    lock.unlock();
    std::lock_guard<std::mutex> fileLock(m_fileMutex);
    m_file.reset();
}

quint64 WmWalSync::noteCommit()
{
    return m_noted.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool WmWalSync::hasFailed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

quint64 WmWalSync::durableTicket() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_durable;
}

void WmWalSync::setSyncFunction(SyncFunction function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncFunction = std::move(function);
}

void WmWalSync::setFailureAction(FailureAction action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failureAction = std::move(action);
}

bool WmWalSync::waitDurable(quint64 ticket)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        if (m_failed)
            return false;
        if (m_durable >= ticket)
            return true;
        // A running sync that began after this commit covers it; else this thread runs one.
        const bool covered = m_syncing > 0 && m_syncingUpTo >= ticket;
        if (!covered && m_syncing < kMaxSyncs)
            break;
        m_done.wait(lock);
    }
    // This thread syncs for every commit noted by now, its own among them.
    ++m_syncing;
    const quint64 upTo = lastNoted();
    m_syncingUpTo = std::max(m_syncingUpTo, upTo);
    lock.unlock();

    QString error;
    const bool synced = syncFile(&error);

    lock.lock();
    --m_syncing;
    FailureAction failureAction;
    if (synced)
    {
        m_durable = std::max(m_durable, upTo);
        m_syncs.fetch_add(1);
    }
    else if (!m_failed)
    {
        m_failed = true;
        failureAction = m_failureAction;
    }
    lock.unlock();
    m_done.notify_all();
    if (failureAction)
        failureAction(error);
    return synced;
}

namespace {

// Which file a path or descriptor names. Asks for the inode number alone: a query of the
// file's times makes the kernel stamp the next write with a fine-grained time, so every
// commit would change the time, and each flush would write the inode as well.
struct FileId
{
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

// The file at a path (AT_FDCWD, the path, 0) or held open (the descriptor, "", AT_EMPTY_PATH).
bool fileId(int dirFd, const char* path, int flags, FileId* id)
{
    struct statx result;
    if (::statx(dirFd, path, flags, STATX_INO, &result) == 0)
    {
        id->device = makedev(result.stx_dev_major, result.stx_dev_minor);
        id->inode = result.stx_ino;
        return true;
    }
    if (errno != ENOSYS)
        return false;
    // A kernel or sandbox without statx: the whole query, and the inode written more often.
    struct stat info;
    if (::fstatat(dirFd, path, &info, flags) != 0)
        return false;
    id->device = info.st_dev;
    id->inode = info.st_ino;
    return true;
}

} // namespace

struct WmWalSync::OpenFile
{
    OpenFile(int fd, const FileId& id): fd(fd), id(id) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const int fd;
    const FileId id;
};

bool WmWalSync::syncFile(QString* error)
{
    QString fileName;
    SyncFunction syncFunction;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fileName = m_walFileName;
        syncFunction = m_syncFunction;
    }
    if (fileName.isEmpty())
    {
        *error = QStringLiteral("the database is not open");
        return false;
    }
    const std::shared_ptr<const OpenFile> file = currentFile(fileName, error);
    if (!file)
        return false;
    if (syncFunction(file->fd))
        return true;
    *error = QStringLiteral("can't flush %1 to disk: %2").arg(fileName, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

std::shared_ptr<const WmWalSync::OpenFile> WmWalSync::currentFile(const QString& walFileName, QString* error)
{
    QString fileName = walFileName;
    QByteArray path = QFile::encodeName(fileName);
    FileId atPath;
    bool found = fileId(AT_FDCWD, path.constData(), 0, &atPath);
    if (!found && errno == ENOENT)
    {
        // No log (the file is not in write-ahead-log mode yet): the commits are in the file.
        fileName.chop(4);
        path = QFile::encodeName(fileName);
        found = fileId(AT_FDCWD, path.constData(), 0, &atPath);
    }
    if (!found)
    {
        *error = QStringLiteral("can't find %1: %2").arg(fileName, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_fileMutex);
    // The database was closed and opened again since: the log at the path is a new file.
    if (m_file && m_file->id == atPath)
        return m_file;
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        *error = QStringLiteral("can't open %1: %2").arg(fileName, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    // Which file was opened, not which was at the path a moment before.
    FileId opened;
    if (!fileId(fd, "", AT_EMPTY_PATH, &opened))
    {
        *error = QStringLiteral("can't query %1: %2").arg(fileName, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return nullptr;
    }
    m_file = std::make_shared<const OpenFile>(fd, opened);
    return m_file;
}

} // namespace ec2
