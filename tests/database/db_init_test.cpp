// The start-up of a database directory: creation from the scripts, a second start, the
// clean start, the administrator's password, the instance id, the server id change and
// the statuses that a start resets.
#include "database_fixture.h"
#include "schema_description.h"

#include "base/settings.h"

#include "common/identity/wm_app_info.h"
#include "common/resource/wm_business_event_rule.h"
#include "common/identity/wm_common_module.h"
#include "common/resource/wm_user_resource.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlError>

using namespace ec2;
using test::DatabaseTest;

namespace {

// An MD5 digest has 16 bytes, just the length of an RFC 4122 id. The tests use this to recompute
// ids that the database derives from text, such as the type id from "Camera-", or the log hash of
// a status.
WmUuid md5(const QByteArray& data)
{
    return WmUuid::fromRfc4122(QCryptographicHash::hash(data, QCryptographicHash::Md5));
}

// Restores the process-wide module settings a test changes.
class ModuleGuard
{
public:
    // Reads the password data when the fixture is built, before a test body can change it.
    ModuleGuard(): m_saved(WmCommonModule::instance()->adminPasswordData()) {}
    ~ModuleGuard()
    {
        WmCommonModule* module = WmCommonModule::instance();
        module->setAdminPasswordData(m_saved);
        // Only the password data returns to its saved value. The flag and the obsolete server id
        // are set to false and to the null id, whatever they were before the test.
        module->setUseLowPriorityAdminPasswordHach(false);
        module->setObsoleteServerGuid(WmUuid());
    }

private:
    WmAdminPasswordData m_saved;
};

// Replaces the whole record, so a hash or digest set earlier in the test is gone afterwards. The
// configured password is enforced at a start, while the fallback serves an administrator who has
// none.
void setPasswords(const QString& password, const QString& fallback)
{
    WmAdminPasswordData data;
    data.password = password;
    data.fallbackPassword = fallback;
    WmCommonModule::instance()->setAdminPasswordData(data);
}

class InitTest: public DatabaseTest
{
protected:
    void SetUp() override {} // each test opens when its settings are in place
    void TearDown() override { close(); }

