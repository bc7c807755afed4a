// Users (auth_user, vms_userprofile), resource parameters (vms_kvpair) and resource
// statuses (vms_resource_status).
#include "db_manager.h"

#include "db_query.h"

#include "common/log/wm_log.h"
#include "common/resource/wm_user_resource.h"
#include "common/sql/wm_sql.h"

#include <QtCore/QReadWriteLock>
#include <QtSql/QSqlQuery>

#include <limits>

namespace ec2 {
namespace {

const char* const kParamErrorFormat = "DB error at %1: %2";
// What a parameter record holds besides the characters of its name and value.
constexpr qint64 kParamRecordBytes = 64;

// A filter value as an id: a WmUuid, a QUuid, its text or its 16 bytes; else null.
WmUuid filterId(const QVariant& value)
{
    if (!value.isValid())
        return WmUuid();
    if (value.canConvert<WmUuid>() && value.userType() == qMetaTypeId<WmUuid>())
        return value.value<WmUuid>();
    if (value.userType() == QMetaType::QUuid)
        return WmUuid(value.toUuid());
    if (value.userType() == QMetaType::QByteArray && value.toByteArray().size() == WmUuid::kSize)
        return WmUuid::fromRfc4122(value.toByteArray());
    return WmUuid::fromString(value.toString());
}

// Users with their account and profile rows, the columns named after the record's
// fields; a condition and the order follow. The CROSS JOIN makes SQLite walk the few
// users and find their base rows by key, where it would otherwise scan every resource
// (all the cameras) under the database lock, on every authenticated request.
QString userSelect()
{
    return QStringLiteral(
        "SELECT r.guid as id, r.guid, r.xtype_guid as typeId, r.parent_guid as parentId, r.name, r.url, "
        "u.is_superuser as isAdmin, u.email, p.digest, p.crypt_sha512_hash as cryptSha512Hash, p.realm, "
        "u.password as hash, p.rights as permissions, p.is_ldap as isLdap, p.is_enabled as isEnabled "
        "FROM auth_user u "
        "CROSS JOIN vms_resource r on r.id = u.id "
        "JOIN vms_userprofile p on p.user_id = u.id ");
}

// The account row as a new account (no password) and a save with a password write it.
QString accountInsert(const char* verb, const char* password)
{
    return QStringLiteral("%1 INTO auth_user (id, username, is_superuser, email, password, is_staff, is_active, "
        "last_login, date_joined, first_name, last_name) "
        "VALUES (:internalId, :name, :isAdmin, :email, %2, 1, 1, '', '', '', '')")
        .arg(QLatin1String(verb), QLatin1String(password));
}

} // namespace

// --- users -------------------------------------------------------------------------------

ErrorCode WmDbManager::saveUser(const ApiUserData& data)
{
    return saveResourceKind(data, &WmDbManager::insertOrReplaceUser);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiUserData>& tran)
{
    ApiUserData data = tran.params;
    if (const ErrorCode result = settleUserName(tran, &data.name); result != ErrorCode::ok)
        return result;
    return saveUser(data);
}

ErrorCode WmDbManager::insertOrReplaceUser(const ApiUserData& data, qint32 internalId)
{
    markCredentialsChanged(); // whoever writes it: logins must read it anew
    const std::pair<const char*, qint32> internal{":internalId", internalId};

    // The account row. An empty hash keeps the stored password; the update goes by the
    // row's internal id, never by name: names are not unique. A new user saved without a
    // hash gets an account without a password (logins by digest only), so that it is not
    // saved and then never read.
    if (data.hash.isEmpty())
    {
        const ErrorCode made =
            db::execRecord(statements(), accountInsert("INSERT OR IGNORE", "''"), data, Q_FUNC_INFO, internal);
        if (made != ErrorCode::ok)
            return made;
    }
    const ErrorCode account = data.hash.isEmpty()
        ? db::execRecord(statements(), QStringLiteral(
            "UPDATE auth_user SET is_superuser = :isAdmin, email = :email WHERE id = :internalId"),
            data, Q_FUNC_INFO, internal)
        : db::execRecord(statements(), accountInsert("INSERT OR REPLACE", ":hash"), data, Q_FUNC_INFO, internal);
    if (account != ErrorCode::ok)
        return account;

    // The profile row. A non-LDAP save without a digest keeps the stored digest and crypt form.
    ApiUserData profile = data;
    if (data.digest.isEmpty() && !data.isLdap)
    {
        QSqlQuery stored(connection());
        if (!db::prepare(&stored, QStringLiteral(
                "SELECT digest, crypt_sha512_hash FROM vms_userprofile WHERE user_id = ?"), Q_FUNC_INFO))
        {
            return ErrorCode::dbError;
        }
        stored.addBindValue(internalId);
        if (!db::exec(&stored, Q_FUNC_INFO))
            return ErrorCode::dbError;
        if (stored.next())
        {
            profile.digest = stored.value(0).toByteArray();
            profile.cryptSha512Hash = stored.value(1).toByteArray();
        }
    }
    return db::execRecord(statements(), QStringLiteral(
        "INSERT OR REPLACE INTO vms_userprofile (user_id, resource_ptr_id, digest, crypt_sha512_hash, realm, rights, "
        "is_ldap, is_enabled) "
        "VALUES (:internalId, :internalId, :digest, :cryptSha512Hash, :realm, :permissions, :isLdap, :isEnabled)"),
        profile, Q_FUNC_INFO, internal);
}

ErrorCode WmDbManager::checkExistingUser(const QString& name, qint32 internalId)
{
    // Compared in the program (userNameKey): SQLite knows no Unicode normalisation. The
    // few users are walked, each base row found by its key.
    QSqlQuery* query = statements().get(QStringLiteral(
        "SELECT r.name FROM vms_userprofile p CROSS JOIN vms_resource r on r.id = p.resource_ptr_id "
        "WHERE p.resource_ptr_id != :id"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(QStringLiteral(":id"), internalId);
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    const QString key = userNameKey(name);
    bool taken = false;
    while (!taken && query->next())
        taken = userNameKey(query->value(0).toString()) == key;
    query->finish();
    if (!taken)
        return ErrorCode::ok;
    WM_WARNING(QStringLiteral("%1 Duplicate user with name %2 found").arg(QLatin1String(Q_FUNC_INFO), name));
    return ErrorCode::conflict;
}

ErrorCode WmDbManager::deleteUserProfileTable(qint32 internalId)
{
    return deleteTableRecord(internalId, "vms_userprofile", "user_id");
}

ErrorCode WmDbManager::removeUser(const WmUuid& id)
{
    markCredentialsChanged();
    if (const ErrorCode result = releaseUserName(id); result != ErrorCode::ok)
        return result;
    return removeResourceRows(id, {{"vms_userprofile", "user_id"}, {"auth_user", "id"}});
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& id, ApiUserDataList& users)
{
    const QString sql = userSelect() + idFilterClause("WHERE r.guid = %1", id) + QStringLiteral(" ORDER BY r.guid");
    return db::fetchFiltered<ApiUserData>(statements(), sql, id, &users, Q_FUNC_INFO);
}

ErrorCode WmDbManager::readUsersByName(const QString& name, ApiUserDataList& users)
{
    ReadScope scope(this);
    // Runs on every authenticated request: the statement is compiled once.
    QSqlQuery* query = statements().get(
        userSelect() + QStringLiteral("WHERE lower(r.name) = lower(:name) ORDER BY r.guid"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(QStringLiteral(":name"), name);
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    WmSql::fetchAll<ApiUserData>(query, &users);
    query->finish();
    return ErrorCode::ok;
}

// --- resource parameters -----------------------------------------------------------------

ErrorCode WmDbManager::removeResourceParams(const WmUuid& resourceId)
{
    return deleteTableRecord(resourceId, "vms_kvpair", "resource_guid");
}

ErrorCode WmDbManager::removeResourceParam(const ApiResourceParamWithRefData& param)
{
    QSqlQuery* query = statements().get(
        QStringLiteral("DELETE FROM vms_kvpair WHERE resource_guid = ? AND name = ?"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(0, WmSql::toSqlValue(param.resourceId));
    query->bindValue(1, WmSql::toSqlValue(param.name));
    return db::exec(query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiResourceParamWithRefData>& tran)
{
    switch (tran.command)
    {
        case ApiCommand::setResourceParam:
            return insertAddParam(tran.params);
        case ApiCommand::removeResourceParam:
            // Only the named parameter: the command names one, and its siblings stay.
            return removeResourceParam(tran.params);
        default:
            return ErrorCode::notImplemented;
    }
}

ErrorCode WmDbManager::insertAddParam(const ApiResourceParamWithRefData& param)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral(
            "INSERT OR REPLACE INTO vms_kvpair(resource_guid, name, value) VALUES(?, ?, ?)"), Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    query.addBindValue(WmSql::toSqlValue(param.resourceId));
    query.addBindValue(WmSql::toSqlValue(param.name));
    query.addBindValue(WmSql::toSqlValue(param.value));
    return db::exec(&query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::fetchResourceParams(const WmQueryFilter& filter, ApiResourceParamWithRefDataList& params)
{
    return fetchResourceParamBatches(filter, std::numeric_limits<qint64>::max(),
        [&params](ApiResourceParamWithRefDataList& batch)
        {
            appendAll(&params, std::move(batch));
            return true;
        });
}

ErrorCode WmDbManager::fetchResourceParamBatches(const WmQueryFilter& filter, qint64 batchBytes,
    const std::function<bool(ApiResourceParamWithRefDataList&)>& visit)
{
    const WmUuid resourceId = filterId(filter.fields.value(0));
    const WmUuid parentId = resourceId.isNull() ? filterId(filter.fields.value(2)) : WmUuid();
    const QByteArray typeName = filter.fields.value(1).toByteArray();
    // Compared up to the first zero byte, as a C string.
    const QByteArray kind(typeName.constData());

    QString sql = QStringLiteral("SELECT kv.resource_guid as resourceId, kv.value, kv.name FROM vms_kvpair kv ");
    if (!typeName.isEmpty() || !parentId.isNull())
        sql += QLatin1String("JOIN vms_resource r on r.guid = kv.resource_guid ");
    if (kind == RES_TYPE_MSERVER)
        sql += QLatin1String("JOIN vms_server s on s.resource_ptr_id = r.id ");
    else if (kind == RES_TYPE_CAMERA)
        sql += QLatin1String("JOIN vms_camera c on c.resource_ptr_id = r.id ");
    else if (kind == RES_TYPE_STORAGE)
        sql += QLatin1String("JOIN vms_storage st on st.resource_ptr_id = r.id ");
    if (!resourceId.isNull())
        sql += QLatin1String(" WHERE kv.resource_guid = :guid ");
    if (!parentId.isNull())
        sql += QLatin1String(" WHERE r.parent_guid = :parentGuid ");
    sql += QLatin1String("ORDER BY kv.resource_guid ");

    QSqlQuery query(connection());
    // Else the driver keeps every row it has handed over, in UTF-16, until the query ends.
    query.setForwardOnly(true);
    if (!db::prepare(&query, sql, Q_FUNC_INFO, "Could not prepare query %1: %2"))
        return ErrorCode::dbError;
    if (!resourceId.isNull())
        query.bindValue(QStringLiteral(":guid"), resourceId.toRfc4122());
    if (!parentId.isNull())
        query.bindValue(QStringLiteral(":parentGuid"), parentId.toRfc4122());
    if (!db::exec(&query, Q_FUNC_INFO, kParamErrorFormat))
        return ErrorCode::dbError;
    // Rows come from the statement one at a time: a batch is all that is held.
    const WmSql::WmSqlFieldMap<ApiResourceParamWithRefData> map(query);
    ApiResourceParamWithRefDataList batch;
    qint64 held = 0;
    while (query.next())
    {
        batch.emplace_back();
        map.fill(query, &batch.back());
        held += kParamRecordBytes + 2 * qint64(batch.back().name.size() + batch.back().value.size());
        if (held < batchBytes)
            continue;
        if (!visit(batch))
            return ErrorCode::ok;
        batch.clear();
        held = 0;
    }
    if (!batch.empty())
        visit(batch);
    return ErrorCode::ok;
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& resourceId, ApiResourceParamWithRefDataList& params)
{
    WmQueryFilter filter;
    if (!resourceId.isNull())
        filter.fields.insert(0, QVariant::fromValue(resourceId));
    return fetchResourceParams(filter, params);
}

ErrorCode WmDbManager::forEachResourceParamBatchNoLock(const WmUuid& resourceId, qint64 batchBytes,
    const std::function<bool(ApiResourceParamWithRefDataList&)>& visit)
{
    WmQueryFilter filter;
    if (!resourceId.isNull())
        filter.fields.insert(0, QVariant::fromValue(resourceId));
    return fetchResourceParamBatches(filter, batchBytes, visit);
}

ErrorCode WmDbManager::readSettings(ApiResourceParamDataList& settings)
{
    ReadScope scope(this);
    if (m_adminUserID.isNull())
        return ErrorCode::ok; // no administrator, no settings (the null id would read every resource's)
    ApiResourceParamWithRefDataList params;
    const ErrorCode result = doQueryNoLock(m_adminUserID, params);
    if (result != ErrorCode::ok)
        return result;
    for (const ApiResourceParamWithRefData& param: params)
        settings.push_back(param);
    return ErrorCode::ok;
}

// --- resource statuses -------------------------------------------------------------------

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiResourceStatusData>& tran)
{
    return setResourceStatus(tran.params);
}

ErrorCode WmDbManager::setResourceStatus(const ApiResourceStatusData& status)
{
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral("INSERT OR REPLACE INTO vms_resource_status values (?, ?)"), Q_FUNC_INFO))
        return ErrorCode::dbError;
    query.addBindValue(status.id.toRfc4122());
    query.addBindValue(WmSql::toSqlValue(status.status));
    return db::exec(&query, Q_FUNC_INFO) ? ErrorCode::ok : ErrorCode::dbError;
}

ErrorCode WmDbManager::doQueryNoLock(const WmUuid& id, ApiResourceStatusDataList& statuses)
{
    const QString sql = QStringLiteral("SELECT guid as id, status from vms_resource_status %1 ORDER BY guid")
        .arg(idFilterClause("WHERE guid = %1", id));
    return db::fetchFiltered<ApiResourceStatusData>(statements(), sql, id, &statuses, Q_FUNC_INFO);
}

} // namespace ec2
