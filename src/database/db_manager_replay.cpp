// Replaying onto restored data what this server had answered after the restore: a server
// that takes a restored system's data starts on an empty database, and the changes it made
// after the restore (cut off from the restored server, or before the restore's notice
// reached it) would go with the database it moved aside. They are read from that file's
// log and applied again as new changes of this server, each with the stamp it was first
// made with: later than the restored data (stamped at the restore's moment), earlier than
// any change made after it, so every server keeps the same winner. What that file's
// commit journal holds beyond it (answered, and taken from SQLite by a power cut) counts
// as logged there too.
#include "db_manager.h"

#include "db_query.h"
#include "db_transaction_bytes.h"
#include "transaction_log.h"

#include "transaction/command_params.h"

#include "common/encoding/wm_ubjson.h"
#include "common/log/wm_log.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <vector>

namespace ec2 {
namespace {

const QString kReplayConnectionName = QStringLiteral("WmDbManagerReplay");

struct LoggedChange
{
    QByteArray data;
    qint64 timestamp = 0;
    QByteArray hash; // the object's
};

// The object a logged change's bytes change, as its log row names it (its hash); empty
// for bytes that do not decode.
QByteArray objectHash(const QByteArray& data)
{
    WmAbstractTransaction envelope;
    WmUbjsonReader<QByteArray> reader(&data);
    if (!WmSerialization::deserialize(&reader, &envelope))
        return QByteArray();
    QByteArray hash;
    visitCommandParams(envelope.command,
        [&](auto tag)
        {
            using T = typename decltype(tag)::type;
            T params;
            if (WmUbjson::read(&reader, &params))
                hash = WmTransactionLog::instance()->transactionHash(params).toRfc4122();
        });
    return hash;
}

// The peer's logged changes that the journal of the database `source` holds beyond its
// last commit, stamped after `after`, in commit order.
bool readJournaledChanges(QSqlDatabase& source, const QString& fileName, const WmUuid& peerId, qint64 after,
    std::vector<LoggedChange>* changes)
{
    const auto misc =
        [&source](const char* key, QByteArray* value)
        {
            QSqlQuery query(source);
            if (!query.prepare(QStringLiteral("SELECT data FROM misc_data WHERE key = ?")))
                return false;
            query.addBindValue(QByteArray(key));
            if (!query.exec())
                return false;
            if (query.next())
                *value = query.value(0).toByteArray();
            return true;
        };
    QByteArray storedId;
    QByteArray storedLast;
    if (!misc(DB_INSTANCE_KEY, &storedId) || !misc(WmDbManager::kLastCommitKey, &storedLast))
        return false;
    const WmUuid dbId = WmUuid::fromRfc4122(storedId);
    const quint64 lastCommit = storedLast.toULongLong();
    std::vector<WmCommitJournal::Commit> commits;
    QString message;
    if (dbId.isNull() || !WmCommitJournal::read(fileName, dbId, lastCommit, &commits, &message))
    {
        if (!message.isEmpty())
            WM_WARNING(QStringLiteral("WmDbManager: %1").arg(message));
        return dbId.isNull(); // a database of an older build has no journal
    }
    for (const WmCommitJournal::Commit& commit: commits)
    {
        for (const WmCommitJournal::Entry& entry: commit.entries)
        {
            WmAbstractTransaction envelope;
            WmUbjsonReader<QByteArray> reader(&entry.transaction);
            if (!WmSerialization::deserialize(&reader, &envelope) || envelope.peerID != peerId
                || !envelope.persistentInfo.namesOneTransaction() || envelope.persistentInfo.timestamp <= after)
            {
                continue;
            }
            changes->push_back({entry.transaction, envelope.persistentInfo.timestamp,
                objectHash(entry.transaction)});
        }
    }
    return true;
}

// The peer's logged changes stamped after `after`, in the order it made them.
bool readLoggedChanges(const QString& fileName, const WmUuid& peerId, qint64 after,
    std::vector<LoggedChange>* changes)
{
    bool read = false;
    {
        QSqlDatabase source = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kReplayConnectionName);
        source.setDatabaseName(fileName);
        QString error;
        // Not opened read-only: a database in write-ahead-log mode closed cleanly has no log
        // files left, and a read-only connection could not make them. Nothing is written.
        if (source.open())
        {
            QSqlQuery query(source);
            query.setForwardOnly(true);
            read = query.exec(QStringLiteral("PRAGMA query_only = ON")) && query.prepare(QStringLiteral(
                "SELECT tran_data, timestamp, tran_guid FROM transaction_log "
                "WHERE peer_guid = ? AND timestamp > ? ORDER BY db_guid, sequence"));
            if (read)
            {
                query.addBindValue(peerId.toRfc4122());
                query.addBindValue(after);
                read = query.exec();
            }
            while (read && query.next())
            {
                changes->push_back({query.value(0).toByteArray(), query.value(1).toLongLong(),
                    query.value(2).toByteArray()});
            }
            if (!read)
                error = query.lastError().text();
            else if (!readJournaledChanges(source, fileName, peerId, after, changes))
            {
                read = false;
                error = QStringLiteral("its commit journal cannot be read");
            }
        }
        else
        {
            error = source.lastError().text();
        }
        source.close();
        if (!read)
        {
            WM_WARNING(QStringLiteral("WmDbManager: can't read the changes to replay from %1: %2")
                .arg(fileName, error));
        }
    }
    QSqlDatabase::removeDatabase(kReplayConnectionName);
    return read;
}

} // namespace

