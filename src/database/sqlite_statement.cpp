/*
 * Runs one prepared statement through SQLite's C interface. A run binds values by index from 1,
 * steps with exec() or next(), reads the current row's columns by index from 0, and ends in
 * done(), which readies the statement for its next run. exec() calls done() itself, while after
 * next() it is left to the caller. Record binding and filling in the header reach this code
 * through placeholderIndex(), columnIndex() and value().
 */
#include "sqlite_statement.h"

#include "common/log/wm_log.h"

#include <sqlite3.h>

namespace ec2 {

WmSqliteStatement::WmSqliteStatement(sqlite3* db, sqlite3_stmt* statement):
    m_db(db),
    m_statement(statement)
{
}

WmSqliteStatement::~WmSqliteStatement()
{
    sqlite3_finalize(m_statement);
}

int WmSqliteStatement::parameterIndex(const char* name) const
{
    return sqlite3_bind_parameter_index(m_statement, name);
}

int WmSqliteStatement::placeholderIndex(const char* fieldName) const
{
    const QByteArray name = QByteArray(":") + fieldName;
    return parameterIndex(name.constData());
}

void WmSqliteStatement::bind(int index, const WmUuid& value)
{
    sqlite3_bind_blob(m_statement, index, value.data(), WmUuid::kSize, SQLITE_STATIC);
}

void WmSqliteStatement::bind(int index, const QString& value)
{
    // utf16() of a null string is the empty text, as WmSql binds it.
    sqlite3_bind_text16(m_statement, index, value.utf16(), int(value.size() * sizeof(QChar)), SQLITE_STATIC);
}

void WmSqliteStatement::bind(int index, const QByteArray& value)
{
    // constData() of null bytes is an empty text, never null: an empty BLOB, not NULL.
    sqlite3_bind_blob(m_statement, index, value.constData(), value.size(), SQLITE_STATIC);
}

void WmSqliteStatement::bind(int index, qint64 value)
{
    sqlite3_bind_int64(m_statement, index, value);
}

void WmSqliteStatement::bind(int index, double value)
{
    sqlite3_bind_double(m_statement, index, value);
}

void WmSqliteStatement::bindNull(int index)
{
    sqlite3_bind_null(m_statement, index);
}

bool WmSqliteStatement::exec(const char* operation)
{
    // One step carries a statement without rows to its end. A row also counts as success, but
    // neither it nor the ones after it are read.
    const int code = sqlite3_step(m_statement);
    const bool ok = code == SQLITE_DONE || code == SQLITE_ROW;
    // fail() reads the connection's last error message, so it comes before done() makes further
    // calls on the connection.
    if (!ok)
        fail(operation, code);
    done();
    return ok;
}

bool WmSqliteStatement::next(const char* operation, bool* failed, const char* format)
{
    // No outcome resets the statement here, not even the end or a failure, so the bound values
    // must stay alive until done().
    const int code = sqlite3_step(m_statement);
    if (failed)
        *failed = code != SQLITE_ROW && code != SQLITE_DONE;
    if (code == SQLITE_ROW)
        return true;
    if (code != SQLITE_DONE)
        fail(operation, code, format);
    return false;
}

void WmSqliteStatement::done()
{
    // Bindings point into the caller's values: none outlives the run.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

bool WmSqliteStatement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 WmSqliteStatement::int64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

QByteArray WmSqliteStatement::bytes(int column) const
{
    // The pointer is fetched before the size because fetching may convert the value, and the size
    // must be that of the converted form. The bytes are copied, so the result outlives the row.
    const void* data = sqlite3_column_blob(m_statement, column);
    return QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(m_statement, column));
}

QString WmSqliteStatement::text(int column) const
{
    const void* data = sqlite3_column_text16(m_statement, column);
    // SQLite counts bytes and QString counts UTF-16 units: 10 bytes make 5 characters.
    return QString(static_cast<const QChar*>(data), sqlite3_column_bytes16(m_statement, column) / int(sizeof(QChar)));
}

WmUuid WmSqliteStatement::uuid(int column) const
{
    // fromRfc4122() is given no length, so NULL or a value of another size has to become the null
    // id before its bytes are touched.
    if (sqlite3_column_bytes(m_statement, column) != WmUuid::kSize)
        return WmUuid();
    return WmUuid::fromRfc4122(static_cast<const char*>(sqlite3_column_blob(m_statement, column)));
}

int WmSqliteStatement::columnIndex(const char* fieldName) const
{
    const QLatin1String field(fieldName);
    const int count = sqlite3_column_count(m_statement);
    for (int column = 0; column < count; ++column)
    {
        QString name = QString::fromUtf8(sqlite3_column_name(m_statement, column)).remove(QLatin1Char('"'));
        // A column reported as "r"."guid" is r.guid without its quotes and guid after the last
        // dot. Without a dot lastIndexOf() gives -1, and mid(0) keeps the whole name.
        name = name.mid(name.lastIndexOf(QLatin1Char('.')) + 1);
        if (name.compare(field, Qt::CaseInsensitive) == 0)
            return column;
    }
    return -1;
}

QVariant WmSqliteStatement::value(int column) const
{
    switch (sqlite3_column_type(m_statement, column))
    {
        case SQLITE_NULL:
            return QVariant();
        case SQLITE_INTEGER:
            return QVariant(qlonglong(int64(column)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(m_statement, column));
        case SQLITE_BLOB:
            return QVariant(bytes(column));
        default:
            return QVariant(text(column));
    }
}

qint64 WmSqliteStatement::lastInsertRowId() const
{
    // The number belongs to the connection, not to this statement: read it before another insert
    // on the same connection replaces it.
    return sqlite3_last_insert_rowid(m_db);
}

void WmSqliteStatement::fail(const char* operation, int code, const char* format) const
{
    // Both texts go in through one arg() call, so a percent sign in SQLite's message is not taken
    // for a place marker.
    const QString error = QStringLiteral("%1 (%2)")
        .arg(QString::fromUtf8(sqlite3_errmsg(m_db)), QString::fromLatin1(sqlite3_errstr(code)));
    WM_WARNING(WmSql::errorLine(operation, error, format));
}

} // namespace ec2
