// Records of the statistics report. A statistics entry is made from the full record of
// its kind and keeps only what describes how the system is used: no names, URLs,
// addresses, MAC or physical ids, credentials, rule conditions or action parameters
// leave the system in a report. Value types; any thread.
#pragma once

#include "common/api/api_business_rule_data.h"
#include "common/api/api_camera_data.h"
#include "common/api/api_connection_data.h"
#include "common/api/api_media_server_data.h"

namespace ec2 {

// One storage of a server entry. Besides the name and URL, it drops the type id and the additional
// parameters of the full record.
struct ApiStorageDataStatistics: ApiIdData
{
    ApiStorageDataStatistics() = default;
    // The initializer list works as an allow-list: a field added to ApiStorageData stays out of
    // the report until it is given a member, an initializer and a place in the field declaration
    // here. Being explicit, the constructor also keeps a full record from turning into a reduced
    // one unnoticed.
    explicit ApiStorageDataStatistics(const ApiStorageData& storage):
        ApiIdData(storage.id),
        parentId(storage.parentId),
        spaceLimit(storage.spaceLimit),
        usedForWriting(storage.usedForWriting),
        storageType(storage.storageType)
    {
    }

    WmUuid parentId;
    qint64 spaceLimit = 0;
    bool usedForWriting = false;
    QString storageType;
};
// The encodings are derived from this list, so a member missing from it would be filled by the
// constructor but never written out.
WM_DECLARE_FIELDS_DERIVED(ApiStorageDataStatistics, ApiIdData, (parentId)(spaceLimit)(usedForWriting)(storageType))

struct ApiStreamHubDataStatistics: ApiIdData
{
    ApiStreamHubDataStatistics() = default;
    // Draws on all three layers of the full record: version, systemInfo and flags come from the
    // server row, maxCameras and allowAutoRedundancy from the user attributes, and status from the
    // combined record itself. The authKey, which can hold a password, must not be added.
    explicit ApiStreamHubDataStatistics(const ApiStreamHubDataEx& server):
        ApiIdData(server.id),
        version(server.version),
        systemInfo(server.systemInfo),
        flags(server.flags),
        status(server.status),
        maxCameras(server.maxCameras),
        allowAutoRedundancy(server.allowAutoRedundancy)
    {
        // Reduces the storages one by one in their original order; a server without storages gets
        // an empty list. emplace_back can call the explicit constructor, whereas
        // push_back(storage) would not compile.
        for (const ApiStorageData& storage: server.storages)
            storages.emplace_back(storage);
    }

    QString version;
    QString systemInfo;
    qint32 flags = 0;
    Wm::ResourceStatus status = Wm::ResourceStatus::offline;
    qint32 maxCameras = 0;
    bool allowAutoRedundancy = false;
    std::vector<ApiStorageDataStatistics> storages;
};
WM_DECLARE_FIELDS_DERIVED(ApiStreamHubDataStatistics, ApiIdData,
    (version)(systemInfo)(flags)(status)(maxCameras)(allowAutoRedundancy)(storages))

struct ApiCameraDataStatistics: ApiIdData
{
    ApiCameraDataStatistics() = default;
    // Copies chosen fields only, so a new camera field stays out by default. The schedule is the
    // exception, since its tasks are copied whole.
    explicit ApiCameraDataStatistics(const ApiCameraDataEx& camera):
        ApiIdData(camera.id),
        parentId(camera.parentId),
        typeId(camera.typeId),
        status(camera.status),
        vendor(camera.vendor),
        model(camera.model),
        manuallyAdded(camera.manuallyAdded),
        statusFlags(camera.statusFlags),
        audioEnabled(camera.audioEnabled),
        controlEnabled(camera.controlEnabled),
        scheduleEnabled(camera.scheduleEnabled),
        motionType(camera.motionType),
        secondaryStreamQuality(camera.secondaryStreamQuality),
        minArchiveDays(camera.minArchiveDays),
        maxArchiveDays(camera.maxArchiveDays),
        failoverPriority(camera.failoverPriority),
        scheduleTasks(camera.scheduleTasks)
    {
    }

    WmUuid parentId;
    WmUuid typeId;
    Wm::ResourceStatus status = Wm::ResourceStatus::offline;
    QString vendor;
    QString model;
    bool manuallyAdded = false;
    qint32 statusFlags = 0;
    bool audioEnabled = false;
    bool controlEnabled = false;
    bool scheduleEnabled = false;
    Wm::MotionType motionType = Wm::MotionType::defaultType;
    Wm::SecondStreamQuality secondaryStreamQuality = Wm::SecondStreamQuality::medium;
    qint32 minArchiveDays = 0;
    qint32 maxArchiveDays = 0;
    Wm::FailoverPriority failoverPriority = Wm::FailoverPriority::medium;
    // These are the ordinary task records, not a reduced form, so a field added to the task record
    // would enter the report without any change here.
    ApiScheduleTaskDataList scheduleTasks;
};
WM_DECLARE_FIELDS_DERIVED(ApiCameraDataStatistics, ApiIdData,
    (parentId)(typeId)(status)(vendor)(model)(manuallyAdded)(statusFlags)(audioEnabled)(controlEnabled)
    (scheduleEnabled)(motionType)(secondaryStreamQuality)(minArchiveDays)(maxArchiveDays)
    (failoverPriority)(scheduleTasks))

struct ApiBusinessRuleStatistics: ApiIdData
{
    ApiBusinessRuleStatistics() = default;
    // Keeps what the rule reacts to, what it does and on which resources, with the resources given
    // only by id. The two resource lists are full copies, so the entry does not depend on the
    // source rule staying alive.
    explicit ApiBusinessRuleStatistics(const ApiBusinessRuleData& rule):
        ApiIdData(rule.id),
        eventType(rule.eventType),
        eventResources(rule.eventResources),
        eventState(rule.eventState),
        actionType(rule.actionType),
        actionResources(rule.actionResources),
        aggregationPeriod(rule.aggregationPeriod),
        disabled(rule.disabled),
        system(rule.system)
    {
    }

    qint32 eventType = 0;
    std::vector<WmUuid> eventResources;
    qint32 eventState = 0;
    qint32 actionType = 0;
    std::vector<WmUuid> actionResources;
    qint32 aggregationPeriod = 0;
    bool disabled = false;
    bool system = false;
};
WM_DECLARE_FIELDS_DERIVED(ApiBusinessRuleStatistics, ApiIdData,
    (eventType)(eventResources)(eventState)(actionType)(actionResources)(aggregationPeriod)(disabled)(system))

// The body of the statistics report.
struct ApiSystemStatistics: ApiData
{
    WmUuid systemId;
    std::vector<ApiStreamHubDataStatistics> servers;
    std::vector<ApiCameraDataStatistics> cameras;
    // Unlike the other three lists, this one has no reduced entry type: client records go in as
    // they are, so whatever is added to them is reported too.
    ApiClientInfoDataList clients;
    std::vector<ApiBusinessRuleStatistics> businessRules;
};
WM_DECLARE_FIELDS_DERIVED(ApiSystemStatistics, ApiData, (systemId)(servers)(cameras)(clients)(businessRules))

// The answer of triggerStatisticsReport.
struct ApiStatisticsServerInfo: ApiData
{
    WmUuid systemId;
    QString url;
    // Plain text, unlike the status of the server and camera entries, which is a
    // Wm::ResourceStatus value.
    QString status;
};
WM_DECLARE_FIELDS_DERIVED(ApiStatisticsServerInfo, ApiData, (systemId)(url)(status))

} // namespace ec2
