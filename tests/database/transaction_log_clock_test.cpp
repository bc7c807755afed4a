#include "database_fixture.h"

#include "common/encoding/wm_ubjson.h"

using namespace ec2;

namespace {

class LogClockTest: public test::SyncClockDatabaseTest
{
protected:
    // A change of `object` stamped and applied in one database transaction.
    WmTransaction<ApiIdData> removal(const WmUuid& object)
    {
        WmTransaction<ApiIdData> tran(ApiCommand::removeCamera, ApiIdData(object));
        const ErrorCode result = write(
            [&](WmDbManager& db)
            {
                const ErrorCode stamped = log->fillPersistentInfo(tran);
                return stamped != ErrorCode::ok ? stamped : db.executeTransactionNoLock(tran, WmUbjson::serialized(tran));
            });
        EXPECT_EQ(result, ErrorCode::ok);
        return tran;
    }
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

TEST_F(LogClockTest, TheClockFollowsTheSynchronisedTimeBackAtOnce)
{
    // However many stamps were taken ahead, and however closely they follow each other,
    // the next one is at the synchronised clock once it stepped back (the system's time
    // taken after this server's own clock ran ahead).
    syncNow = 3000000 + 60000;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(log->getTimeStamp(), syncNow) << i;
    for (const qint64 back: {qint64(60000), qint64(1), qint64(2 * 3600 * 1000)})
    {
        syncNow -= back;
        EXPECT_EQ(log->getTimeStamp(), syncNow) << back;
    }
    EXPECT_EQ(log->getTransactionLogTime(), 3000000 + 60000) << "the newest stamp issued";
}

TEST_F(LogClockTest, AChangeOfAnObjectStampedAheadIsStillOrderedAfterItWhenTheClockStepsBack)
{
    // The object's logged change keeps the next change of that object above it; another
    // object takes the synchronised time.
    const WmUuid object = WmUuid::createUuid();
    syncNow = 4000000 + 60000;
    const WmTransaction<ApiIdData> ahead = removal(object);
    syncNow = 4000000;
    const WmTransaction<ApiIdData> next = removal(object);
    EXPECT_EQ(next.persistentInfo.timestamp, ahead.persistentInfo.timestamp) << "same key: the sequence orders them";
    EXPECT_GT(next.persistentInfo.sequence, ahead.persistentInfo.sequence);
    EXPECT_EQ(removal(WmUuid::createUuid()).persistentInfo.timestamp, 4000000);
}

TEST_F(LogClockTest, SetTransactionLogTimeOnlyRaises)
{
    syncNow = 3000000;
    const qint64 stamp = log->getTimeStamp();
    log->setTransactionLogTime(stamp - 100);
    EXPECT_EQ(log->getTransactionLogTime(), stamp);
    EXPECT_EQ(log->getTimeStamp(), stamp);
    log->setTransactionLogTime(stamp + 60000);
    EXPECT_EQ(log->getTransactionLogTime(), stamp + 60000);
    EXPECT_EQ(log->getTimeStamp(), stamp + 60000);
    syncNow += 5;
    EXPECT_EQ(log->getTimeStamp(), stamp + 60000) << "held at the floor";
    syncNow = stamp + 60005;
    EXPECT_EQ(log->getTimeStamp(), stamp + 60005) << "the synchronised clock once it passed the floor";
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
