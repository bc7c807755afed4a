// Migration of a 2.2-generation database (the fixture script builds one) to the current
// layout, and the id rules of the migrations.
#include "database_fixture.h"
#include "schema_description.h"

#include "common/identity/wm_common_module.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QtEndian>
#include <QtSql/QSqlError>

using namespace ec2;
using test::DatabaseTest;

namespace {

// An MD5 digest is 16 bytes, the length of an RFC 4122 id, so the digest becomes the id without
// padding or cutting. The tests use this to work out the expected ids on their own instead of
// reading them back from the migrated database.
WmUuid md5(const QByteArray& data)
{
    return WmUuid::fromRfc4122(QCryptographicHash::hash(data, QCryptographicHash::Md5));
}

// The row number goes in as four big-endian bytes, followed directly by the text, so the result
// does not depend on the byte order of the host. For id 1 the hashed data starts with 00 00 00 01,
// for 10020 with 00 00 27 24.
WmUuid defaultRuleId(int id)
{
    char bytes[4];
    qToBigEndian<qint32>(id, bytes);
    // The length has to be given: without it the array would end at the first zero byte, and small
    // ids start with zero bytes.
    return md5(QByteArray(bytes, 4) + "DEFAULT_BUSINESS_RULES");
}

// Builds an SQLite blob literal of 32 hex digits. The guid columns are compared as 16 raw bytes,
// and SQLite never treats a text value as equal to a blob, so a quoted textual id would match
// nothing.
QString hex(const WmUuid& id)
{
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(id.toRfc4122().toHex()));
}

// These ids are looked up in the migrated database, so they must stay the ones that the fixture
// script's rows end up with.
const WmUuid kOperator = WmUuid::fromString(QStringLiteral("6d1b0c3e-8f0a-4a55-9e21-3c5d7e9f1a20"));
const WmUuid kServer = WmUuid::fromString(QStringLiteral("2f6a1e44-0b7c-4d3e-a5f1-9c8b7a6d5e40"));
const WmUuid kStorage = WmUuid::fromString(QStringLiteral("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c60"));

// Each test starts from its own freshly migrated database: the fixture script is run through a
// plain SQLite connection first, and only then does open() let the manager find the file and bring
// it up to date.
class MigrationTest: public DatabaseTest
{
protected:
    // The inner block matters. The QSqlDatabase handle has to be destroyed before removeDatabase()
    // is called, because Qt complains about a connection that is still in use. The old connection
    // must also be closed before the manager opens the same file.
    void SetUp() override
    {
        {
            QSqlDatabase old = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            old.setDatabaseName(dbFile());
            ASSERT_TRUE(old.open());
            // The whole script runs in one transaction, so the file holds the complete old
            // database after the commit or, if a statement fails, none of it.
            ASSERT_TRUE(old.transaction());
            ASSERT_TRUE(WmDbHelper::execSQLFile(QStringLiteral(TRELLIS_DB_FIXTURES "/db_2_2.sql"), old));
            ASSERT_TRUE(old.commit());
            old.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("old"));
        ASSERT_TRUE(open());
    }

    // Looks a parameter up by the guid of its owner, not by a row number. The name is pasted into
    // the SQL text unescaped, so it must not contain a single quote.
    QString param(const WmUuid& resource, const char* name)
    {
        return scalar(QStringLiteral("SELECT value FROM vms_kvpair WHERE resource_guid = %1 AND name = '%2'")
            .arg(hex(resource), QLatin1String(name))).toString();
    }
};

} // namespace

