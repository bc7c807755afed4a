// The per-kind manager interfaces of a connection, with the signals in which applied
// changes reach the host. The library's managers implement them; the operations that
// read and change records through a manager are declared by the managers' own units.
// Signals are emitted in the thread that applies or receives the change (a request
// thread, or the bus thread); receivers that need their own thread connect queued.
#pragma once

#include "common/api/api_discovery_data.h"
#include "common/api/api_misc_data.h"
#include "common/api/api_resource_data.h"
#include "common/resource/wm_resource.h"
#include "common/wm_user_resource.h"
#include "common/resource/wm_resource_objects.h"
#include "common/wm_uuid.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <memory>

namespace ec2 {

// Groups change signals by kind of record, one QObject class per kind, so a receiver connects only
// to the kinds it cares about. Additions and updates mostly share one signal that carries the
// object, while removals mostly carry just an id, which the receiver must look up in its own data.
// The classes hold no state, and moc generates the signal bodies. For a queued connection the
// argument types must also be known to Qt's meta-type system. The shared pointer aliases at the
// end are for holding the managers.
class AbstractResourceManager: public QObject
{
    Q_OBJECT
signals:
    void resourceChanged(const WmResourcePtr& resource);
    void resourceRemoved(const WmUuid& id);
    // Carries only the id and the new status, so a receiver has to find the resource itself.
    void statusChanged(const WmUuid& id, Wm::ResourceStatus status);
    // The type is written with its namespace even inside ec2, because moc records the signature as
    // spelled, and connections made by name compare that text.
    void resourceParamChanged(const ec2::ApiResourceParamWithRefData& param);
};

class AbstractStreamHubManager: public QObject
{
    Q_OBJECT
signals:
    void addedOrUpdated(const WmStreamHubResourcePtr& server);
    void removed(const WmUuid& id);
    // Storages are reported here beside their servers. Their removal has its own signal, so an id
    // from removed is never to be looked up among storages.
    void storageChanged(const WmStorageResourcePtr& storage);
    void storageRemoved(const WmUuid& id);
    void userAttributesChanged(const WmStreamHubUserAttributesPtr& attributes);
};

class AbstractCameraManager: public QObject
{
    Q_OBJECT
signals:
    // Does not say whether the camera is new or changed, and the same id can come again. The
    // save_camera example therefore compares the id and keeps a flag before it sets its promise,
    // which can be set only once.
    void cameraAddedOrUpdated(const WmVirtualCameraResourcePtr& camera);
    void cameraRemoved(const WmUuid& id);
    void cameraHistoryChanged(const WmCameraHistoryItemPtr& item);
    // Unlike cameraRemoved this passes the whole item, so a receiver matches on its contents.
    void cameraHistoryRemoved(const WmCameraHistoryItemPtr& item);
    void cameraBookmarkTagsAdded(const QStringList& tags);
    void cameraBookmarkTagsRemoved(const QStringList& tags);
    void userAttributesChanged(const WmCameraUserAttributesPtr& attributes);
};

class AbstractUserManager: public QObject
{
    Q_OBJECT
signals:
    void addedOrUpdated(const WmUserResourcePtr& user);
    void removed(const WmUuid& id);
};

class AbstractBusinessEventManager: public QObject
{
    Q_OBJECT
signals:
    void addedOrUpdated(const WmBusinessEventRulePtr& rule);
    void removed(const WmUuid& id);
    // Carries a list of rules, where addedOrUpdated carries one.
    void businessRuleReset(const WmBusinessEventRuleList& rules);
    void gotBroadcastAction(const WmAbstractBusinessActionPtr& action);
    // Has the same parameter as gotBroadcastAction, so only the signal tells the two cases apart;
    // one slot connected to both could not.
    void execBusinessAction(const WmAbstractBusinessActionPtr& action);
};

class AbstractLayoutManager: public QObject
{
    Q_OBJECT
signals:
    void addedOrUpdated(const WmLayoutResourcePtr& layout);
    void removed(const WmUuid& id);
};

class AbstractVideowallManager: public QObject
{
    Q_OBJECT
signals:
    void addedOrUpdated(const WmVideoWallResourcePtr& videowall);
    void removed(const WmUuid& id);
    void controlMessage(const WmVideoWallControlMessage& message);
};

class AbstractStoredFileManager: public QObject
{
    Q_OBJECT
signals:
    // Only the path is passed, not the contents. New and changed files have separate signals here,
    // so a receiver that wants both connects to both.
    void added(const QString& path);
    void updated(const QString& path);
    void removed(const QString& path);
};

class AbstractUpdatesManager: public QObject
{
    Q_OBJECT
signals:
    // Each chunk names its update and its offset, so it can be placed without relying on arrival
    // order: 4096 bytes at offset 8192 fill 8192 to 12287.
    void updateChunkReceived(const QString& updateId, const QByteArray& data, qint64 offset);
    // Progress is per update and per peer, so a receiver tracking several peers needs both ids as
    // its key.
    void updateUploadProgress(const QString& updateId, const WmUuid& peerId, int progress);
    void updateInstallationRequested(const QString& updateId);
};

class AbstractMiscManager: public QObject
{
    Q_OBJECT
signals:
    // One signal covers a module that is there and one that is gone; isAlive must be checked
    // before the addresses are used.
    void moduleChanged(const ec2::WmModuleInformationWithAddresses& moduleInformation, bool isAlive);
    void gotInitialModules(const QList<ec2::WmModuleInformationWithAddresses>& modules);
    // The two times have the same type, so swapping them in a slot or an emit compiles without a
    // warning.
    void systemNameChangeRequested(const QString& systemName, qint64 systemIdentityTime, qint64 transactionLogTime);
};

class AbstractDiscoveryManager: public QObject
{
    Q_OBJECT
signals:
    // The flag gives the direction of the change; a receiver that ignores it would treat a
    // withdrawal as an addition.
    void discoveryInformationChanged(const ec2::ApiDiscoveryData& data, bool addInformation);
};

class AbstractTimeManager: public QObject
{
    Q_OBJECT
signals:
    void timeChanged(qint64 syncTime);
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
