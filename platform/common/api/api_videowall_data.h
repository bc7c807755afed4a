// Records of video walls: the wall with its items, the screens of the client computers
// that drive it and its matrices (saved assignments of layouts to items), and the control
// message that only travels. Value types; any thread.
#pragma once

#include "common/api/api_resource_data.h"

namespace ec2 {

struct ApiVideowallItemData: ApiData
{
    WmUuid guid;
    WmUuid pcGuid;
    WmUuid layoutGuid;
    QString name;
    qint32 snapLeft = 0;
    qint32 snapTop = 0;
    qint32 snapRight = 0;
    qint32 snapBottom = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallItemData, ApiData,
    (guid)(pcGuid)(layoutGuid)(name)(snapLeft)(snapTop)(snapRight)(snapBottom))
using ApiVideowallItemDataList = std::vector<ApiVideowallItemData>;

struct ApiVideowallItemWithRefData: ApiVideowallItemData
{
    WmUuid videowallGuid;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallItemWithRefData, ApiVideowallItemData, (videowallGuid))
using ApiVideowallItemWithRefDataList = std::vector<ApiVideowallItemWithRefData>;

// One screen of a client computer; a layout size of -1 means the whole screen.
struct ApiVideowallScreenData: ApiData
{
    WmUuid pcGuid;
    qint32 pcIndex = 0;
    qint32 desktopLeft = 0;
    qint32 desktopTop = 0;
    qint32 desktopWidth = 0;
    qint32 desktopHeight = 0;
    qint32 layoutLeft = 0;
    qint32 layoutTop = 0;
    qint32 layoutWidth = -1;
    qint32 layoutHeight = -1;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallScreenData, ApiData,
    (pcGuid)(pcIndex)(desktopLeft)(desktopTop)(desktopWidth)(desktopHeight)
    (layoutLeft)(layoutTop)(layoutWidth)(layoutHeight))
using ApiVideowallScreenDataList = std::vector<ApiVideowallScreenData>;

struct ApiVideowallScreenWithRefData: ApiVideowallScreenData
{
    WmUuid videowallGuid;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallScreenWithRefData, ApiVideowallScreenData, (videowallGuid))
using ApiVideowallScreenWithRefDataList = std::vector<ApiVideowallScreenWithRefData>;

struct ApiVideowallMatrixItemData: ApiData
{
    WmUuid itemGuid;
    WmUuid layoutGuid;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallMatrixItemData, ApiData, (itemGuid)(layoutGuid))
using ApiVideowallMatrixItemDataList = std::vector<ApiVideowallMatrixItemData>;

struct ApiVideowallMatrixItemWithRefData: ApiVideowallMatrixItemData
{
    WmUuid matrixGuid;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallMatrixItemWithRefData, ApiVideowallMatrixItemData, (matrixGuid))
using ApiVideowallMatrixItemWithRefDataList = std::vector<ApiVideowallMatrixItemWithRefData>;

struct ApiVideowallMatrixData: ApiIdData
{
    QString name;
    ApiVideowallMatrixItemDataList items;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallMatrixData, ApiIdData, (name)(items))
using ApiVideowallMatrixDataList = std::vector<ApiVideowallMatrixData>;

struct ApiVideowallMatrixWithRefData: ApiVideowallMatrixData
{
    WmUuid videowallGuid;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallMatrixWithRefData, ApiVideowallMatrixData, (videowallGuid))
using ApiVideowallMatrixWithRefDataList = std::vector<ApiVideowallMatrixWithRefData>;

struct ApiVideowallData: ApiResourceData
{
    bool autorun = false;
    ApiVideowallItemDataList items;
    ApiVideowallScreenDataList screens;
    ApiVideowallMatrixDataList matrices;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallData, ApiResourceData, (autorun)(items)(screens)(matrices))
using ApiVideowallDataList = std::vector<ApiVideowallData>;

// A control message to the clients of a video wall; only travels, never stored.
struct ApiVideowallControlMessageData: ApiData
{
    qint32 command = 0;
    WmUuid videowallGuid;
    WmUuid instanceGuid; // the video-wall item the message is for
    ApiResourceParamDataList params;
};
WM_DECLARE_FIELDS_DERIVED(ApiVideowallControlMessageData, ApiData, (command)(videowallGuid)(instanceGuid)(params))

} // namespace ec2
