#include "api_records_test.h"

namespace api_records_test {
namespace {

using LayoutAndRuleRecords = ::testing::Types<
    ApiLayoutItemData, ApiLayoutItemWithRefData, ApiLayoutData,
    ApiVideowallItemData, ApiVideowallItemWithRefData, ApiVideowallScreenData, ApiVideowallScreenWithRefData,
    ApiVideowallMatrixItemData, ApiVideowallMatrixItemWithRefData, ApiVideowallMatrixData,
    ApiVideowallMatrixWithRefData, ApiVideowallData, ApiVideowallControlMessageData,
    ApiBusinessRuleData, ApiResetBusinessRuleData, ApiBusinessActionData,
    ApiStoredFilePath, ApiStoredFileData, ApiDatabaseDumpData, ApiDiscoveryData, ApiDiscoverPeerData>;
INSTANTIATE_TYPED_TEST_SUITE_P(LayoutAndRule, ApiRecordTest, LayoutAndRuleRecords);

} // namespace
} // namespace api_records_test
