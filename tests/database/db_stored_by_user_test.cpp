// The account of what each user holds, and the bounds checked against it where a change is
// applied: what a user who is not an administrator stored, and the parameters of one
// resource. Who holds an object follows the rule of the account (a plain user's own save,
// else the user the data names, else no one for an administrator's save and the holder
// that was for a peer's), whoever wrote it last; a refused change leaves nothing behind;
// only what a removal really removes comes off its holder; a restored database counts
// what the data names.
#include "database_fixture.h"

#include "base/data_bounds.h"
#include "base/settings.h"
#include "transaction/transaction.h"

#include <functional>
#include <memory>

using namespace ec2;
using test::DatabaseTest;

namespace {

const WmUuid kPeer = WmUuid::fromArbitraryData("peer");
const WmUuid kPeerDb = WmUuid::fromArbitraryData("peer database");

ApiCameraData camera(const char* name)
{
    ApiCameraData data;
    data.id = WmUuid::fromArbitraryData(name);
    data.parentId = WmUuid::fromArbitraryData("server");
    data.typeId = WmUuid::fromArbitraryData("camera type");
    data.name = QLatin1String(name);
    return data;
}

ApiLayoutData layout(const char* name, const WmUuid& parent, int items)
{
    ApiLayoutData data;
    data.id = WmUuid::fromArbitraryData(name);
    data.parentId = parent;
    data.name = QLatin1String(name);
    for (int i = 0; i < items; ++i)
    {
        ApiLayoutItemData item;
        item.id = WmUuid::fromArbitraryData(QByteArray(name) + QByteArray::number(i));
        item.resourceId = WmUuid::fromArbitraryData("door");
        data.items.push_back(item);
    }
    return data;
}

ApiResourceParamWithRefData param(const WmUuid& resource, const QString& name, int valueBytes)
{
    ApiResourceParamWithRefData data;
    data.resourceId = resource;
    data.name = name;
    data.value = QString(valueBytes, QLatin1Char('v'));
    return data;
}

template<class T>
qint64 sizeOf(const T& record)
{
    return WmUbjson::serialized(record).size();
}

class StoredByUserTest: public DatabaseTest
{
public:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        Settings::ParamsMap bounds;
        bounds.insert(params::maxUserStoredBytes, 3000);
        bounds.insert(params::maxParamsPerResource, 4);
        m_settings.loadParams(bounds);
    }

    // Applied as this server applies a change: stamped, with its author (none: a peer's).
    template<class T>
    ErrorCode apply(ApiCommand::Value command, const T& params, const std::shared_ptr<WmChangeAuthor>& author)
    {
        WmTransaction<T> tran(command, params);
        tran.peerID = kPeer;
        tran.persistentInfo.dbID = kPeerDb;
        tran.persistentInfo.sequence = ++m_sequence;
        tran.persistentInfo.timestamp = 1000 + m_sequence;
        tran.deliveryInfo = author ? tdiRestUpdate : tdiRemotePeer;
        tran.author = author;
        return manager->executeTransaction(tran, WmUbjson::serialized(tran));
    }

    qint64 stored(const std::shared_ptr<WmChangeAuthor>& author)
    {
        QWriteLocker lock(&manager->lock());
        return manager->storedByUserNoLock(author->userId);
    }

    static std::shared_ptr<WmChangeAuthor> user(const char* name, bool isAdmin = false)
    {
        return std::make_shared<WmChangeAuthor>(WmChangeAuthor{WmUuid::fromArbitraryData(name), isAdmin, {}});
    }

    // The user's record, saved as a peer sends it: the user then holds it.
    ApiUserData saveUser(const std::shared_ptr<WmChangeAuthor>& author, const char* name)
    {
        ApiUserData data;
        data.id = author->userId;
        data.name = QLatin1String(name);
        data.hash = "md5$salt$0123";
        data.digest = "0123";
        EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveUser, data, nullptr));
        return data;
    }

    Settings m_settings;
    qint32 m_sequence = 0;
};

} // namespace

