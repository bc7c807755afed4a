#include "api_records_test.h"

namespace api_records_test {
namespace {

using ResourceRecords = ::testing::Types<
    ApiIdData, ApiResourceData, ApiResourceParamData, ApiResourceParamWithRefData, ApiResourceStatusData,
    ApiPropertyTypeData, ApiResourceTypeData, ApiObjectInfo,
    ApiScheduleTaskData, ApiScheduleTaskWithRefData, ApiCameraData, ApiCameraAttributesData, ApiCameraDataEx,
    ApiCameraServerItemData, ApiCameraServerItemDataOld, ApiCameraBookmarkTagData,
    ApiStreamHubData, ApiStreamHubUserAttributesData, ApiStorageData, ApiStreamHubDataEx, ApiUserData>;
INSTANTIATE_TYPED_TEST_SUITE_P(Resource, ApiRecordTest, ResourceRecords);

} // namespace
} // namespace api_records_test
