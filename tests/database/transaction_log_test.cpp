/*
 * Checks the transaction log through its own calls: how a change gets its stamp, when a received
 * change counts as already known, which rows are kept, and what a peer that catches up is sent.
 * Several tests build stamped camera changes with received(), log each in a database transaction
 * of its own and then question the log or its tables. A sync answer is a list of serialized
 * changes followed by one marker, which names the sequences that the sent rows alone would not
 * bring the peer to. One test runs a commit and a catch-up on separate threads.
 */
#include "database_fixture.h"

#include "transaction/transaction.h"

#include "common/identity/wm_common_module.h"
#include "common/concurrency/wm_sync_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace ec2;
using test::DatabaseTest;

namespace {

// No row of these tests comes near it.
constexpr qint64 kAnyRow = 1 << 30;

class TransactionLogTest: public DatabaseTest
{
protected:
    // A saveCamera transaction as a peer would send it: stamped by another database.
    WmTransaction<ApiCameraData> received(const WmUuid& peer, const WmUuid& db, qint32 sequence, qint64 timestamp,
        const WmUuid& cameraId)
    {
        // The stamp is set by hand, so a test picks the exact sequence and timestamp that
        // contains() and the sync answer will compare.
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera);
        tran.peerID = peer;
        tran.persistentInfo.dbID = db;
        tran.persistentInfo.sequence = sequence;
        tran.persistentInfo.timestamp = timestamp;
        tran.params.id = cameraId;
        tran.params.name = QStringLiteral("camera %1").arg(sequence);
        return tran;
    }

    // Logs a transaction in a database transaction of its own, as the apply path does.
    template<class T>
    ErrorCode logTransaction(const WmTransaction<T>& tran)
    {
        // The bytes stored are the serialized change itself; a sync answer later hands out these
        // same bytes.
        return write([&](WmDbManager&) { return log->saveTransaction(tran, WmUbjson::serialized(tran)); });
    }

    // Decodes the envelopes of a sync answer (the last item is the marker).
    static std::vector<WmAbstractTransaction> envelopes(const QList<QByteArray>& items)
    {
        // Only the common base is decoded, so items with different params can be read alike. The
        // marker is decoded too, which makes the result one longer than the number of rows sent.
        std::vector<WmAbstractTransaction> result;
        for (const QByteArray& item: items)
        {
            WmAbstractTransaction tran;
            WmUbjson::Reader reader(&item);
            EXPECT_TRUE(WmSerialization::deserialize(&reader, &tran));
            result.push_back(tran);
        }
        return result;
    }

    static ApiUpdateSequenceData marker(const QByteArray& bytes)
    {
        bool ok = false;
        // The full type is needed here, because the marker records sit in params, which the
        // envelope leaves out.
        const auto tran = WmUbjson::deserialized(bytes, WmTransaction<ApiUpdateSequenceData>(), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(tran.command, ApiCommand::updatePersistentSequence);
        return tran.params;
    }

    WmUuid peerA = WmUuid::createUuid();
    WmUuid peerB = WmUuid::createUuid();
    WmUuid dbA = WmUuid::createUuid();
    WmUuid dbB = WmUuid::createUuid();
};

} // namespace