TEST_F(StoredByUserTest, AUsersChangesCountUntilTheBoundAndRemovalsGiveRoomBack)
{
    const auto op = user("op");
    const ApiCameraData door = camera("door");
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, door, op));
    const qint64 cameraBytes = stored(op);
    EXPECT_EQ(sizeOf(door), cameraBytes);

    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(door.id, QStringLiteral("a"), 1000), op));
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(door.id, QStringLiteral("b"), 1000), op));
    const qint64 full = stored(op);
    // Past the bound: refused with the reason, and nothing of it stored.
    EXPECT_EQ(ErrorCode::tooLarge, apply(ApiCommand::setResourceParam, param(door.id, QStringLiteral("c"), 1000), op));
    EXPECT_TRUE(op->refusal.contains(params::maxUserStoredBytes));
    EXPECT_EQ(full, stored(op));
    EXPECT_EQ(2, count(QStringLiteral("vms_kvpair WHERE name IN ('a', 'b', 'c')")));
    // Shrinking passes, and so does growing back within the bound.
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(door.id, QStringLiteral("b"), 10), op));
    EXPECT_LT(stored(op), full);
    // A removal gives room back, whoever makes it: here a peer's.
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeResourceParam, param(door.id, QStringLiteral("a"), 0), nullptr));
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(door.id, QStringLiteral("c"), 1000), op));
    // Removing the camera takes the camera off; its parameters stay stored, and counted,
    // until they are removed themselves.
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeCamera, ApiIdData(door.id), nullptr));
    const qint64 params = sizeOf(param(door.id, QStringLiteral("b"), 10)) + sizeOf(param(door.id, QStringLiteral("c"), 1000));
    EXPECT_EQ(params, stored(op));
    EXPECT_EQ(2, count(QStringLiteral("vms_kvpair WHERE name IN ('b', 'c')")));
    for (const char* name: {"b", "c"})
        ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeResourceParam, param(door.id, QLatin1String(name), 0), op));
    EXPECT_EQ(0, stored(op));
}

TEST_F(StoredByUserTest, AdministratorsAndPeersAreNotBoundedPerUser)
{
    const auto admin = user("admin", /*isAdmin*/ true);
    const ApiCameraData hall = camera("hall");
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, hall, admin));
    for (const char* name: {"a", "b", "c", "d"})
        ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(hall.id, QLatin1String(name), 1000), admin));
    EXPECT_EQ(0, stored(admin)); // not even counted

    // A peer's changes are its origin's business: never refused here, and a camera of no
    // one here is no one's.
    const auto op = user("op");
    const ApiCameraData gate = camera("gate");
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, gate, nullptr));
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(gate.id, QStringLiteral("a"), 5000), nullptr));
    EXPECT_EQ(0, stored(op));

    // A removed user's account goes with it.
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, camera("yard"), op));
    ASSERT_GT(stored(op), 0);
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeUser, ApiIdData(op->userId), nullptr));
    EXPECT_EQ(0, stored(op));
    EXPECT_EQ(0, count(QStringLiteral("stored_by_user WHERE user_guid = ") + guidToSqlString(op->userId)));
}

TEST_F(StoredByUserTest, AResourceTakesNoMoreNewParametersThanItsBoundWhoeverAsks)
{
    const auto admin = user("admin", /*isAdmin*/ true);
    const ApiCameraData hall = camera("hall");
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, hall, admin));
    for (const char* name: {"a", "b", "c", "d"})
        ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(hall.id, QLatin1String(name), 1), admin));
    EXPECT_EQ(ErrorCode::tooLarge, apply(ApiCommand::setResourceParam, param(hall.id, QStringLiteral("e"), 1), admin));
    EXPECT_TRUE(admin->refusal.contains(params::maxParamsPerResource));
    // One it holds may change; a peer's change is not bounded here.
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(hall.id, QStringLiteral("a"), 2), admin));
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::setResourceParam, param(hall.id, QStringLiteral("f"), 1), nullptr));
    EXPECT_EQ(5, count(QStringLiteral("vms_kvpair WHERE resource_guid = ") + guidToSqlString(hall.id)));
}

