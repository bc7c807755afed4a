/*
 * Keeps the log of changes that peers exchange: the highest sequence known for each pair of peer
 * and database, and the change that last wrote each object. fillPersistentInfo() stamps a new
 * change, contains() tells whether a change is already covered, and saveToDB() writes its row.
 * Between beginTran() and commit() the news stays in m_commitData; commit() merges it into m_state
 * and m_updateHistory, rollback() drops it. writePendingSequences() has to run before commit(),
 * which clears that data. getTransactionsAfter() serves a peer from the committed state alone. The
 * log clock has its own mutex, m_timeMutex.
 */
#include "transaction_log.h"

#include "db_manager.h"
#include "db_query.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"
#include "common/concurrency/wm_sync_time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QReadLocker>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <atomic>
#include <limits>

namespace ec2 {
namespace {

std::atomic<WmTransactionLog*> s_instance{nullptr};

// The line is built only when the channel logs at that level: the commit path calls it
// for every change.
#define LOG_TRAN(text) WM_LOG(WmLog::TransactionChannel, WmLog::Debug, (text))

template<class Map>
typename Map::mapped_type valueOr(const Map& map, const typename Map::key_type& key,
    typename Map::mapped_type fallback = {})
{
    // find() leaves the map as it is, where operator[] would add an entry. With the default
    // fallback an unknown pair has sequence 0, which reads as nothing seen yet.
    const auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}

} // namespace

WmTransactionLog::WmTransactionLog(WmDbManager* db):
    m_dbManager(db)
{
    s_instance = this;
}

WmTransactionLog::~WmTransactionLog()
{
    // The pointer is cleared only while it still names this object: if a second log was
    // constructed meanwhile, instance() goes on returning that one.
    WmTransactionLog* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
}

WmTransactionLog* WmTransactionLog::instance()
{
    return s_instance;
}

// --- init --------------------------------------------------------------------------------

bool WmTransactionLog::init()
{
    // Prunes the sequence table, then loads sequences, object history and newest stamp from the
    // database. A failed prune does not stop it, as leftover pairs only load with the rest; a
    // failed read returns false.
    QSqlDatabase& database = m_dbManager->m_sdb;
    const QByteArray localPeer = WmCommonModule::instance()->moduleGUID().toRfc4122();
    const QByteArray localDb = m_dbManager->getID().toRfc4122();

    // Pairs that no log row refers to any more are forgotten; the local pair always stays.
    {
        QSqlQuery query(database);
        if (db::prepare(&query, QStringLiteral(
                "DELETE FROM transaction_sequence WHERE NOT (peer_guid = ? AND db_guid = ?) "
                "AND NOT EXISTS (SELECT 1 FROM transaction_log tl "
                "WHERE tl.peer_guid = transaction_sequence.peer_guid AND tl.db_guid = transaction_sequence.db_guid)"),
                "WmTransactionLog::init"))
        {
            // The local pair is spared even without log rows because currentSequenceNoLock()
            // counts on from it. If it were forgotten, numbering would start again at 1 and repeat
            // sequences that peers may already know.
            query.addBindValue(localPeer);
            query.addBindValue(localDb);
            db::exec(&query, "WmTransactionLog::init");
        }
    }

    // Emptied first, so that a repeated init() does not mix earlier entries with what the database
    // holds now.
    m_state.clear();
    m_updateHistory.clear();
    m_commitData.clear();

    QSqlQuery sequences(database);
    if (!db::prepare(&sequences, QStringLiteral("SELECT peer_guid, db_guid, sequence FROM transaction_sequence"),
            "WmTransactionLog::init")
        || !db::exec(&sequences, "WmTransactionLog::init"))
    {
        return false;
    }
    bool haveSequences = false;
    while (sequences.next())
    {
        haveSequences = true;
        const WmTranStateKey key(WmUuid::fromRfc4122(sequences.value(0).toByteArray()),
            WmUuid::fromRfc4122(sequences.value(1).toByteArray()));
        m_state[key] = sequences.value(2).toInt();
    }

    if (!haveSequences)
    {
        // An older database without a sequence table: rebuild it from the log's maxima.
        QSqlQuery maxima(database);
        if (!db::prepare(&maxima, QStringLiteral(
                "SELECT peer_guid, db_guid, max(sequence) as sequence FROM transaction_log GROUP BY peer_guid, db_guid"),
                "WmTransactionLog::init")
            || !db::exec(&maxima, "WmTransactionLog::init"))
        {
            return false;
        }
        while (maxima.next())
        {
            updateSequenceNoLock(WmUuid::fromRfc4122(maxima.value(0).toByteArray()),
                WmUuid::fromRfc4122(maxima.value(1).toByteArray()), maxima.value(2).toInt());
        }
    }

    QSqlQuery history(database);
    if (!db::prepare(&history, QStringLiteral("SELECT tran_guid, timestamp, peer_guid, db_guid FROM transaction_log"),
            "WmTransactionLog::init")
        || !db::exec(&history, "WmTransactionLog::init"))
    {
        return false;
    }
    while (history.next())
    {
        // The key is the object's hash, the same value transactionHash() gives for a new change,
        // so later changes of the object find this entry.
        UpdateHistoryData& entry = m_updateHistory[WmUuid::fromRfc4122(history.value(0).toByteArray())];
        entry.timestamp = history.value(1).toLongLong();
        entry.updatedBy = WmTranStateKey(WmUuid::fromRfc4122(history.value(2).toByteArray()),
            WmUuid::fromRfc4122(history.value(3).toByteArray()));
    }

    QSqlQuery maxTime(database);
    if (!db::prepare(&maxTime, QStringLiteral("SELECT max(timestamp) FROM transaction_log"), "WmTransactionLog::init")
        || !db::exec(&maxTime, "WmTransactionLog::init"))
    {
        return false;
    }
    // max() over an empty log still answers one row, holding NULL, which toLongLong() turns into
    // 0.
    const qint64 newestLogged = maxTime.next() ? maxTime.value(0).toLongLong() : 0;

    // The clock does not start at the newest logged stamp: a change is stamped above the
    // logged change of its own object (fillPersistentInfo), and one stamp from a fast clock
    // must not set the time for every other object.
    QMutexLocker lock(&m_timeMutex);
    m_newestLogged = newestLogged;
    return true;
}

// --- the log clock -----------------------------------------------------------------------

qint64 WmTransactionLog::getTimeStamp()
{
    const qint64 now = WmSyncTime::currentMSecsSinceEpoch();
    QMutexLocker lock(&m_timeMutex);
    // The floor holds the clock up when the system time is behind it: with a floor of 5000 and a
    // time of 4800 the stamp is 5000. Two calls may get the same stamp; stamp() separates them
    // where it matters.
    const qint64 stamp = qMax(now, m_floor);
    m_newestIssued = qMax(m_newestIssued, stamp);
    return stamp;
}

qint64 WmTransactionLog::getTransactionLogTime() const
{
    QMutexLocker lock(&m_timeMutex);
    // The largest of the three, because each can lead: stamp() may raise a change above what
    // getTimeStamp() issued, a received change may carry a higher stamp, and the floor may have
    // been set above both.
    return qMax(qMax(m_newestIssued, m_newestLogged), m_floor);
}

void WmTransactionLog::setTransactionLogTime(qint64 value)
{
    QMutexLocker lock(&m_timeMutex);
    // The floor only rises; a lower value has no effect.
    m_floor = qMax(m_floor, value);
}

// --- hashes ------------------------------------------------------------------------------

WmUuid WmTransactionLog::makeHash(const QByteArray& data1, const QByteArray& data2) const
{
    // MD5 yields 16 bytes, just the size of an id. The two parts are hashed as one run of bytes.
    // Logged rows keep these hashes, so changing the input of any transactionHash() would cut its
    // objects off from their logged history.
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(data1);
    if (!data2.isEmpty())
        hash.addData(data2);
    return WmUuid::fromRfc4122(hash.result());
}

WmUuid WmTransactionLog::makeHash(const QString& text, const ApiCameraBookmarkTagDataList& tags) const
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(text.toUtf8());
    // Names are added in list order, so the same tags in another order give another hash.
    for (const ApiCameraBookmarkTagData& tag: tags)
        hash.addData(tag.name.toUtf8());
    return WmUuid::fromRfc4122(hash.result());
}

