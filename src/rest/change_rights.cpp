/*
 * Decides whether a change may touch the ids it names, after pulling those ids out of its records.
 * For removals, the check that needs no stored records comes first, and users and servers are read
 * only if it asks for them. A failed read gives unreadable, never allowed. The parameter check
 * ends in the server check, so it allows only when both agree.
 */
#include "change_rights.h"

#include <algorithm>

namespace ec2 {

namespace {

// The member pointer picks the field, so one loop serves both record types; order and duplicates
// are kept.
template<class Item>
std::vector<WmUuid> idsOf(const std::vector<Item>& items, WmUuid Item::* field)
{
    std::vector<WmUuid> ids;
    ids.reserve(items.size());
    for (const Item& item: items)
        ids.push_back(item.*field);
    return ids;
}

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

std::vector<WmUuid> removedIds(const std::vector<ApiIdData>& params)
{
    return idsOf(params, &ApiIdData::id);
}

std::vector<WmUuid> paramOwnerIds(const std::vector<ApiResourceParamWithRefData>& params)
{
    return idsOf(params, &ApiResourceParamWithRefData::resourceId);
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
    // When the user read fails, the || skips the server read.
    if (stored->readUsers(&users) != ErrorCode::ok || stored->readServers(&servers) != ErrorCode::ok)
        return ChangeVerdict::unreadable;
    if (!mayRemoveAmongUsers(session, ids, users))
        return ChangeVerdict::refused;
    // The verdict covers the whole list: for ids {A, S} where only S is a stored server, the
    // removal of A is refused too.
    return namesServer(ids, servers) ? ChangeVerdict::refused : ChangeVerdict::allowed;
}

ChangeVerdict checkParamOwners(const std::vector<WmUuid>& ownerIds, StoredRecords* stored)
{
    ApiUserDataList users;
    if (stored->readUsers(&users) != ErrorCode::ok)
        return ChangeVerdict::unreadable;
    const std::vector<WmUuid> administrators = administratorIds(users);
    // One administrator among the owners refuses the entire list. An empty list matches nobody
    // here or among the servers, so it is allowed once both reads succeed.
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
