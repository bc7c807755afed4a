#include "change_rights.h"

#include <algorithm>

namespace ec2 {

std::vector<WmUuid> removedIds(const std::vector<ApiIdData>& params)
{
    std::vector<WmUuid> ids;
    ids.reserve(params.size());
    for (const ApiIdData& item: params)
        ids.push_back(item.id);
    return ids;
}

std::vector<WmUuid> paramOwnerIds(const std::vector<ApiResourceParamWithRefData>& params)
{
    std::vector<WmUuid> ids;
    ids.reserve(params.size());
    for (const ApiResourceParamWithRefData& param: params)
        ids.push_back(param.resourceId);
    return ids;
}

namespace {

bool namesAny(const std::vector<WmUuid>& ids, const WmUuid& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool namesServer(const std::vector<WmUuid>& ids, const ApiStreamHubDataList& servers)
{
    return std::any_of(servers.begin(), servers.end(),
        [&ids](const ApiStreamHubData& server) { return namesAny(ids, server.id); });
}

} // namespace

ChangeVerdict checkRemovedIds(const WmAuthSession& session, ApiCommand::Value command,
    const std::vector<WmUuid>& ids, StoredRecords* stored)
{
    bool needsStoredRecords = false;
    if (!mayRemoveIds(session, command, ids, &needsStoredRecords))
        return ChangeVerdict::refused;
    if (!needsStoredRecords)
        return ChangeVerdict::allowed;
    ApiUserDataList users;
    ApiStreamHubDataList servers;
    if (stored->readUsers(&users) != ErrorCode::ok || stored->readServers(&servers) != ErrorCode::ok)
        return ChangeVerdict::unreadable;
    if (!mayRemoveAmongUsers(session, ids, users))
        return ChangeVerdict::refused;
    return namesServer(ids, servers) ? ChangeVerdict::refused : ChangeVerdict::allowed;
}

ChangeVerdict checkParamOwners(const std::vector<WmUuid>& ownerIds, StoredRecords* stored)
{
    ApiUserDataList users;
    if (stored->readUsers(&users) != ErrorCode::ok)
        return ChangeVerdict::unreadable;
    const std::vector<WmUuid> administrators = administratorIds(users);
    if (std::any_of(ownerIds.begin(), ownerIds.end(),
        [&administrators](const WmUuid& id) { return namesAny(administrators, id); }))
    {
        return ChangeVerdict::refused;
    }
    return checkNoServerIds(ownerIds, stored);
}

ChangeVerdict checkNoServerIds(const std::vector<WmUuid>& ids, StoredRecords* stored)
{
    ApiStreamHubDataList servers;
    if (stored->readServers(&servers) != ErrorCode::ok)
        return ChangeVerdict::unreadable;
    return namesServer(ids, servers) ? ChangeVerdict::refused : ChangeVerdict::allowed;
}

} // namespace ec2
