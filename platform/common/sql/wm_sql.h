// SQL binding and fetching driven by a record's field declaration. bind() gives every
// scalar field whose placeholder ":" + name appears in the prepared statement its value;
// outside text is only ever bound, never formatted into SQL. WmSqlFieldMap fills records
// from the columns named (aliased) like their fields, looking the columns up once per
// statement; a NULL column leaves its field at the default. Ids are 16-byte BLOBs.
// Nested records and lists are not columns: their readers fill them. Whoever owns the
// query owns the thread.
#pragma once

#include "common/encoding/wm_fields.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QHash>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <vector>

namespace WmSql {

template<class T>
inline constexpr bool isColumn = !wmIsRecord<T> && !wmIsSequence<T>;

inline QVariant toSqlValue(const WmUuid& v) { return v.toRfc4122(); }
inline QVariant toSqlValue(const QString& v) { return v.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(v); }
// Empty bytes are bound as an empty value, not NULL (NOT NULL columns take them).
inline QVariant toSqlValue(const QByteArray& v) { return v.isNull() ? QVariant(QByteArray("")) : QVariant(v); }
inline QVariant toSqlValue(bool v) { return int(v); }
inline QVariant toSqlValue(qint32 v) { return v; }
inline QVariant toSqlValue(qint64 v) { return qlonglong(v); }
// SQLite integers are signed 64-bit: an unsigned value is stored as its bits.
inline QVariant toSqlValue(quint64 v) { return qlonglong(v); }
inline QVariant toSqlValue(double v) { return v; }
inline QVariant toSqlValue(float v) { return double(v); }
template<class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
inline QVariant toSqlValue(T v) { return qint32(v); }

void fromSqlValue(const QVariant& value, WmUuid* target);
inline void fromSqlValue(const QVariant& value, QString* target) { *target = value.toString(); }
inline void fromSqlValue(const QVariant& value, QByteArray* target) { *target = value.toByteArray(); }
inline void fromSqlValue(const QVariant& value, bool* target) { *target = value.toInt() != 0; }
inline void fromSqlValue(const QVariant& value, qint32* target) { *target = value.toInt(); }
inline void fromSqlValue(const QVariant& value, qint64* target) { *target = value.toLongLong(); }
inline void fromSqlValue(const QVariant& value, quint64* target) { *target = quint64(value.toLongLong()); }
inline void fromSqlValue(const QVariant& value, double* target) { *target = value.toDouble(); }
inline void fromSqlValue(const QVariant& value, float* target) { *target = float(value.toDouble()); }
template<class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
inline void fromSqlValue(const QVariant& value, T* target) { *target = T(value.toInt()); }

// The text of a failed statement's log line: `format` with %1 the operation and %2 the
// error, or by default `<operation> "<error>"`.
QString errorLine(const char* operation, const QString& error, const char* format = nullptr);

// True when `sql` holds ":" + name as a whole placeholder.
bool hasPlaceholder(const QString& sql, const char* name);

// Which of T's fields have a placeholder in `sql`, in field order. Remembered per
// statement text and thread (the texts are the code's own, a few dozen; beyond 64 the
// memory starts over), so that a statement run for every change does not search its
// text once per field each time.
template<class T>
const std::vector<bool>& placeholderFields(const QString& sql)
{
    constexpr int kMaxRemembered = 64;
    thread_local QHash<QString, std::vector<bool>> remembered;
    const auto known = remembered.constFind(sql);
    if (known != remembered.cend())
        return *known;
    if (remembered.size() >= kMaxRemembered)
        remembered.clear();
    std::vector<bool> found;
    const T probe{};
    wmForEachField(probe, [&](const char* name, const auto&) { found.push_back(hasPlaceholder(sql, name)); });
    return *remembered.insert(sql, std::move(found));
}

template<class T>
void bind(const T& record, QSqlQuery* query)
{
    const std::vector<bool>& placeholders = placeholderFields<T>(query->lastQuery());
    size_t i = 0;
    wmForEachField(record,
        [&](const char* name, const auto& field)
        {
            using Field = std::decay_t<decltype(field)>;
            const bool hasPlaceholder = placeholders[i++];
            if constexpr (isColumn<Field>)
            {
                if (hasPlaceholder)
                    query->bindValue(QLatin1Char(':') + QLatin1String(name), toSqlValue(field));
            }
        });
}

// Fills the record's column fields from a row: field i from column columns[i] (-1: none),
// whose value valueAt(column) reads; a NULL column (say, from an outer join without a row)
// keeps the default.
template<class T, class ValueAt>
void fillColumns(const std::vector<int>& columns, const ValueAt& valueAt, T* record)
{
    size_t i = 0;
    wmForEachField(*record,
        [&](const char*, auto& field)
        {
            using Field = std::decay_t<decltype(field)>;
            const int column = columns[i++];
            if constexpr (isColumn<Field>)
            {
                if (column < 0)
                    return;
                const QVariant value = valueAt(column);
                if (!value.isNull())
                    fromSqlValue(value, &field);
            }
        });
}

template<class T>
class WmSqlFieldMap
{
public:
    explicit WmSqlFieldMap(const QSqlQuery& query)
    {
        const QSqlRecord columns = query.record();
        const T probe{};
        wmForEachField(probe,
            [&](const char* name, const auto&) { m_columns.push_back(columns.indexOf(QLatin1String(name))); });
    }

    // Fills the record's column fields from the query's current row.
    void fill(const QSqlQuery& query, T* record) const
    {
        fillColumns(m_columns, [&query](int column) { return query.value(column); }, record);
    }

private:
    std::vector<int> m_columns;
};

// Appends one record per remaining row of an executed query.
template<class T, class List>
void fetchAll(QSqlQuery* query, List* list)
{
    const WmSqlFieldMap<T> map(*query);
    while (query->next())
    {
        T record{};
        map.fill(*query, &record);
        wmAppend(*list, std::move(record));
    }
}

} // namespace WmSql
