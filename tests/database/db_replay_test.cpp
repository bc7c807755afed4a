// Replaying onto restored data what a server answered after the restore: from the database
// it moved aside, only its own changes stamped after the restore come back, each as a new
// change of this database with the stamp it was first made with, so that it wins against
// the restored data and loses against a later change of its object. The synchronised clock
// is set by the test.
#include "database_fixture.h"

#include "common/encoding/wm_ubjson.h"
#include "common/identity/wm_common_module.h"

#include <QtCore/QFile>

using namespace ec2;

namespace {

constexpr qint64 kRestoredAt = 1700000005000;
const WmUuid kOtherPeer = WmUuid::fromArbitraryData("another server");
const WmUuid kOtherDb = WmUuid::fromArbitraryData("another server's database");

class ReplayTest: public test::SyncClockDatabaseTest
{
protected:
    ApiCameraData camera(const QString& name, const WmUuid& id)
    {
        ApiCameraData data;
        data.id = id;
        data.parentId = WmCommonModule::instance()->moduleGUID();
        data.name = name;
        return data;
    }

    // A change made here at `when`.
    void changeHere(const ApiCameraData& data, qint64 when)
    {
        syncNow = when;
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, data);
        const ErrorCode result = write(
            [&](WmDbManager& db)
            {
                log->fillPersistentInfo(tran);
                return db.executeTransactionNoLock(tran, WmUbjson::serialized(tran));
            });
        ASSERT_EQ(result, ErrorCode::ok);
    }

    // A change received from another server, stamped `when`.
    void changeThere(const ApiCameraData& data, qint32 sequence, qint64 when)
    {
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, data);
        tran.peerID = kOtherPeer;
        tran.persistentInfo.dbID = kOtherDb;
        tran.persistentInfo.sequence = sequence;
        tran.persistentInfo.timestamp = when;
        tran.deliveryInfo = tdiRemotePeer;
        ASSERT_EQ(manager->executeTransaction(tran, WmUbjson::serialized(tran)), ErrorCode::ok);
    }

    QString nameOf(const WmUuid& id)
    {
        return scalar(QStringLiteral("SELECT name FROM vms_resource WHERE guid = ") + guidToSqlString(id)).toString();
    }

    qint64 stampOf(const WmUuid& id)
    {
        return scalar(QStringLiteral("SELECT timestamp FROM transaction_log WHERE tran_guid = ")
            + guidToSqlString(id)).toLongLong();
    }
};

} // namespace

TEST_F(ReplayTest, OnlyOwnChangesAfterTheRestoreComeBackWithTheirStamps)
{
    const WmUuid before = WmUuid::createUuid();
    const WmUuid after = WmUuid::createUuid();
    const WmUuid laterElsewhere = WmUuid::createUuid();
    const WmUuid fromElsewhere = WmUuid::createUuid();
    changeHere(camera(QStringLiteral("before the restore"), before), kRestoredAt - 1000);
    changeHere(camera(QStringLiteral("after the restore"), after), kRestoredAt + 1000);
    changeHere(camera(QStringLiteral("after the restore, then changed elsewhere"), laterElsewhere), kRestoredAt + 2000);
    changeThere(camera(QStringLiteral("made elsewhere"), fromElsewhere), 1, kRestoredAt + 1500);

    // Moved aside; the restored data on a new database: every object as of the restore, and
    // one changed elsewhere after this server's change of it.
    close();
    const QString movedAside = dir.filePath(QStringLiteral("moved-aside.sqlite"));
    ASSERT_TRUE(QFile::rename(dbFile(), movedAside));
    for (const char* companion: {"-wal", "-shm"})
        QFile::rename(dbFile() + QLatin1String(companion), movedAside + QLatin1String(companion));
    ASSERT_TRUE(open());
    qint32 sequence = 0;
    for (const WmUuid& id: {before, after, laterElsewhere})
        changeThere(camera(QStringLiteral("restored"), id), ++sequence, kRestoredAt);
    changeThere(camera(QStringLiteral("changed elsewhere"), laterElsewhere), ++sequence, kRestoredAt + 3000);

    syncNow = kRestoredAt + 60000;
    const qint32 sequenceBefore = log->currentSequenceNoLock();
    EXPECT_EQ(manager->replayChangesAfter(movedAside, WmCommonModule::instance()->moduleGUID(), kRestoredAt), 1);
    EXPECT_EQ(nameOf(before), QStringLiteral("restored"));
    EXPECT_EQ(nameOf(after), QStringLiteral("after the restore"));
    EXPECT_EQ(stampOf(after), kRestoredAt + 1000) << "the stamp it was first made with";
    EXPECT_EQ(nameOf(laterElsewhere), QStringLiteral("changed elsewhere"));
    EXPECT_EQ(nameOf(fromElsewhere), QString()) << "its maker replays it";
    // A new change of this database: the next local sequence.
    EXPECT_EQ(log->currentSequenceNoLock(), sequenceBefore + 1);

    EXPECT_EQ(manager->replayChangesAfter(dir.filePath(QStringLiteral("none.sqlite")),
        WmCommonModule::instance()->moduleGUID(), kRestoredAt), -1);
}

TEST_F(ReplayTest, AChangeOnlyTheMovedAsideJournalHoldsComesBackToo)
{
    const WmUuid inSqlite = WmUuid::createUuid();
    const WmUuid inJournal = WmUuid::createUuid();
    changeHere(camera(QStringLiteral("in both"), inSqlite), kRestoredAt + 1000);
    // A power cut took the second change from SQLite: the journal of the file holds it.
    const QString movedAside = dir.filePath(QStringLiteral("moved-aside.sqlite"));
    copyDatabaseFiles(movedAside);
    changeHere(camera(QStringLiteral("in the journal only"), inJournal), kRestoredAt + 2000);
    close();
    for (const char* companion: {"-commits.0", "-commits.1"})
        ASSERT_TRUE(QFile::rename(dbFile() + QLatin1String(companion), movedAside + QLatin1String(companion)));
    for (const char* companion: {"", "-wal", "-shm"})
        QFile::remove(dbFile() + QLatin1String(companion));
    ASSERT_TRUE(open());

    syncNow = kRestoredAt + 60000;
    const WmUuid self = WmCommonModule::instance()->moduleGUID();
    EXPECT_EQ(manager->replayChangesAfter(movedAside, self, kRestoredAt), 2);
    EXPECT_EQ(nameOf(inSqlite), QStringLiteral("in both"));
    EXPECT_EQ(nameOf(inJournal), QStringLiteral("in the journal only"));
    EXPECT_EQ(stampOf(inJournal), kRestoredAt + 2000) << "the stamp it was first made with";
    EXPECT_EQ(manager->changesNotReplayed(movedAside, self, kRestoredAt), 0);
}
