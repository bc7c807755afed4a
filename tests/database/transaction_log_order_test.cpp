// The order of the changes of one object: stamps that share a millisecond, the tie-break
// that every server applies alike, the raise of a local change over the change of its
// object that a server has seen, and the stamps of sequences handed out again after a
// rollback. The synchronised clock is set by the tests.
#include "database_fixture.h"

#include "transaction/transaction.h"

#include "common/identity/wm_common_module.h"

#include <limits>
#include <set>

using namespace ec2;

namespace {

// Peers whose keys order as their names say (the variant first, then data1 upwards).
const WmUuid kLowPeer = WmUuid::fromString(QStringLiteral("00000000-0000-0000-8000-000000000001"));
const WmUuid kHighPeer = WmUuid::fromString(QStringLiteral("ffffffff-ffff-ffff-bfff-ffffffffffff"));
const WmUuid kLowDb = WmUuid::fromArbitraryData("low peer's database");
const WmUuid kHighDb = WmUuid::fromArbitraryData("high peer's database");
const WmUuid kServer = WmUuid::fromArbitraryData("server");
const WmUuid kCamera = WmUuid::fromArbitraryData("camera");

ApiCameraData camera(const QString& name, const WmUuid& id = kCamera)
{
    ApiCameraData data;
    data.id = id;
    data.parentId = kServer;
    data.typeId = WmUuid::fromArbitraryData("camera type");
    data.name = name;
    return data;
}

// A saveCamera as a peer sends it, named after the change so that the winner shows.
WmTransaction<ApiCameraData> remote(const QString& name, const WmUuid& peer, const WmUuid& db, qint32 sequence,
    qint64 timestamp)
{
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(name));
    tran.peerID = peer;
    tran.persistentInfo.dbID = db;
    tran.persistentInfo.sequence = sequence;
    tran.persistentInfo.timestamp = timestamp;
    tran.deliveryInfo = tdiRemotePeer;
    return tran;
}

class LogOrderTest: public test::SyncClockDatabaseTest
{
protected:
    ErrorCode apply(const WmTransaction<ApiCameraData>& tran)
    {
        return manager->executeTransaction(tran, WmUbjson::serialized(tran));
    }

    // A server that has seen nothing yet: the log emptied and read anew.
    void forgetLog()
    {
        for (const char* table: {"transaction_log", "transaction_sequence"})
            ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral("DELETE FROM ") + QLatin1String(table)));
        ASSERT_TRUE(reopen());
    }

    QString cameraName(const WmUuid& id = kCamera)
    {
        return scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = ") + guidToSqlString(id)).toString();
    }

    WmTranStateKey localKey() const
    {
        return WmTranStateKey(WmCommonModule::instance()->moduleGUID(), manager->getID());
    }
};

} // namespace

TEST_F(LogOrderTest, ConflictingChangesHaveTheSameWinnerInEitherOrder)
{
    const qint64 t = syncNow;
    struct Case
    {
        const char* name;
        WmTransaction<ApiCameraData> first;
        WmTransaction<ApiCameraData> second;
        QString winner;
    };
    const Case cases[] = {
        {"one millisecond, two peers: the higher key",
            remote(QStringLiteral("cam low"), kLowPeer, kLowDb, 1, t),
            remote(QStringLiteral("cam high"), kHighPeer, kHighDb, 1, t), QStringLiteral("cam high")},
        {"one millisecond, one peer: the higher sequence",
            remote(QStringLiteral("cam one"), kLowPeer, kLowDb, 1, t),
            remote(QStringLiteral("cam two"), kLowPeer, kLowDb, 2, t), QStringLiteral("cam two")},
        {"a later millisecond beats a higher key",
            remote(QStringLiteral("cam later"), kLowPeer, kLowDb, 1, t + 1),
            remote(QStringLiteral("cam high"), kHighPeer, kHighDb, 1, t), QStringLiteral("cam later")},
    };
    for (const Case& c: cases)
    {
        for (const bool reversed: {false, true})
        {
            forgetLog();
            const auto& a = reversed ? c.second : c.first;
            const auto& b = reversed ? c.first : c.second;
            const ErrorCode first = apply(a);
            const ErrorCode second = apply(b);
            EXPECT_EQ(first, ErrorCode::ok) << c.name << (reversed ? ", reversed" : "");
            EXPECT_TRUE(second == ErrorCode::ok || second == ErrorCode::containsBecauseTimestamp
                || second == ErrorCode::containsBecauseSequence) << c.name << int(second);
            EXPECT_EQ(cameraName(), c.winner) << c.name << (reversed ? ", reversed" : "");
            EXPECT_EQ(count(QStringLiteral("transaction_log")), 1) << c.name;
        }
    }
}