WmUuid WmTransactionLog::makeHash(const QString& text, const ApiDiscoveryData& data) const
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(text.toUtf8());
    hash.addData(data.url.toUtf8());
    // The id goes in as its text form here, not as the 16 raw bytes used by the other hashes; the
    // two forms give different results.
    hash.addData(data.id.toString().toUtf8());
    return WmUuid::fromRfc4122(hash.result());
}

WmUuid WmTransactionLog::transactionHash(const ApiResourceStatusData& data) const
{
    // The suffix gives a resource's status a history of its own, apart from the same id's camera
    // or server attributes, so a status change does not outdate a change of those.
    return makeHash(data.id.toRfc4122(), "status");
}

WmUuid WmTransactionLog::transactionHash(const ApiResourceParamWithRefData& data) const
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData("res_params");
    hash.addData(data.resourceId.toRfc4122());
    hash.addData(data.name.toUtf8());
    return WmUuid::fromRfc4122(hash.result());
}

WmUuid WmTransactionLog::transactionHash(const ApiCameraAttributesData& data) const
{
    return makeHash(data.cameraID.toRfc4122(), "camera_attributes");
}

WmUuid WmTransactionLog::transactionHash(const ApiStreamHubUserAttributesData& data) const
{
    return makeHash(data.serverID.toRfc4122(), "server_attributes");
}

