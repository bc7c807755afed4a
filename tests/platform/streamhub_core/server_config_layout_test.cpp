// The settings file's lines as the INI reader reads them. A value that opens a double
// quote it does not close, or that ends in a backslash, would take the lines after it into
// the value (an allowedPeers line below it would vanish, and every server be admitted); a
// key or group with white space around it other than the reader's own would be another
// key or group to it, whose value nothing reads. Each is refused with the file, the line
// and the key. Quotes that close, escaped ones and those in a comment are what they always
// were.
#include "config_file.h"
#include "streamhub_core/server_config.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace test {
namespace {

const char kPeer[] = "{00000001-0000-4000-8000-000000000000}";

struct RefusedFile
{
    const char* name;
    QByteArray content;
    const char* expected; // UTF-8, after "config file PATH, "
};

template<size_t N>
void expectRefused(const QTemporaryDir& dir, const RefusedFile (&cases)[N])
{
    for (const RefusedFile& item: cases)
    {
        SCOPED_TRACE(item.name);
        const QString path = writeConfig(dir, item.content);
        streamhub::ServerConfig config;
        QString error;
        EXPECT_FALSE(streamhub::loadServerConfig(path, &config, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("config file %1, %2").arg(path, QString::fromUtf8(item.expected))))
            << error.toStdString();
    }
}

TEST(ServerConfigLayout, aLineThatWouldTakeInTheNextIsRefusedWithItsLineAndKey)
{
    const RefusedFile cases[] = {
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
    expectRefused(dir, cases);
}

TEST(ServerConfigLayout, aKeyOrGroupWithWhiteSpaceTheReaderKeepsIsRefused)
{
    const RefusedFile cases[] = {
        {"a vertical tab after the key", QByteArray("realm=site\nallowedPeers\v=") + kPeer + "\n",
            "line 2: unknown key 'allowedPeers\v'"},
        {"a no-break space before the key", QByteArray("\xc2\xa0" "allowedPeers=") + kPeer + "\n",
            "line 1: unknown key '\xc2\xa0" "allowedPeers'"},
        {"a no-break space in the group", "[reporting\xc2\xa0]\nreportCycle=1d\n",
            "line 1: unknown group [reporting\xc2\xa0]"},
        {"a group without a name", QByteArray("[ ]\nallowedPeers=") + kPeer + "\n", "line 1: unknown group []"},
    };
    QTemporaryDir dir;
    expectRefused(dir, cases);
    // Spaces and tabs are the reader's own.
    const QString path = writeConfig(dir, QByteArray(" \tallowedPeers \t= ") + kPeer + "\n[ reporting\t]\nreportCycle=1d\n");
    streamhub::ServerConfig config;
    QString error;
    ASSERT_TRUE(streamhub::loadServerConfig(path, &config, &error)) << error.toStdString();
    EXPECT_EQ(1, config.allowedPeers.size());
}

TEST(ServerConfigLayout, quotesThatCloseEscapedOrInACommentAreRead)
{
    const struct
    {
        QByteArray line;
        QString realm;
        QString password;
    } cases[] = {
        {"realm=\"a;b, c\"", QStringLiteral("a;b, c"), {}},
        {"realm=a ; a \"comment", QStringLiteral("a"), {}},
        {"realm=a\\\"b", QStringLiteral("a\"b"), {}},
        {"realm=site\r", QStringLiteral("site"), {}},
        // Values are their UTF-8 text; a single value, or one in quotes, may begin with '@'.
        {"adminPassword=p\xc3\xa4ssword", {}, QString::fromUtf8("p\xc3\xa4ssword")},
        {"adminPassword=@dmin", {}, QStringLiteral("@dmin")},
        {"realm=\"@home, away\"", QStringLiteral("@home, away"), {}},
        {"realm=\xe5\xa0\xb4\xe6\x89\x80", QString::fromUtf8("\xe5\xa0\xb4\xe6\x89\x80"), {}},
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
        EXPECT_EQ(item.password, config.adminPassword);
        EXPECT_EQ(1, config.allowedPeers.size());
    }
}

// Values are read as the text written, in UTF-8. What the INI reader would read as another
// type (an item that begins with '@' turns a whole comma list into an empty value: every
// server admitted, or the pins dropped), a NUL byte (which hides an open quote from the
// check above, so the next lines vanish into the value) and bytes that are not UTF-8 (a
// password would become other text) are refused with the file, the line and the key.
TEST(ServerConfigText, AValueThatWouldNotBeReadAsItsTextIsRefused)
{
    const RefusedFile cases[] = {
        {"an item that begins with @ in allowedPeers", QByteArray("allowedPeers=") + kPeer + ", @x\n",
            "line 1: the value of 'allowedPeers' would not be read as text"},
        {"another type in the pins", "realm=site\nsslPinnedCertificates=@ByteArray(ab)\n",
            "line 2: the value of 'sslPinnedCertificates' would not be read as text"},
        {"no value at all", "realm=@Invalid()\n", "line 1: the value of 'realm' would not be read as text"},
        {"in a group", "[library]\necInternetTimeServers=a, @b\n",
            "line 2: the value of 'ecInternetTimeServers' would not be read as text"},
        {"a NUL byte that hides an open quote", QByteArray("realm=\"site") + '\0' + "\"\nallowedPeers=" + kPeer + "\n",
            "line 1: the value of 'realm' holds a NUL byte"},
        {"a NUL byte in a comment", QByteArray("# a") + '\0' + "b\nrealm=site\n", "line 1: the line holds a NUL byte"},
        {"a password that is not UTF-8", "adminPassword=p\xe4ssword\n",
            "line 1: the value of 'adminPassword' is not UTF-8 text"},
    };
    QTemporaryDir dir;
    expectRefused(dir, cases);
}

} // namespace
} // namespace test
