// The arguments of the server's restart of itself: the original command line with the
// listen address pinned to the address it served on, whatever form the option took.
#include "streamhub_core/command_line.h"
#include "streamhub_core/process_restart.h"

#include <gtest/gtest.h>

namespace test {
namespace {

// Turns one-line command lines into argument lists, passes them to restartArguments and checks
// what comes back. One test compares the result word for word, and so in order, with an expected
// line; the other runs it through parseCommandLine and compares the parsed fields. Because the
// split is at each space and drops empty parts, a case cannot hold an argument that is empty or
// contains a space.
QStringList words(const char* text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(ProcessRestart, theListenAddressIsPinnedAndEverythingElseKept)
{
    // An existing listen option is taken out with its value, and the pinned one goes at the end in
    // the two-word, double-dash form. In the last case the first --listen is the value of
    // --data-dir, so a plain search for that word would remove the wrong one.
    const struct
    {
        const char* what;
        const char* arguments;
        // Given without brackets: "::1" with port 8 must come back as [::1]:8.
        const char* host;
        quint16 port;
        const char* expected;
    } cases[] = {
        {"port 0 becomes the bound port", "streamhub --data-dir d --listen 127.0.0.1:0 --peer http://127.0.0.1:9",
            "127.0.0.1", 40123, "streamhub --data-dir d --peer http://127.0.0.1:9 --listen 127.0.0.1:40123"},
        {"the option with =", "streamhub --listen=127.0.0.1:0 --system-name s", "127.0.0.1", 5,
            "streamhub --system-name s --listen 127.0.0.1:5"},
        {"the single-dash form", "streamhub -listen 127.0.0.1:0 -data-dir d", "127.0.0.1", 6,
            "streamhub -data-dir d --listen 127.0.0.1:6"},
        {"no option: the default address, now explicit", "streamhub --data-dir d", "127.0.0.1", 7001,
            "streamhub --data-dir d --listen 127.0.0.1:7001"},
        {"an IPv6 literal gets its brackets", "streamhub --listen [::1]:0", "::1", 8,
            "streamhub --listen [::1]:8"},
        {"a value that looks like the option is a value", "streamhub --data-dir --listen --listen 127.0.0.1:0",
            "127.0.0.1", 9, "streamhub --data-dir --listen --listen 127.0.0.1:9"},
    };
    for (const auto& c: cases)
    {
        const QStringList result = streamhub::restartArguments(words(c.arguments), QLatin1String(c.host), c.port);
        EXPECT_EQ(words(c.expected), result) << c.what;
    }
}

// What the restart runs must parse to the same server on the bound port.
TEST(ProcessRestart, theRestartArgumentsParseToTheSameServer)
{
    streamhub::CommandLine before;
    QString error;
    const QStringList original = words("streamhub --data-dir /d --listen 127.0.0.1:0 --peer http://127.0.0.1:9 "
        "--system-name s");
    ASSERT_TRUE(streamhub::parseCommandLine(original, &before, &error)) << error.toStdString();
    streamhub::CommandLine after;
    // The host comes from the first parse, so that parse has to succeed before this call.
    ASSERT_TRUE(streamhub::parseCommandLine(streamhub::restartArguments(original, before.listenHost, 40500),
        &after, &error)) << error.toStdString();
    EXPECT_EQ(before.dataDir, after.dataDir);
    EXPECT_EQ(before.listenHost, after.listenHost);
    // The port is the one field meant to differ: the original asks for 0, the restart for 40500.
    EXPECT_EQ(40500, after.listenPort);
    EXPECT_EQ(before.peers, after.peers);
    EXPECT_EQ(before.systemName, after.systemName);
}

} // namespace
} // namespace test
