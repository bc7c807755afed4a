// Dump to bytes, restore through an image taken at the next start, and the import of
// stored files placed beside the database.
#include "database_fixture.h"
#include "schema_description.h"

#include "common/identity/wm_common_module.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlError>

#include <limits>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Missing parent folders are created, and WriteOnly truncates, so an existing file is replaced.
// ASSERT_TRUE leaves by a plain return, which needs a void function and ends this helper alone,
// not the calling test.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Runs statements on a database file of its own and closes it.
void buildFile(const QString& path, const QStringList& statements)
{
    {
        // The handle must be out of scope before removeDatabase, or Qt warns that the connection
        // is still in use; hence the inner block. The fixed connection name means that calls must
        // follow one another, never nest.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("build"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        for (const QString& statement: statements)
        {
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(statement)) << statement.toStdString() << query.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("build"));
}

// A file that cannot be opened and an empty file both give an empty array, so compare the result
// with non-empty content to prove that a file exists.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Restoring takes two steps: restore() hands the bytes to the running manager, which leaves them
// as the file image(), and the next open puts that file in place of the database. Tests can
// inspect or edit the image in between.
class DumpTest: public DatabaseTest
{
protected:
    // Each call makes a new id, so two users of one name would still be different objects. Keep
    // the returned record when its id is needed later.
    ApiUserData user(const QString& name)
    {
        ApiUserData data;
        data.id = WmUuid::createUuid();
        data.name = name;
        data.hash = "md5$s$" + name.toUtf8();
        return data;
    }

    // The parent is this server's own module id, and the physical id follows the name, so cameras
    // with different names also differ in their physical ids.
    ApiCameraData camera(const QString& name)
    {
        ApiCameraData data;
        data.id = WmUuid::createUuid();
        data.parentId = WmCommonModule::instance()->moduleGUID();
        data.name = name;
        data.physicalId = name;
        return data;
    }

    // *refusal: why the data was refused, as it goes back to the sender.
    ErrorCode restore(const QByteArray& bytes, QString* refusal = nullptr)
    {
        WmTransaction<ApiDatabaseDumpData> tran(ApiCommand::restoreDatabase);
        tran.params.data = bytes;
        // The author object carries the refusal text back, so it has to be attached before the
        // transaction runs.
        tran.author = std::make_shared<WmChangeAuthor>();
        const ErrorCode result = write([&](WmDbManager& db) { return db.executeTransactionInternal(tran); });
        // Copied on success too: an accepted restore leaves the text empty, which lets a test
        // check that nothing was refused.
        if (refusal)
            *refusal = tran.author->refusal;
        return result;
    }

    // EXPECT_EQ is used because the function returns a value, where ASSERT_EQ would not compile. A
    // failed query is therefore recorded and the test goes on with whatever bytes there are.
    QByteArray dump()
    {
        ApiDatabaseDumpData data;
        EXPECT_EQ(manager->doQuery(nullptr, data), ErrorCode::ok);
        return data.data;
    }

    QString image() const { return dbFile() + QLatin1String(".backup"); }
    QString importFolder() const { return dir.filePath(QStringLiteral("vms_storedfiles")); }
};

} // namespace

TEST_F(DumpTest, DumpHoldsTheLatestChangeAndTheDatabaseGoesOn)
{
    const ApiUserData alice = user(QStringLiteral("alice"));
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveUser(alice); }), ErrorCode::ok);
    const QByteArray bytes = dump();

    // The bytes are opened as a database of their own, with no -wal file beside them, so alice is
    // found only if the dump itself contains her row.
    const QString copy = dir.filePath(QStringLiteral("copy.sqlite"));
    writeFile(copy, bytes);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copy"));
        db.setDatabaseName(copy);
        ASSERT_TRUE(db.open());
        EXPECT_EQ(test::rows(db, QStringLiteral("SELECT name FROM vms_resource WHERE name = 'alice'")),
            QStringList{QStringLiteral("alice")}) << "the change lived in the write-ahead log before";
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("copy"));

    // Dumping must not leave the running database changed: it still takes writes afterwards and is
    // still in write-ahead mode.
    EXPECT_EQ(write([&](WmDbManager& db) { return db.saveUser(user(QStringLiteral("bob"))); }), ErrorCode::ok);
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal")) << "tuned again";
}

