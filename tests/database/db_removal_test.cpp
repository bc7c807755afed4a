/*
 * Checks what removing an object does to the database: how an id is resolved to a kind, which
 * tables a removal empties, which references it clears, and when it is refused or finds nothing to
 * do. The builders of RemovalTest make linked records, a test saves them through write(), and a
 * removal then runs as a transaction that carries just the id. The shared remove() applies that
 * transaction directly; one test replaces it with a version that goes through the change checks,
 * where a wrong kind is a conflict. The NoLock lookups and removeObject() are called through
 * locked(), which holds the manager's lock for them. Results are judged by whole-table row counts
 * or by reading the records back.
 */
#include "database_fixture.h"

#include "support/log_capture.h"

#include <algorithm>
#include <functional>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Fixture with record builders and with the helpers that run removals and lookups. The builders
// save nothing, so a test can use the ids to link records before it writes them.
class RemovalTest: public DatabaseTest
{
protected:
    // A different typeName gives a camera record the type of another kind, which the object type
    // test uses to set the type name against the camera row. The physicalId is the text of the
    // record's own id, so two cameras with different ids also differ there.
    ApiCameraData camera(const WmUuid& server, const QString& typeName = QStringLiteral("Camera"))
    {
        ApiCameraData data = resource<ApiCameraData>(typeName, server);
        data.physicalId = data.id.toSimpleString();
        return data;
    }

    ApiLayoutData layout(const WmUuid& user)
    {
        ApiLayoutData data = resource<ApiLayoutData>(QStringLiteral("Layout"), user);
        ApiLayoutItemData item;
        item.id = WmUuid::createUuid();
        item.resourceId = WmUuid::createUuid();
        // Both entries start as copies of one item and so share its resourceId. The next line
        // gives the second its own id, which leaves two distinct items that show the same
        // resource.
        data.items = {item, item};
        data.items[1].id = WmUuid::createUuid();
        return data;
    }

    // The parts refer to each other: the screen has the item's pcGuid and the matrix item names
    // the item's guid. The layout id is used twice, in the item and in the matrix item, so a test
    // can see that removing the layout treats the two places differently. Every list has one
    // entry, so each has something to store.
    ApiVideowallData videowall(const WmUuid& layoutId)
    {
        ApiVideowallData data = resource<ApiVideowallData>(QStringLiteral("Videowall"));
        ApiVideowallItemData item;
        item.guid = WmUuid::createUuid();
        item.pcGuid = WmUuid::createUuid();
        item.layoutGuid = layoutId;
        data.items = {item};
        ApiVideowallScreenData screen;
        screen.pcGuid = item.pcGuid;
        data.screens = {screen};
        ApiVideowallMatrixData matrix;
        matrix.id = WmUuid::createUuid();
        ApiVideowallMatrixItemData matrixItem;
        matrixItem.itemGuid = item.guid;
        matrixItem.layoutGuid = layoutId;
        matrix.items = {matrixItem};
        data.matrices = {matrix};
        return data;
    }

    // One event resource and one action resource, so that both link tables get a row to be removed
    // with the rule.
    ApiBusinessRuleData rule()
    {
        ApiBusinessRuleData data;
        data.id = WmUuid::createUuid();
        data.eventResources = {WmUuid::createUuid()};
        data.actionResources = {WmUuid::createUuid()};
        return data;
    }

    // Runs the command through executeTransactionInternal() without filling in persistent info
    // first. A kind mismatch is therefore not tested with this helper but with the lambda of the
    // same name in AKindSpecificRemovalLeavesOtherKindsAlone.
    ErrorCode remove(ApiCommand::Value command, const WmUuid& id)
    {
        return write([&](WmDbManager& db)
            { return db.executeTransactionInternal(WmTransaction<ApiIdData>(command, ApiIdData(id))); });
    }

    // Result has to be named by the caller because it cannot be deduced from the arguments. The
    // result is built before the lock is released, so f may read from the manager up to its
    // return.
    template<class Result, class F>
    Result locked(F&& f)
    {
        QWriteLocker lock(&manager->lock());
        return f(*manager);
    }

