// The per-kind notification managers: each turns the applied transactions of its record
// kinds into the signals of its manager interface, converting records into the host's
// objects where a signal carries one. They are the bases of the connection's managers;
// ECConnectionNotificationManager chooses which one a transaction goes to. An overload
// called with a command that it does not serve emits nothing.
//
// No state beyond the host's ResourceContext: calls from several threads at once are
// fine, and each signal is emitted in the calling thread.
#pragma once

#include "transaction/transaction.h"

#include "common/api/abstract_managers.h"
#include "common/api/api_records.h"
#include "common/resource/wm_resource_factory.h"

namespace ec2 {

class WmResourceNotificationManager: public AbstractResourceManager
{
public:
    explicit WmResourceNotificationManager(const ResourceContext& context): m_context(context) {}

    void triggerNotification(const WmTransaction<ApiResourceData>& tran);
    void triggerNotification(const WmTransaction<ApiResourceStatusData>& tran);
    // Any command of the parameter types gives resourceParamChanged.
    void triggerNotification(const WmTransaction<ApiResourceParamWithRefData>& tran);
    void triggerNotification(const WmTransaction<ApiResourceParamWithRefDataList>& tran);

protected:
    const ResourceContext m_context;
};

class WmStreamHubNotificationManager: public AbstractStreamHubManager
{
public:
    explicit WmStreamHubNotificationManager(const ResourceContext& context): m_context(context) {}

    void triggerNotification(const WmTransaction<ApiStreamHubData>& tran);
    void triggerNotification(const WmTransaction<ApiStreamHubUserAttributesData>& tran);
    void triggerNotification(const WmTransaction<ApiStreamHubUserAttributesDataList>& tran);
    void triggerNotification(const WmTransaction<ApiStorageData>& tran);
    void triggerNotification(const WmTransaction<ApiStorageDataList>& tran);

protected:
    // A storage made by the host's factory as the type named "Storage"; null when that
    // type or the factory is missing or the factory makes something else.
    WmStorageResourcePtr makeStorage(const WmUuid& storageTypeId, const ApiStorageData& record) const;
    // False when the type pool has no type named "Storage".
    bool storageTypeId(WmUuid* id) const;

    const ResourceContext m_context;
};

class WmCameraNotificationManager: public AbstractCameraManager
{
public:
    explicit WmCameraNotificationManager(const ResourceContext& context): m_context(context) {}

    void triggerNotification(const WmTransaction<ApiCameraData>& tran);
    void triggerNotification(const WmTransaction<ApiCameraDataList>& tran);
    void triggerNotification(const WmTransaction<ApiCameraAttributesData>& tran);
    void triggerNotification(const WmTransaction<ApiCameraAttributesDataList>& tran);
    // addCameraHistoryItem gives cameraHistoryChanged, any other command cameraHistoryRemoved.
    void triggerNotification(const WmTransaction<ApiCameraServerItemData>& tran);
    void triggerNotification(const WmTransaction<ApiCameraBookmarkTagDataList>& tran);

protected:
    // The host's camera of the record's type, filled; null when the factory makes none.
    WmVirtualCameraResourcePtr makeCamera(const ApiCameraData& record) const;
    void emitCameraAttributes(const ApiCameraAttributesData& record);

    const ResourceContext m_context;
};

class WmUserNotificationManager: public AbstractUserManager
{
public:
    explicit WmUserNotificationManager(const ResourceContext& context): m_context(context) {}

    void triggerNotification(const WmTransaction<ApiUserData>& tran);

protected:
    const ResourceContext m_context;
};

class WmBusinessEventNotificationManager: public AbstractBusinessEventManager
{
public:
    explicit WmBusinessEventNotificationManager(const ResourceContext& context): m_context(context) {}

    void triggerNotification(const WmTransaction<ApiBusinessRuleData>& tran);
    void triggerNotification(const WmTransaction<ApiResetBusinessRuleData>& tran);
    // broadcastBusinessAction and execBusinessAction; the action is marked as received
    // from a remote host.
    void triggerNotification(const WmTransaction<ApiBusinessActionData>& tran);

protected:
    const ResourceContext m_context;
};

class WmLayoutNotificationManager: public AbstractLayoutManager
{
public:
    explicit WmLayoutNotificationManager(const ResourceContext& context): m_context(context) {}

    void triggerNotification(const WmTransaction<ApiLayoutData>& tran);
    void triggerNotification(const WmTransaction<ApiLayoutDataList>& tran);

protected:
    const ResourceContext m_context;
};

class WmVideowallNotificationManager: public AbstractVideowallManager
{
public:
    explicit WmVideowallNotificationManager(const ResourceContext& context): m_context(context) {}

    void triggerNotification(const WmTransaction<ApiVideowallData>& tran);
    void triggerNotification(const WmTransaction<ApiVideowallControlMessageData>& tran);

protected:
    const ResourceContext m_context;
};

class WmStoredFileNotificationManager: public AbstractStoredFileManager
{
public:
    explicit WmStoredFileNotificationManager(const ResourceContext& context): m_context(context) {}

    // addStoredFile gives added, updateStoredFile updated.
    void triggerNotification(const WmTransaction<ApiStoredFileData>& tran);
    void triggerNotification(const WmTransaction<ApiStoredFilePath>& tran);

protected:
    const ResourceContext m_context;
};

class WmUpdatesNotificationManager: public AbstractUpdatesManager
{
public:
    void triggerNotification(const WmTransaction<ApiUpdateUploadData>& tran);
    void triggerNotification(const WmTransaction<ApiUpdateUploadResponceData>& tran);
    void triggerNotification(const WmTransaction<ApiUpdateInstallData>& tran);
};

class WmMiscNotificationManager: public AbstractMiscManager
{
public:
    void triggerNotification(const WmTransaction<ApiModuleData>& tran);
    // One signal for the whole list, also for an empty one.
    void triggerNotification(const WmTransaction<ApiModuleDataList>& tran);
    void triggerNotification(const WmTransaction<ApiSystemNameData>& tran);
};

class WmDiscoveryNotificationManager: public AbstractDiscoveryManager
{
public:
    // addDiscoveryInformation gives (entry, true), any other command (entry, false).
    void triggerNotification(const WmTransaction<ApiDiscoveryData>& tran);
    void triggerNotification(const WmTransaction<ApiDiscoveryDataList>& tran);
};

} // namespace ec2
