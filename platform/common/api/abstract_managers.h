// The per-kind manager interfaces of a connection: the operations through which a host
// reads and changes records, and the signals in which applied changes reach it. The
// library's managers implement them. Every asynchronous operation returns a request id at
// once and later calls its handler's done exactly once with that id (a refused call
// returns -1 and never calls it); handlers run on a library thread.
// Signals are emitted in the thread that applies or receives the change (a request
// thread, or the bus thread); receivers that need their own thread connect queued.
#pragma once

#include "api_discovery_data.h"
#include "api_stored_file_data.h"
#include "ec2_handler.h"
#include "api_misc_data.h"
#include "api_resource_data.h"
#include "common/resource/wm_resource.h"
#include "common/concurrency/wm_peer_time_info.h"
#include "common/resource/wm_user_resource.h"
#include "common/resource/wm_resource_objects.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVector>

#include <memory>

namespace ec2 {

class AbstractResourceManager: public QObject
{
    Q_OBJECT
public:
    virtual int getResourceTypes(impl::TwoParamHandlerPtr<WmResourceTypeList> handler) = 0;
    virtual int setResourceStatus(const WmUuid& resourceId, Wm::ResourceStatus status,
        impl::TwoParamHandlerPtr<WmUuid> handler) = 0;
    // Seen by this server's clients only; never logged.
    virtual int setResourceStatusLocal(const WmUuid& resourceId, Wm::ResourceStatus status,
        impl::TwoParamHandlerPtr<WmUuid> handler) = 0;
    // A null id: every resource.
    virtual int getKvPairs(const WmUuid& resourceId,
        impl::TwoParamHandlerPtr<ApiResourceParamWithRefDataList> handler) = 0;
    virtual int getStatusList(const WmUuid& resourceId,
        impl::TwoParamHandlerPtr<ApiResourceStatusDataList> handler) = 0;
    virtual int save(const ApiResourceParamWithRefDataList& params,
        impl::TwoParamHandlerPtr<ApiResourceParamWithRefDataList> handler) = 0;
    virtual int removeParams(const ApiResourceParamWithRefDataList& params,
        impl::TwoParamHandlerPtr<ApiResourceParamWithRefDataList> handler) = 0;
    // Whatever kind of object the id names.
    virtual int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) = 0;
    virtual int remove(const QVector<WmUuid>& ids, impl::OneParamHandlerPtr handler) = 0;

signals:
    void resourceChanged(const WmResourcePtr& resource);
    void resourceRemoved(const WmUuid& id);
    void statusChanged(const WmUuid& id, Wm::ResourceStatus status);
    void resourceParamChanged(const ec2::ApiResourceParamWithRefData& param);
};

class AbstractStreamHubManager: public QObject
{
    Q_OBJECT
public:
    // A null id: every server.
    virtual int getServers(const WmUuid& serverId, impl::TwoParamHandlerPtr<WmStreamHubResourceList> handler) = 0;
    virtual int save(const WmStreamHubResourcePtr& server, impl::TwoParamHandlerPtr<WmStreamHubResourcePtr> handler) = 0;
    virtual int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) = 0;
    virtual int saveUserAttributes(const WmStreamHubUserAttributesList& attributes,
        impl::OneParamHandlerPtr handler) = 0;
    virtual int saveStorages(const WmStorageResourceList& storages, impl::OneParamHandlerPtr handler) = 0;
    virtual int removeStorages(const ApiIdDataList& storageIds, impl::OneParamHandlerPtr handler) = 0;
    virtual int getUserAttributes(const WmUuid& serverId,
        impl::TwoParamHandlerPtr<WmStreamHubUserAttributesList> handler) = 0;
    // The storages of a server (a null id: every storage).
    virtual int getStorages(const WmUuid& serverId, impl::TwoParamHandlerPtr<WmResourceList> handler) = 0;

signals:
    void addedOrUpdated(const WmStreamHubResourcePtr& server);
    void removed(const WmUuid& id);
    void storageChanged(const WmStorageResourcePtr& storage);
    void storageRemoved(const WmUuid& id);
    void userAttributesChanged(const WmStreamHubUserAttributesPtr& attributes);
};

