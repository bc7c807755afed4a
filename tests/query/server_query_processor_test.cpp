// The server query processor over a real database: single updates, list splits, the log
// test and the read-only gate, failures and rollback, bus sends and their order,
// completions, reads, and shutdown.
#include "query_processor_fixture.h"

#include "base/settings.h"

#include <QtCore/QFile>
#include <QtCore/QThread>

#include <atomic>
#include <limits>
#include <thread>

using namespace ec2;
using test::Completion;
using test::QueryProcessorTest;

namespace {

// The parent of every camera and storage made here and the resource that holds the parameters, so
// one read by this id returns all a test stored. No test in this file saves a server under it: the
// objects just name it.
const WmUuid kServer = test::kQueryServerId;
// The builders give equal data for equal n, so a test compares what it reads with camera(1) made
// anew. A different n is a different object, with its own id and its own log row.
const auto camera = &test::numberedCamera;

ApiStorageData storage(int n)
{
    ApiStorageData data;
    data.id = WmUuid::fromArbitraryData(QByteArray("storage ") + QByteArray::number(n));
    data.parentId = kServer;
    data.name = QStringLiteral("storage %1").arg(n);
    data.url = QStringLiteral("/mnt/%1").arg(n);
    return data;
}

// The parameters made here share one resource, so the name alone tells two of them apart: a second
// param("a", ...) is a change or removal of the first.
ApiResourceParamWithRefData param(const QString& name, const QString& value)
{
    ApiResourceParamWithRefData data;
    data.resourceId = kServer;
    data.name = name;
    data.value = value;
    return data;
}

// The peer id that transactions made on this server carry, and one half of the key of its
// sequence; the database id is the other.
WmUuid localPeer()
{
    return WmCommonModule::instance()->moduleGUID();
}

class ServerQueryProcessorTest: public QueryProcessorTest
{
protected:
    // Makes the INSERT of this one storage fail inside the running update, so that items applied
    // before it have to be rolled back. The trigger stays until it is dropped, and its fixed name
    // allows one at a time.
    void refuseStorage(int n)
    {
        ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE INSERT ON vms_resource WHEN NEW.guid = ")
            + guidToSqlString(storage(n).id) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            manager->db()));
    }
};

} // namespace

TEST_F(ServerQueryProcessorTest, SingleUpdateIsStampedAppliedLoggedAndSentAfterTheCommit)
{
    // update() overwrites this variable with the transaction handed to the handler, which is how
    // the test gets to see the stamp.
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(1));
    const int cachedBefore = serializer.cachedCount();
    ASSERT_EQ(update(tran), ErrorCode::ok);

    // Stamped, with this database and the next local sequence.
    EXPECT_EQ(tran.persistentInfo.dbID, manager->getID());
    // The first logged change of a new database, as localSequence() starts at 0.
    EXPECT_EQ(tran.persistentInfo.sequence, 1);
    EXPECT_GT(tran.persistentInfo.timestamp, 0);
    EXPECT_EQ(read<ApiCameraDataList>(kServer), ApiCameraDataList{camera(1)});
    EXPECT_EQ(loggedRows(), (std::vector<std::pair<ApiCommand::Value, qint32>>{{ApiCommand::saveCamera, 1}}));

    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 1u);
    // Compares the part common to all transactions: the command, the peer and the stamp the caller
    // got back must be what the peers receive.
    EXPECT_EQ(sent[0].envelope, static_cast<const WmAbstractTransaction&>(tran));
    EXPECT_TRUE(sent[0].dstPeers.isEmpty()) << "every peer";
    EXPECT_TRUE(sent[0].databaseLockFree) << "sent after the commit released the database";
    EXPECT_EQ(sent[0].params<ApiCameraData>(), camera(1));
    // The log row and the send carry the same bytes, encoded once: the whole stamped
    // transaction, though its params were encoded before it was stamped.
    EXPECT_EQ(sent[0].ubjson, scalar(QStringLiteral("SELECT tran_data FROM transaction_log")).toByteArray());
    EXPECT_EQ(sent[0].ubjson, WmUbjson::serialized(tran));
    EXPECT_EQ(serializer.cachedCount(), cachedBefore + 1) << "its bytes kept for the peers' sends";
}

// What a user's single update stores is charged at its record's encoded size, which the
// update brings encoded from before its turn.
TEST_F(ServerQueryProcessorTest, AUsersSingleUpdateIsChargedItsEncodedSize)
{
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(1));
    tran.author = std::make_shared<WmChangeAuthor>(WmChangeAuthor{WmUuid::fromArbitraryData("op"), false, {}});
    ASSERT_EQ(update(tran), ErrorCode::ok);
    // The size of the camera's record alone. The stamped transaction, which the log row holds, is
    // larger, so charging that would show here.
    EXPECT_EQ(scalar(QStringLiteral("SELECT bytes FROM stored_by_user_total")).toLongLong(),
        WmUbjson::serialized(camera(1)).size());
}

