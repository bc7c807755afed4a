// ECConnectionNotificationManager: turns every transaction that this process applied (or,
// on a peer without a database, received) into the host's signals. One table below says,
// per record type, which per-kind notification manager takes it (managers/
// notification_managers.h), which ones the dispatcher handles itself (removals by id,
// connection-level signals) and which give no signal at all.
//
// The full information of a connection's start (getFullInfo, initNotification) also fills
// the host's resource-type pool, before the resources are made from it: the host's factory
// tells kinds apart by type, and the storages' notifications look their type up there.
//
// Callers: the message bus for received transactions (bus thread, bus mutex held) and the
// REST update handlers after a successful local change (request threads). It keeps no
// state and takes no lock; signals are emitted in the calling thread. The connection and
// the notification managers belong to the connection that owns this object and outlive it.
#pragma once

#include "managers/notification_managers.h"
#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/resource/wm_resource_factory.h"

namespace ec2 {

class AbstractECConnection;

// ROUTE(record type, notification manager member), SELF(record type): handled here,
// NONE(record type): no signal.
#define EC2_NOTIFICATION_TABLE(ROUTE, SELF, NONE) \
    ROUTE(ApiResourceData, m_resourceManager) \
    ROUTE(ApiResourceStatusData, m_resourceManager) \
    ROUTE(ApiResourceParamWithRefData, m_resourceManager) \
    ROUTE(ApiResourceParamWithRefDataList, m_resourceManager) \
    SELF(ApiIdData) \
    SELF(ApiIdDataList) \
    SELF(ApiFullInfoData) \
    ROUTE(ApiCameraData, m_cameraManager) \
    ROUTE(ApiCameraDataList, m_cameraManager) \
    ROUTE(ApiCameraAttributesData, m_cameraManager) \
    ROUTE(ApiCameraAttributesDataList, m_cameraManager) \
    ROUTE(ApiCameraServerItemData, m_cameraManager) \
    ROUTE(ApiCameraBookmarkTagDataList, m_cameraManager) \
    ROUTE(ApiStreamHubData, m_serverManager) \
    ROUTE(ApiStreamHubUserAttributesData, m_serverManager) \
    ROUTE(ApiStreamHubUserAttributesDataList, m_serverManager) \
    ROUTE(ApiStorageData, m_serverManager) \
    ROUTE(ApiStorageDataList, m_serverManager) \
    ROUTE(ApiUserData, m_userManager) \
    ROUTE(ApiLayoutData, m_layoutManager) \
    ROUTE(ApiLayoutDataList, m_layoutManager) \
    ROUTE(ApiVideowallData, m_videowallManager) \
    ROUTE(ApiVideowallControlMessageData, m_videowallManager) \
    ROUTE(ApiBusinessRuleData, m_businessEventManager) \
    ROUTE(ApiResetBusinessRuleData, m_businessEventManager) \
    ROUTE(ApiBusinessActionData, m_businessEventManager) \
    ROUTE(ApiStoredFileData, m_storedFileManager) \
    ROUTE(ApiStoredFilePath, m_storedFileManager) \
    ROUTE(ApiUpdateUploadData, m_updatesManager) \
    ROUTE(ApiUpdateUploadResponceData, m_updatesManager) \
    ROUTE(ApiUpdateInstallData, m_updatesManager) \
    ROUTE(ApiModuleData, m_miscManager) \
    ROUTE(ApiModuleDataList, m_miscManager) \
    SELF(ApiDiscoverPeerData) \
    ROUTE(ApiDiscoveryData, m_discoveryManager) \
    ROUTE(ApiDiscoveryDataList, m_discoveryManager) \
    ROUTE(ApiSystemNameData, m_miscManager) \
    SELF(ApiRuntimeData) \
    SELF(ApiReverseConnectionData) \
    SELF(ApiDatabaseDumpData) \
    NONE(ApiClientInfoData) \
    NONE(ApiClientInfoDataList) \
    NONE(ApiPeerSystemTimeData) \
    NONE(ApiPeerSystemTimeDataList) \
    NONE(ApiEmailSettingsData) \
    NONE(ApiEmailData)

// Once a process: a warning when notifications are started without a QCoreApplication,
// which their delivery needs (queued signals and the bus's timer).
void warnOnceWithoutApplication();

class ECConnectionNotificationManager
{
public:
    // `connection` may be null (no connection-level signals then).
    ECConnectionNotificationManager(const ResourceContext& resourceContext, AbstractECConnection* connection,
        WmResourceNotificationManager* resourceManager, WmStreamHubNotificationManager* serverManager,
        WmCameraNotificationManager* cameraManager, WmUserNotificationManager* userManager,
        WmBusinessEventNotificationManager* businessEventManager, WmLayoutNotificationManager* layoutManager,
        WmVideowallNotificationManager* videowallManager, WmStoredFileNotificationManager* storedFileManager,
        WmUpdatesNotificationManager* updatesManager, WmMiscNotificationManager* miscManager,
        WmDiscoveryNotificationManager* discoveryManager);

#define EC2_NOTIFICATION_DECLARE(Type, ...) void triggerNotification(const WmTransaction<Type>& tran);
    EC2_NOTIFICATION_TABLE(EC2_NOTIFICATION_DECLARE, EC2_NOTIFICATION_DECLARE, EC2_NOTIFICATION_DECLARE)
#undef EC2_NOTIFICATION_DECLARE

    // The database was replaced: the connection's databaseDumped.
    void databaseReplaceRequired();

private:
    // The removal signal of one id under a single-object removal command.
    void emitRemoval(ApiCommand::Value command, const WmUuid& id);

    const ResourceContext m_resourceContext;
    AbstractECConnection* const m_connection;
    WmResourceNotificationManager* const m_resourceManager;
    WmStreamHubNotificationManager* const m_serverManager;
    WmCameraNotificationManager* const m_cameraManager;
    WmUserNotificationManager* const m_userManager;
    WmBusinessEventNotificationManager* const m_businessEventManager;
    WmLayoutNotificationManager* const m_layoutManager;
    WmVideowallNotificationManager* const m_videowallManager;
    WmStoredFileNotificationManager* const m_storedFileManager;
    WmUpdatesNotificationManager* const m_updatesManager;
    WmMiscNotificationManager* const m_miscManager;
    WmDiscoveryNotificationManager* const m_discoveryManager;
};

} // namespace ec2
