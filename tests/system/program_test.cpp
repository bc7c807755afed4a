// The program's interface: help, bad options, unusable directories and ports, and the
// administrator's first password, which is written to a private file and never shown.
#include "system_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtNetwork/QTcpServer>

#include <sys/stat.h>

namespace test {
namespace {

// Runs the server program as a child process and judges it from outside, by its exit status, its
// output and the files it leaves. Runs that must fail, or only print help, go through run(), which
// yields the exit status. The password test needs a live server, so it uses start(), waits until
// it serves and interrupts it at the end.
class ProgramTest: public ::testing::Test
{
protected:
    QString path(const QString& name) const { return root.filePath(name); }

    QTemporaryDir root;
};

TEST_F(ProgramTest, helpPrintsTheUsage)
{
    StreamHubProcess help(path(QStringLiteral("help")));
    EXPECT_EQ(0, help.run({QStringLiteral("--help")}));
    EXPECT_TRUE(help.standardOutput().contains("--data-dir DIR"));
    EXPECT_TRUE(help.standardOutput().contains("--listen HOST:PORT"));
}

TEST_F(ProgramTest, badOptionsGiveOneLineAndStatusTwo)
{
    // An unknown option, a listen address without a port and a peer URL with an unsupported
    // scheme.
    for (const QStringList& arguments: {QStringList{QStringLiteral("--bogus")},
        QStringList{QStringLiteral("--listen"), QStringLiteral("nowhere")},
        QStringList{QStringLiteral("--peer"), QStringLiteral("ftp://x")}})
    {
        StreamHubProcess bad(path(QStringLiteral("bad")));
        EXPECT_EQ(2, bad.run(arguments)) << arguments.join(' ').toStdString();
        EXPECT_EQ(1, bad.standardError().count('\n')) << bad.standardError().toStdString();
        EXPECT_TRUE(bad.standardOutput().isEmpty());
    }
}

// Here the options are well formed but what they point to cannot be used, hence status one and not
// two.
TEST_F(ProgramTest, unusableDataDirectoryOrPortGiveStatusOne)
{
    QFile file(path(QStringLiteral("a-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    StreamHubProcess notADirectory(path(QStringLiteral("run1")));
    // Port 0 lets the system pick a free port, which leaves the data directory as the only
    // obstacle.
    EXPECT_EQ(1, notADirectory.run({QStringLiteral("--data-dir"), file.fileName(), QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:0")}));
    EXPECT_TRUE(notADirectory.standardError().contains("data directory"));

    // Must stay in scope during the run below, since it is what holds the port.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    StreamHubProcess portTaken(path(QStringLiteral("run2")));
    EXPECT_EQ(1, portTaken.run({QStringLiteral("--data-dir"), path(QStringLiteral("data")), QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:%1").arg(taken.serverPort())}));
    EXPECT_TRUE(portTaken.standardError().contains("cannot listen"));

    // Nothing creates this file.
    const QString config = path(QStringLiteral("missing.ini"));
    StreamHubProcess noConfig(path(QStringLiteral("run3")));
    EXPECT_EQ(1, noConfig.run({QStringLiteral("--data-dir"), path(QStringLiteral("data")), QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:0"), QStringLiteral("--config"), config}));
}

TEST_F(ProgramTest, generatedPasswordIsPrivateAndLetsTheAdministratorIn)
{
    const QString dataDir = path(QStringLiteral("data"));
    StreamHubProcess server(path(QStringLiteral("run")));
    ASSERT_TRUE(server.start({QStringLiteral("--data-dir"), dataDir, QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:0")}, {{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QString()}}));
    ASSERT_TRUE(server.waitUntilServing()) << server.standardError().toStdString();

    const QString passwordFile = QDir(dataDir).filePath(QStringLiteral("initial-admin-password"));
    QFile file(passwordFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Without trimming, a line end would become part of the password, and the searches of the
    // output below could miss a password that was printed.
    const QString password = QString::fromUtf8(file.readAll()).trimmed();
    ASSERT_GE(password.size(), 20);
    struct stat info{};
    ASSERT_EQ(0, ::stat(QFile::encodeName(passwordFile).constData(), &info));
    // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, read and
    // write for the owner alone.
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    // The output must lead the administrator to the file and name the login, while the password
    // itself appears in neither stream.
    EXPECT_TRUE(server.standardOutput().contains(passwordFile.toUtf8()));
    EXPECT_TRUE(server.standardOutput().contains("\"admin\""));
    EXPECT_FALSE(server.standardOutput().contains(password.toUtf8()));
    EXPECT_FALSE(server.standardError().contains(password.toUtf8()));

    WmHttpClient admin;
    admin.setUserName(QStringLiteral("admin"));
    admin.setUserPassword(password);
    ASSERT_TRUE(admin.doGet(QUrl(server.url().toString() + QStringLiteral("/ec2/getUsers"))));
    // Shows that the password in the file is the one the server accepts, not just a well-formed
    // string.
    EXPECT_EQ(200, admin.statusCode());

    // An interrupt must end the server in an orderly way, with status zero.
    server.interrupt();
    EXPECT_EQ(0, server.waitForExit());
}

} // namespace
} // namespace test