TEST_F(DumpTest, RestoredDumpTakesEffectAtTheNextStart)
{
    const ApiUserData alice = user(QStringLiteral("alice"));
    const ApiCameraData cam1 = camera(QStringLiteral("cam1"));
    const ApiCameraData cam2 = camera(QStringLiteral("cam2"));
    // cam2 is online when the dump is taken, so finding it offline at the end shows that the
    // status was reset on the way and not merely copied.
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            db.saveUser(alice);
            db.saveCamera(cam1);
            db.saveCamera(cam2);
            ApiResourceStatusData status;
            status.id = cam2.id;
            status.status = Wm::ResourceStatus::online;
            return db.setResourceStatus(status);
        }), ErrorCode::ok);
    const QByteArray bytes = dump();
    const WmUuid oldId = manager->getID();

    // Saved after the dump, so this user separates the two states: present while the old database
    // runs, gone once the image has taken its place. Alice, saved before the dump, must survive.
    const ApiUserData later = user(QStringLiteral("later"));
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveUser(later); }), ErrorCode::ok);
    ASSERT_EQ(restore(bytes), ErrorCode::ok);
    EXPECT_TRUE(QFile::exists(image()));
    EXPECT_EQ(read<ApiUserDataList>(later.id).size(), 1u) << "the running database is untouched";

    // Read before the reopen, because it is the start that moves the time forward.
    const qint64 identityBefore = WmCommonModule::instance()->systemIdentityTime();
    ASSERT_TRUE(reopen());
    EXPECT_FALSE(QFile::exists(image()));
    EXPECT_NE(manager->getID(), oldId);
    EXPECT_TRUE(read<ApiUserDataList>(later.id).empty());
    EXPECT_EQ(read<ApiUserDataList>(alice.id).size(), 1u);
    // The dump carries this row as a marker; the start uses it up, so that a later start does not
    // treat the database as freshly restored.
    EXPECT_EQ(count(QStringLiteral("misc_data WHERE CAST(key AS TEXT) = 'gotDbDumpTime'")), 0);
    EXPECT_GT(WmCommonModule::instance()->systemIdentityTime(), identityBefore);

    // One row per object, all stamped by the new database.
    for (const WmUuid& id: {builtInAdminId(), alice.id, cam1.id, cam2.id})
    {
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("SELECT db_guid FROM transaction_log WHERE tran_guid = ?"));
        query.addBindValue(id.toRfc4122());
        ASSERT_TRUE(query.exec() && query.next()) << id.toString().toStdString();
        EXPECT_EQ(query.value(0).toByteArray(), manager->getID().toRfc4122());
        // A second row for the same object would mean that the restored log entry was kept beside
        // the newly stamped one.
        EXPECT_FALSE(query.next());
    }
    // The hex form makes an SQL blob literal, x'...', to match the 16 raw bytes in the column. No
    // row may keep the id of the database the dump came from.
    EXPECT_EQ(count(QStringLiteral("transaction_log WHERE db_guid != x'") + QString::fromLatin1(
        manager->getID().toRfc4122().toHex()) + QLatin1Char('\'')), 0);
    EXPECT_EQ(read<ApiResourceStatusDataList>(cam2.id).front().status, Wm::ResourceStatus::offline);
    // The common module is one instance for the whole process, so the time is put back to keep it
    // from reaching later tests.
    WmCommonModule::instance()->setSystemIdentityTime(0);
}

TEST_F(DumpTest, DumpTimeMovesTheSystemIdentity)
{
    const QByteArray bytes = dump();
    ASSERT_EQ(restore(bytes), ErrorCode::ok);
    // The image is edited between close and open: by now restore() has written it, and the next
    // start has not yet consumed it.
    close();
    buildFile(image(), {QStringLiteral("UPDATE misc_data SET data = 5000 WHERE CAST(key AS TEXT) = 'gotDbDumpTime'")});
    // The image says 5000 and the server already holds 9000. The time must not fall back to the
    // older value, so the start goes one past the larger: 9000 + 1 = 9001.
    WmCommonModule::instance()->setSystemIdentityTime(9000);
    ASSERT_TRUE(open());
    EXPECT_EQ(WmCommonModule::instance()->systemIdentityTime(), 9001);
    EXPECT_EQ(count(QStringLiteral("misc_data WHERE CAST(key AS TEXT) = 'gotDbDumpTime'")), 0);
    WmCommonModule::instance()->setSystemIdentityTime(0);
}

