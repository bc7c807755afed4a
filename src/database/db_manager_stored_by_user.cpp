// What each user holds on this server (stored_by_user: one row per held object with its
// holder and size; stored_by_user_total: a running total per holder), and the bounds
// checked against it and against what is stored where a user's change is applied:
// parameters per resource, bytes per user who is not an administrator.
//
// Who holds an object: what a user who is not an administrator saves here, that user;
// otherwise the user the data names (a user's own record, a layout whose parent is a
// user); otherwise an administrator's save here leaves it held by no one, and a peer's
// change or this server's own leaves it with whoever holds it here already. A removal
// takes an object off its holder once the writer has removed it, and a removed user
// holds nothing any more. Every change (made here or received) keeps the account in its
// own database transaction, with a few statements by key: one read when no one holds the
// object, and a row and a total written when someone does.
#include "db_manager.h"

#include "db_query.h"

#include "base/data_bounds.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlQuery>

#include <optional>

namespace ec2 {

namespace {

// The reason goes back to where the change entered; one line for the log.
void refuse(WmChangeAuthor* author, ApiCommand::Value command, const QString& reason)
{
    WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmDbManager: %1 of user %2 refused: %3")
        .arg(ApiCommand::toString(command), author->userId.toString(), reason));
    author->refusal = reason;
}

QVariant idValue(const WmUuid& id)
{
    return id.isNull() ? QVariant(QVariant::ByteArray) : QVariant(id.toRfc4122());
}

// Runs the cached select of `sql` with the (placeholder, value) pairs bound and hands its
// first row to `read` (null when there is none); dbError when it fails.
template<class Read, class... Extra>
ErrorCode readFirstRow(WmSqlStatementCache& statements, const QString& sql, const char* operation, Read&& read,
    const Extra&... extra)
{
    QSqlQuery* query = statements.get(sql, operation);
    if (!query)
        return ErrorCode::dbError;
    (query->bindValue(QLatin1String(extra.first), extra.second), ...);
    if (!db::exec(query, operation))
        return ErrorCode::dbError;
    read(query->next() ? query : nullptr);
    query->finish();
    return ErrorCode::ok;
}

} // namespace

// What the account holds for one key.
struct WmDbManager::StoredRow
{
    bool exists = false;
    WmUuid holder;
    qint64 bytes = 0;
};

