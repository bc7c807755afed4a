// The server program's command line: defaults, each option, and one-line errors.
#include "streamhub_core/command_line.h"
#include "streamhub_core/server_config.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>

#include <vector>

namespace test {
namespace {

using streamhub::CommandLine;

// Puts the program name first, as in a real argument list, so an empty list of items still gives
// one element. The parser is expected to skip it.
QStringList args(const std::vector<const char*>& items)
{
    QStringList result{QStringLiteral("streamhub")};
    for (const char* item: items)
        result.append(QString::fromUtf8(item));
    return result;
}

TEST(CommandLine, defaults)
{
    CommandLine commandLine;
    QString error;
    ASSERT_TRUE(streamhub::parseCommandLine(args({}), &commandLine, &error));
    // These values are what a server started without options uses; the listen address is loopback,
    // so other machines cannot connect until --listen is given.
    EXPECT_EQ(QStringLiteral("./data"), commandLine.dataDir);
    EXPECT_EQ(QStringLiteral("127.0.0.1"), commandLine.listenHost);
    EXPECT_EQ(7001, commandLine.listenPort);
    EXPECT_TRUE(commandLine.peers.empty());
    EXPECT_TRUE(commandLine.configFile.isEmpty());
    EXPECT_FALSE(commandLine.help);
}

TEST(CommandLine, everyOption)
{
    CommandLine commandLine;
    QString error;
    // The values come in both forms, after "=" and as the next argument. --peer may be repeated
    // and keeps its order, while a repeated --listen is refused further down. Port 0 is accepted
    // here and stored as it stands.
    ASSERT_TRUE(streamhub::parseCommandLine(args({"--data-dir", "/var/lib/sh", "--listen=0.0.0.0:0",
        "--peer", "http://admin:pw@10.0.0.2:7001", "--peer", "https://10.0.0.3:7001/", "--config", "sh.ini"}),
        &commandLine, &error)) << error.toStdString();
    EXPECT_EQ(QStringLiteral("/var/lib/sh"), commandLine.dataDir);
    EXPECT_EQ(QStringLiteral("0.0.0.0"), commandLine.listenHost);
    EXPECT_EQ(0, commandLine.listenPort);
    ASSERT_EQ(2u, commandLine.peers.size());
    EXPECT_EQ(QStringLiteral("10.0.0.2"), commandLine.peers[0].host());
    EXPECT_EQ(QStringLiteral("https"), commandLine.peers[1].scheme());
    EXPECT_EQ(QStringLiteral("sh.ini"), commandLine.configFile);

    ASSERT_TRUE(streamhub::parseCommandLine(args({"--help"}), &commandLine, &error));
    EXPECT_TRUE(commandLine.help);
    ASSERT_TRUE(streamhub::parseCommandLine(args({"--version"}), &commandLine, &error));
    EXPECT_TRUE(commandLine.version);
    ASSERT_TRUE(streamhub::parseCommandLine(args({"--listen", "[::1]:8080"}), &commandLine, &error));
    // The brackets only separate an IPv6 address from its port, so they are removed from the
    // stored host.
    EXPECT_EQ(QStringLiteral("::1"), commandLine.listenHost);
    EXPECT_EQ(8080, commandLine.listenPort);
}

TEST(CommandLine, listenTakesIpLiterals)
{
    // localhost is the one name in this table; the loop below shows that other names are refused.
    const struct
    {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"0.0.0.0:7001", "0.0.0.0", 7001},
        {"[::]:7001", "::", 7001},
        {"[::1]:0", "::1", 0},
        {"192.168.1.20:80", "192.168.1.20", 80},
        {"localhost:7001", "localhost", 7001},
    };
    for (const auto& item: cases)
    {
        CommandLine commandLine;
        QString error;
        ASSERT_TRUE(streamhub::parseCommandLine(args({"--listen", item.text}), &commandLine, &error)) << item.text;
        EXPECT_EQ(QLatin1String(item.host), commandLine.listenHost);
        EXPECT_EQ(item.port, commandLine.listenPort);
    }
    for (const char* name: {"example.org:7001", "hub:7001", "[example.org]:7001", "300.1.1.1:7001"})
    {
        CommandLine commandLine;
        QString error;
        EXPECT_FALSE(streamhub::parseCommandLine(args({"--listen", name}), &commandLine, &error)) << name;
        EXPECT_TRUE(error.contains(QStringLiteral("IP"))) << error.toStdString();
    }
    EXPECT_TRUE(streamhub::usage().contains(QStringLiteral("IP literal")));
    // The expected text includes the line break and the indent of the help output, so wrapping
    // that paragraph differently breaks this check.
    EXPECT_TRUE(streamhub::usage().contains(QStringLiteral("this\n                       server connects to it")));
}

// The error names the half of HOST:PORT that is wrong.
TEST(CommandLine, aBadListenAddressSaysWhatIsWrong)
{
    const struct { const char* text; const char* names; const char* never; } cases[] = {
        {"127.0.0.1:99999", "PORT", "IP address"},
        {"127.0.0.1:port", "PORT", "IP address"},
        {"hub:7001", "IP address", "PORT"},
        {"::1:7001", "brackets", "PORT"},
        {"7001", "HOST:PORT", "IP address"},
    };
    for (const auto& c: cases)
    {
        CommandLine commandLine;
        QString error;
        ASSERT_FALSE(streamhub::parseCommandLine(args({"--listen", c.text}), &commandLine, &error)) << c.text;
        EXPECT_TRUE(error.contains(QLatin1String(c.names))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String(c.never))) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.text))) << error.toStdString();
    }
}

