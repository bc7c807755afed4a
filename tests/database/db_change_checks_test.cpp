// What every applied change must respect, on both roads to the tables (a peer's
// transaction through executeTransaction, a local change inside the caller's database
// transaction as the query processor makes it): no save turns a resource of one kind into
// another, no removal by kind takes an object of another kind (business rules, which share
// the resources' ids, included), the null id names no object, and no user takes another
// user's login name (a peer's is settled instead). A refusal changes no row and no log
// row and writes one warning line. And a start that finds the administrator's row
// damaged by such a save makes it the administrator again.
#include "database_fixture.h"

#include "transaction/transaction.h"

#include "support/log_capture.h"

#include <QtCore/QDateTime>
#include <QtSql/QSqlRecord>

#include <functional>

using namespace ec2;

namespace test {
namespace {

const WmUuid kRemotePeer = WmUuid::fromArbitraryData("remote peer");
const WmUuid kRemoteDb = WmUuid::fromArbitraryData("remote database");

class ChangeCheckTable;

enum class Road
{
    peer,   // received from a peer: a transaction of its own, stamped by the peer
    local,  // made here: inside the caller's database transaction, stamped by this log
};

class ChangeCheckTest: public DatabaseTest, public ::testing::WithParamInterface<Road>
{
protected:
    template<class T>
    ErrorCode apply(ApiCommand::Value command, const T& params, Road road = Road::local)
    {
        WmTransaction<T> tran(command, params);
        if (road == Road::peer)
        {
            tran.peerID = kRemotePeer;
            tran.persistentInfo.dbID = kRemoteDb;
            tran.persistentInfo.sequence = ++m_sequence;
            // Newer than what this server stamped, so that the log test lets it through.
            tran.persistentInfo.timestamp = QDateTime::currentMSecsSinceEpoch() + 1000 * m_sequence;
            tran.deliveryInfo = tdiRemotePeer;
            return manager->executeTransaction(tran, WmUbjson::serialized(tran));
        }
        return write(
            [&](WmDbManager& db)
            {
                log->fillPersistentInfo(tran);
                return db.executeTransactionNoLock(tran, WmUbjson::serialized(tran));
            });
    }

    // A record of the kind, under the id, with the type of the kind named `typeName`.
    template<class T>
    T record(const QString& typeName, const WmUuid& id)
    {
        T data = resource<T>(typeName);
        data.id = id;
        return data;
    }

    // Every row a save or removal could touch, and the log.
    QStringList snapshot()
    {
        QStringList rows;
        for (const char* table: {"vms_resource", "vms_camera", "vms_server", "vms_storage", "vms_layout",
                 "vms_layoutitem", "vms_videowall", "auth_user", "vms_userprofile", "vms_businessrule",
                 "transaction_log"})
        {
            QSqlQuery query(manager->db());
            EXPECT_TRUE(query.exec(QStringLiteral("SELECT * FROM ") + QLatin1String(table)));
            while (query.next())
            {
                QString row = QLatin1String(table);
                for (int i = 0; i < query.record().count(); ++i)
                    row += QLatin1Char('|') + query.value(i).toString();
                rows.append(row);
            }
        }
        return rows;
    }

    int warnings(const LogCapture& capture) { return capture.lines().filter(QStringLiteral("refused")).size(); }

    qint32 m_sequence = 0;
};

// One stored resource of each kind, saved through the checks.
struct Victims
{
    WmUuid admin; // the built-in administrator
    WmUuid camera = WmUuid::createUuid();
    WmUuid server = WmUuid::createUuid();
    WmUuid storage = WmUuid::createUuid();
    WmUuid layout = WmUuid::createUuid();
    WmUuid videowall = WmUuid::createUuid();
    WmUuid rule = WmUuid::createUuid();

