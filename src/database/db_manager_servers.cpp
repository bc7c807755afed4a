// Servers (vms_server), their user attributes (vms_server_user_attributes) and storages
// (vms_storage).
#include "db_manager.h"

#include "db_query.h"

#include <QtSql/QSqlQuery>

#include <algorithm>

namespace ec2 {
namespace {

// Stores a server in separate places: a base row in vms_resource, a vms_server row tied to it by
// integer id, and user attributes under the server's guid. Storages are resources of their own,
// with the server as parent. Saves of servers and storages hand their kind's insert to
// saveResourceKind, and removals go through removeResourceRows. The extended reader runs the plain
// readers one after another and merges each result into one list in guid order. Writing or
// removing a server row also marks the credentials as changed. The format below serves the
// statements on user attributes.
const char* const kAttributesErrorFormat = "DB Error at %1: %2";

} // namespace

// --- writers -----------------------------------------------------------------------------

ErrorCode WmDbManager::insertOrReplaceStreamHub(const ApiStreamHubData& data, qint32 internalId)
{
    markCredentialsChanged(); // whoever writes it: logins must read it anew
    QSqlQuery query(connection());
    // The row is replaced, not updated, so every column that matters must be listed here.
    // panic_mode has no field in the data and is written as 0 by each save.
    if (!db::prepare(&query, QStringLiteral(
            "INSERT OR REPLACE INTO vms_server (api_url, auth_key, version, net_addr_list, system_info, flags, "
            "system_name, resource_ptr_id, panic_mode) "
            "VALUES (:apiUrl, :authKey, :version, :networkAddresses, :systemInfo, :flags, :systemName, :internalId, 0)"),
            Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    // Binds the fields by name, the key among them. It must come before the lookup below, whose
    // result overwrites the bound key.
    WmSql::bind(data, &query);

    // An empty key keeps the stored one: a peer that does not know the key must not erase it.
    if (data.authKey.isEmpty())
    {
        QSqlQuery stored(connection());
        if (!db::prepare(&stored, QStringLiteral("SELECT auth_key from vms_server where resource_ptr_id = ?"), Q_FUNC_INFO))
            return ErrorCode::dbError;
        stored.addBindValue(internalId);
        if (!db::exec(&stored, Q_FUNC_INFO))
            return ErrorCode::dbError;
        // With no stored row, as for a new server, the empty key stays bound and is saved.
        if (stored.next())
            query.bindValue(QStringLiteral(":authKey"), stored.value(0));
    }
    // The internal id is no field of the data and is bound by hand.
    query.bindValue(QStringLiteral(":internalId"), internalId);
    return db::exec(&query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::saveStreamHub(const ApiStreamHubData& data)
{
    // The function passed here writes the vms_server row and takes the internal id of the base row
    // as its second argument.
    return saveResourceKind(data, &WmDbManager::insertOrReplaceStreamHub);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiStreamHubData>& tran)
{
    return saveStreamHub(tran.params);
}

// Keyed by the server's guid, so no internal id and no lookup of the base row is needed. Unlike
// the server's key, empty fields are not filled in from the stored row: what comes in replaces it
// whole.
ErrorCode WmDbManager::insertOrReplaceStreamHubUserAttributes(const ApiStreamHubUserAttributesData& data)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral(
            "INSERT OR REPLACE INTO vms_server_user_attributes (server_guid, server_name, max_cameras, redundancy) "
            "VALUES (:serverID, :serverName, :maxCameras, :allowAutoRedundancy)"), Q_FUNC_INFO, kAttributesErrorFormat))
    {
        return ErrorCode::dbError;
    }
    WmSql::bind(data, &query);
    return db::exec(&query, Q_FUNC_INFO, kAttributesErrorFormat) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiStreamHubUserAttributesData>& tran)
{
    return insertOrReplaceStreamHubUserAttributes(tran.params);
}

// removeServer does not touch this row; a caller that wants the attributes gone as well has to
// call this too.
ErrorCode WmDbManager::removeStreamHubUserAttributes(const WmUuid& serverId)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("DELETE FROM vms_server_user_attributes WHERE server_guid = :guid"),
            Q_FUNC_INFO, kAttributesErrorFormat))
    {
        return ErrorCode::dbError;
    }
    query.bindValue(QStringLiteral(":guid"), serverId.toRfc4122());
    return db::exec(&query, Q_FUNC_INFO, kAttributesErrorFormat) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::insertOrReplaceStorage(const ApiStorageData& data, qint32 internalId)
{
    // The storage's additional parameters are resource parameters of their own: not written here.
    return db::execRecord(statements(), QStringLiteral(
        "INSERT OR REPLACE INTO vms_storage (space_limit, used_for_writing, storage_type, resource_ptr_id) "
        "VALUES (:spaceLimit, :usedForWriting, :storageType, :internalId)"),
        data, Q_FUNC_INFO, std::pair{":internalId", internalId});
}

