#include "api_records_test.h"

#include "common/sql/wm_sql.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

namespace api_records_test {
namespace {

using PeerRecords = ::testing::Types<
    ApiPeerData, WmTranStateKey, ApiSyncMarkerRecord, ApiUpdateSequenceData, ApiSyncRequestData,
    WmTranStateResponse, ApiTranSyncDoneData, ApiPeerAliveData, ApiRuntimeData, ApiReverseConnectionData,
    ApiLockData, ApiPeerSystemTimeData, ApiTimeData>;
INSTANTIATE_TYPED_TEST_SUITE_P(Peer, ApiRecordTest, PeerRecords);

TEST(ApiRecords, FieldOrderFollowsTheDeclaredRecords)
{
    const QString resource = QStringLiteral("id parentId name url typeId ");
    const struct { const char* record; QStringList names; QString expected; } cases[] = {
        {"ApiResourceData", fieldNames<ApiResourceData>(), resource.trimmed()},
        {"ApiCameraData", fieldNames<ApiCameraData>(),
            resource + "vendor manuallyAdded groupName groupId mac model statusFlags physicalId"},
        {"ApiCameraAttributesData", fieldNames<ApiCameraAttributesData>(),
            "cameraID cameraName userDefinedGroupName audioEnabled controlEnabled motionMask scheduleEnabled "
            "motionType secondaryStreamQuality dewarpingParams minArchiveDays maxArchiveDays preferedServerId "
            "failoverPriority scheduleTasks"},
        {"ApiUserData", fieldNames<ApiUserData>(),
            resource + "isAdmin permissions email digest hash cryptSha512Hash realm isLdap isEnabled"},
        {"ApiStreamHubData", fieldNames<ApiStreamHubData>(),
            resource + "apiUrl authKey version networkAddresses systemInfo flags systemName"},
        {"ApiStreamHubDataEx", fieldNames<ApiStreamHubDataEx>(),
            resource + "apiUrl authKey version networkAddresses systemInfo flags systemName "
            "serverID serverName maxCameras allowAutoRedundancy status addParams storages"},
        {"ApiBusinessRuleData", fieldNames<ApiBusinessRuleData>(),
            "id eventType eventResources eventCondition eventState actionType actionResources actionParams "
            "aggregationPeriod disabled comment schedule system"},
        {"ApiClientInfoData", fieldNames<ApiClientInfoData>(),
            "id parentId skin systemInfo cpuArchitecture cpuModelName phisicalMemory openGLVersion "
            "openGLVendor openGLRenderer fullVersion systemRuntime"},
        {"ApiResourceParamWithRefData", fieldNames<ApiResourceParamWithRefData>(), "value name resourceId"},
        {"ApiLockData", fieldNames<ApiLockData>(), "name peer timestamp userData peerRuntimeId claimRuntimeId"},
        {"ApiFullInfoData", fieldNames<ApiFullInfoData>(),
            "resourceTypes servers serverUserAttributes cameras cameraUserAttributes users layouts videowalls "
            "businessRules cameraHistory discoveryData resourceParams storages resourceStatuses"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(c.names.join(QLatin1Char(' ')), c.expected) << c.record;

    // The Ex record is the camera, then its attribute part, then its own fields.
    EXPECT_EQ(fieldNames<ApiCameraDataEx>(),
        fieldNames<ApiCameraData>() + fieldNames<ApiCameraAttributesData>()
            + QStringList({QStringLiteral("status"), QStringLiteral("addParams")}));
}

TEST(ApiRecords, UbjsonWritesFieldsInDeclarationOrder)
{
    ApiResourceStatusData status;
    status.id = WmUuid::fromString(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff"));
    status.status = Wm::ResourceStatus::online;
    EXPECT_EQ(test::toHex(WmUbjson::serialized(status)),
        "5B 5B 24 55 23 55 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 6C 00 00 00 02 5D");
}

// Cases where Qt's QUuid order and the raw byte order disagree (the variant is compared
// before data1), and where they agree.
TEST(ApiRecords, TranStateKeyFollowsQtOrder)
{
    const WmUuid nullId;
    const WmUuid dceLow = WmUuid::fromString(QStringLiteral("00000001-0000-0000-8000-000000000000"));
    const WmUuid dceHigh = WmUuid::fromString(QStringLiteral("ff000000-0000-0000-8000-000000000000"));
    const WmUuid msLow = WmUuid::fromString(QStringLiteral("00000000-0000-0000-c000-000000000000"));
    const WmUuid ncsHigh = WmUuid::fromString(QStringLiteral("ffffffff-0000-0000-0000-000000000000"));
    const struct { WmUuid a; WmUuid b; bool qtLess; bool bytesLess; } cases[] = {
        {msLow, dceLow, false, true},   // variant 6 after variant 2, though its bytes are lower
        {dceLow, msLow, true, false},
        {dceLow, dceHigh, true, true},
        {ncsHigh, dceLow, true, false}, // variant 0 first
        {nullId, ncsHigh, true, true},
        {nullId, nullId, false, false},
    };
    for (const auto& c: cases)
    {
        const std::string text = c.a.toString().toStdString() + " < " + c.b.toString().toStdString();
        ASSERT_EQ(c.a < c.b, c.bytesLess) << text;
        EXPECT_EQ(WmTranStateKey(c.a, nullId) < WmTranStateKey(c.b, nullId), c.qtLess) << text;
        EXPECT_EQ(WmTranStateKey(nullId, c.a) < WmTranStateKey(nullId, c.b), c.qtLess) << text;
        // The peer decides before the database.
        EXPECT_EQ(WmTranStateKey(c.a, dceHigh) < WmTranStateKey(c.b, nullId), c.qtLess) << text;
    }

    WmTranState state;
    for (const WmUuid& id: {dceHigh, msLow, ncsHigh, dceLow, nullId})
        state[WmTranStateKey(id, nullId)] = 1;
    std::vector<WmUuid> order;
    for (const ApiSyncMarkerRecord& marker: toMarkerList(state))
        order.push_back(marker.peerID);
    EXPECT_EQ(order, (std::vector<WmUuid>{nullId, ncsHigh, dceLow, dceHigh, msLow}));
}

TEST(ApiRecords, TranStateEncodings)
{
    const WmUuid peer = WmUuid::fromString(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff"));
    ApiSyncRequestData request;
    request.persistentState[WmTranStateKey(peer, WmUuid())] = 7;

    // A plain array of the two states; each is a counted list of [peerID, dbID, sequence].
    const std::string uuid = "5B 24 55 23 55 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
    const std::string nullUuid = "5B 24 55 23 55 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    EXPECT_EQ(test::toHex(WmUbjson::serialized(request)),
        "5B 5B 23 55 01 5B " + uuid + " " + nullUuid + " 6C 00 00 00 07 5D 5B 23 55 00 5D");

    EXPECT_EQ(QJson::serialized(request.persistentState),
        QByteArray("[{\"dbID\":\"{00000000-0000-0000-0000-000000000000}\","
                   "\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"sequence\":7}]"));

    // A repeated key: the last entry wins.
    const QByteArray twice = "[{\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"sequence\":3},"
                             "{\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"sequence\":2}]";
    bool ok = false;
    const WmTranState state = QJson::deserialized<WmTranState>(twice, WmTranState(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(state, (WmTranState{{WmTranStateKey(peer, WmUuid()), 2}}));

    // Not a list, or an entry that does not read: the read fails.
    for (const char* bad: {"{}", "[5]", "[{\"sequence\":\"7\"}]"})
    {
        ok = true;
        QJson::deserialized<WmTranState>(QByteArray(bad), WmTranState(), &ok);
        EXPECT_FALSE(ok) << bad;
    }
}

TEST(ApiRecords, ScalarFormsInJson)
{
    ApiPeerSystemTimeData time;
    time.timePriorityKey = 0x8001000300000007ULL;
    time.systemTime = 1420070400000;
    QJsonValue value;
    QJson::serialize(time, &value);
    const QJsonObject object = value.toObject();
    EXPECT_EQ(object.value(QLatin1String("timePriorityKey")).toString(), QStringLiteral("9223653524716388359"));
    EXPECT_EQ(object.value(QLatin1String("systemTime")).toString(), QStringLiteral("1420070400000"));

    ApiDatabaseDumpData dump;
    dump.data = QByteArray("\x00\x01\xfe", 3);
    EXPECT_EQ(QJson::serialized(dump), QByteArray("{\"data\":\"AAH+\"}"));

    ApiPeerData peer;
    peer.peerType = Wm::PeerType::mobileClient;
    QJson::serialize(peer, &value);
    EXPECT_EQ(value.toObject().value(QLatin1String("peerType")).toInt(), 3);
    EXPECT_EQ(value.toObject().value(QLatin1String("dataFormat")).toInt(), 1);
}

TEST(ApiRecords, ObjectInfoListGivesIdsInOrder)
{
    const WmUuid a = WmUuid::createUuid();
    const WmUuid b = WmUuid::createUuid();
    const ApiObjectInfoList objects{{ApiOjectType::camera, a}, {ApiOjectType::storage, b}};
    const ApiIdDataList ids = objects.toIdList();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].id, a);
    EXPECT_EQ(ids[1].id, b);
    EXPECT_TRUE(ApiObjectInfoList().toIdList().empty());

    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized<ApiObjectInfoList>(WmUbjson::serialized(objects), {}, &ok), objects);
    EXPECT_TRUE(ok);
}

// The report must not carry names, addresses or credentials out of the system.
TEST(ApiRecords, StatisticsLeaveIdentifyingDataOut)
{
    ApiStreamHubDataEx server = filled<ApiStreamHubDataEx>();
    server.name = QStringLiteral("server-name");
    server.serverName = QStringLiteral("server-user-name");
    server.authKey = QStringLiteral("server-secret");
    server.apiUrl = QStringLiteral("http://10.0.0.5:7001");
    server.storages.front().url = QStringLiteral("smb://user:storage-secret@nas/share");
    ApiCameraDataEx camera = filled<ApiCameraDataEx>();
    camera.url = QStringLiteral("rtsp://admin:camera-secret@10.0.0.9/");
    camera.mac = QStringLiteral("00-11-22-33-44-55");
    camera.physicalId = QStringLiteral("camera-physical-id");
    camera.cameraName = QStringLiteral("camera-user-name");
    ApiBusinessRuleData rule = filled<ApiBusinessRuleData>();
    rule.actionParams = "mailto:someone@example.com";

    ApiSystemStatistics report;
    report.servers.emplace_back(server);
    report.cameras.emplace_back(camera);
    report.businessRules.emplace_back(rule);
    EXPECT_EQ(report.servers.front().storages.size(), server.storages.size());
    EXPECT_EQ(report.cameras.front().scheduleTasks, camera.scheduleTasks);
    EXPECT_EQ(report.businessRules.front().actionResources, rule.actionResources);

    const QByteArray json = QJson::serialized(report);
    for (const char* secret: {"server-name", "server-user-name", "server-secret", "10.0.0.5", "storage-secret",
        "camera-secret", "00-11-22-33-44-55", "camera-physical-id", "camera-user-name", "someone@example.com"})
    {
        EXPECT_FALSE(json.contains(secret)) << secret;
    }
}

// Stored rows bind and fetch by field name through a real SQLite statement.
template<class T>
class StoredRecordTest: public ::testing::Test {};

using StoredRecords = ::testing::Types<
    ApiCameraData, ApiUserData, ApiStreamHubData, ApiStorageData, ApiStreamHubUserAttributesData,
    ApiResourceStatusData, ApiResourceParamWithRefData, ApiScheduleTaskWithRefData, ApiLayoutItemWithRefData,
    ApiVideowallItemWithRefData, ApiVideowallScreenWithRefData, ApiVideowallMatrixItemWithRefData,
    ApiCameraServerItemData, ApiCameraBookmarkTagData, ApiDiscoveryData, ApiClientInfoData, ApiStoredFileData,
    ApiPropertyTypeData>;
TYPED_TEST_SUITE(StoredRecordTest, StoredRecords);

TYPED_TEST(StoredRecordTest, BindsAndFetchesByFieldName)
{
    const QString connection = QStringLiteral("api_records_test");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(db.open());

        TypeParam record = filled<TypeParam>();
        QStringList columns;
        QStringList placeholders;
        wmForEachField(record,
            [&](const char* name, const auto& field)
            {
                if constexpr (WmSql::isColumn<std::decay_t<decltype(field)>>)
                {
                    columns << QStringLiteral("\"%1\"").arg(QLatin1String(name));
                    placeholders << QLatin1Char(':') + QLatin1String(name);
                }
            });
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("CREATE TABLE t (%1)").arg(columns.join(QLatin1Char(',')))))
            << query.lastError().text().toStdString();
        ASSERT_TRUE(query.prepare(QStringLiteral("INSERT INTO t (%1) VALUES (%2)")
            .arg(columns.join(QLatin1Char(',')), placeholders.join(QLatin1Char(',')))));
        WmSql::bind(record, &query);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();

        ASSERT_TRUE(query.exec(QStringLiteral("SELECT * FROM t")));
        std::vector<TypeParam> rows;
        WmSql::fetchAll<TypeParam>(&query, &rows);
        ASSERT_EQ(rows.size(), 1u);

        // Lists are not columns: their readers fill them.
        wmForEachField(record,
            [](const char*, auto& field)
            {
                using Field = std::decay_t<decltype(field)>;
                if constexpr (!WmSql::isColumn<Field>)
                    field = Field();
            });
        EXPECT_EQ(rows.front(), record);
    }
    QSqlDatabase::removeDatabase(connection);
}

// Statements of one record type, each with placeholders of its own, bind just theirs,
// whichever of them this thread bound before.
TEST(StoredRecordBind, EachStatementBindsItsOwnPlaceholders)
{
    const QString connection = QStringLiteral("bind_placeholders");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("CREATE TABLE r (id BLOB, name TEXT, url TEXT)")));
        for (int round = 0; round < 2; ++round)
        {
            ApiResourceData record;
            record.id = WmUuid::createUuid();
            record.name = QStringLiteral("camera %1").arg(round);
            record.url = QStringLiteral("rtsp://10.0.0.%1/").arg(round);
            QSqlQuery insert(db);
            ASSERT_TRUE(insert.prepare(QStringLiteral("INSERT INTO r (id, name, url) VALUES (:id, :name, :url)")));
            WmSql::bind(record, &insert);
            ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
            record.name += QStringLiteral(" renamed");
            QSqlQuery rename(db);
            ASSERT_TRUE(rename.prepare(QStringLiteral("UPDATE r SET name = :name WHERE id = :id")));
            WmSql::bind(record, &rename);
            ASSERT_TRUE(rename.exec()) << rename.lastError().text().toStdString();
        }
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT name, url FROM r ORDER BY url")));
        QStringList rows;
        while (query.next())
            rows << query.value(0).toString() + QLatin1Char(' ') + query.value(1).toString();
        EXPECT_EQ(rows, QStringList({QStringLiteral("camera 0 renamed rtsp://10.0.0.0/"),
            QStringLiteral("camera 1 renamed rtsp://10.0.0.1/")}));
    }
    QSqlDatabase::removeDatabase(connection);
}

} // namespace
} // namespace api_records_test
