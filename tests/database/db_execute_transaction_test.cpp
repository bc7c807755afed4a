// Applying transactions by their record type, as the message bus applies what peers send:
// the read-only gate, the log test (10 and 11), record types without a database part (12),
// local transactions, rollback of a failing list and of a failing commit.
#include "database_fixture.h"

#include "base/settings.h"
#include "transaction/command_params.h"
#include "transaction/transaction.h"

#include "support/log_capture.h"

#include <QtCore/QCryptographicHash>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace ec2;
using test::DatabaseTest;

namespace {

// fromArbitraryData derives the id from the text, so the same text names the same peer, database
// or object wherever it is used.
const WmUuid kRemotePeer = WmUuid::fromArbitraryData("remote peer");
const WmUuid kRemoteDb = WmUuid::fromArbitraryData("remote database");
const WmUuid kServer = WmUuid::fromArbitraryData("server");

// A transaction as a peer sends it: stamped by the peer's own log.
template<class T>
WmTransaction<T> remote(ApiCommand::Value command, const T& params, qint32 sequence, qint64 timestamp)
{
    // The sequence counts within the pair of peer and database and tells whether the log already
    // has the transaction; the timestamp decides between changes of one object. Delivery is set to
    // a remote peer, which matters to the read-only gate.
    WmTransaction<T> tran(command, params);
    tran.peerID = kRemotePeer;
    tran.persistentInfo.dbID = kRemoteDb;
    tran.persistentInfo.sequence = sequence;
    tran.persistentInfo.timestamp = timestamp;
    tran.deliveryInfo = tdiRemotePeer;
    return tran;
}

// With the default id, cameras of different names are successive changes of one object, which is
// what the timestamp and overwrite tests need.
ApiCameraData camera(const QString& name, const WmUuid& id = WmUuid::fromArbitraryData("camera"))
{
    ApiCameraData data;
    data.id = id;
    data.parentId = kServer;
    data.typeId = WmUuid::fromArbitraryData("camera type");
    data.name = name;
    return data;
}

// A removal uses the same record with an empty value: resource and name are enough to find the
// parameter.
ApiResourceParamWithRefData param(const WmUuid& resource, const QString& name, const QString& value)
{
    ApiResourceParamWithRefData data;
    data.resourceId = resource;
    data.name = name;
    data.value = value;
    return data;
}

class ExecuteTransactionTest: public DatabaseTest
{
protected:
    // The serialized form is passed along with the transaction because the log stores those bytes
    // as they are, ready to be handed on to other peers.
    template<class T>
    ErrorCode apply(const WmTransaction<T>& tran)
    {
        return manager->executeTransaction(tran, WmUbjson::serialized(tran));
    }

    // Opens the database again with "ecDbReadOnly" set.
    void reopenReadOnly()
    {
        // The settings must be loaded before the reopen, since the flag takes effect when the
        // database opens. The member keeps them alive for as long as that database is in use.
        settings = std::make_unique<Settings>();
        settings->loadParams({{params::dbReadOnly, true}});
        ASSERT_TRUE(reopen());
        ASSERT_TRUE(manager->isReadOnly());
    }

    // Assumes at most one camera and names that begin with "cam"; the pattern keeps out other
    // resources, such as the built-in administrator.
    QString cameraName()
    {
        return scalar(QStringLiteral("SELECT name FROM vms_resource WHERE name LIKE 'cam%'")).toString();
    }

    // Asks the log object and not the table, so a test can see whether the two agree. The answer
    // is 0 while nothing from this peer is logged.
    qint32 remoteSequence() { return log->getLatestSequence(WmTranStateKey(kRemotePeer, kRemoteDb)); }

    // The fixture goes first, so that the settings outlive the database opened under them.
    void TearDown() override
    {
        DatabaseTest::TearDown();
        settings.reset();
    }

    std::unique_ptr<Settings> settings;
};

} // namespace