    std::vector<std::pair<ApiOjectType, WmUuid>> all() const
    {
        return {{ApiOjectType::user, admin}, {ApiOjectType::camera, camera}, {ApiOjectType::server, server},
            {ApiOjectType::storage, storage}, {ApiOjectType::layout, layout}, {ApiOjectType::videowall, videowall},
            {ApiOjectType::businessRule, rule}};
    }
};

// A save command of a resource kind: applies a record of its kind under an id.
struct SaveCase
{
    const char* name;
    ApiOjectType kind;
    std::function<ErrorCode(ChangeCheckTable&, const WmUuid&, Road)> save;
};

// The save commands as a table over the fixture.
class ChangeCheckTable: public ChangeCheckTest
{
public:
    static std::vector<SaveCase> saves()
    {
        return {
            {"saveCamera", ApiOjectType::camera, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    ApiCameraData camera = self.record<ApiCameraData>(QStringLiteral("Camera"), id);
                    camera.physicalId = QStringLiteral("mac-") + id.toString();
                    return self.apply(ApiCommand::saveCamera, camera, road);
                }},
            {"saveStreamHub", ApiOjectType::server, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    return self.apply(ApiCommand::saveStreamHub,
                        self.record<ApiStreamHubData>(QStringLiteral("Server"), id), road);
                }},
            {"saveStorage", ApiOjectType::storage, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    return self.apply(ApiCommand::saveStorage,
                        self.record<ApiStorageData>(QStringLiteral("Storage"), id), road);
                }},
            {"saveUser", ApiOjectType::user, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    ApiUserData user = self.record<ApiUserData>(QStringLiteral("User"), id);
                    user.name = QStringLiteral("user ") + id.toString();
                    user.hash = "md5$salt$0123";
                    return self.apply(ApiCommand::saveUser, user, road);
                }},
            {"saveLayout", ApiOjectType::layout, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    return self.apply(ApiCommand::saveLayout, self.record<ApiLayoutData>(QStringLiteral("Layout"), id),
                        road);
                }},
            {"saveLayouts", ApiOjectType::layout, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    // A peer may send the list whole: an innocent first item does not carry the second.
                    const ApiLayoutDataList layouts{
                        self.record<ApiLayoutData>(QStringLiteral("Layout"), WmUuid::fromArbitraryData("innocent")),
                        self.record<ApiLayoutData>(QStringLiteral("Layout"), id)};
                    return self.apply(ApiCommand::saveLayouts, layouts, road);
                }},
            {"saveVideowall", ApiOjectType::videowall, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    return self.apply(ApiCommand::saveVideowall,
                        self.record<ApiVideowallData>(QStringLiteral("Videowall"), id), road);
                }},
            {"saveBusinessRule", ApiOjectType::businessRule, [](ChangeCheckTable& self, const WmUuid& id, Road road)
                {
                    ApiBusinessRuleData rule;
                    rule.id = id;
                    rule.comment = QStringLiteral("rule ") + id.toString();
                    return self.apply(ApiCommand::saveBusinessRule, rule, road);
                }},
        };
    }

    // Every kind's victim, saved by its own command.
    Victims storeVictims()
    {
        Victims victims;
        victims.admin = builtInAdminId();
        for (const auto& [kind, id]: victims.all())
        {
            for (const SaveCase& save: saves())
            {
                if (save.kind == kind && kind != ApiOjectType::user && std::string(save.name) != "saveLayouts")
                {
                    EXPECT_EQ(ErrorCode::ok, save.save(*this, id, Road::local)) << save.name;
                }
            }
        }
        return victims;
    }
};

