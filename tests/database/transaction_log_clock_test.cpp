#include "database_fixture.h"

#include "common/concurrency/wm_sync_time.h"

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
    // However many stamps one millisecond takes, they stay in it: the clock borrows no
    // time from the future.
    syncNow = 2000000;
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(log->getTimeStamp(), 2000000) << i;
    EXPECT_EQ(log->getTransactionLogTime(), 2000000);
    syncNow += 1;
    EXPECT_EQ(log->getTimeStamp(), 2000001);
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
        {"sync clock set back, no time passed: the last stamp again", {{0, 0, 0}, {-50, 0, 0}, {-50, 0, 0}}},
        {"sync clock set back: runs on the timer from the last stamp", {{0, 0, 0}, {-50, 0, 0}, {-50, 3, 3}}},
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
    EXPECT_EQ(log->getTimeStamp(), stamp + 60000);
    monotonicNow += 5;
    EXPECT_EQ(log->getTimeStamp(), stamp + 60005) << "runs on the timer from the raised stamp";
}

TEST_F(LogClockTest, InitStartsAtTheSynchronisedClockNotAtTheNewestLoggedStamp)
{
    // A change stamped far ahead by a peer's fast clock is logged for one object.
    const WmUuid object = WmUuid::createUuid();
    QSqlQuery query(manager->db());
    query.prepare(QStringLiteral("INSERT INTO transaction_log VALUES (?, ?, 1, 9000000, ?, x'00')"));
    query.addBindValue(WmUuid::createUuid().toRfc4122());
    query.addBindValue(WmUuid::createUuid().toRfc4122());
    query.addBindValue(object.toRfc4122());
    ASSERT_TRUE(query.exec());
    syncNow = 5000000;
    ASSERT_TRUE(reopen());
    log->setMonotonicClock([this]() { return monotonicNow; });
    EXPECT_EQ(log->getTransactionLogTime(), 9000000) << "the newest stamp held";
    EXPECT_EQ(log->getTimeStamp(), 5000000) << "the clock";

    // Only a change of that object is stamped above it.
    WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
    WmTransaction<ApiIdData> removal(ApiCommand::removeCamera, ApiIdData(object));
    log->fillPersistentInfo(removal);
    EXPECT_GE(removal.persistentInfo.timestamp, 9000000);
    EXPECT_LE(removal.persistentInfo.timestamp, 9000001);
    EXPECT_EQ(log->contains(removal, object), WmTransactionLog::notContained);
    WmTransaction<ApiIdData> other(ApiCommand::removeCamera, ApiIdData(WmUuid::createUuid()));
    log->fillPersistentInfo(other);
    EXPECT_EQ(other.persistentInfo.timestamp, 5000000);
}