template<class T>
ErrorCode WmDbManager::replayChange(WmTransaction<T> tran, qint64 timestamp)
{
    // A new change of this server's database: its old stamp's database and sequence are
    // gone with the file. Committed where it was made: a user's name is settled, not refused.
    tran.persistentInfo = WmAbstractTransaction::PersistentInfo();
    tran.isLocal = false;
    tran.deliveryInfo = tdiRemotePeer;
    WmDbTransactionLocker locker(getTransaction());
    if (!locker.isActive())
        return ErrorCode::dbError;
    WmTransactionLog* log = WmTransactionLog::instance();
    if (const ErrorCode stamped = log->fillPersistentInfoAt(tran, log->transactionHash(tran.params), timestamp);
        stamped != ErrorCode::ok)
    {
        return stamped;
    }
    // Raised above the logged change of its object: that one is later, and this one lost.
    if (tran.persistentInfo.timestamp != timestamp)
        return ErrorCode::containsBecauseTimestamp;
    if (const ErrorCode result = executeTransactionNoLock(tran, serializedTransaction(tran)); result != ErrorCode::ok)
        return result;
    return commitApplied(locker, tran);
}

int WmDbManager::replayChangesAfter(const QString& fileName, const WmUuid& peerId, qint64 after)
{
    std::vector<LoggedChange> changes;
    if (!readLoggedChanges(fileName, peerId, after, &changes))
        return -1;
    int replayed = 0;
    int superseded = 0;
    for (const LoggedChange& change: changes)
    {
        WmAbstractTransaction envelope;
        WmUbjsonReader<QByteArray> reader(&change.data);
        ErrorCode result = ErrorCode::notImplemented;
        if (!WmSerialization::deserialize(&reader, &envelope))
            result = ErrorCode::failure;
        else if (envelope.peerID != peerId)
            continue; // not made here, whatever the row says: its maker replays it
        visitCommandParams(envelope.command,
            [&](auto tag)
            {
                using T = typename decltype(tag)::type;
                if constexpr (detail::kAppliedFromLog<T>)
                {
                    if (result == ErrorCode::failure)
                        return;
                    WmTransaction<T> tran;
                    static_cast<WmAbstractTransaction&>(tran) = envelope;
                    result = WmUbjson::read(&reader, &tran.params)
                        ? replayChange(std::move(tran), change.timestamp) : ErrorCode::failure;
                }
            });
        if (result == ErrorCode::ok || result == ErrorCode::containsBecauseTimestamp)
        {
            ++(result == ErrorCode::ok ? replayed : superseded);
            continue;
        }
        WM_WARNING(QStringLiteral("WmDbManager: a change made here after the restore (%1, stamped %2) "
            "is not replayed: %3").arg(ApiCommand::toString(envelope.command)).arg(change.timestamp)
            .arg(toString(result)));
    }
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral(
        "WmDbManager: %1 of %2 changes made here after the restore at %3 replayed onto the restored data, "
        "%4 found a later change of their object").arg(replayed).arg(changes.size()).arg(after).arg(superseded));
    return replayed;
}

int WmDbManager::changesNotReplayed(const QString& fileName, const WmUuid& peerId, qint64 after)
{
    std::vector<LoggedChange> changes;
    if (!readLoggedChanges(fileName, peerId, after, &changes))
        return -1;
    if (changes.empty())
        return 0;
    ReadScope scope(this);
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT count(*) FROM transaction_log WHERE tran_guid = :hash AND timestamp >= :timestamp"), Q_FUNC_INFO);
    if (!query)
        return -1;
    int missing = 0;
    for (const LoggedChange& change: changes)
    {
        // Replayed, or a later change of its object is here (which the replay would have lost to).
        query->bindValue(QStringLiteral(":hash"), change.hash);
        query->bindValue(QStringLiteral(":timestamp"), change.timestamp);
        if (!db::exec(query, Q_FUNC_INFO) || !query->next())
            return -1;
        missing += query->value(0).toLongLong() == 0 ? 1 : 0;
        query->finish();
    }
    return missing;
}

} // namespace ec2
