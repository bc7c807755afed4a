// The warning of refused input: one line an interval however many refusals, each line
// counting the refusals it stands for.
#include "base/refusal_warning.h"

#include "common/log/wm_log.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

using namespace ec2;

namespace {

const WmUuid kFirst = WmUuid::fromString(QStringLiteral("{00000001-0000-4000-8000-000000000000}"));
const WmUuid kLast = WmUuid::fromString(QStringLiteral("{00000002-0000-4000-8000-000000000000}"));

} // namespace

TEST(RefusalWarning, AFloodWritesOneLineAnIntervalThatCountsTheRefusalsItStandsFor)
{
    test::LogCapture log;
    WmRefusalWarning warning(QStringLiteral("Example table full (3 entries)"), WmLog::TransactionChannel, 500);
    // One clock from before the first line, one from after it: the interval lies between.
    QElapsedTimer beforeFirst;
    beforeFirst.start();
    warning.refused(kFirst);
    QElapsedTimer afterFirst;
    afterFirst.start();
    for (int i = 1; i < 1000; ++i)
        warning.refused(kFirst);
    ASSERT_LT(beforeFirst.elapsed(), 500) << "the flood must fit in one interval for this test";
    EXPECT_EQ(QStringList{QStringLiteral("Example table full (3 entries): refused %1 (1 refused since the last line)")
        .arg(kFirst.toString())}, log.lines());

    ASSERT_TRUE(test::waitFor([&] { return afterFirst.elapsed() > 500; }));
    warning.refused(kLast);
    ASSERT_EQ(2, log.lines().size());
    EXPECT_EQ(QStringLiteral("Example table full (3 entries): refused %1 (1000 refused since the last line)")
        .arg(kLast.toString()), log.lines().back());
    EXPECT_EQ(1001, warning.refusals());
}

TEST(RefusalWarning, WithoutAnIntervalEveryRefusalHasItsLine)
{
    test::LogCapture log;
    WmRefusalWarning warning(QStringLiteral("Out of range"), WmLog::MainChannel, 0);
    for (int i = 0; i < 3; ++i)
        warning.refused(kFirst);
    EXPECT_EQ(3, log.lines().size());
}