WmUuid WmTransactionLog::transactionHash(const ApiCameraServerItemData& data) const
{
    // The server is not part of the hash: entries of two servers for the same camera and time
    // compete as one object.
    return makeHash(data.cameraUniqueId.toUtf8(), QByteArray::number(data.timestamp));
}

WmUuid WmTransactionLog::transactionHash(const ApiCameraBookmarkTagDataList& data) const
{
    return makeHash(QStringLiteral("add_bookmark_tags"), data);
}

WmUuid WmTransactionLog::transactionHash(const ApiDiscoveryData& data) const
{
    return makeHash(QStringLiteral("discovery_data"), data);
}

WmUuid WmTransactionLog::transactionHash(const ApiClientInfoData& data) const
{
    return makeHash(data.id.toRfc4122());
}

WmUuid WmTransactionLog::transactionHash(const ApiStoredFileData& data) const
{
    return makeHash(data.path.toUtf8());
}

WmUuid WmTransactionLog::transactionHash(const ApiStoredFilePath& data) const
{
    // Same hash as for ApiStoredFileData with this path, so a change that carries only the path
    // and one that carries the file are compared with each other, and the newer wins.
    return makeHash(data.path.toUtf8());
}

// --- stamping and the duplicate test -----------------------------------------------------

bool WmTransactionLog::isNewer(qint64 timestamp, const WmTranStateKey& key, const UpdateHistoryData& than)
{
    // Equal stamps are settled by the order of the keys, so servers comparing the same two changes
    // pick the same winner whichever arrives first. An equal key counts as newer: a second change
    // by the same peer and database at stamp 500 still passes.
    return timestamp > than.timestamp || (timestamp == than.timestamp && !(key < than.updatedBy));
}

WmTranStateKey WmTransactionLog::localKey() const
{
    return WmTranStateKey(WmCommonModule::instance()->moduleGUID(), m_dbManager->getID());
}

bool WmTransactionLog::raiseOverHistory(qint64* timestamp, const WmTranStateKey& key, const WmUuid& hash) const
{
    // Lifts the stamp to the lowest value that wins under isNewer(). Against an entry stamped 500,
    // a key not below the entry's gets 500, since it wins the tie, and a lower key gets 501. The
    // committed entry is taken first, then the pending one; a step can only raise the stamp, so
    // what beats the second still beats the first. False means a lost tie at the largest qint64,
    // which leaves no higher stamp.
    for (const auto* history: {&m_updateHistory, &m_commitData.updateHistory})
    {
        const auto entry = history->find(hash);
        if (entry == history->end() || isNewer(*timestamp, key, entry->second))
            continue;
        const UpdateHistoryData& logged = entry->second;
        if (!(key < logged.updatedBy))
            *timestamp = logged.timestamp;
        else if (logged.timestamp < std::numeric_limits<qint64>::max())
            *timestamp = logged.timestamp + 1;
        else
            return false;
    }
    return true;
}