// Who holds an object after each kind of write, whoever wrote it before.
TEST_F(StoredByUserTest, TheChargeFollowsWhoHoldsTheObjectWhoeverWroteItLast)
{
    const auto admin = user("admin", /*isAdmin*/ true);
    const auto op = user("op");
    const auto bob = user("bob");
    saveUser(op, "op");
    saveUser(bob, "bob");
    const auto peer = std::shared_ptr<WmChangeAuthor>();

    const ApiLayoutData opsLayout = layout("op's wall", op->userId, 8);
    ApiLayoutData opsLayoutShrunk = opsLayout;
    opsLayoutShrunk.items.resize(1);
    ApiLayoutData opsLayoutGiven = opsLayout;
    opsLayoutGiven.parentId = bob->userId;
    const ApiLayoutData peersLayout = layout("peer's wall for op", op->userId, 3);
    const ApiLayoutData forBob = layout("op's wall for bob", bob->userId, 2);
    const ApiCameraData door = camera("door");
    ApiCameraData doorRenamed = door;
    doorRenamed.name = QStringLiteral("the door by the loading bay");

    struct Write
    {
        std::shared_ptr<WmChangeAuthor> author;
        std::function<ErrorCode(StoredByUserTest&, const std::shared_ptr<WmChangeAuthor>&)> apply;
    };
    const auto save = [](const auto& record, ApiCommand::Value command)
        {
            return [record, command](StoredByUserTest& self, const std::shared_ptr<WmChangeAuthor>& author)
                { return self.apply(command, record, author); };
        };
    const struct
    {
        const char* title;
        std::vector<Write> writes;
        qint64 opGrows;
        qint64 bobGrows;
    } cases[] = {
        {"an administrator's overwrite of a user's layout leaves it the user's, at its new size",
            {{op, save(opsLayout, ApiCommand::saveLayout)}, {admin, save(opsLayoutShrunk, ApiCommand::saveLayout)}},
            sizeOf(opsLayoutShrunk), 0},
        {"a layout an administrator gives to another user moves to that user",
            {{op, save(opsLayout, ApiCommand::saveLayout)}, {admin, save(opsLayoutGiven, ApiCommand::saveLayout)}},
            0, sizeOf(opsLayoutGiven)},
        {"an administrator's overwrite of what a user saved takes the charge off the user",
            {{op, save(door, ApiCommand::saveCamera)}, {admin, save(doorRenamed, ApiCommand::saveCamera)}}, 0, 0},
        {"a peer's overwrite leaves the object with its holder, at its new size",
            {{op, save(door, ApiCommand::saveCamera)}, {peer, save(doorRenamed, ApiCommand::saveCamera)}},
            sizeOf(doorRenamed), 0},
        {"a peer's layout of a user is that user's",
            {{peer, save(peersLayout, ApiCommand::saveLayout)}}, sizeOf(peersLayout), 0},
        {"a peer's new camera is no one's", {{peer, save(door, ApiCommand::saveCamera)}}, 0, 0},
        {"what a user saves for another user, it holds itself",
            {{op, save(forBob, ApiCommand::saveLayout)}}, sizeOf(forBob), 0},
    };
    for (const auto& c: cases)
    {
        const qint64 opBefore = stored(op);
        const qint64 bobBefore = stored(bob);
        for (const Write& write: c.writes)
            ASSERT_EQ(ErrorCode::ok, write.apply(*this, write.author)) << c.title;
        EXPECT_EQ(c.opGrows, stored(op) - opBefore) << c.title;
        EXPECT_EQ(c.bobGrows, stored(bob) - bobBefore) << c.title;
        // Each case leaves nothing for the next.
        for (const WmUuid& id: {opsLayout.id, peersLayout.id, forBob.id})
            ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeLayout, ApiIdData(id), admin)) << c.title;
        ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeCamera, ApiIdData(door.id), admin)) << c.title;
        EXPECT_EQ(opBefore, stored(op)) << c.title;
        EXPECT_EQ(bobBefore, stored(bob)) << c.title;
    }
}