// A server may have taken the largest identity time there is from a peer: moving past
// it keeps it the largest.
TEST_F(DumpTest, TheLargestIdentityTimeStaysTheLargest)
{
    ASSERT_EQ(restore(dump()), ErrorCode::ok);
    close();
    // One more than the largest qint64 would overflow, so here the step forward has to stop at the
    // limit instead of wrapping to a negative time.
    WmCommonModule::instance()->setSystemIdentityTime(std::numeric_limits<qint64>::max());
    ASSERT_TRUE(open());
    EXPECT_EQ(WmCommonModule::instance()->systemIdentityTime(), std::numeric_limits<qint64>::max());
    WmCommonModule::instance()->setSystemIdentityTime(0);
}

TEST_F(DumpTest, RestoreRefusesWhatIsNoDatabaseOfThisSchema)
{
    const QByteArray good = dump();
    // Every variant starts again from the good dump, under its own file name, so each case differs
    // from an acceptable dump by its own statements and nothing else.
    const auto variant =
        [&](const QString& name, const QStringList& statements)
        {
            const QString path = dir.filePath(name);
            writeFile(path, good);
            buildFile(path, statements);
            return readFile(path);
        };
    struct Case
    {
        const char* name;
        QByteArray bytes;
        const char* refusal; // what the sender is told
    };
    // The refusals are matched as substrings, so a case may give only the part that matters. The
    // truncated dump keeps its header but loses half its pages, and only the words "SQLite
    // database" are asked for.
    const Case cases[] = {
        {"not SQLite", QByteArray("this is not a database at all").repeated(200), "the data is not an SQLite database"},
        // SQLite takes a file shorter than its header for an empty database.
        {"empty", QByteArray(), "the database is no dump of a server: it lacks the transaction log"},
        {"a NUL", QByteArray(1, '\0'), "the database is no dump of a server: it lacks the transaction log"},
        {"truncated", good.left(good.size() / 2), "SQLite database"},
        {"no transaction log", variant(QStringLiteral("a"), {QStringLiteral("DROP TABLE transaction_log")}),
            "it lacks the transaction log"},
        {"a trigger", variant(QStringLiteral("b"), {QStringLiteral(
            "CREATE TRIGGER t AFTER INSERT ON vms_resource BEGIN DELETE FROM vms_resource; END")}),
            "the database holds triggers or views, which a dump of a server never has"},
        {"a view", variant(QStringLiteral("c"), {QStringLiteral("CREATE VIEW v AS SELECT * FROM vms_resource")}),
            "the database holds triggers or views"},
        {"a table of another schema", variant(QStringLiteral("d"), {QStringLiteral("CREATE TABLE extra (x)")}),
            "the database holds tables this server does not have"},
    };
    for (const Case& c: cases)
    {
        QString refusal;
        EXPECT_EQ(restore(c.bytes, &refusal), ErrorCode::dbError) << c.name;
        EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << c.name << ": " << refusal.toStdString();
        // A refused dump must leave no image behind, since the next start would take it for the
        // database.
        EXPECT_FALSE(QFile::exists(image())) << c.name;
    }
    QString refusal;
    // Deleting every row leaves the table in place. The check compares the schema and not the
    // content, so this dump is accepted.
    EXPECT_EQ(restore(variant(QStringLiteral("e"), {QStringLiteral("DELETE FROM vms_storedFiles")}), &refusal),
        ErrorCode::ok) << "fewer rows are fine";
    EXPECT_TRUE(refusal.isEmpty());
}

// Only the second dump contains alice. Finding her after the start proves that the later image won
// and that a waiting image does not block another restore.
TEST_F(DumpTest, SecondRestoreReplacesTheFirstImage)
{
    const QByteArray first = dump();
    const ApiUserData alice = user(QStringLiteral("alice"));
    ASSERT_EQ(write([&](WmDbManager& db) { return db.saveUser(alice); }), ErrorCode::ok);
    const QByteArray second = dump();
    ASSERT_EQ(restore(first), ErrorCode::ok);
    ASSERT_EQ(restore(second), ErrorCode::ok);
    ASSERT_TRUE(reopen());
    EXPECT_EQ(read<ApiUserDataList>(alice.id).size(), 1u);
}