TEST_P(ChangeCheckTable, aSaveOfOneKindNeverOverwritesAResourceOfAnother)
{
    const Victims victims = storeVictims();
    for (const SaveCase& save: saves())
    {
        for (const auto& [kind, id]: victims.all())
        {
            if (kind == save.kind)
                continue;
            const QStringList before = snapshot();
            LogCapture capture;
            EXPECT_EQ(ErrorCode::conflict, save.save(*this, id, GetParam())) << save.name << " over " << int(kind);
            EXPECT_EQ(before, snapshot()) << save.name << " over " << int(kind);
            EXPECT_EQ(1, warnings(capture)) << save.name << " over " << int(kind);
        }
    }
    // Each kind is still saved over itself.
    for (const SaveCase& save: saves())
    {
        for (const auto& [kind, id]: victims.all())
        {
            if (kind == save.kind && kind != ApiOjectType::user)
            {
                EXPECT_EQ(ErrorCode::ok, save.save(*this, id, GetParam())) << save.name;
            }
        }
    }
    EXPECT_EQ(ApiOjectType::user, manager->getObjectTypeNoLock(victims.admin));
    EXPECT_EQ(QStringLiteral("admin"),
        scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = %1").arg(guidToSqlString(victims.admin))));
}

TEST_P(ChangeCheckTable, aGenericSaveKeepsTheKindAndAResourceKeepsItsKindsType)
{
    const Victims victims = storeVictims();
    // saveResource of the administrator with a camera's type; a user saved with a camera's type.
    ApiResourceData generic = record<ApiResourceData>(QStringLiteral("Camera"), victims.admin);
    generic.name = QStringLiteral("admin");
    ApiUserData user = record<ApiUserData>(QStringLiteral("Camera"), victims.admin);
    user.name = QStringLiteral("admin");
    const QStringList before = snapshot();
    EXPECT_EQ(ErrorCode::conflict, apply(ApiCommand::saveResource, generic, GetParam()));
    EXPECT_EQ(ErrorCode::conflict, apply(ApiCommand::saveUser, user, GetParam()));
    EXPECT_EQ(before, snapshot());

    // Within its kind a generic save still renames and retypes (a camera of another model).
    ApiResourceData camera = record<ApiResourceData>(QStringLiteral("camera model"), victims.camera);
    camera.name = QStringLiteral("renamed");
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveResource, camera, GetParam()));
    EXPECT_EQ(ApiOjectType::camera, manager->getObjectTypeNoLock(victims.camera));
    // A resource of no known kind takes any type.
    const WmUuid plain = WmUuid::createUuid();
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveResource, record<ApiResourceData>(QStringLiteral("thing"), plain),
        GetParam()));
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveResource,
        record<ApiResourceData>(QStringLiteral("other thing"), plain), GetParam()));
}

TEST_P(ChangeCheckTable, aRemovalByKindTakesOnlyThatKind)
{
    const Victims victims = storeVictims();
    const std::pair<ApiCommand::Value, ApiOjectType> removals[] = {
        {ApiCommand::removeCamera, ApiOjectType::camera}, {ApiCommand::removeStreamHub, ApiOjectType::server},
        {ApiCommand::removeStorage, ApiOjectType::storage}, {ApiCommand::removeUser, ApiOjectType::user},
        {ApiCommand::removeLayout, ApiOjectType::layout}, {ApiCommand::removeVideowall, ApiOjectType::videowall},
        {ApiCommand::removeBusinessRule, ApiOjectType::businessRule},
        // Any resource, whatever its kind; a rule is none.
        {ApiCommand::removeResource, ApiOjectType::resource}};
    for (const auto& [command, removedKind]: removals)
    {
        for (const auto& [kind, id]: victims.all())
        {
            if (kind == removedKind || (removedKind == ApiOjectType::resource && kind != ApiOjectType::businessRule))
                continue;
            const QStringList before = snapshot();
            LogCapture capture;
            EXPECT_EQ(ErrorCode::conflict, apply(command, ApiIdData(id), GetParam()))
                << ApiCommand::toString(command).toStdString() << " of " << int(kind);
            EXPECT_EQ(before, snapshot()) << ApiCommand::toString(command).toStdString();
            EXPECT_EQ(1, warnings(capture));
        }
    }
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::removeCamera, ApiIdData(victims.camera), GetParam()));
    EXPECT_EQ(ApiOjectType::notDefined, manager->getObjectTypeNoLock(victims.camera));
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::removeBusinessRule, ApiIdData(victims.rule), GetParam()));
    EXPECT_TRUE(readAll<ApiBusinessRuleDataList>().empty());
    // An id that names nothing is still removed by nothing.
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::removeStorage, ApiIdData(WmUuid::createUuid()), GetParam()));
}

