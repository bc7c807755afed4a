// WmSqliteStatement: one statement as SQLite compiled it, kept for the life of its
// connection, for the statements that every change runs (the base and camera rows, the
// log row, the sequence) and the readers' filtered reads. Binding, stepping and reading
// go straight to SQLite, without the work QtSql adds to every call (a placeholder looked
// up by name, a QVariant per value, a record of the columns built on each run); the
// values are the ones QtSql binds for the same record (WmSql::toSqlValue): ids as 16-byte
// BLOBs, a null text as the empty text, empty bytes as an empty BLOB, booleans as
// integers; and a row fills a record as WmSql::WmSqlFieldMap does. Texts and bytes are
// bound without a copy: what is bound must outlive the run, which clears every binding
// when it ends.
//
// Ownership: WmSqlStatementCache (db_query.h) makes and finalizes them, before its
// connection closes. Threading: that of the connection (its owner holds the database lock,
// or the read connection's lease).
#pragma once

#include "common/encoding/wm_fields.h"
#include "common/identity/wm_uuid.h"
#include "common/sql/wm_sql.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <type_traits>
#include <typeinfo>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ec2 {

class WmSqliteStatement
{
public:
    // Takes the statement compiled on `db`; finalizes it when destroyed.
    WmSqliteStatement(sqlite3* db, sqlite3_stmt* statement);
    ~WmSqliteStatement();

    WmSqliteStatement(const WmSqliteStatement&) = delete;
    WmSqliteStatement& operator=(const WmSqliteStatement&) = delete;

    // Parameters count from 1, as SQLite counts them; 0 for a name the statement lacks.
    int parameterIndex(const char* name) const;

    void bind(int index, const WmUuid& value);
    void bind(int index, const QString& value);
    void bind(int index, const QByteArray& value);
    void bind(int index, bool value) { bind(index, qint64(value ? 1 : 0)); }
    void bind(int index, qint32 value) { bind(index, qint64(value)); }
    void bind(int index, qint64 value);
    // SQLite integers are signed 64-bit: an unsigned value is stored as its bits.
    void bind(int index, quint64 value) { bind(index, qint64(value)); }
    void bind(int index, double value);
    void bind(int index, float value) { bind(index, double(value)); }
    template<class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    void bind(int index, T value) { bind(index, qint64(qint32(value))); }
    void bindNull(int index);

    // Every scalar field of the record whose placeholder ":" + name the statement has.
    template<class T>
    void bindRecord(const T& record)
    {
        const std::vector<int>& indexes =
            indexesOf<T>(&m_fieldsOf, &m_fieldIndexes, [this](const char* name) { return placeholderIndex(name); });
        size_t i = 0;
        wmForEachField(record,
            [&](const char*, const auto& field)
            {
                using Field = std::decay_t<decltype(field)>;
                const int index = indexes[i++];
                if constexpr (!wmIsRecord<Field> && !wmIsSequence<Field>)
                {
                    if (index > 0)
                        bind(index, field);
                }
            });
    }

    // Runs a statement that answers no rows to its end; false (logged as `operation`
    // with SQLite's message) on failure. The statement is reset and its bindings cleared.
    bool exec(const char* operation);

    // Rows, for a statement that answers some: next() steps to the next one (false at the
    // end, or on failure, which *failed tells and the log names, in `format` when given:
    // %1 the operation, %2 SQLite's message); done() resets the statement and clears its
    // bindings, and must follow the last row looked at.
    bool next(const char* operation, bool* failed = nullptr, const char* format = nullptr);
    void done();
    bool isNull(int column) const;
    qint64 int64(int column) const;
    QByteArray bytes(int column) const;
    QString text(int column) const;
    WmUuid uuid(int column) const;

    // Fills the record's column fields from the current row: each from the column named
    // (aliased) like it, case-insensitively, converted as QtSql's value would be
    // (WmSql::fromSqlValue); a NULL column (an outer join without a row) keeps the default.
    template<class T>
    void fillRecord(T* record)
    {
        const std::vector<int>& columns =
            indexesOf<T>(&m_columnsOf, &m_columnIndexes, [this](const char* name) { return columnIndex(name); });
        WmSql::fillColumns(columns, [this](int column) { return value(column); }, record);
    }

    // The row id of the last row this connection inserted.
    qint64 lastInsertRowId() const;

private:
    // lookup(name) of each field of T, in field order, worked out again only when the
    // statement last served another record type (*of).
    template<class T, class Lookup>
    static const std::vector<int>& indexesOf(const std::type_info** of, std::vector<int>* indexes,
        const Lookup& lookup)
    {
        if (*of != &typeid(T))
        {
            indexes->clear();
            const T probe{};
            wmForEachField(probe, [&](const char* name, const auto&) { indexes->push_back(lookup(name)); });
            *of = &typeid(T);
        }
        return *indexes;
    }
    int placeholderIndex(const char* fieldName) const;
    // The first column named `fieldName` (quotes and a table prefix aside, as QtSql names
    // columns), or -1.
    int columnIndex(const char* fieldName) const;
    // The current row's value in the column as QtSql reads it: NULL null, an integer
    // qint64, a real double, a BLOB bytes, a text a string.
    QVariant value(int column) const;
    void fail(const char* operation, int code, const char* format = nullptr) const;

    sqlite3* const m_db;
    sqlite3_stmt* const m_statement;
    // The parameter of each field of the record type bound last (0: none).
    const std::type_info* m_fieldsOf = nullptr;
    std::vector<int> m_fieldIndexes;
    // The column of each field of the record type filled last (-1: none).
    const std::type_info* m_columnsOf = nullptr;
    std::vector<int> m_columnIndexes;
};

} // namespace ec2
