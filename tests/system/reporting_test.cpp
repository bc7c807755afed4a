// Reporting in the real server program: the two statistics paths (administrators only;
// nothing sent without a configured statistics server), a report sent to a stand-in
// statistics server on 127.0.0.1, and a server that dies of SIGSEGV leaving one crash
// file that its next start uploads.
#include "system_fixture.h"
#include "support/test_support.h"

#include "support/stand_in_http_server.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <csignal>
#include <functional>

namespace test {
namespace {

class ReportingTest: public SystemTest
{
protected:
    QString reportingConfig(const QUrl& statisticsServer)
    {
        // One level above the data directory, so the file is not among the server's own data.
        const QString path = QDir(dataDir()).filePath(QStringLiteral("../reporting.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The password is a distinctive text, so the test can search the report body and the
        // server's standard error for it.
        file.write("[reporting]\nstatisticsServerUrl=" + statisticsServer.toString().toUtf8()
            + "\nuploadPassword=upload-credential-secret\n");
        file.close();
        // Owner access alone, since the file holds a password.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path;
    }

    QStringList crashFiles() const
    {
        // Gives bare file names without the directory, and an empty list when the directory does
        // not exist yet.
        return QDir(QDir(dataDir()).filePath(QStringLiteral("crashes"))).entryList(QDir::Files);
    }

    StandInHttpServer statistics{[](const StandInRequest&) { return StandInHttpServer::response(200); }};
};

TEST_F(ReportingTest, theStatisticsPathsAnswerAdministratorsAndSendNothingUnconfigured)
{
    const auto report = query<ec2::ApiSystemStatistics>(QStringLiteral("ec2/getStatisticsReport"));
    EXPECT_FALSE(report.systemId.isNull());
    const auto info = query<ec2::ApiStatisticsServerInfo>(QStringLiteral("ec2/triggerStatisticsReport"));
    EXPECT_EQ(QStringLiteral("notConfigured"), info.status);
    // Both paths must name the same system, even though nothing is sent.
    EXPECT_EQ(report.systemId, info.systemId);

    addUser(QStringLiteral("viewer"), QStringLiteral("viewer-pw"));
    EXPECT_EQ(403, get(QStringLiteral("ec2/getStatisticsReport"), QStringLiteral("viewer")).status);
    EXPECT_EQ(403, get(QStringLiteral("ec2/triggerStatisticsReport"), QStringLiteral("viewer")).status);
    // Triggering is a query and is served by GET; a POST to it is refused with 400.
    EXPECT_EQ(400, post(QStringLiteral("ec2/triggerStatisticsReport"), "application/json", "{}").status);
}

TEST_F(ReportingTest, aConfiguredServerReportsAndUploadsTheCrashOfItsLastRun)
{
    // The fixture's server runs without a statistics server, so it is stopped and started again
    // with the config file.
    ASSERT_EQ(0, stopServer());
    const QString config = reportingConfig(statistics.url());
    ASSERT_TRUE(startServer({QStringLiteral("--config"), config}));

    const auto info = query<ec2::ApiStatisticsServerInfo>(QStringLiteral("ec2/triggerStatisticsReport"));
    EXPECT_EQ(QStringLiteral("initiated"), info.status);
    EXPECT_EQ(statistics.url().toString() + QStringLiteral("/statserver/api/report"), info.url);
    // "initiated" says that the sending has begun, not that the report has arrived, so the test
    // waits for the request.
    ASSERT_TRUE(waitFor([&] { return !statistics.requests().isEmpty(); }));
    EXPECT_EQ("/statserver/api/report", statistics.requests().first().target);
    EXPECT_FALSE(statistics.requests().first().body.contains("upload-credential-secret"));

    // The server dies of SIGSEGV as before, leaving one crash file.
    ASSERT_EQ(0, ::kill(server().pid(), SIGSEGV));
    EXPECT_EQ(-1, server().waitForExit());
    const QStringList crashes = crashFiles();
    ASSERT_EQ(1, crashes.size());
    EXPECT_TRUE(QDir::match(QStringLiteral("streamhub_*.crash"), crashes[0])) << crashes[0].toStdString();
    EXPECT_FALSE(server().standardError().contains("upload-credential-secret"));

    // Its next start uploads that file and marks it sent.
    ASSERT_TRUE(startServer({QStringLiteral("--config"), config}));
    ASSERT_TRUE(waitFor([&]
        {
            // Searches the whole list, because it still holds the requests of the earlier run and
            // the restarted server may send others before the upload.
            for (const StandInRequest& request: statistics.requests())
            {
                if (request.target == "/crashserver/api/report")
                    return true;
            }
            return false;
        }));
    // Comparing the whole list shows a rename and not a copy: streamhub_X.crash must be gone and
    // sent_streamhub_X.crash be the one file left. The mark may come after the request is seen,
    // hence the wait.
    ASSERT_TRUE(waitFor([&] { return crashFiles() == QStringList{QStringLiteral("sent_") + crashes[0]}; }))
        << crashFiles().join(QLatin1Char(' ')).toStdString();
}

} // namespace
} // namespace test