    // Every row of every table, sorted: what a start may not change.
    QStringList contents()
    {
        QStringList all;
        // The tables come in name order and the rows are sorted below, because a SELECT without
        // ORDER BY promises no order. Two snapshots of equal content are therefore equal lists.
        for (const QString& table: test::rows(manager->db(),
                 QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")))
        {
            QStringList tableRows = test::rows(manager->db(), QStringLiteral("SELECT * FROM \"%1\"").arg(table));
            tableRows.sort();
            // The table name in front keeps equal rows of different tables apart and shows in a
            // failure message where the difference is.
            for (const QString& row: tableRows)
                all.append(table + QLatin1Char(':') + row);
        }
        return all;
    }

    // Without such a user the result is a default record, so a test fails on its comparison
    // instead of reading the front of an empty list.
    ApiUserData admin()
    {
        const auto users = read<ApiUserDataList>(builtInAdminId());
        return users.empty() ? ApiUserData() : users.front();
    }

    // Transactions logged under an object hash, as (command, timestamp).
    QList<QPair<int, qint64>> logged(const WmUuid& hash)
    {
        QList<QPair<int, qint64>> result;
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("SELECT tran_data, timestamp FROM transaction_log WHERE tran_guid = ?"));
        // The hash column holds the 16 raw bytes of the id, so the id is bound in that form and
        // not as text.
        query.addBindValue(hash.toRfc4122());
        query.exec();
        while (query.next())
        {
            const QByteArray data = query.value(0).toByteArray();
            WmUbjson::Reader reader(&data);
            // Only the common head of the transaction is read from the start of the data. The
            // payload after it is left alone, so this works for every command.
            WmAbstractTransaction envelope;
            WmSerialization::deserialize(&reader, &envelope);
            result.append({int(envelope.command), query.value(1).toLongLong()});
        }
        return result;
    }

    // Runs one statement with the values bound to the question marks in their order. It returns
    // nothing because the fatal assertions need a void function; a failure ends this helper only.
    void exec(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery query(manager->db());
        ASSERT_TRUE(query.prepare(sql)) << sql.toStdString() << query.lastError().text().toStdString();
        for (const QVariant& value: values)
            query.addBindValue(value);
        ASSERT_TRUE(query.exec()) << sql.toStdString() << query.lastError().text().toStdString();
    }

    // Built anew with each test's fixture and destroyed after TearDown, so the settings are put
    // back only once the database is closed.
    ModuleGuard guard;
};

} // namespace

TEST_F(InitTest, FreshDatabaseHasExactlyTheTableLayout)
{
    ASSERT_TRUE(open());
    const QString referenceFile = dir.filePath(QStringLiteral("reference.sqlite"));
    QStringList expected;
    {
        // A second connection with its own name and file, so building the reference does not touch
        // the database under test. The block ends the life of the handle before the connection is
        // removed; Qt requires that no handle still uses it then.
        QSqlDatabase reference = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reference"));
        reference.setDatabaseName(referenceFile);
        ASSERT_TRUE(reference.open());
        // Runs the plain table script, so the expected layout comes from a source that is
        // independent of the start-up being tested.
        ASSERT_TRUE(WmDbHelper::execSQLFile(QStringLiteral(TRELLIS_DB_FIXTURES "/ecs_tables.sql"), reference));
        expected = test::describeSchema(reference);
        reference.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reference"));

    // Compared as one text each, so that a failure prints the schemas line by line.
    EXPECT_EQ(test::describeSchema(manager->db()).join(QLatin1Char('\n')).toStdString(),
        expected.join(QLatin1Char('\n')).toStdString());
}

TEST_F(InitTest, FreshDatabaseHoldsTheBuiltInRows)
{
    // No configured password, only a fallback: the new administrator must get the fallback.
    setPasswords(QString(), QStringLiteral("first-password"));
    ASSERT_TRUE(open());

    EXPECT_EQ(count(QStringLiteral("vms_manufacture")), 13);
    // The base types, the vendor list and the types of updates 07, 17 and 21.
    EXPECT_EQ(count(QStringLiteral("vms_resourcetype")), 6 + 646 + 1 + 2 + 2);
    // Checked before the next comparison, because count(DISTINCT guid) skips nulls. Together the
    // two checks show that each type has an id and that no id occurs twice.
    EXPECT_EQ(count(QStringLiteral("vms_resourcetype WHERE guid IS NULL")), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(DISTINCT guid) FROM vms_resourcetype")).toInt(),
        count(QStringLiteral("vms_resourcetype")));
    // The id is derived from text: the type name followed by "-" here and for Videowall, or by the
    // manufacturer's name as for 8185AI below. Equal names therefore give equal ids in every
    // database.
    EXPECT_EQ(scalar(QStringLiteral("SELECT guid FROM vms_resourcetype WHERE name = 'Camera'")).toByteArray(),
        md5("Camera-").toRfc4122());
    EXPECT_EQ(scalar(QStringLiteral("SELECT guid FROM vms_resourcetype WHERE name = 'Videowall'")).toByteArray(),
        md5("Videowall-").toRfc4122());
    EXPECT_EQ(scalar(QStringLiteral("SELECT guid FROM vms_resourcetype WHERE name = '8185AI'")).toByteArray(),
        md5("8185AIArecontVision").toRfc4122());
    EXPECT_EQ(count(QStringLiteral("vms_propertytype WHERE default_value IS NULL OR default_value = ''")), 0);
    EXPECT_EQ(count(QStringLiteral("vms_propertytype")), 335);
    // Four parent links in total for the four names, and in the next check none for the other
    // three.
    EXPECT_EQ(count(QStringLiteral("vms_resourcetype_parents rp JOIN vms_resourcetype rt ON rt.id = rp.from_resourcetype_id "
        "WHERE rt.name IN ('XMS-AF-3M', 'JMS-AF-1080P', 'PANORAMIC', 'IPNC')")), 4);
    EXPECT_EQ(count(QStringLiteral("vms_resourcetype_parents rp JOIN vms_resourcetype rt ON rt.id = rp.from_resourcetype_id "
        "WHERE rt.name IN ('ArecontVision_H264', 'ArecontVision_DN', 'ArecontVision_AI')")), 0);
    EXPECT_EQ(count(QStringLiteral("auth_permission")), 87);

    const ApiUserData user = admin();
    EXPECT_EQ(user.id, builtInAdminId());
    EXPECT_EQ(user.name, QStringLiteral("admin"));
    EXPECT_TRUE(user.isAdmin);
    EXPECT_EQ(user.realm, WmAppInfo::realm());
    EXPECT_TRUE(WmUserResource(user).checkPassword(QStringLiteral("first-password")));
    // The profile is found by the internal row number 1, which the administrator has in a new
    // database, and not by the id.
    EXPECT_EQ(scalar(QStringLiteral("SELECT rights FROM vms_userprofile WHERE user_id = 1")).toInt(), 255);

    QByteArray value;
    ASSERT_TRUE(manager->readMiscParam("VERSION", &value));
    EXPECT_EQ(value, WmAppInfo::applicationVersion().toUtf8());
    ASSERT_TRUE(manager->readMiscParam("BUILD", &value));
    EXPECT_EQ(value, WmAppInfo::applicationRevision().toUtf8());
    ASSERT_TRUE(manager->readMiscParam(DB_INSTANCE_KEY, &value));
    EXPECT_EQ(value, manager->getID().toRfc4122());
    // Every file in the update directory leaves one row, also in a database that was just created.
    // The key is stored as bytes, hence the cast before LIKE.
    EXPECT_EQ(count(QStringLiteral("misc_data WHERE CAST(key AS TEXT) LIKE 'update:%'")),
        QDir(QStringLiteral(":/updates")).entryList(QDir::Files).size());

    // The stored files must be exactly these eight: the count excludes others and the loop finds
    // each one by its path.
    const QStringList sounds{"alarmclock1.mp3", "alarmclock2.mp3", "bicyclebell.mp3", "doorbell.mp3",
        "notification1.mp3", "notification2.mp3", "notification3.mp3", "syren1.mp3"};
    EXPECT_EQ(count(QStringLiteral("vms_storedFiles")), sounds.size());
    for (const QString& sound: sounds)
    {
        QFile resource(QStringLiteral(":/vms_storedfiles/notifications/") + sound);
        ASSERT_TRUE(resource.open(QIODevice::ReadOnly)) << sound.toStdString();
        const QByteArray stored = scalar(QStringLiteral("SELECT data FROM vms_storedFiles WHERE path = 'notifications/%1'")
            .arg(sound)).toByteArray();
        EXPECT_EQ(stored, resource.readAll()) << sound.toStdString();
        // Equality alone would also hold if the resource and the stored copy were both empty or
        // cut short.
        EXPECT_GE(stored.size(), 10000);
        EXPECT_TRUE(logged(md5(("notifications/" + sound).toUtf8())).isEmpty()) << "the default sounds are not logged";
    }

    // The first generation's non-system rules, those of the migration, the system's own and
    // those of update 43; each logged once, stamped by this database.
    EXPECT_EQ(count(QStringLiteral("vms_businessrule")), 12 + 3 + 8 + 2);
    EXPECT_EQ(count(QStringLiteral("vms_businessrule WHERE system = 1")), 8);
    for (const WmBusinessEventRule& rule: WmBusinessEventRule::getSystemRules())
    {
        // A rule is logged under its own id, unlike a file or a status, whose hash is computed
        // from text or bytes.
        const auto rows = logged(rule.toApiData().id);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.front().first, ApiCommand::saveBusinessRule);
    }
    // The sum above is 25 rules, so there must be 25 logged transactions under rule ids. The loop
    // before this covers only the eight system rules one by one.
    EXPECT_EQ(count(QStringLiteral("transaction_log WHERE tran_guid IN (SELECT guid FROM vms_businessrule)")),
        count(QStringLiteral("vms_businessrule")));
    EXPECT_EQ(count(QStringLiteral("vms_businessrule_action_resources WHERE resource_guid = %1")
        .arg(guidToSqlString(builtInAdminId()))), 6 + 2) << "mail to the administrator";

    // The password of a new database is stamped so that a change made elsewhere wins.
    EXPECT_EQ(logged(builtInAdminId()), (QList<QPair<int, qint64>>{{ApiCommand::saveUser, 1}}));
    // Set by the start of a new database that took the fallback. ModuleGuard resets it, as it
    // would otherwise carry over into the next test of the process.
    EXPECT_TRUE(WmCommonModule::instance()->useLowPriorityAdminPasswordHach());
}

TEST_F(InitTest, SecondStartChangesNothing)
{
    setPasswords(QString(), QStringLiteral("first-password"));
    ASSERT_TRUE(open());
    // Covers every table, the transaction log and the stored versions included, so an update that
    // ran again or a transaction logged twice would show.
    const QStringList first = contents();
    const WmUuid id = manager->getID();

    // A different fallback, because a start that wrongly applied the same one again might go
    // unnoticed.
    setPasswords(QString(), QStringLiteral("another-fallback"));
    ASSERT_TRUE(reopen());
    EXPECT_EQ(manager->getID(), id);
    EXPECT_EQ(contents(), first);
    EXPECT_TRUE(WmUserResource(admin()).checkPassword(QStringLiteral("first-password")))
        << "the fallback only serves a new database or an administrator without password";
}

TEST_F(InitTest, CleanupDbStartsFromAnEmptyDirectory)
{
    ASSERT_TRUE(open());
    const WmUuid id = manager->getID();
    // The marker: if this user is still found after the clean start, the old file was kept.
    ApiUserData user;
    user.id = WmUuid::createUuid();
    user.name = QStringLiteral("temporary");
    user.hash = "md5$a$b";
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveUser(user); }), ErrorCode::ok);
    // The user was saved directly on the manager and not as a transaction, so this is still the
    // number of rows that a first start logs.
    const int logRows = count(QStringLiteral("transaction_log"));
    close();

    // The start needs a changed URL, so the manager is built here and not by the fixture. The log
    // takes a pointer to the manager and therefore has to be created after it, and before init.
    manager = std::make_unique<test::TestDbManager>();
    log = std::make_unique<WmTransactionLog>(manager.get());
    QUrl url = QUrl::fromLocalFile(dir.path());
    // The option is a bare word in the query part of the URL, without a value.
    url.setQuery(QStringLiteral("cleanupDb"));
    ASSERT_TRUE(manager->init(nullptr, url));
    EXPECT_TRUE(read<ApiUserDataList>(user.id).empty());
    EXPECT_NE(manager->getID(), id);
    EXPECT_EQ(count(QStringLiteral("transaction_log")), logRows) << "a new database, no log rebuild";
}

