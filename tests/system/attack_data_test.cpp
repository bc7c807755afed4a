// Attacks on the stored data through the REST API of a running server, as a user who is
// not an administrator would make them: saves and removals of another kind under the
// administrator's id, renames to a name another user logs in with, records under the null
// id. Each is refused, changes nothing, and the administrator still logs in, also after a
// restart. A database that such a save damaged before it was refused starts repaired.
#include "system_fixture.h"

#include "common/api/ec2_error_code.h"

#include <QtCore/QDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <algorithm>

namespace test {
namespace {

using namespace ec2;

const QString kOperatorLogin = QStringLiteral("operator");

class AttackDataTest: public SystemTest
{
protected:
    ApiUserData administrator()
    {
        const auto users = query<ApiUserDataList>(QStringLiteral("ec2/getUsers"));
        const auto admin = std::find_if(users.begin(), users.end(),
            [](const ApiUserData& user) { return user.name == QLatin1String("admin"); });
        EXPECT_NE(users.end(), admin);
        return admin == users.end() ? ApiUserData() : *admin;
    }

    // The administrator logs in, is still a user named "admin", and no other kind lists its id.
    void expectAdministratorIntact(const WmUuid& adminId)
    {
        const ApiUserData admin = administrator();
        EXPECT_EQ(adminId, admin.id);
        EXPECT_TRUE(admin.isAdmin);
        for (const ApiCameraData& camera: query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")))
            EXPECT_NE(adminId, camera.id);
        for (const ApiLayoutData& layout: query<ApiLayoutDataList>(QStringLiteral("ec2/getLayouts")))
            EXPECT_NE(adminId, layout.id);
        for (const ApiStorageData& storage: query<ApiStorageDataList>(QStringLiteral("ec2/getStorages")))
            EXPECT_NE(adminId, storage.id);
    }

    void restart()
    {
        ASSERT_EQ(0, stopServer()) << server().standardError().toStdString();
        ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    }

    QStringList userNames()
    {
        QStringList names;
        for (const ApiUserData& user: query<ApiUserDataList>(QStringLiteral("ec2/getUsers")))
            names.append(user.name);
        names.sort();
        return names;
    }
};

TEST_F(AttackDataTest, aUserCannotSaveOrRemoveAnotherKindUnderTheAdministratorsId)
{
    addUser(kOperatorLogin, QStringLiteral("operator pw"));
    const WmUuid adminId = administrator().id;
    ASSERT_FALSE(adminId.isNull());

    ApiCameraData camera = SystemTest::camera(QStringLiteral("door"));
    camera.id = adminId;
    const Answer asCamera = postJson(ApiCommand::saveCamera, camera, kOperatorLogin);
    EXPECT_EQ(409, asCamera.status);
    EXPECT_TRUE(restResultReason(asCamera, int(ErrorCode::conflict)).contains(QLatin1String("another kind")))
        << asCamera.body.toStdString();
    ApiLayoutData layout;
    layout.id = adminId;
    layout.name = QStringLiteral("hall");
    EXPECT_EQ(409, postJson(ApiCommand::saveLayouts, ApiLayoutDataList{layout}, kOperatorLogin).status);
    ApiStorageData storage;
    storage.id = adminId;
    storage.parentId = WmUuid::createUuid();
    storage.name = QStringLiteral("disk");
    storage.url = QStringLiteral("/mnt/disk");
    EXPECT_EQ(409, postJson(ApiCommand::saveStorage, storage, kOperatorLogin).status);
    // A removal of a user's id by someone else is refused by the access rights before the
    // database sees it; the database's own refusal has its tests beside the database.
    for (const ApiCommand::Value command: {ApiCommand::removeStorage, ApiCommand::removeStreamHub,
             ApiCommand::removeLayout, ApiCommand::removeVideowall})
    {
        EXPECT_EQ(403, postJson(command, ApiIdData(adminId), kOperatorLogin).status)
            << ApiCommand::toString(command).toStdString();
    }
    EXPECT_EQ(403, postJson(ApiCommand::removeStorages, ApiIdDataList{ApiIdData(adminId)}, kOperatorLogin).status);
    // The user's own saves still go through.
    EXPECT_EQ(200, postJson(ApiCommand::saveCamera, SystemTest::camera(QStringLiteral("door")), kOperatorLogin).status);

    expectAdministratorIntact(adminId);
    restart();
    expectAdministratorIntact(adminId);
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), kOperatorLogin).status);
}

