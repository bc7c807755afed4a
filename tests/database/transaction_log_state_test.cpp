/*
 * Checks the log's sequence state, one highest sequence per pair of peer and database: how it is
 * rebuilt on reopening, compared with another state, and changed inside a database transaction.
 * The rebuild tests insert rows with plain SQL, past the log object, so only reopen() can make the
 * log notice them. The others call updateSequenceNoLock under a transaction locker and see the
 * value once that locker has committed. The last test needs no database and checks key order
 * alone.
 */
#include "database_fixture.h"

#include "common/identity/wm_common_module.h"

using namespace ec2;
using test::DatabaseTest;

namespace {

class LogStateTest: public DatabaseTest
{
protected:
    // A failed ASSERT returns from this helper only, so the test body goes on after a failed
    // insert, already marked as failed.
    void exec(const QString& sql, const QVariantList& values)
    {
        QSqlQuery query(manager->db());
        ASSERT_TRUE(query.prepare(sql)) << sql.toStdString();
        for (const QVariant& value: values)
            query.addBindValue(value);
        ASSERT_TRUE(query.exec()) << sql.toStdString();
    }

    void logRow(const WmUuid& peer, const WmUuid& db, int sequence, qint64 timestamp, const WmUuid& hash)
    {
        // Values are bound by position with no column list, so their order must follow the table's
        // columns. The payload is no serialized transaction; these rows suit only tests that do
        // not decode it.
        exec(QStringLiteral("INSERT INTO transaction_log VALUES (?, ?, ?, ?, ?, ?)"),
            {peer.toRfc4122(), db.toRfc4122(), sequence, timestamp, hash.toRfc4122(), QByteArray("data")});
    }

    void sequenceRow(const WmUuid& peer, const WmUuid& db, int sequence)
    {
        exec(QStringLiteral("INSERT INTO transaction_sequence VALUES (?, ?, ?)"),
            {peer.toRfc4122(), db.toRfc4122(), sequence});
    }

    WmUuid peerA = WmUuid::createUuid();
    WmUuid peerB = WmUuid::createUuid();
    WmUuid dbA = WmUuid::createUuid();
};

} // namespace

TEST_F(LogStateTest, InitRebuildsSequencesFromTheLog)
{
    logRow(peerA, dbA, 3, 100, WmUuid::createUuid());
    logRow(peerA, dbA, 7, 200, WmUuid::createUuid());
    logRow(peerB, dbA, 2, 300, WmUuid::createUuid());
    ASSERT_TRUE(reopen());

    // The highest sequence counts, not the number of rows: 3 and 7 give 7, despite the gaps.
    EXPECT_EQ(log->getLatestSequence({peerA, dbA}), 7);
    EXPECT_EQ(log->getLatestSequence({peerB, dbA}), 2);
    EXPECT_EQ(count(QStringLiteral("transaction_sequence")), 2);
}

TEST_F(LogStateTest, InitForgetsPairsWithoutLogRowsButTheLocalOne)
{
    const WmUuid local = WmCommonModule::instance()->moduleGUID();
    sequenceRow(peerA, dbA, 5);                   // no log row: forgotten
    sequenceRow(peerB, dbA, 4);                   // has a log row: kept
    sequenceRow(local, manager->getID(), 9);      // the local pair: always kept
    logRow(peerB, dbA, 4, 100, WmUuid::createUuid());
    ASSERT_TRUE(reopen());

    EXPECT_EQ(log->getLatestSequence({peerA, dbA}), 0);
    EXPECT_EQ(log->getLatestSequence({peerB, dbA}), 4);
    EXPECT_EQ(log->getLatestSequence({local, manager->getID()}), 9);
    // The counter for local changes resumes at 9; without the kept row it would hand out used
    // numbers again.
    EXPECT_EQ(log->currentSequenceNoLock(), 9);
    EXPECT_EQ(count(QStringLiteral("transaction_sequence")), 2);
}

TEST_F(LogStateTest, ContainsState)
{
    {
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        ASSERT_EQ(log->updateSequenceNoLock(peerA, dbA, 5), ErrorCode::ok);
        ASSERT_TRUE(locker.commit());
    }
    struct Case
    {
        const char* name;
        WmTranState state;
        bool expected;
    };
    // A state is contained when each of its sequences is at most the stored one, a missing pair
    // counting as 0. In the last case 1 <= 5 passes but 3 > 0 fails, so the whole state does.
    const Case cases[] = {
        {"empty state", {}, true},
        {"lower sequence", {{{peerA, dbA}, 4}}, true},
        {"equal sequence", {{{peerA, dbA}, 5}}, true},
        {"higher sequence", {{{peerA, dbA}, 6}}, false},
        {"unknown key at 0", {{{peerB, dbA}, 0}}, true},
        {"unknown key above 0", {{{peerB, dbA}, 1}}, false},
        {"one failing key", {{{peerA, dbA}, 1}, {{peerB, dbA}, 3}}, false},
    };
    for (const Case& c: cases)
        EXPECT_EQ(log->contains(c.state), c.expected) << c.name;
}

TEST_F(LogStateTest, SequencesArePendingUntilCommit)
{
    {
        // This locker goes out of scope without commit(), which rolls back both the row and the
        // pending value.
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        ASSERT_EQ(log->updateSequenceNoLock(peerA, dbA, 5), ErrorCode::ok);
        // A lower value in the same transaction does not lower the row.
        ASSERT_EQ(log->updateSequenceNoLock(peerA, dbA, 3), ErrorCode::ok);
    }
    EXPECT_EQ(log->getLatestSequence({peerA, dbA}), 0) << "rolled back";
    EXPECT_EQ(count(QStringLiteral("transaction_sequence")), 0);

    {
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        ASSERT_EQ(log->updateSequenceNoLock(peerA, dbA, 5), ErrorCode::ok);
        ASSERT_EQ(log->updateSequenceNoLock(peerA, dbA, 3), ErrorCode::ok);
        ASSERT_TRUE(locker.commit());
    }
    EXPECT_EQ(log->getLatestSequence({peerA, dbA}), 5);
    EXPECT_EQ(scalar(QStringLiteral("SELECT sequence FROM transaction_sequence")).toInt(), 5);
    EXPECT_TRUE(log->getTransactionsState() == (WmTranState{{{peerA, dbA}, 5}}));
}

TEST(LogStateKey, QtOrder)
{
    // Raw bytes would put 01... first; Qt's order ranks the variant byte first.
    const WmUuid low = WmUuid::fromString(QStringLiteral("80000000-0000-0000-8000-000000000000"));
    // The ninth byte decides: 0x80 in low ranks below 0xc0 here, although the first bytes, 0x80
    // and 0x01, say the opposite.
    const WmUuid high = WmUuid::fromString(QStringLiteral("01000000-0000-0000-c000-000000000000"));
    EXPECT_TRUE(WmTranStateKey(low, high) < WmTranStateKey(high, low));
    EXPECT_TRUE(WmTranStateKey(low, low) < WmTranStateKey(low, high));
    // The peer outranks the database: a null peer sorts first even with the higher database id.
    EXPECT_TRUE(WmTranStateKey(WmUuid(), high) < WmTranStateKey(low, WmUuid()));
    EXPECT_FALSE(WmTranStateKey(low, high) < WmTranStateKey(low, high));
}