// Works as saveStreamHub does, with the storage's own insert.
ErrorCode WmDbManager::saveStorage(const ApiStorageData& data)
{
    return saveResourceKind(data, &WmDbManager::insertOrReplaceStorage);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiStorageData>& tran)
{
    return saveStorage(tran.params);
}

// The credentials are marked as changed before the rows go, and so even if the delete then fails.
ErrorCode WmDbManager::removeServer(const WmUuid& id)
{
    markCredentialsChanged();
    return removeResourceRows(id, {{"vms_server", "resource_ptr_id"}});
}

// Deletes the vms_storage row and the base row; the storage's parameters are not touched here.
ErrorCode WmDbManager::removeStorage(const WmUuid& id)
{
    return removeResourceRows(id, {{"vms_storage", "resource_ptr_id"}});
}

// --- readers -----------------------------------------------------------------------------

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& id, ApiStreamHubDataList& servers)
{
    // The guid is read twice because the record has both an id and a guid field. The inner join
    // leaves out base rows without a vms_server row, and the order by guid is what the merges of
    // the extended reader build on.
    const QString sql = QStringLiteral(
        "SELECT r.guid as id, r.guid, r.xtype_guid as typeId, r.parent_guid as parentId, r.name, r.url, "
        "s.api_url as apiUrl, s.auth_key as authKey, s.version, s.net_addr_list as networkAddresses, "
        "s.system_info as systemInfo, s.flags, s.system_name as systemName "
        "FROM vms_resource r JOIN vms_server s on s.resource_ptr_id = r.id "
        "%1 ORDER BY r.guid").arg(idFilterClause("WHERE r.guid = %1", id));
    return db::fetchFiltered<ApiStreamHubData>(statements(), sql, id, &servers, Q_FUNC_INFO);
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& id, ApiStreamHubUserAttributesDataList& attributesList)
{
    // Read without a join to vms_resource, so attributes whose server has no base row are returned
    // too.
    const QString sql = QStringLiteral(
        "SELECT server_guid as serverID, server_name as serverName, max_cameras as maxCameras, "
        "redundancy as allowAutoRedundancy "
        "FROM vms_server_user_attributes "
        "%1 ORDER BY server_guid").arg(idFilterClause("WHERE server_guid = %1", id));
    return db::fetchFiltered<ApiStreamHubUserAttributesData>(
        statements(), sql, id, &attributesList, Q_FUNC_INFO, kAttributesErrorFormat);
}