TEST_F(TransactionLogTest, FillPersistentInfo)
{
    const WmUuid local = WmCommonModule::instance()->moduleGUID();
    // One database transaction spans the whole test, so the sequences below are taken while
    // earlier ones are still uncommitted.
    WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());

    WmTransaction<ApiCameraData> stamped(ApiCommand::saveCamera);
    stamped.persistentInfo.dbID = dbA;
    stamped.persistentInfo.sequence = 7;
    stamped.persistentInfo.timestamp = 99;
    const auto before = stamped.persistentInfo;
    log->fillPersistentInfo(stamped);
    EXPECT_EQ(stamped.persistentInfo, before) << "a stamped transaction keeps its stamp";

    // A local-only change gets a database id and a timestamp but no number. It uses none up
    // either: the next ordinary change still gets 1.
    WmTransaction<ApiCameraData> localOnly(ApiCommand::saveCamera);
    localOnly.isLocal = true;
    log->fillPersistentInfo(localOnly);
    EXPECT_EQ(localOnly.persistentInfo.dbID, manager->getID());
    EXPECT_EQ(localOnly.persistentInfo.sequence, 0);
    EXPECT_GT(localOnly.persistentInfo.timestamp, 0);

    // Two changes in one database transaction get consecutive sequences although the
    // committed state still holds the old one.
    WmTransaction<ApiCameraData> first(ApiCommand::saveCamera);
    first.params.id = WmUuid::createUuid();
    log->fillPersistentInfo(first);
    EXPECT_EQ(first.persistentInfo.sequence, 1);
    ASSERT_EQ(log->saveTransaction(first, WmUbjson::serialized(first)), ErrorCode::ok);
    WmTransaction<ApiCameraData> second(ApiCommand::saveCamera);
    second.params.id = WmUuid::createUuid();
    log->fillPersistentInfo(second);
    EXPECT_EQ(second.persistentInfo.sequence, 2);
    EXPECT_GE(second.persistentInfo.timestamp, first.persistentInfo.timestamp);
    // Filling in a stamp does not record it: sequence 2 is above the saved 1 and the object has no
    // history, so neither check finds the change.
    EXPECT_EQ(log->contains(second, log->transactionHash(second.params)), WmTransactionLog::notContained);
    ASSERT_TRUE(locker.commit());
    EXPECT_EQ(log->getLatestSequence({local, manager->getID()}), 1) << "the second was never saved";
}

TEST_F(TransactionLogTest, ContainsBySequenceAndByTimestamp)
{
    // Three peers in key order: before < logged < after.
    const WmUuid before = WmUuid::fromString(QStringLiteral("00000000-0000-0000-8000-000000000001"));
    // The three ids differ in their last byte only, so that byte alone decides their order.
    const WmUuid logged = WmUuid::fromString(QStringLiteral("00000000-0000-0000-8000-000000000002"));
    const WmUuid after = WmUuid::fromString(QStringLiteral("00000000-0000-0000-8000-000000000003"));
    const WmUuid object = WmUuid::createUuid();
    // The reference for every case below: key (logged, dbA), sequence 3, timestamp 5000.
    ASSERT_EQ(logTransaction(received(logged, dbA, 3, 5000, object)), ErrorCode::ok);

    struct Case
    {
        const char* name;
        WmTransaction<ApiCameraData> tran;
        int expected;
    };
    // The sequence is checked first: sequence 1 is contained although its timestamp 9000 is newer
    // than 5000. Past that, the object's last logged change decides: 4999 is contained, 5001 is
    // not. At an equal 5000 the key breaks the tie, and only a key before the logged one is
    // contained; an equal key is not. An object without history can be contained by sequence
    // alone, which is why timestamp 1 with sequence 4 still passes as new.
    const Case cases[] = {
        {"same sequence, object without history", received(logged, dbA, 3, 9000, WmUuid::createUuid()),
            WmTransactionLog::containedBySequence},
        {"lower sequence", received(logged, dbA, 1, 9000, object), WmTransactionLog::containedBySequence},
        {"higher sequence, object without history", received(logged, dbA, 4, 1, WmUuid::createUuid()),
            WmTransactionLog::notContained},
        {"older change of a logged object", received(peerB, dbB, 1, 4999, object), WmTransactionLog::containedByTimestamp},
        {"newer change of a logged object", received(peerB, dbB, 1, 5001, object), WmTransactionLog::notContained},
        {"same timestamp, key before the logged change", received(before, dbA, 1, 5000, object),
            WmTransactionLog::containedByTimestamp},
        {"same timestamp, key after the logged change", received(after, dbA, 1, 5000, object),
            WmTransactionLog::notContained},
        {"same timestamp, same key", received(logged, dbA, 4, 5000, object), WmTransactionLog::notContained},
    };
    WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
    for (const Case& c: cases)
        EXPECT_EQ(log->contains(c.tran, log->transactionHash(c.tran.params)), c.expected) << c.name;
}

