// The managers over a server's own database: each kind's operation table (see
// support/manager_cases.h) run through the connection's manager interfaces over the
// server query processor, with the handler's value, the log rows, what reaches the bus,
// and the signals that a second connection's dispatcher emits for what was sent; then
// the edges: new ids on the caller's objects, request ids, failed reads, a bus-less send.
#include "support/notification_test_support.h"
#include "query/query_processor_fixture.h"
#include "support/manager_cases.h"

#include "transaction/command_params.h"

#include "common/resource/wm_business_event_rule.h"

#include <gtest/gtest.h>

#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <type_traits>

namespace test {
namespace {

using namespace ec2;

// The managers exactly as a server's direct connection holds them.
class ServerConnection: public BaseEc2Connection<ServerQueryProcessor>
{
public:
    ServerConnection(ServerQueryProcessor* processor, const ResourceContext& context):
        BaseEc2Connection(processor, context)
    {
    }

    WmConnectionInfo connectionInfo() const override { return WmConnectionInfo(); }
    QString authInfo() const override { return QString(); }
};

class DirectManagersTest: public QueryProcessorTest
{
protected:
    void SetUp() override
    {
        QueryProcessorTest::SetUp();
        bus->setAliveClients({ids::client});
        connection = std::make_unique<ServerConnection>(&processor, host.context());
        peer = std::make_unique<TestConnection>(&idle, peerHost.context());
        recorder = std::make_unique<SignalRecorder>(peer.get());
        // A new system's rules, as the server starts with them.
        ApiResetBusinessRuleData reset;
        fromResourceListToApi(WmBusinessEventRule::getDefaultRules(), reset.defaultRules);
        ASSERT_EQ(ErrorCode::ok, update(ApiCommand::resetBusinessRules, reset));
        useResourceTypes(query<ApiResourceTypeDataList>(ApiCommand::getResourceTypes, nullptr).second);
    }

    void TearDown() override
    {
        recorder.reset();
        peer.reset();
        connection.reset();
        QueryProcessorTest::TearDown();
    }

    std::vector<std::pair<QString, qint32>> logRows()
    {
        std::vector<std::pair<QString, qint32>> rows;
        for (const auto& [command, sequence]: loggedRows())
            rows.emplace_back(ApiCommand::toString(command), sequence);
        return rows;
    }

    // Hands each send to the second connection's dispatcher as its bus would.
    QStringList deliver(const std::vector<SentTransaction>& sent)
    {
        for (const SentTransaction& one: sent)
        {
            visitCommandParams(one.envelope.command,
                [&](auto tag)
                {
                    using Params = typename decltype(tag)::type;
                    bool ok = false;
                    const auto tran = WmUbjson::deserialized(one.ubjson, WmTransaction<Params>(), &ok);
                    EXPECT_TRUE(ok) << ApiCommand::toString(one.envelope.command).toStdString();
                    deliverOne(tran, 0);
                });
        }
        QStringList emitted = recorder->take();
        emitted.sort();
        return emitted;
    }

    // A record type that the dispatcher serves, and one that it does not.
    template<class Params>
    auto deliverOne(const WmTransaction<Params>& tran, int)
        -> decltype(std::declval<ECConnectionNotificationManager&>().triggerNotification(tran), void())
    {
        peer->notificationManager()->triggerNotification(tran);
    }
    template<class Params>
    void deliverOne(const WmTransaction<Params>&, long) {}

