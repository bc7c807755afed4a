// Who may do what through the REST API (and, through change_rights.h, over a client's
// transaction connection). Dumping, restoring and copying the database, reading the
// transaction log and the settings, uploading and installing updates, saving and removing
// server records (their auth keys log peers in as servers) and their attributes, resetting
// the event rules, choosing the primary time server, and what servers say of themselves
// and of each other (modules, update answers, discovery) are for administrators, whose
// rights a server's login has. A user who is not one may save or remove only its own user
// record, may not make itself an administrator nor change its own permissions, and reads
// no credentials: users' password hashes and digests and servers' auth keys are blanked in
// the answers it gets. The system settings are the parameters of the administrators' user
// records: a user who is not an administrator neither reads nor changes them (the answers
// it gets leave them out); it reads but does not change a server's parameters
// (change_rights.h), and reads the ids of its own client records alone. The user is the one
// that the request's connection authenticated (its session); a connection without one is
// nobody and has no administrator rights. Pure functions; any thread.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_connection_data.h"
#include "common/api/api_full_info_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_resource_data.h"
#include "common/api/api_user_data.h"
#include "common/http/wm_auth_session.h"

#include <algorithm>
#include <type_traits>
#include <vector>

class WmRestConnectionProcessor;

namespace ec2 {

// The session of the request's connection; an empty session without a connection.
WmAuthSession requestSession(const WmRestConnectionProcessor* owner);

bool isAdministratorCommand(ApiCommand::Value command);
bool mayRunCommand(const WmAuthSession& session, ApiCommand::Value command);

// The session's own user: a user is never "itself" for a session without a user id.
bool isOwnUser(const WmAuthSession& session, const WmUuid& userId);
bool maySaveUser(const WmAuthSession& session, const ApiUserData& user);
// A user who is not an administrator saving itself keeps the permissions stored for it.
bool keepsOwnRights(const WmAuthSession& session, const ApiUserData& user, const ApiUserDataList& storedUsers);

// Read answers that carry credentials, and their copy without them.
template<class T> struct CarriesCredentials: std::false_type {};
template<> struct CarriesCredentials<ApiUserDataList>: std::true_type {};
template<> struct CarriesCredentials<ApiStreamHubDataList>: std::true_type {};
template<> struct CarriesCredentials<ApiStreamHubDataExList>: std::true_type {};
template<> struct CarriesCredentials<ApiFullInfoData>: std::true_type {};
void hideCredentials(ApiUserDataList* users);
void hideCredentials(ApiStreamHubDataList* servers);
void hideCredentials(ApiStreamHubDataExList* servers);
void hideCredentials(ApiFullInfoData* fullInfo);

// The settings: parameters whose resource is an administrator's user record.
std::vector<WmUuid> administratorIds(const ApiUserDataList& storedUsers);
bool touchesSettings(const ApiResourceParamWithRefData& param, const std::vector<WmUuid>& administrators);
template<class T> struct CarriesSettings: std::false_type {};
template<> struct CarriesSettings<ApiResourceParamWithRefData>: std::true_type {};
template<> struct CarriesSettings<ApiResourceParamWithRefDataList>: std::true_type {};
template<> struct CarriesSettings<ApiFullInfoData>: std::true_type {};
void hideSettings(ApiResourceParamWithRefDataList* params, const std::vector<WmUuid>& administrators);
void hideSettings(ApiFullInfoData* fullInfo, const std::vector<WmUuid>& administrators);

// A client record's id names the client to the servers (a client that knows another's id
// may register as it): a user who is not an administrator reads the ids of its own client
// records alone (those its changes saved last), the others' blanked.
void hideOthersClientIds(ApiClientInfoDataList* clients, const std::vector<WmUuid>& ownClientIds);

// One record as a user who is not an administrator may see it, for the transactions a
// server streams to such a user's client: credentials blanked, and false when the user
// must not see the record at all (a parameter of the settings). Lists keep what may be
// seen. HasUserView tells the records that need it.
void hideCredentials(ApiUserData* user);
void hideCredentials(ApiStreamHubData* server);
inline bool restrictToUserView(ApiUserData* user, const std::vector<WmUuid>&) { hideCredentials(user); return true; }
inline bool restrictToUserView(ApiStreamHubData* server, const std::vector<WmUuid>&) { hideCredentials(server); return true; }
inline bool restrictToUserView(ApiResourceParamWithRefData* param, const std::vector<WmUuid>& administrators)
{
    return !touchesSettings(*param, administrators);
}
inline bool restrictToUserView(ApiFullInfoData* fullInfo, const std::vector<WmUuid>& administrators)
{
    hideCredentials(fullInfo);
    hideSettings(fullInfo, administrators);
    return true;
}
// Whose client a record is the record does not say, and a client shows none of them.
inline bool restrictToUserView(ApiClientInfoData*, const std::vector<WmUuid>&) { return false; }

template<class T> struct HasUserView: std::false_type {};
template<> struct HasUserView<ApiUserData>: std::true_type {};
template<> struct HasUserView<ApiStreamHubData>: std::true_type {};
template<> struct HasUserView<ApiResourceParamWithRefData>: std::true_type {};
template<> struct HasUserView<ApiFullInfoData>: std::true_type {};
template<> struct HasUserView<ApiClientInfoData>: std::true_type {};
template<class Item> struct HasUserView<std::vector<Item>>: HasUserView<Item> {};

template<class Item, class = std::enable_if_t<HasUserView<Item>::value>>
bool restrictToUserView(std::vector<Item>* items, const std::vector<WmUuid>& administrators)
{
    items->erase(std::remove_if(items->begin(), items->end(),
        [&administrators](Item& item) { return !restrictToUserView(&item, administrators); }), items->end());
    return true;
}

// A removal of ids by a user who is not an administrator. removeUser may name only the
// session's own user. Every other removal by id (removeResource, removeCamera,
// removeLayout, ...) may name any object but another user or a server: *needsUserList is
// set when ids other than the session's own user have to be compared with the stored
// users (mayRemoveAmongUsers) and servers (change_rights.h).
bool mayRemoveIds(const WmAuthSession& session, ApiCommand::Value command, const std::vector<WmUuid>& ids,
    bool* needsUserList);
bool mayRemoveAmongUsers(const WmAuthSession& session, const std::vector<WmUuid>& ids,
    const ApiUserDataList& storedUsers);

// Logs a refusal: the user name and the command, nothing else of the request.
void logRefusal(const char* handler, const WmAuthSession& session, ApiCommand::Value command);
// The one line that tells the refused user why.
QString refusalReason(const WmAuthSession& session, ApiCommand::Value command);

} // namespace ec2