TEST_F(TransactionLogTest, LocalTransactionIsNeverLogged)
{
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera);
    tran.isLocal = true;
    ASSERT_EQ(write([&](WmDbManager&)
        {
            log->fillPersistentInfo(tran);
            // Saving reports ok although it writes nothing, so a caller need not treat local
            // changes apart.
            return log->saveTransaction(tran, WmUbjson::serialized(tran));
        }), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_sequence")), 0);
}

TEST_F(TransactionLogTest, OneRowPerObjectAndTheSyncAnswer)
{
    const WmUuid object = WmUuid::createUuid();
    // Both changes concern the same object, so logging the second replaces the first one's row
    // instead of adding another.
    const auto first = received(peerA, dbA, 1, 1000, object);
    const auto second = received(peerA, dbA, 2, 2000, object);
    ASSERT_EQ(logTransaction(first), ErrorCode::ok);
    ASSERT_EQ(logTransaction(second), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 1);

    // A peer at 0 gets the second change only, and a marker without the pair.
    QList<QByteArray> answer;
    ASSERT_EQ(log->getTransactionsAfter({}, answer, kAnyRow), ErrorCode::ok);
    ASSERT_EQ(answer.size(), 2);
    EXPECT_EQ(answer[0], WmUbjson::serialized(second)) << "stored bytes handed out as stored";
    // The row sent carries sequence 2, the pair's highest, so the peer gets there without a marker
    // record.
    EXPECT_TRUE(marker(answer[1]).markers.empty());

    // A peer that has everything gets only the marker, with every sequence row.
    answer.clear();
    // Nothing is sent for the pair this time, so the marker names it, even though the peer already
    // stands at 2.
    ASSERT_EQ(log->getTransactionsAfter({{{peerA, dbA}, 2}}, answer, kAnyRow), ErrorCode::ok);
    ASSERT_EQ(answer.size(), 1);
    const ApiUpdateSequenceData onlyMarker = marker(answer[0]);
    ASSERT_EQ(onlyMarker.markers.size(), 1u);
    EXPECT_EQ(onlyMarker.markers[0], ApiSyncMarkerRecord(peerA, dbA, 2));
}

TEST_F(TransactionLogTest, RowsLargerThanAPeerReadsAreLeftToTheMarker)
{
    // Rows logged before changes had a bound: peerA's 2 is too large, in the middle of
    // its pair; peerB's only row is too large, at the end of its pair.
    auto large = [&](const WmUuid& peer, const WmUuid& db, qint32 sequence)
        {
            // The url alone takes 4096 characters, well over the 1024 bytes allowed below, while
            // the changes without it fit.
            auto tran = received(peer, db, sequence, 1000 * sequence, WmUuid::createUuid());
            tran.params.url = QString(4096, QLatin1Char('u'));
            return tran;
        };
    ASSERT_EQ(logTransaction(received(peerA, dbA, 1, 1000, WmUuid::createUuid())), ErrorCode::ok);
    ASSERT_EQ(logTransaction(large(peerA, dbA, 2)), ErrorCode::ok);
    ASSERT_EQ(logTransaction(received(peerA, dbA, 3, 3000, WmUuid::createUuid())), ErrorCode::ok);
    ASSERT_EQ(logTransaction(large(peerB, dbB, 1)), ErrorCode::ok);

    QList<QByteArray> answer;
    ASSERT_EQ(log->getTransactionsAfter({}, answer, 1024), ErrorCode::ok);
    const auto sent = envelopes(answer);
    // Rows 1 and 3 of peerA plus the marker; both large rows are left out without failing the
    // call.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].persistentInfo.sequence, 1);
    EXPECT_EQ(sent[1].persistentInfo.sequence, 3);
    for (const QByteArray& item: answer)
        EXPECT_LE(item.size(), 1024);
    // peerA's gap is closed by its row 3; peerB's pair, of which nothing went, by the marker.
    const ApiSyncMarkerRecordList markers = marker(answer.back()).markers;
    // A pair is listed when the last row sent for it lies below its highest sequence. peerA's last
    // is 3 of 3, so it is absent; peerB had no row sent and stands at 1.
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0], ApiSyncMarkerRecord(peerB, dbB, 1));
}