    TestHost host;
    TestHost peerHost;
    IdleQueryProcessor idle;
    std::unique_ptr<ServerConnection> connection;
    std::unique_ptr<TestConnection> peer;
    std::unique_ptr<SignalRecorder> recorder;
};

class KindTest: public DirectManagersTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(KindTest, everyOperationOfTheKind)
{
    std::vector<ManagerCall> calls;
    int lastRequestId = 0;
    for (const ManagerCase& kase: managerCases(QString::fromStdString(GetParam())))
    {
        SCOPED_TRACE(kase.name.toStdString());
        const qint32 logBefore = lastSequence(logRows());
        const size_t sentBefore = bus->sent().size();

        ASSERT_NO_FATAL_FAILURE(callAndCheckAnswer(kase, *connection, &calls, &lastRequestId));

        EXPECT_EQ(text(kase.logged), text(rowsAfter(logRows(), logBefore)));
        const std::vector<SentTransaction> all = bus->sent();
        const std::vector<SentTransaction> sent(all.begin() + sentBefore, all.end());
        QStringList sentTexts;
        for (const SentTransaction& one: sent)
            sentTexts.append(sentText(one.envelope.command, one.dstPeers));
        sentTexts.sort();
        EXPECT_EQ(text(kase.sent), text(sentTexts));
        EXPECT_EQ(text(kase.emitted), text(deliver(sent)));
    }
    pool.reset(); // every handler posted has run
    for (const ManagerCall& call: calls)
        EXPECT_LE(call.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Managers, KindTest, ::testing::ValuesIn(managerKinds()),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// --- edges -------------------------------------------------------------------------------------

TEST_F(DirectManagersTest, savesWithoutIdGiveTheCallersObjectsNewIds)
{
    const auto user = WmUserResourcePtr::create();
    ApiUserData userData;
    userData.name = QStringLiteral("viewer");
    user->setRecord(userData);
    user->setPassword(QStringLiteral("viewer-secret"));
    user->generateHash(); // a user without credentials is not stored
    ManagerCall userCall;
    connection->getUserManager()->save(user, userCall.two<WmUserResourceList>());
    EXPECT_FALSE(user->getId().isNull()); // before the handler ran
    ASSERT_TRUE(userCall.wait());
    EXPECT_EQ(ErrorCode::ok, userCall.code());

    const auto videowall = WmVideoWallResourcePtr::create();
    connection->getVideowallManager()->save(videowall, impl::makeHandler<WmVideoWallResourceList>(
        [](int, ErrorCode, const WmVideoWallResourceList&) {}));
    EXPECT_FALSE(videowall->getId().isNull());

    const auto rule = WmBusinessEventRulePtr::create();
    connection->getBusinessEventManager()->save(rule, impl::makeHandler<WmBusinessEventRulePtr>(
        [](int, ErrorCode, const WmBusinessEventRulePtr&) {}));
    EXPECT_FALSE(rule->id().isNull());

    const auto fresh = WmLayoutResourcePtr::create(nullptr);
    const auto kept = WmLayoutResourcePtr::create(nullptr);
    ApiLayoutData keptData;
    keptData.id = ids::layout2;
    kept->setRecord(keptData);
    ManagerCall layoutCall;
    connection->getLayoutManager()->save({fresh, kept}, layoutCall.one());
    EXPECT_FALSE(fresh->getId().isNull());
    EXPECT_EQ(ids::layout2, kept->getId());
    ASSERT_TRUE(layoutCall.wait());

    // What was stored carries the new ids.
    const auto users = query<ApiUserDataList>(ApiCommand::getUsers, WmUuid());
    EXPECT_TRUE(std::any_of(users.second.begin(), users.second.end(),
        [&](const ApiUserData& u) { return u.id == user->getId(); }));
    const auto layouts = query<ApiLayoutDataList>(ApiCommand::getLayouts, nullptr);
    ASSERT_EQ(2u, layouts.second.size());
    const auto walls = query<ApiVideowallDataList>(ApiCommand::getVideowalls, nullptr);
    ASSERT_EQ(1u, walls.second.size());
    EXPECT_EQ(videowall->getId(), walls.second.front().id);
    const auto sent = bus->sent();
    EXPECT_EQ(rule->id(), sent[sent.size() - 3].params<ApiBusinessRuleData>().id);
}

// What a manager hands its query processor, without running it.
struct HandedOver
{
    std::vector<WmUuid> ids;

    template<class T, class Handler>
    void processUpdateAsync(WmTransaction<T>& tran, Handler handler)
    {
        if constexpr (std::is_base_of_v<ApiIdData, T>)
            ids.push_back(tran.params.id);
        handler(ErrorCode::ok);
    }
    template<class In, class Out, class Handler>
    void processQueryAsync(ApiCommand::Value, In, Handler handler) { handler(ErrorCode::ok, Out{}); }
};

TEST_F(DirectManagersTest, aServerOrCameraWithoutIdIsHandedOnAsItIs)
{
    HandedOver processor;
    WmStreamHubManager<HandedOver> servers(&processor, host.context());
    WmCameraManager<HandedOver> cameras(&processor, host.context());
    const auto server = WmStreamHubResourcePtr::create(nullptr);
    WmStreamHubResourcePtr echoed;
    servers.save(server, impl::makeHandler<WmStreamHubResourcePtr>(
        [&](int, ErrorCode, const WmStreamHubResourcePtr& value) { echoed = value; }));
    cameras.addCamera(WmVirtualCameraResourcePtr::create(), impl::makeHandler<WmVirtualCameraResourceList>(
        [](int, ErrorCode, const WmVirtualCameraResourceList&) {}));
    EXPECT_EQ((std::vector<WmUuid>{WmUuid(), WmUuid()}), processor.ids);
    EXPECT_TRUE(server->getId().isNull());
    EXPECT_EQ(server, echoed); // the very object passed in

    // This server's database refuses a record without an id; the caller still hears, with the object.
    ManagerCall call;
    connection->getStreamHubManager()->save(server, call.two<WmStreamHubResourcePtr>());
    ASSERT_TRUE(call.wait());
    EXPECT_NE(ErrorCode::ok, call.code());
    EXPECT_TRUE(bus->sent().empty() || bus->sent().back().envelope.command != ApiCommand::saveStreamHub);
}

TEST_F(DirectManagersTest, addCameraEchoesTheCameraObjectItself)
{
    const auto camera = WmVirtualCameraResourcePtr::create();
    ApiCameraData data;
    data.id = ids::camera1;
    camera->setRecord(data);
    WmVirtualCameraResourceList echoed;
    std::promise<void> done;
    connection->getCameraManager()->addCamera(camera, impl::makeHandler<WmVirtualCameraResourceList>(
        [&](int, ErrorCode, const WmVirtualCameraResourceList& value) { echoed = value; done.set_value(); }));
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(30)));
    ASSERT_EQ(1, echoed.size());
    EXPECT_EQ(camera, echoed.front());
}

TEST_F(DirectManagersTest, theModuleListDropsAddressesAndMarksEveryModuleAlive)
{
    WmModuleInformationWithAddresses module;
    module.id = ids::peer;
    module.port = 7001;
    module.remoteAddresses = {QStringLiteral("127.0.0.2")};
    const auto list = WmMiscManager<ServerQueryProcessor>::prepareTransaction(QList<WmModuleInformationWithAddresses>{module});
    EXPECT_TRUE(list.isLocal);
    ASSERT_EQ(1u, list.params.size());
    EXPECT_TRUE(list.params.front().isAlive);
    EXPECT_TRUE(list.params.front().moduleInformation.remoteAddresses.empty());
    EXPECT_EQ(7001, list.params.front().moduleInformation.port);

    const auto one = WmMiscManager<ServerQueryProcessor>::prepareTransaction(module, false);
    EXPECT_TRUE(one.isLocal);
    EXPECT_FALSE(one.params.isAlive);
    EXPECT_EQ(module.remoteAddresses, one.params.moduleInformation.remoteAddresses);

    const auto empty = WmMiscManager<ServerQueryProcessor>::prepareTransaction(QList<WmModuleInformationWithAddresses>());
    EXPECT_TRUE(empty.isLocal);
    EXPECT_EQ(ApiCommand::moduleInfoList, empty.command);
}

TEST_F(DirectManagersTest, aChangeIsTheLocalModulesUnstampedTransaction)
{
    const auto tran = WmCameraManager<ServerQueryProcessor>::prepareTransaction(ApiCommand::removeCamera, ids::camera1);
    EXPECT_EQ(WmCommonModule::instance()->moduleGUID(), tran.peerID);
    EXPECT_TRUE(tran.persistentInfo.dbID.isNull());
    EXPECT_EQ(0, tran.persistentInfo.sequence);
    EXPECT_FALSE(tran.isLocal);
    EXPECT_EQ(ids::camera1, tran.params.id);
}

TEST_F(DirectManagersTest, aFailedReadHandsOverNothing)
{
    // Reads are refused once the pool has gone: the handler still hears, with 1 and nothing.
    pool.reset();
    ManagerCall call;
    connection->getCameraManager()->getBookmarkTags(call.two<QStringList>());
    ASSERT_TRUE(call.wait());
    EXPECT_EQ(ErrorCode::failure, call.code());
    EXPECT_EQ(QString(), call.result());
}

TEST_F(DirectManagersTest, straightToTheBusWithoutABusStillAnswersZero)
{
    bus.reset();
    ManagerCall call;
    connection->getUpdatesManager()->installUpdate("u1", {ids::peer}, call.one());
    ASSERT_TRUE(call.wait());
    EXPECT_EQ(ErrorCode::ok, call.code());
}

TEST_F(DirectManagersTest, twoCallsTakeRisingRequestIdsAndEachHandlerHearsItsOwn)
{
    ManagerCall first;
    ManagerCall second;
    const int firstId = connection->getLayoutManager()->getLayouts(first.two<WmLayoutResourceList>());
    const int secondId = connection->getLayoutManager()->remove(ids::layout1, second.one());
    EXPECT_GT(secondId, firstId);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(firstId, first.requestId());
    EXPECT_EQ(secondId, second.requestId());
}

TEST(TimeManagerTest, everyTimeManagerRelaysTheProcesssClock)
{
    TimeSynchronizationManager timeSynchronization{int(Wm::PeerType::server)};
    IdleQueryProcessor idle;
    WmTimeManager<IdleQueryProcessor> first(&idle);
    WmTimeManager<IdleQueryProcessor> second(&idle);
    std::vector<qint64> relayed;
    QObject::connect(&first, &AbstractTimeManager::timeChanged, [&](qint64 time) { relayed.push_back(time); });
    QObject::connect(&second, &AbstractTimeManager::timeChanged, [&](qint64 time) { relayed.push_back(time); });
    emit timeSynchronization.timeChanged(42);
    EXPECT_EQ((std::vector<qint64>{42, 42}), relayed); // in this thread, before the emission returned
}

TEST(TimeManagerTest, relaysPeerTimesAndTheCallForAPrimaryServerAndResyncsAtOnce)
{
    TimeSynchronizationManager timeSynchronization{int(Wm::PeerType::desktopClient)};
    timeSynchronization.start();
    IdleQueryProcessor idle;
    WmTimeManager<IdleQueryProcessor> manager(&idle);
    std::vector<QString> heard;
    QObject::connect(&manager, &AbstractTimeManager::timeChanged, [&](qint64) { heard.push_back("time"); });
    QObject::connect(&manager, &AbstractTimeManager::peerTimeChanged,
        [&](const WmUuid&, qint64, qint64 peerTime) { heard.push_back(QString("peer %1").arg(peerTime)); });
    QObject::connect(&manager, &AbstractTimeManager::timeServerSelectionRequired, [&] { heard.push_back("select"); });

    WmTransaction<ApiPeerSystemTimeData> report(ApiCommand::broadcastPeerSystemTime);
    report.params.peerID = WmUuid::createUuid();
    report.params.systemTime = 1234;
    timeSynchronization.peerSystemTimeReceived(report);
    emit timeSynchronization.primaryTimeServerSelectionRequired();
    manager.forceTimeResync(); // forgets the peers' times, and says so before it returns
    EXPECT_EQ((std::vector<QString>{"peer 1234", "select", "time"}), heard);
    EXPECT_TRUE(manager.getPeerTimeInfoList().isEmpty());

    timeSynchronization.peerSystemTimeReceived(report);
    const WmPeerTimeInfoList peers = manager.getPeerTimeInfoList();
    ASSERT_EQ(1, peers.size());
    EXPECT_EQ(report.params.peerID, peers[0].peerId);
    timeSynchronization.pleaseStop();
}

// A relayed emission running in another thread ends before the manager's memory goes.
TEST(TimeManagerTest, destructionWaitsForARelayedEmissionInProgress)
{
    TimeSynchronizationManager timeSynchronization{int(Wm::PeerType::desktopClient)};
    IdleQueryProcessor idle;
    auto manager = std::make_unique<WmTimeManager<IdleQueryProcessor>>(&idle);
    std::atomic<bool> inSlot{false};
    std::atomic<bool> slotDone{false};
    QObject::connect(manager.get(), &AbstractTimeManager::timeChanged, [&](qint64)
        {
            inSlot = true;
            QThread::msleep(300);
            slotDone = true;
        });
    std::thread emitter([&] { timeSynchronization.forceTimeResync(); });
    while (!inSlot)
        QThread::msleep(1);
    manager.reset();
    EXPECT_TRUE(slotDone);
    emitter.join();
}

} // namespace
} // namespace test