// Compares the migrated schema with one built directly from ecs_tables.sql. A change made only in
// that script or only in an update script makes the two descriptions differ.
TEST_F(MigrationTest, OldGenerationEndsInTheCurrentLayout)
{
    QStringList expected;
    {
        QSqlDatabase reference = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reference"));
        reference.setDatabaseName(dir.filePath(QStringLiteral("reference.sqlite")));
        ASSERT_TRUE(reference.open());
        ASSERT_TRUE(WmDbHelper::execSQLFile(QStringLiteral(TRELLIS_DB_FIXTURES "/ecs_tables.sql"), reference));
        // The description is a plain list of strings, so it outlives the reference connection that
        // is closed next.
        expected = test::describeSchema(reference);
        reference.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reference"));
    // The lists are joined into one text with a line per entry, so that a failure shows the
    // differing lines instead of two long lists.
    EXPECT_EQ(test::describeSchema(manager->db()).join(QLatin1Char('\n')).toStdString(),
        expected.join(QLatin1Char('\n')).toStdString());
}

TEST_F(MigrationTest, ResourcesGetTheirIds)
{
    // The expected camera ids are computed from the physical ids in the old data. Any database
    // that knows the same camera therefore arrives at the same id without asking another one.
    const WmUuid entrance = md5("AA:BB");
    const WmUuid yard = md5("CC:DD");
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = %1").arg(hex(builtInAdminId()))),
        QStringLiteral("admin"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = %1").arg(hex(kOperator))),
        QStringLiteral("operator"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = %1").arg(hex(entrance))),
        QStringLiteral("Entrance")) << "a camera's id is the hash of its physical id";
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = %1").arg(hex(yard))),
        QStringLiteral("Yard"));
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE name = 'Entrance (old)'")), 0) << "disabled resources go";
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE parent_guid = %1").arg(hex(kServer))), 3);
    // The type reference is a hash as well. It is compared as raw bytes because the column holds
    // the blob and not the printed form of the id.
    EXPECT_EQ(scalar(QStringLiteral("SELECT xtype_guid FROM vms_resource WHERE guid = %1").arg(hex(entrance)))
        .toByteArray(), md5("8185AIArecontVision").toRfc4122());
    // Covers the rows that the checks by name above do not touch: no resource of whatever kind may
    // be left without an id.
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE guid IS NULL")), 0);

    // Accounts take the id of their resource row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT id FROM auth_user WHERE username = 'operator'")).toInt(), 2);
    // Reads the account through the manager instead of plain SQL, which also shows that the
    // migrated account and its resource row can still be joined by the regular reader.
    const auto users = read<ApiUserDataList>(kOperator);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.front().digest, QByteArray("ffeeddccbbaa99887766554433221100"));
    EXPECT_EQ(users.front().permissions, 7);
}

TEST_F(MigrationTest, CamerasSchedulesAndParameters)
{
    const WmUuid entrance = md5("AA:BB");
    const WmUuid yard = md5("CC:DD");
    const auto attributes = read<ApiCameraAttributesDataList>();
    // Has to stop the test on a wrong size, since the next line indexes the list.
    ASSERT_EQ(attributes.size(), 2u);
    // The order of the two entries is not assumed: index 0 is taken if it is the yard camera,
    // otherwise index 1. This works only for a list of exactly two; if neither were the yard, the
    // name check below would fail.
    const ApiCameraAttributesData& yardAttributes = attributes[attributes[0].cameraID == yard ? 0 : 1];
    EXPECT_EQ(yardAttributes.cameraName, QStringLiteral("Yard"));
    EXPECT_TRUE(yardAttributes.scheduleEnabled);
    EXPECT_FALSE(yardAttributes.controlEnabled);
    EXPECT_TRUE(yardAttributes.audioEnabled);
    EXPECT_EQ(yardAttributes.userDefinedGroupName, QStringLiteral("Outside"));
    // Two tasks on this camera here and two rows in the whole table below mean that no other
    // camera has a task.
    EXPECT_EQ(yardAttributes.scheduleTasks.size(), 2u);
    // Compared byte for byte, so the spacing and the order of the keys are part of the
    // expectation.
    EXPECT_EQ(yardAttributes.dewarpingParams, QByteArray(R"({"hStretch": 1, "viewMode": "VerticalDown"})"));
    EXPECT_EQ(count(QStringLiteral("vms_scheduletask")), 2) << "the disabled camera's schedule went with it";

    EXPECT_EQ(param(yard, "firmware"), QStringLiteral("5.1"));
    EXPECT_EQ(param(yard, "credentials"), QStringLiteral("root:pw"));
    EXPECT_EQ(param(yard, "MaxFPS"), QStringLiteral("25")) << "the newest property value";
    // Counts over all resources, so the parameter must be gone everywhere and not just from the
    // yard camera.
    EXPECT_EQ(count(QStringLiteral("vms_kvpair WHERE name = 'supportedMotion'")), 0);
    EXPECT_EQ(param(kServer, "serverNote"), QStringLiteral("kept"));
    // The guid used for this lookup is the hash of AA:BB, while the row now holds AV-0001. So
    // after the migration a camera's id cannot always be recomputed from its physical_id column.
    EXPECT_EQ(scalar(QStringLiteral("SELECT physical_id FROM vms_camera c JOIN vms_resource r ON r.id = c.resource_ptr_id "
        "WHERE r.guid = %1").arg(hex(entrance))), QStringLiteral("AV-0001")) << "the device id wins";
}