TEST_F(ExecuteTransactionTest, PeerChangeIsAppliedAndLoggedWithItsBytes)
{
    const auto tran = remote(ApiCommand::saveCamera, camera(QStringLiteral("cam one")), 1, 1000);
    ASSERT_EQ(apply(tran), ErrorCode::ok);

    EXPECT_EQ(cameraName(), QStringLiteral("cam one"));
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT tran_data FROM transaction_log")).toByteArray(), WmUbjson::serialized(tran));
    // A camera is logged under its own id, which is how a later change of the same camera finds
    // this row. The queries need no WHERE because this is the only row in the log.
    EXPECT_EQ(scalar(QStringLiteral("SELECT tran_guid FROM transaction_log")).toByteArray(),
        tran.params.id.toRfc4122());
    EXPECT_EQ(remoteSequence(), 1);
}

TEST_F(ExecuteTransactionTest, KnownTransactionsAnswerTheLogsReasonAndChangeNothing)
{
    // Sequence 5 at time 5000 is the state that every case below is measured against.
    ASSERT_EQ(apply(remote(ApiCommand::saveCamera, camera(QStringLiteral("cam newest")), 5, 5000)), ErrorCode::ok);
    const QByteArray loggedBefore = scalar(QStringLiteral("SELECT tran_data FROM transaction_log")).toByteArray();

    struct Case
    {
        const char* name;
        qint32 sequence;
        qint64 timestamp;
        ErrorCode expected;
    };
    // Sequence is tested before time: 5 is not above 5, and 3 is refused even with the newer time
    // 9000. Sequence 6 passes that test, but its time 4000 lies before 5000, so the object's newer
    // change wins.
    const Case cases[] = {
        {"the same transaction again", 5, 5000, ErrorCode::containsBecauseSequence},
        {"an older sequence", 3, 9000, ErrorCode::containsBecauseSequence},
        {"a new sequence with an older change of the object", 6, 4000, ErrorCode::containsBecauseTimestamp},
    };
    for (const Case& c: cases)
    {
        EXPECT_EQ(apply(remote(ApiCommand::saveCamera, camera(QStringLiteral("cam stale")), c.sequence, c.timestamp)),
            c.expected) << c.name;
        EXPECT_EQ(cameraName(), QStringLiteral("cam newest")) << c.name;
        EXPECT_EQ(count(QStringLiteral("transaction_log")), 1) << c.name;
        EXPECT_EQ(scalar(QStringLiteral("SELECT tran_data FROM transaction_log")).toByteArray(), loggedBefore) << c.name;
        // Even the refused sequence 6 does not move the counter, so it stays at 5 through all
        // three cases.
        EXPECT_EQ(remoteSequence(), 5) << c.name;
    }
}

TEST_F(ExecuteTransactionTest, LocalTransactionIsAppliedWithoutLogTestOrRow)
{
    // A sequence the log already holds: a logged transaction would answer 11.
    ASSERT_EQ(apply(remote(ApiCommand::saveCamera, camera(QStringLiteral("cam logged")), 2, 2000)), ErrorCode::ok);
    auto tran = remote(ApiCommand::saveCamera, camera(QStringLiteral("cam local")), 1, 1000);
    tran.isLocal = true;

    EXPECT_EQ(apply(tran), ErrorCode::ok);
    // The time 1000 is older than the logged 2000, yet the name changes: a local transaction skips
    // the comparison, and neither adds a row nor moves the sequence.
    EXPECT_EQ(cameraName(), QStringLiteral("cam local"));
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 1);
    EXPECT_EQ(remoteSequence(), 2);
}

