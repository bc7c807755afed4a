/*
 * Finds the Digest credentials that belong to a login name. findUser answers from a cache of names
 * and otherwise calls readUser, which tries the name as a server id first and as a user name
 * second. The cache holds answers of a single credentials generation of the database and is
 * emptied once that number changes. transportCredentials goes past the cache and reads the local
 * server's key and the built-in administrator's digest directly.
 */
#include "db_auth_provider.h"

#include "database/db_manager.h"

#include "common/http/http_digest.h"
#include "common/identity/wm_app_info.h"
#include "common/log/wm_log.h"

#include <vector>

namespace ec2 {

// Writes info only when it returns true.
bool WmDbAuthProvider::findUser(const QString& userName, WmAuthUserInfo* info) const
{
    WmDbManager* db = WmDbManager::instance();
    if (!db || !db->isInitialized() || userName.isEmpty())
        return false;
    // Read before the database: an answer read across a change is stored under the
    // generation before it, which that change has already left behind.
    const quint64 generation = db->credentialsGeneration();
    {
        QMutexLocker lock(&m_mutex);
        // A different generation drops the whole cache: entries stored under 7 are gone as soon as
        // a lookup reads 8.
        if (m_generation != generation)
        {
            m_cache.clear();
            m_generation = generation;
        }
        const auto cached = m_cache.constFind(userName);
        // Names that were not found are cached too, so a repeated unknown name is refused without
        // a database read.
        if (cached != m_cache.constEnd())
        {
            if (cached->found)
                *info = cached->info;
            return cached->found;
        }
    }
    CachedLogin login;
    // Read without the mutex, so a slow query does not hold up other logins. Two threads may read
    // the same name at once; the later insert simply replaces the earlier.
    login.found = readUser(userName, &login.info);
    QMutexLocker lock(&m_mutex);
    // If another thread has moved the cache to another generation meanwhile, the answer is still
    // returned but not stored.
    if (m_generation == generation)
    {
        // A full cache is emptied as a whole, which bounds its size without tracking the age of
        // entries.
        if (m_cache.size() >= kMaxCachedNames)
            m_cache.clear();
        m_cache.insert(userName, login);
    }
    if (login.found)
        *info = login.info;
    return login.found;
}

// A name that is no id, or the id of a server that is unknown or has no key, is still looked up as
// a user name.
bool WmDbAuthProvider::readUser(const QString& userName, WmAuthUserInfo* info)
{
    WmDbManager* db = WmDbManager::instance();
    if (findServer(userName, info))
        return true;

    ApiUserDataList users;
    if (db->readUsersByName(userName, users) != ErrorCode::ok || users.empty())
        return false;
    const ApiUserData* user = chooseUser(users, userName, db->adminUserId());
    // An account without a digest counts as not found. A disabled one is found, and the caller
    // must check isEnabled.
    if (!user || user->digest.isEmpty())
        return false;
    info->userId = user->id;
    info->userName = user->name;
    info->digest = user->digest;
    info->isAdmin = user->isAdmin;
    info->isEnabled = user->isEnabled;
    return true;
}

// With users "Bob" and "bob", the login "bob" gets the second, while "BOB" matches neither exactly
// and leaves both as candidates. A single user is accepted in any spelling, so the list must hold
// only matches for the name. The result points into users and is valid no longer than that list.
const ApiUserData* WmDbAuthProvider::chooseUser(const ApiUserDataList& users, const QString& userName,
    const WmUuid& builtInAdminId)
{
    // Names are unique ignoring case, but a database written before that rule may hold
    // two: the exact spelling wins, then the built-in administrator; any other tie logs
    // nobody in, whatever the order of the ids.
    std::vector<const ApiUserData*> candidates;
    for (const ApiUserData& candidate: users)
    {
        if (candidate.name == userName)
            candidates.push_back(&candidate);
    }
    if (candidates.empty())
    {
        for (const ApiUserData& candidate: users)
            candidates.push_back(&candidate);
    }
    if (candidates.size() == 1)
        return candidates.front();
    for (const ApiUserData* candidate: candidates)
    {
        // Without the null check, a user with a null id would pass for the administrator when no
        // administrator id is known.
        if (!builtInAdminId.isNull() && candidate->id == builtInAdminId)
            return candidate;
    }
    WM_WARNING(QStringLiteral("WmDbAuthProvider: %1 users share the login name %2; none is logged in")
        .arg(candidates.size()).arg(userName));
    return nullptr;
}

bool WmDbAuthProvider::findServer(const QString& userName, WmAuthUserInfo* info)
{
    bool isId = false;
    const WmUuid serverId = WmUuid::fromStringSafe(userName, &isId);
    if (!isId || serverId.isNull())
        return false;
    ApiStreamHubDataList servers;
    if (WmDbManager::instance()->readServer(serverId, servers) != ErrorCode::ok || servers.empty())
        return false;
    const ApiStreamHubData& server = servers.front();
    // An empty key would give a digest that anyone who knows the server id could compute.
    if (server.authKey.isEmpty())
        return false;
    info->userId = server.id;
    info->userName = userName;
    // The digest over the name exactly as the peer sends it.
    info->digest = zr_http::digest::ha1(userName.toUtf8(), WmAppInfo::realm().toUtf8(), server.authKey.toUtf8());
    // A server logs in with administrator rights; principalKind is what tells it from a user.
    info->isAdmin = true;
    info->isEnabled = true;
    info->principalKind = WmPrincipalKind::server;
    return true;
}

// Fields that cannot be read keep their defaults, so the result may be partial. hasDatabase is
// true as soon as the manager exists, even before it is initialized.
WmTransportCredentials WmDbAuthProvider::transportCredentials(const ApiPeerData& localPeer)
{
    WmTransportCredentials credentials;
    WmDbManager* db = WmDbManager::instance();
    credentials.hasDatabase = db != nullptr;
    if (!db || !db->isInitialized())
        return credentials;
    credentials.serverId = localPeer.id;
    ApiStreamHubDataList servers;
    if (db->readServer(localPeer.id, servers) == ErrorCode::ok && !servers.empty())
        credentials.serverAuthKey = servers.front().authKey;
    ApiUserDataList users;
    if (db->readUsersByName(QStringLiteral("admin"), users) == ErrorCode::ok)
    {
        // The built-in administrator, whatever other accounts spell their names like it.
        for (const ApiUserData& user: users)
        {
            if (user.id == db->adminUserId())
            {
                credentials.adminUserName = user.name;
                credentials.adminDigest = user.digest;
            }
        }
    }
    return credentials;
}

} // namespace ec2
