// Object kinds: what kind an id names, what an object owns, and the removal of one object
// by its kind. A removal takes only the object's own rows; the query processor removes
// what it owns first, each as a transaction of its own.
#include "db_manager.h"

#include "db_query.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlQuery>

namespace ec2 {
namespace {

// Resource-type names of the kinds; compared exactly.
struct KindName
{
    const char* name;
    ApiOjectType type;
};

const KindName kKindNames[] = {
    {"Camera", ApiOjectType::camera},
    {"Storage", ApiOjectType::storage},
    {"Server", ApiOjectType::server},
    {"User", ApiOjectType::user},
    {"Layout", ApiOjectType::layout},
    {"Videowall", ApiOjectType::videowall},
};

// The object kind each removal command names; every other command looks the kind up.
struct RemovalCommand
{
    ApiCommand::Value command;
    ApiOjectType type;
};

const RemovalCommand kRemovalCommands[] = {
    {ApiCommand::removeCamera, ApiOjectType::camera},
    {ApiCommand::removeStreamHub, ApiOjectType::server},
    {ApiCommand::removeStorage, ApiOjectType::storage},
    {ApiCommand::removeUser, ApiOjectType::user},
    {ApiCommand::removeLayout, ApiOjectType::layout},
    {ApiCommand::removeVideowall, ApiOjectType::videowall},
    {ApiCommand::removeBusinessRule, ApiOjectType::businessRule},
};

// What an object owns, by the owner's kind: rows of (kind, id).
struct NestedQuery
{
    ApiOjectType owner;
    const char* sql;
};

const NestedQuery kNestedQueries[] = {
    {ApiOjectType::server,
        "SELECT :cameraObjType, r.guid FROM vms_camera c JOIN vms_resource r on r.id = c.resource_ptr_id "
        "WHERE r.parent_guid = :guid "
        "UNION ALL "
        "SELECT :storageObjType, r.guid FROM vms_storage s JOIN vms_resource r on r.id = s.resource_ptr_id "
        "WHERE r.parent_guid = :guid"},
    {ApiOjectType::user,
        "SELECT :objType, r.guid FROM vms_resource r, vms_layout "
        "WHERE r.parent_guid = :guid AND r.id = vms_layout.resource_ptr_id"},
};

// The kind a resource-type name stands for; exact comparison.
ApiOjectType kindOfTypeName(const QString& name)
{
    for (const KindName& kind: kKindNames)
    {
        if (name == QLatin1String(kind.name))
            return kind.type;
    }
    return ApiOjectType::notDefined;
}

// Appends one (kind, id) per row of an executed query.
void appendObjectInfos(QSqlQuery* query, ApiObjectInfoList* list)
{
    while (query->next())
        list->emplace_back(ApiOjectType(query->value(0).toInt()), WmUuid::fromRfc4122(query->value(1).toByteArray()));
}

} // namespace

ApiOjectType WmDbManager::getObjectTypeNoLock(const WmUuid& id, bool* stored)
{
    if (stored)
        *stored = false;
    // Unreported on failure: an unknown kind removes nothing.
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT CASE WHEN c.resource_ptr_id IS NOT NULL THEN 'Camera' ELSE rt.name END as name "
        "FROM vms_resource r "
        "LEFT JOIN vms_resourcetype rt on rt.guid = r.xtype_guid "
        "LEFT JOIN vms_camera c on c.resource_ptr_id = r.id "
        "WHERE r.guid = :guid"), Q_FUNC_INFO);
    if (!query)
        return ApiOjectType::notDefined;
    query->bindValue(QStringLiteral(":guid"), id.toRfc4122());
    const bool found = query->exec() && query->next();
    const QString name = found ? query->value(0).toString() : QString();
    query->finish();
    if (stored)
        *stored = found;
    return kindOfTypeName(name);
}

