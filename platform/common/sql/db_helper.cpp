/*
 * Runs SQL scripts and numbered updates on a SQLite database and wraps write transactions in a
 * read-write lock. applyUpdates goes through a directory's scripts in name order, skips those
 * already recorded in misc_data, splits each of the others into single statements, runs them and
 * records the script. A transaction holds the write lock from a successful beginTran until a
 * successful commit or a rollback, and WmDbTransactionLocker rolls back in its destructor if it is
 * still active.
 */
#include "db_helper.h"

#include "common/log/wm_log.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace {

const QLatin1String kUpdateKeyPrefix("update:");

void warnSql(const QString& where, const QSqlError& error)
{
    WM_WARNING(QStringLiteral("%1: \"%2\"").arg(where, error.text()));
}

bool isTriggerStatement(const QString& statementStart)
{
    // Leading blanks are allowed because the text tested is the untrimmed statement so far.
    // "CREATE TABLE trigger_log" does not match, as TRIGGER must follow CREATE directly or after
    // TEMP or TEMPORARY.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*CREATE\\s+(TEMP\\s+|TEMPORARY\\s+)?TRIGGER\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(statementStart).hasMatch();
}

} // namespace

// --- WmDbTransaction ---------------------------------------------------------------------

WmDbHelper::WmDbTransaction::WmDbTransaction(QSqlDatabase& database, QReadWriteLock& lock):
    m_database(database),
    m_lock(lock)
{
}

bool WmDbHelper::WmDbTransaction::beginTran()
{
    // Taken before BEGIN, so threads sharing this lock queue here rather than in SQLite. On
    // success it stays held when the function returns.
    m_lock.lockForWrite();
    // SQLite's write lock is taken now, waiting (the connection's busy timeout) while another
    // connection holds it: a transaction that had read first would be refused at once
    // ("database is locked") when it came to write, since waiting then could deadlock.
    QSqlQuery begin(m_database);
    if (begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    warnSql(QStringLiteral("Begin transaction failed on database %1").arg(m_database.databaseName()),
        begin.lastError());
    // No transaction was opened, so the lock is given back here; after false the caller must call
    // neither commit nor rollback.
    m_lock.unlock();
    return false;
}

void WmDbHelper::WmDbTransaction::rollback()
{
    if (!m_database.rollback())
        warnSql(QStringLiteral("Rollback failed on database %1").arg(m_database.databaseName()), m_database.lastError());
    // Released even when the SQL rollback failed; otherwise the next beginTran on this lock would
    // wait forever.
    releaseLock();
}

bool WmDbHelper::WmDbTransaction::commit()
{
    // A failed commit keeps the lock, because the transaction still has to be ended by rollback(),
    // which releases it.
    if (!commitSql())
        return false;
    releaseLock();
    return true;
}

bool WmDbHelper::WmDbTransaction::commitSql()
{
    if (m_database.commit())
        return true;
    WM_WARNING(QStringLiteral("Commit failed to database %1 error: %2")
        .arg(m_database.databaseName(), m_database.lastError().text()));
    return false;
}

void WmDbHelper::WmDbTransaction::releaseLock()
{
    m_lock.unlock();
}

// --- WmDbTransactionLocker ---------------------------------------------------------------

WmDbHelper::WmDbTransactionLocker::WmDbTransactionLocker(WmDbTransaction* tran):
    m_tran(tran)
{
    m_begun = m_tran->beginTran();
}

WmDbHelper::WmDbTransactionLocker::~WmDbTransactionLocker()
{
    if (isActive())
        m_tran->rollback();
}

bool WmDbHelper::WmDbTransactionLocker::commit()
{
    if (!isActive())
        return false;
    // The result is remembered so that a successful commit is not followed by a rollback, which
    // would unlock a second time.
    m_committed = m_tran->commit();
    return m_committed;
}

// --- scripts -----------------------------------------------------------------------------

bool WmDbHelper::isObjectExists(const QString& objectType, const QString& objectName, QSqlDatabase& database)
{
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?"));
    query.addBindValue(objectType);
    query.addBindValue(objectName);
    // A failed query also gives false, so false means "not found or not known"; only the log tells
    // the two apart.
    if (!query.exec() || !query.next())
    {
        warnSql(QStringLiteral("isObjectExists"), query.lastError());
        return false;
    }
    return query.value(0).toInt() > 0;
}

bool WmDbHelper::execSQLQuery(const QString& queryText, QSqlDatabase& database)
{
    QSqlQuery query(database);
    if (query.exec(queryText))
        return true;
    warnSql(QStringLiteral("execSQLQuery %1").arg(queryText.left(200)), query.lastError());
    return false;
}

bool WmDbHelper::execSQLFile(const QString& fileName, QSqlDatabase& database)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
    {
        WM_WARNING(QStringLiteral("execSQLFile: can't open script %1").arg(fileName));
        return false;
    }
    // Qt's SQLite driver executes one statement per call, so the script has to be cut up first.
    const QStringList statements = splitStatements(QString::fromUtf8(file.readAll()));
    for (const QString& statement: statements)
    {
        if (!execSQLQuery(statement, database))
        {
            WM_WARNING(QStringLiteral("execSQLFile: script %1 failed").arg(fileName));
            // Stops at the first failing statement. The earlier ones have already run, and undoing
            // them takes a transaction opened by the caller.
            return false;
        }
    }
    return true;
}