TEST_F(ServerQueryProcessorTest, StorageListBecomesOneTransactionPerStorage)
{
    WmTransaction<ApiStorageDataList> list(ApiCommand::saveStorages, {storage(1), storage(2), storage(3)});
    // A foreign peer id on the list. The items are changes made by this server, so each must be
    // sent under the local peer id instead.
    list.peerID = WmUuid::fromArbitraryData("someone else");
    ASSERT_EQ(update(list), ErrorCode::ok);

    EXPECT_EQ(read<ApiStorageDataList>(kServer).size(), 3u);
    EXPECT_EQ(loggedRows(), (std::vector<std::pair<ApiCommand::Value, qint32>>{
        {ApiCommand::saveStorage, 1}, {ApiCommand::saveStorage, 2}, {ApiCommand::saveStorage, 3}}));
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 3u);
    // Items keep the order of the list: the send at index i carries storage(i + 1) under sequence
    // i + 1.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(sent[i].envelope.command, ApiCommand::saveStorage);
        EXPECT_EQ(sent[i].envelope.peerID, localPeer());
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
        EXPECT_EQ(sent[i].params<ApiStorageData>(), storage(i + 1));
    }
    EXPECT_TRUE(list.persistentInfo.isNull()) << "the list itself is never stamped";
}

TEST_F(ServerQueryProcessorTest, FailingListItemRollsBackTheListAndStopsIt)
{
    // The middle item fails, so there is one item before it to roll back and one after it that
    // must not be applied.
    refuseStorage(2);
    const int cachedBefore = serializer.cachedCount();
    WmTransaction<ApiStorageDataList> list(ApiCommand::saveStorages, {storage(1), storage(2), storage(3)});
    EXPECT_EQ(update(list), ErrorCode::dbError);

    EXPECT_TRUE(read<ApiStorageDataList>(kServer).empty());
    EXPECT_TRUE(loggedRows().empty());
    EXPECT_TRUE(bus->sent().empty());
    // storage(1) had been stamped before the failure. Its sequence is given back with the
    // rollback, so the next update starts at 1 again.
    EXPECT_EQ(localSequence(), 0) << "a failed update uses no sequence";
    // The serializer keeps a change's bytes once it is sent: none of an update that failed,
    // whose stamps were given back.
    EXPECT_EQ(serializer.cachedCount(), cachedBefore);
}

TEST_F(ServerQueryProcessorTest, ListsSplitIntoTheirItemCommands)
{
    struct Case
    {
        const char* name;
        std::function<ErrorCode()> run;
        std::vector<ApiCommand::Value> sent;
    };
    // The order of the cases matters: removeResourceParams takes away the parameter "a" that the
    // case before it has set.
    const Case cases[] = {
        {"saveCameras",
            [&] { return update(ApiCommand::saveCameras, ApiCameraDataList{camera(1), camera(2)}); },
            {ApiCommand::saveCamera, ApiCommand::saveCamera}},
        {"setResourceParams",
            [&] { return update(ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{
                param(QStringLiteral("a"), QStringLiteral("1")), param(QStringLiteral("b"), QStringLiteral("2"))}); },
            {ApiCommand::setResourceParam, ApiCommand::setResourceParam}},
        {"removeResourceParams",
            [&] { return update(ApiCommand::removeResourceParams, ApiResourceParamWithRefDataList{
                param(QStringLiteral("a"), QString())}); },
            {ApiCommand::removeResourceParam}},
        {"empty saveStorages", [&] { return update(ApiCommand::saveStorages, ApiStorageDataList{}); }, {}},
    };
    for (const Case& c: cases)
    {
        const size_t before = bus->sent().size();
        ASSERT_EQ(c.run(), ErrorCode::ok) << c.name;
        const auto commands = bus->sentCommands();
        // Only the sends of this case: everything from the position noted before it ran. For the
        // empty list that range is empty, yet the update still answers ok.
        EXPECT_EQ(std::vector<ApiCommand::Value>(commands.begin() + before, commands.end()), c.sent) << c.name;
    }
    EXPECT_EQ(read<ApiCameraDataList>(kServer).size(), 2u);
    EXPECT_EQ(read<ApiResourceParamWithRefDataList>(kServer),
        ApiResourceParamWithRefDataList{param(QStringLiteral("b"), QStringLiteral("2"))});
    // The removal of parameter "a" replaced the row of its setting: one object, one row.
    EXPECT_EQ(loggedRows().size(), 4u);
}

TEST_F(ServerQueryProcessorTest, ListsWithoutASplitCompleteWithAnErrorAndChangeNothing)
{
    struct Case
    {
        const char* name;
        std::function<ErrorCode()> run;
    };
    // Each pairs a list type with a command that has no split for it. The last two use lists of
    // one default item, as the answer depends on the command and not on the content.
    const Case cases[] = {
        {"ids under a command that is no list removal",
            [&] { return update(ApiCommand::removeCamera, ApiIdDataList{ApiIdData(kServer)}); }},
        {"parameters under a command that is no list change",
            [&] { return update(ApiCommand::setResourceParam, ApiResourceParamWithRefDataList{param("a", "1")}); }},
        {"history items, neither split nor sent whole",
            [&] { return update(ApiCommand::getCameraHistoryItems, ApiCameraServerItemDataList(1)); }},
        {"discovery data, neither split nor sent whole",
            [&] { return update(ApiCommand::getDiscoveryData, ApiDiscoveryDataList(1)); }},
    };
    for (const Case& c: cases)
        EXPECT_EQ(c.run(), ErrorCode::unsupported) << c.name;
    EXPECT_TRUE(loggedRows().empty());
    EXPECT_TRUE(bus->sent().empty());
    // The parameter list under the single-item command must not have stored its parameter before
    // it was refused.
    EXPECT_EQ(count(QStringLiteral("vms_kvpair")), 0);
}

