// What each user's changes stored on this server (stored_by_user, with a running total per
// user in stored_by_user_total), and the bounds checked against it and against what is
// stored where a user's change is applied: parameters per resource, bytes per user who is
// not an administrator.
#include "db_manager.h"

#include "base/data_bounds.h"

#include "common/log/wm_log.h"

namespace ec2 {

namespace {

// The reason goes back to where the change entered; one line for the log.
void refuse(WmChangeAuthor* author, ApiCommand::Value command, const QString& reason)
{
    WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmDbManager: %1 of user %2 refused: %3")
        .arg(ApiCommand::toString(command), author->userId.toString(), reason));
    author->refusal = reason;
}

} // namespace

ErrorCode WmDbManager::addStoredTotalNoLock(const WmUuid& userId, qint64 delta)
{
    if (delta == 0)
        return ErrorCode::ok;
    QSqlQuery* update = statements().get(QStringLiteral(
        "UPDATE stored_by_user_total SET bytes = max(0, bytes + :delta) WHERE user_guid = :user"), Q_FUNC_INFO);
    if (!update)
        return ErrorCode::dbError;
    update->bindValue(QStringLiteral(":delta"), delta);
    update->bindValue(QStringLiteral(":user"), userId.toRfc4122());
    if (!db::exec(update, Q_FUNC_INFO))
        return ErrorCode::dbError;
    if (update->numRowsAffected() > 0 || delta < 0)
        return ErrorCode::ok;
    return db::execStatement(statements(), QStringLiteral(
        "INSERT INTO stored_by_user_total (user_guid, bytes) VALUES (:user, :bytes)"), Q_FUNC_INFO,
        std::make_pair(":user", QVariant(userId.toRfc4122())), std::make_pair(":bytes", QVariant(delta)));
}

ErrorCode WmDbManager::forgetStoredNoLock(const QByteArray& key)
{
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT user_guid, bytes FROM stored_by_user WHERE object_key = :key"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(QStringLiteral(":key"), key);
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    if (!query->next())
    {
        query->finish();
        return ErrorCode::ok;
    }
    const WmUuid userId = WmUuid::fromRfc4122(query->value(0).toByteArray());
    const qint64 bytes = query->value(1).toLongLong();
    query->finish();
    if (const ErrorCode result = addStoredTotalNoLock(userId, -bytes); result != ErrorCode::ok)
        return result;
    return db::execStatement(statements(), QStringLiteral("DELETE FROM stored_by_user WHERE object_key = :key"),
        Q_FUNC_INFO, std::make_pair(":key", QVariant(key)));
}