class AbstractCameraManager: public QObject
{
    Q_OBJECT
public:
    virtual int addCamera(const WmVirtualCameraResourcePtr& camera,
        impl::TwoParamHandlerPtr<WmVirtualCameraResourceList> handler) = 0;
    virtual int addCameraHistoryItem(const WmCameraHistoryItem& item, impl::OneParamHandlerPtr handler) = 0;
    virtual int removeCameraHistoryItem(const WmCameraHistoryItem& item, impl::OneParamHandlerPtr handler) = 0;
    // The cameras of a server (a null id: every camera).
    virtual int getCameras(const WmUuid& serverId, impl::TwoParamHandlerPtr<WmVirtualCameraResourceList> handler) = 0;
    virtual int getCameraHistoryList(impl::TwoParamHandlerPtr<WmCameraHistoryList> handler) = 0;
    // Refused (-1) when a camera has no id.
    virtual int save(const WmVirtualCameraResourceList& cameras,
        impl::TwoParamHandlerPtr<WmVirtualCameraResourceList> handler) = 0;
    virtual int saveUserAttributes(const WmCameraUserAttributesList& attributes, impl::OneParamHandlerPtr handler) = 0;
    virtual int getUserAttributes(const WmUuid& serverId,
        impl::TwoParamHandlerPtr<WmCameraUserAttributesList> handler) = 0;
    virtual int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) = 0;
    virtual int addBookmarkTags(const QStringList& tags, impl::OneParamHandlerPtr handler) = 0;
    virtual int getBookmarkTags(impl::TwoParamHandlerPtr<QStringList> handler) = 0;
    virtual int removeBookmarkTags(const QStringList& tags, impl::OneParamHandlerPtr handler) = 0;

signals:
    void cameraAddedOrUpdated(const WmVirtualCameraResourcePtr& camera);
    void cameraRemoved(const WmUuid& id);
    void cameraHistoryChanged(const WmCameraHistoryItemPtr& item);
    void cameraHistoryRemoved(const WmCameraHistoryItemPtr& item);
    void cameraBookmarkTagsAdded(const QStringList& tags);
    void cameraBookmarkTagsRemoved(const QStringList& tags);
    void userAttributesChanged(const WmCameraUserAttributesPtr& attributes);
};

class AbstractUserManager: public QObject
{
    Q_OBJECT
public:
    // A null id: every user.
    virtual int getUsers(const WmUuid& userId, impl::TwoParamHandlerPtr<WmUserResourceList> handler) = 0;
    // A user without an id is given one, on the caller's object.
    virtual int save(const WmUserResourcePtr& user, impl::TwoParamHandlerPtr<WmUserResourceList> handler) = 0;
    virtual int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) = 0;

signals:
    void addedOrUpdated(const WmUserResourcePtr& user);
    void removed(const WmUuid& id);
};

class AbstractBusinessEventManager: public QObject
{
    Q_OBJECT
public:
    virtual int getBusinessRules(impl::TwoParamHandlerPtr<WmBusinessEventRuleList> handler) = 0;
    // A rule without an id is given one, on the caller's object.
    virtual int save(const WmBusinessEventRulePtr& rule, impl::TwoParamHandlerPtr<WmBusinessEventRulePtr> handler) = 0;
    virtual int deleteRule(WmUuid ruleId, impl::OneParamHandlerPtr handler) = 0;
    // Straight to the peers; always reports 0.
    virtual int broadcastBusinessAction(const WmAbstractBusinessActionPtr& action,
        impl::OneParamHandlerPtr handler) = 0;
    // To one peer (a null id: every peer); always reports 0.
    virtual int sendBusinessAction(const WmAbstractBusinessActionPtr& action, const WmUuid& dstPeer,
        impl::OneParamHandlerPtr handler) = 0;
    virtual int resetBusinessRules(impl::OneParamHandlerPtr handler) = 0;

signals:
    void addedOrUpdated(const WmBusinessEventRulePtr& rule);
    void removed(const WmUuid& id);
    void businessRuleReset(const WmBusinessEventRuleList& rules);
    void gotBroadcastAction(const WmAbstractBusinessActionPtr& action);
    void execBusinessAction(const WmAbstractBusinessActionPtr& action);
};

class AbstractLayoutManager: public QObject
{
    Q_OBJECT
public:
    virtual int getLayouts(impl::TwoParamHandlerPtr<WmLayoutResourceList> handler) = 0;
    // Layouts without an id are given one, on the caller's objects.
    virtual int save(const WmLayoutResourceList& layouts, impl::OneParamHandlerPtr handler) = 0;
    virtual int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) = 0;

signals:
    void addedOrUpdated(const WmLayoutResourcePtr& layout);
    void removed(const WmUuid& id);
};

class AbstractVideowallManager: public QObject
{
    Q_OBJECT
public:
    virtual int getVideowalls(impl::TwoParamHandlerPtr<WmVideoWallResourceList> handler) = 0;
    // A video wall without an id is given one, on the caller's object.
    virtual int save(const WmVideoWallResourcePtr& videowall,
        impl::TwoParamHandlerPtr<WmVideoWallResourceList> handler) = 0;
    virtual int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) = 0;
    virtual int sendControlMessage(const WmVideoWallControlMessage& message, impl::OneParamHandlerPtr handler) = 0;

signals:
    void addedOrUpdated(const WmVideoWallResourcePtr& videowall);
    void removed(const WmUuid& id);
    void controlMessage(const WmVideoWallControlMessage& message);
};

class AbstractStoredFileManager: public QObject
{
    Q_OBJECT
public:
    virtual int getStoredFile(const QString& path, impl::TwoParamHandlerPtr<QByteArray> handler) = 0;
    virtual int addStoredFile(const QString& path, const QByteArray& data, impl::OneParamHandlerPtr handler) = 0;
    virtual int deleteStoredFile(const QString& path, impl::OneParamHandlerPtr handler) = 0;
    virtual int listDirectory(const QString& folder, impl::TwoParamHandlerPtr<QStringList> handler) = 0;

signals:
    void added(const QString& path);
    void updated(const QString& path);
    void removed(const QString& path);
};

