// The REST subsystem (src/rest): the table of "ec2/" commands, the query and update handlers
// over the query processor, the report of active connections, request parameters, the access
// rights by record kind, refusals and the reference. It uses transaction, time (the
// "ec2/timeSync" handler), transport (the server principal and the connection host's report)
// and base.
//
// The REST handler table of the server and the act of registering it: one handler object
// per command at "ec2/" followed by the command name, in the table's fixed order. Q rows
// are query handlers (GET, QueryHttpHandler2 over the query processor; dumpDatabaseToFile
// confined to the backup directory), U rows update handlers (POST, UpdateHttpHandler over
// the command's params type from the command-params table and the in-process connection),
// F rows functor handlers (GET, FlexibleQueryHttpHandler over a function of the
// connection factory). Every command that a client's query processor sends has its row:
// removeResourceParams and getStatusList follow setResourceParams, removeCamera follows
// saveCameras, and the bookmark-tag changes stand on either side of their read. The
// statistics rows close the table; "ec2/activeConnections" and "ec2/timeSync" follow it,
// in that order, and are registered by their subsystems.
//
// The connection factory registers with
//
//     ec2::RestHandlerContext<ServerQueryProcessor, Ec2DirectConnection, Ec2DirectConnectionFactory> context;
//     context.queryProcessor = &queryProcessor;      // lives as long as the factory
//     context.connection = directConnection;         // after the "file" connect
//     context.factory = this;
//     context.primaryTimeServerChanged = ...;        // the time synchronisation manager's
//     context.backupDirectory = ...;                 // where dumpDatabaseToFile may write
//     ec2::registerRestHandlers(pool, context);
//
// and the types must offer:
//     QueryProcessor  what QueryHttpHandler2 requires (ec2_base_query_http_handler.h);
//     Connection      what UpdateHttpHandler requires (update_http_handler.h);
//     Factory         ErrorCode fillConnectionInfo(const ApiLoginData&, WmConnectionInfo*[,
//                         const WmAuthSession& of the request]);
//                     ErrorCode getSettings(std::nullptr_t, ApiResourceParamDataList*);
//                     ErrorCode getStatisticsReport(std::nullptr_t, ApiSystemStatistics*);
//                     ErrorCode triggerStatisticsReport(std::nullptr_t, ApiStatisticsServerInfo*);
//                     all called in Ec2ThreadPool threads, concurrently.
//
// The pool owns the handlers. Update handlers share the connection; query and functor
// handlers hold the query processor and the factory by plain pointer, so the host stops
// serving REST requests before it deletes the factory. Registration runs once, in the
// host's thread, before the listener serves.
#pragma once

#include "rest/dump_database_to_file_http_handler.h"
#include "rest/ec2_base_query_http_handler.h"
#include "rest/flexible_query_http_handler.h"
#include "rest/update_http_handler.h"
#include "transaction/command_params.h"
#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/http/wm_rest_processor_pool.h"

#include <QtCore/QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace ec2 {

