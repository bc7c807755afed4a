// Records of cameras: the camera row, its user-editable attributes with the recording
// schedule, the camera with everything attached (Ex), the camera history (which server
// recorded a camera from when on) and bookmark tags. Value types; any thread.
#pragma once

#include "common/api/api_resource_data.h"

#include <QtCore/QByteArray>

namespace ec2 {

// One recording window of a camera's weekly schedule.
struct ApiScheduleTaskData: ApiData
{
    qint32 startTime = 0;  // seconds since the start of the day
    qint32 endTime = 0;
    bool recordAudio = false;
    Wm::RecordingType recordingType = Wm::RecordingType::always;
    qint32 dayOfWeek = 1;  // 1 Monday .. 7 Sunday
    qint32 beforeThreshold = 0;
    qint32 afterThreshold = 0;
    Wm::StreamQuality streamQuality = Wm::StreamQuality::normal;
    qint32 fps = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiScheduleTaskData, ApiData,
    (startTime)(endTime)(recordAudio)(recordingType)(dayOfWeek)(beforeThreshold)(afterThreshold)
    (streamQuality)(fps))
using ApiScheduleTaskDataList = std::vector<ApiScheduleTaskData>;

struct ApiScheduleTaskWithRefData: ApiScheduleTaskData
{
    WmUuid sourceId; // the camera
};
WM_DECLARE_FIELDS_DERIVED(ApiScheduleTaskWithRefData, ApiScheduleTaskData, (sourceId))
using ApiScheduleTaskWithRefDataList = std::vector<ApiScheduleTaskWithRefData>;

struct ApiCameraData: ApiResourceData
{
    QString vendor;
    bool manuallyAdded = false;
    QString groupName;
    QString groupId;
    QString mac;
    QString model;
    qint32 statusFlags = 0;
    QString physicalId;
};
WM_DECLARE_FIELDS_DERIVED(ApiCameraData, ApiResourceData,
    (vendor)(manuallyAdded)(groupName)(groupId)(mac)(model)(statusFlags)(physicalId))
using ApiCameraDataList = std::vector<ApiCameraData>;

// What a user may change of a camera; one set per camera, keyed by cameraID.
struct ApiCameraAttributesData: ApiData
{
    WmUuid cameraID;
    QString cameraName;
    QString userDefinedGroupName;
    bool audioEnabled = false;
    bool controlEnabled = false;
    QByteArray motionMask; // opaque region text of the motion mask
    bool scheduleEnabled = false;
    Wm::MotionType motionType = Wm::MotionType::defaultType;
    Wm::SecondStreamQuality secondaryStreamQuality = Wm::SecondStreamQuality::medium;
    QByteArray dewarpingParams;
    qint32 minArchiveDays = 0;
    qint32 maxArchiveDays = 0;
    WmUuid preferedServerId;
    Wm::FailoverPriority failoverPriority = Wm::FailoverPriority::medium;
    ApiScheduleTaskDataList scheduleTasks;
};
WM_DECLARE_FIELDS_DERIVED(ApiCameraAttributesData, ApiData,
    (cameraID)(cameraName)(userDefinedGroupName)(audioEnabled)(controlEnabled)(motionMask)
    (scheduleEnabled)(motionType)(secondaryStreamQuality)(dewarpingParams)(minArchiveDays)
    (maxArchiveDays)(preferedServerId)(failoverPriority)(scheduleTasks))
using ApiCameraAttributesDataList = std::vector<ApiCameraAttributesData>;

// A camera with its attribute part, its status and its additional parameters.
struct ApiCameraDataEx: ApiCameraData, ApiCameraAttributesData
{
    Wm::ResourceStatus status = Wm::ResourceStatus::offline;
    ApiResourceParamDataList addParams;
};
WM_DECLARE_FIELDS_DERIVED2(ApiCameraDataEx, ApiCameraData, ApiCameraAttributesData, (status)(addParams))
using ApiCameraDataExList = std::vector<ApiCameraDataEx>;

// From this moment on (ms since the epoch) the server records the camera.
struct ApiCameraServerItemData: ApiData
{
    QString cameraUniqueId; // the camera's physical id
    WmUuid serverGuid;
    qint64 timestamp = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiCameraServerItemData, ApiData, (cameraUniqueId)(serverGuid)(timestamp))
using ApiCameraServerItemDataList = std::vector<ApiCameraServerItemData>;

// The history item as older databases logged it; read only by a migration.
struct ApiCameraServerItemDataOld: ApiData
{
    QString physicalId;
    QString serverId; // the server id as text
    qint64 timestamp = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiCameraServerItemDataOld, ApiData, (physicalId)(serverId)(timestamp))

struct ApiCameraBookmarkTagData: ApiData
{
    QString name;
};
WM_DECLARE_FIELDS_DERIVED(ApiCameraBookmarkTagData, ApiData, (name))
using ApiCameraBookmarkTagDataList = std::vector<ApiCameraBookmarkTagData>;

} // namespace ec2
