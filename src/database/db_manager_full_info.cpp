// The whole configuration in one answer (getFullInfo), read under one hold of the lock so
// that its lists describe one state of the database.
#include "db_manager.h"

namespace ec2 {

ErrorCode WmDbManager::doQueryNoLock(std::nullptr_t, ApiFullInfoData& info)
{
    // A null id reads every row; plain camera and server records: attributes, parameters
    // and statuses travel in their own lists.
    const WmUuid all;
    ErrorCode result = ErrorCode::ok;
    const auto read = [&](const auto& input, auto& list)
    {
        result = doQueryNoLock(input, list);
        return result == ErrorCode::ok;
    };
    read(nullptr, info.resourceTypes)
        && read(all, info.servers)
        && read(all, info.serverUserAttributes)
        && read(all, info.cameras)
        && read(all, info.cameraUserAttributes)
        && read(all, info.users)
        && read(nullptr, info.layouts)
        && read(nullptr, info.videowalls)
        && read(nullptr, info.businessRules)
        && read(nullptr, info.cameraHistory)
        && read(nullptr, info.discoveryData)
        && read(all, info.resourceParams)
        && read(all, info.storages)
        && read(all, info.resourceStatuses);
    return result;
}

} // namespace ec2
