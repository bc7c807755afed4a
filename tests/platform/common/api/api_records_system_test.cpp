#include "api_records_test.h"

namespace api_records_test {
namespace {

using SystemRecords = ::testing::Types<
    ApiClientInfoData, ApiLoginData, WmCompatibilityItem, WmConnectionInfo, ApiFullInfoData,
    WmModuleInformation, WmModuleInformationWithAddresses, ApiModuleData, ApiSystemNameData,
    ApiUpdateUploadData, ApiUpdateUploadResponceData, ApiUpdateInstallData, ApiEmailSettingsData, ApiEmailData,
    ApiStorageDataStatistics, ApiStreamHubDataStatistics, ApiCameraDataStatistics, ApiBusinessRuleStatistics,
    ApiSystemStatistics, ApiStatisticsServerInfo>;
INSTANTIATE_TYPED_TEST_SUITE_P(System, ApiRecordTest, SystemRecords);

} // namespace
} // namespace api_records_test