TEST_F(DumpTest, ImportedFilesAreStoredThenRemoved)
{
    // The import runs while the database opens, so the files are laid out while it is closed.
    close();
    writeFile(importFolder() + QLatin1String("/sub/a.wav"), "wave");
    writeFile(importFolder() + QLatin1String("/b.txt"), "text");
    writeFile(importFolder() + QLatin1String("/.hidden"), "secret");
    ASSERT_TRUE(open());

    // The stored path is relative to the import folder and keeps its subfolder, with a forward
    // slash.
    EXPECT_EQ(scalar(QStringLiteral("SELECT data FROM vms_storedFiles WHERE path = 'sub/a.wav'")).toByteArray(),
        QByteArray("wave"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT data FROM vms_storedFiles WHERE path = 'b.txt'")).toByteArray(),
        QByteArray("text"));
    EXPECT_EQ(count(QStringLiteral("vms_storedFiles WHERE path = '.hidden'")), 0);
    EXPECT_FALSE(QFile::exists(importFolder() + QLatin1String("/sub/a.wav")));
    EXPECT_FALSE(QFile::exists(importFolder() + QLatin1String("/sub")));
    EXPECT_FALSE(QFile::exists(importFolder() + QLatin1String("/b.txt")));
    EXPECT_TRUE(QFile::exists(importFolder() + QLatin1String("/.hidden"))) << "not imported, so not removed";
    for (const char* path: {"sub/a.wav", "b.txt"})
    {
        // Imported files reach peers through their log rows, logged under the path's hash.
        const WmUuid hash = WmUuid::fromArbitraryData(QByteArray(path));
        EXPECT_EQ(count(QStringLiteral("transaction_log WHERE tran_guid = x'%1'")
            .arg(QString::fromLatin1(hash.toRfc4122().toHex()))), 1) << path;
    }

    // The hidden file was all that kept the folder alive; with it gone, the next start finds
    // nothing to import and removes the folder.
    QFile::remove(importFolder() + QLatin1String("/.hidden"));
    ASSERT_TRUE(reopen());
    EXPECT_FALSE(QFile::exists(importFolder())) << "an empty folder goes";
}

TEST_F(DumpTest, ImportFailurePartWayLosesNoFile)
{
    // The trigger is part of the database file, so it outlives the close and acts during the
    // import at the next open.
    QSqlQuery trigger(manager->db());
    ASSERT_TRUE(trigger.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON vms_storedFiles "
        "WHEN NEW.path = 'sub/b.bin' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    close();
    writeFile(importFolder() + QLatin1String("/sub/a.bin"), "a");
    writeFile(importFolder() + QLatin1String("/sub/b.bin"), "b");
    writeFile(importFolder() + QLatin1String("/c.bin"), "c");
    // A failed import does not fail the start. sub/a.bin goes in, sub/b.bin is refused, and c.bin
    // stays out although the trigger lets it pass, so the import ends at the first failure. Only
    // the stored file leaves the disk.
    ASSERT_TRUE(open());

    EXPECT_EQ(count(QStringLiteral("vms_storedFiles WHERE path = 'sub/a.bin'")), 1);
    EXPECT_EQ(count(QStringLiteral("vms_storedFiles WHERE path IN ('sub/b.bin', 'c.bin')")), 0);
    EXPECT_FALSE(QFile::exists(importFolder() + QLatin1String("/sub/a.bin")));
    EXPECT_EQ(readFile(importFolder() + QLatin1String("/sub/b.bin")), QByteArray("b"));
    EXPECT_EQ(readFile(importFolder() + QLatin1String("/c.bin")), QByteArray("c"));
}

TEST_F(DumpTest, FailedStartKeepsTheFilesToImport)
{
    // A configured password makes the start write the administrator, and this trigger refuses that
    // insert, so the whole start fails.
    QSqlQuery trigger(manager->db());
    ASSERT_TRUE(trigger.exec(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE INSERT ON auth_user BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    close();
    writeFile(importFolder() + QLatin1String("/a.bin"), "a");
    WmAdminPasswordData password;
    password.password = QStringLiteral("configured");
    WmCommonModule::instance()->setAdminPasswordData(password);
    EXPECT_FALSE(open()) << "the administrator cannot be saved";
    // The trigger is still in the database. Without a password there is no administrator to save,
    // so the second open succeeds.
    WmCommonModule::instance()->setAdminPasswordData({});

    // Files may be deleted only once their rows are sure to stay. A start that fails must leave
    // them on disk for the next one to import.
    EXPECT_EQ(readFile(importFolder() + QLatin1String("/a.bin")), QByteArray("a"));
    close();
    ASSERT_TRUE(open());
    EXPECT_EQ(scalar(QStringLiteral("SELECT data FROM vms_storedFiles WHERE path = 'a.bin'")).toByteArray(), "a");
    EXPECT_FALSE(QFile::exists(importFolder()));
}
