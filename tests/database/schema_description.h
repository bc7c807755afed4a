// The layout of an SQLite database as comparable text: per table its columns (name,
// declared type, NOT NULL, default, primary-key position), whether it counts with
// AUTOINCREMENT, its indexes (named ones by name, implicit ones by their columns) and its
// foreign keys. Two databases with the same description have the same layout.
#pragma once

#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

namespace test {

// Turns each result row into one line with its fields joined by '|' and null written as NULL. A
// failed query gives one line with its SQL text, so the failure shows in the description instead
// of looking like an empty result.
inline QStringList rows(QSqlDatabase& db, const QString& sql)
{
    QStringList result;
    QSqlQuery query(db);
    if (!query.exec(sql))
        return {QStringLiteral("failed: ") + sql};
    while (query.next())
    {
        QStringList fields;
        for (int i = 0; i < query.record().count(); ++i)
            fields.append(query.value(i).isNull() ? QStringLiteral("NULL") : query.value(i).toString());
        result.append(fields.join(QLatin1Char('|')));
    }
    return result;
}

// Tables are sorted by name, so the order of their creation does not matter, while columns keep
// their position and a different column order counts as a difference.
inline QStringList describeSchema(QSqlDatabase& db)
{
    QStringList description;
    const QStringList tables = rows(db, QStringLiteral(
        "SELECT name, sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    for (const QString& row: tables)
    {
        const QString table = row.section(QLatin1Char('|'), 0, 0);
        description.append(QStringLiteral("table ") + row);
        // A column declared id INTEGER PRIMARY KEY gives the line "column id|INTEGER|0|NULL|1".
        for (const QString& column: rows(db, QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk "
                 "FROM pragma_table_info('%1') ORDER BY cid").arg(table)))
        {
            description.append(QStringLiteral("  column ") + column);
        }
        QStringList indexes;
        for (const QString& index: rows(db, QStringLiteral(
                 "SELECT name, \"unique\", origin FROM pragma_index_list('%1')").arg(table)))
        {
            const QString name = index.section(QLatin1Char('|'), 0, 0);
            const QString columns = rows(db, QStringLiteral(
                "SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info('%1') ORDER BY seqno)")
                .arg(name)).join(QString());
            // SQLite builds these names from the table and a running number, so only the columns
            // are compared: k BLOB UNIQUE gives "index <implicit> unique=1 (k)".
            const bool implicit = name.startsWith(QLatin1String("sqlite_autoindex_"));
            indexes.append(QStringLiteral("  index %1 unique=%2 (%3)")
                .arg(implicit ? QStringLiteral("<implicit>") : name, index.section(QLatin1Char('|'), 1, 1), columns));
        }
        indexes.sort();
        description.append(indexes);
        for (const QString& key: rows(db, QStringLiteral(
                 "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('%1')")
                 .arg(table)))
        {
            description.append(QStringLiteral("  foreign key ") + key);
        }
    }
    // Triggers and views are listed by type and name only; their SQL is not compared.
    for (const QString& other: rows(db, QStringLiteral(
             "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name")))
    {
        description.append(other);
    }
    return description;
}

} // namespace test