TEST_F(ExecuteTransactionTest, RecordTypesWithoutDatabasePartAnswer12AfterTheLogTest)
{
    // Puts sequence 1 into the log, which the loop below reuses as its known transaction.
    ASSERT_EQ(apply(remote(ApiCommand::saveCamera, camera(QStringLiteral("cam")), 1, 1000)), ErrorCode::ok);
    // Every record type that no writer serves, under one of its commands.
    const ApiCommand::Value commands[] = {
        ApiCommand::getFullInfo, ApiCommand::saveCameras, ApiCommand::saveServerUserAttributesList,
        ApiCommand::videowallControl, ApiCommand::broadcastBusinessAction, ApiCommand::uploadUpdate,
        ApiCommand::installUpdate, ApiCommand::moduleInfo, ApiCommand::moduleInfoList, ApiCommand::discoverPeer,
        ApiCommand::getDiscoveryData, ApiCommand::changeSystemName, ApiCommand::lockRequest,
        ApiCommand::peerAliveInfo, ApiCommand::tranSyncRequest, ApiCommand::tranSyncResponse,
        ApiCommand::tranSyncDone, ApiCommand::runtimeInfoChanged, ApiCommand::broadcastPeerSystemTime,
        ApiCommand::getKnownPeersSystemTime, ApiCommand::updatePersistentSequence,
        ApiCommand::openReverseConnection,
        // A dump replaces the database: never from a peer.
        ApiCommand::restoreDatabase,
    };
    // Incremented before use, so the first command gets 11 and time 1011. Each fresh transaction
    // is thus beyond everything logged, and the log test cannot be what stops it.
    qint32 sequence = 10;
    for (const ApiCommand::Value command: commands)
    {
        SCOPED_TRACE(ApiCommand::toString(command).toStdString());
        // The visitor turns the runtime command into its parameter type and passes that as a tag.
        // Asserting its result catches a command it does not know, for which the checks inside
        // would silently not run.
        ASSERT_TRUE(visitCommandParams(command,
            [&](auto tag)
            {
                using Params = typename decltype(tag)::type;
                ++sequence;
                const auto fresh = remote(command, Params(), sequence, 1000 + sequence);
                EXPECT_EQ(apply(fresh), ErrorCode::notImplemented);
                // The log test comes first: a transaction the log holds answers 11 instead.
                const auto known = remote(command, Params(), 1, 1000);
                EXPECT_EQ(apply(known), ErrorCode::containsBecauseSequence);
            }));
        // Still the camera's row alone: an answer of 12 must not leave a log entry for a change
        // that was never applied.
        EXPECT_EQ(count(QStringLiteral("transaction_log")), 1);
    }
}

TEST_F(ExecuteTransactionTest, UpdateUploadAnswerIsLoggedUnderTheNullHashOnly)
{
    // Counted first, because a new database already holds resources of its own.
    const int resources = count(QStringLiteral("vms_resource"));
    ApiUpdateUploadResponceData answer;
    answer.id = kServer;
    answer.updateId = QStringLiteral("update");
    ASSERT_EQ(apply(remote(ApiCommand::uploadUpdateResponce, answer, 1, 1000)), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 1);
    // The answer carries an id, but the row is filed under sixteen zero bytes, not under that id.
    EXPECT_EQ(scalar(QStringLiteral("SELECT tran_guid FROM transaction_log")).toByteArray(), WmUuid().toRfc4122());
    EXPECT_EQ(count(QStringLiteral("vms_resource")), resources);
}

TEST_F(ExecuteTransactionTest, RemovingOneParameterKeepsItsSiblings)
{
    const WmUuid resource = WmUuid::fromArbitraryData("resource");
    ASSERT_EQ(apply(remote(ApiCommand::setResourceParam, param(resource, QStringLiteral("a"), QStringLiteral("1")),
        1, 1000)), ErrorCode::ok);
    ASSERT_EQ(apply(remote(ApiCommand::setResourceParam, param(resource, QStringLiteral("b"), QStringLiteral("2")),
        2, 1001)), ErrorCode::ok);

    // Sequence and time rise with each step, so the log accepts all three. The removal must match
    // on the name as well as the resource, or "b" would go with "a".
    ASSERT_EQ(apply(remote(ApiCommand::removeResourceParam, param(resource, QStringLiteral("a"), QString()), 3, 1002)),
        ErrorCode::ok);
    EXPECT_EQ(read<ApiResourceParamWithRefDataList>(resource),
        ApiResourceParamWithRefDataList{param(resource, QStringLiteral("b"), QStringLiteral("2"))});
}

TEST_F(ExecuteTransactionTest, FailingListItemRollsBackEarlierItemsAndTheLogRow)
{
    // The good item stands first in the list, so its row has already been inserted when the second
    // one fails. An empty table afterwards therefore proves a rollback and not just an early stop.
    ApiCameraAttributesData good;
    good.cameraID = WmUuid::fromArbitraryData("good camera");
    ApiCameraAttributesData bad;
    bad.cameraID = WmUuid::fromArbitraryData("bad camera");
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE INSERT ON vms_camera_user_attributes WHEN NEW.camera_guid = ")
        + guidToSqlString(bad.cameraID) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"), manager->db()));

    EXPECT_EQ(apply(remote(ApiCommand::saveCameraUserAttributesList, ApiCameraAttributesDataList{good, bad}, 1, 1000)),
        ErrorCode::dbError);
    EXPECT_EQ(count(QStringLiteral("vms_camera_user_attributes")), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 0);
    EXPECT_EQ(remoteSequence(), 0);
}

