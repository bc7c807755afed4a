// The hold of one process on a data directory: a second hold is refused with the holder's
// pid, a released or stale lock is taken, and the lock file is private and goes on release.
#include "streamhub_core/data_directory_lock.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace test {
namespace {

using streamhub::DataDirectoryLock;

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(DataDirectoryLock, aSecondHoldIsRefusedWithTheHoldersPid)
{
    QTemporaryDir dir;
    const QString lockFile = dir.filePath(QStringLiteral("streamhub.lock"));
    const QByteArray pid = QByteArray::number(qint64(::getpid()));
    DataDirectoryLock first;
    QString error;
    ASSERT_TRUE(first.acquire(dir.path(), &error)) << error.toStdString();
    EXPECT_TRUE(first.isHeld());
    EXPECT_EQ(pid + '\n', contentOf(lockFile));
    struct stat info{};
    ASSERT_EQ(0, ::stat(QFile::encodeName(lockFile).constData(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    // flock holds per open file, so a second hold in this process is refused like another process's.
    DataDirectoryLock second;
    EXPECT_FALSE(second.acquire(dir.path(), &error));
    EXPECT_FALSE(second.isHeld());
    EXPECT_EQ(QStringLiteral("the data directory %1 is in use by process %2").arg(dir.path(), QString::fromLatin1(pid)),
        error);
    EXPECT_EQ(pid + '\n', contentOf(lockFile));

    first.release();
    EXPECT_FALSE(QFile::exists(lockFile));
    ASSERT_TRUE(second.acquire(dir.path(), &error)) << error.toStdString();
    EXPECT_TRUE(QFile::exists(lockFile));
}

TEST(DataDirectoryLock, aStaleLockFileIsTakenOver)
{
    QTemporaryDir dir;
    const QString lockFile = dir.filePath(QStringLiteral("streamhub.lock"));
    {
        QFile stale(lockFile);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("999999999\nleft by a killed process\n");
    }
    DataDirectoryLock lock;
    QString error;
    ASSERT_TRUE(lock.acquire(dir.path(), &error)) << error.toStdString();
    EXPECT_EQ(QByteArray::number(qint64(::getpid())) + '\n', contentOf(lockFile));
}

TEST(DataDirectoryLock, aMissingDirectoryIsAnError)
{
    QTemporaryDir dir;
    DataDirectoryLock lock;
    QString error;
    EXPECT_FALSE(lock.acquire(dir.filePath(QStringLiteral("missing")), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("streamhub.lock"))) << error.toStdString();
    EXPECT_FALSE(lock.isHeld());
}

} // namespace
} // namespace test
