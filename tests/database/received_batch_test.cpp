// Received changes applied in one database transaction over a real database: a member that
// fails in the middle is undone alone and the others keep their rows, log rows and order;
// a member sees the earlier ones as the log would once committed; a failed commit and a
// batch dropped unfinished keep nothing and notify nothing.
#include "database_fixture.h"

#include "database/received_batch.h"
#include "transaction/transaction.h"

#include "common/encoding/wm_ubjson.h"

#include <QtSql/QSqlQuery>

#include <string>
#include <vector>

using namespace ec2;
using test::DatabaseTest;

namespace {

const WmUuid kRemotePeer = WmUuid::fromArbitraryData("remote peer");
const WmUuid kRemoteDb = WmUuid::fromArbitraryData("remote database");
const WmUuid kOtherPeer = WmUuid::fromArbitraryData("other peer");

WmUuid cameraId(int n)
{
    return WmUuid::fromArbitraryData(QByteArray("received camera ") + QByteArray::number(n));
}

// Camera n's save as a peer sends it, stamped by that peer's log.
WmTransaction<ApiCameraData> received(int n, qint32 sequence, qint64 timestamp, const WmUuid& peer = kRemotePeer)
{
    ApiCameraData camera;
    camera.id = cameraId(n);
    camera.parentId = WmUuid::fromArbitraryData("server");
    camera.typeId = WmUuid::fromArbitraryData("camera type");
    camera.name = QStringLiteral("received %1").arg(n);
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera);
    tran.peerID = peer;
    tran.persistentInfo.dbID = kRemoteDb;
    tran.persistentInfo.sequence = sequence;
    tran.persistentInfo.timestamp = timestamp;
    tran.deliveryInfo = tdiRemotePeer;
    return tran;
}

class ReceivedBatchTest: public DatabaseTest
{
protected:
    // Runs the transaction as a member; what it does after the commit, or on a failed
    // commit, is recorded under its name.
    ErrorCode apply(WmReceivedBatch* batch, const WmTransaction<ApiCameraData>& tran, const QString& name)
    {
        const QByteArray bytes = WmUbjson::serialized(tran);
        return batch->run([this, &tran, &bytes]() { return manager->executeTransactionNoLock(tran, bytes); },
            [this, name]() { committed.push_back(name.toStdString()); },
            [this, name]() { failed.push_back(name.toStdString()); });
    }

    void refuseCamera(int n)
    {
        ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE INSERT ON vms_resource WHEN NEW.guid = ")
            + guidToSqlString(cameraId(n)) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            manager->db()));
    }

    // The sequences of the logged rows, in log order.
    std::vector<int> loggedSequences()
    {
        std::vector<int> sequences;
        QSqlQuery query(manager->db());
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT sequence FROM transaction_log ORDER BY sequence")));
        while (query.next())
            sequences.push_back(query.value(0).toInt());
        return sequences;
    }

    bool hasCamera(int n)
    {
        return count(QStringLiteral("vms_resource WHERE guid = ") + guidToSqlString(cameraId(n))) == 1;
    }

    std::vector<std::string> committed;
    std::vector<std::string> failed;
};

} // namespace

TEST_F(ReceivedBatchTest, BadMemberInTheMiddleIsUndoneAloneAndTheOthersKeepTheirOrder)
{
    refuseCamera(3);
    {
        WmReceivedBatch batch(manager.get());
        for (int n = 1; n <= 5; ++n)
        {
            const ErrorCode result = apply(&batch, received(n, n, 1000 + n), QStringLiteral("change %1").arg(n));
            EXPECT_EQ(result == ErrorCode::ok, n != 3) << n << " " << toString(result).toStdString();
        }
        EXPECT_EQ(batch.size(), 4);
        EXPECT_TRUE(committed.empty()) << "nothing is passed on before the commit";
        ASSERT_TRUE(batch.commit());
        EXPECT_FALSE(batch.isOpen());
    }
    EXPECT_EQ(committed, (std::vector<std::string>{"change 1", "change 2", "change 4", "change 5"}));
    EXPECT_TRUE(failed.empty());
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(hasCamera(n), n != 3) << n;
    EXPECT_EQ(loggedSequences(), (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(log->getLatestSequence({kRemotePeer, kRemoteDb}), 5);
}

TEST_F(ReceivedBatchTest, MembersSeeTheEarlierOnesAsTheCommittedLogWould)
{
    struct Case
    {
        const char* name;
        WmTransaction<ApiCameraData> tran;
        ErrorCode expected;
    };
    // Camera 1 saved by the remote peer at 5000 is the batch's first member.
    const Case cases[] = {
        {"the same change again", received(1, 1, 5000), ErrorCode::containsBecauseSequence},
        {"an older change of the same object", received(1, 1, 4000, kOtherPeer), ErrorCode::containsBecauseTimestamp},
        {"a newer change of the same object", received(1, 1, 6000, kOtherPeer), ErrorCode::ok},
        {"the next change of the peer", received(2, 2, 5001), ErrorCode::ok},
    };
    for (const Case& c: cases)
    {
        WmReceivedBatch batch(manager.get());
        ASSERT_EQ(apply(&batch, received(1, 1, 5000), QStringLiteral("first")), ErrorCode::ok) << c.name;
        ASSERT_EQ(log->latestSequenceNoLock({kRemotePeer, kRemoteDb}), 1) << c.name;
        EXPECT_EQ(apply(&batch, c.tran, QString::fromLatin1(c.name)), c.expected) << c.name;
        // Dropped unfinished: nothing of it stays, nothing is passed on.
    }
    EXPECT_TRUE(committed.empty());
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(hasCamera(1));
    EXPECT_TRUE(loggedSequences().empty());
    EXPECT_EQ(log->getLatestSequence({kRemotePeer, kRemoteDb}), 0);
}

TEST_F(ReceivedBatchTest, FailedCommitKeepsNothingAndRunsEachFailureInOrder)
{
    // A deferred foreign key is checked at the commit only: the commit of a batch whose
    // member breaks one fails as a whole.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("CREATE TABLE parent_row (id INTEGER PRIMARY KEY)"),
        manager->db()));
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TABLE child_row (parent INTEGER REFERENCES parent_row(id) DEFERRABLE INITIALLY DEFERRED)"),
        manager->db()));
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("PRAGMA foreign_keys = ON"), manager->db()));
    WmReceivedBatch batch(manager.get());
    ASSERT_EQ(apply(&batch, received(1, 1, 1001), QStringLiteral("change 1")), ErrorCode::ok);
    ASSERT_EQ(batch.run([this]() {
            return WmDbHelper::execSQLQuery(QStringLiteral("INSERT INTO child_row VALUES (7)"), manager->db())
                ? ErrorCode::ok : ErrorCode::dbError;
        }, [this]() { committed.push_back("orphan"); },
        [this]() { failed.push_back("orphan"); }), ErrorCode::ok);
    EXPECT_FALSE(batch.commit());
    EXPECT_FALSE(batch.isOpen());
    EXPECT_TRUE(committed.empty());
    EXPECT_EQ(failed, (std::vector<std::string>{"change 1", "orphan"}));
    EXPECT_FALSE(hasCamera(1));
    EXPECT_TRUE(loggedSequences().empty());
    EXPECT_EQ(log->getLatestSequence({kRemotePeer, kRemoteDb}), 0);
}