class AbstractUpdatesManager: public QObject
{
    Q_OBJECT
public:
    // Straight to the given peers (empty: every peer); always reports 0.
    virtual int sendUpdatePackageChunk(const QString& updateId, const QByteArray& data, qint64 offset,
        const QSet<WmUuid>& peers, impl::OneParamHandlerPtr handler) = 0;
    virtual int sendUpdateUploadResponce(const QString& updateId, const WmUuid& peerId, int progress,
        impl::OneParamHandlerPtr handler) = 0;
    virtual int installUpdate(const QString& updateId, const QSet<WmUuid>& peers,
        impl::OneParamHandlerPtr handler) = 0;

signals:
    void updateChunkReceived(const QString& updateId, const QByteArray& data, qint64 offset);
    void updateUploadProgress(const QString& updateId, const WmUuid& peerId, int progress);
    void updateInstallationRequested(const QString& updateId);
};

class AbstractMiscManager: public QObject
{
    Q_OBJECT
public:
    virtual int sendModuleInformation(const ec2::WmModuleInformationWithAddresses& moduleInformation,
        bool isAlive, impl::OneParamHandlerPtr handler) = 0;
    virtual int sendModuleInformationList(const QList<ec2::WmModuleInformationWithAddresses>& modules,
        impl::OneParamHandlerPtr handler) = 0;
    virtual int changeSystemName(const QString& systemName, qint64 systemIdentityTime, qint64 transactionLogTime,
        impl::OneParamHandlerPtr handler) = 0;

signals:
    void moduleChanged(const ec2::WmModuleInformationWithAddresses& moduleInformation, bool isAlive);
    void gotInitialModules(const QList<ec2::WmModuleInformationWithAddresses>& modules);
    void systemNameChangeRequested(const QString& systemName, qint64 systemIdentityTime, qint64 transactionLogTime);
};

class AbstractDiscoveryManager: public QObject
{
    Q_OBJECT
public:
    virtual int discoverPeer(const QUrl& url, impl::OneParamHandlerPtr handler) = 0;
    virtual int addDiscoveryInformation(const WmUuid& serverId, const QUrl& url, bool ignore,
        impl::OneParamHandlerPtr handler) = 0;
    virtual int removeDiscoveryInformation(const WmUuid& serverId, const QUrl& url, bool ignore,
        impl::OneParamHandlerPtr handler) = 0;
    virtual int getDiscoveryData(impl::TwoParamHandlerPtr<ApiDiscoveryDataList> handler) = 0;

signals:
    void discoveryInformationChanged(const ec2::ApiDiscoveryData& data, bool addInformation);
};

class AbstractTimeManager: public QObject
{
    Q_OBJECT
public:
    // The system times of the peers that reported theirs, now; synchronous.
    virtual WmPeerTimeInfoList getPeerTimeInfoList() const = 0;
    // Drops the time taken from other peers and asks the servers again; synchronous,
    // timeChanged is emitted before it returns.
    virtual void forceTimeResync() = 0;
    // This process's synchronised time at the call, with 0; no request is made.
    virtual int getCurrentTimeImpl(impl::TwoParamHandlerPtr<qint64> handler) = 0;
    // Asks the other peers to take the server as the primary time server.
    virtual int forcePrimaryTimeServerImpl(const WmUuid& serverId, impl::OneParamHandlerPtr handler) = 0;

signals:
    void timeChanged(qint64 syncTime);
    void peerTimeChanged(const WmUuid& peerId, qint64 syncTime, qint64 peerSystemTime);
    void timeServerSelectionRequired();
};

using AbstractResourceManagerPtr = std::shared_ptr<AbstractResourceManager>;
using AbstractStreamHubManagerPtr = std::shared_ptr<AbstractStreamHubManager>;
using AbstractCameraManagerPtr = std::shared_ptr<AbstractCameraManager>;
using AbstractUserManagerPtr = std::shared_ptr<AbstractUserManager>;
using AbstractBusinessEventManagerPtr = std::shared_ptr<AbstractBusinessEventManager>;
using AbstractLayoutManagerPtr = std::shared_ptr<AbstractLayoutManager>;
using AbstractVideowallManagerPtr = std::shared_ptr<AbstractVideowallManager>;
using AbstractStoredFileManagerPtr = std::shared_ptr<AbstractStoredFileManager>;
using AbstractUpdatesManagerPtr = std::shared_ptr<AbstractUpdatesManager>;
using AbstractMiscManagerPtr = std::shared_ptr<AbstractMiscManager>;
using AbstractDiscoveryManagerPtr = std::shared_ptr<AbstractDiscoveryManager>;
using AbstractTimeManagerPtr = std::shared_ptr<AbstractTimeManager>;

} // namespace ec2