TEST_F(LogOrderTest, ManyLocalStampsInOneMillisecondStayInIt)
{
    // A thousand local changes in one millisecond, every tenth of one object, in one
    // database transaction as a batch of the group commit runs them: one stamp, and the
    // sequence orders the changes of that object.
    const int kChanges = 1000;
    std::vector<WmTransaction<ApiCameraData>> changes;
    {
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        const qint32 start = log->currentSequenceNoLock();
        for (int i = 0; i < kChanges; ++i)
        {
            const WmUuid id = i % 10 == 0 ? kCamera : WmUuid::createUuid();
            WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(QStringLiteral("cam %1").arg(i), id));
            log->fillPersistentInfo(tran);
            ASSERT_EQ(tran.persistentInfo.timestamp, syncNow) << i;
            ASSERT_EQ(tran.persistentInfo.sequence, start + 1 + i);
            ASSERT_EQ(manager->executeTransactionNoLock(tran, WmUbjson::serialized(tran)), ErrorCode::ok) << i;
            changes.push_back(tran);
        }
        ASSERT_TRUE(locker.commit());
    }
    EXPECT_EQ(log->getTransactionLogTime(), syncNow);
    EXPECT_EQ(cameraName(), QStringLiteral("cam %1").arg(kChanges - 10)) << "the last change of the object";
    EXPECT_EQ(scalar(QStringLiteral("SELECT sequence FROM transaction_log WHERE tran_guid = ")
        + guidToSqlString(kCamera)).toInt(), changes[kChanges - 10].persistentInfo.sequence);

    // An older change of the object from a peer in the same millisecond loses or wins by key
    // alone, against the last local change.
    for (const WmUuid& peer: {kLowPeer, kHighPeer})
    {
        const auto tran = remote(QStringLiteral("cam peer"), peer, kLowDb, 1, syncNow);
        const bool wins = localKey() < WmTranStateKey(peer, kLowDb);
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        EXPECT_EQ(log->contains(tran, kCamera), wins ? WmTransactionLog::notContained
            : WmTransactionLog::containedByTimestamp);
    }
}

TEST_F(LogOrderTest, ASeenChangeRaisesTheStampOfItsObjectOnly)
{
    // A change received from a clock a minute ahead; a later change of the same object
    // made here is newer, whichever key orders first. Other objects and the clock follow
    // the synchronised clock.
    const qint64 ahead = syncNow + 60000;
    struct Case
    {
        const char* name;
        WmUuid peer;
        WmUuid db;
    };
    const Case cases[] = {
        {"peer key below ours: the same millisecond wins by key", kLowPeer, kLowDb},
        {"peer key above ours: one millisecond later", kHighPeer, kHighDb},
    };
    for (const Case& c: cases)
    {
        forgetLog();
        ASSERT_EQ(apply(remote(QStringLiteral("cam seen"), c.peer, c.db, 1, ahead)), ErrorCode::ok) << c.name;
        const qint64 expected = localKey() < WmTranStateKey(c.peer, c.db) ? ahead + 1 : ahead;

        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        WmTransaction<ApiCameraData> later(ApiCommand::saveCamera, camera(QStringLiteral("cam later")));
        log->fillPersistentInfo(later);
        EXPECT_EQ(later.persistentInfo.timestamp, expected) << c.name;
        EXPECT_EQ(log->contains(later, kCamera), WmTransactionLog::notContained) << c.name;
        ASSERT_EQ(manager->executeTransactionNoLock(later, WmUbjson::serialized(later)), ErrorCode::ok) << c.name;

        WmTransaction<ApiCameraData> other(ApiCommand::saveCamera,
            camera(QStringLiteral("cam other"), WmUuid::createUuid()));
        log->fillPersistentInfo(other);
        EXPECT_EQ(other.persistentInfo.timestamp, syncNow) << c.name;
        ASSERT_TRUE(locker.commit());
        EXPECT_EQ(cameraName(), QStringLiteral("cam later")) << c.name;
        EXPECT_EQ(log->getTimeStamp(), syncNow) << c.name << ": the clock is not raised";
        EXPECT_EQ(log->getTransactionLogTime(), later.persistentInfo.timestamp) << c.name << ": the newest stamp held";

        // A server that holds the seen change takes the later one too.
        forgetLog();
        ASSERT_EQ(apply(remote(QStringLiteral("cam seen"), c.peer, c.db, 1, ahead)), ErrorCode::ok) << c.name;
        WmTransaction<ApiCameraData> received = later;
        received.deliveryInfo = tdiRemotePeer;
        EXPECT_EQ(apply(received), ErrorCode::ok) << c.name;
        EXPECT_EQ(cameraName(), QStringLiteral("cam later")) << c.name;
    }
}

