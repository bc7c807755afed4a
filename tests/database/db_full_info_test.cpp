// The whole configuration in one answer.
#include "database_fixture.h"

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Collects the ids in the order of the list, for a list of records that have an id of type WmUuid.
// Two results can only be compared directly if both lists have the same order, otherwise each goes
// through sorted first.
template<class List>
std::vector<WmUuid> idsOf(const List& list)
{
    std::vector<WmUuid> ids;
    for (const auto& record: list)
        ids.push_back(record.id);
    return ids;
}

// Takes its argument by value, so the caller's vector keeps its order. Duplicates stay in the
// result, so a record that was read twice still makes a comparison fail.
std::vector<WmUuid> sorted(std::vector<WmUuid> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The fields at the end hold exactly what fill wrote, and the tests compare the answer of fullInfo
// with them.
class FullInfoTest: public DatabaseTest
{
protected:
    // One object of every kind, cameras only when asked.
    void fill(bool withCameras)
    {
        server.id = WmUuid::createUuid();
        // This id must belong to a stored type, because a test later looks for it among the
        // resource types of the answer.
        server.typeId = resourceType(QStringLiteral("Server"));
        server.name = QStringLiteral("server");
        server.apiUrl = QStringLiteral("http://127.0.0.1:7001");
        serverAttributes.serverID = server.id;
        serverAttributes.serverName = QStringLiteral("user name");
        storage.id = WmUuid::createUuid();
        storage.parentId = server.id;
        storage.name = QStringLiteral("storage");
        // With withCameras false the condition fails before the first pass. The three camera
        // vectors then stay empty and the write loop below has nothing to store.
        for (int i = 0; withCameras && i < 2; ++i)
        {
            ApiCameraData camera;
            camera.id = WmUuid::createUuid();
            camera.parentId = server.id;
            camera.name = QStringLiteral("camera %1").arg(i);
            // Derived from the fresh id, so both cameras get different physical ids. The history
            // refers to its camera by this value and not by the id.
            camera.physicalId = camera.id.toSimpleString();
            cameras.push_back(camera);
            ApiCameraAttributesData attributes;
            attributes.cameraID = camera.id;
            attributes.cameraName = QStringLiteral("user camera %1").arg(i);
            cameraAttributes.push_back(attributes);
            ApiCameraServerItemData historyItem;
            historyItem.cameraUniqueId = camera.physicalId;
            historyItem.serverGuid = server.id;
            // The two cameras get the timestamps 1000 and 1001.
            historyItem.timestamp = 1000 + i;
            history.push_back(historyItem);
        }
        user.id = WmUuid::createUuid();
        user.name = QStringLiteral("user");
        user.hash = "md5$salt$hash";
        layout.id = WmUuid::createUuid();
        layout.parentId = user.id;
        layout.name = QStringLiteral("layout");
        layout.items.resize(1);
        layout.items[0].id = WmUuid::createUuid();
        videowall.id = WmUuid::createUuid();
        videowall.name = QStringLiteral("wall");
        rule.id = WmUuid::createUuid();
        rule.actionResources = {server.id};
        // Discovery data, parameter and status all hang on the server's id, so that one object has
        // a record in each of these lists.
        discovery.id = server.id;
        discovery.url = QStringLiteral("http://127.0.0.1:7002");
        param.resourceId = server.id;
        param.name = QStringLiteral("p");
        param.value = QStringLiteral("v");
        status.id = server.id;
        status.status = Wm::ResourceStatus::online;

        // The lambda returns the result of the last call only. Whether the earlier saves arrived
        // shows when a test compares the lists. A failure here ends fill but not the test that
        // called it, as with every fatal assertion in a helper.
        ASSERT_EQ(write([&](WmDbManager& db)
            {
                db.saveStreamHub(server);
                db.insertOrReplaceStreamHubUserAttributes(serverAttributes);
                db.saveStorage(storage);
                // The three vectors are filled in step, so one index gives a camera, its
                // attributes and its history item.
                for (size_t i = 0; i < cameras.size(); ++i)
                {
                    db.saveCamera(cameras[i]);
                    db.saveCameraUserAttributes(cameraAttributes[i]);
                    db.addCameraHistory(history[i]);
                }
                db.saveUser(user);
                db.saveLayout(layout);
                db.saveVideowall(videowall);
                db.updateBusinessRule(rule);
                db.addDiscoveryInformation(discovery);
                db.insertAddParam(param);
                return db.setResourceStatus(status);
            }), ErrorCode::ok);
    }

    ErrorCode fullInfo(ApiFullInfoData* info)
    {
        // The query is the variant without locking of its own, so the lock is held here until all
        // the lists are read.
        QWriteLocker lock(&manager->lock());
        return manager->doQueryNoLock(nullptr, *info);
    }

    ApiStreamHubData server;
    ApiStreamHubUserAttributesData serverAttributes;
    ApiStorageData storage;
    ApiCameraDataList cameras;
    ApiCameraAttributesDataList cameraAttributes;
    ApiCameraServerItemDataList history;
    ApiUserData user;
    ApiLayoutData layout;
    ApiVideowallData videowall;
    ApiBusinessRuleData rule;
    ApiDiscoveryData discovery;
    ApiResourceParamWithRefData param;
    ApiResourceStatusData status;
};

} // namespace

