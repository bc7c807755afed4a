// The start of this build on a database that the build before it wrote: its schema (every
// update before 47) and data its rules let in. Those rules compared user names by ASCII
// case alone, charged an object to the plain user who saved it whatever came after, and
// let a business rule be saved under a resource's id (the rule's log row then took the
// resource's place). The start settles each once, in its own database transaction: users
// of names that now compare equal are reported and keep their logins, the account is
// counted from the data, and the rule gets an id of its own with both objects logged anew.
#include "database_fixture.h"

#include "support/log_capture.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlError>

#include <functional>
#include <memory>

using namespace ec2;
using test::DatabaseTest;

namespace {

std::shared_ptr<WmChangeAuthor> author(const char* name, bool isAdmin)
{
    return std::make_shared<WmChangeAuthor>(WmChangeAuthor{WmUuid::fromArbitraryData(name), isAdmin, {}});
}

template<class T>
qint64 sizeOf(const T& record)
{
    return WmUbjson::serialized(record).size();
}

class UpgradeTest: public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // Users: "bob" and "bob " were two logins.
        m_bob = user(WmUuid::fromArbitraryData("bob"), QStringLiteral("bob"));
        ASSERT_EQ(ErrorCode::ok, change(ApiCommand::saveUser, m_bob, m_admin));
        m_bobWithBlank = user(WmUuid::fromArbitraryData("bob with a blank"), QStringLiteral("bob "));
        ASSERT_NO_FATAL_FAILURE(storeAsEarlierBuild(ApiCommand::saveUser, m_bobWithBlank,
            [&](WmDbManager& db) { return db.saveUser(m_bobWithBlank); }));

        // The account: op saved a camera and a layout of its own, an administrator renamed
        // the camera since; op stayed charged for the camera as op saved it.
        m_opRecord = user(m_op->userId, QStringLiteral("op"));
        ASSERT_EQ(ErrorCode::ok, change(ApiCommand::saveUser, m_opRecord, m_admin));
        m_door = resource<ApiCameraData>(QStringLiteral("Camera"));
        m_door.physicalId = QStringLiteral("door");
        ASSERT_EQ(ErrorCode::ok, change(ApiCommand::saveCamera, m_door, m_op));
        ApiCameraData renamed = m_door;
        renamed.name = QStringLiteral("the door by the loading bay");
        ASSERT_EQ(ErrorCode::ok, change(ApiCommand::saveCamera, renamed, m_admin));
        m_opLayout = resource<ApiLayoutData>(QStringLiteral("Layout"), m_op->userId);
        ASSERT_EQ(ErrorCode::ok, change(ApiCommand::saveLayout, m_opLayout, m_op));
        ASSERT_TRUE(sql(QStringLiteral("DELETE FROM stored_by_user")));
        ASSERT_TRUE(sql(QStringLiteral("DELETE FROM stored_by_user_total")));
        const auto charge = [&](const WmUuid& id, qint64 bytes)
            {
                return sql(QStringLiteral("INSERT INTO stored_by_user VALUES (%1, %2, %3, %4)")
                    .arg(blob(stored::key(stored::kResourceKind, id)), blob(id.toRfc4122()),
                        blob(m_op->userId.toRfc4122())).arg(bytes));
            };
        ASSERT_TRUE(charge(m_door.id, sizeOf(m_door)));
        ASSERT_TRUE(charge(m_opLayout.id, sizeOf(m_opLayout)));
        ASSERT_TRUE(sql(QStringLiteral("INSERT INTO stored_by_user_total VALUES (%1, %2)")
            .arg(blob(m_op->userId.toRfc4122())).arg(sizeOf(m_door) + sizeOf(m_opLayout))));

        // A rule saved under the camera's id after the camera.
        m_rule.id = m_door.id;
        m_rule.comment = QStringLiteral("alarm at the door");
        m_rule.eventResources = {m_door.id};
        ASSERT_NO_FATAL_FAILURE(storeAsEarlierBuild(ApiCommand::saveBusinessRule, m_rule,
            [&](WmDbManager& db) { return db.updateBusinessRule(m_rule); }));