TEST_F(LogOrderTest, ASequenceHandedOutAgainGetsAStampItDidNotHave)
{
    // The encoders cache bytes by (database, sequence, stamp): a change rolled back and the
    // next one, which takes its sequence in the same millisecond, must not share all three.
    std::set<std::pair<qint32, qint64>> stamps;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(QStringLiteral("cam %1").arg(attempt)));
        log->fillPersistentInfo(tran);
        EXPECT_EQ(tran.persistentInfo.sequence, 1);
        EXPECT_TRUE(stamps.emplace(tran.persistentInfo.sequence, tran.persistentInfo.timestamp).second) << attempt;
        // The locker rolls back.
    }
    EXPECT_EQ(*stamps.begin(), std::make_pair(1, syncNow));

    // Committed, the sequence is settled; the next ones share the millisecond again.
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(QStringLiteral("cam kept")));
            log->fillPersistentInfo(tran);
            EXPECT_EQ(tran.persistentInfo.sequence, 1);
            EXPECT_TRUE(stamps.emplace(1, tran.persistentInfo.timestamp).second);
            return db.executeTransactionNoLock(tran, WmUbjson::serialized(tran));
        }), ErrorCode::ok);
    WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
    WmTransaction<ApiCameraData> next(ApiCommand::saveCamera, camera(QStringLiteral("cam next"), WmUuid::createUuid()));
    log->fillPersistentInfo(next);
    EXPECT_EQ(next.persistentInfo.sequence, 2);
    EXPECT_EQ(next.persistentInfo.timestamp, syncNow);
}

TEST_F(LogOrderTest, ASyncKeepsTheWinnerAndTheLoserReplayedAfterItStaysOut)
{
    // Two changes of one object in one millisecond reach a server, which then answers the
    // sync of a server that has seen neither; afterwards the losing change reaches that one
    // too (a peer that lagged replays it). Both keep the same winner.
    const qint64 t = syncNow;
    struct Case
    {
        const char* name;
        WmTransaction<ApiCameraData> loser;
        WmTransaction<ApiCameraData> winner;
    };
    const Case cases[] = {
        {"two peers: the higher key", remote(QStringLiteral("cam low"), kLowPeer, kLowDb, 1, t),
            remote(QStringLiteral("cam high"), kHighPeer, kHighDb, 1, t)},
        {"one peer: the higher sequence", remote(QStringLiteral("cam one"), kLowPeer, kLowDb, 1, t),
            remote(QStringLiteral("cam two"), kLowPeer, kLowDb, 2, t)},
    };
    for (const Case& c: cases)
    {
        forgetLog();
        ASSERT_EQ(apply(c.loser), ErrorCode::ok) << c.name;
        ASSERT_EQ(apply(c.winner), ErrorCode::ok) << c.name;
        QList<QByteArray> answer;
        ASSERT_EQ(log->getTransactionsAfter({}, answer, std::numeric_limits<qint64>::max()), ErrorCode::ok) << c.name;
        ASSERT_EQ(answer.size(), 2) << c.name << ": the winner and the marker";

        // The server that has seen neither; its camera row tells whether the sync applied.
        forgetLog();
        ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral("UPDATE vms_resource SET name = 'stale' WHERE guid = ")
            + guidToSqlString(kCamera)));
        bool ok = false;
        auto synced = WmUbjson::deserialized(answer[0], WmTransaction<ApiCameraData>(), &ok);
        ASSERT_TRUE(ok) << c.name;
        synced.deliveryInfo = tdiRemotePeer;
        EXPECT_EQ(apply(synced), ErrorCode::ok) << c.name;
        const auto marker = WmUbjson::deserialized(answer[1], WmTransaction<ApiUpdateSequenceData>(), &ok);
        ASSERT_TRUE(ok) << c.name;
        ASSERT_EQ(log->updateSequence(marker.params), ErrorCode::ok) << c.name;
        EXPECT_EQ(cameraName(), c.winner.params.name) << c.name;

        EXPECT_EQ(apply(c.loser), ErrorCode::containsBecauseSequence) << c.name;
        EXPECT_EQ(apply(c.winner), ErrorCode::containsBecauseSequence) << c.name;
        EXPECT_EQ(cameraName(), c.winner.params.name) << c.name;
    }
}

