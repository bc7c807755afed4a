/*
 * Makes local changes to a server database through applyLocal and checks the returned code, the
 * record tables and the rows of transaction_log. The table changes and the log row of a change
 * share one database transaction, so either both are stored or neither is. The first test runs its
 * changes one after another on shared records, so its cases depend on their order. The other two
 * make a change fail, one by its command and one at the second item of a list, and expect the
 * tables to be empty afterwards.
 */
#include "database_fixture.h"

#include "transaction/transaction.h"

#include <QtCore/QCryptographicHash>

#include <functional>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Takes the 16 bytes of the digest as an id. The tests work out the expected object hashes with it
// on their own, so a change in how the log derives them shows up here.
WmUuid md5(const QByteArray& data)
{
    return WmUuid::fromRfc4122(QCryptographicHash::hash(data, QCryptographicHash::Md5));
}

class ApplyTest: public DatabaseTest
{
protected:
    // A local change as the server query processor makes it: stamp, log test, table
    // changes, log row, commit, all in one database transaction.
    template<class T>
    ErrorCode applyLocal(ApiCommand::Value command, const T& params)
    {
        WmTransaction<T> tran(command, params);
        return write([&](WmDbManager& db)
            {
                // The stamp comes first because the log test and the serialized bytes both use the
                // transaction as stamped; serialized earlier, the log row would lack its sequence
                // and time. A change the log already contains ends with failure before any table
                // is touched.
                log->fillPersistentInfo(tran);
                const WmUuid hash = log->transactionHash(tran.params);
                if (log->contains(tran, hash) != WmTransactionLog::notContained)
                    return ErrorCode::failure;
                // Returning before saveToDB keeps a refused change out of the log, and write
                // commits nothing unless the result is ok.
                if (const ErrorCode result = db.executeTransactionInternal(tran); result != ErrorCode::ok)
                    return result;
                return log->saveToDB(tran, hash, WmUbjson::serialized(tran));
            });
    }

    // The object hashes of the log rows.
    QList<WmUuid> loggedHashes()
    {
        // Ordered by sequence, so the last hash belongs to the newest change; the test below
        // relies on this when it calls back() after each case.
        QList<WmUuid> hashes;
        QSqlQuery query(manager->db());
        query.exec(QStringLiteral("SELECT tran_guid FROM transaction_log ORDER BY sequence"));
        while (query.next())
            hashes.append(WmUuid::fromRfc4122(query.value(0).toByteArray()));
        return hashes;
    }
};

} // namespace

