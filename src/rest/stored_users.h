// readStoredUsers, readStoredServers: every stored user (server record), read through the
// query processor while the request thread waits; readClientIdsStoredBy likewise, the client
// records a user saved. The REST handlers need them for the record-level rights (who is an
// administrator, who is the session's own user, which ids are servers, whose client a
// record is). Called in a request thread, never in a pool thread: the read itself runs on
// the pool, or, for a request answered on the network I/O thread that read it, in that
// thread where the query processor can (a read waits for no commit).
#pragma once

#include "rest/change_rights.h"
#include "rest/request_completion_waiter.h"
#include "transaction/transaction.h"

#include "common/api/api_media_server_data.h"
#include "common/api/api_user_data.h"
#include "common/api/ec2_error_code.h"
#include "common/http/wm_universal_tcp_listener.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace ec2 {

namespace detail {

// Whether the query processor offers processQueryHere (a read in the caller's thread).
template<class QueryProcessor, class = void>
struct ReadsInCallerThread: std::false_type {};
template<class QueryProcessor>
struct ReadsInCallerThread<QueryProcessor, std::void_t<decltype(QueryProcessor::kReadsInCallerThread)>>:
    std::bool_constant<QueryProcessor::kReadsInCallerThread> {};
template<class QueryProcessor>
constexpr bool readsInCallerThread() { return ReadsInCallerThread<QueryProcessor>::value; }

} // namespace detail

template<class Output, class QueryProcessor>
ErrorCode readStored(QueryProcessor* queryProcessor, RequestCompletionWaiter* waiter, ApiCommand::Value command,
    Output* output)
{
    if constexpr (detail::readsInCallerThread<QueryProcessor>())
    {
        if (WmUniversalTcpListener::isServingInlineInThisThread())
        {
            ErrorCode code = ErrorCode::failure;
            queryProcessor->template processQueryHere<WmUuid, Output>(command, WmUuid(),
                [&](ErrorCode errorCode, const Output& result)
                {
                    code = errorCode;
                    *output = result;
                });
            return code;
        }
    }
    // The completion co-owns the state, so a late one writes into live memory.
    struct State
    {
        ErrorCode errorCode = ErrorCode::ok;
        Output output;
        bool finished = false;
    };
    const auto state = std::make_shared<State>();
    queryProcessor->template processQueryAsync<WmUuid, Output>(command, WmUuid(),
        [waiter, state](ErrorCode errorCode, const Output& result)
        {
            waiter->complete(&state->finished,
                [&]()
                {
                    state->errorCode = errorCode;
                    state->output = result;
                });
        });
    waiter->wait(&state->finished);
    *output = std::move(state->output);
    return state->errorCode;
}

// The ids of the client records the user's changes saved last (a null user has none),
// read through a query processor that runs reads of the database (processReadAsync).
template<class QueryProcessor>
ErrorCode readClientIdsStoredBy(QueryProcessor* queryProcessor, RequestCompletionWaiter* waiter,
    const WmUuid& userId, std::vector<WmUuid>* ids)
{
    if (userId.isNull())
        return ErrorCode::ok;
    struct State
    {
        ErrorCode errorCode = ErrorCode::ok;
        std::vector<WmUuid> ids;
        bool finished = false;
    };
    const auto state = std::make_shared<State>();
    // The database's type is the query processor's to know.
    const auto read = [state, userId](auto* db) { return db->clientIdsStoredByNoLock(userId, &state->ids); };
    if constexpr (detail::readsInCallerThread<QueryProcessor>())
    {
        if (WmUniversalTcpListener::isServingInlineInThisThread())
        {
            ErrorCode code = ErrorCode::failure;
            QueryProcessor::processReadHere(read, [&](ErrorCode errorCode) { code = errorCode; });
            *ids = std::move(state->ids);
            return code;
        }
    }
    queryProcessor->processReadAsync(read,
        [waiter, state](ErrorCode errorCode)
        {
            waiter->complete(&state->finished, [&]() { state->errorCode = errorCode; });
        });
    waiter->wait(&state->finished);
    *ids = std::move(state->ids);
    return state->errorCode;
}

template<class QueryProcessor>
ErrorCode readStoredUsers(QueryProcessor* queryProcessor, RequestCompletionWaiter* waiter, ApiUserDataList* users)
{
    return readStored(queryProcessor, waiter, ApiCommand::getUsers, users);
}

// The stored records of the change rights, read through the query processor.
template<class QueryProcessor>
class QueryProcessorStoredRecords: public StoredRecords
{
public:
    QueryProcessorStoredRecords(QueryProcessor* queryProcessor, RequestCompletionWaiter* waiter):
        m_queryProcessor(queryProcessor), m_waiter(waiter)
    {
    }
    ErrorCode readUsers(ApiUserDataList* users) override
    {
        return readStored(m_queryProcessor, m_waiter, ApiCommand::getUsers, users);
    }
    ErrorCode readServers(ApiStreamHubDataList* servers) override
    {
        return readStored(m_queryProcessor, m_waiter, ApiCommand::getStreamHubs, servers);
    }

private:
    QueryProcessor* const m_queryProcessor;
    RequestCompletionWaiter* const m_waiter;
};

} // namespace ec2