// Covers options that are unknown, lack a value, have an empty one or are given twice, ports on
// both sides of the range 0 to 65535, a missing host, peers that are not http or https URLs, and
// an argument that belongs to no option.
TEST(CommandLine, refusesWithOneLine)
{
    // Vectors, not initializer lists: the array behind a list ends with its full expression.
    const std::vector<std::vector<const char*>> bad = {
        {"--bogus"},
        {"--data-dir"},
        {"--data-dir", ""},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", "127.0.0.1:-1"},
        {"--listen", ":7001"},
        {"--listen", "::1:7001"},
        {"--peer", "ftp://10.0.0.2"},
        {"--peer", "not a url"},
        {"--config", ""},
        {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
        {"stray"},
    };
    for (const auto& items: bad)
    {
        // Fresh objects for each case keep an error left by an earlier one from passing the check
        // that the message is not empty.
        CommandLine commandLine;
        QString error;
        EXPECT_FALSE(streamhub::parseCommandLine(args(items), &commandLine, &error)) << args(items).join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(error.contains(QLatin1Char('\n')));
    }
}

} // namespace
} // namespace test

// --help names every key the settings file takes, in its group: the text cannot fall
// behind what the file reader accepts.
TEST(CommandLine, helpNamesEverySettingsKey)
{
    const QString help = streamhub::usage();
    // The empty name stands for the keys before any group header. A group added to the settings
    // file needs an entry here to be checked.
    for (const QString& group: {QString(), QStringLiteral("library"), QStringLiteral("reporting")})
    {
        const QStringList keys = streamhub::serverConfigKeys(group);
        // Without this, a group name that the reader does not know would give an empty list and
        // the loop below would pass without checking anything.
        EXPECT_FALSE(keys.isEmpty()) << group.toStdString();
        // The search for a named group starts at its heading, so a mention of the key earlier in
        // the help does not count. A missing heading gives -1 and ends the test at the next line.
        const int groupAt = group.isEmpty() ? 0 : help.indexOf(QStringLiteral("[%1]").arg(group));
        ASSERT_GE(groupAt, 0) << group.toStdString();
        for (const QString& key: keys)
        {
            // The word boundaries keep a longer key from standing in for a shorter one:
            // maxBodyBytesInMemory does not match a search for maxBodyBytes.
            const QRegularExpression word(QStringLiteral("\\b%1\\b").arg(key));
            // A key that is not found gives -1, which fails even when groupAt is 0, because -1 is
            // not greater than -1. A match right at groupAt passes.
            EXPECT_GT(help.indexOf(word, groupAt), groupAt - 1) << key.toStdString();
        }
    }
}