    ApiOjectType objectType(const WmUuid& id)
    {
        return locked<ApiOjectType>([&](WmDbManager& db) { return db.getObjectTypeNoLock(id); });
    }

    // (kind, id) pairs in a fixed order, for comparing lists whose order is not kept.
    static ApiObjectInfoList sorted(ApiObjectInfoList list)
    {
        std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return std::tie(a.type, a.id) < std::tie(b.type, b.id); });
        return list;
    }
};

} // namespace

// A camera row decides before the type name does: a resource typed "Layout" that has a camera row
// counts as a camera, while the same type with just a base row is a layout. Names are matched with
// their case, so "camera" without a camera row is notDefined although "Camera" is a camera.
TEST_F(RemovalTest, ObjectTypeByResourceTypeNameOrCameraRow)
{
    struct Case
    {
        const char* typeName;
        bool cameraRow;
        ApiOjectType expected;
    };
    const Case cases[] = {
        {"Camera", false, ApiOjectType::camera},
        {"Layout", true, ApiOjectType::camera},
        {"camera", false, ApiOjectType::notDefined},
        {"Storage", false, ApiOjectType::storage},
        {"Server", false, ApiOjectType::server},
        {"User", false, ApiOjectType::user},
        {"Layout", false, ApiOjectType::layout},
        {"Videowall", false, ApiOjectType::videowall},
        {"Local", false, ApiOjectType::notDefined},
        {"", true, ApiOjectType::camera},
    };
    for (const Case& c: cases)
    {
        const ApiCameraData data = camera(WmUuid(), QLatin1String(c.typeName));
        ASSERT_EQ(write([&](WmDbManager& db)
            {
                qint32 internalId = 0;
                // saveCamera() writes the camera row along with the base row,
                // insertOrReplaceResource() the base row alone. The internal id is an output that
                // the call needs and this test has no use for.
                return c.cameraRow ? db.saveCamera(data) : db.insertOrReplaceResource(data, &internalId);
            }), ErrorCode::ok);
        EXPECT_EQ(objectType(data.id), c.expected) << c.typeName << (c.cameraRow ? " with a camera row" : "");
    }
    EXPECT_EQ(objectType(WmUuid::createUuid()), ApiOjectType::notDefined) << "an id without a base row";
}