TEST_F(InitTest, ConfiguredPasswordIsEnforcedAtEveryStart)
{
    ASSERT_TRUE(open());
    EXPECT_TRUE(admin().hash.isEmpty()) << "no password configured and no fallback: none is made up";
    EXPECT_TRUE(logged(builtInAdminId()).isEmpty());

    // Both are set, and the configured password must win over the fallback.
    setPasswords(QStringLiteral("configured"), QStringLiteral("fallback"));
    ASSERT_TRUE(reopen());
    EXPECT_TRUE(WmUserResource(admin()).checkPassword(QStringLiteral("configured")));
    const auto rows = logged(builtInAdminId());
    ASSERT_EQ(rows.size(), 1);
    // The low stamp 1 is kept for new databases. A password configured later has to carry a real
    // time, so that it counts against changes made elsewhere.
    EXPECT_GT(rows.front().second, 1) << "not a new database: a normal stamp";

    const QStringList before = contents();
    // The module settings are unchanged, so the start meets the password it stored last time.
    // Saving again would add a log row and alter the snapshot.
    ASSERT_TRUE(reopen());
    EXPECT_EQ(contents(), before) << "a matching password is not saved again";

    // A hash and digest without a plain password. They are expected back unchanged, as nothing
    // could be computed from them.
    WmAdminPasswordData data;
    data.hash = "md5$1234$abcd";
    data.digest = "0123456789abcdef0123456789abcdef";
    WmCommonModule::instance()->setAdminPasswordData(data);
    ASSERT_TRUE(reopen());
    EXPECT_EQ(admin().hash, data.hash);
    EXPECT_EQ(admin().digest, data.digest);
}