// A removal takes off its holder only what it really removed: not a user's whole account
// by a removal of another kind under the user's id, not a resource the writer leaves in
// place, not a history entry of another server.
TEST_F(StoredByUserTest, OnlyWhatARemovalRemovesComesOffItsHolder)
{
    const auto op = user("op");
    const auto admin = user("admin", /*isAdmin*/ true);
    const ApiUserData opRecord = saveUser(op, "op");
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, camera("door"), op));
    ApiResourceData thing = resource<ApiResourceData>(QStringLiteral("thing of no known kind"));
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveResource, thing, op));
    ApiCameraServerItemData entry;
    entry.cameraUniqueId = QStringLiteral("door-mac");
    entry.serverGuid = WmUuid::fromArbitraryData("server");
    entry.timestamp = 1234;
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::addCameraHistoryItem, entry, op));
    const qint64 held = stored(op);
    ASSERT_EQ(sizeOf(opRecord) + sizeOf(camera("door")) + sizeOf(thing) + sizeOf(entry), held);

    ApiCameraServerItemData otherServers = entry;
    otherServers.serverGuid = WmUuid::fromArbitraryData("other server");
    const struct
    {
        const char* title;
        std::function<ErrorCode()> remove;
        ErrorCode expected;
    } kept[] = {
        {"a rule's removal under the user's id",
            [&] { return apply(ApiCommand::removeBusinessRule, ApiIdData(op->userId), op); }, ErrorCode::conflict},
        {"a layout's removal under the camera's id",
            [&] { return apply(ApiCommand::removeLayout, ApiIdData(camera("door").id), admin); }, ErrorCode::conflict},
        {"a generic removal of a resource of no known kind, which removes nothing",
            [&] { return apply(ApiCommand::removeResource, ApiIdData(thing.id), admin); }, ErrorCode::ok},
        {"a history entry's removal under another server",
            [&] { return apply(ApiCommand::removeCameraHistoryItem, otherServers, admin); }, ErrorCode::ok},
    };
    for (const auto& c: kept)
    {
        EXPECT_EQ(c.expected, c.remove()) << c.title;
        EXPECT_EQ(held, stored(op)) << c.title;
    }
    EXPECT_EQ(1, count(QStringLiteral("vms_cameraserveritem")));

    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeCameraHistoryItem, entry, admin));
    EXPECT_EQ(held - sizeOf(entry), stored(op));
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeCamera, ApiIdData(camera("door").id), admin));
    EXPECT_EQ(sizeOf(opRecord) + sizeOf(thing), stored(op));
    // The user's removal: what it held is no one's.
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeUser, ApiIdData(op->userId), admin));
    EXPECT_EQ(0, stored(op));
    EXPECT_EQ(0, count(QStringLiteral("stored_by_user WHERE user_guid = ") + guidToSqlString(op->userId)));
}

// A restored database brings the account of the server it was dumped on: the start counts
// again from the data, what each user's record and layouts are.
TEST_F(StoredByUserTest, ARestoredDatabaseCountsWhatTheDataNames)
{
    const auto op = user("op");
    const ApiUserData opRecord = saveUser(op, "op");
    const ApiLayoutData wall = layout("op's wall", op->userId, 4);
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveLayout, wall, nullptr));
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, camera("door"), op));
    ASSERT_GT(stored(op), sizeOf(opRecord) + sizeOf(wall));
    // What a dumping server's own account may hold: a charge the data does not name.
    ASSERT_EQ(write([&](WmDbManager& database)
        {
            return db::execStatement(database.statements(), QStringLiteral(
                "UPDATE stored_by_user_total SET bytes = bytes + 1000000 WHERE user_guid = :user"), "test",
                std::make_pair(":user", QVariant(op->userId.toRfc4122())));
        }), ErrorCode::ok);

    ApiDatabaseDumpData dump;
    ASSERT_EQ(ErrorCode::ok, manager->doQuery(nullptr, dump));
    WmTransaction<ApiDatabaseDumpData> restore(ApiCommand::restoreDatabase);
    restore.params = dump;
    ASSERT_EQ(ErrorCode::ok, write([&](WmDbManager& database) { return database.executeTransactionInternal(restore); }));
    ASSERT_TRUE(reopen());
    // The record and layout the data names are the user's; the camera it saved is no one's.
    EXPECT_EQ(sizeOf(read<ApiUserDataList>(op->userId).front()) + sizeOf(readAll<ApiLayoutDataList>().front()),
        stored(op));
}