// Seven kinds, each saved and removed twice, make fourteen rounds. Counts cover the whole table,
// so a round passes only when earlier rounds have left nothing behind in its tables. That is why
// every round ends with the kind's own command: it clears a rule that removeResource left, and for
// an object already gone it must still answer ok.
TEST_F(RemovalTest, EachKindIsRemovedWithItsOwnRows)
{
    struct Case
    {
        const char* name;
        ApiCommand::Value command;
        // Each call builds a new object, so its id is handed back through the pointer for the
        // removal that follows.
        std::function<ErrorCode(WmDbManager&, WmUuid*)> save;
        std::vector<const char*> tables; // every row of these belongs to the object
    };
    const Case cases[] = {
        {"server", ApiCommand::removeStreamHub,
            [this](WmDbManager& db, WmUuid* id)
            {
                const auto server = resource<ApiStreamHubData>(QStringLiteral("Server"));
                *id = server.id;
                return db.saveStreamHub(server);
            },
            {"vms_resource", "vms_server"}},
        {"camera", ApiCommand::removeCamera,
            [this](WmDbManager& db, WmUuid* id)
            {
                // The parent is a random id that is not saved. A stored server would leave its own
                // row in vms_resource and the count after the removal would not be zero.
                const ApiCameraData data = camera(WmUuid::createUuid());
                *id = data.id;
                return db.saveCamera(data);
            },
            {"vms_resource", "vms_camera"}},
        {"storage", ApiCommand::removeStorage,
            [this](WmDbManager& db, WmUuid* id)
            {
                const auto storage = resource<ApiStorageData>(QStringLiteral("Storage"), WmUuid::createUuid());
                *id = storage.id;
                return db.saveStorage(storage);
            },
            {"vms_resource", "vms_storage"}},
        {"user", ApiCommand::removeUser,
            [this](WmDbManager& db, WmUuid* id)
            {
                auto user = resource<ApiUserData>(QStringLiteral("User"));
                user.hash = "md5$salt$hash";
                *id = user.id;
                return db.saveUser(user);
            },
            {"vms_resource", "auth_user", "vms_userprofile"}},
        {"layout", ApiCommand::removeLayout,
            [this](WmDbManager& db, WmUuid* id)
            {
                const ApiLayoutData data = layout(WmUuid::createUuid());
                *id = data.id;
                return db.saveLayout(data);
            },
            {"vms_resource", "vms_layout", "vms_layoutitem"}},
        {"video wall", ApiCommand::removeVideowall,
            [this](WmDbManager& db, WmUuid* id)
            {
                // The layout id names no stored layout, so the base rows counted here belong to
                // the video wall alone.
                const ApiVideowallData data = videowall(WmUuid::createUuid());
                *id = data.id;
                return db.saveVideowall(data);
            },
            {"vms_resource", "vms_videowall", "vms_videowall_item", "vms_videowall_screen", "vms_videowall_pcs",
                "vms_videowall_matrix", "vms_videowall_matrix_items"}},
        {"business rule", ApiCommand::removeBusinessRule,
            [this](WmDbManager& db, WmUuid* id)
            {
                const ApiBusinessRuleData data = rule();
                *id = data.id;
                return db.updateBusinessRule(data);
            },
            {"vms_businessrule", "vms_businessrule_event_resources", "vms_businessrule_action_resources"}},
    };
    for (const Case& c: cases)
    {
        // By the kind's own command, then by removeResource with the kind looked up.
        for (const ApiCommand::Value command: {c.command, ApiCommand::removeResource})
        {
            WmUuid id;
            ASSERT_EQ(write([&](WmDbManager& db) { return c.save(db, &id); }), ErrorCode::ok) << c.name;
            // Without rows beforehand, an empty table after the removal would prove nothing.
            for (const char* table: c.tables)
                ASSERT_GT(count(QLatin1String(table)), 0) << c.name << " " << table;

            ASSERT_EQ(remove(command, id), ErrorCode::ok) << c.name << " " << ApiCommand::toString(command).toStdString();
            // False for one pairing out of the fourteen: a business rule removed by
            // removeResource. There each of the rule's tables must still hold rows; in the other
            // rounds each table must be empty.
            const bool removed = !(c.command == ApiCommand::removeBusinessRule && command == ApiCommand::removeResource);
            for (const char* table: c.tables)
            {
                EXPECT_EQ(count(QLatin1String(table)) == 0, removed)
                    << c.name << " " << table << " after " << ApiCommand::toString(command).toStdString();
            }
            // Business rules are not resources: removeResource leaves them.
            ASSERT_EQ(remove(c.command, id), ErrorCode::ok) << c.name;
        }
    }
}

TEST_F(RemovalTest, RemovingALayoutClearsItFromVideowallItemsButNotFromMatrices)
{
    const ApiLayoutData removed = layout(WmUuid::createUuid());
    const ApiVideowallData wall = videowall(removed.id);
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            db.saveLayout(removed);
            return db.saveVideowall(wall);
        }), ErrorCode::ok);

    ASSERT_EQ(remove(ApiCommand::removeLayout, removed.id), ErrorCode::ok);
    EXPECT_TRUE(readAll<ApiLayoutDataList>().empty());
    ApiVideowallData expected = wall;
    // This is the one expected difference. Comparing whole records then also shows that the matrix
    // item still carries the id of the removed layout and that the rest of the wall is unchanged.
    expected.items[0].layoutGuid = WmUuid();
    EXPECT_EQ(readAll<ApiVideowallDataList>(), ApiVideowallDataList{expected});
}

