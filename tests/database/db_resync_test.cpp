// Rebuilding the transaction log from the tables: one freshly stamped row per object, kind
// after kind, with consecutive local sequences; nothing of it stays when a row fails.
#include "database_fixture.h"
#include "schema_description.h"

#include "common/identity/wm_common_module.h"

#include <QtSql/QSqlError>

using namespace ec2;
using test::DatabaseTest;

namespace {

// One row of transaction_log. The command is decoded from the stored transaction, while the other
// three fields come from the row's own columns.
struct LoggedRow
{
    ApiCommand::Value command;
    qint32 sequence;
    qint64 timestamp;
    WmUuid hash;
};

// Stores objects of several kinds before each test, so that a rebuilt log has rows to order and to
// count.
class ResyncTest: public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // The stream hub gets this server's own id, and the cameras, the history item and the
        // client info all refer to it.
        const WmUuid server = WmCommonModule::instance()->moduleGUID();
        // All objects are saved inside one write, which ends with the result of the client info's
        // transaction, so setup fails if that one does.
        ASSERT_EQ(write([&](WmDbManager& db)
            {
                for (const char* name: {"alice", "bob"})
                {
                    ApiUserData user;
                    user.id = WmUuid::createUuid();
                    user.name = QLatin1String(name);
                    user.hash = "md5$s$h";
                    db.saveUser(user);
                }
                ApiStreamHubData hub;
                hub.id = server;
                hub.name = QStringLiteral("hub");
                db.saveStreamHub(hub);
                for (const char* name: {"cam1", "cam2", "cam3"})
                {
                    ApiCameraData camera;
                    camera.id = WmUuid::createUuid();
                    camera.parentId = server;
                    camera.name = QLatin1String(name);
                    camera.physicalId = camera.name;
                    cameras.push_back(camera.id);
                    db.saveCamera(camera);
                }
                ApiCameraServerItemData history;
                history.cameraUniqueId = QStringLiteral("cam1");
                history.serverGuid = server;
                history.timestamp = 1000;
                db.addCameraHistory(history);
                db.insertOrReplaceStoredFile(QStringLiteral("notes/one.txt"), "one");
                ApiClientInfoData client;
                client.id = WmUuid::createUuid();
                client.parentId = server;
                client.skin = QStringLiteral("dark");
                return db.executeTransactionInternal(WmTransaction<ApiClientInfoData>(ApiCommand::saveClientInfo, client));
            }), ErrorCode::ok);
        // The ids are random, but the reader returns cameras by id. Sorting gives the order the
        // log is compared with, and makes cameras[1] the second camera to be logged.
        std::sort(cameras.begin(), cameras.end());
    }

    // Reads only rows logged under this database's own id, with a sequence above the given one; 0
    // takes them from the start. A failed query gives an empty list, so callers check for that or
    // compare counts.
    QList<LoggedRow> localRowsAfter(qint32 sequence)
    {
        QList<LoggedRow> result;
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("SELECT tran_data, sequence, timestamp, tran_guid FROM transaction_log "
            "WHERE db_guid = ? AND sequence > ? ORDER BY sequence"));
        query.addBindValue(manager->getID().toRfc4122());
        query.addBindValue(sequence);
        query.exec();
        while (query.next())
        {
            const QByteArray data = query.value(0).toByteArray();
            // The reader is given a pointer to data, so data has to live until the envelope is
            // read. Only the common head of the transaction is decoded, which is enough for the
            // command whatever object type follows.
            WmUbjson::Reader reader(&data);
            WmAbstractTransaction envelope;
            WmSerialization::deserialize(&reader, &envelope);
            result.append({envelope.command, query.value(1).toInt(), query.value(2).toLongLong(),
                WmUuid::fromRfc4122(query.value(3).toByteArray())});
        }
        return result;
    }

    std::vector<WmUuid> cameras;
};

} // namespace

