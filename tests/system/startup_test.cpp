// Start-up as its operator sees it: settings files and log levels that are not understood
// are refused with one line naming the file, the line and the key; at the default level
// the log tells the address, the data directory, the peers and where the password is,
// and stays quiet about the challenge that starts every Digest exchange; at debug every
// request leaves one line; a configured password that the database does not take is
// said to be ignored; refusals of the REST API tell their reason; TLS settings that cannot
// be used stop the start.
#include "system_fixture.h"
#include "support/test_certificates.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <unistd.h>

namespace test {
namespace {

using namespace ec2;

class StartupRefusalTest: public ::testing::Test
{
protected:
    QString writeConfig(const QByteArray& content)
    {
        const QString path = root.filePath(QStringLiteral("streamhub-%1.ini").arg(++m_files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // Runs the program with the config file; its exit code and standard error.
    std::pair<int, QByteArray> runWith(const QString& config)
    {
        return runWithArguments({QStringLiteral("--config"), config});
    }

    std::pair<int, QByteArray> runWithArguments(const QStringList& arguments,
        const QString& dataDir = QString())
    {
        StreamHubProcess process(root.filePath(QStringLiteral("run%1").arg(++m_runs)));
        const int exitCode = process.run(QStringList{QStringLiteral("--data-dir"),
            dataDir.isEmpty() ? root.filePath(QStringLiteral("data")) : dataDir,
            QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} + arguments,
            {{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), kAdminPassword}});
        EXPECT_TRUE(process.standardOutput().isEmpty()) << process.standardOutput().toStdString();
        return {exitCode, process.standardError()};
    }

    QTemporaryDir root;

private:
    int m_files = 0;
    int m_runs = 0;
};

TEST_F(StartupRefusalTest, settingsThatAreNotUnderstoodAreRefusedWithOneLine)
{
    const struct
    {
        const char* name;
        QByteArray content;
        QByteArray expected;   // in the one line
    } cases[] = {
        {"unknown key", "realm=site\nlogLevle=debug\n", ", line 2: unknown key 'logLevle'"},
        {"unknown key in the library group", "[library]\necDbReadOnly=true\nreadOnly=true\n",
            ", line 3: unknown key 'readOnly' in [library]"},
        {"unknown group", "[server]\nrealm=x\n", ", line 1: unknown group [server]"},
        {"not INI", "{\n  \"realm\": \"site\"\n}\n", ", line 1: not an INI line"},
        {"unknown level name", "logLevel=loud\n", "log level 'loud' is not understood"},
        {"level out of range", "logLevel=9\n", "log level '9' is not understood"},
        {"unknown channel", "logLevel=12:debug\n", "log level '12:debug' is not understood"},
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        const QString config = writeConfig(item.content);
        const auto [exitCode, error] = runWith(config);
        EXPECT_EQ(1, exitCode);
        EXPECT_EQ(1, error.count('\n')) << error.toStdString();
        EXPECT_TRUE(error.startsWith("streamhub: ")) << error.toStdString();
        EXPECT_TRUE(error.contains(item.expected)) << error.toStdString();
        EXPECT_TRUE(error.contains(config.toUtf8())) << error.toStdString();
    }
    // Comments, blank lines, the general group and level names are understood.
    StreamHubProcess fine(root.filePath(QStringLiteral("fine")));
    ASSERT_TRUE(fine.start({QStringLiteral("--data-dir"), root.filePath(QStringLiteral("data")),
        QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--config"),
        writeConfig("; a comment\n# another\n\n[General]\nlogLevel = 0:Warning,3:error\nrealm=trellis\n"
            "[library]\necDbReadOnly=false\n")},
        {{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), kAdminPassword}}));
    EXPECT_TRUE(fine.waitUntilServing()) << fine.standardError().toStdString();
    fine.terminate();
    EXPECT_EQ(0, fine.waitForExit());
}

// A name must fit in the header every handshake carries.
TEST_F(StartupRefusalTest, aSystemNameThatCannotTravelIsRefused)
{
    const struct
    {
        const char* name;
        QStringList arguments;
        QByteArray expected;
    } cases[] = {
        {"control character", {QStringLiteral("--system-name"), QStringLiteral("site\tone")},
            "--system-name: the system name holds a control character"},
        {"too long in the config file", {QStringLiteral("--config"),
            writeConfig("systemName=" + QByteArray(256, 'a') + "\n")},
            "systemName in the config file: the system name is longer than 255 characters"},
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        const auto [exitCode, error] = runWithArguments(item.arguments);
        EXPECT_EQ(1, exitCode);
        EXPECT_EQ(1, error.count('\n')) << error.toStdString();
        EXPECT_TRUE(error.contains(item.expected)) << error.toStdString();
    }
}

// TLS settings that cannot be used stop the start with their reason: the server neither
// falls back to plain HTTP nor trusts what the system trusts in their place.
TEST_F(StartupRefusalTest, tlsSettingsThatCannotBeUsedStopTheStart)
{
    TestCertificateAuthority authority(root.filePath(QStringLiteral("certs")), QStringLiteral("site"));
    const TestCertificate one = authority.issue(QStringLiteral("one"), {}, {QStringLiteral("127.0.0.1")});
    const TestCertificate two = authority.issue(QStringLiteral("two"), {}, {QStringLiteral("127.0.0.1")});
    const QByteArray missing = root.filePath(QStringLiteral("missing.pem")).toUtf8();
    const QByteArray certificate = "sslCertificateFile=" + one.certificateFile.toUtf8() + "\n";
    const struct
    {
        const char* name;
        QByteArray content;
        QByteArray expected;
    } cases[] = {
        {"a certificate without its key", certificate, "sslCertificateFile and sslPrivateKeyFile go together"},
        {"a malformed pin", "sslPinnedCertificates=ab:cd\n", "sslPinnedCertificates: a pinned fingerprint needs"},
        {"a certificate file that is not there", "sslCertificateFile=" + missing + "\nsslPrivateKeyFile="
            + one.keyFile.toUtf8() + "\n", "cannot serve HTTPS: cannot use the certificate chain " + missing},
        {"a key of another certificate", certificate + "sslPrivateKeyFile=" + two.keyFile.toUtf8() + "\n",
            "cannot use the private key " + two.keyFile.toUtf8()},
        {"a CA file that is not there", "sslCaFile=" + missing + "\n",
            "cannot check https peers: cannot use the CA file " + missing},
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        const auto [exitCode, error] = runWith(writeConfig(item.content));
        EXPECT_EQ(1, exitCode);
        EXPECT_EQ(1, error.count('\n')) << error.toStdString();
        EXPECT_TRUE(error.contains(item.expected)) << error.toStdString();
    }
}

// A data directory that cannot be used is named with the system's reason.
TEST_F(StartupRefusalTest, anUnusableDataDirectorySaysWhy)
{
    QFile plain(root.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const auto [fileExit, fileError] = runWithArguments({}, plain.fileName());
    EXPECT_EQ(1, fileExit);
    EXPECT_TRUE(fileError.contains(plain.fileName().toUtf8() + " is not a directory")) << fileError.toStdString();

    // Root passes every permission check: only another user meets a closed parent.
    if (::geteuid() == 0)
        GTEST_SKIP() << "runs as root, whom a closed directory does not stop";
    const QString closed = root.filePath(QStringLiteral("closed"));
    ASSERT_TRUE(QDir().mkdir(closed));
    ASSERT_TRUE(QFile::setPermissions(closed, QFileDevice::Permissions()));
    const QString dataDir = closed + QStringLiteral("/data");
    const auto [exitCode, error] = runWithArguments({}, dataDir);
    QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(1, exitCode);
    EXPECT_EQ(1, error.count('\n')) << error.toStdString();
    EXPECT_TRUE(error.contains("the data directory " + dataDir.toUtf8() + " is not usable: cannot look up "
        + dataDir.toUtf8() + ": Permission denied")) << error.toStdString();
}

class StartupLogTest: public SystemTest
{
protected:
    QString configWith(const QByteArray& content)
    {
        const QString path = QDir(dataDir()).filePath(QStringLiteral("../log.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    static int countLines(const QByteArray& log, const QByteArray& text)
    {
        int count = 0;
        for (const QByteArray& line: log.split('\n'))
            count += line.contains(text) ? 1 : 0;
        return count;
    }
};

TEST_F(StartupLogTest, defaultLevelTellsTheStartAndNotTheDigestChallenges)
{
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras")).status);
    EXPECT_EQ(200, get(QStringLiteral("ec2/getUsers")).status);
    ASSERT_EQ(0, stopServer());
    const QByteArray log = server().standardError();
    EXPECT_EQ(1, countLines(log, "serving " + server().url().toString().toUtf8() + " from the data directory "
        + QDir(dataDir()).absolutePath().toUtf8())) << log.toStdString();
    EXPECT_EQ(1, countLines(log, "StreamHubServer: no peers")) << log.toStdString();
    EXPECT_EQ(1, countLines(log, "the password from the environment variable STREAMHUB_ADMIN_PASSWORD"))
        << log.toStdString();
    // Every exchange starts with a request without credentials: neither that nor the
    // requests themselves are written at the default level.
    EXPECT_EQ(0, countLines(log, "not authorized")) << log.toStdString();
    EXPECT_EQ(0, countLines(log, "ec2/getCameras")) << log.toStdString();
    EXPECT_FALSE(log.contains(kAdminPassword.toUtf8()));

    // A wrong password is worth a warning.
    ASSERT_TRUE(startServer());
    EXPECT_EQ(401, request("GET", QStringLiteral("ec2/getCameras"), {}, {}, QStringLiteral("admin"),
        QStringLiteral("wrong")).status);
    ASSERT_EQ(0, stopServer());
    EXPECT_EQ(1, countLines(server().standardError(), "not authorized: Auth_WrongCredentials"))
        << server().standardError().toStdString();
}

TEST_F(StartupLogTest, debugLevelWritesOneLinePerRequestWithoutSecrets)
{
    ASSERT_EQ(0, stopServer());
    ASSERT_TRUE(startServer({QStringLiteral("--config"), configWith("logLevel=debug\n"),
        QStringLiteral("--peer"), QStringLiteral("http://peer-user:peer-secret@127.0.0.1:9/")}));
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras?format=csv")).status);
    EXPECT_EQ(404, get(QStringLiteral("ec2/saveLayout")).status);
    EXPECT_EQ(200, get(QStringLiteral("ec2/connect?login=admin&digest=c2VjcmV0LWRpZ2VzdA%3D%3D")).status);
    ASSERT_EQ(0, stopServer());
    const QByteArray log = server().standardError();
    EXPECT_EQ(1, countLines(log, "WmRestConnectionProcessor: GET /ec2/getCameras?format=csv 200 ")) << log.toStdString();
    EXPECT_EQ(1, countLines(log, "WmRestConnectionProcessor: GET /ec2/saveLayout 404 ")) << log.toStdString();
    EXPECT_EQ(1, countLines(log, "WmRestConnectionProcessor: GET /ec2/connect?")) << log.toStdString();
    EXPECT_FALSE(log.contains("c2VjcmV0LWRpZ2VzdA")) << log.toStdString();
    EXPECT_EQ(1, countLines(log, "peers: http://peer-user@127.0.0.1:9/"))
        << log.toStdString();
    EXPECT_FALSE(log.contains("peer-secret"));
}

TEST_F(StartupLogTest, anIgnoredAdministratorPasswordIsSaidToBeIgnored)
{
    ASSERT_EQ(0, stopServer());
    ASSERT_TRUE(startServer({}, {{QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), QStringLiteral("another-one")}}));
    const QByteArray hint = server().standardOutput();
    EXPECT_TRUE(hint.contains("STREAMHUB_ADMIN_PASSWORD is ignored")) << hint.toStdString();
    EXPECT_TRUE(hint.contains("already has an administrator password")) << hint.toStdString();
    EXPECT_FALSE(hint.contains("with the password from the environment")) << hint.toStdString();
    // The database's own password still logs in; the ignored one does not.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getUsers")).status);
    EXPECT_EQ(401, request("GET", QStringLiteral("ec2/getUsers"), {}, {}, QStringLiteral("admin"),
        QStringLiteral("another-one")).status);
    setPassword(QStringLiteral("admin"), kAdminPassword);
    ASSERT_EQ(0, stopServer());
    EXPECT_EQ(1, countLines(server().standardError(), "the configured administrator password is ignored"));

    // The same password as the database's is not ignored.
    ASSERT_TRUE(startServer());
    EXPECT_TRUE(server().standardOutput().contains("with the password from the environment variable"));
    EXPECT_FALSE(server().standardOutput().contains("ignored"));
}

TEST_F(StartupLogTest, refusalsTellTheirReason)
{
    const Answer unknown = get(QStringLiteral("ec2/saveLayout"));
    EXPECT_EQ(404, unknown.status);
    EXPECT_EQ(QStringLiteral("unknown command \"saveLayout\""), restResultReason(unknown, 4));

    // A body of another type: the status and the reason are the client's.
    const Answer form = post(QStringLiteral("ec2/saveCamera"), "application/x-www-form-urlencoded", "{}");
    EXPECT_EQ(415, form.status);
    EXPECT_TRUE(restResultReason(form, 2).contains(QLatin1String("not application/x-www-form-urlencoded")))
        << form.body.toStdString();
    // Where the answer keeps an empty body, the log tells why.
    const Answer getAtUpdate = get(QStringLiteral("ec2/saveCamera"));
    EXPECT_EQ(400, getAtUpdate.status);
    EXPECT_TRUE(getAtUpdate.body.isEmpty());
    ASSERT_EQ(0, stopServer());
    EXPECT_EQ(1, countLines(server().standardError(), "UpdateHttpHandler: GET /ec2/saveCamera answered 400: "
        "an update takes a POST")) << server().standardError().toStdString();
}

} // namespace
} // namespace test
