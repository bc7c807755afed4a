// Who may do what through the REST API. Dumping, restoring and copying the database,
// reading the transaction log and the settings, and uploading and installing updates are
// for administrators. A user who is not one may save or remove only its own user record
// and may not make itself an administrator. The user is the one that the request's
// connection authenticated (its session); a connection without one is nobody and has
// no administrator rights. Pure functions; any thread.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_user_data.h"
#include "common/http/wm_auth_session.h"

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

// A removal of ids by a user who is not an administrator. removeUser may name only the
// session's own user. removeResource and removeResources may name any object but another
// user: *needsUserList is set when ids other than the session's own user have to be
// compared with the stored users (then call mayRemoveAmongUsers). Other commands are free.
bool mayRemoveIds(const WmAuthSession& session, ApiCommand::Value command, const std::vector<WmUuid>& ids,
    bool* needsUserList);
bool mayRemoveAmongUsers(const WmAuthSession& session, const std::vector<WmUuid>& ids,
    const ApiUserDataList& storedUsers);

// Logs a refusal: the user name and the command, nothing else of the request.
void logRefusal(const char* handler, const WmAuthSession& session, ApiCommand::Value command);

} // namespace ec2
