#include "db_query.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlError>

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
    return QString::fromLatin1(clause).arg(QLatin1String(":filterId"));
}

QSqlQuery* WmSqlStatementCache::get(const QString& sql, const char* operation, const char* format)
{
    if (QSqlQuery* cached = m_statements.value(sql))
    {
        cached->finish();
        return cached;
    }
    auto query = std::make_unique<QSqlQuery>(*m_database);
    if (!db::prepare(query.get(), sql, operation, format))
        return nullptr;
    QSqlQuery* result = query.release();
    m_statements.insert(sql, result);
    return result;
}

void WmSqlStatementCache::clear()
{
    qDeleteAll(m_statements);
    m_statements.clear();
}

namespace db {

void logSqlError(const char* operation, const QSqlError& error, const char* format)
{
    const QString text = format
        ? QString::fromLatin1(format).arg(QLatin1String(operation), error.text())
        : QStringLiteral("%1 \"%2\"").arg(QLatin1String(operation), error.text());
    WM_WARNING(text);
}

bool prepare(QSqlQuery* query, const QString& sql, const char* operation, const char* format)
{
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