ApiOjectType WmDbManager::getTypeKindNoLock(const WmUuid& typeId)
{
    if (typeId.isNull())
        return ApiOjectType::notDefined;
    {
        std::lock_guard<std::mutex> lock(m_typeKindsMutex);
        if (const auto known = m_typeKinds.constFind(typeId); known != m_typeKinds.cend())
            return *known;
    }
    QSqlQuery* query = statements().get(QStringLiteral("SELECT name FROM vms_resourcetype WHERE guid = :guid"),
        Q_FUNC_INFO);
    if (!query)
        return ApiOjectType::notDefined;
    query->bindValue(QStringLiteral(":guid"), typeId.toRfc4122());
    const bool stored = query->exec() && query->next();
    const QString name = stored ? query->value(0).toString() : QString();
    query->finish();
    const ApiOjectType kind = kindOfTypeName(name);
    // Only the stored types are remembered: the ids a peer or client names are not.
    if (stored)
    {
        std::lock_guard<std::mutex> lock(m_typeKindsMutex);
        m_typeKinds.insert(typeId, kind);
    }
    return kind;
}

ApiOjectType WmDbManager::getStoredKindNoLock(const WmUuid& id, bool* hasRow)
{
    bool stored = false;
    const ApiOjectType typeKind = getObjectTypeNoLock(id, &stored);
    if (hasRow)
        *hasRow = stored;
    if (typeKind != ApiOjectType::notDefined || !stored)
        return typeKind;
    return getKindByOwnRowNoLock(id);
}

ApiOjectType WmDbManager::lookUpSavedResourceNoLock(const WmUuid& id, bool* hasRow, bool* isBusinessRule)
{
    // One statement for what the save's check and its write need: the base row (its
    // internal id, remembered for the write), the kind as getObjectTypeNoLock tells it, and,
    // for an id without one, whether a business rule has it.
    *hasRow = false;
    *isBusinessRule = false;
    m_lookedUpRow = LookedUpRow();
    WmSqliteStatement* query = statements().raw(
        "SELECT r.id, CASE WHEN c.resource_ptr_id IS NOT NULL THEN 'Camera' ELSE rt.name END, "
        "r.id IS NULL AND EXISTS (SELECT 1 FROM vms_businessrule WHERE guid = :guid) "
        "FROM (SELECT :guid AS guid) k "
        "LEFT JOIN vms_resource r on r.guid = k.guid "
        "LEFT JOIN vms_resourcetype rt on rt.guid = r.xtype_guid "
        "LEFT JOIN vms_camera c on c.resource_ptr_id = r.id", Q_FUNC_INFO);
    if (!query)
        return ApiOjectType::notDefined;
    query->bind(query->parameterIndex(":guid"), id);
    ApiOjectType typeKind = ApiOjectType::notDefined;
    if (query->next(Q_FUNC_INFO))
    {
        *hasRow = !query->isNull(0);
        *isBusinessRule = query->int64(2) != 0;
        typeKind = kindOfTypeName(query->text(1));
        m_lookedUpRow = LookedUpRow{id, qint32(query->int64(0)), true};
    }
    query->done();
    if (typeKind != ApiOjectType::notDefined || !*hasRow)
        return typeKind;
    return getKindByOwnRowNoLock(id);
}

ApiOjectType WmDbManager::getKindByOwnRowNoLock(const WmUuid& id)
{
    // A type of no known kind (or none): the kind's own row tells, so that a resource
    // whose type was blanked is still what it is.
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT CASE "
        "WHEN EXISTS (SELECT 1 FROM vms_userprofile WHERE user_id = r.id) "
        "OR EXISTS (SELECT 1 FROM auth_user WHERE id = r.id) THEN :user "
        "WHEN EXISTS (SELECT 1 FROM vms_server WHERE resource_ptr_id = r.id) THEN :server "
        "WHEN EXISTS (SELECT 1 FROM vms_storage WHERE resource_ptr_id = r.id) THEN :storage "
        "WHEN EXISTS (SELECT 1 FROM vms_layout WHERE resource_ptr_id = r.id) THEN :layout "
        "WHEN EXISTS (SELECT 1 FROM vms_videowall WHERE resource_ptr_id = r.id) THEN :videowall "
        "ELSE 0 END "
        "FROM vms_resource r WHERE r.guid = :guid"), Q_FUNC_INFO);
    if (!query)
        return ApiOjectType::notDefined;
    for (const auto& [name, kind]: {std::pair{":user", ApiOjectType::user}, std::pair{":server", ApiOjectType::server},
             std::pair{":storage", ApiOjectType::storage}, std::pair{":layout", ApiOjectType::layout},
             std::pair{":videowall", ApiOjectType::videowall}})
    {
        query->bindValue(QLatin1String(name), qint32(kind));
    }
    query->bindValue(QStringLiteral(":guid"), id.toRfc4122());
    const qint32 kind = query->exec() && query->next() ? query->value(0).toInt() : 0;
    query->finish();
    return ApiOjectType(kind);
}

