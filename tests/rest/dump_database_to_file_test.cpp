// dumpDatabaseToFile over HTTP: the database layer gets only a plain file name inside the
// configured backup directory; every other name, links and files that exist are refused
// before any work.

#include "rest_test_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace {

class DumpDatabaseToFileTest: public test::RestServerFixture
{
protected:
    QString backups() const { return backupDir.path() + QStringLiteral("/backups"); }

    QString dump(const QString& folderItem, int expectedStatus)
    {
        const size_t before = queryProcessor.queries().size();
        const test::RestAnswer answer = get(QStringLiteral("ec2/dumpDatabaseToFile") + folderItem);
        EXPECT_EQ(expectedStatus, answer.status) << folderItem.toStdString();
        const auto queries = queryProcessor.queries();
        if (expectedStatus != 200)
        {
            EXPECT_EQ(before, queries.size()) << folderItem.toStdString();
            // A refused name is told why.
            if (expectedStatus == 400)
            {
                EXPECT_TRUE(test::restResultReason(answer, 2).startsWith(QStringLiteral("folder "))) << folderItem.toStdString();
            }
            return QString();
        }
        EXPECT_EQ(before + 1, queries.size()) << folderItem.toStdString();
        return queries.empty() ? QString() : queries.back().input;
    }
};

TEST_F(DumpDatabaseToFileTest, PlainNamesLandInTheBackupDirectory)
{
    queryProcessor.dumpSize = 4096;
    EXPECT_FALSE(QFileInfo::exists(backups()));
    const QString path = dump(QStringLiteral("?folder=nightly.db"), 200);
    EXPECT_TRUE(QFileInfo(backups()).isDir());
    EXPECT_EQ(QDir(backups()).canonicalPath() + QStringLiteral("/nightly.db"), path);

    const QString spaced = dump(QStringLiteral("?folder=copy%20of%20%C3%A9t%C3%A9.db"), 200);
    EXPECT_EQ(QDir(backups()).canonicalPath() + QStringLiteral("/copy of \u00e9t\u00e9.db"), spaced);
}

TEST_F(DumpDatabaseToFileTest, OtherNamesAreRefused)
{
    ASSERT_TRUE(QDir().mkpath(backups()));
    const QString outside = backupDir.path() + QStringLiteral("/outside.db");
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QFile::link(outside, backups() + QStringLiteral("/link.db")));
    ASSERT_TRUE(QFile::link(backupDir.path() + QStringLiteral("/missing.db"), backups() + QStringLiteral("/dangling.db")));
    QFile earlier(backups() + QStringLiteral("/earlier.db"));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier dump");
    earlier.close();

    const QString refused[] = {
        QString(),                                  // no "folder" item
        QStringLiteral("?folder="),
        QStringLiteral("?folder=."),
        QStringLiteral("?folder=.."),
        QStringLiteral("?folder=../outside.db"),
        QStringLiteral("?folder=%2Ftmp%2Fx.db"),
        QStringLiteral("?folder=sub/x.db"),
        QStringLiteral("?folder=sub%5Cx.db"),
        QStringLiteral("?folder=x.db%00.txt"),
        QStringLiteral("?folder=link.db"),
        QStringLiteral("?folder=dangling.db"),
        QStringLiteral("?folder=earlier.db"),
        QStringLiteral("?folder=") + QString(300, QLatin1Char('a')),
    };
    for (const QString& item: refused)
        dump(item, 400);
    EXPECT_FALSE(QFileInfo::exists(backupDir.path() + QStringLiteral("/missing.db")));
    EXPECT_EQ(0, QFileInfo(outside).size());
    EXPECT_EQ(15, QFileInfo(earlier.fileName()).size());

    // The handler goes on serving.
    dump(QStringLiteral("?folder=fine.db"), 200);
}

TEST_F(DumpDatabaseToFileTest, OnlyAdministrators)
{
    const test::RestAnswer answer = get(QStringLiteral("ec2/dumpDatabaseToFile?folder=x.db"), QStringLiteral("user"));
    EXPECT_EQ(403, answer.status);
    EXPECT_TRUE(queryProcessor.queries().empty());
    EXPECT_FALSE(QFileInfo::exists(backups()));
}

class WithoutBackupDirectoryTest: public test::RestServerFixture
{
protected:
    void configure(Context* context) override { context->backupDirectory.clear(); }
};

TEST_F(WithoutBackupDirectoryTest, DumpToFileIsRefused)
{
    const test::RestAnswer refused = get(QStringLiteral("ec2/dumpDatabaseToFile?folder=x.db"));
    EXPECT_EQ(500, refused.status);
    EXPECT_EQ(QStringLiteral("no backup directory is configured (backupDirectory)"),
        test::restResultReason(refused, 2));
    EXPECT_TRUE(queryProcessor.queries().empty());
    EXPECT_EQ(200, get(QStringLiteral("ec2/dumpDatabase")).status);
}

} // namespace
