#include "rest_access_rights.h"

#include "common/http/wm_rest_processor_pool.h"
#include "common/log/wm_log.h"

#include <algorithm>
#include <iterator>

namespace ec2 {

namespace {

const ApiCommand::Value kAdministratorCommands[] = {
    ApiCommand::dumpDatabase,
    ApiCommand::restoreDatabase,
    ApiCommand::dumpDatabaseToFile,
    ApiCommand::getTransactionLog,
    ApiCommand::getSettings,
    ApiCommand::uploadUpdate,
    ApiCommand::installUpdate,
    // A server record carries the auth key with which a peer logs in as that server;
    // removing one removes a server of the system with its cameras and storages.
    ApiCommand::saveStreamHub,
    ApiCommand::removeStreamHub,
    // Every event rule of the system goes at once.
    ApiCommand::resetBusinessRules,
    // Renames the whole system: a server of the old name is refused from then on.
    ApiCommand::changeSystemName,
    // Moves the time of every server.
    ApiCommand::forcePrimaryTimeServer,
    // The report lists the whole system, and a triggered one leaves the machine.
    ApiCommand::getStatisticsReport,
    ApiCommand::triggerStatisticsReport,
    // What a server says of itself and of the servers it sees (alive or gone, where it
    // is reached, how an update went): every client believes it as the servers' word, so
    // only a server (whose login is an administrator's) or an administrator says it.
    ApiCommand::moduleInfo,
    ApiCommand::moduleInfoList,
    ApiCommand::uploadUpdateResponce,
    ApiCommand::discoverPeer,
    ApiCommand::addDiscoveryInformation,
    ApiCommand::removeDiscoveryInformation,
    // A server's attributes steer it (its camera limit, whether it takes over cameras of
    // a failed server), as its record does.
    ApiCommand::saveServerUserAttributes,
    ApiCommand::saveServerUserAttributesList,
};

} // namespace

WmAuthSession requestSession(const WmRestConnectionProcessor* owner)
{
    return owner ? owner->authSession() : WmAuthSession();
}

bool isAdministratorCommand(ApiCommand::Value command)
{
    return std::find(std::begin(kAdministratorCommands), std::end(kAdministratorCommands), command)
        != std::end(kAdministratorCommands);
}

bool mayRunCommand(const WmAuthSession& session, ApiCommand::Value command)
{
    return session.isAdmin || !isAdministratorCommand(command);
}

bool isOwnUser(const WmAuthSession& session, const WmUuid& userId)
{
    return !session.userId.isNull() && session.userId == userId;
}

bool maySaveUser(const WmAuthSession& session, const ApiUserData& user)
{
    if (session.isAdmin)
        return true;
    return isOwnUser(session, user.id) && !user.isAdmin;
}

bool keepsOwnRights(const WmAuthSession& session, const ApiUserData& user, const ApiUserDataList& storedUsers)
{
    if (session.isAdmin)
        return true;
    const auto stored = std::find_if(storedUsers.begin(), storedUsers.end(),
        [&user](const ApiUserData& candidate) { return candidate.id == user.id; });
    return stored != storedUsers.end() && stored->permissions == user.permissions && !user.isAdmin;
}

void hideCredentials(ApiUserData* user)
{
    user->digest.clear();
    user->hash.clear();
    user->cryptSha512Hash.clear();
}

void hideCredentials(ApiStreamHubData* server)
{
    server->authKey.clear();
}

void hideCredentials(ApiUserDataList* users)
{
    for (ApiUserData& user: *users)
        hideCredentials(&user);
}

void hideCredentials(ApiStreamHubDataList* servers)
{
    for (ApiStreamHubData& server: *servers)
        hideCredentials(&server);
}

void hideCredentials(ApiStreamHubDataExList* servers)
{
    for (ApiStreamHubDataEx& server: *servers)
        server.authKey.clear();
}

void hideCredentials(ApiFullInfoData* fullInfo)
{
    hideCredentials(&fullInfo->users);
    hideCredentials(&fullInfo->servers);
}

std::vector<WmUuid> administratorIds(const ApiUserDataList& storedUsers)
{
    std::vector<WmUuid> ids;
    for (const ApiUserData& user: storedUsers)
    {
        if (user.isAdmin)
            ids.push_back(user.id);
    }
    return ids;
}

bool touchesSettings(const ApiResourceParamWithRefData& param, const std::vector<WmUuid>& administrators)
{
    return std::find(administrators.begin(), administrators.end(), param.resourceId) != administrators.end();
}

void hideSettings(ApiResourceParamWithRefDataList* params, const std::vector<WmUuid>& administrators)
{
    params->erase(std::remove_if(params->begin(), params->end(),
        [&administrators](const ApiResourceParamWithRefData& param) { return touchesSettings(param, administrators); }),
        params->end());
}

void hideSettings(ApiFullInfoData* fullInfo, const std::vector<WmUuid>& administrators)
{
    hideSettings(&fullInfo->resourceParams, administrators);
}

void hideOthersClientIds(ApiClientInfoDataList* clients, const std::vector<WmUuid>& ownClientIds)
{
    for (ApiClientInfoData& client: *clients)
    {
        if (std::find(ownClientIds.begin(), ownClientIds.end(), client.id) == ownClientIds.end())
            client.id = WmUuid();
    }
}

bool mayRemoveIds(const WmAuthSession& session, ApiCommand::Value command, const std::vector<WmUuid>& ids,
    bool* needsUserList)
{
    *needsUserList = false;
    if (session.isAdmin)
        return true;
    const bool allOwn = std::all_of(ids.begin(), ids.end(),
        [&session](const WmUuid& id) { return isOwnUser(session, id); });
    switch (command)
    {
        case ApiCommand::removeUser:
            return allOwn;
        default:
            // Every removal by id deletes the base row of whatever the id names, a user's
            // or a server's too (removeResource with a server's id): compared with the
            // stored users and servers.
            *needsUserList = !allOwn;
            return true;
    }
}

bool mayRemoveAmongUsers(const WmAuthSession& session, const std::vector<WmUuid>& ids,
    const ApiUserDataList& storedUsers)
{
    if (session.isAdmin)
        return true;
    for (const ApiUserData& user: storedUsers)
    {
        if (isOwnUser(session, user.id))
            continue;
        if (std::find(ids.begin(), ids.end(), user.id) != ids.end())
            return false;
    }
    return true;
}

void logRefusal(const char* handler, const WmAuthSession& session, ApiCommand::Value command)
{
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("%1: user \"%2\" may not run %3")
        .arg(QLatin1String(handler), session.userName, ApiCommand::toString(command)));
}

QString refusalReason(const WmAuthSession& session, ApiCommand::Value command)
{
    if (!session.isAdmin && isAdministratorCommand(command))
        return QStringLiteral("only an administrator may run %1").arg(ApiCommand::toString(command));
    return QStringLiteral("user \"%1\" may not run %2 on this record: only administrators change other users, "
        "permissions and the settings")
        .arg(session.userName, ApiCommand::toString(command));
}

} // namespace ec2