ErrorCode WmTransactionLog::fillPersistentInfo(WmAbstractTransaction& tran, const WmUuid& hash)
{
    // A set dbID marks a change that is already stamped, here or by another server. A new stamp
    // would turn it into a different change, so it is left as it is.
    if (!tran.persistentInfo.dbID.isNull())
        return ErrorCode::ok;
    return stamp(tran, hash, getTimeStamp());
}

ErrorCode WmTransactionLog::fillPersistentInfoAt(WmAbstractTransaction& tran, const WmUuid& hash, qint64 timestamp)
{
    if (!tran.persistentInfo.dbID.isNull())
        return ErrorCode::ok;
    return stamp(tran, hash, timestamp);
}

ErrorCode WmTransactionLog::stamp(WmAbstractTransaction& tran, const WmUuid& hash, qint64 timestamp)
{
    // The order matters: the stamp is first raised over the object's history, then moved off
    // stamps its sequence already had. The second step only adds to it, so the change stays newer
    // than the history.
    const WmTranStateKey key(tran.peerID, m_dbManager->getID());
    // Causality per object: a change made here after this server has seen a change of the
    // same object is newer than that one, whatever the clocks. A received stamp raises this
    // object's next stamp only, not the clock: winners are decided per object hash and no
    // decision compares stamps of two objects, so a global raise buys nothing and made every
    // server stamp above the newest stamp of all (ahead of real time under load, and at the
    // fastest clock of the system after one contact).
    if (!raiseOverHistory(&timestamp, key, hash))
    {
        WM_WARNING(QStringLiteral("%1 not stamped: its object holds the largest stamp there is")
            .arg(ApiCommand::toString(tran.command)));
        return ErrorCode::failure;
    }
    // A local change gets a stamp and a dbID but no sequence: saveToDB() does not log it, and a
    // number spent on it would never get a row.
    if (!tran.isLocal)
    {
        const qint32 current = currentSequenceNoLock();
        if (current == std::numeric_limits<qint32>::max())
        {
            WM_WARNING(QStringLiteral("%1 not stamped: this database's sequence is at its largest")
                .arg(ApiCommand::toString(tran.command)));
            return ErrorCode::failure;
        }
        // The number is not reserved: it stays the next one until saveToDB() makes it pending.
        // With 7 committed, a change gets 8 at stamp 1000; if that is rolled back, the next change
        // gets 8 as well. At stamp 1000 again, emplace() refuses the pair and the loop moves on to
        // 1001, so two different changes never share both numbers.
        const qint32 sequence = current + 1;
        // Only a stamp this sequence already had moves, and only as far as the next free one.
        while (!m_unsettledStamps.emplace(sequence, timestamp).second)
        {
            if (timestamp == std::numeric_limits<qint64>::max())
                return ErrorCode::failure;
            ++timestamp;
        }
        tran.persistentInfo.sequence = sequence;
    }
    // Set only once nothing can fail any more: after a failure dbID is still null, and the change
    // does not pass for a stamped one.
    tran.persistentInfo.dbID = key.dbID;
    tran.persistentInfo.timestamp = timestamp;
    return ErrorCode::ok;
}

