#include "database_fixture.h"

#include "common/wm_sync_time.h"

using namespace ec2;

namespace {

// The synchronised clock and the monotonic clock, both set by the test.
class LogClockTest: public test::DatabaseTest
{
protected:
    void SetUp() override
    {
        WmSyncTime::setSource([this]() { return syncNow; });
        DatabaseTest::SetUp();
        log->setMonotonicClock([this]() { return monotonicNow; });
    }

    void TearDown() override
    {
        DatabaseTest::TearDown();
        WmSyncTime::setSource({});
    }

    qint64 syncNow = 1000000;
    qint64 monotonicNow = 0;
};

} // namespace

TEST_F(LogClockTest, StampsInOneMillisecond)
{
    syncNow = 2000000;
    EXPECT_EQ(log->getTimeStamp(), 2000000);
    EXPECT_EQ(log->getTimeStamp(), 2000001);
    // The base moved to t + 1: with no time passing the next stamp is t + 2.
    EXPECT_EQ(log->getTimeStamp(), 2000002);
    EXPECT_EQ(log->getTransactionLogTime(), 2000002);
}

TEST_F(LogClockTest, ClockCases)
{
    // Each step: the synchronised clock relative to the last stamp L of the first step,
    // the monotonic time that passes before the stamp, and the stamp expected relative to L.
    struct Step
    {
        qint64 syncOffset;
        qint64 elapsed;
        qint64 expectedOffset;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"sync clock ahead is followed", {{0, 0, 0}, {5, 0, 5}, {700, 3, 700}}},
        {"sync clock 10 s behind, 5 s passed: creeps back by 1000", {{0, 0, 0}, {-10000, 5000, 4000}}},
        {"sync clock 10 s behind, 800 ms passed: runs on the timer", {{0, 0, 0}, {-10000, 800, 800}}},
        {"creeping continues from the lowered base", {{0, 0, 0}, {-10000, 5000, 4000}, {-10000, 2000, 5000}}},
        {"sync clock set back, no time passed: last + 1", {{0, 0, 0}, {-50, 0, 1}, {-50, 0, 2}}},
    };
    for (const Case& c: cases)
    {
        syncNow += 1000000; // ahead of anything stamped before: the first step starts fresh
        const qint64 base = syncNow;
        for (const Step& step: c.steps)
        {
            syncNow = base + step.syncOffset;
            monotonicNow += step.elapsed;
            EXPECT_EQ(log->getTimeStamp() - base, step.expectedOffset) << c.name;
        }
    }
}

TEST_F(LogClockTest, SetTransactionLogTimeOnlyRaises)
{
    syncNow = 3000000;
    const qint64 stamp = log->getTimeStamp();
    log->setTransactionLogTime(stamp - 100);
    EXPECT_EQ(log->getTransactionLogTime(), stamp);
    log->setTransactionLogTime(stamp + 60000);
    EXPECT_EQ(log->getTransactionLogTime(), stamp + 60000);
    EXPECT_GT(log->getTimeStamp(), stamp + 60000);
}

TEST_F(LogClockTest, InitStartsAtTheNewestLoggedStamp)
{
    QSqlQuery query(manager->db());
    ASSERT_TRUE(query.exec(QStringLiteral(
        "INSERT INTO transaction_log VALUES (x'01', x'02', 1, 9000000, x'03', x'00')")));
    syncNow = 5000000;
    ASSERT_TRUE(reopen());
    log->setMonotonicClock([this]() { return monotonicNow; });
    EXPECT_EQ(log->getTransactionLogTime(), 9000000);
    EXPECT_EQ(log->getTimeStamp(), 9000001);
}