TEST_F(ApplyTest, EachKindIsAppliedAndLoggedUnderItsObjectHash)
{
    const WmUuid server = WmUuid::createUuid();
    ApiStreamHubData hub;
    hub.id = server;
    hub.name = QStringLiteral("hub");
    hub.authKey = QStringLiteral("key");
    ApiCameraData camera;
    camera.id = WmUuid::createUuid();
    camera.parentId = server;
    camera.name = QStringLiteral("cam");
    ApiCameraAttributesData attributes;
    attributes.cameraID = camera.id;
    attributes.cameraName = QStringLiteral("user cam");
    ApiStorageData storage;
    storage.id = WmUuid::createUuid();
    storage.parentId = server;
    storage.name = QStringLiteral("st");
    ApiStreamHubUserAttributesData hubAttributes;
    hubAttributes.serverID = server;
    hubAttributes.serverName = QStringLiteral("user hub");
    ApiUserData user;
    user.id = WmUuid::createUuid();
    user.name = QStringLiteral("user");
    user.hash = "md5$s$h";
    ApiResourceParamWithRefData param;
    param.resourceId = camera.id;
    param.name = QStringLiteral("p");
    param.value = QStringLiteral("v");
    ApiResourceStatusData status;
    status.id = camera.id;
    status.status = Wm::ResourceStatus::online;
    // Keeps the camera's id and parent, so saveResource changes the row that saveCamera stored and
    // the new name is read back through the camera list.
    ApiResourceData renamed = camera;
    renamed.name = QStringLiteral("renamed");

    // The expected hash is worked out when the table is built, while apply and stored are run
    // later in the loop. Cases build on earlier ones: removeResourceParam needs the parameter that
    // setResourceParam stored, and saveResource needs the camera.
    struct Case
    {
        const char* name;
        std::function<ErrorCode()> apply;
        WmUuid expectedHash;
        std::function<bool()> stored;
    };
    const Case cases[] = {
        {"saveStreamHub", [&] { return applyLocal(ApiCommand::saveStreamHub, hub); }, server,
            [&] { return read<ApiStreamHubDataList>(server) == ApiStreamHubDataList{hub}; }},
        {"saveServerUserAttributes", [&] { return applyLocal(ApiCommand::saveServerUserAttributes, hubAttributes); },
            md5(server.toRfc4122() + "server_attributes"),
            [&] { return read<ApiStreamHubUserAttributesDataList>() == ApiStreamHubUserAttributesDataList{hubAttributes}; }},
        {"saveStorage", [&] { return applyLocal(ApiCommand::saveStorage, storage); }, storage.id,
            [&] { return read<ApiStorageDataList>(server) == ApiStorageDataList{storage}; }},
        {"saveCamera", [&] { return applyLocal(ApiCommand::saveCamera, camera); }, camera.id,
            [&] { return read<ApiCameraDataList>(server) == ApiCameraDataList{camera}; }},
        {"saveCameraUserAttributes", [&] { return applyLocal(ApiCommand::saveCameraUserAttributes, attributes); },
            md5(camera.id.toRfc4122() + "camera_attributes"),
            [&] { return read<ApiCameraAttributesDataList>() == ApiCameraAttributesDataList{attributes}; }},
        {"saveCameraUserAttributesList",
            [&] { return applyLocal(ApiCommand::saveCameraUserAttributesList, ApiCameraAttributesDataList{attributes}); },
            WmUuid(), [&] { return read<ApiCameraAttributesDataList>().size() == 1; }},
        {"saveUser", [&] { return applyLocal(ApiCommand::saveUser, user); }, user.id,
            [&] { return read<ApiUserDataList>(user.id) == ApiUserDataList{user}; }},
        {"setResourceParam", [&] { return applyLocal(ApiCommand::setResourceParam, param); },
            md5("res_params" + camera.id.toRfc4122() + "p"),
            [&] { return read<ApiResourceParamWithRefDataList>(camera.id) == ApiResourceParamWithRefDataList{param}; }},
        {"setResourceStatus", [&] { return applyLocal(ApiCommand::setResourceStatus, status); },
            md5(camera.id.toRfc4122() + "status"),
            [&] { return read<ApiResourceStatusDataList>(camera.id) == ApiResourceStatusDataList{status}; }},
        {"saveResource", [&] { return applyLocal(ApiCommand::saveResource, renamed); }, WmUuid(),
            [&] { return read<ApiCameraDataList>(server).front().name == renamed.name; }},
        {"removeResourceParam", [&] { return applyLocal(ApiCommand::removeResourceParam, param); },
            md5("res_params" + camera.id.toRfc4122() + "p"),
            [&] { return read<ApiResourceParamWithRefDataList>(camera.id).empty(); }},
    };
    for (const Case& c: cases)
    {
        ASSERT_EQ(c.apply(), ErrorCode::ok) << c.name;
        EXPECT_TRUE(c.stored()) << c.name;
        EXPECT_EQ(loggedHashes().back(), c.expectedHash) << c.name;
    }
    // Eleven changes leave nine rows. Setting and removing the parameter share one hash, and the
    // attributes list and saveResource both go under the null id, so two rows are replaced: 11 - 2
    // = 9.
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 9) << "a second change of an object replaces its row";
}

TEST_F(ApplyTest, ParameterTransactionWithAnotherCommandWritesNothing)
{
    ApiResourceParamWithRefData param;
    param.resourceId = WmUuid::createUuid();
    param.name = QStringLiteral("p");
    // The parameter type fits, but the command is one that reads. The refusal comes from
    // executeTransactionInternal, after the stamp and before the log row, so both tables stay
    // empty.
    EXPECT_EQ(applyLocal(ApiCommand::getResourceParams, param), ErrorCode::notImplemented);
    EXPECT_EQ(count(QStringLiteral("vms_kvpair")), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 0);
}

TEST_F(ApplyTest, FailingListItemRollsBackTheWholeList)
{
    ApiCameraAttributesData good;
    good.cameraID = WmUuid::createUuid();
    // A foreign key failure of the second item: a schedule row of a vanished attributes row
    // cannot be provoked through the record, so a trigger refuses the second camera.
    ApiCameraAttributesData bad;
    bad.cameraID = WmUuid::createUuid();
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE INSERT ON vms_camera_user_attributes WHEN NEW.camera_guid = ")
        + guidToSqlString(bad.cameraID) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"), manager->db()));

    // The good item comes first, so its row is already inserted when the trigger refuses the
    // second. RAISE(ABORT) undoes just the statement that failed; the first row goes because write
    // leaves without a commit and the whole transaction is rolled back. With the items the other
    // way round, the count of 0 would prove nothing about that.
    EXPECT_EQ(applyLocal(ApiCommand::saveCameraUserAttributesList, ApiCameraAttributesDataList{good, bad}),
        ErrorCode::dbError);
    EXPECT_EQ(count(QStringLiteral("vms_camera_user_attributes")), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), 0);
}
