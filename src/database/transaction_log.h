// WmTransactionLog: the persistent transaction log of a server, kept in the tables
// transaction_log (one row per object hash: the latest logged change of that object) and
// transaction_sequence (the highest sequence per peer and database). It stamps local
// transactions, tells whether a transaction is already known (by its sequence, or because
// a newer change of its object is logged), writes log rows, and answers the message bus
// with its state and with the stored transactions a peer lacks.
//
// Ownership: created by the in-process connection over the database manager (not owned)
// before the manager's init; one process-wide instance, reached through instance().
//
// Stamps are milliseconds of the synchronised clock; several transactions may share one.
// The changes of one object are ordered by stamp, then by the (peer, database) key, then
// by sequence (isNewer), on every server alike, so that every server keeps the same one.
//
// Threading: m_state, m_updateHistory, m_commitData and m_unsettledStamps are guarded by
// the database's m_dbLock. Operations marked "write lock" take no lock and must run inside
// an open database transaction of the manager; those marked "read lock" take m_dbLock for
// reading and must not be called while the thread holds it. The clock has its own
// m_timeMutex.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/api/ec2_error_code.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>

#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace ec2 {

class WmDbManager;

class WmTransactionLog
{
public:
    enum LogContainsResult
    {
        notContained = 0,
        containedBySequence = 1,
        containedByTimestamp = 2,
    };

    // The latest logged change of one object.
    struct UpdateHistoryData
    {
        WmTranStateKey updatedBy;
        qint64 timestamp = 0;
    };

    // What the open database transaction wrote and has not committed yet.
    struct CommitData
    {
        void clear() { state.clear(); updateHistory.clear(); }

        WmTranState state;
        std::unordered_map<WmUuid, UpdateHistoryData> updateHistory;
    };

    explicit WmTransactionLog(WmDbManager* db);
    virtual ~WmTransactionLog();

    static WmTransactionLog* instance();

    // Write lock. Loads state and history from the tables and starts the clock.
    bool init();

    // --- the log clock (m_timeMutex) --------------------------------------------------------
    // The next stamp of the clock: the synchronised clock's now, also when that is below a
    // stamp issued before (the system's time stepped back, or this server's own clock ran
    // ahead until it took the system's time). Winners are decided per object, and a change
    // is stamped above the logged change of its object (fillPersistentInfo): a clock kept
    // above its own past would only keep every later change of this server ahead of the
    // system's time. Several stamps may share a millisecond. Stamps received from peers do
    // not move it.
    qint64 getTimeStamp();
    // The newest stamp issued or logged (received ones too); not the clock's next stamp.
    qint64 getTransactionLogTime() const;
    // Raises the clock's floor to `value` when that is higher: every later stamp is at or
    // above it (all of them `value` until the synchronised clock passes it).
    void setTransactionLogTime(qint64 value);

    // --- object hashes: the object a logged transaction changes ------------------------------
    // MD5 over the first bytes, then over the second when not empty.
    WmUuid makeHash(const QByteArray& data1, const QByteArray& data2 = QByteArray()) const;
    // MD5 over the text, then each tag's name.
    WmUuid makeHash(const QString& text, const ApiCameraBookmarkTagDataList& tags) const;
    // MD5 over the text, the record's url, then the text form of its id.
    WmUuid makeHash(const QString& text, const ApiDiscoveryData& data) const;

    // Record types not named below (the plain resource, lists, records without a database
    // part) are all logged under the null hash.
    template<class T>
    WmUuid transactionHash(const T&) const { return WmUuid(); }
    WmUuid transactionHash(const ApiIdData& data) const { return data.id; }
    WmUuid transactionHash(const ApiCameraData& data) const { return data.id; }
    WmUuid transactionHash(const ApiStreamHubData& data) const { return data.id; }
    WmUuid transactionHash(const ApiStorageData& data) const { return data.id; }
    WmUuid transactionHash(const ApiUserData& data) const { return data.id; }
    WmUuid transactionHash(const ApiLayoutData& data) const { return data.id; }
    WmUuid transactionHash(const ApiVideowallData& data) const { return data.id; }
    WmUuid transactionHash(const ApiBusinessRuleData& data) const { return data.id; }
    WmUuid transactionHash(const ApiResourceStatusData& data) const;
    WmUuid transactionHash(const ApiResourceParamWithRefData& data) const;
    WmUuid transactionHash(const ApiCameraAttributesData& data) const;
    WmUuid transactionHash(const ApiStreamHubUserAttributesData& data) const;
    WmUuid transactionHash(const ApiCameraServerItemData& data) const;
    WmUuid transactionHash(const ApiCameraBookmarkTagDataList& data) const;
    WmUuid transactionHash(const ApiDiscoveryData& data) const;
    WmUuid transactionHash(const ApiClientInfoData& data) const;
    WmUuid transactionHash(const ApiStoredFileData& data) const;
    WmUuid transactionHash(const ApiStoredFilePath& data) const;

