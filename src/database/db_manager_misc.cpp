// Record kinds that are no resources and have one row each: camera history
// (vms_cameraserveritem), bookmark tags (vms_camera_bookmark_tag), discovery entries
// (vms_mserver_discovery) and client information (vms_client_infos).
#include "db_manager.h"

#include "db_command_table.h"
#include "db_query.h"
#include "stored_objects.h"

#include <QtSql/QSqlQuery>

namespace ec2 {

// --- camera history ----------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiCameraServerItemData>& tran)
{
    // Maps each command to the member function that applies one record. A command needs a row here
    // to reach its handler; one without a row is left to the fallback code passed to
    // applyByCommand below.
    static const WmCommandAction<WmDbManager, ApiCameraServerItemData> kActions[] = {
        {ApiCommand::addCameraHistoryItem, &WmDbManager::addCameraHistory},
        {ApiCommand::removeCameraHistoryItem, &WmDbManager::removeCameraHistory},
    };
    return applyByCommand(*this, tran, kActions, ErrorCode::unsupported);
}

// INSERT OR REPLACE makes a repeated add harmless: where a unique key of the table already holds
// the item, SQLite deletes the old row and writes the new one instead of failing on the
// constraint.
ErrorCode WmDbManager::addCameraHistory(const ApiCameraServerItemData& item)
{
    return db::execRecord(statements(), QStringLiteral(
        "INSERT OR REPLACE INTO vms_cameraserveritem (server_guid, timestamp, physical_id) "
        "VALUES (:serverGuid, :timestamp, :cameraUniqueId)"), item, Q_FUNC_INFO);
}

ErrorCode WmDbManager::removeCameraHistory(const ApiCameraServerItemData& item)
{
    // All three columns must match, so a removal has to carry the exact timestamp of the stored
    // item. A DELETE that matches no row is no SQL error.
    return db::execRecord(statements(), QStringLiteral(
        "DELETE FROM vms_cameraserveritem "
        "WHERE server_guid = :serverGuid AND timestamp = :timestamp AND physical_id = :cameraUniqueId"),
        item, Q_FUNC_INFO);
}

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiCameraServerItemDataList& items)
{
    // The aliases give the columns the same names as the placeholders in the insert, so a renamed
    // field has to change in both places. The sort keeps the items of one camera together, in
    // ascending order of time.
    return db::fetchList<ApiCameraServerItemData>(connection(), QStringLiteral(
        "SELECT server_guid as serverGuid, timestamp, physical_id as cameraUniqueId "
        "FROM vms_cameraserveritem ORDER BY physical_id, timestamp"), &items, Q_FUNC_INFO);
}

// --- bookmark tags -----------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiCameraBookmarkTagDataList>& tran)
{
    // The transaction carries a list of tags, but the handlers in this table take a single tag, so
    // the list is applied element by element.
    static const WmCommandAction<WmDbManager, ApiCameraBookmarkTagData> kActions[] = {
        {ApiCommand::addCameraBookmarkTags, &WmDbManager::addCameraBookmarkTag},
        {ApiCommand::removeCameraBookmarkTags, &WmDbManager::removeCameraBookmarkTag},
    };
    return applyByCommand(*this, tran, kActions, ErrorCode::unsupported);
}

ErrorCode WmDbManager::addCameraBookmarkTag(const ApiCameraBookmarkTagData& tag)
{
    return db::execRecord(statements(),
        QStringLiteral("INSERT OR REPLACE INTO vms_camera_bookmark_tag (name) VALUES (:name)"), tag, Q_FUNC_INFO);
}

ErrorCode WmDbManager::removeCameraBookmarkTag(const ApiCameraBookmarkTagData& tag)
{
    // The name is the whole identity of a tag; there is no other column to match.
    return db::execRecord(statements(),
        QStringLiteral("DELETE FROM vms_camera_bookmark_tag WHERE name = :name"), tag, Q_FUNC_INFO);
}

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiCameraBookmarkTagDataList& tags)
{
    return db::fetchList<ApiCameraBookmarkTagData>(
        connection(), QStringLiteral("SELECT name FROM vms_camera_bookmark_tag"), &tags, Q_FUNC_INFO);
}

// --- discovery entries -------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiDiscoveryData>& tran)
{
    static const WmCommandAction<WmDbManager, ApiDiscoveryData> kActions[] = {
        {ApiCommand::addDiscoveryInformation, &WmDbManager::addDiscoveryInformation},
        {ApiCommand::removeDiscoveryInformation, &WmDbManager::removeDiscoveryInformation},
    };
    // Here the fallback is ok, unlike the unsupported of the two tables above: a command of this
    // record type without a row changes nothing in the database and still counts as success.
    return applyByCommand(*this, tran, kActions, ErrorCode::ok);
}

