/*
 * Delivers applied transactions to the host as Qt signals, with one triggerNotification overload
 * per payload type. The table in the header generates the overloads that forward to a per-kind
 * manager and the empty ones; those written out below handle removals, the full information at
 * start and the connection's own signals. Removals by id, single or in a list, meet in
 * emitRemoval, which picks the signal by command. Signals of the connection are skipped when there
 * is none.
 */
#include "ec_connection_notification_manager.h"

#include "common/api/abstract_ec_connection.h"
#include "common/resource/api_conversions.h"
#include "common/host/wm_module_finder.h"
#include "common/log/wm_log.h"
#include "common/resource/wm_resource_pool.h"

#include <QtCore/QCoreApplication>

#include <atomic>

namespace ec2 {

// The application is tested first, so a call made while one exists does not use up the warning.
// The atomic exchange lets one caller through: of two threads arriving together, the first gets
// false and logs, the second gets true and returns.
void warnOnceWithoutApplication()
{
    static std::atomic<bool> warned{false};
    if (QCoreApplication::instance() || warned.exchange(true))
        return;
    WM_WARNING(QStringLiteral("Notifications are started without a QCoreApplication: requests work, but no change "
        "made elsewhere is delivered until the host makes one and runs its event loop in the thread that made the "
        "connection factory"));
}

// Only the connection is tested for null before use. The managers are dereferenced unchecked, so
// each must be a valid object.
ECConnectionNotificationManager::ECConnectionNotificationManager(const ResourceContext& resourceContext,
    AbstractECConnection* connection, WmResourceNotificationManager* resourceManager,
    WmStreamHubNotificationManager* serverManager, WmCameraNotificationManager* cameraManager,
    WmUserNotificationManager* userManager, WmBusinessEventNotificationManager* businessEventManager,
    WmLayoutNotificationManager* layoutManager, WmVideowallNotificationManager* videowallManager,
    WmStoredFileNotificationManager* storedFileManager, WmUpdatesNotificationManager* updatesManager,
    WmMiscNotificationManager* miscManager, WmDiscoveryNotificationManager* discoveryManager):
    m_resourceContext(resourceContext),
    m_connection(connection),
    m_resourceManager(resourceManager),
    m_serverManager(serverManager),
    m_cameraManager(cameraManager),
    m_userManager(userManager),
    m_businessEventManager(businessEventManager),
    m_layoutManager(layoutManager),
    m_videowallManager(videowallManager),
    m_storedFileManager(storedFileManager),
    m_updatesManager(updatesManager),
    m_miscManager(miscManager),
    m_discoveryManager(discoveryManager)
{
}

// Forwards the transaction whole, leaving it to the manager to choose a signal by command.
#define EC2_NOTIFICATION_ROUTE(Type, manager) \
    void ECConnectionNotificationManager::triggerNotification(const WmTransaction<Type>& tran) \
    { \
        manager->triggerNotification(tran); \
    }
#define EC2_NOTIFICATION_NONE(Type) \
    void ECConnectionNotificationManager::triggerNotification(const WmTransaction<Type>&) {}
// Expands to nothing because these overloads are defined by hand below. A type newly marked SELF
// in the table is declared by the header but needs its own definition here, or calls to it will
// not link.
#define EC2_NOTIFICATION_SELF(Type)
EC2_NOTIFICATION_TABLE(EC2_NOTIFICATION_ROUTE, EC2_NOTIFICATION_SELF, EC2_NOTIFICATION_NONE)
#undef EC2_NOTIFICATION_ROUTE
#undef EC2_NOTIFICATION_NONE
#undef EC2_NOTIFICATION_SELF

void ECConnectionNotificationManager::emitRemoval(ApiCommand::Value command, const WmUuid& id)
{
    // The signal follows the command and not the object's real kind: a camera removed with
    // removeResource is announced by resourceRemoved, not by cameraRemoved.
    switch (command)
    {
        case ApiCommand::removeResource: emit m_resourceManager->resourceRemoved(id); break;
        case ApiCommand::removeCamera: emit m_cameraManager->cameraRemoved(id); break;
        case ApiCommand::removeStreamHub: emit m_serverManager->removed(id); break;
        case ApiCommand::removeStorage: emit m_serverManager->storageRemoved(id); break;
        case ApiCommand::removeUser: emit m_userManager->removed(id); break;
        case ApiCommand::removeLayout: emit m_layoutManager->removed(id); break;
        case ApiCommand::removeVideowall: emit m_videowallManager->removed(id); break;
        case ApiCommand::removeBusinessRule: emit m_businessEventManager->removed(id); break;
        default: break; // forcePrimaryTimeServer and anything else: no signal
    }
}

void ECConnectionNotificationManager::triggerNotification(const WmTransaction<ApiIdData>& tran)
{
    emitRemoval(tran.command, tran.params.id);
}

void ECConnectionNotificationManager::triggerNotification(const WmTransaction<ApiIdDataList>& tran)
{
    // emitRemoval knows only the commands for a single object, so the list command is translated
    // first. For example, removeStorages with three ids emits storageRemoved three times, in list
    // order; an empty list emits nothing. Other commands with a list of ids give no signal.
    ApiCommand::Value itemCommand = ApiCommand::NotDefined;
    if (tran.command == ApiCommand::removeResources)
        itemCommand = ApiCommand::removeResource;
    else if (tran.command == ApiCommand::removeStorages)
        itemCommand = ApiCommand::removeStorage;
    else
        return;
    for (const ApiIdData& item: tran.params)
        emitRemoval(itemCommand, item.id);
}

void ECConnectionNotificationManager::triggerNotification(const WmTransaction<ApiFullInfoData>& tran)
{
    if (tran.command != ApiCommand::getFullInfo)
        return;
    // The types first: the factory and the conversions below look them up.
    if (m_resourceContext.resTypePool && !tran.params.resourceTypes.empty())
        m_resourceContext.resTypePool->replaceResourceTypeList(tran.params.resourceTypes);
    // Without a connection the conversion is skipped too, as its result serves only this signal.
    // The type pool above and the discovery entries below are handled either way.
    if (m_connection)
    {
        WmFullResourceData fullData;
        fromApiToResourceList(tran.params, &fullData, m_resourceContext);
        emit m_connection->initNotification(fullData);
    }
    // Sent after initNotification, one signal per entry, each reported as an addition by the true
    // flag.
    for (const ApiDiscoveryData& entry: tran.params.discoveryData)
        emit m_discoveryManager->discoveryInformationChanged(entry, true);
}

void ECConnectionNotificationManager::triggerNotification(const WmTransaction<ApiDiscoverPeerData>& tran)
{
    if (tran.command != ApiCommand::discoverPeer)
        return;
    const WmModuleFinder* finder = WmModuleFinder::instance();
    // Both the finder and its direct part may be absent, in which case the request is dropped.
    // Tolerant parsing lets Qt repair small slips in the address, such as an unescaped space.
    if (finder && finder->directModuleFinder())
        finder->directModuleFinder()->checkUrl(QUrl(tran.params.url, QUrl::TolerantMode));
}

void ECConnectionNotificationManager::triggerNotification(const WmTransaction<ApiRuntimeData>& tran)
{
    if (tran.command == ApiCommand::runtimeInfoChanged && m_connection)
        emit m_connection->runtimeInfoChanged(tran.params);
}

void ECConnectionNotificationManager::triggerNotification(const WmTransaction<ApiReverseConnectionData>& tran)
{
    if (tran.command == ApiCommand::openReverseConnection && m_connection)
        emit m_connection->reverseConnectionRequested(tran.params);
}

void ECConnectionNotificationManager::triggerNotification(const WmTransaction<ApiDatabaseDumpData>& tran)
{
    // Only a restore announces a replaced database; another command carrying the same dump data
    // gives no signal. The dump itself is not passed on.
    if (tran.command == ApiCommand::restoreDatabase)
        databaseReplaceRequired();
}

// Also callable without a transaction, so a database replaced by another route gives the host the
// same signal as restoreDatabase.
void ECConnectionNotificationManager::databaseReplaceRequired()
{
    if (m_connection)
        emit m_connection->databaseDumped();
}

} // namespace ec2