TEST_F(TransactionLogTest, MarkerCoversRowsSupersededByAnotherPair)
{
    // peerA logs objects X (1) and Y (2); peerB's newer change of Y supersedes peerA's row 2.
    const WmUuid x = WmUuid::createUuid(), y = WmUuid::createUuid();
    // After these three calls the log holds two rows: X from peerA at 1, and Y from peerB at 1.
    // peerA's sequence stays at 2 although its row 2 is gone.
    ASSERT_EQ(logTransaction(received(peerA, dbA, 1, 1000, x)), ErrorCode::ok);
    ASSERT_EQ(logTransaction(received(peerA, dbA, 2, 2000, y)), ErrorCode::ok);
    ASSERT_EQ(logTransaction(received(peerB, dbB, 1, 3000, y)), ErrorCode::ok);

    QList<QByteArray> answer;
    // The asking peer already has peerB's change, so of the two rows only X is due.
    ASSERT_EQ(log->getTransactionsAfter({{{peerB, dbB}, 1}}, answer, kAnyRow), ErrorCode::ok);
    const auto sent = envelopes(answer);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].peerID, peerA);
    EXPECT_EQ(sent[0].persistentInfo.sequence, 1);
    // The marker lists peerA's pair at its highest sequence (the gap left by the superseded
    // row) and peerB's pair, of which nothing was sent.
    const ApiSyncMarkerRecordList markers = marker(answer.back()).markers;
    ASSERT_EQ(markers.size(), 2u);
    // Counting leaves the order of the records open and also catches a pair listed twice.
    EXPECT_EQ(std::count(markers.begin(), markers.end(), ApiSyncMarkerRecord(peerA, dbA, 2)), 1);
    EXPECT_EQ(std::count(markers.begin(), markers.end(), ApiSyncMarkerRecord(peerB, dbB, 1)), 1);
}

TEST_F(TransactionLogTest, ACatchUpNeverOffersACommitWhoseFlushIsUnderWay)
{
    // Row 1 is on disk; row 2 (a received change, which the commit journal carries) is
    // being committed while its flush is held.
    ASSERT_EQ(logTransaction(received(peerA, dbA, 1, 1000, WmUuid::createUuid())), ErrorCode::ok);
    test::Gate gate;
    std::atomic<int> flushes{0};
    holdFirstJournalFlush(&gate, &flushes);
    const auto second = received(peerA, dbA, 2, 2000, WmUuid::createUuid());
    std::thread committing(
        [&]()
        {
            // This goes through executeTransactionNoLock, which applies the change as well as
            // logging it, unlike the plain save used for row 1.
            EXPECT_EQ(write([&](WmDbManager& db) { return db.executeTransactionNoLock(second,
                WmUbjson::serialized(second)); }), ErrorCode::ok);
        });
    // Without this wait the catch-up could run before the commit has begun and return row 1 alone,
    // and the check below would prove nothing.
    ASSERT_TRUE(gate.waitEntered(1));
    auto catchUp = std::async(std::launch::async,
        [&]()
        {
            QList<QByteArray> answer;
            EXPECT_EQ(log->getTransactionsAfter({}, answer, kAnyRow), ErrorCode::ok);
            return envelopes(answer);
        });
    // It may not run beside the commit: it would offer a change a power cut could take back.
    EXPECT_EQ(catchUp.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The gate must open before the join, since the committing thread cannot finish while its
    // flush is held.
    gate.release();
    committing.join();
    const auto sent = catchUp.get();
    ASSERT_EQ(sent.size(), 3u) << "both rows and the marker, once on disk";
    EXPECT_EQ(sent[0].persistentInfo.sequence, 1);
    EXPECT_EQ(sent[1].persistentInfo.sequence, 2);
}

TEST_F(TransactionLogTest, UpdateSequence)
{
    ApiUpdateSequenceData data;
    data.markers = {ApiSyncMarkerRecord(peerA, dbA, 5), ApiSyncMarkerRecord(peerB, dbB, 2)};
    // Called without a transaction locker around it, unlike updateSequenceNoLock and
    // saveTransaction.
    ASSERT_EQ(log->updateSequence(data), ErrorCode::ok);
    EXPECT_EQ(log->getLatestSequence({peerA, dbA}), 5);
    EXPECT_EQ(log->getLatestSequence({peerB, dbB}), 2);

    // A marker below the known sequence is accepted with ok but changes nothing: 3 after 5 leaves
    // 5, in memory and in the row.
    data.markers = {ApiSyncMarkerRecord(peerA, dbA, 3)};
    ASSERT_EQ(log->updateSequence(data), ErrorCode::ok);
    EXPECT_EQ(log->getLatestSequence({peerA, dbA}), 5);
    // The table holds peerB's row as well, so the query has to pick the peer.
    EXPECT_EQ(scalar(QStringLiteral("SELECT sequence FROM transaction_sequence WHERE peer_guid = ") +
        guidToSqlString(peerA)).toInt(), 5);
}

TEST_F(TransactionLogTest, RollbackForgetsPendingRowsAndHistory)
{
    const WmUuid object = WmUuid::createUuid();
    {
        // Leaving this scope without commit() rolls the save back; the log must then drop what it
        // remembered of it too.
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        const auto tran = received(peerA, dbA, 1, 1000, object);
        ASSERT_EQ(log->saveTransaction(tran, WmUbjson::serialized(tran)), ErrorCode::ok);
    }
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 0);
    WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
    // Timestamp 1 is older than the rolled-back 1000, so any history left for the object would
    // give containedByTimestamp.
    EXPECT_EQ(log->contains(received(peerB, dbB, 1, 1, object), object), WmTransactionLog::notContained);
    // The same pair and sequence as the rolled-back change: a sequence left pending would give
    // containedBySequence.
    EXPECT_EQ(log->contains(received(peerA, dbA, 1, 1, object), object), WmTransactionLog::notContained);
}