ErrorCode WmDbManager::forgetOwnedNoLock(const WmUuid& owner)
{
    const QVariant id(owner.toRfc4122());
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT user_guid, sum(bytes) FROM stored_by_user WHERE owner_guid = :owner GROUP BY user_guid"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(QStringLiteral(":owner"), id);
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    std::vector<std::pair<WmUuid, qint64>> owned;
    while (query->next())
        owned.emplace_back(WmUuid::fromRfc4122(query->value(0).toByteArray()), query->value(1).toLongLong());
    query->finish();
    for (const auto& [userId, bytes]: owned)
    {
        if (const ErrorCode result = addStoredTotalNoLock(userId, -bytes); result != ErrorCode::ok)
            return result;
    }
    // A removed user's account goes with it: what it stored stays, counted for nobody.
    for (const char* sql: {"DELETE FROM stored_by_user WHERE owner_guid = :owner",
        "DELETE FROM stored_by_user WHERE user_guid = :owner", "DELETE FROM stored_by_user_total WHERE user_guid = :owner"})
    {
        if (const ErrorCode result = db::execStatement(statements(), QLatin1String(sql), Q_FUNC_INFO,
                std::make_pair(":owner", id)); result != ErrorCode::ok)
        {
            return result;
        }
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::noteStoredNoLock(const WmStoredObject& object, const WmUuid& userId, qint64* growth)
{
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT user_guid, bytes FROM stored_by_user WHERE object_key = :key"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(QStringLiteral(":key"), object.key);
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    WmUuid previousUser;
    qint64 previousBytes = 0;
    if (query->next())
    {
        previousUser = WmUuid::fromRfc4122(query->value(0).toByteArray());
        previousBytes = query->value(1).toLongLong();
    }
    query->finish();
    if (!previousUser.isNull())
    {
        if (const ErrorCode result = addStoredTotalNoLock(previousUser, -previousBytes); result != ErrorCode::ok)
            return result;
    }
    if (const ErrorCode result = db::execStatement(statements(), QStringLiteral(
            "INSERT OR REPLACE INTO stored_by_user (object_key, owner_guid, user_guid, bytes) "
            "VALUES (:key, :owner, :user, :bytes)"), Q_FUNC_INFO,
            std::make_pair(":key", QVariant(object.key)),
            std::make_pair(":owner", object.owner.isNull() ? QVariant(QVariant::ByteArray) : QVariant(object.owner.toRfc4122())),
            std::make_pair(":user", QVariant(userId.toRfc4122())), std::make_pair(":bytes", QVariant(object.bytes)));
        result != ErrorCode::ok)
    {
        return result;
    }
    *growth += object.bytes - (previousUser == userId ? previousBytes : 0);
    return addStoredTotalNoLock(userId, object.bytes);
}

qint64 WmDbManager::storedByUserNoLock(const WmUuid& userId)
{
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT bytes FROM stored_by_user_total WHERE user_guid = :user"), Q_FUNC_INFO);
    if (!query)
        return -1;
    query->bindValue(QStringLiteral(":user"), userId.toRfc4122());
    if (!db::exec(query, Q_FUNC_INFO))
        return -1;
    const qint64 bytes = query->next() ? query->value(0).toLongLong() : 0;
    query->finish();
    return bytes;
}

ErrorCode WmDbManager::checkParamCountNoLock(const WmStoredObject& object, qint64 bound, bool* over)
{
    *over = false;
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT count(*), sum(name = :name) FROM vms_kvpair WHERE resource_guid = :resource"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    // The key holds the name's bytes after the kind letter and the id.
    query->bindValue(QStringLiteral(":name"), QString::fromUtf8(object.key.mid(1 + WmUuid::kSize)));
    query->bindValue(QStringLiteral(":resource"), object.owner.toRfc4122());
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    const bool read = query->next();
    const qint64 count = read ? query->value(0).toLongLong() : 0;
    const bool exists = read && query->value(1).toLongLong() > 0;
    query->finish();
    // A parameter that is there already may change; a new one must fit.
    *over = !exists && count + 1 > bound;
    return ErrorCode::ok;
}

ErrorCode WmDbManager::accountStoredNoLock(ApiCommand::Value command, const std::vector<WmStoredObject>& objects,
    WmChangeAuthor* author)
{
    const bool authored = author && !author->userId.isNull();
    const bool counted = authored && !author->isAdmin;
    const WmDataBounds bounds = authored ? WmDataBounds::current() : WmDataBounds();
    qint64 growth = 0;
    for (const WmStoredObject& object: objects)
    {
        ErrorCode result = ErrorCode::ok;
        switch (object.action)
        {
            case WmStoredObject::Action::remove:
                result = forgetStoredNoLock(object.key);
                break;
            case WmStoredObject::Action::removeOwned:
                result = forgetOwnedNoLock(object.owner);
                break;
            case WmStoredObject::Action::save:
                if (!authored)
                    break;
                if (object.isParameter)
                {
                    bool over = false;
                    if (const ErrorCode read = checkParamCountNoLock(object, bounds.maxParamsPerResource, &over);
                        read != ErrorCode::ok)
                    {
                        return read;
                    }
                    if (over)
                    {
                        refuse(author, command, QStringLiteral(
                            "resource %1 holds %2 parameters already, the most one resource may hold (%3)")
                            .arg(object.owner.toString()).arg(bounds.maxParamsPerResource).arg(params::maxParamsPerResource));
                        return ErrorCode::tooLarge;
                    }
                }
                if (counted)
                    result = noteStoredNoLock(object, author->userId, &growth);
                break;
        }
        if (result != ErrorCode::ok)
            return result;
    }
    if (!counted || growth <= 0)
        return ErrorCode::ok;
    const qint64 total = storedByUserNoLock(author->userId);
    if (total < 0)
        return ErrorCode::dbError;
    if (total <= bounds.maxUserStoredBytes)
        return ErrorCode::ok;
    refuse(author, command, QStringLiteral(
        "what this user stored on this server would grow to %1 bytes, over the %2 bytes a user who is not an "
        "administrator may store (%3)").arg(total).arg(bounds.maxUserStoredBytes).arg(params::maxUserStoredBytes));
    return ErrorCode::tooLarge;
}

} // namespace ec2
