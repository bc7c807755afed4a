// readStoredUsers: every stored user, read through the query processor while the request
// thread waits. The REST handlers need them for the record-level rights (who is an
// administrator, who is the session's own user). Called in a request thread, never in a
// pool thread: the read itself runs on the pool.
#pragma once

#include "rest/request_completion_waiter.h"
#include "transaction/transaction.h"

#include "common/api/api_user_data.h"
#include "common/ec2_error_code.h"

#include <memory>
#include <utility>

namespace ec2 {

template<class QueryProcessor>
ErrorCode readStoredUsers(QueryProcessor* queryProcessor, RequestCompletionWaiter* waiter, ApiUserDataList* users)
{
    // The completion co-owns the state, so a late one writes into live memory.
    struct State
    {
        ErrorCode errorCode = ErrorCode::ok;
        ApiUserDataList users;
        bool finished = false;
    };
    const auto state = std::make_shared<State>();
    queryProcessor->template processQueryAsync<WmUuid, ApiUserDataList>(ApiCommand::getUsers, WmUuid(),
        [waiter, state](ErrorCode errorCode, const ApiUserDataList& output)
        {
            waiter->complete(&state->finished,
                [&]()
                {
                    state->errorCode = errorCode;
                    state->users = output;
                });
        });
    waiter->wait(&state->finished);
    *users = std::move(state->users);
    return state->errorCode;
}

} // namespace ec2