TEST_F(TransactionLogTest, TransactionLogListing)
{
    // Rows of two pairs, logged out of their listing order.
    const auto b2 = received(peerB, dbB, 2, 400, WmUuid::createUuid());
    // By timestamp the rows would come as b1, a1, b2, with a1 between peerB's two, which a listing
    // grouped by pair cannot produce.
    const auto a1 = received(peerA, dbA, 1, 300, WmUuid::createUuid());
    const auto b1 = received(peerB, dbB, 1, 200, WmUuid::createUuid());
    for (const auto& tran: {b2, a1, b1})
        ASSERT_EQ(logTransaction(tran), ErrorCode::ok);

    ApiTransactionDataList rows;
    {
        // doQueryNoLock takes no lock itself, so the caller holds the manager's.
        QWriteLocker lock(&manager->lock());
        ASSERT_EQ(manager->doQueryNoLock(nullptr, rows), ErrorCode::ok);
    }
    ASSERT_EQ(rows.size(), 3u);
    std::vector<WmTransaction<ApiCameraData>> expected{b2, a1, b1};
    // The listing goes by the raw bytes of peer and database id, then by sequence. The ids are
    // random, so which pair comes first changes from run to run and has to be worked out here.
    std::sort(expected.begin(), expected.end(),
        [](const auto& l, const auto& r)
        {
            const QByteArray lk = l.peerID.toRfc4122() + l.persistentInfo.dbID.toRfc4122();
            const QByteArray rk = r.peerID.toRfc4122() + r.persistentInfo.dbID.toRfc4122();
            return lk != rk ? lk < rk : l.persistentInfo.sequence < r.persistentInfo.sequence;
        });
    for (size_t i = 0; i < rows.size(); ++i)
    {
        // Only the envelope is compared, as a listed row holds no camera params; the object's id
        // comes back separately as tranGuid.
        EXPECT_EQ(rows[i].tran, static_cast<const WmAbstractTransaction&>(expected[i]));
        EXPECT_EQ(rows[i].tranGuid, expected[i].params.id);
    }

    // A row whose envelope cannot be read fails the listing.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("UPDATE transaction_log SET tran_data = x'5b2400'"),
        manager->db()));
    ApiTransactionDataList broken;
    QWriteLocker lock(&manager->lock());
    // The whole query reports dbError; the unreadable rows are not just skipped.
    EXPECT_EQ(manager->doQueryNoLock(nullptr, broken), ErrorCode::dbError);
}