// QUERY(command, input, output), UPDATE(command), FUNCTOR(command, input, output, factory function).
#define EC2_REST_HANDLERS(QUERY, UPDATE, FUNCTOR) \
    QUERY(getResourceTypes, std::nullptr_t, ApiResourceTypeDataList) \
    UPDATE(setResourceStatus) \
    QUERY(getResourceParams, WmUuid, ApiResourceParamWithRefDataList) \
    UPDATE(setResourceParams) \
    UPDATE(removeResourceParams) \
    QUERY(getStatusList, WmUuid, ApiResourceStatusDataList) \
    UPDATE(removeResource) \
    QUERY(getStreamHubs, WmUuid, ApiStreamHubDataList) \
    UPDATE(saveStreamHub) \
    UPDATE(saveServerUserAttributesList) \
    QUERY(getServerUserAttributes, WmUuid, ApiStreamHubUserAttributesDataList) \
    UPDATE(removeStreamHub) \
    QUERY(getStreamHubsEx, WmUuid, ApiStreamHubDataExList) \
    UPDATE(saveStorages) \
    UPDATE(saveStorage) \
    UPDATE(removeStorages) \
    UPDATE(removeStorage) \
    UPDATE(removeResources) \
    UPDATE(saveCamera) \
    UPDATE(saveCameras) \
    UPDATE(removeCamera) \
    QUERY(getCameras, WmUuid, ApiCameraDataList) \
    UPDATE(saveCameraUserAttributesList) \
    QUERY(getCameraUserAttributes, WmUuid, ApiCameraAttributesDataList) \
    UPDATE(addCameraHistoryItem) \
    UPDATE(removeCameraHistoryItem) \
    QUERY(getCameraHistoryItems, std::nullptr_t, ApiCameraServerItemDataList) \
    UPDATE(addCameraBookmarkTags) \
    QUERY(getCameraBookmarkTags, std::nullptr_t, ApiCameraBookmarkTagDataList) \
    UPDATE(removeCameraBookmarkTags) \
    QUERY(getCamerasEx, WmUuid, ApiCameraDataExList) \
    QUERY(getStorages, WmUuid, ApiStorageDataList) \
    QUERY(getBusinessRules, std::nullptr_t, ApiBusinessRuleDataList) \
    QUERY(getTransactionLog, std::nullptr_t, ApiTransactionDataList) \
    UPDATE(saveBusinessRule) \
    UPDATE(removeBusinessRule) \
    UPDATE(resetBusinessRules) \
    UPDATE(broadcastBusinessAction) \
    UPDATE(execBusinessAction) \
    QUERY(getUsers, std::nullptr_t, ApiUserDataList) \
    UPDATE(saveUser) \
    UPDATE(removeUser) \
    QUERY(getVideowalls, std::nullptr_t, ApiVideowallDataList) \
    UPDATE(saveVideowall) \
    UPDATE(removeVideowall) \
    UPDATE(videowallControl) \
    QUERY(getLayouts, std::nullptr_t, ApiLayoutDataList) \
    UPDATE(saveLayouts) \
    UPDATE(removeLayout) \
    QUERY(listDirectory, ApiStoredFilePath, ApiStoredFilePathList) \
    QUERY(getStoredFile, ApiStoredFilePath, ApiStoredFileData) \
    UPDATE(addStoredFile) \
    UPDATE(updateStoredFile) \
    UPDATE(removeStoredFile) \
    UPDATE(uploadUpdate) \
    UPDATE(uploadUpdateResponce) \
    UPDATE(installUpdate) \
    UPDATE(moduleInfo) \
    UPDATE(moduleInfoList) \
    UPDATE(discoverPeer) \
    UPDATE(addDiscoveryInformation) \
    UPDATE(removeDiscoveryInformation) \
    QUERY(getDiscoveryData, std::nullptr_t, ApiDiscoveryDataList) \
    UPDATE(changeSystemName) \
    UPDATE(restoreDatabase) \
    QUERY(getCurrentTime, std::nullptr_t, ApiTimeData) \
    UPDATE(forcePrimaryTimeServer) \
    UPDATE(saveClientInfo) \
    QUERY(getClientInfos, std::nullptr_t, ApiClientInfoDataList) \
    QUERY(getFullInfo, std::nullptr_t, ApiFullInfoData) \
    QUERY(dumpDatabase, std::nullptr_t, ApiDatabaseDumpData) \
    QUERY(dumpDatabaseToFile, ApiStoredFilePath, qint64) \
    FUNCTOR(connect, ApiLoginData, WmConnectionInfo, fillConnectionInfo) \
    FUNCTOR(testConnection, ApiLoginData, WmConnectionInfo, fillConnectionInfo) \
    FUNCTOR(getSettings, std::nullptr_t, ApiResourceParamDataList, getSettings) \
    FUNCTOR(getStatisticsReport, std::nullptr_t, ApiSystemStatistics, getStatisticsReport) \
    FUNCTOR(triggerStatisticsReport, std::nullptr_t, ApiStatisticsServerInfo, triggerStatisticsReport)

enum class RestHandlerKind
{
    query,
    update,
    functor,
};

struct RestHandlerRow
{
    ApiCommand::Value command;
    RestHandlerKind kind;
};

#define EC2_REST_QUERY_ROW(name, ...) {ApiCommand::name, RestHandlerKind::query},
#define EC2_REST_UPDATE_ROW(name) {ApiCommand::name, RestHandlerKind::update},
#define EC2_REST_FUNCTOR_ROW(name, ...) {ApiCommand::name, RestHandlerKind::functor},
// The table's rows in registration order.
inline constexpr RestHandlerRow kRestHandlerRows[] = {
    EC2_REST_HANDLERS(EC2_REST_QUERY_ROW, EC2_REST_UPDATE_ROW, EC2_REST_FUNCTOR_ROW)
};
#undef EC2_REST_QUERY_ROW
#undef EC2_REST_UPDATE_ROW
#undef EC2_REST_FUNCTOR_ROW

// "ec2/" and the command's name: the path of its handler.
QString restPath(ApiCommand::Value command);

// The command-params table as a type per command, for the update rows.
template<ApiCommand::Value command>
struct CommandParamsType;
#define EC2_COMMAND_PARAMS_TYPE(name, ...) \
    template<> struct CommandParamsType<ApiCommand::name> { using type = __VA_ARGS__; };
EC2_COMMAND_PARAMS(EC2_COMMAND_PARAMS_TYPE)
#undef EC2_COMMAND_PARAMS_TYPE

template<class InputData, class OutputData>
using RestFunctor = std::function<ErrorCode(const InputData&, OutputData*, const WmAuthSession&)>;

template<class QueryProcessorType, class ConnectionType, class FactoryType>
struct RestHandlerContext
{
    using QueryProcessor = QueryProcessorType;
    using Connection = ConnectionType;
    using Factory = FactoryType;