        // The updates of this build are still to come: the next start is the upgrade.
        ASSERT_TRUE(sql(QStringLiteral("DELETE FROM misc_data WHERE key IN (%1, %2)").arg(
            blob("update:47_count_what_users_hold.sql"), blob("update:48_settle_what_earlier_rules_stored.sql"))));
    }

    static ApiUserData user(const WmUuid& id, const QString& name)
    {
        ApiUserData data;
        data.id = id;
        data.name = name;
        data.hash = "md5$salt$0123";
        data.digest = "0123";
        return data;
    }

    static QString blob(const QByteArray& bytes)
    {
        return QStringLiteral("x'%1'").arg(QString::fromLatin1(bytes.toHex()));
    }

    bool sql(const QString& statement)
    {
        QSqlQuery query(manager->db());
        const bool done = query.exec(statement);
        EXPECT_TRUE(done) << statement.toStdString() << ": " << query.lastError().text().toStdString();
        return done;
    }

    // A change made on this server, as the query processor applies it.
    template<class T>
    ErrorCode change(ApiCommand::Value command, const T& record, const std::shared_ptr<WmChangeAuthor>& by)
    {
        WmTransaction<T> tran(command, record);
        tran.author = by;
        return write([&](WmDbManager& db)
            {
                if (const ErrorCode stamped = log->fillPersistentInfo(tran); stamped != ErrorCode::ok)
                    return stamped;
                return db.executeTransactionNoLock(tran, WmUbjson::serialized(tran));
            });
    }

    // The same as the earlier build's writer made it: its rows, written by `writeRows`
    // without this build's checks, and its log row.
    template<class T>
    void storeAsEarlierBuild(ApiCommand::Value command, const T& record,
        const std::function<ErrorCode(WmDbManager&)>& writeRows)
    {
        WmTransaction<T> tran(command, record);
        ASSERT_EQ(ErrorCode::ok, write([&](WmDbManager& db)
            {
                if (const ErrorCode stamped = log->fillPersistentInfo(tran); stamped != ErrorCode::ok)
                    return stamped;
                if (const ErrorCode written = writeRows(db); written != ErrorCode::ok)
                    return written;
                return log->saveToDB(tran, log->transactionHash(record), WmUbjson::serialized(tran));
            }));
    }

    QMap<WmUuid, QString> userNames()
    {
        QMap<WmUuid, QString> names;
        for (const ApiUserData& stored: read<ApiUserDataList>())
            names.insert(stored.id, stored.name);
        return names;
    }

    // The command of the object's log row.
    ApiCommand::Value loggedCommand(const WmUuid& id)
    {
        bool ok = false;
        const QByteArray row = scalar(QStringLiteral("SELECT tran_data FROM transaction_log WHERE tran_guid = %1")
            .arg(blob(id.toRfc4122()))).toByteArray();
        const auto tran = WmUbjson::deserialized(row, WmTransaction<ApiIdData>(), &ok);
        return row.isEmpty() ? ApiCommand::NotDefined : tran.command;
    }

    qint64 heldByOp()
    {
        QWriteLocker lock(&manager->lock());
        return manager->storedByUserNoLock(m_op->userId);
    }

    QStringList warnings(const test::LogCapture& capture)
    {
        return capture.linesAt(WmLog::MainChannel, WmLog::Warning);
    }

    const std::shared_ptr<WmChangeAuthor> m_admin = author("admin", true);
    const std::shared_ptr<WmChangeAuthor> m_op = author("op", false);
    ApiUserData m_bob;
    ApiUserData m_bobWithBlank;
    ApiUserData m_opRecord;
    ApiCameraData m_door;
    ApiLayoutData m_opLayout;
    ApiBusinessRuleData m_rule;
};

} // namespace