TEST_F(ServerQueryProcessorTest, KnownStampsAnswerTheLogsReasonAndTouchNothing)
{
    WmTransaction<ApiCameraData> first(ApiCommand::saveCamera, camera(1));
    ASSERT_EQ(update(first), ErrorCode::ok);
    // The whole log and not just its size, so that a row replaced by a refused change would be
    // noticed as well.
    const auto before = loggedRows();

    struct Case
    {
        const char* name;
        qint32 sequence;
        qint64 timestamp;
        ErrorCode expected;
    };
    // Each case fails for one reason alone. With the first change at sequence 1, the first case is
    // newer in time but reuses 1, and the second uses the free 2 but lies 10 before the logged
    // time.
    const Case cases[] = {
        {"a sequence already used", first.persistentInfo.sequence, first.persistentInfo.timestamp + 10,
            ErrorCode::containsBecauseSequence},
        {"a new sequence, older than the logged change", first.persistentInfo.sequence + 1,
            first.persistentInfo.timestamp - 10, ErrorCode::containsBecauseTimestamp},
    };
    for (const Case& c: cases)
    {
        // A REST body that carries this server's stamp.
        ApiCameraData renamed = camera(1);
        // Differs from the stored camera, so that a change applied by mistake shows in the read
        // below.
        renamed.name = QStringLiteral("renamed");
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, renamed);
        tran.persistentInfo.dbID = manager->getID();
        tran.persistentInfo.sequence = c.sequence;
        tran.persistentInfo.timestamp = c.timestamp;
        tran.deliveryInfo = tdiRestUpdate;
        EXPECT_EQ(update(tran), c.expected) << c.name;
        EXPECT_EQ(read<ApiCameraDataList>(kServer), ApiCameraDataList{camera(1)}) << c.name;
        EXPECT_EQ(loggedRows(), before) << c.name;
        // The one send is that of the first save; a refused change adds none.
        EXPECT_EQ(bus->sent().size(), 1u) << c.name;
    }
}

TEST_F(ServerQueryProcessorTest, ReadOnlyDatabaseRefusesAllButServerChangesMadeHere)
{
    Settings settings;
    settings.loadParams({{params::dbReadOnly, true}});
    // The bus points at the lock of the manager that is about to be reopened, so it is dropped
    // first and rebuilt afterwards.
    bus.reset();
    ASSERT_TRUE(reopen());
    bus = std::make_unique<test::RecordingBus>(&manager->lock());

    ApiResourceStatusData status;
    status.id = kServer;
    status.status = Wm::ResourceStatus::online;
    struct Case
    {
        const char* name;
        std::function<ErrorCode()> run;
        ErrorCode expected;
    };
    // The same status change is refused through REST and accepted from a manager, so it is the
    // origin that decides. A camera save is refused even from a manager, and a command that is not
    // stored passes, as it does not touch the database.
    const Case cases[] = {
        {"saveCamera from a manager",
            [&] { return update(ApiCommand::saveCamera, camera(1)); }, ErrorCode::forbidden},
        {"setResourceStatus through REST",
            [&] {
                WmTransaction<ApiResourceStatusData> tran(ApiCommand::setResourceStatus, status);
                tran.deliveryInfo = tdiRestUpdate;
                return update(tran);
            }, ErrorCode::forbidden},
        {"saveStorages through REST: refused at its first item",
            [&] {
                WmTransaction<ApiStorageDataList> tran(ApiCommand::saveStorages, {storage(1)});
                tran.deliveryInfo = tdiRestUpdate;
                return update(tran);
            }, ErrorCode::forbidden},
        {"setResourceStatus from a manager",
            [&] { return update(ApiCommand::setResourceStatus, status); }, ErrorCode::ok},
        {"changeSystemName goes to the bus only",
            [&] { return update(ApiCommand::changeSystemName, ApiSystemNameData()); }, ErrorCode::ok},
    };
    for (const Case& c: cases)
        EXPECT_EQ(c.run(), c.expected) << c.name;
    // The two accepted cases, in the order they ran.
    EXPECT_EQ(bus->sentCommands(),
        (std::vector<ApiCommand::Value>{ApiCommand::setResourceStatus, ApiCommand::changeSystemName}));
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
    EXPECT_EQ(count(QStringLiteral("vms_storage")), 0);
    // The row of the status change. The system name went to the bus without being logged.
    EXPECT_EQ(loggedRows().size(), 1u);
}

