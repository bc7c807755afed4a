// The [reporting] group of the settings file: its keys become the library's reporting
// settings, a statistics URL and a cycle that are not understood are refused, an unknown
// key is named with its group, and an upload credential in a file others may read is
// flagged like the administrator password.
#include "config_file.h"
#include "streamhub_core/server_config.h"

#include "base/settings.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace test {
namespace {

TEST(ReportingConfig, keysBecomeTheLibrarysReportingSettings)
{
    QTemporaryDir dir;
    const QString path = writeConfig(dir, "[reporting]\nstatisticsServerUrl=http://127.0.0.1:8080/stats\n"
        "uploadUser=site-7\nuploadPassword=0123abcd\nreportCycle=7d\n");
    streamhub::ServerConfig config;
    QString error;
    ASSERT_TRUE(streamhub::loadServerConfig(path, &config, &error)) << error.toStdString();
    EXPECT_EQ(QVariant(QStringLiteral("http://127.0.0.1:8080/stats")), config.reporting.value(ec2::params::statisticsServerUrl));
    EXPECT_EQ(QVariant(QStringLiteral("site-7")), config.reporting.value(ec2::params::statisticsUploadUser));
    EXPECT_EQ(QVariant(QStringLiteral("0123abcd")), config.reporting.value(ec2::params::statisticsUploadPassword));
    EXPECT_EQ(QVariant(QStringLiteral("7d")), config.reporting.value(ec2::params::statisticsReportTimeCycle));
    EXPECT_FALSE(config.readableByOthers);

    ASSERT_TRUE(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther));
    ASSERT_TRUE(streamhub::loadServerConfig(path, &config, &error));
    EXPECT_TRUE(config.readableByOthers);

    // Without the group nothing is configured: nothing is sent.
    ASSERT_TRUE(streamhub::loadServerConfig(writeConfig(dir, "realm=site\n"), &config, &error));
    EXPECT_TRUE(config.reporting.isEmpty());

    // The longest cycles the reporter holds.
    for (const char* cycle: {"4294967295", "49710d"})
    {
        ASSERT_TRUE(streamhub::loadServerConfig(writeConfig(dir, QByteArray("[reporting]\nreportCycle=") + cycle),
            &config, &error)) << cycle << ": " << error.toStdString();
    }
}

TEST(ReportingConfig, valuesThatAreNotUnderstoodAreRefused)
{
    const struct
    {
        const char* name;
        QByteArray content;
        const char* expected;
    } cases[] = {
        {"unknown key", "[reporting]\nserverUrl=http://127.0.0.1\n", "unknown key 'serverUrl' in [reporting]"},
        {"not http", "[reporting]\nstatisticsServerUrl=ftp://127.0.0.1/\n", "statisticsServerUrl"},
        {"no host", "[reporting]\nstatisticsServerUrl=stats\n", "statisticsServerUrl"},
        {"a user in the URL", "[reporting]\nstatisticsServerUrl=http://me:pw@127.0.0.1/\n", "statisticsServerUrl"},
        {"cycle", "[reporting]\nreportCycle=weekly\n", "line 2: reportCycle"},
        // 213503982334602 days wrap 64 bits of seconds to about 17 hours.
        {"cycle whose seconds wrap", "[reporting]\n\nreportCycle=213503982334602d\n", "line 3: reportCycle"},
        {"cycle beyond 136 years", "[reporting]\nreportCycle=4294967296\n", "reportCycle"},
        {"cycle beyond 136 years in days", "[reporting]\nreportCycle=49711d\n", "reportCycle"},
        {"library key in reporting", "[reporting]\necDbReadOnly=true\n", "unknown key 'ecDbReadOnly' in [reporting]"},
    };
    QTemporaryDir dir;
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        streamhub::ServerConfig config;
        QString error;
        EXPECT_FALSE(streamhub::loadServerConfig(writeConfig(dir, item.content), &config, &error));
        EXPECT_TRUE(error.contains(QLatin1String(item.expected))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("pw@"))) << error.toStdString();
    }
}

} // namespace
} // namespace test