// Removing an unknown id is a success and not an error, whether the command names a kind or has it
// looked up. The one saved server is there to show that no other object is touched.
TEST_F(RemovalTest, RemovingWhatNamesNothing)
{
    struct Case
    {
        const char* name;
        ApiCommand::Value command;
    };
    const Case cases[] = {
        {"removeResource", ApiCommand::removeResource},
        {"removeCamera", ApiCommand::removeCamera},
        {"removeVideowall", ApiCommand::removeVideowall},
        {"removeBusinessRule", ApiCommand::removeBusinessRule},
        {"a command that is no removal looks the kind up", ApiCommand::saveCamera},
    };
    const ApiStreamHubData server = resource<ApiStreamHubData>(QStringLiteral("Server"));
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveStreamHub(server); }), ErrorCode::ok);
    for (const Case& c: cases)
        EXPECT_EQ(remove(c.command, WmUuid::createUuid()), ErrorCode::ok) << c.name;
    EXPECT_EQ(count(QStringLiteral("vms_server")), 1);
}

// A removal that names one kind refuses an object of another kind (a failed apply) and
// leaves it whole; the refusal comes from the change checks, so this goes the checked road.
TEST_F(RemovalTest, AKindSpecificRemovalLeavesOtherKindsAlone)
{
    // Hides the fixture's remove() within this test, so every removal below passes the change
    // checks.
    const auto remove = [&](ApiCommand::Value command, const WmUuid& id)
    {
        WmTransaction<ApiIdData> tran(command, ApiIdData(id));
        return write(
            [&](WmDbManager& db)
            {
                // Has to come before serialized(), so that the bytes handed over describe the same
                // transaction, persistent info included.
                log->fillPersistentInfo(tran);
                return db.executeTransactionNoLock(tran, WmUbjson::serialized(tran));
            });
    };
    auto user = resource<ApiUserData>(QStringLiteral("User"));
    user.hash = "md5$salt$hash";
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveUser(user); }), ErrorCode::ok);
    const ApiCameraData door = camera(WmUuid::createUuid());
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveCamera(door); }), ErrorCode::ok);
    // Taken after both saves, so the later checks compare with this number and do not depend on
    // what else the table holds.
    const int resources = count(QStringLiteral("vms_resource"));

    // The user is offered to the commands of five other kinds; the camera is then offered to
    // removeUser, which tests the refusal in the other direction.
    for (const ApiCommand::Value command: {ApiCommand::removeCamera, ApiCommand::removeLayout,
        ApiCommand::removeStorage, ApiCommand::removeStreamHub, ApiCommand::removeVideowall})
    {
        EXPECT_EQ(remove(command, user.id), ErrorCode::conflict) << ApiCommand::toString(command).toStdString();
    }
    EXPECT_EQ(remove(ApiCommand::removeUser, door.id), ErrorCode::conflict);
    EXPECT_EQ(count(QStringLiteral("vms_resource")), resources);
    EXPECT_EQ(objectType(user.id), ApiOjectType::user);
    EXPECT_EQ(objectType(door.id), ApiOjectType::camera);

    // Its own command and the kind-free one still remove it.
    EXPECT_EQ(remove(ApiCommand::removeCamera, door.id), ErrorCode::ok);
    EXPECT_EQ(remove(ApiCommand::removeResource, user.id), ErrorCode::ok);
    // Both objects lose their base row, so the count drops by exactly two.
    EXPECT_EQ(count(QStringLiteral("vms_resource")), resources - 2);
}

TEST_F(RemovalTest, AKindOutsideTheEnumerationIsNotSupported)
{
    // Must exist before the call whose message it is to collect. Within this test it hides the
    // fixture's transaction log of the same name.
    test::LogCapture log;
    EXPECT_EQ(locked<ErrorCode>([](WmDbManager& db)
        { return db.removeObject(ApiObjectInfo(ApiOjectType(9), WmUuid::createUuid())); }), ErrorCode::unsupported);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Remove operation is not implemented for object type 9")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    // notDefined is also what the type lookup gives for an id without a base row. Removing such an
    // object is a success, unlike a value outside the enumeration.
    EXPECT_EQ(locked<ErrorCode>([](WmDbManager& db)
        { return db.removeObject(ApiObjectInfo(ApiOjectType::notDefined, WmUuid::createUuid())); }), ErrorCode::ok);
}

