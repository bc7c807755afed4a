// The commit journal of the database (WmCommitJournal): the entry each applied change leaves
// in it, the number of the last commit the database holds, and the start's replay of the
// commits that a power cut took from SQLite but not from the journal.
#include "db_manager.h"

#include "db_query.h"
#include "transaction_log.h"

#include "transaction/command_params.h"

#include "common/encoding/wm_ubjson.h"
#include "common/log/wm_log.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace ec2 {

namespace {


// A misc_data value: true and *found when read (found false for no row); false on a failure,
// which is not a missing row (it must not make a start apply what the database holds).
bool readMiscValue(QSqlDatabase& database, const QByteArray& key, QByteArray* value, bool* found)
{
    QSqlQuery query(database);
    if (!db::prepare(&query, QStringLiteral("SELECT data FROM misc_data WHERE key = ?"), Q_FUNC_INFO))
        return false;
    query.addBindValue(key);
    if (!db::exec(&query, Q_FUNC_INFO))
        return false;
    *found = query.next();
    if (*found)
        *value = query.value(0).toByteArray();
    return true;
}

} // namespace

const char* const WmDbManager::kLastCommitKey = "commitJournalLast";

bool WmDbManager::readLastCommit(quint64* number)
{
    QByteArray value;
    bool found = false;
    if (!readMiscValue(m_sdb, QByteArray(kLastCommitKey), &value, &found))
        return false;
    bool parsed = true;
    *number = found ? value.toULongLong(&parsed) : 0;
    return parsed;
}

bool WmDbManager::writeLastCommitNoLock(quint64 number)
{
    WmSqliteStatement* insert = m_statements.raw(
        "INSERT OR REPLACE INTO misc_data (key, data) VALUES (?, ?)", "WmDbManager::writeLastCommit");
    if (!insert)
        return false;
    const QByteArray value = QByteArray::number(number); // bound without a copy: alive until the run
    const QByteArray key(kLastCommitKey);
    insert->bind(1, key);
    insert->bind(2, value);
    return insert->exec("WmDbManager::writeLastCommit");
}

void WmDbManager::journalChangeNoLock(const WmAbstractTransaction& tran, const QByteArray& serializedTran)
{
    if (m_journal.isWriting())
        m_journal.add(tran.deliveryInfo, tran.author.get(), serializedTran);
}

bool WmDbManager::recoverFromJournal()
{
    // A new database, or one a restore image replaced: the old journal went with the old file.
    if (m_dbJustCreated || m_isBackupRestore)
        return true;
    QByteArray storedId;
    bool found = false;
    if (!readMiscValue(m_sdb, DB_INSTANCE_KEY, &storedId, &found))
        return false;
    quint64 lastCommit = 0;
    if (!found || !readLastCommit(&lastCommit))
        return found ? false : true; // no identity yet: no journal can be this database's
    const WmUuid dbId = WmUuid::fromRfc4122(storedId);
    std::vector<WmCommitJournal::Commit> missing;
    QString message;
    if (!m_journal.open(m_dbFileName, dbId, lastCommit, &missing, &message))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Critical, QStringLiteral(
            "WmDbManager: %1; the server does not start on it, so that no change it answered is lost: move the "
            "database and its companion files aside and start it empty to take the data from its peers")
            .arg(message));
        return false;
    }
    if (!message.isEmpty())
        WM_WARNING(QStringLiteral("WmDbManager: %1").arg(message));
    if (missing.empty())
        return true;
    size_t changes = 0;
    for (const WmCommitJournal::Commit& commit: missing)
        changes += commit.entries.size();
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral(
        "WmDbManager: the database lacks %1 commits (%2 changes) that the commit journal holds: applying them")
        .arg(missing.size()).arg(changes));

    m_dbInstanceId = dbId; // what the log stamps with and knows as this database
    WmDbTransactionLocker locker(getTransaction());
    if (!locker.isActive() || !WmTransactionLog::instance()->init())
        return false;
    m_applyingJournal = true;
    const auto done = qScopeGuard([this]() { m_applyingJournal = false; });
    for (const WmCommitJournal::Commit& commit: missing)
    {
        for (const WmCommitJournal::Entry& entry: commit.entries)
        {
            const ErrorCode result = applyJournalEntry(entry);
            if (result == ErrorCode::ok)
                continue;
            WM_LOG(WmLog::MainChannel, WmLog::Critical, QStringLiteral(
                "WmDbManager: commit %1 of the commit journal cannot be applied again (%2): the server does not "
                "start on it").arg(commit.number).arg(toString(result)));
            return false;
        }
    }
    if (!writeLastCommitNoLock(missing.back().number) || !locker.commit())
        return false;
    WM_LOG(WmLog::MainChannel, WmLog::Info,
        QStringLiteral("WmDbManager: %1 changes applied again from the commit journal").arg(changes));
    return true;
}

ErrorCode WmDbManager::applyJournalEntry(const WmCommitJournal::Entry& entry)
{
    WmAbstractTransaction envelope;
    WmUbjsonReader<QByteArray> reader(&entry.transaction);
    if (!WmSerialization::deserialize(&reader, &envelope))
        return ErrorCode::failure;
    ErrorCode result = ErrorCode::notImplemented;
    visitCommandParams(envelope.command,
        [&](auto tag)
        {
            using T = typename decltype(tag)::type;
            if constexpr (detail::kAppliedFromLog<T>)
            {
                WmTransaction<T> tran;
                static_cast<WmAbstractTransaction&>(tran) = envelope;
                if (!WmUbjson::read(&reader, &tran.params))
                {
                    result = ErrorCode::failure;
                    return;
                }
                // As it was applied: where it came from and whose change it was (the account).
                tran.deliveryInfo = entry.delivery;
                if (entry.hasAuthor)
                    tran.author = std::make_shared<WmChangeAuthor>(entry.author);
                result = executeTransactionNoLock(tran, entry.transaction);
            }
        });
    return result;
}

bool WmDbManager::beginJournal()
{
    quint64 lastCommit = 0;
    if (!readLastCommit(&lastCommit))
        return false;
    QString error;
    if (!m_journal.isOpen())
    {
        std::vector<WmCommitJournal::Commit> missing;
        if (!m_journal.open(m_dbFileName, m_dbInstanceId, lastCommit, &missing, &error))
        {
            WM_WARNING(QStringLiteral("WmDbManager: %1").arg(error));
            return false;
        }
    }
    // Before a file is written again, what it holds must be durable in SQLite itself.
    m_journal.setCoverFunction([this]() { return m_walSync.waitDurable(m_walSync.lastNoted()); });
    if (!m_journal.begin(lastCommit, &error))
    {
        WM_WARNING(QStringLiteral("WmDbManager: %1").arg(error));
        return false;
    }
    return true;
}

} // namespace ec2