int WmTransactionLog::contains(const WmAbstractTransaction& tran, const WmUuid& hash) const
{
    const WmTranStateKey key(tran.peerID, tran.persistentInfo.dbID);
    const qint32 stored = latestSequenceNoLock(key);
    // Sequences of a pair are taken as seen up to the highest known: with 7 stored, 7 and below
    // are contained, whatever their object. Only 8 and above go on to the comparison of stamps.
    if (tran.persistentInfo.sequence <= stored)
    {
        LOG_TRAN(QStringLiteral("Transaction log contains transaction %1 because of precessed seq: %2 >= %3")
            .arg(tran.toString()).arg(stored).arg(tran.persistentInfo.sequence));
        return containedBySequence;
    }

    // A pending entry is the newer one: it was written over the committed entry.
    auto entry = m_commitData.updateHistory.find(hash);
    if (entry == m_commitData.updateHistory.end())
    {
        entry = m_updateHistory.find(hash);
        if (entry == m_updateHistory.end())
            return notContained;
    }
    const UpdateHistoryData& latest = entry->second;
    const qint64 timestamp = tran.persistentInfo.timestamp;
    if (!isNewer(timestamp, key, latest))
    {
        LOG_TRAN(QStringLiteral("Transaction log contains transaction %1 because of timestamp: %2 >= %3")
            .arg(tran.toString()).arg(latest.timestamp).arg(timestamp));
        return containedByTimestamp;
    }
    return notContained;
}

// --- writing -----------------------------------------------------------------------------

ErrorCode WmTransactionLog::saveToDB(const WmAbstractTransaction& tran, const WmUuid& hash,
    const QByteArray& serializedTran)
{
    if (tran.isLocal)
        return ErrorCode::ok;

    LOG_TRAN(QStringLiteral("add transaction to log: %1 hash=%2").arg(tran.toString(), hash.toString()));
    // Values are bound by position, so their order must match the table's columns. tran, hash and
    // serializedTran are bound without a copy and outlive exec(), which clears the bindings.
    WmSqliteStatement* insert = m_dbManager->m_statements.raw(
        "INSERT OR REPLACE INTO transaction_log values (?, ?, ?, ?, ?, ?)", "WmTransactionLog::saveToDB");
    if (!insert)
        return ErrorCode::dbError;
    insert->bind(1, tran.peerID);
    insert->bind(2, tran.persistentInfo.dbID);
    insert->bind(3, tran.persistentInfo.sequence);
    insert->bind(4, tran.persistentInfo.timestamp);
    insert->bind(5, hash);
    insert->bind(6, serializedTran);
    if (!insert->exec("WmTransactionLog::saveToDB"))
        return ErrorCode::dbError;

    // Sequence and history become pending only after the row is written, so a failed insert does
    // not make contains() report this change as logged.
    if (const ErrorCode result = updateSequenceNoLock(tran.peerID, tran.persistentInfo.dbID,
            tran.persistentInfo.sequence); result != ErrorCode::ok)
    {
        return result;
    }

    UpdateHistoryData& entry = m_commitData.updateHistory[hash];
    entry.updatedBy = WmTranStateKey(tran.peerID, tran.persistentInfo.dbID);
    entry.timestamp = tran.persistentInfo.timestamp;

    // The clock stays where it is: the next local change of this object is stamped above
    // this entry (fillPersistentInfo). The log time reports the stamp.
    QMutexLocker lock(&m_timeMutex);
    m_newestLogged = qMax(m_newestLogged, tran.persistentInfo.timestamp);
    return ErrorCode::ok;
}

ErrorCode WmTransactionLog::updateSequence(const ApiUpdateSequenceData& data)
{
    WmDbHelper::WmDbTransactionLocker locker(m_dbManager->getTransaction());
    if (!locker.isActive())
        return ErrorCode::dbError;
    // Markers raise sequences without adding log rows. From then on contains() reports changes up
    // to a marker as contained by sequence, so the rows a marker covers have to be handled before
    // it. A marker at or below the known sequence changes nothing.
    for (const ApiSyncMarkerRecord& marker: data.markers)
    {
        LOG_TRAN(QStringLiteral("update transaction sequence in log. key=%1 dbID=%2 dbSeq=%3")
            .arg(marker.peerID.toString(), marker.dbID.toString()).arg(marker.sequence));
        if (const ErrorCode result = updateSequenceNoLock(marker.peerID, marker.dbID, marker.sequence);
            result != ErrorCode::ok)
        {
            return result;
        }
    }
    return locker.commit() ? ErrorCode::ok : ErrorCode::dbError;
}

// --- what a peer lacks -------------------------------------------------------------------

