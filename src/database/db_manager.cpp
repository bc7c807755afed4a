// Opening, tuning, misc data and the transaction object.
#include "db_manager.h"

#include "db_query.h"

#include "base/settings.h"
#include "time/time_synchronization_manager.h"
#include "transaction_log.h"

#include "common/byte_stream/wm_file.h"
#include "common/log/wm_log.h"
#include "common/concurrency/wm_sync_time.h"

#include <QtCore/QUrlQuery>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <utility>

namespace ec2 {

const char* const RES_TYPE_MSERVER = "streamhub";
const char* const RES_TYPE_CAMERA = "camera";
const char* const RES_TYPE_STORAGE = "storage";
const char* const DB_INSTANCE_KEY = "DB_INSTANCE_ID";

// --- the transaction object --------------------------------------------------------------

bool WmDbManager::WmDbTransactionExt::beginTran()
{
    m_owner->m_checkpointer.letTruncateGoFirst();
    m_lock.lockForWrite();
    // SQLite's write lock is taken now (see WmDbHelper::WmDbTransaction::beginTran), by a
    // statement prepared once: every batch of changes begins here.
    if (db::execStatement(m_owner->m_statements, "BEGIN IMMEDIATE", "Begin transaction")
        != ErrorCode::ok)
    {
        m_lock.unlock();
        return false;
    }
    m_owner->m_journal.discardPending();
    m_owner->m_checkpointer.applyWriterLimits();
    m_owner->m_credentialsChangePending = false;
    if (WmTransactionLog* log = WmTransactionLog::instance())
        log->beginTran();
    return true;
}

void WmDbManager::WmDbTransactionExt::rollback()
{
    if (WmTransactionLog* log = WmTransactionLog::instance())
        log->rollback();
    m_owner->m_journal.discardPending();
    m_owner->m_credentialsChangePending = false;
    WmDbTransaction::rollback();
}

bool WmDbManager::WmDbTransactionExt::writeAhead(bool* journaled)
{
    WmCommitJournal& journal = m_owner->m_journal;
    *journaled = journal.isWriting() && journal.hasPending();
    if (!*journaled)
        return true;
    // What SQL would refuse at COMMIT (a deferred constraint) is refused before the journal
    // holds it: a record that SQL did not take would be applied again by the next start.
    int unresolved = 0;
    int highest = 0;
    sqlite3* const handle = db::sqliteHandle(m_database);
    if (!handle || sqlite3_db_status(handle, SQLITE_DBSTATUS_DEFERRED_FKS, &unresolved, &highest, 0) != SQLITE_OK
        || unresolved != 0)
    {
        WM_WARNING(QStringLiteral("Commit \"FOREIGN KEY constraint failed\": the transaction is rolled back"));
        return false;
    }
    // The database names the commit it holds last, so that a start after a power cut
    // applies again from the journal exactly what SQLite lost.
    return m_owner->writeLastCommitNoLock(journal.nextNumber()) && journal.commitPending();
}

bool WmDbManager::WmDbTransactionExt::commit()
{
    WmTransactionLog* const log = WmTransactionLog::instance();
    // The sequence rows the changes raised, one per pair, in the same commit as the changes.
    if (log && log->writePendingSequences() != ErrorCode::ok)
        return false;
    bool journaled = false;
    if (!writeAhead(&journaled))
        return false; // the locker's rollback lets go of the lock (a failed flush stopped the server)
    if (db::execStatement(m_owner->m_statements, "COMMIT", "Commit") != ErrorCode::ok)
    {
        // The journal holds a commit that SQL did not take: a start would apply it again,
        // though its changes were refused. Only a failing disk gets here.
        if (journaled)
            m_owner->m_journal.failAfterRecord(m_owner->m_dbFileName, m_database.lastError().text());
        return false;
    }
    WmWalSync& sync = m_owner->m_walSync;
    const quint64 ticket = sync.noteCommit();
    if (log)
        log->commit();
    if (m_owner->m_credentialsChangePending)
    {
        // Before the lock is released and so before the change is answered: no login after
        // the answer is served from what was cached before it.
        m_owner->m_credentialsChangePending = false;
        raiseCredentialsGeneration();
    }
    // A commit the journal does not carry is on disk before the lock is let go. A failed
    // flush stops the server (WmWalSync); where the process goes on (a test), the commit is
    // answered as failed.
    if (!journaled && !sync.waitDurable(ticket))
        return false; // the locker's rollback lets go of the lock
    releaseLock();
    return true;
}

// --- credentials generation --------------------------------------------------------------

namespace {

std::atomic<quint64> s_credentialsGeneration{1};

} // namespace

quint64 WmDbManager::credentialsGeneration()
{
    return s_credentialsGeneration.load(std::memory_order_acquire);
}

void WmDbManager::raiseCredentialsGeneration()
{
    s_credentialsGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// --- read connections --------------------------------------------------------------------

namespace {

// The read connection of this thread while a ReadScope lives.
thread_local WmDbReadConnections::Connection* t_readConnection = nullptr;
// A ReadScope of this thread holds the database lock in place of a read connection.
thread_local bool t_readUnderLock = false;

} // namespace

WmDbManager::ReadScope::ReadScope(WmDbManager* db)
{
    if (t_readConnection || t_readUnderLock)
    {
        m_nested = true;
        return;
    }
    m_lease = std::make_unique<WmDbReadConnections::Lease>(&db->m_readConnections);
    if (m_lease->connection())
    {
        t_readConnection = m_lease->connection();
        return;
    }
    m_lease.reset();
    m_lock = std::make_unique<QWriteLocker>(&db->m_dbLock);
    t_readUnderLock = true;
}

WmDbManager::ReadScope::~ReadScope()
{
    if (m_nested)
        return;
    if (m_lease)
        t_readConnection = nullptr;
    else
        t_readUnderLock = false;
}

QSqlDatabase& WmDbManager::connection()
{
    return t_readConnection ? t_readConnection->database : m_sdb;
}

WmSqlStatementCache& WmDbManager::statements()
{
    return t_readConnection ? *t_readConnection->statements : m_statements;
}

// --- the manager -------------------------------------------------------------------------

WmDbManager::WmDbManager():
    m_tran(this, m_sdb, m_dbLock)
{
    raiseCredentialsGeneration();
}

WmDbManager::~WmDbManager()
{
    raiseCredentialsGeneration();
    m_checkpointer.stop();
    m_readConnections.close();
    m_statements.clear();
    m_walSync.close();
    if (m_connectionName.isEmpty())
        return;
    m_sdb.close();
    m_sdb = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

WmDbHelper::WmDbTransaction* WmDbManager::getTransaction()
{
    return &m_tran;
}

bool WmDbManager::tuneDBAfterOpen()
{
    // A commit writes each page it changed whole to the write-ahead log: smaller pages write
    // fewer bytes per update (an update changes a row or two in each of a dozen pages). Takes
    // effect only in a file that has no page yet, before the log mode is set; an existing
    // database keeps its page size.
    QSqlQuery pageSize(m_sdb);
    if (!pageSize.exec(QStringLiteral("PRAGMA page_size = %1").arg(kPageSize)))
        WM_WARNING(QStringLiteral("Can't set the page size of a new database: %1").arg(pageSize.lastError().text()));
    QSqlQuery wal(connection());
    // The pragma answers the mode it ended in: anything but "wal" is a failure too.
    if (!wal.exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !wal.next()
        || wal.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
    {
        WM_WARNING(QStringLiteral("Failed to enable WAL mode on sqlLite database! %1").arg(wal.lastError().text()));
        return false;
    }
    // Checkpoints run beside the commits, not inside them.
    m_checkpointer.attachWriter(m_sdb);
    // A commit writes the log without flushing it; m_walSync flushes it apart, for every
    // commit made meanwhile, before any of them is answered (and checkpoints flush the log
    // before they copy it into the file).
    QSqlQuery synchronous(m_sdb);
    if (!synchronous.exec(QStringLiteral("PRAGMA synchronous = NORMAL")))
    {
        WM_WARNING(QStringLiteral("Can't set the database's synchronous level: %1").arg(synchronous.lastError().text()));
        return false;
    }
    if (!m_walSync.open(m_dbFileName))
        return false;
    // Each change descends three indexes of random ids (two on the resource's, one on its log
    // row's) to a leaf of its own, and a page not in the cache is read back with a system
    // call under the update mutex: SQLite's default 2 MB holds few of those leaves once the
    // database has grown, kWriterCacheKiB their upper levels and most leaves up to some
    // 200,000 resources.
    QSqlQuery cacheSize(m_sdb);
    if (!cacheSize.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kWriterCacheKiB)))
        WM_WARNING(QStringLiteral("Can't set the writer's page cache: %1").arg(cacheSize.lastError().text()));
    QSqlQuery fk(connection());
    if (!fk.exec(QStringLiteral("PRAGMA foreign_keys = ON")))
    {
        WM_WARNING(QStringLiteral("Failed to enable FK support on sqlLite database! %1").arg(fk.lastError().text()));
        return false;
    }
    return true;
}

ErrorCode WmDbManager::doQuery(std::nullptr_t, ApiTimeData& time)
{
    const TimeSynchronizationManager* timeSync = TimeSynchronizationManager::instance();
    time.value = timeSync ? timeSync->getSyncTime() : WmSyncTime::currentMSecsSinceEpoch();
    return ErrorCode::ok;
}

// --- the transaction log listing ---------------------------------------------------------

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiTransactionDataList& result)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral(
            "SELECT tran_guid, tran_data from transaction_log order by peer_guid, db_guid, sequence"), Q_FUNC_INFO)
        || !db::exec(&query, Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    while (query.next())
    {
        ApiTransactionData row;
        WmSql::fromSqlValue(query.value(0), &row.tranGuid);
        // Only the envelope is read; the record after it stays in the bytes.
        const QByteArray data = query.value(1).toByteArray();
        WmUbjson::Reader reader(&data);
        if (!WmSerialization::deserialize(&reader, &row.tran))
        {
            WM_WARNING(QStringLiteral("Can' deserialize transaction from transaction log"));
            return ErrorCode::dbError;
        }
        result.push_back(std::move(row));
    }
    return ErrorCode::ok;
}