// Walks the script once, copying characters into current and cutting at each semicolon that really
// ends a statement. Semicolons in comments, quoted text and trigger bodies do not count. The
// results carry no closing semicolon, and pieces with nothing but blanks and comments are dropped.
QStringList WmDbHelper::splitStatements(const QString& script)
{
    QStringList result;
    QString current;     // the statement being read, comments left out
    QString lastWord;    // last word outside quotes, to find the END of a trigger body
    QString word;
    bool hasContent = false;

    const auto flushWord =
        [&]()
        {
            if (!word.isEmpty())
                lastWord = word;
            word.clear();
        };
    const auto endStatement =
        [&]()
        {
            const QString statement = current.trimmed();
            if (hasContent && !statement.isEmpty())
                result.append(statement);
            current.clear();
            lastWord.clear();
            hasContent = false;
        };

    const int n = script.size();
    for (int i = 0; i < n; ++i)
    {
        const QChar c = script.at(i);
        const QChar next = i + 1 < n ? script.at(i + 1) : QChar();

        if (c == QLatin1Char('-') && next == QLatin1Char('-'))
        {
            flushWord();
            // Stops on the line feed, which the loop's own ++i then passes; the one added below
            // keeps the words on either side apart.
            while (i < n && script.at(i) != QLatin1Char('\n'))
                ++i;
            current += QLatin1Char('\n');
            continue;
        }
        if (c == QLatin1Char('/') && next == QLatin1Char('*'))
        {
            flushWord();
            const int end = script.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 1;
            current += QLatin1Char(' ');
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('['))
        {
            // The quoted text never enters word, so a name or string "END" cannot pass for the end
            // of a trigger.
            flushWord();
            const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
            int j = i + 1;
            for (; j < n; ++j)
            {
                if (script.at(j) != close)
                    continue;
                // A doubled quote inside a quoted text is the quote itself.
                if (close != QLatin1Char(']') && j + 1 < n && script.at(j + 1) == close)
                {
                    ++j;
                    continue;
                }
                break;
            }
            // For 'it''s' starting at 0, the pair at 3 and 4 is stepped over and j stops at 6, so
            // all seven characters are copied. Without a closing quote j reaches n, and qMin
            // limits the copy to the last character.
            current += script.mid(i, qMin(j, n - 1) - i + 1);
            i = j;
            hasContent = true;
            continue;
        }
        if (c == QLatin1Char(';'))
        {
            flushWord();
            const bool inTrigger = isTriggerStatement(current);
            // In "CREATE TRIGGER t ... BEGIN DELETE FROM x; END;" the first semicolon follows x
            // and is kept as part of the body; the second follows END and closes the statement.
            if (inTrigger && lastWord.compare(QLatin1String("END"), Qt::CaseInsensitive) != 0)
            {
                current += c;
                continue;
            }
            endStatement();
            continue;
        }
        if (c.isLetterOrNumber() || c == QLatin1Char('_'))
            word += c;
        else
            flushWord();
        if (!c.isSpace())
            hasContent = true;
        current += c;
    }
    // The last statement may lack a semicolon, so what remains is closed here.
    flushWord();
    endStatement();
    return result;
}

// --- numbered updates --------------------------------------------------------------------

bool WmDbHelper::beforeInstallUpdate(const QString&)
{
    // Returning true lets applyUpdates go on; a false from this step or from afterInstallUpdate
    // ends the run with the update unrecorded.
    return true;
}

bool WmDbHelper::afterInstallUpdate(const QString&)
{
    return true;
}

bool WmDbHelper::isUpdateApplied(const QString& name, bool* applied)
{
    QSqlQuery query(m_sdb);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT 1 FROM misc_data WHERE key = ?"));
    // The key is bound as bytes, just as recordAppliedUpdate stores it. SQLite never treats a blob
    // and a text as equal, so changing only one side would make applied updates run again.
    query.addBindValue(QString(kUpdateKeyPrefix + name).toUtf8());
    if (!query.exec())
    {
        warnSql(QStringLiteral("applyUpdates"), query.lastError());
        // False means the question could not be answered, for instance because misc_data does not
        // exist yet; *applied is then left untouched.
        return false;
    }
    *applied = query.next();
    return true;
}

bool WmDbHelper::recordAppliedUpdate(const QString& name)
{
    QSqlQuery query(m_sdb);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO misc_data (key, data) values (?, ?)"));
    query.addBindValue(QString(kUpdateKeyPrefix + name).toUtf8());
    query.addBindValue(QByteArray("1"));
    if (query.exec())
        return true;
    warnSql(QStringLiteral("applyUpdates"), query.lastError());
    return false;
}

bool WmDbHelper::applyUpdates(const QString& dirName)
{
    const QDir dir(dirName);
    // Names sort as text, so "10.sql" comes before "9.sql"; numbers need leading zeros to run in
    // order.
    const QStringList names = dir.entryList(
        QStringList{QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    int count = 0;
    for (const QString& name: names)
    {
        bool applied = false;
        // Only the file name is looked up, not its directory or content: a renamed script runs
        // again, an edited one does not.
        if (!isUpdateApplied(name, &applied))
            return false;
        if (applied)
            continue;

        const QString path = dir.filePath(name);
        // One line per update only when asked for: a new database takes dozens of them.
        WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("Applying database update %1").arg(path));
        // The order matters: the update is recorded last, so one that fails at an earlier step is
        // tried again on the next call.
        if (!beforeInstallUpdate(path) || !execSQLFile(path, m_sdb) || !afterInstallUpdate(path)
            || !recordAppliedUpdate(name))
        {
            WM_WARNING(QStringLiteral("applyUpdates: update %1 failed").arg(path));
            return false;
        }
        ++count;
    }
    if (count > 0)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("Applied %1 database updates from %2")
            .arg(count).arg(dirName));
    }
    return true;
}
