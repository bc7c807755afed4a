// The notification dispatch table: every record type and command reaches its manager's
// signal (or none), list elements in order, conversions through the host's factory.
#include "support/notification_test_support.h"

#include "common/host/wm_module_finder.h"

#include <gtest/gtest.h>

#include <functional>

namespace test {
namespace {

using namespace ec2;

// Three ids that differ in every group, so a signal carrying the wrong object or the wrong order
// shows up in the text.
const WmUuid kA = WmUuid::fromString(QStringLiteral("{aaaaaaaa-0000-4000-8000-000000000001}"));
const WmUuid kB = WmUuid::fromString(QStringLiteral("{bbbbbbbb-0000-4000-8000-000000000002}"));
const WmUuid kC = WmUuid::fromString(QStringLiteral("{cccccccc-0000-4000-8000-000000000003}"));

QString str(const WmUuid& id) { return id.toString(); }

// The record type is deduced from the argument while the command is passed separately. Nothing
// ties the two together, which lets the table pair a record with a command that does not belong to
// it.
template<class T>
WmTransaction<T> tran(ApiCommand::Value command, const T& params)
{
    return WmTransaction<T>(command, params);
}

// The type id is a parameter because the host's factory decides by it whether a camera can be
// made: kCameraTypeId works, while kUnknownTypeId and kStorageTypeId lead to no signal.
ApiCameraData camera(const WmUuid& id, const WmUuid& typeId)
{
    ApiCameraData data;
    data.id = id;
    data.typeId = typeId;
    data.name = QStringLiteral("camera");
    return data;
}

// All other fields keep their defaults, which is enough for rows whose expected line shows only
// the id.
template<class T> T withId(const WmUuid& id) { T data; data.id = id; return data; }

// Only cameraUniqueId appears in the expected lines, as "mac-01"; the server id and timestamp are
// not checked by this table.
ApiCameraServerItemData historyItem()
{
    ApiCameraServerItemData item;
    item.cameraUniqueId = QStringLiteral("mac-01");
    item.serverGuid = kA;
    item.timestamp = 1000;
    return item;
}

// The owner is always kA and is not part of the expected text, which has the form name=value. An
// empty value therefore reads "a=", as in the removal row.
ApiResourceParamWithRefData param(const QString& name, const QString& value)
{
    ApiResourceParamWithRefData data;
    data.resourceId = kA;
    data.name = name;
    data.value = value;
    return data;
}

ApiDiscoveryData discovery(const QString& url)
{
    ApiDiscoveryData data;
    data.id = kA;
    data.url = url;
    return data;
}

// One row of the table. An empty expected list is a real expectation: the transaction must pass
// without any recorded signal.
struct DispatchCase
{
    const char* name;
    // Each row uses a different transaction type, so the typed call is hidden behind one common
    // signature and the rows can share a vector.
    std::function<void(ECConnectionNotificationManager*)> trigger;
    QStringList expected;
};

// Captures by value because the lambdas run after dispatchCases has returned and its local records
// are gone. The preprocessor splits arguments at commas that are not inside parentheses, so a
// braced list of two or more elements needs an extra pair around it, as in
// (ApiIdDataList{ApiIdData(kA), ApiIdData(kB)}). A one-element list has no such comma and can go
// without.
#define NOTIFY(command, params) [=](ECConnectionNotificationManager* d) { d->triggerNotification(tran(ApiCommand::command, params)); }

// Builds the records that need more than an id, then the rows that use them. Field values are
// chosen to be told apart in the output, so changing one here means changing the matching expected
// line as well.
std::vector<DispatchCase> dispatchCases()
{
    ApiStorageData storage = withId<ApiStorageData>(kB);
    // Parent and storage have different ids, so the expected line with kB proves that the signal
    // carries the storage itself and not its server.
    storage.parentId = kA;
    ApiCameraAttributesData cameraAttributes;
    cameraAttributes.cameraID = kA;
    ApiStreamHubUserAttributesData serverAttributes;
    serverAttributes.serverID = kB;
    ApiResetBusinessRuleData reset;
    // Two rules, because the reset is reported as one signal with a count: "rule.businessRuleReset
    // 2".
    reset.defaultRules = {withId<ApiBusinessRuleData>(kA), withId<ApiBusinessRuleData>(kB)};
    ApiStoredFileData file;
    file.path = QStringLiteral("sounds/bell.wav");
    ApiUpdateUploadData chunk;
    chunk.updateId = QStringLiteral("u1");
    // Five bytes at offset 10 are reported as "5@10", size first and offset second.
    chunk.data = "12345";
    chunk.offset = 10;
    ApiUpdateUploadResponceData progress;
    progress.id = kB;
    progress.updateId = QStringLiteral("u1");
    progress.progress = 42;
    ApiUpdateInstallData install;
    install.updateId = QStringLiteral("u1");
    ApiModuleData module;
    module.moduleInformation.id = kC;
    module.isAlive = true;
    ApiSystemNameData systemName;
    systemName.systemName = QStringLiteral("site");
    // The two times differ (5 and 6), so swapping them on the way to the signal would turn "site 5
    // 6" into "site 6 5" and fail the row.
    systemName.systemIdentityTime = 5;
    systemName.transactionLogTime = 6;
    ApiRuntimeData runtime;
    runtime.version = 7;
    ApiReverseConnectionData reverse;
    reverse.socketCount = 3;
    ApiVideowallControlMessageData control;
    control.command = 9;
    ApiResourceStatusData status;
    status.id = kA;
    status.status = Wm::ResourceStatus::online;
    // Two tags are used to show that a tag list travels as one signal, "door,car", and not as one
    // signal per tag.
    ApiCameraBookmarkTagData tag1;
    tag1.name = QStringLiteral("door");
    ApiCameraBookmarkTagData tag2;
    tag2.name = QStringLiteral("car");

    // Record type and command both count: removeResource with an ApiIdData signals a removal, but
    // with an ApiResourceData it signals nothing. History items are looser, since any command
    // other than the add reads as a removal. Lists of objects give one signal per element and skip
    // only the bad ones: cameras kA, kB of unknown type and kC yield kA and kC. Tags and modules
    // give one signal for the whole list, and they differ when it is empty: no tags means silence,
    // while no modules still reports a count of 0.
    return {
        {"saveResource", NOTIFY(saveResource, withId<ApiResourceData>(kA)), {"resource.resourceChanged " + str(kA) + " flags=0"}},
        {"saveResource, other command", NOTIFY(removeResource, withId<ApiResourceData>(kA)), {}},
        {"removeResource", NOTIFY(removeResource, ApiIdData(kA)), {"resource.resourceRemoved " + str(kA)}},
        {"removeCamera", NOTIFY(removeCamera, ApiIdData(kA)), {"camera.cameraRemoved " + str(kA)}},
        {"removeStreamHub", NOTIFY(removeStreamHub, ApiIdData(kA)), {"server.removed " + str(kA)}},
        {"removeStorage", NOTIFY(removeStorage, ApiIdData(kA)), {"server.storageRemoved " + str(kA)}},
        {"removeUser", NOTIFY(removeUser, ApiIdData(kA)), {"user.removed " + str(kA)}},
        {"removeLayout", NOTIFY(removeLayout, ApiIdData(kA)), {"layout.removed " + str(kA)}},
        {"removeVideowall", NOTIFY(removeVideowall, ApiIdData(kA)), {"videowall.removed " + str(kA)}},
        {"removeBusinessRule", NOTIFY(removeBusinessRule, ApiIdData(kA)), {"rule.removed " + str(kA)}},
        {"forcePrimaryTimeServer", NOTIFY(forcePrimaryTimeServer, ApiIdData(kA)), {}},
        {"removeResources", NOTIFY(removeResources, (ApiIdDataList{ApiIdData(kA), ApiIdData(kB)})),
            {"resource.resourceRemoved " + str(kA), "resource.resourceRemoved " + str(kB)}},
        {"removeStorages", NOTIFY(removeStorages, (ApiIdDataList{ApiIdData(kB), ApiIdData(kA)})),
            {"server.storageRemoved " + str(kB), "server.storageRemoved " + str(kA)}},
        {"setResourceStatus", NOTIFY(setResourceStatus, status), {"resource.statusChanged " + str(kA) + " 2"}},
        {"setResourceParam", NOTIFY(setResourceParam, param("a", "1")), {"resource.resourceParamChanged a=1"}},
        {"removeResourceParam", NOTIFY(removeResourceParam, param("a", "")), {"resource.resourceParamChanged a="}},
        {"setResourceParams", NOTIFY(setResourceParams, (ApiResourceParamWithRefDataList{param("a", "1"), param("b", "2")})),
            {"resource.resourceParamChanged a=1", "resource.resourceParamChanged b=2"}},
        {"saveCamera", NOTIFY(saveCamera, camera(kA, kCameraTypeId)), {"camera.cameraAddedOrUpdated " + str(kA)}},
        {"saveCamera, type unknown to the factory", NOTIFY(saveCamera, camera(kA, kUnknownTypeId)), {}},
        {"saveCamera, storage type", NOTIFY(saveCamera, camera(kA, kStorageTypeId)), {}},
        {"saveCameras", NOTIFY(saveCameras, (ApiCameraDataList{camera(kA, kCameraTypeId), camera(kB, kUnknownTypeId),
            camera(kC, kCameraTypeId)})),
            {"camera.cameraAddedOrUpdated " + str(kA), "camera.cameraAddedOrUpdated " + str(kC)}},
        {"saveCameraUserAttributes", NOTIFY(saveCameraUserAttributes, cameraAttributes),
            {"camera.userAttributesChanged " + str(kA)}},
        {"saveCameraUserAttributesList", NOTIFY(saveCameraUserAttributesList,
            (ApiCameraAttributesDataList{cameraAttributes, cameraAttributes})),
            {"camera.userAttributesChanged " + str(kA), "camera.userAttributesChanged " + str(kA)}},
        {"addCameraHistoryItem", NOTIFY(addCameraHistoryItem, historyItem()), {"camera.cameraHistoryChanged mac-01"}},
        {"removeCameraHistoryItem", NOTIFY(removeCameraHistoryItem, historyItem()), {"camera.cameraHistoryRemoved mac-01"}},
        {"history item, any other command", NOTIFY(getCameraHistoryItems, historyItem()),
            {"camera.cameraHistoryRemoved mac-01"}},
        {"addCameraBookmarkTags", NOTIFY(addCameraBookmarkTags, (ApiCameraBookmarkTagDataList{tag1, tag2})),
            {"camera.cameraBookmarkTagsAdded door,car"}},
        {"addCameraBookmarkTags, empty", NOTIFY(addCameraBookmarkTags, ApiCameraBookmarkTagDataList()), {}},
        {"removeCameraBookmarkTags", NOTIFY(removeCameraBookmarkTags, (ApiCameraBookmarkTagDataList{tag2})),
            {"camera.cameraBookmarkTagsRemoved car"}},
        {"saveStreamHub", NOTIFY(saveStreamHub, withId<ApiStreamHubData>(kB)), {"server.addedOrUpdated " + str(kB)}},
        {"saveServerUserAttributes", NOTIFY(saveServerUserAttributes, serverAttributes),
            {"server.userAttributesChanged " + str(kB)}},
        {"saveServerUserAttributesList", NOTIFY(saveServerUserAttributesList,
            ApiStreamHubUserAttributesDataList{serverAttributes}), {"server.userAttributesChanged " + str(kB)}},
        {"saveStorage", NOTIFY(saveStorage, storage), {"server.storageChanged " + str(kB)}},
        {"saveStorages", NOTIFY(saveStorages, (ApiStorageDataList{storage, storage})),
            {"server.storageChanged " + str(kB), "server.storageChanged " + str(kB)}},
        {"saveUser", NOTIFY(saveUser, withId<ApiUserData>(kC)), {"user.addedOrUpdated " + str(kC)}},
        {"saveLayout", NOTIFY(saveLayout, withId<ApiLayoutData>(kA)), {"layout.addedOrUpdated " + str(kA)}},
        {"saveLayouts", NOTIFY(saveLayouts, (ApiLayoutDataList{withId<ApiLayoutData>(kA), withId<ApiLayoutData>(kB)})),
            {"layout.addedOrUpdated " + str(kA), "layout.addedOrUpdated " + str(kB)}},
        {"saveVideowall", NOTIFY(saveVideowall, withId<ApiVideowallData>(kA)), {"videowall.addedOrUpdated " + str(kA)}},
        {"videowallControl", NOTIFY(videowallControl, control), {"videowall.controlMessage 9"}},
        {"saveBusinessRule", NOTIFY(saveBusinessRule, withId<ApiBusinessRuleData>(kA)), {"rule.addedOrUpdated " + str(kA)}},
        {"resetBusinessRules", NOTIFY(resetBusinessRules, reset), {"rule.businessRuleReset 2"}},
        {"broadcastBusinessAction", NOTIFY(broadcastBusinessAction, ApiBusinessActionData()),
            {"rule.gotBroadcastAction true"}},
        {"execBusinessAction", NOTIFY(execBusinessAction, ApiBusinessActionData()), {"rule.execBusinessAction true"}},
        {"addStoredFile", NOTIFY(addStoredFile, file), {"file.added sounds/bell.wav"}},
        {"updateStoredFile", NOTIFY(updateStoredFile, file), {"file.updated sounds/bell.wav"}},
        {"removeStoredFile", NOTIFY(removeStoredFile, ApiStoredFilePath(file.path)), {"file.removed sounds/bell.wav"}},
        {"uploadUpdate", NOTIFY(uploadUpdate, chunk), {"updates.updateChunkReceived u1 5@10"}},
        {"uploadUpdateResponce", NOTIFY(uploadUpdateResponce, progress),
            {"updates.updateUploadProgress u1 " + str(kB) + " 42"}},
        {"installUpdate", NOTIFY(installUpdate, install), {"updates.updateInstallationRequested u1"}},
        {"moduleInfo", NOTIFY(moduleInfo, module), {"misc.moduleChanged " + str(kC) + " true"}},
        {"moduleInfoList", NOTIFY(moduleInfoList, (ApiModuleDataList{module, module})), {"misc.gotInitialModules 2"}},
        {"moduleInfoList, empty", NOTIFY(moduleInfoList, ApiModuleDataList()), {"misc.gotInitialModules 0"}},
        {"discoverPeer, no module finder", NOTIFY(discoverPeer, ApiDiscoverPeerData()), {}},
        {"addDiscoveryInformation", NOTIFY(addDiscoveryInformation, discovery("http://10.0.0.1:7001")),
            {"discovery.discoveryInformationChanged http://10.0.0.1:7001 true"}},
        {"removeDiscoveryInformation", NOTIFY(removeDiscoveryInformation, discovery("http://10.0.0.1:7001")),
            {"discovery.discoveryInformationChanged http://10.0.0.1:7001 false"}},
        {"getDiscoveryData", NOTIFY(getDiscoveryData, (ApiDiscoveryDataList{discovery("a"), discovery("b")})),
            {"discovery.discoveryInformationChanged a true", "discovery.discoveryInformationChanged b true"}},
        {"changeSystemName", NOTIFY(changeSystemName, systemName), {"misc.systemNameChangeRequested site 5 6"}},
        {"runtimeInfoChanged", NOTIFY(runtimeInfoChanged, runtime), {"connection.runtimeInfoChanged 7"}},
        {"openReverseConnection", NOTIFY(openReverseConnection, reverse), {"connection.reverseConnectionRequested 3"}},
        {"restoreDatabase", NOTIFY(restoreDatabase, ApiDatabaseDumpData()), {"connection.databaseDumped"}},
        {"saveClientInfo", NOTIFY(saveClientInfo, ApiClientInfoData()), {}},
        {"broadcastPeerSystemTime", NOTIFY(broadcastPeerSystemTime, ApiPeerSystemTimeData()), {}},
        {"getKnownPeersSystemTime", NOTIFY(getKnownPeersSystemTime, ApiPeerSystemTimeDataList(2)), {}},
        {"a record type under a command of another row", NOTIFY(removeCamera, camera(kA, kCameraTypeId)), {}},
    };
}

#undef NOTIFY

// A new fixture is built for each row, so no signal can leak from one row into the next. Member
// order matters: the connection uses the host and the query processor, and the recorder uses the
// connection, so each is declared after what it needs and destroyed before it.
class NotificationDispatchTest: public ::testing::TestWithParam<DispatchCase>
{
protected:
    TestHost host;
    IdleQueryProcessor queryProcessor;
    TestConnection connection{&queryProcessor, host.context()};
    SignalRecorder recorder{&connection};
};

TEST_P(NotificationDispatchTest, emitsTheSignalsOfTheRow)
{
    GetParam().trigger(connection.notificationManager());
    // The whole list is compared, so an extra signal, a missing one or a changed order fails the
    // row just as a wrong value does.
    EXPECT_EQ(GetParam().expected, recorder.take());
}

// The lambda turns the row's name into the test's name. Names must still differ after the
// replacement below, because GoogleTest rejects duplicate parameterized test names.
INSTANTIATE_TEST_SUITE_P(Table, NotificationDispatchTest, ::testing::ValuesIn(dispatchCases()),
    [](const ::testing::TestParamInfo<DispatchCase>& info)
    {
        std::string name;
        // Test names may hold only letters, digits and underscores, so "saveCamera, storage type"
        // becomes "saveCamera__storage_type". The cast is needed because std::isalnum has
        // undefined behaviour for negative char values.
        for (const char c: std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Counterpart to the saveStorage and saveStorages rows, which do emit. With the storage type
// absent from the host, the same transactions give no signal, for a single record and for a list
// alike.
TEST(NotificationDispatch, storageWithoutStorageTypeEmitsNothing)
{
    TestHost host(/*withStorageType*/ false);
    IdleQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, host.context());
    SignalRecorder recorder(&connection);
    ApiStorageData storage = withId<ApiStorageData>(kB);
    connection.notificationManager()->triggerNotification(tran(ApiCommand::saveStorage, storage));
    connection.notificationManager()->triggerNotification(tran(ApiCommand::saveStorages, ApiStorageDataList{storage}));
    EXPECT_TRUE(recorder.take().isEmpty());
}

// Flags are not taken from the transaction but from the resource with the same id in the host's
// pool. An id the pool does not know gets 0.
TEST(NotificationDispatch, savedResourceTakesTheFlagsOfThePoolsResource)
{
    TestHost host;
    const auto known = WmResourcePtr::create();
    known->setResourceData(withId<ApiResourceData>(kA));
    // Hexadecimal here, decimal in the recorded line: 0x24 is 2 * 16 + 4 = 36, hence "flags=36".
    known->setFlags(0x24);
    host.pool.addResource(known);
    IdleQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, host.context());
    SignalRecorder recorder(&connection);

    connection.notificationManager()->triggerNotification(tran(ApiCommand::saveResource, withId<ApiResourceData>(kA)));
    // kB was never added to the pool, so this second transaction covers the case with nothing to
    // copy flags from.
    connection.notificationManager()->triggerNotification(tran(ApiCommand::saveResource, withId<ApiResourceData>(kB)));
    EXPECT_EQ(QStringList({"resource.resourceChanged " + str(kA) + " flags=36",
        "resource.resourceChanged " + str(kB) + " flags=0"}), recorder.take());
}

// The order is part of the check: the single initial notification comes first, then one signal per
// discovery entry in list order, each with true, as for an added entry.
TEST(NotificationDispatch, fullInfoGivesInitNotificationThenTheDiscoveryEntries)
{
    TestHost host;
    IdleQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, host.context());
    SignalRecorder recorder(&connection);
    ApiFullInfoData full;
    // Of the four objects in this record, the camera of unknown type is dropped, so the
    // notification counts one camera, one user and one server: "3 resources".
    full.cameras = {camera(kA, kCameraTypeId), camera(kB, kUnknownTypeId)};
    full.users = {withId<ApiUserData>(kC)};
    full.servers = {withId<ApiStreamHubData>(kB)};
    full.discoveryData = {discovery("x"), discovery("y")};

    connection.notificationManager()->triggerNotification(tran(ApiCommand::getFullInfo, full));
    EXPECT_EQ(QStringList({"connection.initNotification 3 resources", "discovery.discoveryInformationChanged x true",
        "discovery.discoveryInformationChanged y true"}), recorder.take());
}

// The host's type pool takes the types of the full information before its resources are
// made, so the host's factory tells a storage by its type; full information without types
// leaves the pool as it was.
TEST(NotificationDispatch, fullInfoFillsTheHostsTypePool)
{
    // The host starts without a storage type, so a type found under that name later can only have
    // come from the transaction.
    TestHost host(/*withStorageType*/ false);
    IdleQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, host.context());
    ApiResourceTypeData storageType;
    // A freshly made id cannot match a type known beforehand, which makes the id comparison below
    // proof that this very record reached the pool.
    storageType.id = WmUuid::createUuid();
    storageType.name = QStringLiteral("Storage");
    ApiFullInfoData full;
    full.resourceTypes = {storageType};
    connection.notificationManager()->triggerNotification(tran(ApiCommand::getFullInfo, full));
    ApiResourceTypeData found;
    // ASSERT rather than EXPECT, because comparing the id of a record that was not found would
    // only add a misleading second failure.
    ASSERT_TRUE(host.typePool.getResourceTypeByName(QStringLiteral("Storage"), &found));
    EXPECT_EQ(storageType.id, found.id);