// --- misc data ---------------------------------------------------------------------------

bool WmDbManager::saveMiscParamNoLock(const QByteArray& name, const QByteArray& value)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("INSERT OR REPLACE INTO misc_data (key, data) values (?,?)"),
            "WmDbManager::saveMiscParam"))
    {
        return false;
    }
    query.addBindValue(name);
    query.addBindValue(value);
    return db::exec(&query, "WmDbManager::saveMiscParam");
}

bool WmDbManager::readMiscParamNoLock(const QByteArray& name, QByteArray* value)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("SELECT data from misc_data where key = ?"), "WmDbManager::readMiscParam"))
        return false;
    query.addBindValue(name);
    if (!db::exec(&query, "WmDbManager::readMiscParam") || !query.next())
        return false;
    *value = query.value(0).toByteArray();
    return true;
}

bool WmDbManager::saveMiscParam(const QByteArray& name, const QByteArray& value)
{
    WmDbTransactionLocker locker(getTransaction());
    if (!locker.isActive() || !saveMiscParamNoLock(name, value))
        return false;
    return locker.commit();
}

bool WmDbManager::readMiscParam(const QByteArray& name, QByteArray* value)
{
    ReadScope scope(this);
    return readMiscParamNoLock(name, value);
}

} // namespace ec2
