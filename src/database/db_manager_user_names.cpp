// Login names of users that two servers gave out while apart. A change made here never
// takes a name another user holds (db_manager_checks.cpp), but two servers that cannot
// reach each other may each accept a new login of the same name, and neither change can
// then be refused: both were committed where they were made. So the name a user is stored
// under follows from what every server knows alike, the user's latest logged saveUser
// (its claim: the name it asks for and its stamp): of the users whose claims are one
// name (userNameKey: after NFKC and trimming, ASCII case ignored), the built-in
// administrator holds it (its id is the same in every system, and a peer's user must not
// take its login away), else the one with the latest stamp (ties: the greater id), and
// each other is stored under the name followed by "~" and its own id. The writer
// keeps the tables so on every save and removal of a user, whatever order the changes
// arrive in; no transaction is made for it, and the log keeps every change as it was
// made. A save that keeps the name its user is stored under renames no one: two users
// an earlier build stored under names that now compare equal both keep their logins.
// Called inside the open database transaction, with m_dbLock held for writing.
#include "db_manager.h"

#include "db_query.h"

#include "common/log/wm_log.h"
#include "common/resource/wm_user_resource.h"

#include <QtSql/QSqlQuery>

#include <algorithm>
#include <map>

namespace ec2 {

// What a user asks to be called, and how late it asked.
struct WmDbManager::UserClaim
{
    WmUuid id;
    qint32 internalId = 0;
    QString storedName;
    QString name;
    qint64 timestamp = 0;
    bool builtIn = false; // the built-in administrator

