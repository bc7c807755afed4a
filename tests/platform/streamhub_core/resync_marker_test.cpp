// The resync marker keeps the server's record with its key and the administrator's
// credentials over the restart, readable by the owner alone, and says once the database is
// moved aside; an older marker (the peer's id alone) carries nothing; the database and its
// companions move aside together, and a database a failed start began goes with its own.
#include "streamhub_core/resync_marker.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sys/stat.h>

namespace test {
namespace {

using streamhub::ResyncCarry;

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ResyncMarker, carriesTheRecordAndTheAdministratorOwnerOnly)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QLatin1String(streamhub::kResyncMarkerFile));
    ResyncCarry carry;
    carry.restoredPeerId = WmUuid::createUuid();
    carry.ownServer.id = WmUuid::createUuid();
    carry.ownServer.authKey = QStringLiteral("0123456789abcdef");
    carry.ownServer.flags = 2;
    carry.administrator.id = WmUuid::createUuid();
    carry.administrator.name = QStringLiteral("admin");
    carry.administrator.digest = QByteArray("d41d8cd98f00b204e9800998ecf8427e");
    carry.administrator.hash = QByteArray("md5$5a17$0123");
    QString error;
    ASSERT_TRUE(streamhub::writeResyncMarker(path, ResyncCarry(), &error)) << error.toStdString();
    // A start that moved the database aside says so over the marker it took.
    carry.databaseMovedAside = true;
    ASSERT_TRUE(streamhub::writeResyncMarker(path, carry, &error)) << error.toStdString();
    EXPECT_EQ(QStringList{QLatin1String(streamhub::kResyncMarkerFile)}, QDir(dir.path()).entryList(QDir::Files));
    struct stat info{};
    ASSERT_EQ(0, ::stat(QFile::encodeName(path).constData(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    ResyncCarry read;
    ASSERT_TRUE(streamhub::readResyncMarker(path, &read));
    EXPECT_EQ(carry, read);
}

TEST(ResyncMarker, anOlderOrBrokenMarkerCarriesNothing)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QLatin1String(streamhub::kResyncMarkerFile));
    ResyncCarry read;
    EXPECT_FALSE(streamhub::readResyncMarker(path, &read)); // none at all
    for (const QByteArray& content: {QByteArray(WmUuid::createUuid().toByteArray() + '\n'), QByteArray("{\"ownServer\": [1"),
             QByteArray(2 << 20, ' ')})
    {
        writeFile(path, content);
        EXPECT_FALSE(streamhub::readResyncMarker(path, &read)) << content.left(40).toStdString();
        EXPECT_EQ(ResyncCarry(), read);
    }
}

TEST(ResyncMarker, theDatabaseMovesAsideWithItsCompanionsOverAnEarlierCopy)
{
    QTemporaryDir dir;
    const QString database = QDir(dir.path()).filePath(QStringLiteral("ecs.sqlite"));
    writeFile(database, "db");
    writeFile(database + QStringLiteral("-wal"), "wal");
    writeFile(database + QStringLiteral(".before-resync"), "older");
    writeFile(database + QStringLiteral(".before-resync-shm"), "older shm");
    QString movedTo;
    QString error;
    ASSERT_TRUE(streamhub::moveDatabaseAside(database, &movedTo, &error)) << error.toStdString();
    EXPECT_EQ(database + QStringLiteral(".before-resync"), movedTo);
    EXPECT_EQ(QByteArray("db"), readFile(movedTo));
    EXPECT_EQ(QByteArray("wal"), readFile(movedTo + QStringLiteral("-wal")));
    // Nothing of the older copy stays beside the newer one.
    EXPECT_FALSE(QFile::exists(movedTo + QStringLiteral("-shm")));
    EXPECT_FALSE(QFile::exists(database));
    EXPECT_FALSE(QFile::exists(database + QStringLiteral("-wal")));

    // What a failed start had begun goes, with its companions; the moved-aside copy stays.
    writeFile(database, "begun");
    writeFile(database + QStringLiteral("-shm"), "begun shm");
    ASSERT_TRUE(streamhub::removeDatabaseFiles(database, &error)) << error.toStdString();
    const QStringList left{QStringLiteral("ecs.sqlite.before-resync"), QStringLiteral("ecs.sqlite.before-resync-wal")};
    EXPECT_EQ(left, QDir(dir.path()).entryList(QDir::Files, QDir::Name));
}

TEST(ResyncMarker, isRemovedForGoodAndAMissingOneIsNoError)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QLatin1String(streamhub::kResyncMarkerFile));
    writeFile(path, "{}");
    QString error;
    EXPECT_TRUE(streamhub::removeResyncMarker(path, &error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(streamhub::removeResyncMarker(path, &error)) << error.toStdString();
}

} // namespace
} // namespace test