TEST_F(ExecuteTransactionTest, FailedCommitAnswers9AndLeavesTheLogAsBefore)
{
    // A deferred foreign key fails at COMMIT, after every statement succeeded.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TABLE commit_guard (ref INTEGER REFERENCES vms_resource(id) DEFERRABLE INITIALLY DEFERRED)"),
        manager->db()));
    // Saving a camera now plants the offending row as a side effect, so the transaction under test
    // needs no change.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TRIGGER break_commit AFTER INSERT ON vms_camera BEGIN INSERT INTO commit_guard VALUES (-1); END"),
        manager->db()));
    const int level = WmLog::level(WmLog::TransactionChannel);
    WmLog::setLevel(WmLog::TransactionChannel, WmLog::Warning);
    test::LogCapture capture;
    // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr would not do. The
    // log level is therefore restored on every way out, including a failed assertion.
    const auto restoreLevel = std::shared_ptr<void>(nullptr,
        [level](void*) { WmLog::setLevel(WmLog::TransactionChannel, level); });

    const auto tran = remote(ApiCommand::saveCamera, camera(QStringLiteral("cam lost")), 1, 1000);
    EXPECT_EQ(apply(tran), ErrorCode::dbError);
    EXPECT_TRUE(capture.lines().filter(QStringLiteral("Commit error while executing transaction")).size() == 1)
        << capture.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 0);
    EXPECT_EQ(remoteSequence(), 0);

    // The log did not run ahead of the tables: the same transaction applies once the fault is gone.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("DROP TRIGGER break_commit"), manager->db()));
    // Exactly the same transaction is sent again. Had the log object kept sequence 1 from the
    // failed commit, the answer would be containsBecauseSequence and the change would be lost for
    // good.
    EXPECT_EQ(apply(tran), ErrorCode::ok);
    EXPECT_EQ(remoteSequence(), 1);
}

TEST_F(ExecuteTransactionTest, NoLockFormFollowsTheCallersTransaction)
{
    ApiResourceStatusData status;
    status.id = WmUuid::fromArbitraryData("status owner");
    status.status = Wm::ResourceStatus::online;
    const auto first = remote(ApiCommand::setResourceStatus, status, 1, 1000);
    {
        // The NoLock form neither opens nor commits a transaction: the caller holds the locker,
        // and its destructor rolls back whatever was not committed.
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        ASSERT_EQ(manager->executeTransactionNoLock(first, WmUbjson::serialized(first)), ErrorCode::ok);
        // Not committed: rolled back with the locker.
    }
    EXPECT_EQ(count(QStringLiteral("vms_resource_status")), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 0);
    EXPECT_EQ(remoteSequence(), 0);

    {
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        // The second run of the same transaction succeeds only because the rollback also took back
        // what the log had noted in the first run.
        ASSERT_EQ(manager->executeTransactionNoLock(first, WmUbjson::serialized(first)), ErrorCode::ok);
        ASSERT_TRUE(locker.commit());
    }
    EXPECT_EQ(count(QStringLiteral("vms_resource_status")), 1);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 1);
    EXPECT_EQ(remoteSequence(), 1);
}