    // The built-in administrator first, then the later stamp; the greater id breaks a tie.
    bool beats(const UserClaim& other) const
    {
        if (builtIn != other.builtIn)
            return builtIn;
        return timestamp != other.timestamp ? timestamp > other.timestamp : other.id < id;
    }
    bool holdsName() const { return storedName == name; }
    // The stored name without the "~" and id of a user that gave way.
    QString baseName() const
    {
        const QString givenWay = userNameGivenWay(QString(), id);
        return storedName.endsWith(givenWay) ? storedName.chopped(givenWay.size()) : storedName;
    }
};

QString WmDbManager::userNameGivenWay(const QString& name, const WmUuid& id)
{
    return name + QLatin1Char('~') + id.toSimpleString();
}

ErrorCode WmDbManager::readUserClaim(UserClaim* claim)
{
    // A user without a logged save (one the start-up wrote) asks for its stored name, as
    // early as can be.
    claim->name = claim->storedName;
    claim->timestamp = 0;
    QSqlQuery* query = statements().get(
        QStringLiteral("SELECT tran_data, timestamp FROM transaction_log WHERE tran_guid = ?"), Q_FUNC_INFO);
    if (!query)
        return ErrorCode::dbError;
    query->bindValue(0, claim->id.toRfc4122());
    if (!db::exec(query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    const bool found = query->next();
    const QByteArray data = found ? query->value(0).toByteArray() : QByteArray();
    const qint64 timestamp = found ? query->value(1).toLongLong() : 0;
    query->finish();
    bool ok = false;
    const auto logged = WmUbjson::deserialized(data, WmTransaction<ApiUserData>(), &ok);
    if (!found || !ok || logged.command != ApiCommand::saveUser)
        return ErrorCode::ok;
    claim->name = logged.params.name;
    claim->timestamp = timestamp;
    return ErrorCode::ok;
}

ErrorCode WmDbManager::readUserClaims(const QString& condition, const QVariant& key, const WmUuid& except,
    const std::function<bool(const UserClaim&)>& keep, std::vector<UserClaim>* claims)
{
    // The few users are walked, each base row found by its key (as userSelect does).
    QSqlQuery query(connection());
    if (!db::prepare(&query, QStringLiteral(
            "SELECT r.id, r.guid, r.name FROM vms_userprofile p CROSS JOIN vms_resource r on r.id = p.resource_ptr_id "
            "WHERE r.guid != :except") + (condition.isEmpty() ? QString() : QStringLiteral(" AND ") + condition),
            Q_FUNC_INFO))
    {
        return ErrorCode::dbError;
    }
    query.bindValue(QStringLiteral(":except"), except.toRfc4122());
    if (!condition.isEmpty())
        query.bindValue(QStringLiteral(":key"), key);
    if (!db::exec(&query, Q_FUNC_INFO))
        return ErrorCode::dbError;
    while (query.next())
    {
        UserClaim claim;
        claim.internalId = query.value(0).toInt();
        claim.id = WmUuid::fromRfc4122(query.value(1).toByteArray());
        claim.storedName = query.value(2).toString();
        claim.builtIn = claim.id == m_adminUserID;
        if (!keep || keep(claim))
            claims->push_back(claim);
    }
    for (UserClaim& claim: *claims)
    {
        if (const ErrorCode result = readUserClaim(&claim); result != ErrorCode::ok)
            return result;
    }
    return ErrorCode::ok;
}

ErrorCode WmDbManager::renameStoredUser(const UserClaim& user, const QString& name)
{
    markCredentialsChanged();
    if (const ErrorCode result = db::execStatement(statements(),
            QStringLiteral("UPDATE vms_resource SET name = :name WHERE id = :id"), Q_FUNC_INFO,
            std::pair{":name", name}, std::pair{":id", user.internalId});
        result != ErrorCode::ok)
    {
        return result;
    }
    return db::execStatement(statements(), QStringLiteral("UPDATE auth_user SET username = :name WHERE id = :id"),
        Q_FUNC_INFO, std::pair{":name", name}, std::pair{":id", user.internalId});
}

ErrorCode WmDbManager::passOnUserName(const UserClaim& leaving)
{
    if (leaving.name.isEmpty() || !leaving.holdsName())
        return ErrorCode::ok; // it held nothing to pass on
    // Every claimant is stored under its claim, or under the claim given way.
    const QString key = userNameKey(leaving.name);
    std::vector<UserClaim> claims;
    if (const ErrorCode result = readUserClaims(QString(), QVariant(), leaving.id,
            [&key](const UserClaim& claim) { return userNameKey(claim.baseName()) == key; }, &claims);
        result != ErrorCode::ok)
    {
        return result;
    }
    const UserClaim* next = nullptr;
    for (const UserClaim& claim: claims)
    {
        if (userNameKey(claim.name) == key && (!next || claim.beats(*next)))
            next = &claim;
    }
    if (!next || next->holdsName())
        return ErrorCode::ok;
    WM_WARNING(QStringLiteral("User %1 takes back the login \"%2\" that user %3 leaves")
        .arg(next->id.toString(), next->name, leaving.id.toString()));
    return renameStoredUser(*next, next->name);
}

ErrorCode WmDbManager::storedUserClaim(const WmUuid& id, UserClaim* claim, bool* found)
{
    std::vector<UserClaim> claims;
    if (const ErrorCode result = readUserClaims(QStringLiteral("r.guid = :key"), id.toRfc4122(), WmUuid(), nullptr,
            &claims);
        result != ErrorCode::ok)
    {
        return result;
    }
    *found = !claims.empty();
    if (*found)
        *claim = claims.front();
    return ErrorCode::ok;
}

ErrorCode WmDbManager::releaseUserName(const WmUuid& id)
{
    UserClaim leaving;
    bool found = false;
    if (const ErrorCode result = storedUserClaim(id, &leaving, &found); result != ErrorCode::ok || !found)
        return result;
    return passOnUserName(leaving);
}

ErrorCode WmDbManager::settleUserName(const WmTransaction<ApiUserData>& tran, QString* storedName)
{
    const ApiUserData& user = tran.params;
    *storedName = user.name;

    // A user that asks for another name leaves its old one to the next claimant.
    UserClaim before;
    bool found = false;
    if (const ErrorCode result = storedUserClaim(user.id, &before, &found); result != ErrorCode::ok)
        return result;
    if (found && userNameKey(before.name) != userNameKey(user.name))
    {
        if (const ErrorCode result = passOnUserName(before); result != ErrorCode::ok)
            return result;
    }
    if (user.name.isEmpty())
        return ErrorCode::ok; // no login goes by the empty name
    const QString key = userNameKey(user.name);
    // A user that keeps the login it is stored under takes it from no one. Only a database
    // of an earlier build, whose names compared by ASCII case alone, can hold another user
    // under a name of that key: both keep logging in until an administrator renames one.
    if (found && userNameKey(before.storedName) == key)
        return ErrorCode::ok;

    UserClaim incoming;
    incoming.id = user.id;
    incoming.name = user.name;
    incoming.timestamp = tran.persistentInfo.timestamp;
    incoming.builtIn = user.id == m_adminUserID;
    std::vector<UserClaim> holders;
    if (const ErrorCode result = readUserClaims(QString(), QVariant(), user.id,
            [&key](const UserClaim& claim) { return userNameKey(claim.storedName) == key; }, &holders);
        result != ErrorCode::ok)
    {
        return result;
    }
    const auto best = std::max_element(holders.begin(), holders.end(),
        [](const UserClaim& a, const UserClaim& b) { return b.beats(a); });
    if (best == holders.end())
        return ErrorCode::ok;
    if (best->beats(incoming))
    {
        *storedName = userNameGivenWay(user.name, user.id);
        WM_WARNING(QStringLiteral("Users %1 and %2 took the login \"%3\" apart: %2 gives way as \"%4\"")
            .arg(best->id.toString(), user.id.toString(), user.name, *storedName));
        return ErrorCode::ok;
    }
    for (const UserClaim& holder: holders)
    {
        const QString given = userNameGivenWay(holder.name, holder.id);
        WM_WARNING(QStringLiteral("Users %1 and %2 took the login \"%3\" apart: %2 gives way as \"%4\"")
            .arg(user.id.toString(), holder.id.toString(), user.name, given));
        if (const ErrorCode result = renameStoredUser(holder, given); result != ErrorCode::ok)
            return result;
    }
    return ErrorCode::ok;
}

bool WmDbManager::reportUserNamesAlike()
{
    // An earlier build compared names by ASCII case alone. Its users keep their names (a
    // save that keeps one renames no one): an administrator settles them.
    std::map<QString, QStringList> byKey;
    std::vector<UserClaim> none;
    const ErrorCode read = readUserClaims(QString(), QVariant(), WmUuid(),
        [&byKey](const UserClaim& user)
        {
            byKey[userNameKey(user.storedName)].append(
                QStringLiteral("\"%1\" (%2)").arg(user.storedName, user.id.toString()));
            return false; // the names are all it needs: no claim is read
        },
        &none);
    if (read != ErrorCode::ok)
        return false;
    for (const auto& [key, users]: byKey)
    {
        if (users.size() < 2)
            continue;
        WM_WARNING(QStringLiteral("Users %1 have names that this version takes for one login name (compared "
            "after Unicode NFKC, without blanks at either end, whatever the case of their letters): each still logs "
            "in with its own name; an administrator should rename all but one of them (saveUser with another name)")
            .arg(users.join(QStringLiteral(", "))));
    }
    return true;
}

} // namespace ec2