TEST_F(InitTest, FailedAdministratorSaveFailsTheStartAndKeepsEverything)
{
    ASSERT_TRUE(open());
    // Makes the save of the administrator fail inside the start. The snapshot is taken afterwards,
    // but it lists tables only and so does not contain the trigger.
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON auth_user BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    const QStringList before = contents();
    const WmUuid id = manager->getID();

    setPasswords(QStringLiteral("configured"), QString());
    EXPECT_FALSE(reopen());
    EXPECT_FALSE(manager->isInitialized());
    close();

    // With neither password set there is no administrator to save. The trigger is not reached and
    // the same file opens again, so its content can be compared with the snapshot.
    setPasswords(QString(), QString());
    ASSERT_TRUE(open());
    EXPECT_EQ(manager->getID(), id);
    EXPECT_EQ(contents(), before) << "nothing of the failed start stays";
}

TEST_F(InitTest, InstanceIdOnlyAMissingRowGivesANewIdentity)
{
    ASSERT_TRUE(open());
    const WmUuid first = manager->getID();
    // The key is bound as bytes, since SQLite never finds a blob equal to a text.
    exec(QStringLiteral("DELETE FROM misc_data WHERE key = ?"), {QByteArray(DB_INSTANCE_KEY)});
    ASSERT_TRUE(reopen());
    const WmUuid second = manager->getID();
    EXPECT_NE(second, first);
    // The replacement has to be stored as well: a start that made up an id without saving it would
    // give a third one here.
    ASSERT_TRUE(reopen());
    EXPECT_EQ(manager->getID(), second);

    // Three bytes where an id needs 16. The row exists, so the start has to fail and must not
    // replace the id.
    exec(QStringLiteral("UPDATE misc_data SET data = ? WHERE key = ?"), {QByteArray("bad"), QByteArray(DB_INSTANCE_KEY)});
    EXPECT_FALSE(reopen()) << "an unreadable id is no missing one";
    close();
    // The manager did not start, so the file is read through a connection of its own, after the
    // fixture has closed its one.
    QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
    raw.setDatabaseName(dbFile());
    ASSERT_TRUE(raw.open());
    EXPECT_EQ(test::rows(raw, QStringLiteral("SELECT data FROM misc_data WHERE CAST(key AS TEXT) = 'DB_INSTANCE_ID'")),
        QStringList{QStringLiteral("bad")}) << "left for an operator to repair";
    raw.close();
    // Drops the last handle to the connection, which has to happen before its name is removed.
    raw = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
}

