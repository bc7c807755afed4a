// The settings file's lines end where the INI reader ends them: a value that opens a
// double quote it does not close, or that ends in a backslash, would take the lines after
// it into the value (an allowedPeers line below it would vanish, and every server be
// admitted); such a line is refused with the file, the line and the key. Quotes that close,
// escaped ones and those in a comment are what they always were.
#include "streamhub_core/server_config.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace test {
namespace {

const char kPeer[] = "{00000001-0000-4000-8000-000000000000}";

QString writeConfig(const QTemporaryDir& dir, const QByteArray& content)
{
    // A file of its own each: the INI reader caches what it read by file name.
    static int count = 0;
    const QString path = dir.filePath(QStringLiteral("streamhub%1.ini").arg(++count));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
}

TEST(ServerConfigLineEnds, aLineThatWouldTakeInTheNextIsRefusedWithItsLineAndKey)
{
    const struct
    {
        const char* name;
        QByteArray content;
        const char* expected; // after "config file PATH, "
    } cases[] = {
        {"an open quote above allowedPeers", QByteArray("realm=\"site\nallowedPeers=") + kPeer + "\n",
            "line 1: the value of 'realm' opens a double quote it does not close"},
        {"an open quote in allowedPeers", QByteArray("systemName=s\nallowedPeers=\"") + kPeer + "\nrealm=site\n",
            "line 2: the value of 'allowedPeers' opens a double quote it does not close"},
        {"a quote that closes and opens again", "realm=\"a\"b\"\nsystemName=s\n",
            "line 1: the value of 'realm' opens a double quote it does not close"},
        {"in a group", "[reporting]\nreportCycle=\"30d\nuploadUser=zr\n",
            "line 2: the value of 'reportCycle' opens a double quote it does not close"},
        {"in a line that is no key", "# a \"comment\nrealm=site\n", "line 1: the line opens a double quote"},
        {"a backslash at the end", QByteArray("realm=site\\\nallowedPeers=") + kPeer + "\n",
            "line 1: the value of 'realm' ends in a backslash, which joins the next line to it"},
        {"a carriage return ends a line too", "realm=site\rbogus=1\n", "line 1: unknown key 'bogus'"},
    };
    QTemporaryDir dir;
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        const QString path = writeConfig(dir, item.content);
        streamhub::ServerConfig config;
        QString error;
        EXPECT_FALSE(streamhub::loadServerConfig(path, &config, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("config file %1, %2").arg(path, QLatin1String(item.expected))))
            << error.toStdString();
    }
}

TEST(ServerConfigLineEnds, quotesThatCloseEscapedOrInACommentAreRead)
{
    const struct
    {
        QByteArray line;
        QString realm;
    } cases[] = {
        {"realm=\"a;b, c\"", QStringLiteral("a;b, c")},
        {"realm=a ; a \"comment", QStringLiteral("a")},
        {"realm=a\\\"b", QStringLiteral("a\"b")},
        {"realm=site\r", QStringLiteral("site")},
    };
    QTemporaryDir dir;
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.line.constData());
        const QString path = writeConfig(dir, item.line + "\nallowedPeers=" + kPeer + "\n");
        streamhub::ServerConfig config;
        QString error;
        ASSERT_TRUE(streamhub::loadServerConfig(path, &config, &error)) << error.toStdString();
        EXPECT_EQ(item.realm, config.realm);
        EXPECT_EQ(1, config.allowedPeers.size());
    }
}

} // namespace
} // namespace test