TEST_F(AttackDataTest, aUserCannotTakeAnExistingNameInAnyLetterCase)
{
    const ApiUserData self = addUser(kOperatorLogin, QStringLiteral("operator pw"));
    addUser(QStringLiteral("viewer"), QStringLiteral("viewer pw"));
    const QStringList names = userNames();

    // Letter case, blanks at either end and the width of the letters make no other name.
    for (const char* taken: {"admin", "ADMIN", "Admin", "viewer", "VIEWER", "vIeWeR", "viewer ", " Viewer",
             "ｖｉｅｗｅｒ", "ＡＤＭＩＮ\u3000"})
    {
        ApiUserData renamed = self;
        renamed.name = QString::fromUtf8(taken);
        const Answer answer = postJson(ApiCommand::saveUser, renamed, kOperatorLogin);
        EXPECT_EQ(409, answer.status) << taken;
        EXPECT_TRUE(restResultReason(answer, int(ErrorCode::conflict)).contains(QLatin1String("another user is named")))
            << taken << ": " << answer.body.toStdString();
    }
    // Not even the administrator makes a second user of a taken name.
    ApiUserData twin = self;
    twin.id = WmUuid::createUuid();
    twin.name = QStringLiteral("Viewer");
    const Answer twinAnswer = postJson(ApiCommand::saveUser, twin);
    EXPECT_EQ(409, twinAnswer.status);
    EXPECT_EQ(QStringLiteral("another user is named \"viewer\": user names are unique, whatever the case of their "
        "letters, their width or blanks at either end"), restResultReason(twinAnswer, int(ErrorCode::conflict)));

    for (int run = 0; run < 2; ++run)
    {
        EXPECT_EQ(names, userNames());
        EXPECT_TRUE(administrator().isAdmin);
        EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), QStringLiteral("viewer")).status);
        EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), kOperatorLogin).status);
        if (run == 0)
            restart();
    }
    // Its own name in other letters is still the user's to take.
    ApiUserData recased = self;
    recased.name = QStringLiteral("Operator");
    EXPECT_EQ(200, postJson(ApiCommand::saveUser, recased, kOperatorLogin).status);
}

TEST_F(AttackDataTest, recordsUnderTheNullIdAreRefused)
{
    addUser(kOperatorLogin, QStringLiteral("operator pw"));
    // Refused as bad input: 200 with error 2 and the reason, nothing stored.
    const auto expectRefused = [](const Answer& answer)
    {
        EXPECT_EQ(200, answer.status);
        EXPECT_TRUE(restResultReason(answer, 2).contains(QLatin1String("null id"))) << answer.body.toStdString();
    };
    ApiCameraData camera = SystemTest::camera(QStringLiteral("nameless"));
    camera.id = WmUuid();
    expectRefused(postJson(ApiCommand::saveCamera, camera, kOperatorLogin));
    expectRefused(postJson(ApiCommand::saveCameras, ApiCameraDataList{camera}, kOperatorLogin));
    ApiStorageData storage;
    storage.parentId = WmUuid::createUuid();
    storage.name = QStringLiteral("nameless");
    expectRefused(postJson(ApiCommand::saveStorage, storage, kOperatorLogin));
    ApiStreamHubData hub;
    hub.name = QStringLiteral("nameless");
    expectRefused(postJson(ApiCommand::saveStreamHub, hub));
    expectRefused(postJson(ApiCommand::removeResource, ApiIdData(WmUuid()), kOperatorLogin));

    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());
    EXPECT_TRUE(query<ApiStorageDataList>(QStringLiteral("ec2/getStorages")).empty());
    for (const ApiStreamHubData& server: query<ApiStreamHubDataList>(QStringLiteral("ec2/getStreamHubs")))
        EXPECT_FALSE(server.id.isNull());
    for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
        EXPECT_NE(QLatin1String("saveCamera"), ApiCommand::toString(row.tran.command));
}

TEST_F(AttackDataTest, aStartRepairsAnAdministratorOverwrittenByACamera)
{
    const WmUuid adminId = administrator().id;
    ASSERT_EQ(0, stopServer());
    {
        // What a camera saved under the administrator's id left before such saves were refused.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("damage"));
        db.setDatabaseName(QDir(dataDir()).filePath(QStringLiteral("ecs.sqlite")));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.prepare(QStringLiteral(
            "UPDATE vms_resource SET name = 'door', "
            "xtype_guid = (SELECT guid FROM vms_resourcetype WHERE name = 'Camera') WHERE guid = ?")));
        query.addBindValue(adminId.toRfc4122());
        ASSERT_TRUE(query.exec());
        ASSERT_EQ(1, query.numRowsAffected());
        ASSERT_TRUE(query.prepare(QStringLiteral(
            "INSERT INTO vms_camera (resource_ptr_id, mac, physical_id) "
            "SELECT id, '', 'door' FROM vms_resource WHERE guid = ?")));
        query.addBindValue(adminId.toRfc4122());
        ASSERT_TRUE(query.exec());
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("damage"));

    ASSERT_TRUE(startServer()) << server().standardError().toStdString();
    expectAdministratorIntact(adminId);
    EXPECT_EQ(QStringLiteral("admin"), administrator().name);
    restart();
    expectAdministratorIntact(adminId);
}

} // namespace
} // namespace test