ErrorCode WmTransactionLog::getTransactionsAfter(const WmTranState& peerState, QList<QByteArray>& result,
    qint64 maxRowBytes)
{
    QReadLocker lock(&m_dbManager->m_dbLock);
    QSqlDatabase& database = m_dbManager->m_sdb;

    // Under the lock no commit runs, and every commit is on disk once it let go of it.
    const WmTranState durable = m_state;
    WmTranState sent;
    QSqlQuery query(database);
    // A row over the bound is not even read: only its size and sequence.
    if (!db::prepare(&query, QStringLiteral(
            "SELECT CASE WHEN length(tran_data) <= :max THEN tran_data END, sequence, length(tran_data) "
            "FROM transaction_log WHERE peer_guid = :peer and db_guid = :db and sequence > :after "
            "and sequence <= :durable order by sequence"), "WmTransactionLog::getTransactionsAfter"))
    {
        return ErrorCode::failure;
    }
    int oversized = 0;
    // One query per pair known here. A pair the peer does not mention counts as 0, so all its rows
    // up to the durable sequence qualify.
    for (const auto& [key, sequence]: durable)
    {
        query.bindValue(QStringLiteral(":max"), maxRowBytes);
        query.bindValue(QStringLiteral(":peer"), key.peerID.toRfc4122());
        query.bindValue(QStringLiteral(":db"), key.dbID.toRfc4122());
        query.bindValue(QStringLiteral(":after"), valueOr(peerState, key));
        query.bindValue(QStringLiteral(":durable"), sequence);
        if (!db::exec(&query, "WmTransactionLog::getTransactionsAfter"))
            return ErrorCode::failure;
        while (query.next())
        {
            // For such a row the query gives NULL instead of the data, so it must be skipped
            // before column 0 is read.
            if (query.value(2).toLongLong() > maxRowBytes)
            {
                ++oversized; // left to the marker below
                continue;
            }
            result.append(query.value(0).toByteArray());
            // Rows come in rising sequence, so the last assignment leaves the highest one sent for
            // the pair.
            sent[key] = query.value(1).toInt();
        }
    }
    if (oversized > 0)
    {
        WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
            "%1 logged transactions larger than %2 bytes left out of a sync: a peer would refuse them")
            .arg(oversized).arg(maxRowBytes));
    }

    QSqlQuery sequences(database);
    if (!db::prepare(&sequences, QStringLiteral("SELECT peer_guid, db_guid, sequence from transaction_sequence"),
            "WmTransactionLog::getTransactionsAfter")
        || !db::exec(&sequences, "WmTransactionLog::getTransactionsAfter"))
    {
        return ErrorCode::failure;
    }
    WmTransaction<ApiUpdateSequenceData> marker(ApiCommand::updatePersistentSequence);
    while (sequences.next())
    {
        ApiSyncMarkerRecord record(WmUuid::fromRfc4122(sequences.value(0).toByteArray()),
            WmUuid::fromRfc4122(sequences.value(1).toByteArray()), sequences.value(2).toInt());
        const WmTranStateKey key(record.peerID, record.dbID);
        // The marker promises no more than the state copied above. With 12 durable and 10 the last
        // row sent, it carries 12, which covers the gap; with 12 sent, the pair is left out. A
        // pair unknown to that state counts as 0 and gets no record.
        record.sequence = std::min(record.sequence, valueOr(durable, key));
        if (record.sequence > valueOr(sent, key))
            marker.params.markers.push_back(record);
    }
    // The marker has no dbID: it is encoded anew, never cached.
    WmUbjsonTransactionSerializer* serializer = WmUbjsonTransactionSerializer::instance();
    // The marker goes last. Taken before the rows, it would raise the peer's sequences, and the
    // peer would then drop those rows as already contained.
    result.append(serializer ? serializer->serializedTransaction(marker) : WmUbjson::serialized(marker));
    return ErrorCode::ok;
}

// --- state -------------------------------------------------------------------------------