TEST_F(InitTest, ObsoleteServerIdIsRewrittenEverywhere)
{
    ASSERT_TRUE(open());
    const WmUuid obsolete = WmUuid::createUuid();
    const QByteArray old = obsolete.toRfc4122();
    // The same id stands in both columns, so this one row serves two of the checks below.
    exec(QStringLiteral("INSERT INTO vms_resource (guid, parent_guid, name) VALUES (?, ?, 'server')"), {old, old});
    // The first column gets an arbitrary 16-byte id, because only the resource column is to be
    // rewritten.
    exec(QStringLiteral("INSERT INTO vms_businessrule_action_resources VALUES (?, ?)"), {QByteArray(16, 'a'), old});
    exec(QStringLiteral("INSERT INTO vms_businessrule_event_resources VALUES (?, ?)"), {QByteArray(16, 'a'), old});
    exec(QStringLiteral("INSERT INTO vms_cameraserveritem (server_guid, timestamp, physical_id) VALUES (?, 1, 'p')"), {old});
    exec(QStringLiteral("INSERT INTO vms_kvpair (resource_guid, name, value) VALUES (?, 'n', 'v')"), {old});
    exec(QStringLiteral("INSERT INTO vms_resource_status VALUES (?, 1)"), {old});
    exec(QStringLiteral("INSERT INTO vms_server_user_attributes (server_guid) VALUES (?)"), {old});

    // Set between the two starts: the rewrite happens while the database opens, using the id it
    // finds in the module.
    WmCommonModule::instance()->setObsoleteServerGuid(obsolete);
    ASSERT_TRUE(reopen());
    const QByteArray module = WmCommonModule::instance()->moduleGUID().toRfc4122();
    struct Column { const char* table; const char* column; };
    // Eight columns in seven tables. A new table that stores server ids needs an insert above and
    // an entry here.
    for (const Column& c: {Column{"vms_resource", "guid"}, Column{"vms_resource", "parent_guid"},
             Column{"vms_businessrule_action_resources", "resource_guid"},
             Column{"vms_businessrule_event_resources", "resource_guid"}, Column{"vms_cameraserveritem", "server_guid"},
             Column{"vms_kvpair", "resource_guid"}, Column{"vms_resource_status", "guid"},
             Column{"vms_server_user_attributes", "server_guid"}})
    {
        QSqlQuery query(manager->db());
        // Table and column names cannot be bound as values, so they are put into the text. Only
        // the id is bound.
        query.prepare(QStringLiteral("SELECT count(*) FROM %1 WHERE %2 = ?").arg(c.table, c.column));
        query.addBindValue(module);
        ASSERT_TRUE(query.exec() && query.next());
        // Exactly one row per column: zero means the old id was left, more means that rows were
        // there before or were duplicated.
        EXPECT_EQ(query.value(0).toInt(), 1) << c.table << "." << c.column;
    }
}

