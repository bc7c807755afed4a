// Host objects that are not resources but travel in notifications like them: user
// attributes of cameras and servers, camera history items, event rules and actions,
// video-wall control messages, and the whole resource data of a system. Each is filled
// from its API record and keeps a copy of it. Made for one notification and handed to
// the receivers, who may keep them; not guarded, so a receiver that shares one between
// threads guards it itself.
#pragma once

#include "common/api/api_business_rule_data.h"
#include "common/api/api_camera_data.h"
#include "common/api/api_discovery_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_videowall_data.h"
#include "common/resource/wm_record_object.h"
#include "common/resource/wm_resource.h"
#include "wm_business_event_rule.h"

#include <QtCore/QList>
#include <QtCore/QSharedPointer>

class WmCameraUserAttributes: public WmRecordObject<ec2::ApiCameraAttributesData> {};
class WmStreamHubUserAttributes: public WmRecordObject<ec2::ApiStreamHubUserAttributesData> {};
class WmVideoWallControlMessage: public WmRecordObject<ec2::ApiVideowallControlMessageData> {};
class WmResourceType: public WmRecordObject<ec2::ApiResourceTypeData> {};

class WmAbstractBusinessAction: public WmRecordObject<ec2::ApiBusinessActionData>
{
public:
    bool isReceivedFromRemoteHost() const { return record().receivedFromRemoteHost; }
    void setReceivedFromRemoteHost(bool value)
    {
        ec2::ApiBusinessActionData data = record();
        data.receivedFromRemoteHost = value;
        setRecord(data);
    }
};

// Which server held a camera's footage from when on.
class WmCameraHistoryItem
{
public:
    WmCameraHistoryItem(const QString& cameraUniqueId, qint64 timestamp, const WmUuid& serverId):
        cameraUniqueId(cameraUniqueId), timestamp(timestamp), serverId(serverId)
    {
    }

    QString cameraUniqueId;
    qint64 timestamp = 0;
    WmUuid serverId;
};

using WmCameraUserAttributesPtr = QSharedPointer<WmCameraUserAttributes>;
using WmStreamHubUserAttributesPtr = QSharedPointer<WmStreamHubUserAttributes>;
using WmCameraHistoryItemPtr = QSharedPointer<WmCameraHistoryItem>;
using WmBusinessEventRulePtr = QSharedPointer<WmBusinessEventRule>;
using WmBusinessEventRuleList = QList<WmBusinessEventRulePtr>;
using WmAbstractBusinessActionPtr = QSharedPointer<WmAbstractBusinessAction>;
using WmCameraUserAttributesList = QList<WmCameraUserAttributesPtr>;
using WmStreamHubUserAttributesList = QList<WmStreamHubUserAttributesPtr>;
using WmCameraHistoryList = QList<WmCameraHistoryItemPtr>;
using WmResourceTypePtr = QSharedPointer<WmResourceType>;
using WmResourceTypeList = QList<WmResourceTypePtr>;

// The whole configuration as host objects: what a client learns first.
struct WmFullResourceData
{
    ec2::ApiResourceTypeDataList resourceTypes;
    WmResourceList resources; // servers, cameras, users, layouts, video walls, storages
    QList<WmCameraUserAttributesPtr> cameraUserAttributes;
    QList<WmStreamHubUserAttributesPtr> serverUserAttributes;
    WmBusinessEventRuleList businessRules;
    QList<WmCameraHistoryItemPtr> cameraHistory;
    ec2::ApiResourceParamWithRefDataList resourceParams;
    ec2::ApiDiscoveryDataList discoveryData;
};
