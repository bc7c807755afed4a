#include "data_directory_lock.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streamhub {

const char* const kDataDirectoryLockFile = "streamhub.lock";

namespace {

QString systemError(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

// The pid the holder wrote. It writes it just after taking the lock, so an empty file is
// given a moment to fill.
QString holderPid(int fd)
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        char buffer[32] = {};
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
        bool ok = false;
        const qint64 pid = QByteArray(buffer, n > 0 ? int(n) : 0).trimmed().toLongLong(&ok);
        if (ok && pid > 0)
            return QString::number(pid);
        QThread::msleep(25);
    }
    return QStringLiteral("unknown");
}

// The lock is on the file we opened; a holder that stopped meanwhile removed that file,
// and the name may now be another file, locked by someone else.
bool stillNamed(int fd, const QByteArray& path)
{
    struct stat opened{};
    struct stat named{};
    return ::fstat(fd, &opened) == 0 && ::stat(path.constData(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool writePid(int fd)
{
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
    return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.constData(), size_t(text.size()), 0) == text.size();
}

} // namespace

DataDirectoryLock::~DataDirectoryLock()
{
    release();
}

bool DataDirectoryLock::acquire(const QString& dataDir, QString* error)
{
    release();
    const QString path = QDir(dataDir).filePath(QLatin1String(kDataDirectoryLockFile));
    const QByteArray nativePath = QFile::encodeName(path);
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        const int fd = ::open(nativePath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            *error = QStringLiteral("cannot open the lock file %1: %2").arg(path, systemError(errno));
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            const int savedErrno = errno;
            if (savedErrno == EWOULDBLOCK)
            {
                *error = QStringLiteral("the data directory %1 is in use by process %2")
                    .arg(QDir::toNativeSeparators(dataDir), holderPid(fd));
            }
            else
            {
                *error = QStringLiteral("cannot lock %1: %2").arg(path, systemError(savedErrno));
            }
            ::close(fd);
            return false;
        }
        if (!stillNamed(fd, nativePath))
        {
            ::close(fd);
            continue;
        }
        if (!writePid(fd))
        {
            *error = QStringLiteral("cannot write the lock file %1: %2").arg(path, systemError(errno));
            ::unlink(nativePath.constData());
            ::close(fd);
            return false;
        }
        m_fd = fd;
        m_path = path;
        return true;
    }
    *error = QStringLiteral("cannot lock the data directory %1: its lock file keeps changing").arg(dataDir);
    return false;
}

void DataDirectoryLock::release()
{
    if (m_fd < 0)
        return;
    // Removed while still held: whoever opens the name later makes a new file and checks it.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

} // namespace streamhub
