// What the parts of StreamHubServer (stream_hub_server*.cpp) share: the data directory's
// file names and the start-up thread's waits on the query processor. Internal to the core;
// the waits block the calling thread and must not run on the query processor's pool.
#pragma once

#include "connection/ec2_direct_connection.h"
#include "query/server_query_processor.h"

#include <QtCore/QString>

#include <future>
#include <memory>
#include <utility>

namespace streamhub {

extern const char* const kDatabaseFile;          // "ecs.sqlite"
extern const char* const kRestoreImageSuffix;    // beside the database: the image a restore left

void logInfo(const QString& text);

// A read of the database from the start-up thread: waits for the pool's answer.
template<class In, class Out>
ec2::ErrorCode runQuery(ec2::Ec2DirectConnection* connection, ec2::ApiCommand::Value command, In input, Out* output)
{
    auto result = std::make_shared<std::promise<std::pair<ec2::ErrorCode, Out>>>();
    auto answer = result->get_future();
    connection->queryProcessor()->template processQueryAsync<In, Out>(command, input,
        [result](ec2::ErrorCode errorCode, const Out& out) { result->set_value({errorCode, out}); });
    auto [errorCode, out] = answer.get();
    *output = std::move(out);
    return errorCode;
}

// A local change from the start-up thread, stamped and logged like any other: waits for it.
template<class T>
ec2::ErrorCode runUpdate(ec2::Ec2DirectConnection* connection, ec2::WmTransaction<T>* tran)
{
    auto result = std::make_shared<std::promise<ec2::ErrorCode>>();
    auto answer = result->get_future();
    connection->queryProcessor()->processUpdateAsync(*tran,
        [result](ec2::ErrorCode errorCode) { result->set_value(errorCode); });
    return answer.get();
}

} // namespace streamhub