TEST_P(ChangeCheckTable, theNullIdNamesNoResource)
{
    storeVictims();
    for (const SaveCase& save: saves())
    {
        const QStringList before = snapshot();
        LogCapture capture;
        EXPECT_EQ(ErrorCode::ioError, save.save(*this, WmUuid(), GetParam())) << save.name;
        EXPECT_EQ(before, snapshot()) << save.name;
        EXPECT_EQ(1, warnings(capture)) << save.name;
    }
    for (const ApiCommand::Value command: {ApiCommand::removeResource, ApiCommand::removeCamera,
             ApiCommand::removeStorage, ApiCommand::removeStreamHub, ApiCommand::removeUser})
    {
        const QStringList before = snapshot();
        EXPECT_EQ(ErrorCode::ioError, apply(command, ApiIdData(WmUuid()), GetParam()))
            << ApiCommand::toString(command).toStdString();
        EXPECT_EQ(before, snapshot());
    }
    EXPECT_EQ(ErrorCode::ioError, apply(ApiCommand::saveResource, ApiResourceData(), GetParam()));
    EXPECT_EQ(0, scalar(QStringLiteral("SELECT count(*) FROM vms_resource WHERE guid = %1")
        .arg(guidToSqlString(WmUuid()))).toInt());
}

TEST_P(ChangeCheckTable, aUserNeverTakesAnotherUsersLoginName)
{
    const auto user = [&](const QString& name)
        {
            ApiUserData data = record<ApiUserData>(QStringLiteral("User"), WmUuid::createUuid());
            data.name = name;
            data.hash = "md5$salt$0123";
            EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveUser, data, GetParam())) << name.toStdString();
            return data;
        };
    ApiUserData bob = user(QStringLiteral("bob"));
    ApiCameraData door = record<ApiCameraData>(QStringLiteral("Camera"), WmUuid::createUuid());
    door.name = QStringLiteral("door");
    ASSERT_EQ(ErrorCode::ok, apply(ApiCommand::saveCamera, door, GetParam()));

    // Case, blanks at either end and the width of the letters make no other name.
    for (const char* taken: {"admin", "ADMIN", "Admin", "aDmIn", "admin ", " admin\t", "ａｄｍｉｎ", "\u3000ＡＤＭＩＮ"})
    {
        ApiUserData renamed = bob;
        renamed.name = QString::fromUtf8(taken);
        if (GetParam() == Road::peer)
        {
            // Committed at its origin: settled, not refused (db_user_names_test.cpp has the rule).
            EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveUser, renamed, GetParam())) << taken;
            EXPECT_EQ(WmDbManager::userNameGivenWay(renamed.name, bob.id), scalar(
                QStringLiteral("SELECT name FROM vms_resource WHERE guid = %1").arg(guidToSqlString(bob.id))).toString());
            EXPECT_EQ(QStringLiteral("admin"), scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = %1")
                .arg(guidToSqlString(builtInAdminId()))).toString());
            continue;
        }
        const QStringList before = snapshot();
        LogCapture capture;
        EXPECT_EQ(ErrorCode::conflict, apply(ApiCommand::saveUser, renamed, GetParam())) << taken;
        EXPECT_EQ(before, snapshot()) << taken;
        EXPECT_EQ(1, capture.lines().filter(QStringLiteral("Duplicate user with name")).size()) << taken;

        ApiUserData newcomer = record<ApiUserData>(QStringLiteral("User"), WmUuid::createUuid());
        newcomer.name = QString::fromUtf8(taken);
        EXPECT_EQ(ErrorCode::conflict, apply(ApiCommand::saveUser, newcomer, GetParam())) << taken;
    }
    // Its own name in other letters, and a name only a camera has, are free.
    bob.name = QStringLiteral("Bob");
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveUser, bob, GetParam()));
    bob.name = QStringLiteral("door");
    EXPECT_EQ(ErrorCode::ok, apply(ApiCommand::saveUser, bob, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Roads, ChangeCheckTable, ::testing::Values(Road::peer, Road::local),
    [](const ::testing::TestParamInfo<Road>& info) { return info.param == Road::peer ? "peer" : "local"; });

// --- the start-up and a damaged administrator --------------------------------------------

class AdministratorRepairTest: public DatabaseTest
{
protected:
    QString adminRow()
    {
        return scalar(QStringLiteral("SELECT r.name || '/' || rt.name FROM vms_resource r "
            "LEFT JOIN vms_resourcetype rt on rt.guid = r.xtype_guid WHERE r.guid = %1")
            .arg(guidToSqlString(builtInAdminId()))).toString();
    }

    void damage(const std::function<ErrorCode(WmDbManager&)>& writer)
    {
        // The writers alone, as the save of another kind wrote before it was refused.
        ASSERT_EQ(ErrorCode::ok, write(writer));
    }
};

TEST_F(AdministratorRepairTest, aCameraSavedOverTheAdministratorIsUndoneAtStart)
{
    ASSERT_EQ(QStringLiteral("admin/User"), adminRow());
    ApiCameraData camera = resource<ApiCameraData>(QStringLiteral("Camera"));
    camera.id = builtInAdminId();
    camera.name = QStringLiteral("door");
    damage([&](WmDbManager& db) { return db.saveCamera(camera); });
    ASSERT_EQ(QStringLiteral("door/Camera"), adminRow());

    LogCapture capture;
    ASSERT_TRUE(reopen());
    const QStringList lines = capture.lines().filter(QStringLiteral("damaged"));
    ASSERT_EQ(1, lines.size()) << capture.lines().join('\n').toStdString();
    EXPECT_TRUE(lines.front().contains(builtInAdminId().toString()));
    EXPECT_EQ(QStringLiteral("admin/User"), adminRow());
    EXPECT_EQ(ApiOjectType::user, manager->getObjectTypeNoLock(builtInAdminId()));
    EXPECT_EQ(0, count(QStringLiteral("vms_camera")));
    const auto users = read<ApiUserDataList>(builtInAdminId());
    ASSERT_EQ(1u, users.size());
    EXPECT_TRUE(users.front().isAdmin);
    // The repaired record is logged, so that peers get it as well.
    EXPECT_EQ(1, scalar(QStringLiteral("SELECT count(*) FROM transaction_log WHERE tran_guid = %1")
        .arg(guidToSqlString(builtInAdminId()))).toInt());
    // A sound database is left alone.
    LogCapture second;
    ASSERT_TRUE(reopen());
    EXPECT_TRUE(second.lines().filter(QStringLiteral("damaged")).isEmpty());
}

TEST_F(AdministratorRepairTest, aLostBaseRowIsRestoredAndAnotherAdminNeverStandsIn)
{
    // A user that took the name "admin" before names were checked, then the
    // administrator's base row removed as a camera.
    ApiUserData impostor = resource<ApiUserData>(QStringLiteral("User"));
    impostor.name = QStringLiteral("admin");
    impostor.hash = "md5$salt$0123";
    damage([&](WmDbManager& db) { return db.saveUser(impostor); });
    damage([&](WmDbManager& db) { return db.removeCamera(builtInAdminId()); });
    ASSERT_TRUE(adminRow().isEmpty());

    ASSERT_TRUE(reopen());
    EXPECT_EQ(QStringLiteral("admin/User"), adminRow());
    EXPECT_EQ(builtInAdminId(), manager->adminUserId());
    EXPECT_EQ(1u, read<ApiUserDataList>(builtInAdminId()).size());
}

TEST_F(AdministratorRepairTest, anAdministratorBeyondRepairIsNamedInOneLine)
{
    for (const char* table: {"vms_userprofile", "auth_user", "vms_resource"})
    {
        QSqlQuery query(manager->db());
        ASSERT_TRUE(query.exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table))));
    }
    LogCapture capture;
    EXPECT_FALSE(reopen());
    const QStringList lines = capture.lines().filter(QStringLiteral("administrator account"));
    ASSERT_EQ(1, lines.size()) << capture.lines().join('\n').toStdString();
    EXPECT_TRUE(lines.front().contains(builtInAdminId().toString()));
}

} // namespace
} // namespace test