TEST_F(ServerQueryProcessorTest, NonPersistentCommandGoesToTheBusOnly)
{
    ApiSystemNameData name;
    name.systemName = QStringLiteral("system");
    WmTransaction<ApiSystemNameData> tran(ApiCommand::changeSystemName, name);
    Completion completion;
    // Shared with the handler, which runs on another thread and may be destroyed after the wait
    // below has ended.
    auto stamped = std::make_shared<WmTransaction<ApiSystemNameData>>();
    // Started directly instead of through update(), so that the handler itself can look at the bus
    // at the moment it runs.
    processor.processUpdateAsync(tran,
        [record = handler(completion), stamped, this](ErrorCode errorCode, const WmTransaction<ApiSystemNameData>& done)
        {
            // Sent before its handler runs, not stamped, nothing logged.
            EXPECT_EQ(bus->sent().size(), 1u);
            *stamped = done;
            // Last, because it wakes the waiting test thread, which reads `stamped` right
            // afterwards; a copy made after this call would race with that read.
            record(errorCode);
        });
    EXPECT_EQ(completion.code(), ErrorCode::ok);
    ASSERT_EQ(bus->sent().size(), 1u);
    EXPECT_TRUE(stamped->persistentInfo.isNull());
    EXPECT_TRUE(bus->sent()[0].envelope.persistentInfo.isNull());
    EXPECT_EQ(bus->sent()[0].params<ApiSystemNameData>().systemName, name.systemName);
    EXPECT_TRUE(loggedRows().empty());

    // A whole module list is one send.
    EXPECT_EQ(update(ApiCommand::moduleInfoList, ApiModuleDataList(3)), ErrorCode::ok);
    // One more than before: the three modules travel in a single transaction, unlike the storage
    // and camera lists, which are split.
    ASSERT_EQ(bus->sent().size(), 2u);
    EXPECT_EQ(bus->sent()[1].params<ApiModuleDataList>().size(), 3u);
}

TEST_F(ServerQueryProcessorTest, LocalTransactionsReachAliveClientsOnly)
{
    ApiResourceStatusData status;
    status.id = kServer;
    status.status = Wm::ResourceStatus::online;

    // No alive client: applied, not logged, not sent, and no sequence used.
    WmTransaction<ApiResourceStatusData> first(ApiCommand::setResourceStatus, status);
    first.isLocal = true;
    ASSERT_EQ(update(first), ErrorCode::ok);
    // Local means that the change is not logged or passed on to other servers; it is still written
    // to the database.
    EXPECT_EQ(read<ApiResourceStatusDataList>(kServer), ApiResourceStatusDataList{status});
    EXPECT_TRUE(loggedRows().empty());
    // Dropping the send matters here: an empty set of destinations means every peer, so with no
    // client alive the set of clients could not simply be passed on.
    EXPECT_TRUE(bus->sent().empty());
    EXPECT_EQ(localSequence(), 0);

    const QSet<WmUuid> clients{WmUuid::fromArbitraryData("client 1"), WmUuid::fromArbitraryData("client 2")};
    bus->setAliveClients(clients);
    WmTransaction<ApiResourceStatusData> second(ApiCommand::setResourceStatus, status);
    second.isLocal = true;
    ASSERT_EQ(update(second), ErrorCode::ok);
    ASSERT_EQ(bus->sent().size(), 1u);
    // Exactly the clients alive at that moment, instead of the empty set that an ordinary change
    // is sent with.
    EXPECT_EQ(bus->sent()[0].dstPeers, clients);
    EXPECT_TRUE(bus->sent()[0].envelope.isLocal);
}

TEST_F(ServerQueryProcessorTest, FailedCommitAnswers9AndSendsNothing)
{
    // The reference is checked when the transaction commits and not at the INSERT.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TABLE commit_guard (ref INTEGER REFERENCES vms_resource(id) DEFERRABLE INITIALLY DEFERRED)"),
        manager->db()));
    // Saving a camera now adds a reference to the row -1, which does not exist. Every statement of
    // the update succeeds and the commit itself fails, a later point of failure than a refused
    // INSERT.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TRIGGER break_commit AFTER INSERT ON vms_camera BEGIN INSERT INTO commit_guard VALUES (-1); END"),
        manager->db()));
    EXPECT_EQ(update(ApiCommand::saveCamera, camera(1)), ErrorCode::dbError);
    EXPECT_TRUE(bus->sent().empty());
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
    // By the time the commit failed the change had been stamped, so its sequence has to be taken
    // back.
    EXPECT_EQ(localSequence(), 0);

    // The next update is not held up by the failed one.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("DROP TRIGGER break_commit"), manager->db()));
    EXPECT_EQ(update(ApiCommand::saveCamera, camera(1)), ErrorCode::ok);
    // The sequence the failed attempt had used is handed out again, so the peers see no gap.
    EXPECT_EQ(localSequence(), 1);
}