ApiOjectType WmDbManager::removalKind(ApiCommand::Value command)
{
    if (command == stored::kRemoveServerUserAttributes)
        return ApiOjectType::notDefined; // attributes are no object of their own
    for (const RemovalCommand& removal: kRemovalCommands)
    {
        if (removal.command == command)
            return removal.type;
    }
    return ApiOjectType::resource;
}

ApiObjectInfoList WmDbManager::getNestedObjectsNoLock(const ApiObjectInfo& parent)
{
    ApiObjectInfoList result;
    for (const NestedQuery& nested: kNestedQueries)
    {
        if (nested.owner != parent.type)
            continue;
        QSqlQuery query(connection());
        const QString sql = QLatin1String(nested.sql);
        if (!db::prepare(&query, sql, Q_FUNC_INFO))
            return result;
        // The kinds of the rows are bound, each where its statement names it.
        for (const auto& [name, type]: {std::pair{"cameraObjType", ApiOjectType::camera},
                 std::pair{"storageObjType", ApiOjectType::storage}, std::pair{"objType", ApiOjectType::layout}})
        {
            if (WmSql::hasPlaceholder(sql, name))
                query.bindValue(QLatin1Char(':') + QLatin1String(name), qint32(type));
        }
        query.bindValue(QStringLiteral(":guid"), parent.id.toRfc4122());
        if (db::exec(&query, Q_FUNC_INFO))
            appendObjectInfos(&query, &result);
        return result;
    }
    return result;
}

ApiObjectInfoList WmDbManager::getObjectsNoLock(ApiOjectType type)
{
    ApiObjectInfoList result;
    if (type != ApiOjectType::businessRule)
        return result;
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("SELECT :objType, guid from vms_businessrule"), Q_FUNC_INFO))
        return result;
    query.bindValue(QStringLiteral(":objType"), qint32(type));
    if (db::exec(&query, Q_FUNC_INFO))
        appendObjectInfos(&query, &result);
    return result;
}

ErrorCode WmDbManager::removeObject(const ApiObjectInfo& object)
{
    struct Removal
    {
        ApiOjectType type;
        ErrorCode (WmDbManager::*remove)(const WmUuid&);
    };
    static const Removal kRemovals[] = {
        {ApiOjectType::server, &WmDbManager::removeServer},
        {ApiOjectType::camera, &WmDbManager::removeCamera},
        {ApiOjectType::user, &WmDbManager::removeUser},
        {ApiOjectType::layout, &WmDbManager::removeLayout},
        {ApiOjectType::videowall, &WmDbManager::removeVideowall},
        {ApiOjectType::businessRule, &WmDbManager::removeBusinessRule},
        {ApiOjectType::storage, &WmDbManager::removeStorage},
    };

    switch (object.type)
    {
        case ApiOjectType::notDefined:
            return ErrorCode::ok;
        case ApiOjectType::resource:
        {
            const ApiOjectType kind = getObjectTypeNoLock(object.id);
            // A resource of no known kind is removed by nothing.
            return kind == ApiOjectType::notDefined ? ErrorCode::ok : removeObject(ApiObjectInfo(kind, object.id));
        }
        default:
            break;
    }
    for (const Removal& removal: kRemovals)
    {
        if (removal.type == object.type)
            return (this->*removal.remove)(object.id);
    }
    WM_WARNING(QStringLiteral("Remove operation is not implemented for object type %1").arg(qint32(object.type)));
    return ErrorCode::unsupported;
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiIdData>& tran)
{
    if (tran.command == stored::kRemoveServerUserAttributes)
        return removeStreamHubUserAttributes(tran.params.id);
    return removeObject(ApiObjectInfo(removalKind(tran.command), tran.params.id));
}

ErrorCode WmDbManager::deleteCameraServerItemTable(qint32)
{
    return ErrorCode::ok;
}

} // namespace ec2