TEST_F(MigrationTest, SettingsBecomeAdministratorParameters)
{
    ApiResourceParamDataList settings;
    ASSERT_EQ(manager->readSettings(settings), ErrorCode::ok);
    // A map makes the checks independent of the order of the settings. It also keeps one value per
    // name, so a name that was stored twice would not be noticed here.
    QMap<QString, QString> values;
    for (const auto& s: settings)
        values.insert(s.name, s.value);
    // value() returns an empty string for a missing name, so a setting that was lost fails its
    // comparison just like a wrong one.
    EXPECT_EQ(values.value(QStringLiteral("smtpHost")), QStringLiteral("mail.example.com"));
    EXPECT_EQ(values.value(QStringLiteral("smtpPort")), QStringLiteral("465"));
    EXPECT_EQ(values.value(QStringLiteral("smtpUser")), QStringLiteral("vms"));
    EXPECT_EQ(values.value(QStringLiteral("smptPassword")), QStringLiteral("smtp-secret"));
    EXPECT_EQ(values.value(QStringLiteral("smtpConnectionType")), QStringLiteral("1"));
    EXPECT_EQ(values.value(QStringLiteral("disabledVendors")), QStringLiteral("all=partial"));
    EXPECT_FALSE(values.contains(QStringLiteral("EMAIL_USE_SSL")));
}

