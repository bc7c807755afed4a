// checkChangeRights: whether the session's user may make one change, record by record: the
// one rule for a change that arrives as a REST update and for one that a client sends over
// its transaction connection. On top of the command rights (rest_access_rights.h): a user
// who is not an administrator saves only itself, keeping its permissions; changes no
// parameter of an administrator's record (the settings) nor of a server record (its
// parameters steer it, as its record does: whether it reports statistics, for one); sets
// no server's status; and removes neither another user nor a server, whichever removal
// command names the id (a generic removal of a server's id would remove that server and
// everything it holds).
//
// The stored records come from a StoredRecords reader, asked only when the change needs
// them. Pure functions over their arguments; any thread that may use the reader.
#pragma once

#include "rest/rest_access_rights.h"
#include "transaction/transaction.h"

#include "common/api/api_full_info_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_records.h"
#include "common/api/api_user_data.h"
#include "common/api/ec2_error_code.h"
#include "common/http/wm_auth_session.h"

#include <type_traits>
#include <vector>

namespace ec2 {

// Where the rights read what they compare a change with.
class StoredRecords
{
public:
    virtual ~StoredRecords() = default;
    virtual ErrorCode readUsers(ApiUserDataList* users) = 0;
    virtual ErrorCode readServers(ApiStreamHubDataList* servers) = 0;
};

enum class ChangeVerdict
{
    allowed,
    refused,
    unreadable, // the stored records could not be read to decide
};

// The ids a removal names; none for any other change.
inline std::vector<WmUuid> removedIds(const ApiIdData& params) { return {params.id}; }
std::vector<WmUuid> removedIds(const std::vector<ApiIdData>& params);
template<class T>
std::vector<WmUuid> removedIds(const T&) { return {}; }

// The resources whose parameters a parameter change sets or removes.
inline std::vector<WmUuid> paramOwnerIds(const ApiResourceParamWithRefData& param) { return {param.resourceId}; }
std::vector<WmUuid> paramOwnerIds(const std::vector<ApiResourceParamWithRefData>& params);

// The removal rule once the ids are known to need the stored records.
ChangeVerdict checkRemovedIds(const WmAuthSession& session, ApiCommand::Value command,
    const std::vector<WmUuid>& ids, StoredRecords* stored);
// Refused when one of the ids is an administrator's (the settings) or a server's.
ChangeVerdict checkParamOwners(const std::vector<WmUuid>& ownerIds, StoredRecords* stored);
// Refused when one of the ids is a server's.
ChangeVerdict checkNoServerIds(const std::vector<WmUuid>& ids, StoredRecords* stored);

template<class T>
ChangeVerdict checkChangeRights(const WmAuthSession& session, const WmTransaction<T>& tran, StoredRecords* stored)
{
    if constexpr (std::is_same_v<T, ApiFullInfoData>)
        return ChangeVerdict::refused; // the whole system as a change: only a server sends that
    if (!mayRunCommand(session, tran.command))
        return ChangeVerdict::refused;
    if (session.isAdmin)
        return ChangeVerdict::allowed;
    if constexpr (std::is_same_v<T, ApiUserData>)
    {
        if (!maySaveUser(session, tran.params))
            return ChangeVerdict::refused;
        ApiUserDataList users;
        if (stored->readUsers(&users) != ErrorCode::ok)
            return ChangeVerdict::unreadable;
        return keepsOwnRights(session, tran.params, users) ? ChangeVerdict::allowed : ChangeVerdict::refused;
    }
    if constexpr (std::is_same_v<T, ApiResourceParamWithRefData>
        || std::is_same_v<T, std::vector<ApiResourceParamWithRefData>>)
    {
        return checkParamOwners(paramOwnerIds(tran.params), stored);
    }
    if constexpr (std::is_same_v<T, ApiResourceStatusData>)
        return checkNoServerIds({tran.params.id}, stored);
    const std::vector<WmUuid> ids = removedIds(tran.params);
    if (ids.empty())
        return ChangeVerdict::allowed;
    return checkRemovedIds(session, tran.command, ids, stored);
}

} // namespace ec2