    // A second full information with an empty type list must not clear what the first one added,
    // so the lookup is repeated afterwards.
    connection.notificationManager()->triggerNotification(tran(ApiCommand::getFullInfo, ApiFullInfoData()));
    EXPECT_TRUE(host.typePool.getResourceTypeByName(QStringLiteral("Storage"), &found));
}

// Keeps each url it is asked to check, in order, so the test can see the request without any
// network traffic from this override.
class RecordingModuleFinder: public WmDirectModuleFinder
{
public:
    void checkUrl(const QUrl& url) override { urls.append(url); }
    QList<QUrl> urls;
};

// Complements the table row without a module finder, where the same command has no effect. Here a
// finder exists, and the url goes to it instead of to a signal.
TEST(NotificationDispatch, discoverPeerHandsTheUrlToTheDirectModuleFinder)
{
    TestHost host;
    IdleQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, host.context());
    SignalRecorder recorder(&connection);
    RecordingModuleFinder direct;
    // The connection is not told about this finder, so it has only to exist before the transaction
    // is triggered. It takes a pointer to direct, which is declared first and so outlives it.
    WmModuleFinder finder(&direct);
    ApiDiscoverPeerData peer;
    peer.url = QStringLiteral("http://10.1.2.3:7001");

    connection.notificationManager()->triggerNotification(tran(ApiCommand::discoverPeer, peer));
    EXPECT_EQ(QList<QUrl>({QUrl(peer.url)}), direct.urls);
    // Peer discovery is purely a request to the finder: even when it is carried out, the
    // connection's managers stay silent.
    EXPECT_TRUE(recorder.take().isEmpty());
}

} // namespace
} // namespace test