TEST_F(ServerQueryProcessorTest, HandlerRunsOnceOnAPoolThreadAfterTheMutexIsReleased)
{
    struct Case
    {
        const char* name;
        std::function<void(const Completion&)> start;
    };
    // The ways an update can end: committed, rolled back, sent without the database, and refused
    // for want of a split. Each must report through the pool, also those that end early.
    const Case cases[] = {
        {"applied", [&](const Completion& c) {
            WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(1));
            processor.processUpdateAsync(tran, handler(c)); }},
        {"refused by a failing item", [&](const Completion& c) {
            refuseStorage(1);
            WmTransaction<ApiStorageDataList> tran(ApiCommand::saveStorages, {storage(1)});
            processor.processUpdateAsync(tran, handler(c)); }},
        {"bus only", [&](const Completion& c) {
            WmTransaction<ApiSystemNameData> tran(ApiCommand::changeSystemName);
            processor.processUpdateAsync(tran, handler(c)); }},
        {"list without a split", [&](const Completion& c) {
            WmTransaction<ApiCameraServerItemDataList> tran(ApiCommand::saveCamera);
            processor.processUpdateAsync(tran, handler(c)); }},
    };
    for (const Case& c: cases)
    {
        Completion completion;
        // Returns without waiting for the update; the handler writes into the state that the
        // completion shares with it.
        c.start(completion);
        ASSERT_TRUE(completion.wait()) << c.name;
        QThread::msleep(20); // a second call would come now
        // Held while the fields are read directly. calls() and code() lock the same mutex, which
        // is not recursive, so they must not be used below.
        std::lock_guard<std::mutex> lock(completion.state->mutex);
        EXPECT_EQ(completion.state->calls, 1) << c.name;
        EXPECT_NE(completion.state->thread, QThread::currentThread()) << c.name;
        EXPECT_TRUE(completion.state->inPoolTask) << c.name;
        // Tried by the handler while it ran. A handler may therefore start another update and wait
        // for it without blocking on the mutex of its own.
        EXPECT_TRUE(completion.state->updateMutexFree) << c.name;
    }
}

TEST_F(ServerQueryProcessorTest, ConcurrentUpdatesReachTheBusInSequenceOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    // Sized before the threads start and never resized. Every n belongs to one thread, so each
    // thread uses its own elements without a lock.
    std::vector<Completion> completions(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kPerThread; ++i)
                {
                    // Numbers the updates of all threads from 0 to 199 without a repeat: thread 2
                    // has 50 to 74. No two updates touch the same object, so none replaces
                    // another's log row.
                    const int n = t * kPerThread + i;
                    if (n % 5 == 0)
                    {
                        // Every fifth update is a list of two, to mix updates that take two
                        // sequences with those that take one. Adding 1000 keeps the second storage
                        // clear of all the n.
                        WmTransaction<ApiStorageDataList> tran(ApiCommand::saveStorages, {storage(n), storage(n + 1000)});
                        processor.processUpdateAsync(tran, handler(completions[n]));
                    }
                    else
                    {
                        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(n));
                        processor.processUpdateAsync(tran, handler(completions[n]));
                    }
                }
            });
    }
    // Joined threads have only started their updates; it is the wait in code() below that tells
    // when they are finished.
    for (std::thread& thread: threads)
        thread.join();
    for (const Completion& completion: completions)
        EXPECT_EQ(completion.code(), ErrorCode::ok);

    const auto sent = bus->sent();
    // 200 updates, of which 40 are lists that bring one transaction more: 240.
    const int expected = kThreads * kPerThread + kThreads * kPerThread / 5;
    ASSERT_EQ(int(sent.size()), expected);
    // The threads may finish in any order, but the bus must see 1 to 240 without a gap or a swap,
    // also across the two items of a list.
    for (int i = 0; i < expected; ++i)
        EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, i + 1);
    EXPECT_EQ(int(loggedRows().size()), expected);
}

TEST_F(ServerQueryProcessorTest, NothingStartsOnceThePoolIsGone)
{
    // As during shutdown: the pool is gone while callers may still hold the processor.
    pool.reset();
    Completion completion;
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(1));
    processor.processUpdateAsync(tran, handler(completion));
    // Answered at once, in this thread, as not started.
    ASSERT_EQ(completion.calls(), 1);
    EXPECT_EQ(completion.code(), ErrorCode::failure);
    EXPECT_EQ(completion.state->thread, QThread::currentThread());
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
    EXPECT_TRUE(bus->sent().empty());

    // Plain variables are enough, as the handler runs in this thread before processQueryAsync
    // returns.
    int calls = 0;
    ErrorCode code = ErrorCode::ok;
    processor.processQueryAsync<WmUuid, ApiCameraDataList>(ApiCommand::getCameras, WmUuid(),
        [&](ErrorCode errorCode, const ApiCameraDataList& cameras)
        {
            ++calls;
            code = errorCode;
            EXPECT_TRUE(cameras.empty());
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, ErrorCode::failure);
}

TEST_F(ServerQueryProcessorTest, CompletionRefusedByAStoppingPoolIsAnsweredWithTheUpdatesCode)
{
    // The pool stops while the update runs (during its bus send, after the commit).
    bus->onSend = [&](const test::SentTransaction&) { pool.reset(); };
    Completion completion;
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera(1));
    processor.processUpdateAsync(tran, handler(completion));
    // Answered, once, in the thread that committed it: the caller did not wait for it.
    ASSERT_TRUE(completion.wait());
    QThread::msleep(20); // a second call would come now
    EXPECT_EQ(completion.calls(), 1);
    // Not `failure`, as when nothing was started: the commit had taken place, and a caller told
    // otherwise might repeat a change that is already stored.
    EXPECT_EQ(completion.code(), ErrorCode::ok) << "the camera was saved";
    EXPECT_NE(completion.state->thread, QThread::currentThread());
    // The handler runs in the committing thread here, so the mutex has to be released before it is
    // called, just as when the pool runs it.
    EXPECT_TRUE(completion.state->updateMutexFree);
    // The pool went away after the commit, so the camera stays saved.
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);
}

