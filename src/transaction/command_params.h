// The one table from command code to the type of its params: a record, or a list
// (std::vector) of records. Every per-command dispatch (decoding a received transaction,
// registering REST handlers, instantiating serializers) is driven by it. Commands without
// params are absent. Constant; any thread.
//
//     ec2::visitCommandParams(command, [&](auto tag) {
//         using Params = typename decltype(tag)::type;
//         ...
//     });
//
// A functor with a template call operator, called as f.template operator()<Params>(),
// serves as well.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_records.h"

#include <type_traits>
#include <vector>

namespace ec2 {

#define EC2_COMMAND_PARAMS(X) \
    X(tranSyncRequest, ApiSyncRequestData) \
    X(tranSyncResponse, WmTranStateResponse) \
    X(lockRequest, ApiLockData) \
    X(lockResponse, ApiLockData) \
    X(unlockRequest, ApiLockData) \
    X(peerAliveInfo, ApiPeerAliveData) \
    X(tranSyncDone, ApiTranSyncDoneData) \
    X(openReverseConnection, ApiReverseConnectionData) \
    X(saveResource, ApiResourceData) \
    X(removeResource, ApiIdData) \
    X(setResourceStatus, ApiResourceStatusData) \
    X(setResourceParams, std::vector<ApiResourceParamWithRefData>) \
    X(getFullInfo, ApiFullInfoData) \
    X(setResourceParam, ApiResourceParamWithRefData) \
    X(removeResourceParam, ApiResourceParamWithRefData) \
    X(removeResourceParams, std::vector<ApiResourceParamWithRefData>) \
    X(removeResources, std::vector<ApiIdData>) \
    X(saveCamera, ApiCameraData) \
    X(saveCameras, std::vector<ApiCameraData>) \
    X(removeCamera, ApiIdData) \
    X(getCameraHistoryItems, std::vector<ApiCameraServerItemData>) \
    X(addCameraHistoryItem, ApiCameraServerItemData) \
    X(addCameraBookmarkTags, std::vector<ApiCameraBookmarkTagData>) \
    X(removeCameraBookmarkTags, std::vector<ApiCameraBookmarkTagData>) \
    X(removeCameraHistoryItem, ApiCameraServerItemData) \
    X(saveCameraUserAttributes, ApiCameraAttributesData) \
    X(saveCameraUserAttributesList, std::vector<ApiCameraAttributesData>) \
    X(getCamerasEx, std::vector<ApiCameraDataEx>) \
    X(saveStreamHub, ApiStreamHubData) \
    X(removeStreamHub, ApiIdData) \
    X(saveServerUserAttributes, ApiStreamHubUserAttributesData) \
    X(saveServerUserAttributesList, std::vector<ApiStreamHubUserAttributesData>) \
    X(saveStorage, ApiStorageData) \
    X(saveStorages, std::vector<ApiStorageData>) \
    X(removeStorage, ApiIdData) \
    X(removeStorages, std::vector<ApiIdData>) \
    X(getStreamHubsEx, std::vector<ApiStreamHubDataEx>) \
    X(getUsers, std::vector<ApiUserData>) \
    X(saveUser, ApiUserData) \
    X(removeUser, ApiIdData) \
    X(getLayouts, std::vector<ApiLayoutData>) \
    X(saveLayout, ApiLayoutData) \
    X(saveLayouts, std::vector<ApiLayoutData>) \
    X(removeLayout, ApiIdData) \
    X(saveVideowall, ApiVideowallData) \
    X(removeVideowall, ApiIdData) \
    X(videowallControl, ApiVideowallControlMessageData) \
    X(saveBusinessRule, ApiBusinessRuleData) \
    X(removeBusinessRule, ApiIdData) \
    X(resetBusinessRules, ApiResetBusinessRuleData) \
    X(broadcastBusinessAction, ApiBusinessActionData) \
    X(execBusinessAction, ApiBusinessActionData) \
    X(addStoredFile, ApiStoredFileData) \
    X(updateStoredFile, ApiStoredFileData) \
    X(removeStoredFile, ApiStoredFilePath) \
    X(uploadUpdate, ApiUpdateUploadData) \
    X(uploadUpdateResponce, ApiUpdateUploadResponceData) \
    X(installUpdate, ApiUpdateInstallData) \
    X(moduleInfo, ApiModuleData) \
    X(moduleInfoList, std::vector<ApiModuleData>) \
    X(discoverPeer, ApiDiscoverPeerData) \
    X(addDiscoveryInformation, ApiDiscoveryData) \
    X(removeDiscoveryInformation, ApiDiscoveryData) \
    X(getDiscoveryData, std::vector<ApiDiscoveryData>) \
    X(forcePrimaryTimeServer, ApiIdData) \
    X(broadcastPeerSystemTime, ApiPeerSystemTimeData) \
    X(changeSystemName, ApiSystemNameData) \
    X(getKnownPeersSystemTime, std::vector<ApiPeerSystemTimeData>) \
    X(saveClientInfo, ApiClientInfoData) \
    X(runtimeInfoChanged, ApiRuntimeData) \
    X(restoreDatabase, ApiDatabaseDumpData) \
    X(updatePersistentSequence, ApiUpdateSequenceData)

template<class T>
struct WmTypeTag
{
    using type = T;
};

namespace detail {

template<class Params, class F>
bool invokeWithParams(F&& f)
{
    if constexpr (std::is_invocable_v<F, WmTypeTag<Params>>)
        f(WmTypeTag<Params>{});
    else
        f.template operator()<Params>();
    return true;
}

} // namespace detail

// Calls f with the params type of the command; false (f not called) for a command without one.
template<class F>
bool visitCommandParams(ApiCommand::Value command, F&& f)
{
#define EC2_COMMAND_PARAMS_CASE(name, ...) \
    case ApiCommand::name: return detail::invokeWithParams<__VA_ARGS__>(f);
    switch (command)
    {
        EC2_COMMAND_PARAMS(EC2_COMMAND_PARAMS_CASE)
        default:
            return false;
    }
#undef EC2_COMMAND_PARAMS_CASE
}

// Calls f once for every command that has params, in table order.
template<class F>
void forEachCommandParams(F&& f)
{
#define EC2_COMMAND_PARAMS_EACH(name, ...) \
    f(ApiCommand::name, WmTypeTag<__VA_ARGS__>{});
    EC2_COMMAND_PARAMS(EC2_COMMAND_PARAMS_EACH)
#undef EC2_COMMAND_PARAMS_EACH
}

} // namespace ec2
