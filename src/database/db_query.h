// Query conventions shared by the readers and writers of the server database: ids bound
// as BLOBs in filter clauses, reading and writing through the records' field
// declaration, logging failed statements, and the one-pass merges that attach child rows
// to their parents. Stateless; the caller holds the database lock.
//
// SQL text: only code constants and guidToSqlString literals are formatted into a
// statement; every other value is bound.
#pragma once

#include "database/sqlite_statement.h"

#include "common/api/ec2_error_code.h"
#include "common/sql/wm_sql.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>

namespace ec2 {

// A table or column name: only a string constant of the code can become one, so no outside
// text reaches the statements that name tables and columns.
class WmSqlName
{
public:
    template<size_t N>
    constexpr WmSqlName(const char (&name)[N]): m_name(name) {}

    QLatin1String text() const { return QLatin1String(m_name); }

private:
    const char* m_name;
};

// Appends a list built apart (readers never clear their output).
template<class List>
void appendAll(List* output, List&& items)
{
    if (output->empty())
    {
        *output = std::move(items);
        return;
    }
    output->insert(output->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// The SQL literal of an id: x'<32 lower-case hex digits of the RFC 4122 bytes>'.
QString guidToSqlString(const WmUuid& id);

// A reader's id filter: `clause` (a constant such as "WHERE r.guid = %1") with the
// placeholder ":filterId" for a non-null id; empty for the null id, which selects every
// row. A reader's SQL text is so one of two constants, prepared once per connection
// (fetchFiltered), whatever id a request names.
QString idFilterClause(const char* clause, const WmUuid& id);

// Prepared statements of constant SQL texts, kept for the life of the connection, so that
// a hot writer compiles its statement once. Owned by the database's owner and cleared
// before the connection closes. Callers hold the database lock for writing (a statement
// is not shared between threads) and bind every placeholder again on each use.
class WmSqlStatementCache
{
public:
    explicit WmSqlStatementCache(QSqlDatabase* database): m_database(database) {}
    ~WmSqlStatementCache() { clear(); }

    WmSqlStatementCache(const WmSqlStatementCache&) = delete;
    WmSqlStatementCache& operator=(const WmSqlStatementCache&) = delete;

    // The prepared statement of `sql`; null (logged) when it does not compile.
    QSqlQuery* get(const QString& sql, const char* operation, const char* format = nullptr);
    // The same kept as SQLite compiled it (sqlite_statement.h), for the statements every
    // change runs; `sql` is a string constant of the code, known by its address. Null
    // (logged) when it does not compile or the connection is no SQLite one.
    WmSqliteStatement* raw(const char* sql, const char* operation);
    // The same for a text put together from constants (a reader's filter clause), known
    // by its text; a failure to compile is logged in `format` as db::logSqlError's.
    WmSqliteStatement* raw(const QString& sql, const char* operation, const char* format = nullptr);
    void clear();

private:
    WmSqliteStatement* compile(const QByteArray& sql, const char* operation, const char* format);

    QSqlDatabase* m_database;
    QHash<QString, QSqlQuery*> m_statements;
    QHash<const char*, WmSqliteStatement*> m_raw;
    QHash<QString, WmSqliteStatement*> m_rawTexts;
};

namespace db {

// The SQLite connection under a QSQLITE database; null for any other (or a closed one).
sqlite3* sqliteHandle(const QSqlDatabase& database);

// How a failed statement is written: the default is a warning "<operation> "<error>"";
// a format names the line with %1 the operation and %2 the error text.
void logSqlError(const char* operation, const QSqlError& error, const char* format = nullptr);

// Prepares a statement forward-only; false (logged) when it does not compile.
bool prepare(QSqlQuery* query, const QString& sql, const char* operation, const char* format = nullptr);

// Executes a prepared statement; false (logged) on failure.
bool exec(QSqlQuery* query, const char* operation, const char* format = nullptr);

// Prepares and executes each statement of a reader that merges several, before any row
// is fetched; false (logged) at the first failure.
bool execAll(std::initializer_list<std::pair<QSqlQuery*, QString>> statements, const char* operation);

// Prepares, executes and appends one T per row (columns named like T's fields).
template<class T, class List>
ErrorCode fetchList(QSqlDatabase& database, const QString& sql, List* out, const char* operation,
    const char* format = nullptr)
{
    QSqlQuery query(database);
    if (!prepare(&query, sql, operation, format) || !exec(&query, operation, format))
        return ErrorCode::dbError;
    WmSql::fetchAll<T>(&query, out);
    return ErrorCode::ok;
}

// The same over the connection's kept SQLite statement of `sql`, whose only placeholder
// is the id filter's (idFilterClause over the same id): a read by id is mostly QtSql's
// work otherwise. A row that fails to step fails the read (its rows so far stay in *out).
template<class T, class List>
ErrorCode fetchFiltered(WmSqlStatementCache& statements, const QString& sql, const WmUuid& filterId, List* out,
    const char* operation, const char* format = nullptr)
{
    WmSqliteStatement* statement = statements.raw(sql, operation, format);
    if (!statement)
        return ErrorCode::dbError;
    if (!filterId.isNull())
        statement->bind(statement->parameterIndex(":filterId"), filterId);
    bool failed = false;
    while (statement->next(operation, &failed, format))
    {
        T record{};
        statement->fillRecord(&record);
        wmAppend(*out, std::move(record));
    }
    // Reset at once: a kept statement must not hold its read snapshot.
    statement->done();
    return failed ? ErrorCode::dbError : ErrorCode::ok;
}

// Runs the cached statement of `sql` with the record's fields bound by name and the
// extra (placeholder, value) pairs.
template<class T, class... Extra>
ErrorCode execRecord(WmSqlStatementCache& statements, const QString& sql, const T& record, const char* operation,
    const Extra&... extra)
{
    QSqlQuery* query = statements.get(sql, operation);
    if (!query)
        return ErrorCode::dbError;
    WmSql::bind(record, query);
    (query->bindValue(QLatin1String(extra.first), extra.second), ...);
    return exec(query, operation) ? ErrorCode::ok : ErrorCode::dbError;
}

// Runs the cached statement of `sql` with only the (placeholder, value) pairs bound.
template<class... Extra>
ErrorCode execStatement(WmSqlStatementCache& statements, const QString& sql, const char* operation,
    const Extra&... extra)
{
    QSqlQuery* query = statements.get(sql, operation);
    if (!query)
        return ErrorCode::dbError;
    (query->bindValue(QLatin1String(extra.first), extra.second), ...);
    return exec(query, operation) ? ErrorCode::ok : ErrorCode::dbError;
}

// The same two over the kept SQLite statement of a string constant (WmSqlStatementCache::
// raw), for the statements every change runs; the extra values are typed, not QVariants.
template<class T, class... Extra>
ErrorCode execRecord(WmSqlStatementCache& statements, const char* sql, const T& record, const char* operation,
    const Extra&... extra)
{
    WmSqliteStatement* statement = statements.raw(sql, operation);
    if (!statement)
        return ErrorCode::dbError;
    statement->bindRecord(record);
    (statement->bind(statement->parameterIndex(extra.first), extra.second), ...);
    return statement->exec(operation) ? ErrorCode::ok : ErrorCode::dbError;
}

template<class... Extra>
ErrorCode execStatement(WmSqlStatementCache& statements, const char* sql, const char* operation,
    const Extra&... extra)
{
    WmSqliteStatement* statement = statements.raw(sql, operation);
    if (!statement)
        return ErrorCode::dbError;
    (statement->bind(statement->parameterIndex(extra.first), extra.second), ...);
    return statement->exec(operation) ? ErrorCode::ok : ErrorCode::dbError;
}

// Applies `apply` to each element in order; the first failure ends the walk and is returned.
template<class List, class Apply>
ErrorCode applyEach(const List& list, Apply&& apply)
{
    for (const auto& element: list)
    {
        if (const ErrorCode result = apply(element); result != ErrorCode::ok)
            return result;
    }
    return ErrorCode::ok;
}

// Child rows of a save: runs the cached insert `sql` once per child, in list order, with
// the child's fields and the extra (placeholder, value) pairs (the owner) bound; stops at
// the first failure.
template<class List, class... Extra>
ErrorCode insertEach(WmSqlStatementCache& statements, const QString& sql, const List& children,
    const char* operation, const Extra&... extra)
{
    return applyEach(children,
        [&](const auto& child) { return execRecord(statements, sql, child, operation, extra...); });
}

} // namespace db

// Attaches children to parents in one pass. Both lists must be ascending by their key in
// the byte order of ids; a child whose key matches no parent is skipped. Form 1: the
// child, cut to the element type of the parent's list, is appended to that list.
template<class ParentList, class ChildList, class ListOwner, class List, class RefOwner>
void mergeObjectListData(ParentList& parents, const ChildList& children, List ListOwner::*list,
    WmUuid RefOwner::*childRef)
{
    using Element = typename List::value_type;
    mergeObjectListData(parents, children, &ListOwner::id, childRef,
        [list](auto& parent, const auto& child) { (parent.*list).push_back(static_cast<const Element&>(child)); });
}

// Form 2: keys given by member, a handler decides what is attached.
template<class ParentList, class ChildList, class ParentOwner, class ChildOwner, class Handler>
void mergeObjectListData(ParentList& parents, const ChildList& children, WmUuid ParentOwner::*parentKey,
    WmUuid ChildOwner::*childKey, Handler handler)
{
    auto parent = parents.begin();
    auto child = children.begin();
    while (parent != parents.end() && child != children.end())
    {
        const WmUuid& p = (*parent).*parentKey;
        const WmUuid& c = (*child).*childKey;
        if (c == p)
        {
            handler(*parent, *child);
            ++child;
        }
        else if (!(p < c))
        {
            ++child;
        }
        else
        {
            ++parent;
        }
    }
}

// Attaches ids read by an executed query (columns "id": the owner, "parentId": the id to
// append) to the owners' id lists; rows ascending by "id", parents ascending by id.
// False when a column is missing or the rows are out of order (what was merged stays).
template<class ParentList, class ListOwner, class IdList>
bool mergeIdListData(QSqlQuery* query, ParentList& parents, IdList ListOwner::*list)
{
    const int idColumn = query->record().indexOf(QLatin1String("id"));
    const int parentIdColumn = query->record().indexOf(QLatin1String("parentId"));
    if (idColumn < 0 || parentIdColumn < 0)
        return false;

    auto parent = parents.begin();
    WmUuid previous;
    bool haveRow = query->next();
    while (haveRow && parent != parents.end())
    {
        const WmUuid key = WmUuid::fromRfc4122(query->value(idColumn).toByteArray());
        if (key < previous)
            return false;
        previous = key;
        if (key == parent->id)
        {
            ((*parent).*list).push_back(WmUuid::fromRfc4122(query->value(parentIdColumn).toByteArray()));
            haveRow = query->next();
        }
        else if (parent->id < key)
        {
            ++parent;
        }
        else
        {
            haveRow = query->next();
        }
    }
    return true;
}

} // namespace ec2
