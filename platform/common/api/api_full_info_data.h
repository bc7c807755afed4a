// The whole configuration in one record: what getFullInfo answers and what a server
// sends first to a desktop or video-wall client. Value type; any thread.
#pragma once

#include "common/api/api_business_rule_data.h"
#include "common/api/api_camera_data.h"
#include "common/api/api_discovery_data.h"
#include "common/api/api_layout_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_user_data.h"
#include "common/api/api_videowall_data.h"

namespace ec2 {

// Plain camera and server records: attributes, parameters and statuses travel in their
// own lists. The member order is the order of the reads that fill them.
struct ApiFullInfoData: ApiData
{
    ApiResourceTypeDataList resourceTypes;
    ApiStreamHubDataList servers;
    ApiStreamHubUserAttributesDataList serverUserAttributes;
    ApiCameraDataList cameras;
    ApiCameraAttributesDataList cameraUserAttributes;
    ApiUserDataList users;
    ApiLayoutDataList layouts;
    ApiVideowallDataList videowalls;
    ApiBusinessRuleDataList businessRules;
    ApiCameraServerItemDataList cameraHistory;
    ApiDiscoveryDataList discoveryData;
    ApiResourceParamWithRefDataList resourceParams;
    ApiStorageDataList storages;
    ApiResourceStatusDataList resourceStatuses;
};
WM_DECLARE_FIELDS_DERIVED(ApiFullInfoData, ApiData,
    (resourceTypes)(servers)(serverUserAttributes)(cameras)(cameraUserAttributes)(users)(layouts)
    (videowalls)(businessRules)(cameraHistory)(discoveryData)(resourceParams)(storages)(resourceStatuses))

} // namespace ec2