TEST_F(ResyncTest, WholeLogKindAfterKindWithConsecutiveSequences)
{
    qint32 start = 0;
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            // Taken within the same write, just before the rebuild, so no other local transaction
            // can fall between this number and the first new row.
            start = log->currentSequenceNoLock();
            // A false result becomes an error code, so that write() sees the failure.
            return db.resyncTransactionLog() ? ErrorCode::ok : ErrorCode::failure;
        }), ErrorCode::ok);

    const QList<LoggedRow> rows = localRowsAfter(start);
    ASSERT_FALSE(rows.isEmpty());
    // The order of the kinds; within a kind the reader's order.
    const QList<ApiCommand::Value> kindOrder{ApiCommand::saveUser, ApiCommand::saveStreamHub,
        ApiCommand::saveServerUserAttributes, ApiCommand::saveCamera, ApiCommand::saveCameraUserAttributes,
        ApiCommand::saveLayout, ApiCommand::saveBusinessRule, ApiCommand::setResourceParam, ApiCommand::saveStorage,
        ApiCommand::addCameraHistoryItem, ApiCommand::addStoredFile, ApiCommand::saveClientInfo};
    QList<WmUuid> loggedCameras;
    int users = 0;
    for (int i = 0; i < rows.size(); ++i)
    {
        // With start at 7, for example, the rows have to carry 8, 9, 10 and so on, without a gap
        // or a repeat.
        EXPECT_EQ(rows[i].sequence, start + 1 + i) << "consecutive local sequences";
        if (i == 0)
            continue;
        // Equal timestamps are accepted; only a step backwards fails.
        EXPECT_GE(rows[i].timestamp, rows[i - 1].timestamp);
        // Kinds without rows may be skipped, but an earlier kind must not come back. A command
        // missing from kindOrder has index -1 and so fails after any listed kind.
        EXPECT_LE(kindOrder.indexOf(rows[i - 1].command), kindOrder.indexOf(rows[i].command));
    }
    for (const LoggedRow& row: rows)
    {
        // The comparison adds 1 for a match and 0 otherwise.
        users += row.command == ApiCommand::saveUser;
        if (row.command == ApiCommand::saveCamera)
            loggedCameras.append(row.hash);
    }
    EXPECT_EQ(users, 3) << "the administrator and the two users";
    for (const ApiCommand::Value command: {ApiCommand::addCameraHistoryItem, ApiCommand::addStoredFile,
             ApiCommand::saveClientInfo})
    {
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const LoggedRow& row) { return row.command == command; }))
            << ApiCommand::toString(command).toStdString();
    }
    EXPECT_EQ(loggedCameras, QList<WmUuid>(cameras.begin(), cameras.end())) << "the reader's order";
    // The count covers every row under this database's id, whatever its sequence. Equality with
    // the rows after start means that the rebuild has removed the older ones.
    EXPECT_EQ(rows.size(), count(QStringLiteral("transaction_log WHERE db_guid = x'%1'")
        .arg(QString::fromLatin1(manager->getID().toRfc4122().toHex()))));
}

TEST_F(ResyncTest, RowThatCannotBeWrittenLeavesNothing)
{
    QSqlQuery trigger(manager->db());
    // Refuses just the row of the middle camera. By then the users, the stream hub and the first
    // camera have been logged, so there is real work to undo.
    ASSERT_TRUE(trigger.prepare(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON transaction_log "
        "WHEN NEW.tran_guid = x'%1' BEGIN SELECT RAISE(ABORT, 'refused'); END")
        .arg(QString::fromLatin1(cameras[1].toRfc4122().toHex()))));
    ASSERT_TRUE(trigger.exec()) << trigger.lastError().text().toStdString();

    // Three things are recorded: the log rows, the sequence table and the state the log object
    // reports. All have to match after the failure, or later transactions would continue from
    // numbers that were rolled back.
    const QStringList logBefore = test::rows(manager->db(), QStringLiteral("SELECT * FROM transaction_log ORDER BY 1, 2, 3"));
    const QStringList sequencesBefore = test::rows(manager->db(), QStringLiteral("SELECT * FROM transaction_sequence"));
    const WmTranState stateBefore = log->getTransactionsState();

    EXPECT_EQ(write([&](WmDbManager& db) { return db.resyncTransactionLog() ? ErrorCode::ok : ErrorCode::failure; }),
        ErrorCode::failure);
    EXPECT_EQ(test::rows(manager->db(), QStringLiteral("SELECT * FROM transaction_log ORDER BY 1, 2, 3")), logBefore);
    EXPECT_EQ(test::rows(manager->db(), QStringLiteral("SELECT * FROM transaction_sequence")), sequencesBefore);
    EXPECT_EQ(log->getTransactionsState(), stateBefore);
}

TEST_F(ResyncTest, RestartAfterARestoreLogsEveryObjectOnce)
{
    ApiDatabaseDumpData dump;
    // The database is restored from its own dump, so the same objects are expected afterwards and
    // the camera ids from SetUp stay valid.
    ASSERT_EQ(manager->doQuery(nullptr, dump), ErrorCode::ok);
    WmTransaction<ApiDatabaseDumpData> tran(ApiCommand::restoreDatabase, dump);
    ASSERT_EQ(write([&](WmDbManager& db) { return db.executeTransactionInternal(tran); }), ErrorCode::ok);
    // The log is examined only after the restart, which is when it has to hold each restored
    // object.
    ASSERT_TRUE(reopen());

    const QList<LoggedRow> rows = localRowsAfter(0);
    // A set drops duplicates, so an object logged twice would make it smaller than the list of
    // rows.
    QSet<WmUuid> hashes;
    for (const LoggedRow& row: rows)
        hashes.insert(row.hash);
    EXPECT_EQ(hashes.size(), rows.size()) << "one row per object";
    for (const WmUuid& camera: cameras)
        EXPECT_TRUE(hashes.contains(camera));
    // This count has no filter on the database id, whereas rows holds only those under the current
    // one; a leftover under another id would make the two differ.
    EXPECT_EQ(count(QStringLiteral("transaction_log")), rows.size()) << "no row of the old database stays";
}
