/*
 * Prepares and runs SQL for the database's readers and writers and logs what fails. The statement
 * cache looks a text up first and compiles it only on a miss, keeping QtSql queries and raw SQLite
 * statements in separate maps. Raw statements are compiled on the SQLite handle taken from the Qt
 * connection, so both kinds work on the same connection and see the same transaction.
 */
#include "db_query.h"

#include "common/log/wm_log.h"

#include <QtCore/QVariant>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>

#include <sqlite3.h>

#include <memory>

namespace ec2 {

QString guidToSqlString(const WmUuid& id)
{
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(id.toRfc4122().toHex()));
}

QString idFilterClause(const char* clause, const WmUuid& id)
{
    if (id.isNull())
        return QString();
    // Only the placeholder's name is put into the text; the caller still has to bind the id.
    return QString::fromLatin1(clause).arg(QLatin1String(":filterId"));
}

QSqlQuery* WmSqlStatementCache::get(const QString& sql, const char* operation, const char* format)
{
    if (QSqlQuery* cached = m_statements.value(sql))
    {
        // Ends the previous run, so that the statement can be bound and executed again.
        cached->finish();
        return cached;
    }
    // Held by a unique_ptr until it compiles, so a failed query is freed and not cached; the next
    // call tries again.
    auto query = std::make_unique<QSqlQuery>(*m_database);
    if (!db::prepare(query.get(), sql, operation, format))
        return nullptr;
    QSqlQuery* result = query.release();
    m_statements.insert(sql, result);
    return result;
}

WmSqliteStatement* WmSqlStatementCache::raw(const char* sql, const char* operation)
{
    // The key is the pointer, not the characters: a reused buffer with new text would return the
    // old statement.
    if (WmSqliteStatement* cached = m_raw.value(sql))
        return cached;
    WmSqliteStatement* result = compile(QByteArray(sql), operation, nullptr);
    if (result)
        m_raw.insert(sql, result); // owned by the cache until clear()
    return result;
}

WmSqliteStatement* WmSqlStatementCache::raw(const QString& sql, const char* operation, const char* format)
{
    if (WmSqliteStatement* cached = m_rawTexts.value(sql))
        return cached;
    WmSqliteStatement* result = compile(sql.toUtf8(), operation, format);
    if (result)
        m_rawTexts.insert(sql, result); // owned by the cache until clear()
    return result;
}

WmSqliteStatement* WmSqlStatementCache::compile(const QByteArray& sql, const char* operation, const char* format)
{
    sqlite3* const db = db::sqliteHandle(*m_database);
    if (!db)
    {
        WM_WARNING(WmSql::errorLine(operation, QStringLiteral("no SQLite connection")));
        return nullptr;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
        != SQLITE_OK)
    {
        // The message is read before any further SQLite call can replace it. After a failed
        // prepare the statement is null, which sqlite3_finalize accepts.
        WM_WARNING(WmSql::errorLine(operation, QString::fromUtf8(sqlite3_errmsg(db)), format));
        sqlite3_finalize(statement);
        return nullptr;
    }
    return std::make_unique<WmSqliteStatement>(db, statement).release();
}

void WmSqlStatementCache::clear()
{
    qDeleteAll(m_statements);
    m_statements.clear();
    qDeleteAll(m_raw);
    m_raw.clear();
    qDeleteAll(m_rawTexts);
    m_rawTexts.clear();
}

namespace db {

sqlite3* sqliteHandle(const QSqlDatabase& database)
{
    // The driver returns its handle as a QVariant; the type name is checked before the cast, since
    // another driver would hold a different pointer type.
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
        ? *static_cast<sqlite3* const*>(handle.constData()) : nullptr;
}


void logSqlError(const char* operation, const QSqlError& error, const char* format)
{
    WM_WARNING(WmSql::errorLine(operation, error.text(), format));
}

bool prepare(QSqlQuery* query, const QString& sql, const char* operation, const char* format)
{
    // Has to be set before the query runs; it spares QtSql from caching rows for backward moves.
    query->setForwardOnly(true);
    if (query->prepare(sql))
        return true;
    logSqlError(operation, query->lastError(), format);
    return false;
}

bool exec(QSqlQuery* query, const char* operation, const char* format)
{
    if (query->exec())
        return true;
    logSqlError(operation, query->lastError(), format);
    return false;
}

bool execAll(std::initializer_list<std::pair<QSqlQuery*, QString>> statements, const char* operation)
{
    for (const auto& [query, sql]: statements)
    {
        if (!prepare(query, sql, operation) || !exec(query, operation))
            return false;
    }
    return true;
}

} // namespace db
} // namespace ec2
