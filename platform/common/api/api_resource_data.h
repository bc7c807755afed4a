// Records of resources in general: the base row every resource shares, its key/value
// parameters and status, resource types with their property types, and the object kinds
// that removals are dispatched by. Value types; any thread.
#pragma once

#include "common/api/api_data.h"
#include "common/api/api_globals.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

#include <vector>

namespace ec2 {

// The base row of every resource (server, camera, storage, user, layout, video wall).
struct ApiResourceData: ApiIdData
{
    WmUuid parentId; // the owner: a camera's or storage's server, a layout's user
    QString name;
    QString url;
    WmUuid typeId;   // the resource type
};
WM_DECLARE_FIELDS_DERIVED(ApiResourceData, ApiIdData, (parentId)(name)(url)(typeId))
using ApiResourceDataList = std::vector<ApiResourceData>;

// One key/value parameter of a resource; the administrator's are the system settings.
struct ApiResourceParamData: ApiData
{
    QString value;
    QString name;
};
WM_DECLARE_FIELDS_DERIVED(ApiResourceParamData, ApiData, (value)(name))
using ApiResourceParamDataList = std::vector<ApiResourceParamData>;

struct ApiResourceParamWithRefData: ApiResourceParamData
{
    WmUuid resourceId;
};
WM_DECLARE_FIELDS_DERIVED(ApiResourceParamWithRefData, ApiResourceParamData, (resourceId))
using ApiResourceParamWithRefDataList = std::vector<ApiResourceParamWithRefData>;

struct ApiResourceStatusData: ApiIdData
{
    Wm::ResourceStatus status = Wm::ResourceStatus::offline;
};
WM_DECLARE_FIELDS_DERIVED(ApiResourceStatusData, ApiIdData, (status))
using ApiResourceStatusDataList = std::vector<ApiResourceStatusData>;

// A property of a resource type with its default value; child row of the type.
struct ApiPropertyTypeData: ApiData
{
    WmUuid resourceTypeId;
    QString name;
    QString defaultValue;
};
WM_DECLARE_FIELDS_DERIVED(ApiPropertyTypeData, ApiData, (resourceTypeId)(name)(defaultValue))
using ApiPropertyTypeDataList = std::vector<ApiPropertyTypeData>;

struct ApiResourceTypeData: ApiIdData
{
    QString name;
    QString vendor;                    // empty when the type has none
    std::vector<WmUuid> parentId;      // the parent types
    ApiPropertyTypeDataList propertyTypes;
};
WM_DECLARE_FIELDS_DERIVED(ApiResourceTypeData, ApiIdData, (name)(vendor)(parentId)(propertyTypes))
using ApiResourceTypeDataList = std::vector<ApiResourceTypeData>;

// Object kinds of the database (the name is spelled so); removals are dispatched by it.
enum class ApiOjectType: qint32
{
    notDefined = 0,
    resource = 1, // a resource whose kind is still to be looked up
    server = 2,
    camera = 3,
    user = 4,
    layout = 5,
    videowall = 6,
    businessRule = 7,
    storage = 8,
};

struct ApiObjectInfo: ApiData
{
    ApiObjectInfo() = default;
    ApiObjectInfo(ApiOjectType type, const WmUuid& id): type(type), id(id) {}

    ApiOjectType type = ApiOjectType::notDefined;
    WmUuid id;
};
WM_DECLARE_FIELDS_DERIVED(ApiObjectInfo, ApiData, (type)(id))

struct ApiObjectInfoList: std::vector<ApiObjectInfo>
{
    using std::vector<ApiObjectInfo>::vector;

    // The ids, in list order.
    ApiIdDataList toIdList() const
    {
        ApiIdDataList ids;
        ids.reserve(size());
        for (const ApiObjectInfo& info: *this)
            ids.emplace_back(info.id);
        return ids;
    }
};

} // namespace ec2

// Encoded like the plain list it is.
template<> struct WmListTraits<ec2::ApiObjectInfoList>: WmListTraits<std::vector<ec2::ApiObjectInfo>> {};

// Signal arguments that receivers may take through queued connections.
Q_DECLARE_METATYPE(ec2::ApiResourceParamWithRefData)
