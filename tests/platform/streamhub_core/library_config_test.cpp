// The [library] group of the settings file reaches the library as text: a list written
// without quotes, which the INI reader splits at its commas, arrives whole.
#include "streamhub_core/server_config.h"

#include "base/settings.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace test {
namespace {

TEST(LibraryConfig, valuesArriveAsTheirWholeText)
{
    QTemporaryDir dir;
    const struct { const char* line; QString expected; } cases[] = {
        {"ecInternetTimeServers=127.0.0.1:37,127.0.0.2:37", QStringLiteral("127.0.0.1:37,127.0.0.2:37")},
        {"ecInternetTimeServers=\"127.0.0.1:37, 127.0.0.2\"", QStringLiteral("127.0.0.1:37, 127.0.0.2")},
        {"ecInternetTimeServers=127.0.0.1", QStringLiteral("127.0.0.1")},
        {"ecInternetTimeServers=", QString()},
    };
    int count = 0;
    for (const auto& item: cases)
    {
        // A file of its own each: the INI reader caches what it read by file name.
        const QString path = dir.filePath(QStringLiteral("streamhub%1.ini").arg(++count));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("[library]\n") + item.line + "\necDbReadOnly=false\n");
        file.close();
        streamhub::ServerConfig config;
        QString error;
        ASSERT_TRUE(streamhub::loadServerConfig(path, &config, &error)) << error.toStdString();
        EXPECT_EQ(item.expected, config.library.value(ec2::params::internetTimeServers).toString()) << item.line;
        EXPECT_EQ(QStringLiteral("false"), config.library.value(ec2::params::dbReadOnly).toString()) << item.line;
    }
}

} // namespace
} // namespace test
