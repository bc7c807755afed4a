// Base rows of resources (vms_resource): id to internal id, the generic save, and the
// deletes that the removals of every kind share.
#include "db_manager.h"

#include "db_query.h"

#include <QtSql/QSqlQuery>

#include <utility>

namespace ec2 {

// Ties a resource's guid to the integer id of its base row, which the tables of the single kinds
// use as their key. A save looks the id up, then updates that row or inserts a new one, and hands
// the id back so that the caller can write the kind's own row under it. A removal goes the other
// way: the kind's rows first, the base row last. The id 0 means "no row" throughout.
qint32 WmDbManager::getResourceInternalId(const WmUuid& guid)
{
    // A failed lookup reads as "no row": a save then inserts a new base row.
    WmSqliteStatement* query = statements().raw("SELECT id from vms_resource where guid = ?", Q_FUNC_INFO);
    // Parameters are bound counting from 1, while the result's columns are read counting from 0.
    if (!query)
        return 0;
    query->bind(1, guid);
    const qint32 internalId = query->next(Q_FUNC_INFO) ? qint32(query->int64(0)) : 0;
    query->done();
    return internalId;
}

// The reverse lookup. A null guid stands for an unknown id as well as for a failed query, so a
// caller cannot tell the two apart.
WmUuid WmDbManager::getResourceGuid(qint32 internalId)
{
    QSqlQuery query(connection());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT guid from vms_resource where id = ?")))
        return WmUuid();
    query.addBindValue(internalId);
    if (!query.exec() || !query.next())
        return WmUuid();
    return WmUuid::fromRfc4122(query.value(0).toByteArray());
}

// An existing row is updated in place rather than replaced: a replace would give it a new integer
// id, and the kind rows that point to the old one would lose their base. The remembered lookup is
// emptied as it is taken, so it serves one save at most, and it counts only if it is for the same
// guid.
ErrorCode WmDbManager::insertOrReplaceResource(const ApiResourceData& data, qint32* internalId)
{
    // The check of this save looked the row up already (lookUpSavedResourceNoLock).
    const LookedUpRow lookedUp = std::exchange(m_lookedUpRow, LookedUpRow());
    *internalId = lookedUp.valid && lookedUp.id == data.id ? lookedUp.internalId : getResourceInternalId(data.id);
    // With a stored id of 42 the update runs on row 42 and 42 is handed back; with 0 the insert
    // below runs and the caller gets the id SQLite gave the new row.
    if (*internalId != 0)
    {
        return db::execRecord(statements(),
            "UPDATE vms_resource SET guid = :id, xtype_guid = :typeId, parent_guid = :parentId, name = :name, url = :url "
            "WHERE id = :internalId", data, Q_FUNC_INFO, std::pair{":internalId", *internalId});
    }

    WmSqliteStatement* insert = statements().raw(
        "INSERT INTO vms_resource (guid, xtype_guid, parent_guid, name, url) VALUES(:id, :typeId, :parentId, :name, :url)",
        Q_FUNC_INFO);
    if (!insert)
        return ErrorCode::dbError;
    insert->bindRecord(data);
    if (!insert->exec(Q_FUNC_INFO))
        return ErrorCode::dbError;
    *internalId = qint32(insert->lastInsertRowId());
    return ErrorCode::ok;
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiResourceData>& tran)
{
    qint32 internalId = 0;
    // The kind is taken from what is stored, not from the transaction, which carries just the
    // generic fields.
    if (getStoredKindNoLock(tran.params.id) != ApiOjectType::user)
        return insertOrReplaceResource(tran.params, &internalId);
    // A user's name follows its saveUser changes only (settleUserName): a generic save
    // from a peer keeps the stored one (one made here was refused if it differed).
    ApiResourceData data = tran.params;
    if (const ErrorCode result = readStoredName(data.id, &data.name); result != ErrorCode::ok)
        return result;
    return insertOrReplaceResource(data, &internalId);
}

// Finding no row is no error: the result is ok and *name stays as the caller set it.
ErrorCode WmDbManager::readStoredName(const WmUuid& id, QString* name)
{
    QSqlQuery* query = statements().get(QStringLiteral("SELECT name FROM vms_resource WHERE guid = ?"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    // Guids are stored as their 16 raw bytes; bound as text the value would match no row.
    query->bindValue(0, id.toRfc4122());
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    if (query->next())
        *name = query->value(0).toString();
    query->finish();
    return ErrorCode::ok;
}

// SQL cannot bind table and column names, so they are put into the text, and just the id is bound.
// Matching no row counts as success.
ErrorCode WmDbManager::deleteTableRecord(qint32 internalId, WmSqlName table, WmSqlName column)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("DELETE FROM %1 where %2 = :id").arg(table.text(), column.text()), Q_FUNC_INFO))
        return ErrorCode::dbError;
    query.bindValue(QStringLiteral(":id"), internalId);
    return db::exec(&query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

// The same for tables keyed by guid, such as the link tables of business rules.
ErrorCode WmDbManager::deleteTableRecord(const WmUuid& id, WmSqlName table, WmSqlName column)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("DELETE FROM %1 where %2 = :guid").arg(table.text(), column.text()), Q_FUNC_INFO))
        return ErrorCode::dbError;
    query.bindValue(QStringLiteral(":guid"), id.toRfc4122());
    return db::exec(&query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::deleteRecordFromResourceTable(qint32 internalId)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("DELETE FROM vms_resource where id = ?"), Q_FUNC_INFO))
        return ErrorCode::dbError;
    query.addBindValue(internalId);
    return db::exec(&query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::removeResourceRows(const WmUuid& id, std::initializer_list<KindRow> kindRows)
{
    // An id without a base row has internal id 0: every delete matches nothing.
    return removeResourceRows(getResourceInternalId(id), kindRows);
}

// For a server with internal id 7 this deletes from vms_server where resource_ptr_id is 7, then
// row 7 of vms_resource. The first failure ends it, and nothing here restores the rows already
// deleted.
ErrorCode WmDbManager::removeResourceRows(qint32 internalId, std::initializer_list<KindRow> kindRows)
{
    for (const KindRow& row: kindRows)
    {
        if (const ErrorCode result = deleteTableRecord(internalId, row.table, row.column); result != ErrorCode::ok)
            return result;
    }
    return deleteRecordFromResourceTable(internalId);
}

} // namespace ec2