TEST_F(InitTest, StartSetsServersAndOwnCamerasOffline)
{
    ASSERT_TRUE(open());
    const WmUuid self = WmCommonModule::instance()->moduleGUID();
    const WmUuid other = WmUuid::createUuid();
    const WmUuid shared = WmUuid::createUuid();
    // The flags are the only thing besides the id in which the servers of this test differ.
    const auto server =
        [&](const WmUuid& id, int flags)
        {
            ApiStreamHubData hub;
            hub.id = id;
            hub.name = QStringLiteral("hub");
            hub.typeId = md5("Server-");
            hub.flags = flags;
            return hub;
        };
    const auto camera =
        [&](const WmUuid& parent)
        {
            ApiCameraData data;
            data.id = WmUuid::createUuid();
            data.parentId = parent;
            data.name = QStringLiteral("cam");
            data.physicalId = data.id.toString();
            return data;
        };
    const ApiCameraData own = camera(self);
    const ApiCameraData foreign = camera(other);
    const ApiCameraData onShared = camera(shared);
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            // Two servers have flags 0 and the third has 2. The cameras of that third server are
            // expected to be treated like those of this server, although its id is a different
            // one.
            for (const ApiStreamHubData& hub: {server(self, 0), server(other, 0), server(shared, 2)})
            {
                db.saveStreamHub(hub);
                ApiResourceStatusData status;
                status.id = hub.id;
                status.status = Wm::ResourceStatus::online;
                db.setResourceStatus(status);
            }
            for (const ApiCameraData& c: {own, foreign, onShared})
            {
                db.saveCamera(c);
                ApiResourceStatusData status;
                status.id = c.id;
                // A status other than offline, so that a change made by the start can be seen and
                // told from a camera that was left alone.
                status.status = Wm::ResourceStatus::recording;
                db.setResourceStatus(status);
            }
            return ErrorCode::ok;
        }), ErrorCode::ok);

    ASSERT_TRUE(reopen());
    // Takes the first record without a check, so it may only be called for an id that has a status
    // row.
    const auto statusOf =
        [&](const WmUuid& id) { return read<ApiResourceStatusDataList>(id).front().status; };
    for (const WmUuid& hub: {self, other, shared})
    {
        EXPECT_EQ(statusOf(hub), Wm::ResourceStatus::offline);
        // A status is logged under the MD5 of the raw id followed by the word "status", so it does
        // not share a hash with the object itself.
        EXPECT_TRUE(logged(md5(hub.toRfc4122() + "status")).isEmpty()) << "server statuses are not logged";
    }
    EXPECT_EQ(statusOf(own.id), Wm::ResourceStatus::offline);
    EXPECT_EQ(statusOf(onShared.id), Wm::ResourceStatus::offline);
    EXPECT_EQ(statusOf(foreign.id), Wm::ResourceStatus::recording) << "another server's camera is its own business";
    // The one entry comes from the start. The statuses above were set directly on the manager
    // without logging, as the empty result for the foreign camera confirms.
    EXPECT_EQ(logged(md5(own.id.toRfc4122() + "status")).size(), 1);
    EXPECT_EQ(logged(md5(onShared.id.toRfc4122() + "status")).size(), 1);
    EXPECT_TRUE(logged(md5(foreign.id.toRfc4122() + "status")).isEmpty());
}

TEST_F(InitTest, ReadOnlySettingIsTakenAtTheEndOfTheStart)
{
    {
        // Not passed to anything, yet it must exist while the database opens, because the start
        // looks up the setting itself. Its block ends before the next start, which then runs
        // without the setting.
        Settings settings;
        settings.loadParams({{params::dbReadOnly, true}});
        ASSERT_TRUE(open());
        EXPECT_TRUE(manager->isReadOnly());
    }
    ASSERT_TRUE(reopen());
    EXPECT_FALSE(manager->isReadOnly()) << "without the setting a server of this platform writes";
}