// The guid is that of the server, matched against the storages' parent, not the guid of a storage.
ErrorCode WmDbManager::doQueryNoLock(const WmUuid& serverId, ApiStorageDataList& output)
{
    ApiStorageDataList storages;
    const QString sql = QStringLiteral(
        "SELECT r.guid as id, r.guid, r.xtype_guid as typeId, r.parent_guid as parentId, r.name, r.url, "
        "s.space_limit as spaceLimit, s.used_for_writing as usedForWriting, s.storage_type as storageType "
        "FROM vms_resource r JOIN vms_storage s on s.resource_ptr_id = r.id "
        "%1 ORDER BY r.guid").arg(idFilterClause("WHERE r.parent_guid = %1", serverId));
    if (const ErrorCode result = db::fetchFiltered<ApiStorageData>(statements(), sql, serverId, &storages, Q_FUNC_INFO);
        result != ErrorCode::ok)
    {
        return result;
    }

    // Field 1 of the filter holds the resource type, field 0 the resource id. The id is not set
    // here, so the parameters of all storages are read even when one server was asked for.
    WmQueryFilter filter;
    filter.fields.insert(1, QByteArray(RES_TYPE_STORAGE));
    ApiResourceParamWithRefDataList params;
    if (const ErrorCode result = fetchResourceParams(filter, params); result != ErrorCode::ok)
        return result;
    // Must run before the sort below: the storages are still in the order of their own guids, as
    // this merge needs.
    mergeObjectListData(storages, params, &ApiStorageData::addParams, &ApiResourceParamWithRefData::resourceId);

    // Grouped by owner, so that the servers' reader can attach them in one pass.
    std::sort(storages.begin(), storages.end(),
        [](const ApiStorageData& a, const ApiStorageData& b) { return a.parentId < b.parentId; });
    appendAll(&output, std::move(storages));
    return ErrorCode::ok;
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& id, ApiStreamHubDataExList& servers)
{
    // Built apart and appended at the end: merges need a list in id order of its own.
    ApiStreamHubDataList plain;
    // The same id goes to each reader below, so the parts cover the same servers.
    if (const ErrorCode result = doQueryNoLock(id, plain); result != ErrorCode::ok)
        return result;
    ApiStreamHubDataExList result;
    result.reserve(plain.size());
    for (ApiStreamHubData& server: plain)
    {
        ApiStreamHubDataEx ex;
        // Moves the plain server into the base part of the extended one; the entries of the plain
        // list are not to be used after this loop.
        static_cast<ApiStreamHubData&>(ex) = std::move(server);
        result.push_back(std::move(ex));
    }

    ApiStreamHubUserAttributesDataList attributesList;
    if (const ErrorCode code = doQueryNoLock(id, attributesList); code != ErrorCode::ok)
        return code;
    // The name given in the attributes wins over the resource's own. A server stored as "srv-1"
    // with the server name "Lobby" is returned as "Lobby"; with an empty server name it stays
    // "srv-1". A server without an attributes row keeps its default attributes.
    mergeObjectListData(result, attributesList, &ApiStreamHubDataEx::id, &ApiStreamHubUserAttributesData::serverID,
        [](ApiStreamHubDataEx& server, const ApiStreamHubUserAttributesData& attributes)
        {
            static_cast<ApiStreamHubUserAttributesData&>(server) = attributes;
            if (!attributes.serverName.isEmpty())
                server.name = attributes.serverName;
        });

    ApiStorageDataList storages;
    if (const ErrorCode code = doQueryNoLock(id, storages); code != ErrorCode::ok)
        return code;
    // Relies on the storages being sorted by parent. Two storages with the same parent are both
    // added to that server, in no fixed order, since std::sort does not keep equal elements in
    // place.
    mergeObjectListData(result, storages, &ApiStreamHubDataEx::id, &ApiStorageData::parentId,
        [](ApiStreamHubDataEx& server, const ApiStorageData& storage) { server.storages.push_back(storage); });

    WmQueryFilter filter;
    filter.fields.insert(1, QByteArray(RES_TYPE_MSERVER));
    // Here the id can narrow the parameters, because they belong to the server itself. With a null
    // id the type alone selects them.
    if (!id.isNull())
        filter.fields.insert(0, QVariant::fromValue(id));
    ApiResourceParamWithRefDataList params;
    if (const ErrorCode code = fetchResourceParams(filter, params); code != ErrorCode::ok)
        return code;
    mergeObjectListData(result, params, &ApiStreamHubDataEx::addParams, &ApiResourceParamWithRefData::resourceId);

    ApiResourceStatusDataList statuses;
    if (const ErrorCode code = doQueryNoLock(id, statuses); code != ErrorCode::ok)
        return code;
    // A server without a stored status keeps the default one.
    mergeObjectListData(result, statuses, &ApiStreamHubDataEx::id, &ApiResourceStatusData::id,
        [](ApiStreamHubDataEx& server, const ApiResourceStatusData& status) { server.status = status.status; });

    // Reached when every part was read, so a failure on the way adds nothing to the caller's list.
    appendAll(&servers, std::move(result));
    return ErrorCode::ok;
}

ErrorCode WmDbManager::readServer(const WmUuid& id, ApiStreamHubDataList& servers)
{
    // To the reader below a null id means every server. This method is for one, so it returns ok
    // and leaves the list as it was; an unknown id likewise gives ok and adds nothing.
    if (id.isNull())
        return ErrorCode::ok;
    ReadScope scope(this);
    return doQueryNoLock(id, servers);
}

} // namespace ec2