TEST_F(FullInfoTest, EveryListFromItsOwnRead)
{
    // A new database holds a few objects already (the administrator, the default rules).
    ApiFullInfoData before;
    // Taken before fill, so that the checks below count only what fill added and need not know the
    // built-in rows.
    ASSERT_EQ(fullInfo(&before), ErrorCode::ok);
    fill(true);
    ApiFullInfoData info;
    ASSERT_EQ(fullInfo(&info), ErrorCode::ok);

    // The size check catches extra or repeated rows and the search catches lost or altered ones.
    // With no old servers and one added, the list must have one entry equal to the saved record.
    const auto expectAdded = [](const auto& list, const auto& old, const auto& added, const char* name)
    {
        EXPECT_EQ(list.size(), old.size() + added.size()) << name;
        for (const auto& record: added)
            EXPECT_NE(std::find(list.begin(), list.end(), record), list.end()) << name;
    };
    // Saving objects adds no types, so this list must be the same in both answers, order included.
    EXPECT_EQ(info.resourceTypes, before.resourceTypes);
    EXPECT_TRUE(std::any_of(info.resourceTypes.begin(), info.resourceTypes.end(),
        [&](const auto& type) { return type.id == server.typeId; }));
    expectAdded(info.servers, before.servers, ApiStreamHubDataList{server}, "servers");
    expectAdded(info.serverUserAttributes, before.serverUserAttributes,
        ApiStreamHubUserAttributesDataList{serverAttributes}, "server attributes");
    // No earlier list is added here, so this also requires that a new database has no cameras. The
    // order of the answer does not matter, and only the ids are compared.
    EXPECT_EQ(sorted(idsOf(info.cameras)), sorted(idsOf(cameras)));
    EXPECT_EQ(info.cameraUserAttributes.size(), 2u);
    // The new user is looked up by id alone, while the size check allows for the users that were
    // there before.
    EXPECT_EQ(info.users.size(), before.users.size() + 1);
    EXPECT_NE(std::find_if(info.users.begin(), info.users.end(), [&](const auto& u) { return u.id == user.id; }),
        info.users.end());
    expectAdded(info.layouts, before.layouts, ApiLayoutDataList{layout}, "layouts");
    expectAdded(info.videowalls, before.videowalls, ApiVideowallDataList{videowall}, "video walls");
    expectAdded(info.businessRules, before.businessRules, ApiBusinessRuleDataList{rule}, "rules");
    // The history is expected in the order of the camera's unique id. These ids are random, so the
    // order of saving may be the other one. Each camera has a single item, so the sort has no
    // ties.
    ApiCameraServerItemDataList byCamera = history;
    std::sort(byCamera.begin(), byCamera.end(),
        [](const auto& a, const auto& b) { return a.cameraUniqueId < b.cameraUniqueId; });
    EXPECT_EQ(info.cameraHistory, byCamera);
    expectAdded(info.discoveryData, before.discoveryData, ApiDiscoveryDataList{discovery}, "discovery");
    expectAdded(info.resourceParams, before.resourceParams, ApiResourceParamWithRefDataList{param}, "parameters");
    expectAdded(info.storages, before.storages, ApiStorageDataList{storage}, "storages");
    expectAdded(info.resourceStatuses, before.resourceStatuses, ApiResourceStatusDataList{status}, "statuses");
}

TEST_F(FullInfoTest, NoCamerasGivesEmptyCameraLists)
{
    fill(false);
    ApiFullInfoData info;
    ASSERT_EQ(fullInfo(&info), ErrorCode::ok);
    EXPECT_TRUE(info.cameras.empty());
    EXPECT_TRUE(info.cameraUserAttributes.empty());
    EXPECT_TRUE(info.cameraHistory.empty());
    // These exact counts also state that a new database holds no servers, layouts or storages of
    // its own.
    EXPECT_EQ(info.servers.size(), 1u);
    EXPECT_EQ(info.layouts.size(), 1u);
    EXPECT_EQ(info.storages.size(), 1u);
}

TEST_F(FullInfoTest, TheFirstFailingReadEndsIt)
{
    fill(true);
    // Renamed only after fill, so that the saves still find the table and just the later read of
    // the layouts fails.
    ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral("ALTER TABLE vms_layout RENAME TO moved")));
    ApiFullInfoData info;
    EXPECT_EQ(fullInfo(&info), ErrorCode::dbError);
    // The expectations follow the order of the reads. Lists read before the layouts keep their
    // content although the query returns an error, so a caller must look at the error code first.
    EXPECT_FALSE(info.resourceTypes.empty());
    EXPECT_EQ(info.servers.size(), 1u);
    EXPECT_EQ(info.serverUserAttributes.size(), 1u);
    EXPECT_EQ(info.cameras.size(), 2u);
    EXPECT_EQ(info.cameraUserAttributes.size(), 2u);
    EXPECT_FALSE(info.users.empty());
    // From here on everything is empty: the failing list itself and the lists whose reads come
    // after it. Moving a read across the layouts changes which half it belongs to.
    EXPECT_TRUE(info.layouts.empty());
    EXPECT_TRUE(info.videowalls.empty());
    EXPECT_TRUE(info.businessRules.empty());
    EXPECT_TRUE(info.cameraHistory.empty());
    EXPECT_TRUE(info.discoveryData.empty());
    EXPECT_TRUE(info.resourceParams.empty());
    EXPECT_TRUE(info.storages.empty());
    EXPECT_TRUE(info.resourceStatuses.empty());
}