    // --- stamping and the duplicate test (write lock) ---------------------------------------
    // Stamps a transaction whose dbID is null: this database, the local pair's next sequence
    // (kept as it is for a local transaction), and the clock's next stamp, raised where
    // needed so that the change is newer than every change of its object (`hash`) this log
    // holds, committed or pending. A sequence stamped again after a rollback gets a stamp it
    // did not have before, so (database, sequence, stamp) never names two transactions.
    // The transaction's peerID must be the local module id. Nothing wraps: when the local
    // sequence is at its largest, or no stamp is newer than the logged change of the
    // object, the transaction stays unstamped and the answer is ErrorCode::failure.
    ErrorCode fillPersistentInfo(WmAbstractTransaction& tran, const WmUuid& hash);
    template<class T>
    ErrorCode fillPersistentInfo(WmTransaction<T>& tran) { return fillPersistentInfo(tran, transactionHash(tran.params)); }
    // The same at `timestamp` in place of the clock's now, for a change that keeps the time
    // it stands for: the rows a restored database is rebuilt with (the restore's time) and
    // a change replayed onto restored data (the time it was first made).
    ErrorCode fillPersistentInfoAt(WmAbstractTransaction& tran, const WmUuid& hash, qint64 timestamp);
    // A LogContainsResult: known by its sequence, or a newer change of its object is logged.
    // What the open database transaction wrote counts too: a batch of received changes
    // holds a change that arrived twice, or an older change of an object after a newer
    // one, as the log would once committed.
    int contains(const WmAbstractTransaction& tran, const WmUuid& hash) const;
    // Whether a change stamped `timestamp` by `key` is newer than the logged change `than`:
    // a later stamp, or the same stamp and a key that does not order before the logged one.
    // Two changes of one key with one stamp are ordered by sequence, which contains tests
    // first. The one order of the changes of an object, on every server.
    static bool isNewer(qint64 timestamp, const WmTranStateKey& key, const UpdateHistoryData& than);

    // --- writing (write lock) ---------------------------------------------------------------
    // The log row of a transaction (none for a local one), its sequence and its history
    // entry; pending until the database transaction commits.
    ErrorCode saveToDB(const WmAbstractTransaction& tran, const WmUuid& hash, const QByteArray& serializedTran);
    template<class T>
    ErrorCode saveTransaction(const WmTransaction<T>& tran, const QByteArray& serializedTran)
    {
        return saveToDB(tran, transactionHash(tran.params), serializedTran);
    }

    // --- state ------------------------------------------------------------------------------
    // Read lock. True when the log holds everything the given state describes.
    bool contains(const WmTranState& state) const;
    // Read lock.
    qint32 getLatestSequence(const WmTranStateKey& key) const;
    // Write lock. Committed or pending: the latest sequence once the open transaction commits.
    qint32 latestSequenceNoLock(const WmTranStateKey& key) const;
    // Read lock.
    WmTranState getTransactionsState() const;
    // Write lock. Highest sequence of the local pair, committed or pending.
    qint32 currentSequenceNoLock() const;

    // --- the database transaction (write lock; called by the manager's transaction) --------
    void beginTran();
    // The SQL commit returned: the database's transaction made it durable before it lets
    // go of the lock (through the commit journal, or a flush of SQLite's log).
    void commit();
    void rollback();

    // A savepoint of the pending data (write lock): a part of the open database transaction
    // that is rolled back to its SQL savepoint gives its pending sequences and history back
    // too, so the next part is stamped with the sequence it would have used.
    CommitData pendingData() const { return m_commitData; }
    void restorePendingData(CommitData data) { m_commitData = std::move(data); }

    // Write lock. Raises one pair's sequence, pending until commit: its transaction_sequence
    // row is written by writePendingSequences, in the same database transaction.
    ErrorCode updateSequenceNoLock(const WmUuid& peerID, const WmUuid& dbID, qint32 sequence);
    // Write lock; the manager's transaction calls it just before its SQL commit. One
    // transaction_sequence row per pair the open transaction raised.
    ErrorCode writePendingSequences();
    // Opens its own database transaction: raises the sequences a received marker names.
    ErrorCode updateSequence(const ApiUpdateSequenceData& data);

    // --- what a peer lacks (read lock) -------------------------------------------------------
    // Appends the stored transactions after the peer's state, pair by pair in key order and
    // by sequence, then one updatePersistentSequence marker with every sequence-table row
    // above what was sent (the receiver raises its sequences over the gaps of superseded
    // rows). Only what is on disk is offered, rows and marker alike: under the read lock
    // every commit is (WmDbManager's transaction). The bytes are handed out as they were stored. A row larger than maxRowBytes
    // (logged before changes had a bound) is left out, with one warning line, like a gap:
    // the peer would refuse it and end the connection.
    ErrorCode getTransactionsAfter(const WmTranState& peerState, QList<QByteArray>& result, qint64 maxRowBytes);

private:
    WmTranStateKey localKey() const;
    ErrorCode stamp(WmAbstractTransaction& tran, const WmUuid& hash, qint64 timestamp);
    // Raises `timestamp` to the lowest stamp from it on under which a change by `key` is
    // newer than the logged change of its object (committed and pending); false when there
    // is none below the largest stamp.
    bool raiseOverHistory(qint64* timestamp, const WmTranStateKey& key, const WmUuid& hash) const;

    WmDbManager* m_dbManager;
    WmTranState m_state;
    std::unordered_map<WmUuid, UpdateHistoryData> m_updateHistory;

    mutable QMutex m_timeMutex;
    qint64 m_floor = std::numeric_limits<qint64>::min(); // setTransactionLogTime
    qint64 m_newestIssued = 0; // reported only
    qint64 m_newestLogged = 0; // the newest stamp written to the log, reported only

    CommitData m_commitData;
    // The (sequence, stamp) pairs given to local sequences above the committed one: a
    // sequence handed out again after a rollback never gets a stamp it had before, since the
    // encoders' caches key transactions by (database, sequence, stamp).
    std::set<std::pair<qint32, qint64>> m_unsettledStamps;
};

} // namespace ec2
