// The credentials that HTTP authentication checks: users by name, servers by id.
#include "db_manager.h"

#include "db_query.h"

#include "common/wm_sql.h"

#include <QtCore/QReadWriteLock>
#include <QtSql/QSqlQuery>

namespace ec2 {

ErrorCode WmDbManager::readUsersByName(const QString& name, ApiUserDataList& users)
{
    QWriteLocker lock(&m_dbLock);
    // Runs on every authenticated request, so the statement is compiled once, and the
    // CROSS JOIN makes SQLite walk the few users and find their base rows by key, where it
    // would otherwise scan every resource (all the cameras) under the database lock.
    QSqlQuery* query = m_statements.get(QStringLiteral(
        "SELECT r.guid as id, r.guid, r.xtype_guid as typeId, r.parent_guid as parentId, r.name, r.url, "
        "u.is_superuser as isAdmin, u.email, p.digest, p.crypt_sha512_hash as cryptSha512Hash, p.realm, "
        "u.password as hash, p.rights as permissions, p.is_ldap as isLdap, p.is_enabled as isEnabled "
        "FROM auth_user u "
        "CROSS JOIN vms_resource r on r.id = u.id "
        "JOIN vms_userprofile p on p.user_id = u.id "
        "WHERE lower(r.name) = lower(:name) ORDER BY r.guid"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(QStringLiteral(":name"), name);
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    WmSql::fetchAll<ApiUserData>(query, &users);
    query->finish();
    return ErrorCode::ok;
}

ErrorCode WmDbManager::readServer(const WmUuid& id, ApiStreamHubDataList& servers)
{
    if (id.isNull())
        return ErrorCode::ok;
    QWriteLocker lock(&m_dbLock);
    return doQueryNoLock(id, servers);
}

} // namespace ec2
