// The database and every copy of it hold password digests and peers' keys: the database,
// its -wal and -shm, the restore image, a copy to a file and the copy of a corrupted
// database are the owner's alone, even when the process runs under umask 022.
#include "database_fixture.h"

#include <QtCore/QFile>

#include <sys/stat.h>

using namespace ec2;

namespace {

int modeOf(const QString& path)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

class FileModesTest: public test::DatabaseTest
{
protected:
    // Before the fixture opens the database.
    FileModesTest(): m_savedUmask(::umask(022)) {}
    ~FileModesTest() override { ::umask(m_savedUmask); }

private:
    const mode_t m_savedUmask;
};

} // namespace

TEST_F(FileModesTest, DatabaseAndItsCopiesAreTheOwnersAlone)
{
    EXPECT_EQ(modeOf(dbFile()), 0600);
    EXPECT_EQ(modeOf(dbFile() + QLatin1String("-wal")), 0600);
    EXPECT_EQ(modeOf(dbFile() + QLatin1String("-shm")), 0600);

    const QString copy = dir.filePath(QStringLiteral("copy.sqlite"));
    qint64 size = 0;
    ASSERT_EQ(manager->doQuery(ApiStoredFilePath(copy), size), ErrorCode::ok);
    EXPECT_EQ(modeOf(copy), 0600);

    ApiDatabaseDumpData dump;
    ASSERT_EQ(manager->doQuery(nullptr, dump), ErrorCode::ok);
    WmTransaction<ApiDatabaseDumpData> restore(ApiCommand::restoreDatabase);
    restore.params.data = dump.data;
    ASSERT_EQ(write([&](WmDbManager& db) { return db.executeTransactionInternal(restore); }), ErrorCode::ok);
    EXPECT_EQ(modeOf(dbFile() + QLatin1String(".backup")), 0600);

    // The image becomes the database at the next start, still private.
    ASSERT_TRUE(reopen());
    EXPECT_EQ(modeOf(dbFile()), 0600);
}

TEST_F(FileModesTest, CorruptedCopyIsPrivateWhateverTheOriginalsMode)
{
    const QString damaged = dir.filePath(QStringLiteral("damaged.sqlite"));
    for (const char* suffix: {"", "-wal"})
    {
        QFile file(damaged + QLatin1String(suffix));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a database");
        file.close();
        ASSERT_EQ(modeOf(file.fileName()), 0644);
    }
    ASSERT_TRUE(createCorruptedDbBackup(damaged));
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("damaged.corrupted.sqlite"))), 0600);
    EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("damaged.corrupted.sqlite-wal"))), 0600);
}