ErrorCode WmDbManager::addDiscoveryInformation(const ApiDiscoveryData& data)
{
    return db::execRecord(statements(), QStringLiteral(
        "INSERT OR REPLACE INTO vms_mserver_discovery (server_id, url, ignore) VALUES (:id, :url, :ignore)"),
        data, Q_FUNC_INFO);
}

ErrorCode WmDbManager::removeDiscoveryInformation(const ApiDiscoveryData& data)
{
    // The ignore flag is left out of the match, so an entry is deleted by server and url whichever
    // flag it was stored with.
    return db::execRecord(statements(),
        QStringLiteral("DELETE FROM vms_mserver_discovery WHERE server_id = :id AND url = :url"), data, Q_FUNC_INFO);
}

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiDiscoveryDataList& entries)
{
    return db::fetchList<ApiDiscoveryData>(
        connection(), QStringLiteral("SELECT server_id as id, url, ignore from vms_mserver_discovery"), &entries, Q_FUNC_INFO);
}

// --- client information ------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiClientInfoData>& tran)
{
    // Every column is written, so a report replaces the columns it leaves empty as well.
    return db::execRecord(statements(), QStringLiteral(
        "INSERT OR REPLACE INTO vms_client_infos (guid, parent_guid, skin, systemInfo, cpuArchitecture, "
        "cpuModelName, phisicalMemory, openGLVersion, openGLVendor, openGLRenderer, full_version, systemRuntime) "
        "VALUES (:id, :parentId, :skin, :systemInfo, :cpuArchitecture, :cpuModelName, :phisicalMemory, "
        ":openGLVersion, :openGLVendor, :openGLRenderer, :fullVersion, :systemRuntime)"), tran.params, Q_FUNC_INFO);
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& clientId, ApiClientInfoDataList& clients)
{
    // The %1 in this text takes the whole clause that idFilterClause builds, while the %1 inside
    // its own argument stands for the id. A null id has to yield no filter, because the overload
    // below relies on that to list every client.
    const QString sql = QStringLiteral(
        "SELECT guid as id, parent_guid as parentId, skin, systemInfo, cpuArchitecture, cpuModelName, "
        "phisicalMemory, openGLVersion, openGLVendor, openGLRenderer, full_version as fullVersion, systemRuntime "
        "FROM vms_client_infos %1 ORDER BY guid").arg(idFilterClause("WHERE guid = %1", clientId));
    return db::fetchFiltered<ApiClientInfoData>(statements(), sql, clientId, &clients, Q_FUNC_INFO);
}

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiClientInfoDataList& clients)
{
    // The null id stands for "no filter", so both overloads share one statement text and one
    // column list.
    return doQueryNoLock(WmUuid(), clients);
}

// Appends to ids without clearing it, in no particular order; the pointer must not be null. The
// list is left untouched when the statement can't be prepared or executed.
ErrorCode WmDbManager::clientIdsStoredByNoLock(const WmUuid& userId, std::vector<WmUuid>* ids)
{
    // A client record's key is its kind followed by its id: the keys of the kind sort together.
    const QByteArray kind = stored::key('c', WmUuid()).left(1);
    // Selects by key range instead of by a function on the key. With kind "c" (0x63) the upper
    // bound is "d" (0x64): SQLite compares blobs byte by byte and sorts a prefix first, so a match
    // is any key that starts with 0x63 and has at least one more byte.
    QSqlQuery* query = statements().get(QStringLiteral("SELECT object_key FROM stored_by_user "
        "WHERE user_guid = :user AND object_key > :kind AND object_key < :next"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    // Bound as raw bytes, since in SQLite a blob never equals a text value.
    query->bindValue(QStringLiteral(":user"), userId.toRfc4122());
    query->bindValue(QStringLiteral(":kind"), kind);
    query->bindValue(QStringLiteral(":next"), QByteArray(1, char(kind.at(0) + 1)));
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    while (query->next())
    {
        const QByteArray key = query->value(0).toByteArray();
        // A whole key is the kind byte plus the raw id. A key of another length is skipped, as no
        // id could be read from it.
        if (key.size() == 1 + WmUuid::kSize)
            ids->push_back(WmUuid::fromRfc4122(key.mid(1)));
    }
    // The statement belongs to statements() and outlives this call, so its result set is closed
    // here rather than left open on the table.
    query->finish();
    return ErrorCode::ok;
}

} // namespace ec2
