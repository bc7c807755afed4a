// Records of servers and their storages: the server row, the user-editable server
// attributes, storages, and the server with everything attached (Ex). Value types; any
// thread.
#pragma once

#include "common/api/api_resource_data.h"

namespace ec2 {

struct ApiStreamHubData: ApiResourceData
{
    QString apiUrl;
    QString authKey;          // a peer server's password; an empty key on save keeps the stored one
    QString version;
    QString networkAddresses;
    QString systemInfo;
    qint32 flags = 0;
    QString systemName;
};
WM_DECLARE_FIELDS_DERIVED(ApiStreamHubData, ApiResourceData,
    (apiUrl)(authKey)(version)(networkAddresses)(systemInfo)(flags)(systemName))
using ApiStreamHubDataList = std::vector<ApiStreamHubData>;

// What an administrator may change of a server; one set per server, keyed by serverID.
struct ApiStreamHubUserAttributesData: ApiData
{
    WmUuid serverID;
    QString serverName;
    qint32 maxCameras = 0;
    bool allowAutoRedundancy = false;
};
WM_DECLARE_FIELDS_DERIVED(ApiStreamHubUserAttributesData, ApiData,
    (serverID)(serverName)(maxCameras)(allowAutoRedundancy))
using ApiStreamHubUserAttributesDataList = std::vector<ApiStreamHubUserAttributesData>;

// A storage of a server (its parentId); the additional parameters are read, never saved here.
struct ApiStorageData: ApiResourceData
{
    qint64 spaceLimit = 0;
    bool usedForWriting = false;
    QString storageType;
    ApiResourceParamDataList addParams;
};
WM_DECLARE_FIELDS_DERIVED(ApiStorageData, ApiResourceData, (spaceLimit)(usedForWriting)(storageType)(addParams))
using ApiStorageDataList = std::vector<ApiStorageData>;

// A server with its attribute fields, status, additional parameters and storages.
struct ApiStreamHubDataEx: ApiStreamHubData, ApiStreamHubUserAttributesData
{
    Wm::ResourceStatus status = Wm::ResourceStatus::offline;
    ApiResourceParamDataList addParams;
    ApiStorageDataList storages;
};
WM_DECLARE_FIELDS_DERIVED2(ApiStreamHubDataEx, ApiStreamHubData, ApiStreamHubUserAttributesData,
    (status)(addParams)(storages))
using ApiStreamHubDataExList = std::vector<ApiStreamHubDataEx>;

} // namespace ec2