// The attributes are stored for a server id that has no server saved, so the row must be removable
// by that id alone.
TEST_F(RemovalTest, CommandWithoutNameRemovesServerUserAttributes)
{
    ApiStreamHubUserAttributesData attributes;
    attributes.serverID = WmUuid::createUuid();
    attributes.serverName = QStringLiteral("name");
    ASSERT_EQ(write([&](WmDbManager& db) { return db.insertOrReplaceStreamHubUserAttributes(attributes); }),
        ErrorCode::ok);
    EXPECT_EQ(remove(ApiCommand::Value(406), attributes.serverID), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("vms_server_user_attributes")), 0);
}

// Nesting goes by the stored parent id. The user itself is not saved, yet its layout must be
// listed, so the parent needs no row of its own.
TEST_F(RemovalTest, NestedObjectsOfServersAndUsers)
{
    const ApiStreamHubData server = resource<ApiStreamHubData>(QStringLiteral("Server"));
    const ApiUserData user = resource<ApiUserData>(QStringLiteral("User"));
    // The camera called elsewhere, like the layout ofOther below, has a parent outside the test
    // and must not appear in any list.
    const ApiCameraData first = camera(server.id), second = camera(server.id), elsewhere = camera(WmUuid::createUuid());
    const auto storage = resource<ApiStorageData>(QStringLiteral("Storage"), server.id);
    const ApiLayoutData ofUser = layout(user.id), ofOther = layout(WmUuid::createUuid());
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            db.saveStreamHub(server);
            for (const ApiCameraData& c: {first, second, elsewhere})
                db.saveCamera(c);
            db.saveStorage(storage);
            db.saveLayout(ofUser);
            return db.saveLayout(ofOther);
        }), ErrorCode::ok);

    struct Case
    {
        const char* name;
        // The kind given here selects what is searched: cameras and storages for a server, layouts
        // for a user. The same server id passed as a plain resource must give an empty list.
        ApiObjectInfo parent;
        ApiObjectInfoList expected;
    };
    const Case cases[] = {
        {"server", {ApiOjectType::server, server.id},
            {{ApiOjectType::camera, first.id}, {ApiOjectType::camera, second.id}, {ApiOjectType::storage, storage.id}}},
        {"user", {ApiOjectType::user, user.id}, {{ApiOjectType::layout, ofUser.id}}},
        {"camera", {ApiOjectType::camera, first.id}, {}},
        {"server named as a resource", {ApiOjectType::resource, server.id}, {}},
        {"server without objects", {ApiOjectType::server, WmUuid::createUuid()}, {}},
    };
    for (const Case& c: cases)
    {
        const ApiObjectInfoList nested = locked<ApiObjectInfoList>(
            [&](WmDbManager& db) { return db.getNestedObjectsNoLock(c.parent); });
        EXPECT_EQ(sorted(nested), sorted(c.expected)) << c.name;
    }
}

// Listing by kind gives results for business rules; for layout and resource it must give an empty
// list.
TEST_F(RemovalTest, ObjectsOfAKindListOnlyRules)
{
    const ApiBusinessRuleData a = rule(), b = rule();
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            db.updateBusinessRule(a);
            db.updateBusinessRule(b);
            return db.saveLayout(layout(WmUuid()));
        }), ErrorCode::ok);

    const auto objects = [&](ApiOjectType type)
    { return locked<ApiObjectInfoList>([&](WmDbManager& db) { return db.getObjectsNoLock(type); }); };
    EXPECT_EQ(sorted(objects(ApiOjectType::businessRule)),
        sorted({{ApiOjectType::businessRule, a.id}, {ApiOjectType::businessRule, b.id}}));
    // Empty although a layout was saved above, so this is not for want of rows.
    EXPECT_TRUE(objects(ApiOjectType::layout).empty());
    EXPECT_TRUE(objects(ApiOjectType::resource).empty());
}