TEST_F(LogOrderTest, StampingFailsRatherThanWraps)
{
    const auto setRow = [this](const char* sql, const WmUuid& peer, const WmUuid& db, qint64 value)
        {
            QSqlQuery query(manager->db());
            ASSERT_TRUE(query.prepare(QLatin1String(sql)));
            query.addBindValue(peer.toRfc4122());
            query.addBindValue(db.toRfc4122());
            query.addBindValue(value);
            if (QLatin1String(sql).contains(QLatin1String("transaction_log")))
                query.addBindValue(kCamera.toRfc4122());
            ASSERT_TRUE(query.exec()) << sql;
        };
    const auto stamp = [this](const WmUuid& object, bool isLocal = false)
        {
            WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
            WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(QStringLiteral("cam"), object));
            tran.isLocal = isLocal;
            const ErrorCode result = log->fillPersistentInfo(tran);
            if (result != ErrorCode::ok)
            {
                EXPECT_TRUE(tran.persistentInfo.isNull()) << "a failed stamp leaves nothing";
            }
            return std::make_pair(result, tran.persistentInfo);
        };
    const qint64 kLast = std::numeric_limits<qint64>::max();

    // The local sequence at its largest: a logged change has no next sequence.
    setRow("INSERT OR REPLACE INTO transaction_sequence VALUES (?, ?, ?)", localKey().peerID, localKey().dbID,
        std::numeric_limits<qint32>::max());
    ASSERT_TRUE(reopen());
    EXPECT_EQ(stamp(WmUuid::createUuid()).first, ErrorCode::failure);
    const auto local = stamp(WmUuid::createUuid(), /*isLocal*/ true);
    EXPECT_EQ(local.first, ErrorCode::ok) << "a change that is not logged takes no sequence";
    EXPECT_EQ(local.second.sequence, 0);

    // The object's logged change holds the largest stamp: a key below it cannot be newer,
    // a key above it wins in that millisecond. Other objects are stamped as ever.
    struct Case
    {
        const char* name;
        WmUuid peer;
        WmUuid db;
    };
    for (const Case& c: {Case{"key above ours", kHighPeer, kHighDb}, Case{"key below ours", kLowPeer, kLowDb}})
    {
        forgetLog();
        setRow("INSERT INTO transaction_log VALUES (?, ?, 1, ?, ?, x'00')", c.peer, c.db, kLast);
        ASSERT_TRUE(reopen());
        const bool below = localKey() < WmTranStateKey(c.peer, c.db);
        const auto raised = stamp(kCamera);
        EXPECT_EQ(raised.first, below ? ErrorCode::failure : ErrorCode::ok) << c.name;
        if (!below)
        {
            EXPECT_EQ(raised.second.timestamp, kLast) << c.name;
        }
        const auto other = stamp(WmUuid::createUuid());
        EXPECT_EQ(other.first, ErrorCode::ok) << c.name;
        EXPECT_EQ(other.second.timestamp, syncNow) << c.name;
    }
}