ErrorCode WmDbManager::readStoredRowNoLock(const QByteArray& key, StoredRow* row)
{
    // Every change reads it: a statement kept compiled, read without QtSql.
    *row = StoredRow();
    WmSqliteStatement* query =
        statements().raw("SELECT user_guid, bytes FROM stored_by_user WHERE object_key = ?", Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bind(1, key);
    bool failed = false;
    if (query->next(Q_FUNC_INFO, &failed))
    {
        row->exists = true;
        row->holder = query->uuid(0);
        row->bytes = query->int64(1);
    }
    query->done();
    return failed ? ErrorCode::dbError : ErrorCode::ok;
}

ErrorCode WmDbManager::addStoredTotalNoLock(const WmUuid& userId, qint64 delta)
{
    if (delta == 0)
        return ErrorCode::ok;
    return db::execStatement(statements(), QStringLiteral(
        "INSERT INTO stored_by_user_total (user_guid, bytes) VALUES (:user, max(0, :delta)) "
        "ON CONFLICT (user_guid) DO UPDATE SET bytes = max(0, bytes + :delta)"), Q_FUNC_INFO,
        std::make_pair(":user", QVariant(userId.toRfc4122())), std::make_pair(":delta", QVariant(delta)));
}

ErrorCode WmDbManager::forgetStoredNoLock(const QByteArray& key, const StoredRow& row)
{
    if (!row.exists)
        return ErrorCode::ok;
    if (const ErrorCode result = addStoredTotalNoLock(row.holder, -row.bytes); result != ErrorCode::ok)
        return result;
    return db::execStatement(statements(), QStringLiteral("DELETE FROM stored_by_user WHERE object_key = :key"),
        Q_FUNC_INFO, std::make_pair(":key", QVariant(key)));
}

ErrorCode WmDbManager::holdsAnythingNoLock(const WmUuid& userId, bool* holds)
{
    return readFirstRow(statements(), QStringLiteral("SELECT 1 FROM stored_by_user_total WHERE user_guid = :user"),
        Q_FUNC_INFO, [holds](QSqlQuery* found) { *holds = found != nullptr; },
        std::make_pair(":user", QVariant(userId.toRfc4122())));
}

ErrorCode WmDbManager::forgetHoldingsNoLock(const WmUuid& userId)
{
    // What a removed user held stays where it is, held by no one.
    for (const char* sql: {"DELETE FROM stored_by_user WHERE user_guid = :user",
        "DELETE FROM stored_by_user_total WHERE user_guid = :user"})
    {
        if (const ErrorCode result = db::execStatement(statements(), QLatin1String(sql), Q_FUNC_INFO,
                std::make_pair(":user", QVariant(userId.toRfc4122())));
            result != ErrorCode::ok)
        {
            return result;
        }
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::holdStoredNoLock(const WmStoredObject& object, const WmUuid& holder, const StoredRow& row)
{
    if (holder.isNull())
        return forgetStoredNoLock(object.key, row);
    if (row.exists && row.holder == holder && row.bytes == object.bytes)
        return ErrorCode::ok;
    if (const ErrorCode result = db::execStatement(statements(), QStringLiteral(
            "INSERT OR REPLACE INTO stored_by_user (object_key, owner_guid, user_guid, bytes) "
            "VALUES (:key, :owner, :user, :bytes)"), Q_FUNC_INFO,
            std::make_pair(":key", QVariant(object.key)), std::make_pair(":owner", idValue(object.owner)),
            std::make_pair(":user", QVariant(holder.toRfc4122())), std::make_pair(":bytes", QVariant(object.bytes)));
        result != ErrorCode::ok)
    {
        return result;
    }
    if (row.exists && row.holder == holder)
        return addStoredTotalNoLock(holder, object.bytes - row.bytes);
    if (row.exists)
    {
        if (const ErrorCode result = addStoredTotalNoLock(row.holder, -row.bytes); result != ErrorCode::ok)
            return result;
    }
    return addStoredTotalNoLock(holder, object.bytes);
}

ErrorCode WmDbManager::dataHolderNoLock(const WmStoredObject& object, WmUuid* holder)
{
    *holder = WmUuid();
    switch (object.dataHolder)
    {
        case WmStoredObject::DataHolder::none:
            return ErrorCode::ok;
        case WmStoredObject::DataHolder::itself:
            *holder = object.owner;
            return ErrorCode::ok;
        case WmStoredObject::DataHolder::userOrUsersPart:
            break;
    }
    // Read after the writer: the resource as it is now stored.
    return readFirstRow(statements(), QStringLiteral(
        "SELECT CASE "
        "WHEN EXISTS (SELECT 1 FROM vms_userprofile WHERE resource_ptr_id = r.id) THEN r.guid "
        "WHEN EXISTS (SELECT 1 FROM vms_layout WHERE resource_ptr_id = r.id) THEN "
        "(SELECT u.guid FROM vms_resource u JOIN vms_userprofile p on p.resource_ptr_id = u.id "
        "WHERE u.guid = r.parent_guid) "
        "END FROM vms_resource r WHERE r.guid = :id"), Q_FUNC_INFO,
        [holder](QSqlQuery* found)
        {
            if (found && !found->isNull(0))
                *holder = WmUuid::fromRfc4122(found->value(0).toByteArray());
        },
        std::make_pair(":id", QVariant(object.owner.toRfc4122())));
}

ErrorCode WmDbManager::isGoneNoLock(const WmStoredObject& object, bool* gone)
{
    const auto none = [gone](QSqlQuery* found) { *gone = found == nullptr; };
    if (object.key.startsWith(stored::kHistoryKind))
    {
        // The key holds the camera's physical id, "/" and the moment.
        const QByteArray entry = object.key.mid(1 + WmUuid::kSize);
        const int slash = entry.lastIndexOf('/');
        return readFirstRow(statements(), QStringLiteral(
            "SELECT 1 FROM vms_cameraserveritem WHERE physical_id = :camera AND timestamp = :timestamp"), Q_FUNC_INFO,
            none, std::make_pair(":camera", QVariant(QString::fromUtf8(entry.left(slash)))),
            std::make_pair(":timestamp", QVariant(entry.mid(slash + 1).toLongLong())));
    }
    return readFirstRow(statements(), QStringLiteral(
        "SELECT 1 WHERE EXISTS (SELECT 1 FROM vms_resource WHERE guid = :id) "
        "OR EXISTS (SELECT 1 FROM vms_businessrule WHERE guid = :id)"), Q_FUNC_INFO,
        none, std::make_pair(":id", QVariant(object.owner.toRfc4122())));
}

ErrorCode WmDbManager::accountRemovalNoLock(const WmStoredObject& object)
{
    StoredRow row;
    if (const ErrorCode result = readStoredRowNoLock(object.key, &row); result != ErrorCode::ok)
        return result;
    // Only a user holds anything: a removal by id may be the removal of one.
    bool holds = false;
    if (object.key.startsWith(stored::kResourceKind))
    {
        if (const ErrorCode result = holdsAnythingNoLock(object.owner, &holds); result != ErrorCode::ok)
            return result;
    }
    if (!row.exists && !holds)
        return ErrorCode::ok; // nothing to take off anyone
    if (object.action == WmStoredObject::Action::removeIfGone)
    {
        bool gone = false;
        if (const ErrorCode result = isGoneNoLock(object, &gone); result != ErrorCode::ok || !gone)
            return result;
    }
    if (const ErrorCode result = forgetStoredNoLock(object.key, row); result != ErrorCode::ok)
        return result;
    return holds ? forgetHoldingsNoLock(object.owner) : ErrorCode::ok;
}

ErrorCode WmDbManager::accountSaveNoLock(const WmStoredObject& object, const WmChangeAuthor* author, qint64* growth)
{
    const bool bounded = author && !author->userId.isNull() && !author->isAdmin;
    WmUuid holder;
    if (bounded)
        holder = author->userId; // what a plain user stores here, it pays for
    else if (const ErrorCode result = dataHolderNoLock(object, &holder); result != ErrorCode::ok)
        return result;
    StoredRow row;
    if (const ErrorCode result = readStoredRowNoLock(object.key, &row); result != ErrorCode::ok)
        return result;
    // An administrator's save takes the charge off whoever held it; a peer's or this
    // server's own leaves it with them.
    const bool administrator = author && !author->userId.isNull();
    if (holder.isNull() && !administrator)
        holder = row.holder;
    if (bounded)
        *growth += object.bytes - (row.exists && row.holder == holder ? row.bytes : 0);
    return holdStoredNoLock(object, holder, row);
}

qint64 WmDbManager::storedByUserNoLock(const WmUuid& userId)
{
    qint64 bytes = 0;
    const ErrorCode result = readFirstRow(statements(), QStringLiteral(
        "SELECT bytes FROM stored_by_user_total WHERE user_guid = :user"), Q_FUNC_INFO,
        [&bytes](QSqlQuery* found) { bytes = found ? found->value(0).toLongLong() : 0; },
        std::make_pair(":user", QVariant(userId.toRfc4122())));
    return result == ErrorCode::ok ? bytes : -1;
}

ErrorCode WmDbManager::checkParamCountNoLock(const WmStoredObject& object, qint64 bound, bool* over)
{
    qint64 count = 0;
    bool exists = false;
    // The key holds the name's bytes after the kind letter and the id.
    const ErrorCode result = readFirstRow(statements(), QStringLiteral(
        "SELECT count(*), sum(name = :name) FROM vms_kvpair WHERE resource_guid = :resource"), Q_FUNC_INFO,
        [&](QSqlQuery* found)
        {
            count = found ? found->value(0).toLongLong() : 0;
            exists = found && found->value(1).toLongLong() > 0;
        },
        std::make_pair(":name", QVariant(QString::fromUtf8(object.key.mid(1 + WmUuid::kSize)))),
        std::make_pair(":resource", QVariant(object.owner.toRfc4122())));
    // A parameter that is there already may change; a new one must fit.
    *over = result == ErrorCode::ok && !exists && count + 1 > bound;
    return result;
}

ErrorCode WmDbManager::checkParamCountsNoLock(ApiCommand::Value command, const std::vector<WmStoredObject>& objects,
    WmChangeAuthor* author)
{
    // Read once a parameter is saved: most changes save none, and the settings cost a lookup each.
    std::optional<WmDataBounds> read;
    for (const WmStoredObject& object: objects)
    {
        if (!object.isParameter || object.action != WmStoredObject::Action::save)
            continue;
        if (!read)
            read = WmDataBounds::current();
        const WmDataBounds& bounds = *read;
        bool over = false;
        if (const ErrorCode result = checkParamCountNoLock(object, bounds.maxParamsPerResource, &over);
            result != ErrorCode::ok)
        {
            return result;
        }
        if (over && !m_applyingJournal)
        {
            refuse(author, command, QStringLiteral(
                "resource %1 holds %2 parameters already, the most one resource may hold (%3)")
                .arg(object.owner.toString()).arg(bounds.maxParamsPerResource).arg(params::maxParamsPerResource));
            return ErrorCode::tooLarge;
        }
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::accountStoredNoLock(ApiCommand::Value command, const std::vector<WmStoredObject>& objects,
    WmChangeAuthor* author)
{
    qint64 growth = 0;
    for (const WmStoredObject& object: objects)
    {
        const ErrorCode result = object.action == WmStoredObject::Action::save
            ? accountSaveNoLock(object, author, &growth) : accountRemovalNoLock(object);
        if (result != ErrorCode::ok)
            return result;
    }
    if (growth <= 0)
        return ErrorCode::ok; // only a plain user's own change grows what it is refused for
    const qint64 total = storedByUserNoLock(author->userId);
    if (total < 0)
        return ErrorCode::dbError;
    const WmDataBounds bounds = WmDataBounds::current();
    if (total <= bounds.maxUserStoredBytes || m_applyingJournal)
        return ErrorCode::ok;
    refuse(author, command, QStringLiteral(
        "what this user stored on this server would grow to %1 bytes, over the %2 bytes a user who is not an "
        "administrator may store (%3)").arg(total).arg(bounds.maxUserStoredBytes).arg(params::maxUserStoredBytes));
    return ErrorCode::tooLarge;
}

bool WmDbManager::recountStoredByUser()
{
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("WmDbManager: counting what each user holds"));
    // Another server's account (a restored image) or one of earlier rules: only the data counts.
    for (const char* sql: {"DELETE FROM stored_by_user", "DELETE FROM stored_by_user_total"})
    {
        if (db::execStatement(statements(), QLatin1String(sql), Q_FUNC_INFO) != ErrorCode::ok)
            return false;
    }
    ApiUserDataList users;
    ApiLayoutDataList layouts;
    if (doQueryNoLock(WmUuid(), users) != ErrorCode::ok || doQueryNoLock(nullptr, layouts) != ErrorCode::ok)
        return false;
    std::vector<WmStoredObject> objects;
    for (const ApiUserData& user: users)
        stored::collect(ApiCommand::saveUser, user, &objects);
    for (const ApiLayoutData& layout: layouts)
        stored::collect(ApiCommand::saveLayout, layout, &objects);
    for (const WmStoredObject& object: objects)
    {
        WmUuid holder;
        if (dataHolderNoLock(object, &holder) != ErrorCode::ok)
            return false;
        if (!holder.isNull() && holdStoredNoLock(object, holder, StoredRow()) != ErrorCode::ok)
            return false;
    }
    return true;
}

} // namespace ec2