TEST_F(ServerQueryProcessorTest, ReadsRunOnThePoolAndHandOverTheirResult)
{
    const size_t loggedBefore = loggedRows().size();
    ASSERT_EQ(update(ApiCommand::saveCamera, camera(1)), ErrorCode::ok);
    ApiUserData user;
    user.id = WmUuid::fromArbitraryData("user");
    user.name = QStringLiteral("user");
    user.hash = "md5$salt$hash";
    ASSERT_EQ(update(ApiCommand::saveUser, user), ErrorCode::ok);

    // The input is the parent's id: this server has the one camera, and another id gives an empty
    // list without an error.
    const auto cameras = query<ApiCameraDataList>(ApiCommand::getCameras, kServer);
    EXPECT_EQ(cameras.first, ErrorCode::ok);
    EXPECT_EQ(cameras.second, ApiCameraDataList{camera(1)});
    EXPECT_TRUE(query<ApiCameraDataList>(ApiCommand::getCameras, WmUuid::fromArbitraryData("other")).second.empty());

    // Without input (REST) every user is read; with an id, that user.
    const auto all = query<ApiUserDataList>(ApiCommand::getUsers, nullptr);
    EXPECT_EQ(all.first, ErrorCode::ok);
    // Compared with the table and not with a fixed number, because a new database already holds a
    // user; the check below expects at least that one and the one saved here.
    EXPECT_EQ(all.second.size(), size_t(scalar(QStringLiteral("SELECT count(*) FROM auth_user")).toInt()));
    EXPECT_GE(all.second.size(), 2u);
    EXPECT_EQ(query<ApiUserDataList>(ApiCommand::getUsers, user.id).second.size(), 1u);

    const auto time = query<ApiTimeData>(ApiCommand::getCurrentTime, nullptr);
    EXPECT_EQ(time.first, ErrorCode::ok);
    EXPECT_GT(time.second.value, 0);

    const auto logged = query<ApiTransactionDataList>(ApiCommand::getTransactionLog, nullptr);
    EXPECT_EQ(logged.first, ErrorCode::ok);
    // The two saves of this test, added to whatever the log held at the start.
    EXPECT_EQ(logged.second.size(), loggedBefore + 2);
}

TEST_F(ServerQueryProcessorTest, FailedReadAnswers9WithAnEmptyResultOnAPoolThread)
{
    ASSERT_EQ(update(ApiCommand::saveCamera, camera(1)), ErrorCode::ok);
    // The read finds its table missing, so the failure comes from running the query and not from
    // its input.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("ALTER TABLE vms_camera RENAME TO vms_camera_gone"),
        manager->db()));
    QThread* thread = nullptr;
    std::atomic<bool> done{false};
    ErrorCode code = ErrorCode::ok;
    // Starts at 1, so that the 0 expected below can only come from the handler.
    size_t size = 1;
    processor.processQueryAsync<WmUuid, ApiCameraDataList>(ApiCommand::getCameras, WmUuid(),
        [&](ErrorCode errorCode, const ApiCameraDataList& cameras)
        {
            code = errorCode;
            size = cameras.size();
            thread = QThread::currentThread();
            // Set last. The atomic store makes the plain variables written before it visible to
            // the test thread once that reads `done`.
            done = true;
        });
    // Waits for the read and for its handler, which runs in the same pool. The handler holds
    // references to the local variables, so the test must not return earlier.
    pool->waitForDone();
    ASSERT_TRUE(done);
    EXPECT_EQ(code, ErrorCode::dbError);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(thread, QThread::currentThread());
}

TEST_F(ServerQueryProcessorTest, ConcurrentReadsAllComplete)
{
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(update(ApiCommand::saveCamera, camera(i)), ErrorCode::ok);
    std::atomic<int> done{0};
    // The handlers run on several threads, so errors are counted in an atomic and judged once all
    // are done.
    std::atomic<int> wrong{0};
    for (int i = 0; i < 40; ++i)
    {
        processor.processQueryAsync<WmUuid, ApiCameraDataList>(ApiCommand::getCameras, kServer,
            [&](ErrorCode errorCode, const ApiCameraDataList& cameras)
            {
                if (errorCode != ErrorCode::ok || cameras.size() != 3)
                    ++wrong;
                ++done;
            });
    }
    // After this no handler can still refer to the counters above, and all 40 must have reported.
    pool->waitForDone();
    EXPECT_EQ(done, 40);
    EXPECT_EQ(wrong, 0);
}

