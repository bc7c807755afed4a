// Records of layouts: a resource with a grid of items, each showing one resource.
// Value types; any thread.
#pragma once

#include "common/api/api_resource_data.h"

#include <QtCore/QByteArray>

namespace ec2 {

struct ApiLayoutItemData: ApiIdData
{
    WmUuid resourceId;
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    double rotation = 0;
    qint32 flags = 0;
    double zoomLeft = 0;
    double zoomTop = 0;
    double zoomRight = 0;
    double zoomBottom = 0;
    WmUuid zoomTargetId;
    QByteArray contrastParams;
    QByteArray dewarpingParams;
    bool displayInfo = false;
};
WM_DECLARE_FIELDS_DERIVED(ApiLayoutItemData, ApiIdData,
    (resourceId)(left)(top)(right)(bottom)(rotation)(flags)(zoomLeft)(zoomTop)(zoomRight)(zoomBottom)
    (zoomTargetId)(contrastParams)(dewarpingParams)(displayInfo))
using ApiLayoutItemDataList = std::vector<ApiLayoutItemData>;

struct ApiLayoutItemWithRefData: ApiLayoutItemData
{
    WmUuid layoutId;
};
WM_DECLARE_FIELDS_DERIVED(ApiLayoutItemWithRefData, ApiLayoutItemData, (layoutId))
using ApiLayoutItemWithRefDataList = std::vector<ApiLayoutItemWithRefData>;

// Defaults are those of the stored row: -1 spacing and aspect ratio mean "not set".
struct ApiLayoutData: ApiResourceData
{
    bool editable = false;
    double verticalSpacing = -1;
    bool locked = false;
    double cellAspectRatio = -1;
    qint32 backgroundWidth = 1;
    QString backgroundImageFilename;
    qint32 backgroundHeight = 1;
    double horizontalSpacing = -1;
    double backgroundOpacity = 1;
    ApiLayoutItemDataList items;
};
WM_DECLARE_FIELDS_DERIVED(ApiLayoutData, ApiResourceData,
    (editable)(verticalSpacing)(locked)(cellAspectRatio)(backgroundWidth)(backgroundImageFilename)
    (backgroundHeight)(horizontalSpacing)(backgroundOpacity)(items))
using ApiLayoutDataList = std::vector<ApiLayoutData>;

} // namespace ec2
