// The account of what each user's changes stored, and the bounds checked against it where a
// change is applied: what a user who is not an administrator stored, and the parameters of
// one resource. A refused change leaves nothing behind, removals give room back whoever
// makes them, and a peer's changes are never counted for a user here.
#include "database_fixture.h"

#include "base/data_bounds.h"
#include "base/settings.h"
#include "transaction/transaction.h"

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

ApiResourceParamWithRefData param(const WmUuid& resource, const QString& name, int valueBytes)
{
    ApiResourceParamWithRefData data;
    data.resourceId = resource;
    data.name = name;
    data.value = QString(valueBytes, QLatin1Char('v'));
    return data;
}

class StoredByUserTest: public DatabaseTest
{
protected:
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
    EXPECT_EQ(WmUbjson::serialized(door).size(), cameraBytes);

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
    // Removing the camera takes its parameters' share along.
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::removeCamera, ApiIdData(door.id), nullptr));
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

    // A peer's changes are its origin's business: neither counted nor refused here.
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
