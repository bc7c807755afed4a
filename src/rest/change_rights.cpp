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
    const bool namesServer = std::any_of(servers.begin(), servers.end(),
        [&ids](const ApiStreamHubData& server) { return std::find(ids.begin(), ids.end(), server.id) != ids.end(); });
    return namesServer ? ChangeVerdict::refused : ChangeVerdict::allowed;
}

} // namespace ec2
