/*
 * Checks the ground the other database tests stand on: the tables and settings of an open
 * database, its identity, its small stored values and what a failed commit leaves behind. The
 * fixture tests start with an open database. The tests on plain files build a temporary directory
 * themselves and follow a damaged database from the copy put aside to the new start.
 */
#include "database_fixture.h"

#include "time/time_synchronization_manager.h"

#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QStringList>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Creates the file or replaces its old content. The tests that copy files give each one a content
// of its own to recognise it by.
void touch(const QString& path, const QByteArray& content = "x")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A missing file and an empty one both give an empty array, so a caller has to compare with
// content that is not empty.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST_F(DatabaseTest, NewDatabaseHasExactlyTheTableLayout)
{
    // Compared as a set in both directions, so a new table has to be added here too. The last name
    // is SQLite's own table, which it creates for AUTOINCREMENT columns.
    const QSet<QString> expected{
        "vms_resource", "vms_resource_status", "vms_kvpair", "vms_resourcetype", "vms_resourcetype_parents",
        "vms_propertytype", "vms_manufacture",
        "vms_camera", "vms_camera_user_attributes", "vms_scheduletask", "vms_cameraserveritem",
        "vms_camera_bookmark_tag", "vms_bookmark", "vms_bookmark_tag",
        "vms_server", "vms_server_user_attributes", "vms_storage", "vms_mserver_discovery",
        "auth_user", "vms_userprofile",
        "vms_layout", "vms_layoutitem", "vms_videowall", "vms_videowall_pcs", "vms_videowall_screen",
        "vms_videowall_item", "vms_videowall_matrix", "vms_videowall_matrix_items",
        "vms_businessrule", "vms_businessrule_action_resources", "vms_businessrule_event_resources",
        "vms_client_infos", "vms_storedFiles", "misc_data", "transaction_log", "transaction_sequence",
        "auth_permission", "south_migrationhistory", "stored_by_user", "stored_by_user_total",
        "sqlite_sequence"};
    QSet<QString> tables;
    QSqlQuery query(manager->db());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")));
    while (query.next())
        tables.insert(query.value(0).toString());
    EXPECT_EQ(tables, expected);

    // Unlike the tables, the indexes are only checked for presence; one that is not listed does
    // not fail the test.
    for (const char* index: {"idx_resource_guid", "idx_resource_parent", "idx_kvpair_name", "idx_camera_history",
             "idx_misc_data_key", "idx_transaction_key", "idx_transaction_hash", "idx_transaction_time",
             "idx_tran_sequence_key", "idx_businessrule_guid", "idx_videowall_item_guid", "idx_bookmark_guid",
             "idx_stored_by_user_owner", "idx_stored_by_user_user"})
    {
        EXPECT_TRUE(WmDbHelper::isObjectExists(QStringLiteral("index"), QLatin1String(index), manager->db())) << index;
    }
}

TEST_F(DatabaseTest, ConnectionIsTuned)
{
    // The journal mode is kept in the file, but foreign key checks belong to the connection and
    // are usually off in SQLite. Both are therefore asked on the manager's own connection.
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
    EXPECT_TRUE(manager->isInitialized());
    EXPECT_FALSE(manager->isReadOnly());
}

TEST_F(DatabaseTest, InstanceIdIsKeptAcrossStarts)
{
    const WmUuid id = manager->getID();
    EXPECT_FALSE(id.isNull());
    QByteArray stored;
    ASSERT_TRUE(manager->readMiscParam(DB_INSTANCE_KEY, &stored));
    EXPECT_EQ(stored, id.toRfc4122());

    ASSERT_TRUE(reopen());
    EXPECT_EQ(manager->getID(), id);
}

TEST_F(DatabaseTest, MiscParams)
{
    QByteArray value("untouched");
    // An absent key gives false and leaves the output as it was, so a caller may put a default
    // there first.
    EXPECT_FALSE(manager->readMiscParam("absent", &value));
    EXPECT_EQ(value, QByteArray("untouched"));

    ASSERT_TRUE(manager->saveMiscParam("key", "first"));
    // The length is given because the value contains a zero byte: three letters, the zero and
    // three more make 7. A value handled as a C string would end after "sec".
    ASSERT_TRUE(manager->saveMiscParam("key", QByteArray("sec\0ond", 7)));
    ASSERT_TRUE(manager->readMiscParam("key", &value));
    EXPECT_EQ(value, QByteArray("sec\0ond", 7));
    // The literal spells the bytes of "key". Two saves must leave a single row, so the second one
    // replaced the first.
    EXPECT_EQ(count(QStringLiteral("misc_data WHERE key = x'6b6579'")), 1);
}