TEST_F(MigrationTest, ServersStoragesLayoutsHistoryAndRules)
{
    const auto attributes = read<ApiStreamHubUserAttributesDataList>(kServer);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes.front().serverName, QStringLiteral("Server 1"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT url FROM vms_resource WHERE guid = %1").arg(hex(kStorage))),
        QStringLiteral("C:\\video"));

    // The item on the disabled camera moved to the enabled one with the same physical id.
    EXPECT_EQ(scalar(QStringLiteral("SELECT resource_guid FROM vms_layoutitem WHERE id = 1")).toByteArray(),
        md5("AA:BB").toRfc4122());
    // The zoom target is stored as the 16 bytes of the id, so the text form has to be converted
    // before it is compared.
    EXPECT_EQ(scalar(QStringLiteral("SELECT zoom_target_uuid FROM vms_layoutitem WHERE id = 2")).toByteArray(),
        WmUuid::fromString(QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111")).toRfc4122());
    EXPECT_EQ(count(QStringLiteral("vms_layout")), 2);

    // rows() gives one string per row with the columns joined by a bar. SQLite's hex() writes
    // capital letters and toHex() small ones, hence the toUpper() on the expected side.
    EXPECT_EQ(test::rows(manager->db(), QStringLiteral(
        "SELECT physical_id, timestamp, hex(server_guid) FROM vms_cameraserveritem ORDER BY physical_id")),
        (QStringList{QStringLiteral("AA:BB|1400000000000|") + QString::fromLatin1(kServer.toRfc4122().toHex().toUpper()),
            QStringLiteral("CC:DD|1400000100000|") + QString::fromLatin1(kServer.toRfc4122().toHex().toUpper())}));

    EXPECT_EQ(scalar(QStringLiteral("SELECT action_type FROM vms_businessrule WHERE id = 20")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT action_type FROM vms_businessrule WHERE id = 21")).toInt(), 12)
        << "a value the table lacks stays";
    // The rule keeps its row number 1, and its guid is derived from that number, not drawn at
    // random.
    EXPECT_EQ(scalar(QStringLiteral("SELECT guid FROM vms_businessrule WHERE id = 1")).toByteArray(),
        defaultRuleId(1).toRfc4122());
    EXPECT_EQ(count(QStringLiteral("vms_businessrule WHERE id = 13")), 0) << "the system's own rules are replaced";
    EXPECT_EQ(count(QStringLiteral("vms_businessrule_event_resources")), 1);
    EXPECT_EQ(count(QStringLiteral("vms_propertytype")), 2) << "only property types with a default";
}

// The migration has to leave a log entry for objects that existed before it. The count must be
// exactly one: zero would mean an object missing from the log, two that it was logged again.
TEST_F(MigrationTest, EveryObjectIsLoggedOnce)
{
    const QList<WmUuid> objects{builtInAdminId(), kOperator, kServer, md5("AA:BB"), md5("CC:DD"), kStorage};
    for (const WmUuid& id: objects)
        EXPECT_EQ(count(QStringLiteral("transaction_log WHERE tran_guid = %1").arg(hex(id))), 1) << id.toString().toStdString();
    // Every row with a db_guid must carry the id of this database. A NULL would not be counted,
    // because comparing NULL with anything is not true in SQL.
    EXPECT_EQ(count(QStringLiteral("transaction_log WHERE db_guid != %1").arg(hex(manager->getID()))), 0);
    EXPECT_GT(count(QStringLiteral("transaction_log")), objects.size()) << "attributes and parameters too";

    // Whole rows are compared in order of sequence, so a log that was rebuilt with the same
    // objects but with other values in any column would fail too.
    const QStringList rowsBefore = test::rows(manager->db(), QStringLiteral("SELECT * FROM transaction_log ORDER BY sequence"));
    ASSERT_TRUE(reopen());
    EXPECT_EQ(test::rows(manager->db(), QStringLiteral("SELECT * FROM transaction_log ORDER BY sequence")), rowsBefore)
        << "a later start does not rebuild the log again";
}

// A brand new database in another directory must hold the same guid for rule 10020 as the formula
// gives. Together with the check of rule 1 in the migrated database, this ties both ways of
// getting a database to one formula.
TEST_F(MigrationTest, DefaultRuleIdsAreTheSameInEveryDatabase)
{
    QTemporaryDir other;
    close();
    test::TestDbManager second;
    WmTransactionLog secondLog(&second);
    // init() is given the directory, not the path of a database file.
    ASSERT_TRUE(second.init(nullptr, QUrl::fromLocalFile(other.path())));
    QSqlQuery query(second.db());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT guid FROM vms_businessrule WHERE id = 10020")));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toByteArray(), defaultRuleId(10020).toRfc4122());
}

namespace {

// A database that has the log rows some updates clean up, with those updates run again.
class UpdateHookTest: public DatabaseTest
{
protected:
    // Writes a raw log row past the transaction log class, so a test can plant rows with any hash
    // and any bytes. The ASSERT in here leaves only this helper; the calling test goes on after a
    // failure.
    void logRow(const WmUuid& hash, const QByteArray& data)
    {
        // Static, so the numbers keep growing across all tests of the process. The first row gets
        // 1001, because the counter is raised before use.
        static int sequence = 1000;
        QSqlQuery query(manager->db());
        // No columns are named, so the six values must follow the column order of transaction_log.
        // The hash has to land in tran_guid, where logged() looks for it.
        query.prepare(QStringLiteral("INSERT INTO transaction_log VALUES (?, ?, ?, ?, ?, ?)"));
        for (const QVariant& value: QVariantList{WmUuid::createUuid().toRfc4122(), WmUuid::createUuid().toRfc4122(),
                 ++sequence, 5, hash.toRfc4122(), data})
        {
            query.addBindValue(value);
        }
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }

    // Serializes a complete transaction, so the update hooks meet rows in the usual format.
    // Nothing checks that T fits the command or that the hash belongs to the params; both are up
    // to the caller.
    template<class T>
    void logTransaction(ApiCommand::Value command, const T& params, const WmUuid& hash)
    {
        logRow(hash, WmUbjson::serialized(WmTransaction<T>(command, params)));
    }

    // A finished update leaves a row in misc_data whose key is "update:" plus the script name.
    // Without that row the next start runs the update again.
    void forgetUpdate(const char* name)
    {
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("DELETE FROM misc_data WHERE key = ?"));
        // Bound as a byte array because the keys are blobs; a QString would be bound as text and
        // match no row.
        query.addBindValue(QByteArray(QByteArray("update:") + name));
        ASSERT_TRUE(query.exec());
        // Catches a misspelled script name, which would otherwise delete nothing and leave the
        // test without the update it wants to run.
        ASSERT_EQ(query.numRowsAffected(), 1) << name;
    }

    bool logged(const WmUuid& hash)
    {
        return count(QStringLiteral("transaction_log WHERE tran_guid = %1").arg(hex(hash))) > 0;
    }
};

} // namespace

// Plants five log rows, forgets four updates and reopens the database, so that the updates run
// against rows that were not there the first time.
TEST_F(UpdateHookTest, HooksRemoveWhatPeersCanNoLongerUse)
{
    ApiStreamHubData hub;
    hub.id = WmUuid::createUuid();
    hub.name = QStringLiteral("hub");
    ApiResourceParamWithRefData emptyMotion;
    emptyMotion.resourceId = WmUuid::createUuid();
    emptyMotion.name = QStringLiteral("supportedMotion");
    ApiResourceParamWithRefData motion = emptyMotion;
    // A new owner gives this parameter a hash of its own, so the two log rows can be told apart
    // although both have the same name.
    motion.resourceId = WmUuid::createUuid();
    motion.value = QStringLiteral("softwaregrid");
    ApiBusinessRuleData rule;
    rule.id = WmUuid::createUuid();
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveStreamHub(hub); }), ErrorCode::ok);
    QSqlQuery layout(manager->db());
    // The layout is written as two bare rows, a resource and its vms_layout entry, with no items.
    // The 16 bytes of 0x11 are used again below to build the same id.
    ASSERT_TRUE(layout.exec(QStringLiteral("INSERT INTO vms_resource (guid, name) VALUES (x'%1', 'empty layout')")
        .arg(QString::fromLatin1(QByteArray(16, '\x11').toHex()))));
    ASSERT_TRUE(layout.exec(QStringLiteral(
        "INSERT INTO vms_layout (resource_ptr_id, background_opacity) SELECT id, 0.7 FROM vms_resource WHERE name = 'empty layout'")));
    const WmUuid emptyLayout = WmUuid::fromRfc4122(QByteArray(16, '\x11'));

    // The hash covers the 16 id bytes plus the word "status", so it differs from the hub's own id,
    // and removing this row does not touch a row logged under that id.
    const WmUuid statusHash = md5(hub.id.toRfc4122() + "status");
    // Taken from the log itself, so the planted rows sit under the same keys that the log would
    // use for these parameters.
    const WmUuid emptyMotionHash = log->transactionHash(emptyMotion);
    const WmUuid motionHash = log->transactionHash(motion);
    logTransaction(ApiCommand::setResourceStatus, ApiResourceStatusData(), statusHash);
    logTransaction(ApiCommand::setResourceParam, emptyMotion, emptyMotionHash);
    logTransaction(ApiCommand::setResourceParam, motion, motionHash);
    logTransaction(ApiCommand::saveBusinessRule, rule, rule.id);
    logTransaction(ApiCommand::saveLayout, ApiIdData(emptyLayout), emptyLayout);
    for (const char* update: {"27_remove_server_status.sql", "35_fix_onvif_mt.sql", "36_fix_brules.sql",
             "37_remove_empty_layouts.sql"})
    {
        forgetUpdate(update);
    }
    ASSERT_TRUE(reopen());

    EXPECT_FALSE(logged(statusHash)) << "server statuses are no logged changes";
    EXPECT_FALSE(logged(emptyMotionHash));
    // The counterpart of the line above: same command and same parameter name, but with a value,
    // so it must survive.
    EXPECT_TRUE(logged(motionHash));
    EXPECT_FALSE(logged(rule.id)) << "rules are logged again from the table, where this one is not";
    EXPECT_FALSE(logged(emptyLayout));
}