TEST_F(ServerQueryProcessorTest, DumpAndRestoreGoThroughTheProcessor)
{
    ASSERT_EQ(update(ApiCommand::saveCamera, camera(1)), ErrorCode::ok);
    const auto dump = query<ApiDatabaseDumpData>(ApiCommand::dumpDatabase, nullptr);
    ASSERT_EQ(dump.first, ErrorCode::ok);
    // The text every SQLite 3 file begins with, so the dump is the database file itself and not an
    // export.
    EXPECT_TRUE(dump.second.data.startsWith("SQLite format 3"));
    // The database is open again after the read.
    EXPECT_EQ(query<ApiCameraDataList>(ApiCommand::getCameras, kServer).second, ApiCameraDataList{camera(1)});

    // Bytes that are no database: refused, nothing sent, no image left, changes still taken.
    ApiDatabaseDumpData junk;
    junk.data = "not a database";
    const size_t sentBeforeJunk = bus->sent().size();
    EXPECT_EQ(update(ApiCommand::restoreDatabase, junk), ErrorCode::dbError);
    // The image a restore leaves beside the database for the next start. One made from bad bytes
    // must not stay there.
    EXPECT_FALSE(QFile::exists(dbFile() + QStringLiteral(".backup")));
    EXPECT_EQ(bus->sent().size(), sentBeforeJunk);
    // A successful restore closes this gate, but a refused one must leave the server able to take
    // changes.
    EXPECT_TRUE(manager->changeGate().isOpen());

    // A restore is checked by the gate only: no log test and no log row, even though it
    // is not local and carries a stamp the log already holds; it is sent like any change.
    const auto rowsBefore = loggedRows();
    const size_t sentBefore = bus->sent().size();
    WmTransaction<ApiDatabaseDumpData> restore(ApiCommand::restoreDatabase, dump.second);
    restore.persistentInfo.dbID = manager->getID();
    // The sequence the camera's save has used. Any ordinary change with this stamp would be
    // answered as already contained in the log.
    restore.persistentInfo.sequence = 1;
    restore.persistentInfo.timestamp = 1;
    ASSERT_EQ(update(restore), ErrorCode::ok);
    EXPECT_TRUE(QFile::exists(dbFile() + QStringLiteral(".backup")));
    // Compared as a whole: the restore neither adds a row nor replaces one.
    EXPECT_EQ(loggedRows(), rowsBefore);
    ASSERT_EQ(bus->sent().size(), sentBefore + 1);
    EXPECT_EQ(bus->sent().back().envelope.command, ApiCommand::restoreDatabase);
}

// The next start replaces the file with the image: a change committed now would be
// answered and then lost, so every persistent change is refused until the restart.
TEST_F(ServerQueryProcessorTest, ChangesAfterARestoreAreRefusedUntilTheRestart)
{
    ASSERT_EQ(update(ApiCommand::saveCamera, camera(1)), ErrorCode::ok);
    const auto dump = query<ApiDatabaseDumpData>(ApiCommand::dumpDatabase, nullptr);
    ASSERT_EQ(dump.first, ErrorCode::ok);
    ASSERT_EQ(update(ApiCommand::restoreDatabase, dump.second), ErrorCode::ok);
    // Closed by the restore itself, before any other change is tried, and with a reason that can
    // be shown.
    EXPECT_FALSE(manager->changeGate().isOpen());
    EXPECT_FALSE(manager->changeGate().reason().isEmpty());

    const auto rowsBefore = loggedRows();
    const size_t sentBefore = bus->sent().size();
    ApiCameraData renamed = camera(1);
    renamed.name = QStringLiteral("renamed");
    // The three kinds of change that could get lost: one to an object in the database, a new
    // object, and a second restore.
    EXPECT_EQ(update(ApiCommand::saveCamera, renamed), ErrorCode::unavailable);
    EXPECT_EQ(update(ApiCommand::saveCamera, camera(2)), ErrorCode::unavailable);
    EXPECT_EQ(update(ApiCommand::restoreDatabase, dump.second), ErrorCode::unavailable);
    EXPECT_EQ(loggedRows(), rowsBefore);
    EXPECT_EQ(bus->sent().size(), sentBefore);
    // Reads go on, on the data as they were.
    EXPECT_EQ(query<ApiCameraDataList>(ApiCommand::getCameras, kServer).second, ApiCameraDataList{camera(1)});
}

