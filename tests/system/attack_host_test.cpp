// What a local user or a second process can do to a server's files, tried against the real
// program: every file the server writes is the owner's alone even under umask 022, a data
// directory or database left open to others is named at start-up with its fix, a second
// process on the same data directory fails at once and touches nothing, a failed start
// leaves nothing behind, and SIGHUP stops the server as cleanly as SIGTERM.
#include "system_fixture.h"
#include "support/test_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtNetwork/QTcpServer>

#include <atomic>
#include <csignal>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace test {
namespace {

using namespace ec2;

// -1 when there is no such file.
int modeOf(const QString& path)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100600 becomes 0600, while a directory with the sticky bit would come out as 01700 and fail
    // a comparison with 0700.
    return int(info.st_mode & 07777);
}

// chmod ignores the umask, so the file gets exactly this mode. A failed ASSERT returns from this
// helper alone: the failure is recorded, but the calling test goes on.
void setMode(const QString& path, int mode)
{
    ASSERT_EQ(0, ::chmod(QFile::encodeName(path).constData(), mode_t(mode))) << path.toStdString();
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads like an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries(const QString& dir)
{
    // Hidden and System bring in dot files, sockets and broken links too, and the sorting lets two
    // listings be compared with ==. Subdirectories appear by name, without their contents.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Four octal digits, so that a failed check prints modes as chmod takes them: 384 gives "0600".
// The -1 of a missing file gives a text that equals no expected mode.
QString octal(int mode)
{
    return QString::number(mode, 8).rightJustified(4, QLatin1Char('0'));
}

// The servers of these tests start under the umask that leaves files readable by all.
class HostAttackTest: public SystemTest
{
protected:
    void SetUp() override
    {
        // Comes before the base SetUp because a child process inherits the umask it is started
        // under. Under 022 a file created with 0666 ends up as 0644, so a mode of 0600 has to come
        // from the server itself.
        m_savedUmask = ::umask(022);
        ASSERT_TRUE(m_scratch.isValid());
        SystemTest::SetUp();
    }

    void TearDown() override
    {
        // The umask belongs to the whole process: it is put back once the base class is done, or
        // later tests in this program would run under 022.
        SystemTest::TearDown();
        ::umask(m_savedUmask);
    }

    // An empty name gives the data directory itself, which the table of expected modes relies on.
    QString data(const QString& name) const { return QDir(dataDir()).filePath(name); }
    QString scratch(const QString& name) const { return m_scratch.filePath(name); }

    // Counts the saveCamera rows in the transaction log. Tests compare it with the number of
    // cameras: fewer rows than cameras means that a change was stored without its log row.
    int countSavedCameras()
    {
        int count = 0;
        for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
            count += row.tran.command == ApiCommand::saveCamera ? 1 : 0;
        return count;
    }

    void saveCameras(const QString& prefix, int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(200, postJson(ApiCommand::saveCamera, camera(prefix + QString::number(i))).status);
    }

private:
    mode_t m_savedUmask = 022;
    // Lies apart from the data directory, so run directories and links made here do not show up in
    // its listing. It is deleted with its contents when the fixture is destroyed, after TearDown.
    QTemporaryDir m_scratch;
};

TEST_F(HostAttackTest, everyFileTheServerWritesIsTheOwnersAlone)
{
    saveCameras(QStringLiteral("door "), 3);
    // Creates backups/copy.db, which the table of modes below expects.
    ASSERT_EQ(200, get(QStringLiteral("ec2/dumpDatabaseToFile?folder=copy.db")).status);
    const Answer dump = get(QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    ASSERT_EQ(200, post(QStringLiteral("ec2/restoreDatabase"), "application/json", dump.body).status);
    // The server restarts itself and takes the restore image as its database.
    const QByteArray listening = "listening on " + server().url().toString().toUtf8();
    // One line comes from the first start and the second from the restart. Without this wait the
    // checks below could still look at the files from before the restore.
    ASSERT_TRUE(waitFor([&]() { return server().outputLineCount(listening) == 2; }))
        << server().standardError().toStdString();

    // Checked while the server runs, since SQLite keeps the -wal and -shm files beside a database
    // in use. A missing file fails as well, because modeOf then returns -1.
    const std::pair<const char*, int> expected[] = {
        {"", 0700},
        {"ecs.sqlite", 0600},
        {"ecs.sqlite-wal", 0600},
        {"ecs.sqlite-shm", 0600},
        {"server-id", 0600},
        {"streamhub.lock", 0600},
        {"backups", 0700},
        {"backups/copy.db", 0600},
    };
    for (const auto& [name, mode]: expected)
        EXPECT_EQ(octal(mode), octal(modeOf(data(QLatin1String(name))))) << name;
    EXPECT_FALSE(server().standardError().contains("open to other users")) << server().standardError().toStdString();

    // The restore image became the database, still private.
    EXPECT_FALSE(QFileInfo::exists(data(QStringLiteral("ecs.sqlite.backup"))));
    // The three cameras come from the dump; a database made anew would have none.
    EXPECT_EQ(3u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());

    // A new directory below missing ones, with a generated administrator password.
    const QString nested = scratch(QStringLiteral("outer/inner/data"));
    StreamHubProcess fresh(scratch(QStringLiteral("fresh-run")));
    ASSERT_TRUE(fresh.start({QStringLiteral("--data-dir"), nested, QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:0")}, {{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QString()}}));
    ASSERT_TRUE(fresh.waitUntilServing()) << fresh.standardError().toStdString();
    // Each level the server had to create is checked: a plain mkdir with 0777 under umask 022
    // would leave the outer ones at 0755.
    for (const QString& dir: {scratch(QStringLiteral("outer")), scratch(QStringLiteral("outer/inner")), nested})
        EXPECT_EQ(octal(0700), octal(modeOf(dir))) << dir.toStdString();
    for (const char* name: {"initial-admin-password", "server-id", "ecs.sqlite", "streamhub.lock"})
        EXPECT_EQ(octal(0600), octal(modeOf(QDir(nested).filePath(QLatin1String(name))))) << name;
    fresh.terminate();
    EXPECT_EQ(0, fresh.waitForExit());
}

TEST_F(HostAttackTest, aCorruptedDatabaseIsSetAsideAsPrivateCopy)
{
    // The server has to be down before its database is overwritten. The inner block below then
    // closes the file, which flushes the bytes before the mode is set and the server started.
    ASSERT_EQ(0, stopServer());
    const QString database = data(QStringLiteral("ecs.sqlite"));
    {
        QFile file(database);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(8192, 'x'));
    }
    // The damaged file is readable by others, so the 0600 expected of the copy cannot simply be
    // carried over from it.
    setMode(database, 0644);

    EXPECT_FALSE(startServer());
    EXPECT_EQ(1, server().waitForExit());
    // The advice about the open database has to appear even though this start fails.
    EXPECT_TRUE(server().standardError().contains(("chmod 600 " + database).toUtf8()))
        << server().standardError().toStdString();
    const QString copy = data(QStringLiteral("ecs.corrupted.sqlite"));
    EXPECT_EQ(QByteArray(8192, 'x'), readAll(copy));
    EXPECT_EQ(octal(0600), octal(modeOf(copy)));

    // The next start makes a new database, private.
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    EXPECT_EQ(octal(0600), octal(modeOf(database)));
}

TEST_F(HostAttackTest, anOpenDirectoryOrDatabaseIsNamedWithItsFix)
{
    const QString database = data(QStringLiteral("ecs.sqlite"));
    const QString directoryLine = QStringLiteral("%1 is open to other users (mode 0755); fix it with: chmod 700 %1")
        .arg(dataDir());
    const QString databaseLine = QStringLiteral("%1 is open to other users (mode 0640); fix it with: chmod 600 %1")
        .arg(database);
    // The four combinations of open and private. Each row sets both modes, so nothing carries over
    // from the row before.
    const struct
    {
        int directoryMode;
        int databaseMode;
        bool directoryNamed;
        bool databaseNamed;
    } cases[] = {
        {0755, 0600, true, false},
        {0700, 0640, false, true},
        {0755, 0640, true, true},
        {0700, 0600, false, false},
    };
    for (const auto& c: cases)
    {
        ASSERT_EQ(0, stopServer());
        setMode(dataDir(), c.directoryMode);
        setMode(database, c.databaseMode);
        ASSERT_TRUE(startServer()) << server().standardError().toStdString();
        // The checks need the output of the latest start alone: the last row expects no warning
        // after three starts that gave some.
        const QString log = QString::fromUtf8(server().standardError());
        EXPECT_EQ(c.directoryNamed, log.contains(directoryLine)) << log.toStdString();
        EXPECT_EQ(c.databaseNamed, log.contains(databaseLine)) << log.toStdString();
        // The total rules out warnings about other files: 1 + 0 = 1 in the first row, 1 + 1 = 2 in
        // the third.
        EXPECT_EQ(int(c.directoryNamed) + int(c.databaseNamed), log.count(QStringLiteral("open to other users")))
            << log.toStdString();
        // Named, not changed: the owner decides.
        EXPECT_EQ(octal(c.directoryMode), octal(modeOf(dataDir())));
        EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras")).status);
    }
}

TEST_F(HostAttackTest, aSecondProcessOnTheDirectoryFailsAtOnceAndTouchesNothing)
{
    saveCameras(QStringLiteral("before "), 5);
    const QStringList filesBefore = entries(dataDir());
    const QByteArray serverId = readAll(data(QStringLiteral("server-id")));
    // The lock file holds the process id of the running server and a newline. The refused
    // processes must name this id, and the file must stay the same.
    const QByteArray holder = QByteArray::number(qint64(server().pid()));
    ASSERT_EQ(holder + '\n', readAll(data(QStringLiteral("streamhub.lock"))));

    // A second name for the same directory: a lock that went by the text of the path would let a
    // process in through it.
    const QString alias = scratch(QStringLiteral("alias"));
    ASSERT_TRUE(QFile::link(dataDir(), alias));

    // A client writes all along, as in the attack that lost log rows.
    std::atomic<bool> writing{true};
    std::atomic<int> answered{0};
    std::thread writer(
        [this, &writing, &answered]()
        {
            // The thread has a client of its own and shares just the two atomics with the test
            // body.
            WmHttpClient client;
            client.setUserName(QStringLiteral("admin"));
            client.setUserPassword(kAdminPassword);
            for (int i = 0; writing; ++i)
            {
                const QByteArray body = QJson::serialized(camera(QStringLiteral("during %1").arg(i)));
                if (httpRequest(client, "POST", url(QStringLiteral("ec2/saveCamera")), "application/json", body).status
                    == 200)
                {
                    // Counts saves confirmed with 200; these must all be found again at the end.
                    ++answered;
                }
            }
        });

    int run = 0;
    // The same directory in three spellings. Until the join below the checks are EXPECTs: an
    // ASSERT would return with the thread still joinable, and its destructor would end the whole
    // test program.
    for (const QString& dir: QStringList{dataDir(), dataDir() + QStringLiteral("/"), alias})
    {
        StreamHubProcess second(scratch(QStringLiteral("second%1").arg(++run)));
        EXPECT_TRUE(second.start({QStringLiteral("--data-dir"), dir, QStringLiteral("--listen"),
            QStringLiteral("127.0.0.1:0")}, {{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QString()}}));
        // The time limit makes a process that waits for the lock fail here, instead of exiting
        // with 1 at once.
        EXPECT_EQ(1, second.waitForExit(10000)) << dir.toStdString();
        const QByteArray error = second.standardError();
        EXPECT_EQ(1, error.count('\n')) << error.toStdString();
        // absolutePath drops the trailing slash but does not resolve the link, so the message must
        // show the alias as it was given.
        EXPECT_TRUE(error.contains(QFile::encodeName(QDir(dir).absolutePath()))) << error.toStdString();
        EXPECT_TRUE(error.contains("process " + holder)) << error.toStdString();
        EXPECT_TRUE(second.standardOutput().isEmpty());

        EXPECT_EQ(filesBefore, entries(dataDir()));
        EXPECT_EQ(serverId, readAll(data(QStringLiteral("server-id"))));
        EXPECT_EQ(holder + '\n', readAll(data(QStringLiteral("streamhub.lock"))));
    }
    // Has to come before the join: the writer's loop ends on this flag, after the request it is
    // busy with.
    writing = false;
    writer.join();
    // Without a single answered save the loop above would have shown nothing about a server that
    // is being written to.
    EXPECT_GT(answered.load(), 0);

    // The first one serves on and loses nothing: every change has its log row, also after a restart.
    saveCameras(QStringLiteral("after "), 5);
    const int cameras = int(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());
    // Five cameras from before and five from after, plus the confirmed ones: with 37 answered
    // there must be at least 47.
    EXPECT_GE(cameras, 10 + answered.load());   // more only for a request that was never answered
    EXPECT_EQ(cameras, countSavedCameras());
    ASSERT_EQ(0, stopServer());
    EXPECT_FALSE(QFile::exists(data(QStringLiteral("streamhub.lock"))));
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    // The same two counts again, now read from what the stopped server left on disk.
    EXPECT_EQ(size_t(cameras), query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());
    EXPECT_EQ(cameras, countSavedCameras());
}

TEST_F(HostAttackTest, aFailedStartLeavesNothingBehind)
{
    // Stays open until the test ends, so the port remains taken for each start that is given it.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    const QString busyPort = QStringLiteral("127.0.0.1:%1").arg(taken.serverPort());
    const QString emptyDir = scratch(QStringLiteral("empty"));
    ASSERT_TRUE(QDir().mkpath(emptyDir));
    // Neither 0700 nor 0755, so a start that changed the mode of an existing directory would be
    // noticed.
    setMode(emptyDir, 0750);

    // In the first row the start would have to create both "new" and "new/data", so the parent
    // must be gone too. The last row listens on port 0, where the system picks a free port, so the
    // missing config file is what makes it fail.
    const struct
    {
        const char* name;
        QString dataDir;
        QStringList extra;
        QString listen;
        QString leftOver;      // what must be gone (or, for an existing directory, empty)
        bool directoryExisted;
    } cases[] = {
        {"new directory, port taken", scratch(QStringLiteral("new/data")), {}, busyPort,
            scratch(QStringLiteral("new")), false},
        {"existing directory, port taken", emptyDir, {}, busyPort, emptyDir, true},
        {"new directory, no config file", scratch(QStringLiteral("other")),
            {QStringLiteral("--config"), scratch(QStringLiteral("missing.ini"))}, QStringLiteral("127.0.0.1:0"),
            scratch(QStringLiteral("other")), false},
    };
    int run = 0;
    for (const auto& c: cases)
    {
        // The run directory is a sibling of the directories under test, so its files do not count
        // as left over.
        StreamHubProcess failing(scratch(QStringLiteral("failing%1").arg(++run)));
        EXPECT_EQ(1, failing.run(QStringList{QStringLiteral("--data-dir"), c.dataDir, QStringLiteral("--listen"),
            c.listen} + c.extra, {{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QString()}})) << c.name;
        if (c.directoryExisted)
        {
            EXPECT_EQ(QStringList(), entries(c.leftOver)) << c.name;
            EXPECT_EQ(octal(0750), octal(modeOf(c.leftOver))) << c.name;
        }
        else
        {
            EXPECT_FALSE(QFileInfo::exists(c.leftOver)) << c.name;
        }
    }
}

TEST_F(HostAttackTest, hangUpStopsCleanlyLikeTerminate)
{
    saveCameras(QStringLiteral("hup "), 4);
    // By default SIGHUP kills a process, which is no normal exit with code 0: the server has to
    // handle the signal itself.
    ASSERT_EQ(0, ::kill(server().pid(), SIGHUP));
    EXPECT_EQ(0, server().waitForExit());
    EXPECT_FALSE(QFile::exists(data(QStringLiteral("streamhub.lock"))));
    // A clean stop folds the write-ahead log into the database.
    EXPECT_FALSE(QFile::exists(data(QStringLiteral("ecs.sqlite-wal"))));

    // With the write-ahead log gone, the cameras and their log rows must come from the database
    // file alone.
    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    EXPECT_EQ(4u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());
    EXPECT_EQ(4, countSavedCameras());
}

} // namespace
} // namespace test
