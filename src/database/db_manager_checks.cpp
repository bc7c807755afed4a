// What every applied change must respect. The local update of the query processor, a
// transaction received from a peer and the start-up's own changes all reach the tables
// through executeTransactionNoLock, which runs these checks before the writer: a resource
// keeps its kind and never has the null id, a removal by kind removes only an object of
// that kind, and a user's name is not another user's. Resources and business rules share
// one space of ids (the transaction log keeps one row per id), so a rule is never saved or
// removed under a resource's id, nor a resource under a rule's: the log row of the one
// would take the other's place, and a server that joins later would never receive it.
// What contradicts a stored object is refused with ErrorCode::conflict, the null id with
// ErrorCode::ioError. A saveUser received from a peer, which its origin committed, is not
// refused over its name: the user's writer settles it alike on every server
// (db_manager_user_names.cpp).
#include "db_manager.h"

#include "db_query.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlQuery>

namespace ec2 {
namespace {

QString kindName(ApiOjectType kind)
{
    switch (kind)
    {
        case ApiOjectType::server: return QStringLiteral("server");
        case ApiOjectType::camera: return QStringLiteral("camera");
        case ApiOjectType::user: return QStringLiteral("user");
        case ApiOjectType::layout: return QStringLiteral("layout");
        case ApiOjectType::videowall: return QStringLiteral("video wall");
        case ApiOjectType::businessRule: return QStringLiteral("business rule");
        case ApiOjectType::storage: return QStringLiteral("storage");
        default: return QStringLiteral("resource");
    }
}

// One warning line per refused change: the command, the id and why.
ErrorCode refuse(ErrorCode code, ApiCommand::Value command, const WmUuid& id, const QString& reason)
{
    WM_WARNING(QStringLiteral("WmDbManager: %1 of %2 refused: %3")
        .arg(ApiCommand::toString(command), id.toString(), reason));
    return code;
}

} // namespace

bool WmDbManager::isBusinessRuleNoLock(const WmUuid& id)
{
    QSqlQuery* query = statements().get(QStringLiteral("SELECT 1 FROM vms_businessrule WHERE guid = :guid"),
        Q_FUNC_INFO);
    if (!query)
        return false;
    query->bindValue(QStringLiteral(":guid"), id.toRfc4122());
    const bool found = query->exec() && query->next();
    query->finish();
    return found;
}

ErrorCode WmDbManager::checkResourceSave(ApiCommand::Value command, const ApiResourceData& data, ApiOjectType kind)
{
    if (data.id.isNull())
        return refuse(ErrorCode::ioError, command, data.id, QStringLiteral("the null id names no resource"));
    bool hasRow = false;
    bool isBusinessRule = false;
    const ApiOjectType stored = lookUpSavedResourceNoLock(data.id, &hasRow, &isBusinessRule);
    // A generic save keeps the kind the resource has.
    const ApiOjectType saved = kind == ApiOjectType::resource ? stored : kind;
    if (isBusinessRule)
    {
        return refuse(ErrorCode::conflict, command, data.id,
            QStringLiteral("the id belongs to a business rule, not a %1").arg(kindName(saved)));
    }
    if (stored != ApiOjectType::notDefined && saved != stored)
    {
        return refuse(ErrorCode::conflict, command, data.id,
            QStringLiteral("the id belongs to a %1, not a %2").arg(kindName(stored), kindName(saved)));
    }
    const ApiOjectType typeKind = getTypeKindNoLock(data.typeId);
    if (saved != ApiOjectType::notDefined && typeKind != ApiOjectType::notDefined && typeKind != saved)
    {
        return refuse(ErrorCode::conflict, command, data.id,
            QStringLiteral("a %1 cannot take the type of a %2").arg(kindName(saved), kindName(typeKind)));
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::checkRuleSave(ApiCommand::Value command, const WmUuid& id)
{
    if (id.isNull())
        return refuse(ErrorCode::ioError, command, id, QStringLiteral("the null id names no business rule"));
    bool hasRow = false;
    const ApiOjectType stored = getStoredKindNoLock(id, &hasRow);
    if (!hasRow)
        return ErrorCode::ok;
    return refuse(ErrorCode::conflict, command, id,
        QStringLiteral("the id belongs to a %1, not a business rule").arg(kindName(stored)));
}

ErrorCode WmDbManager::checkRemoval(ApiCommand::Value command, const WmUuid& id)
{
    const ApiOjectType kind = removalKind(command);
    // Server attributes are no object of their own: their removal is not checked.
    if (kind == ApiOjectType::notDefined)
        return ErrorCode::ok;
    if (id.isNull())
        return refuse(ErrorCode::ioError, command, id, QStringLiteral("the null id names no object"));
    if (kind == ApiOjectType::businessRule)
        return checkRuleSave(command, id);
    bool hasRow = false;
    const ApiOjectType stored = getStoredKindNoLock(id, &hasRow);
    if (!hasRow && isBusinessRuleNoLock(id))
    {
        return refuse(ErrorCode::conflict, command, id,
            QStringLiteral("the id belongs to a business rule, not a %1").arg(kindName(kind)));
    }
    if (kind == ApiOjectType::resource)
        return ErrorCode::ok; // the removal looks the kind up itself
    if (stored != ApiOjectType::notDefined && stored != kind)
    {
        return refuse(ErrorCode::conflict, command, id,
            QStringLiteral("the id belongs to a %1, not a %2").arg(kindName(stored), kindName(kind)));
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::checkGenericUserSave(const ApiResourceData& data)
{
    if (getStoredKindNoLock(data.id) != ApiOjectType::user)
        return ErrorCode::ok;
    QString stored;
    if (const ErrorCode result = readStoredName(data.id, &stored); result != ErrorCode::ok)
        return result;
    if (stored == data.name)
        return ErrorCode::ok;
    return refuse(ErrorCode::conflict, ApiCommand::saveResource, data.id,
        QStringLiteral("a user's name changes through saveUser only"));
}

ErrorCode WmDbManager::checkUserName(const ApiUserData& user)
{
    if (user.name.isEmpty())
        return ErrorCode::ok; // no login goes by the empty name
    const qint32 internalId = getResourceInternalId(user.id);
    if (internalId != 0)
    {
        // A user that keeps its own name takes nothing, even where an older database
        // holds another user of that name.
        QSqlQuery* query = statements().get(QStringLiteral("SELECT name FROM vms_resource WHERE id = ?"), Q_FUNC_INFO);
        if (!query)
            return ErrorCode::dbError;
        query->bindValue(0, internalId);
        if (!db::exec(query, Q_FUNC_INFO))
            return ErrorCode::dbError;
        const bool keepsName = query->next() && query->value(0).toString() == user.name;
        query->finish();
        if (keepsName)
            return ErrorCode::ok;
    }
    return checkExistingUser(user.name, internalId);
}

} // namespace ec2