TEST_F(ServerQueryProcessorTest, ChangesOfOneObjectShareOneLogRow)
{
    ApiStoredFileData file;
    file.path = QStringLiteral("sounds/one.wav");
    file.data = "RIFF";
    ApiDiscoveryData entry;
    entry.id = kServer;
    entry.url = QStringLiteral("http://127.0.0.1:7001");
    ApiCameraServerItemData item;
    item.cameraUniqueId = QStringLiteral("physical");
    item.serverGuid = kServer;
    item.timestamp = 1234;
    // Two tags without a name yet; the case that uses them copies the list and names them.
    const ApiCameraBookmarkTagDataList tags{{}, {}};

    struct Case
    {
        const char* name;
        std::function<void()> run;   // the changes of one object, oldest first
        // The command that must be left in the object's single row after all its changes.
        ApiCommand::Value last;
    };
    // Adding and removing use different commands, and for the stored file also different
    // parameters: the removal carries only the path. They must still be recognised as changes of
    // the same object.
    const Case cases[] = {
        {"stored file", [&] {
            ASSERT_EQ(update(ApiCommand::addStoredFile, file), ErrorCode::ok);
            ASSERT_EQ(update(ApiCommand::updateStoredFile, file), ErrorCode::ok);
            ASSERT_EQ(update(ApiCommand::removeStoredFile, ApiStoredFilePath(file.path)), ErrorCode::ok); },
            ApiCommand::removeStoredFile},
        {"discovery entry", [&] {
            ASSERT_EQ(update(ApiCommand::addDiscoveryInformation, entry), ErrorCode::ok);
            ASSERT_EQ(update(ApiCommand::removeDiscoveryInformation, entry), ErrorCode::ok); },
            ApiCommand::removeDiscoveryInformation},
        {"history item", [&] {
            ASSERT_EQ(update(ApiCommand::addCameraHistoryItem, item), ErrorCode::ok);
            ASSERT_EQ(update(ApiCommand::removeCameraHistoryItem, item), ErrorCode::ok); },
            ApiCommand::removeCameraHistoryItem},
        {"bookmark tags", [&] {
            ApiCameraBookmarkTagDataList named = tags;
            named[0].name = QStringLiteral("door");
            named[1].name = QStringLiteral("night");
            // Both tags travel in one transaction, so it is the list that counts as the object and
            // gets one row, not each tag.
            ASSERT_EQ(update(ApiCommand::addCameraBookmarkTags, named), ErrorCode::ok);
            ASSERT_EQ(update(ApiCommand::removeCameraBookmarkTags, named), ErrorCode::ok); },
            ApiCommand::removeCameraBookmarkTags},
    };
    for (const Case& c: cases)
    {
        const auto before = loggedRows();
        c.run();
        const auto after = loggedRows();
        // Three changes of the stored file, or two of the others, grow the log by one row. Two
        // rows would mean that the later change did not replace the earlier one.
        EXPECT_EQ(after.size(), before.size() + 1) << c.name;
        // The rows come in sequence order, so the last one is the newest change.
        EXPECT_EQ(after.back().first, c.last) << c.name;
    }
}

// The change checks hold on the local road too: a list stops at its refused item, the null
// id answers 2 and a resource of another kind 1, and nothing is logged or sent.
TEST_F(ServerQueryProcessorTest, RefusedChangesAnswerTheirCodeAndSendNothing)
{
    // An id that is in use by a user, for the changes that treat it as a storage.
    const WmUuid admin = builtInAdminId();
    ApiStorageData overAdmin = storage(2);
    overAdmin.id = admin;
    ApiCameraData nameless = camera(1);
    nameless.id = WmUuid();

    // The valid storage stands first, so that it has been applied when the second one is refused
    // and must be rolled back with it.
    WmTransaction<ApiStorageDataList> list(ApiCommand::saveStorages, {storage(1), overAdmin});
    EXPECT_EQ(update(list), ErrorCode::conflict);
    WmTransaction<ApiCameraData> null(ApiCommand::saveCamera, nameless);
    EXPECT_EQ(update(null), ErrorCode::ioError);
    // Unlike an unknown id, which a removal accepts and logs, the null id is an error.
    WmTransaction<ApiIdData> removeNull(ApiCommand::removeResource, ApiIdData(WmUuid()));
    EXPECT_EQ(update(removeNull), ErrorCode::ioError);
    WmTransaction<ApiIdData> removeAdmin(ApiCommand::removeStorage, ApiIdData(admin));
    EXPECT_EQ(update(removeAdmin), ErrorCode::conflict);

    EXPECT_TRUE(read<ApiStorageDataList>(kServer).empty());
    EXPECT_TRUE(read<ApiCameraDataList>(WmUuid()).empty());
    // Neither the save over it nor the removal as a storage has harmed the user.
    EXPECT_EQ(1u, read<ApiUserDataList>(admin).size());
    EXPECT_TRUE(loggedRows().empty());
    EXPECT_TRUE(bus->sent().empty());
    EXPECT_EQ(localSequence(), 0);
}

TEST_F(ServerQueryProcessorTest, AnUpdateWithoutANextSequenceFailsAndChangesNothing)
{
    // The local sequence at its largest: the update is refused before it is applied, rather
    // than logged under a sequence that wrapped to one the peers already hold.
    QSqlQuery query(manager->db());
    // Replaces the row of the local peer and database if there is one. The values are bound in the
    // order peer, database, sequence.
    ASSERT_TRUE(query.prepare(QStringLiteral("INSERT OR REPLACE INTO transaction_sequence VALUES (?, ?, ?)")));
    query.addBindValue(localPeer().toRfc4122());
    query.addBindValue(manager->getID().toRfc4122());
    // 2147483647, the last value the 32-bit sequence can hold, so there is no next one.
    query.addBindValue(std::numeric_limits<qint32>::max());
    ASSERT_TRUE(query.exec());
    // The sequence table is read at the start, so the value written above takes effect only after
    // reopening.
    ASSERT_TRUE(reopen());

    EXPECT_EQ(update(ApiCommand::saveCamera, camera(1)), ErrorCode::failure);
    EXPECT_TRUE(read<ApiCameraDataList>(kServer).empty());
    EXPECT_TRUE(loggedRows().empty());
    EXPECT_TRUE(bus->sent().empty());
}