TEST_F(DatabaseTest, FailedCommitMergesNoLogData)
{
    const WmUuid peer = WmUuid::createUuid();
    {
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        // The new sequence is written to the table now, but the log may take it into its memory
        // only after the commit.
        ASSERT_EQ(log->updateSequenceNoLock(peer, manager->getID(), 5), ErrorCode::ok);
        // A deferred foreign-key violation makes the commit itself fail.
        QSqlQuery query(manager->db());
        // Moves the foreign key check from the statement to the commit. Without it the insert
        // below would fail already and the commit would not be tested. SQLite switches this off
        // again when the transaction ends.
        ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA defer_foreign_keys = ON")));
        ASSERT_TRUE(query.exec(QStringLiteral(
            "INSERT INTO vms_scheduletask (camera_attrs_id, start_time, end_time, do_record_audio, record_type, "
            "day_of_week, before_threshold, after_threshold, stream_quality, fps) VALUES (999, 0, 0, 0, 0, 0, 0, 0, 0, 0)")));
        EXPECT_FALSE(locker.commit());
    }
    // Checked in memory and in the table, as the two would disagree if the log had taken over the
    // value too early.
    EXPECT_EQ(log->getLatestSequence(WmTranStateKey(peer, manager->getID())), 0);
    EXPECT_EQ(count(QStringLiteral("transaction_sequence")), 0);

    // The next transaction works normally.
    {
        // Shows that the failed commit left no transaction open and that the same sequence can be
        // stored again.
        WmDbHelper::WmDbTransactionLocker locker(manager->getTransaction());
        ASSERT_EQ(log->updateSequenceNoLock(peer, manager->getID(), 5), ErrorCode::ok);
        ASSERT_TRUE(locker.commit());
    }
    EXPECT_EQ(log->getLatestSequence(WmTranStateKey(peer, manager->getID())), 5);
}

TEST(DbFiles, CreateCorruptedDbBackup)
{
    struct Case
    {
        const char* name;
        QStringList existing;      // files in the directory before
        QStringList expectedCopies; // backup files afterwards
    };
    // The third case has an old copy with a -shm file but no such file beside the database. That
    // leftover must go, or it would be paired with the new copy.
    const Case cases[] = {
        {"database and wal", {"ecs.sqlite", "ecs.sqlite-wal"}, {"ecs.corrupted.sqlite", "ecs.corrupted.sqlite-wal"}},
        {"all three", {"ecs.sqlite", "ecs.sqlite-shm", "ecs.sqlite-wal"},
            {"ecs.corrupted.sqlite", "ecs.corrupted.sqlite-shm", "ecs.corrupted.sqlite-wal"}},
        {"older copy replaced", {"ecs.sqlite", "ecs.corrupted.sqlite", "ecs.corrupted.sqlite-shm"},
            {"ecs.corrupted.sqlite"}},
    };
    for (const Case& c: cases)
    {
        QTemporaryDir dir;
        // Each file contains its own name, so a copy tells which file it was made from.
        for (const QString& name: c.existing)
            touch(dir.filePath(name), name.toUtf8());
        ASSERT_TRUE(createCorruptedDbBackup(dir.filePath(QStringLiteral("ecs.sqlite")))) << c.name;

        QStringList copies = QDir(dir.path()).entryList({QStringLiteral("ecs.corrupted.*")}, QDir::Files, QDir::Name);
        EXPECT_EQ(copies, c.expectedCopies) << c.name;
        for (const QString& copy: copies)
        {
            // Turns the name of a copy back into that of its source, for example
            // ecs.corrupted.sqlite-wal into ecs.sqlite-wal, which is also the expected content.
            const QString original = QString(copy).replace(QLatin1String("corrupted.sqlite"), QLatin1String("sqlite"));
            EXPECT_EQ(readAll(dir.filePath(copy)), original.toUtf8()) << c.name << " " << copy.toStdString();
        }
    }
}

TEST(DbFiles, RemoveDbFile)
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("ecs.sqlite"));
    touch(db);
    touch(db + QLatin1String("-wal"));
    // A file that does not belong to the database, to show that only the database and its
    // companions are deleted.
    touch(dir.filePath(QStringLiteral("other")));
    EXPECT_TRUE(removeDbFile(db));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("other")});
    EXPECT_TRUE(removeDbFile(db)) << "nothing left to remove is success";
}

TEST(DbInit, CorruptedFileIsCopiedAsideAndRemoved)
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("ecs.sqlite"));
    // One block of the same letter lacks the header of an SQLite file, so opening it as a database
    // fails.
    touch(db, QByteArray(4096, 'g'));
    {
        test::TestDbManager manager;
        WmTransactionLog log(&manager);
        // The start fails even though the damaged file was dealt with; the new database is only
        // made by the following one.
        EXPECT_FALSE(manager.init(nullptr, QUrl::fromLocalFile(dir.path())));
        EXPECT_FALSE(manager.isInitialized());
    }
    // The file has to be gone from its old place, as the next start would otherwise meet the same
    // damage again.
    EXPECT_FALSE(QFile::exists(db));
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("ecs.corrupted.sqlite"))), QByteArray(4096, 'g'));

    // The next start creates a new database.
    test::TestDbManager manager;
    WmTransactionLog log(&manager);
    EXPECT_TRUE(manager.init(nullptr, QUrl::fromLocalFile(dir.path())));
}

TEST_F(DatabaseTest, TimeQueryAnswersTheSynchronisedTime)
{
    ApiTimeData time;
    {
        // Has to live during the query, which takes its answer from the synchronised time.
        TimeSynchronizationManager timeSync(0);
        const qint64 before = timeSync.getSyncTime();
        ASSERT_EQ(manager->doQuery(nullptr, time), ErrorCode::ok);
        // The time moves on while the query runs, so the answer is held between one reading before
        // it and one after it.
        EXPECT_GE(time.value, before);
        EXPECT_LE(time.value, timeSync.getSyncTime());
    }
    EXPECT_GT(time.value, 0);
}