// Two bytes that do not decode as a transaction make update 35 fail, and with it the whole start
// of the manager.
TEST_F(UpdateHookTest, UndecodableLogRowStopsTheUpdatePass)
{
    logRow(WmUuid::createUuid(), QByteArray("\x01\x02", 2));
    forgetUpdate("35_fix_onvif_mt.sql");
    // Taken before close(), as it needs the open connection.
    const QStringList schema = test::describeSchema(manager->db());
    close();
    test::TestDbManager failing;
    WmTransactionLog failingLog(&failing);
    EXPECT_FALSE(failing.init(nullptr, QUrl::fromLocalFile(dir.path())));
    // The connection can still be queried after the failed init(), which is how the state left
    // behind is examined.
    QSqlQuery query(failing.db());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT count(*) FROM misc_data WHERE key = x'%1'")
        .arg(QString::fromLatin1(QByteArray("update:35_fix_onvif_mt.sql").toHex()))));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toInt(), 0) << "the update is not recorded";
    EXPECT_EQ(test::describeSchema(failing.db()), schema);
}

// Stores a, b and c for one resource and b for a second one, then removes b from the first. The
// removal must match on both the owner and the name: by owner alone a and c would go, by name
// alone the other resource's b.
TEST_F(DatabaseTest, RemovingOneParameterKeepsTheOthers)
{
    const WmUuid resource = WmUuid::createUuid();
    const auto make =
        [&](const char* name)
        {
            ApiResourceParamWithRefData p;
            p.resourceId = resource;
            p.name = QLatin1String(name);
            p.value = QStringLiteral("v");
            return p;
        };
    const WmUuid other = WmUuid::createUuid();
    ApiResourceParamWithRefData foreign = make("b");
    foreign.resourceId = other;
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            for (const auto& p: {make("a"), make("b"), make("c"), foreign})
                db.insertAddParam(p);
            return db.executeTransactionInternal(
                WmTransaction<ApiResourceParamWithRefData>(ApiCommand::removeResourceParam, make("b")));
        }), ErrorCode::ok);
    QStringList names;
    for (const auto& p: read<ApiResourceParamWithRefDataList>(resource))
        names.append(p.name);
    // Sorted so that the check does not depend on the order in which the parameters are read.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_EQ(read<ApiResourceParamWithRefDataList>(other).size(), 1u);
}