TEST_F(ExecuteTransactionTest, ReadOnlyGateByCommandAndDelivery)
{
    struct Case
    {
        bool readOnly;
        ApiCommand::Value command;
        WmTranDeliveryInformation deliveryInfo;
        bool allowed;
    };
    // In read-only mode the gate looks at both fields. Server data, such as status, storages and
    // stream hubs, passes from the server itself or a peer but not from REST. Cameras, users and
    // the removal of a parameter are refused even when local.
    const Case cases[] = {
        {false, ApiCommand::saveCamera, tdiRestUpdate, true},
        {false, ApiCommand::removeUser, tdiLocal, true},
        {true, ApiCommand::setResourceStatus, tdiLocal, true},
        {true, ApiCommand::setResourceStatus, tdiRemotePeer, true},
        {true, ApiCommand::setResourceStatus, tdiRestUpdate, false},
        {true, ApiCommand::setResourceParams, tdiLocal, true},
        {true, ApiCommand::setResourceParam, tdiLocal, true},
        {true, ApiCommand::saveStreamHub, tdiRemotePeer, true},
        {true, ApiCommand::saveStreamHub, tdiRestUpdate, false},
        {true, ApiCommand::saveServerUserAttributes, tdiLocal, true},
        {true, ApiCommand::saveServerUserAttributesList, tdiLocal, true},
        {true, ApiCommand::saveStorage, tdiLocal, true},
        {true, ApiCommand::saveStorages, tdiRestUpdate, false},
        {true, ApiCommand::saveCamera, tdiLocal, false},
        {true, ApiCommand::saveCamera, tdiRestUpdate, false},
        {true, ApiCommand::removeResourceParam, tdiLocal, false},
        {true, ApiCommand::saveUser, tdiLocal, false},
    };
    // Writable cases run first, because the database stays read-only once it has been reopened
    // that way.
    for (const bool readOnly: {false, true})
    {
        if (readOnly)
            reopenReadOnly();
        for (const Case& c: cases)
        {
            if (c.readOnly != readOnly)
                continue;
            // The gate needs no parameters, so a bare transaction with command and delivery is
            // enough.
            WmAbstractTransaction tran(c.command);
            tran.deliveryInfo = c.deliveryInfo;
            EXPECT_EQ(manager->isTranAllowed(tran), c.allowed)
                << ApiCommand::toString(c.command).toStdString() << " delivery " << c.deliveryInfo;
        }
    }
}

TEST_F(ExecuteTransactionTest, ReadOnlyDatabaseAppliesServerChangesOfPeersAndRefusesTheRest)
{
    reopenReadOnly();
    ApiStreamHubData hub;
    hub.id = kServer;
    hub.name = QStringLiteral("hub");
    EXPECT_EQ(apply(remote(ApiCommand::saveStreamHub, hub, 1, 1000)), ErrorCode::ok);
    EXPECT_EQ(read<ApiStreamHubDataList>(kServer).size(), 1u);

    ApiResourceStatusData status;
    status.id = kServer;
    // Both status and stream hub are allowed from a peer, so the REST delivery set on the next
    // line is the only reason for the refusal.
    auto fromRest = remote(ApiCommand::setResourceStatus, status, 2, 1001);
    fromRest.deliveryInfo = tdiRestUpdate;
    EXPECT_EQ(apply(fromRest), ErrorCode::forbidden);
    EXPECT_EQ(count(QStringLiteral("vms_resource_status")), 0);
    // The refused transaction had sequence 2. The counter stays at 1, so the log does not claim a
    // change that was never applied.
    EXPECT_EQ(remoteSequence(), 1);
}

TEST_F(ExecuteTransactionTest, ReadOnlyRefusalTakesNoLock)
{
    reopenReadOnly();
    // While another thread holds the database, a refused command still answers at once.
    QWriteLocker held(&manager->lock());
    const auto tran = remote(ApiCommand::saveCamera, camera(QStringLiteral("cam refused")), 1, 1000);
    // launch::async forces a thread of its own; a deferred call would run only at get(), and the
    // wait would never report it ready.
    auto answer = std::async(std::launch::async, [&] { return apply(tran); });
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the assertion. If the call were waiting for the lock, returning with it held
    // would hang the test, because the future's destructor waits for the thread.
    held.unlock();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer.get(), ErrorCode::forbidden);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
}

TEST_F(ExecuteTransactionTest, OlderChangeOfATagListArrivingLateAnswers10)
{
    ApiCameraBookmarkTagData door;
    door.name = QStringLiteral("door");
    const ApiCameraBookmarkTagDataList tags{door};
    // The removal is newer than the addition but arrives first: both name one object.
    ASSERT_EQ(apply(remote(ApiCommand::removeCameraBookmarkTags, tags, 2, 2000)), ErrorCode::ok);
    // Sequence 3 is new, but time 1000 lies before the removal's 2000. Applying it would bring
    // back a tag that was removed later.
    EXPECT_EQ(apply(remote(ApiCommand::addCameraBookmarkTags, tags, 3, 1000)), ErrorCode::containsBecauseTimestamp);
    EXPECT_EQ(count(QStringLiteral("vms_camera_bookmark_tag")), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 1);
}
