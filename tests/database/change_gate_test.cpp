// The change gate: a closing for good stays (its first reason kept); a bounded closing (a
// peer's restore notice) opens again by itself once its time is up, said once in the log
// before any change is taken, and a closing for good that comes meanwhile outlasts it.
#include "database/change_gate.h"

#include "support/log_capture.h"

#include "common/log/wm_log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ec2 {
namespace {

using namespace std::chrono_literals;

TEST(ChangeGate, ABoundedClosingOpensAgainOnceItsTimeIsUpAndSaysSoOnce)
{
    test::LogCapture log;
    WmChangeGate gate;
    gate.closeFor(QStringLiteral("a peer restored"), 0ms, QStringLiteral("its data did not come"));
    EXPECT_TRUE(gate.isOpen());
    EXPECT_TRUE(gate.reason().isEmpty());
    EXPECT_FALSE(gate.reopenIfDue());
    const QStringList said = log.linesAt(WmLog::MainChannel, WmLog::Warning);
    ASSERT_EQ(1, said.size());
    EXPECT_TRUE(said[0].contains(QLatin1String("Changes are taken again: its data did not come"))) << said[0].toStdString();

    gate.closeFor(QStringLiteral("a peer restored"), 1h, QStringLiteral("its data did not come"));
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(QStringLiteral("a peer restored"), gate.reason());
}

TEST(ChangeGate, AClosingForGoodOutlastsABoundedOneAndKeepsItsFirstReason)
{
    struct Case
    {
        const char* name;
        bool boundedFirst;
    };
    for (const Case c: {Case{"bounded, then for good", true}, Case{"for good, then bounded", false}})
    {
        SCOPED_TRACE(c.name);
        WmChangeGate gate;
        if (c.boundedFirst)
            gate.closeFor(QStringLiteral("a peer restored"), 0ms, QStringLiteral("note"));
        gate.close(QStringLiteral("this server restarts"));
        gate.close(QStringLiteral("a later reason"));
        if (!c.boundedFirst)
            gate.closeFor(QStringLiteral("a peer restored"), 0ms, QStringLiteral("note"));
        EXPECT_FALSE(gate.reopenIfDue());
        EXPECT_FALSE(gate.isOpen());
        EXPECT_EQ(QStringLiteral("this server restarts"), gate.reason());
    }
}

} // namespace
} // namespace ec2