    QueryProcessor* queryProcessor = nullptr;
    std::shared_ptr<Connection> connection;
    Factory* factory = nullptr;
    // Custom action of "forcePrimaryTimeServer", run with its transaction once it succeeded.
    std::function<void(const WmTransaction<ApiIdData>&)> primaryTimeServerChanged;
    // Where "dumpDatabaseToFile" writes; empty refuses the command.
    QString backupDirectory;
};

namespace detail {

template<ApiCommand::Value command, class InputData, class OutputData, class Context>
std::unique_ptr<WmRestRequestHandler> makeQueryHandler(const Context& context)
{
    using QueryProcessor = typename Context::QueryProcessor;
    if constexpr (command == ApiCommand::dumpDatabaseToFile)
    {
        return std::make_unique<DumpDatabaseToFileHttpHandler<QueryProcessor>>(
            context.queryProcessor, context.backupDirectory);
    }
    else
    {
        return std::make_unique<QueryHttpHandler2<InputData, OutputData, QueryProcessor>>(
            command, context.queryProcessor);
    }
}

// Records are kilobytes and lists of them megabytes at most: a larger body is refused
// before it is read, except for the commands that carry a file or a whole database,
// which keep the listener's limit.
constexpr qint64 kRecordBodyBytes = 16 * 1024 * 1024;

constexpr bool carriesFileData(ApiCommand::Value command)
{
    return command == ApiCommand::restoreDatabase || command == ApiCommand::addStoredFile
        || command == ApiCommand::updateStoredFile || command == ApiCommand::uploadUpdate;
}

template<ApiCommand::Value command, class Context>
std::unique_ptr<WmRestRequestHandler> makeUpdateHandler(const Context& context)
{
    using Handler = UpdateHttpHandler<typename CommandParamsType<command>::type, typename Context::Connection>;
    typename Handler::CustomAction customAction;
    if constexpr (command == ApiCommand::forcePrimaryTimeServer)
        customAction = context.primaryTimeServerChanged;
    auto handler = std::make_unique<Handler>(context.connection, std::move(customAction));
    if constexpr (!carriesFileData(command))
        handler->setMaxBodyBytes(kRecordBodyBytes);
    return handler;
}

// Calls a factory function with the request's session when it takes one.
template<class Function, class InputData, class OutputData>
ErrorCode callFunctor(const Function& function, const InputData& input, OutputData* output,
    const WmAuthSession& session)
{
    if constexpr (std::is_invocable_v<const Function&, const InputData&, OutputData*, const WmAuthSession&>)
        return function(input, output, session);
    else
        return function(input, output);
}

template<class InputData, class OutputData>
std::unique_ptr<WmRestRequestHandler> makeFunctorHandler(ApiCommand::Value command,
    RestFunctor<InputData, OutputData> functor)
{
    using Handler = FlexibleQueryHttpHandler<InputData, OutputData, RestFunctor<InputData, OutputData>>;
    return std::make_unique<Handler>(command, std::move(functor));
}

} // namespace detail

// Creates the table's handlers in order and hands each to
// sink(const QString& path, std::unique_ptr<WmRestRequestHandler> handler).
template<class Context, class Sink>
void createRestHandlers(const Context& context, Sink&& sink)
{
#define EC2_REST_CREATE_QUERY(name, In, Out) \
    sink(restPath(ApiCommand::name), detail::makeQueryHandler<ApiCommand::name, In, Out>(context));
#define EC2_REST_CREATE_UPDATE(name) \
    sink(restPath(ApiCommand::name), detail::makeUpdateHandler<ApiCommand::name>(context));
#define EC2_REST_CREATE_FUNCTOR(name, In, Out, function) \
    sink(restPath(ApiCommand::name), detail::makeFunctorHandler<In, Out>(ApiCommand::name, \
        [factory = context.factory](const In& input, Out* output, const WmAuthSession& session) \
        { \
            return detail::callFunctor([factory](const auto&... arguments) \
                -> decltype(factory->function(arguments...)) { return factory->function(arguments...); }, \
                input, output, session); \
        }));

    EC2_REST_HANDLERS(EC2_REST_CREATE_QUERY, EC2_REST_CREATE_UPDATE, EC2_REST_CREATE_FUNCTOR)

#undef EC2_REST_CREATE_QUERY
#undef EC2_REST_CREATE_UPDATE
#undef EC2_REST_CREATE_FUNCTOR
}

// Registers the table's handlers on the pool, in order, each at its path with
// permissions 0 (authenticated users).
template<class QueryProcessor, class Connection, class Factory>
void registerRestHandlers(WmRestProcessorPool* pool,
    const RestHandlerContext<QueryProcessor, Connection, Factory>& context)
{
    createRestHandlers(context,
        [pool](const QString& path, std::unique_ptr<WmRestRequestHandler> handler)
        {
            pool->registerHandler(path, handler.release(), WmRestProcessorPool::authRequired);
        });
}

} // namespace ec2