bool WmTransactionLog::contains(const WmTranState& state) const
{
    QReadLocker lock(&m_dbManager->m_dbLock);
    for (const auto& [key, sequence]: state)
    {
        const auto stored = m_state.find(key);
        // A pair unknown here is lacking only if the state asks for more than 0. With A at 7 here,
        // a state of A 5 and B 0 is contained, while A 8 is not.
        if (stored == m_state.end() ? sequence > 0 : stored->second < sequence)
            return false;
    }
    return true;
}

qint32 WmTransactionLog::getLatestSequence(const WmTranStateKey& key) const
{
    QReadLocker lock(&m_dbManager->m_dbLock);
    return valueOr(m_state, key);
}

WmTranState WmTransactionLog::getTransactionsState() const
{
    QReadLocker lock(&m_dbManager->m_dbLock);
    // Returned as a copy made under the lock, so a later commit() does not change what the caller
    // holds.
    return m_state;
}

qint32 WmTransactionLog::latestSequenceNoLock(const WmTranStateKey& key) const
{
    // Pending data holds only the pairs raised in this database transaction; for the others it
    // reads as 0, and the maximum falls back to the committed value.
    return qMax(valueOr(m_state, key), valueOr(m_commitData.state, key));
}

qint32 WmTransactionLog::currentSequenceNoLock() const
{
    const WmTranStateKey key = localKey();
    // Pending numbers count too, so several changes in one database transaction get successive
    // sequences: after 7 committed and 8 saved, the next is 9.
    return qMax(valueOr(m_commitData.state, key), valueOr(m_state, key));
}

// --- the durable watermark ---------------------------------------------------------------

// --- the database transaction ------------------------------------------------------------

void WmTransactionLog::beginTran()
{
    m_commitData.clear();
}

void WmTransactionLog::rollback()
{
    // m_unsettledStamps is kept on purpose: the sequences dropped here are handed out again, and
    // stamp() needs to know which stamps they already had.
    m_commitData.clear();
}

void WmTransactionLog::commit()
{
    // Plain assignment cannot lower a sequence, because updateSequenceNoLock() lets only higher
    // values become pending. The merge comes before the erase at the end, which reads the new
    // local sequence from m_state: with 8 committed, every pair of sequence 8 or below goes,
    // whatever its stamp, and those of 9 stay.
    for (const auto& [key, sequence]: m_commitData.state)
        m_state[key] = sequence;
    for (const auto& [hash, entry]: m_commitData.updateHistory)
        m_updateHistory[hash] = entry;
    m_commitData.clear();
    // Committed sequences are never handed out again.
    m_unsettledStamps.erase(m_unsettledStamps.begin(),
        m_unsettledStamps.upper_bound({valueOr(m_state, localKey()), std::numeric_limits<qint64>::max()}));
}

ErrorCode WmTransactionLog::updateSequenceNoLock(const WmUuid& peerID, const WmUuid& dbID, qint32 sequence)
{
    // Pending sequences count too: a lower value later in the same database transaction
    // must not lower the row. The row itself is written once per pair, just before the
    // commit (writePendingSequences): a batch of changes raises it many times.
    const WmTranStateKey key(peerID, dbID);
    // A value that is not higher is no error: it returns ok and leaves nothing to write.
    if (sequence <= qMax(valueOr(m_state, key), valueOr(m_commitData.state, key)))
        return ErrorCode::ok;
    m_commitData.state[key] = sequence;
    return ErrorCode::ok;
}

ErrorCode WmTransactionLog::writePendingSequences()
{
    // Writes the highest pending value of each pair, inside the database transaction that holds
    // the log rows, so both reach the disk together. It leaves the pending data in place for
    // commit() to merge, and stops at the first failure.
    for (const auto& [key, sequence]: m_commitData.state)
    {
        WmSqliteStatement* write = m_dbManager->m_statements.raw(
            "INSERT OR REPLACE INTO transaction_sequence values (?, ?, ?)", "WmTransactionLog::writePendingSequences");
        if (!write)
            return ErrorCode::dbError;
        write->bind(1, key.peerID);
        write->bind(2, key.dbID);
        write->bind(3, sequence);
        if (!write->exec("WmTransactionLog::writePendingSequences"))
            return ErrorCode::dbError;
    }
    return ErrorCode::ok;
}

} // namespace ec2

#undef LOG_TRAN