// Both keep logging in under their names until an administrator renames one; a save that
// keeps a name renames no one, on the server that made it or on one that receives it.
TEST_F(UpgradeTest, UsersNamedAlikeAreReportedOnceAndKeepTheirLogins)
{
    QStringList reported;
    {
        test::LogCapture capture;
        ASSERT_TRUE(reopen());
        reported = warnings(capture).filter(m_bob.id.toString());
    }
    EXPECT_EQ(1, reported.size());
    for (const QString& line: reported)
    {
        EXPECT_TRUE(line.contains(m_bobWithBlank.id.toString())) << line.toStdString();
        EXPECT_TRUE(line.contains(QLatin1String("rename"))) << line.toStdString();
    }

    // The administrator changes bob's password; a peer's change of the other keeps its name.
    ApiUserData newPassword = m_bob;
    newPassword.hash = "md5$salt$4567";
    ASSERT_EQ(ErrorCode::ok, change(ApiCommand::saveUser, newPassword, m_admin));
    ApiUserData received = m_bobWithBlank;
    received.hash = "md5$salt$89ab";
    WmTransaction<ApiUserData> fromPeer(ApiCommand::saveUser, received);
    fromPeer.peerID = WmUuid::fromArbitraryData("peer");
    fromPeer.persistentInfo.dbID = WmUuid::fromArbitraryData("peer db");
    fromPeer.persistentInfo.sequence = 1;
    fromPeer.persistentInfo.timestamp = WmSyncTime::currentMSecsSinceEpoch() + 60000;
    fromPeer.deliveryInfo = tdiRemotePeer;
    ASSERT_EQ(ErrorCode::ok, manager->executeTransaction(fromPeer, WmUbjson::serialized(fromPeer)));
    EXPECT_EQ("bob", userNames().value(m_bob.id).toStdString());
    EXPECT_EQ("bob ", userNames().value(m_bobWithBlank.id).toStdString());
    for (const ApiUserData& login: {m_bob, m_bobWithBlank})
    {
        ApiUserDataList found;
        ASSERT_EQ(ErrorCode::ok, manager->readUsersByName(login.name, found));
        ASSERT_EQ(1u, found.size()) << login.name.toStdString();
        EXPECT_EQ(login.id, found.front().id);
    }

    // An administrator renames one; the next start reports nothing.
    ApiUserData robert = m_bobWithBlank;
    robert.name = QStringLiteral("robert");
    ASSERT_EQ(ErrorCode::ok, change(ApiCommand::saveUser, robert, m_admin));
    test::LogCapture capture;
    ASSERT_TRUE(reopen());
    EXPECT_TRUE(warnings(capture).filter(m_bob.id.toString()).isEmpty()) << warnings(capture).join('\n').toStdString();
}

TEST_F(UpgradeTest, TheAccountIsCountedFromTheData)
{
    ASSERT_TRUE(reopen());
    // op's record and layout, which the data names op's; not the camera an administrator rewrote.
    EXPECT_EQ(sizeOf(read<ApiUserDataList>(m_op->userId).front()) + sizeOf(readAll<ApiLayoutDataList>().front()),
        heldByOp());
}

// Each keeps working under an id of its own, and a server that joins later receives both.
TEST_F(UpgradeTest, ARuleThatSharedAResourcesIdTakesAnIdOfItsOwn)
{
    QStringList warned;
    {
        test::LogCapture capture;
        ASSERT_TRUE(reopen());
        warned = warnings(capture).filter(m_door.id.toString());
    }
    const ApiBusinessRuleDataList rules = readAll<ApiBusinessRuleDataList>();
    ASSERT_EQ(1u, rules.size());
    const ApiBusinessRuleData& rule = rules.front();
    EXPECT_NE(m_door.id, rule.id);
    EXPECT_EQ(m_rule.comment, rule.comment);
    EXPECT_EQ(std::vector<WmUuid>{m_door.id}, rule.eventResources);
    ASSERT_EQ(1, warned.size());
    EXPECT_TRUE(warned.front().contains(rule.id.toString())) << warned.front().toStdString();

    EXPECT_EQ(ApiCommand::saveCamera, loggedCommand(m_door.id));
    EXPECT_EQ(ApiCommand::saveBusinessRule, loggedCommand(rule.id));
    ApiBusinessRuleData changed = rule;
    changed.comment = QStringLiteral("alarm at the loading bay");
    EXPECT_EQ(ErrorCode::ok, change(ApiCommand::saveBusinessRule, changed, m_admin));
    EXPECT_EQ(ErrorCode::ok, change(ApiCommand::saveCamera, m_door, m_admin));
}

// The updates commit before the work they ask for: a start cut between the two leaves the
// work to the next start.
TEST_F(UpgradeTest, AStartCutBeforeItsCommitLeavesTheWorkToTheNext)
{
    ASSERT_TRUE(sql(QStringLiteral(
        "CREATE TRIGGER cut BEFORE UPDATE ON vms_businessrule BEGIN SELECT RAISE(ABORT, 'cut'); END")));
    ASSERT_FALSE(reopen());
    ASSERT_TRUE(sql(QStringLiteral("DROP TRIGGER cut")));
    ASSERT_EQ(1, count(QStringLiteral("misc_data WHERE key = %1").arg(blob("update:48_settle_what_earlier_rules_stored.sql"))))
        << "the updates were committed before the cut";

    ASSERT_TRUE(reopen());
    const ApiBusinessRuleDataList rules = readAll<ApiBusinessRuleDataList>();
    ASSERT_EQ(1u, rules.size());
    EXPECT_NE(m_door.id, rules.front().id);
    EXPECT_EQ(sizeOf(read<ApiUserDataList>(m_op->userId).front()) + sizeOf(readAll<ApiLayoutDataList>().front()),
        heldByOp());
}
