// One round of faults against three real servers whose every link runs through a proxy of
// the test: servers killed with SIGKILL and restarted, stopped with SIGSTOP for a few
// seconds, links cut and stalled, while writers on every server change their own objects
// and a few shared ones. Once everything is healed the servers must hold identical tables
// and logs, and every write answered 200 must be there or replaced by one not known to be
// older. Throughout, no server's system time strays from the one wall clock, or from
// another's, by more than 50 ms. scripts/fault_test.sh runs longer rounds through the
// variables read below.
#include "fault/fault_round.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <iostream>
#include <random>

namespace test::fault {
namespace {

int environmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// TRELLIS_FAULT_SECONDS, _SERVERS, _WRITERS (a server), _SEED, _CONVERGE_SECONDS, _KINDS
// (the kinds of fault, comma-separated), _CUT_SECONDS (the longest cut) and _MAX_DRIFT_MS
// (the servers' clocks); a shorter, lighter round under the sanitizers, which slow every
// server several times.
FaultRoundOptions optionsFromEnvironment()
{
    FaultRoundOptions options;
    options.seconds = environmentNumber("TRELLIS_FAULT_SECONDS", kUnderAddressSanitizer ? 25 : 50);
    options.servers = environmentNumber("TRELLIS_FAULT_SERVERS", 3);
    options.writersPerServer = environmentNumber("TRELLIS_FAULT_WRITERS", kUnderAddressSanitizer ? 2 : 3);
    options.seed = quint32(environmentNumber("TRELLIS_FAULT_SEED", int(std::random_device()() % 1000000 + 1)));
    options.convergeSeconds = environmentNumber("TRELLIS_FAULT_CONVERGE_SECONDS", options.convergeSeconds);
    options.longestCutSeconds = environmentNumber("TRELLIS_FAULT_CUT_SECONDS", 0);
    options.maxClockDriftMs = environmentNumber("TRELLIS_FAULT_MAX_DRIFT_MS", options.maxClockDriftMs);
    for (const QString& kind: qEnvironmentVariable("TRELLIS_FAULT_KINDS").split(QLatin1Char(','), Qt::SkipEmptyParts))
        options.kinds << kind.trimmed();
    if (kUnderAddressSanitizer)
        options.pauseMs = 100;
    return options;
}

TEST(FaultRoundTest, serversEndIdenticalWithEveryAnsweredWriteAfterKillsStopsAndCuts)
{
    // One round a test run: the suites run twice (the Check build, then the sanitizer
    // build), and the round of the Check build is the one that writes the most. A round
    // asked for by its length (scripts/fault_test.sh) runs in any build.
    if (kUnderAddressSanitizer && qEnvironmentVariableIsEmpty("TRELLIS_FAULT_SECONDS"))
        GTEST_SKIP() << "the fault round runs in the Check build; TRELLIS_FAULT_SECONDS runs one here";
    const FaultRoundOptions options = optionsFromEnvironment();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const FaultRoundReport report = runFaultRound(root.path(), options);
    std::cout << report.summary(options).toStdString() << "\n  "
              << report.events.join(QStringLiteral("\n  ")).toStdString() << std::endl;
    // TRELLIS_FAULT_KEEP=1 keeps the servers' data and logs of a failed round.
    if (!report.problems.isEmpty() && qEnvironmentVariableIntValue("TRELLIS_FAULT_KEEP") == 1)
    {
        root.setAutoRemove(false);
        std::cout << "fault round data kept in " << root.path().toStdString() << std::endl;
    }

    EXPECT_TRUE(report.problems.isEmpty()) << "seed " << options.seed << "\n"
        << report.problems.join(QLatin1Char('\n')).toStdString();
    for (const char* kind: {"kill -9", "stop", "partition", "black hole"})
    {
        if (options.kinds.isEmpty() || options.kinds.contains(QLatin1String(kind)))
        {
            EXPECT_LE(1, report.faults.value(QLatin1String(kind))) << kind;
        }
    }
    EXPECT_LT(0, report.checked);
}

} // namespace
} // namespace test::fault
