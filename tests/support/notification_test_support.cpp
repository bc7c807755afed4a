/*
 * Turns the signals of a connection and its managers into lines of text, so that a test can
 * compare what was emitted as plain strings. The constructor does all the wiring: for one signal
 * after another it pairs a fixed label with a small function that describes the arguments, and
 * each emission then reaches add() as the label, a space and the description. The text helpers
 * give ids, lists, flags and resource pointers one spelling across the signals. Descriptions keep
 * only a few chosen values, so two emissions that differ elsewhere read the same.
 */
#include "notification_test_support.h"

namespace test {
namespace {

QString text(const WmUuid& id) { return id.toString(); }
QString text(const QStringList& values) { return values.join(QLatin1Char(',')); }
// A plain pointer, even a string literal, converts to bool before any class type is tried, so
// passing one to text() would pick this overload and give "true".
QString text(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
// A null resource becomes the word "null", so an emission without one is still recorded.
QString text(const WmResourcePtr& resource) { return resource ? resource->getId().toString() : QStringLiteral("null"); }

} // namespace

// The connection must already be able to hand out its managers, since they are fetched here.
// Emissions from before construction are not recorded.
SignalRecorder::SignalRecorder(ec2::AbstractECConnection* connection)
{
    using namespace ec2;
    // The describe function has to accept exactly the arguments of its signal, because they are
    // all passed on to it; a mismatch fails to compile.
    const auto on = [this](auto* sender, auto signal, const char* name, auto describe)
        {
            // The direct connection runs the lambda in the emitting thread before the emit
            // returns, so lines from one thread keep their emission order. The sender is also the
            // context object, so its destruction ends the connection; the lambda holds a bare
            // pointer to the recorder, which must therefore live as long as signals can arrive.
            QObject::connect(sender, signal, sender,
                [this, name, describe](auto&&... args) { add(QLatin1String(name) + QLatin1Char(' ') + describe(args...)); },
                Qt::DirectConnection);
        };
    const auto id = [](const WmUuid& value) -> QString { return text(value); };
    const auto path = [](const QString& value) -> QString { return value; };
    // Converting to the base pointer first lets one function serve servers, storages, cameras,
    // users, layouts and video walls; just the id is kept.
    const auto resource = [](const auto& value) -> QString { return text(WmResourcePtr(value)); };

    // A raw pointer holds no share in the manager, so here and below the connection itself has to
    // keep its managers alive.
    auto* resources = connection->getResourceManager().get();
    on(resources, &AbstractResourceManager::resourceChanged, "resource.resourceChanged",
        [](const WmResourcePtr& value) -> QString { return text(value) + QStringLiteral(" flags=%1").arg(value->flags()); });
    on(resources, &AbstractResourceManager::resourceRemoved, "resource.resourceRemoved", id);
    // The status is written as its enum number, so renumbering the enum changes the recorded text.
    on(resources, &AbstractResourceManager::statusChanged, "resource.statusChanged",
        [](const WmUuid& value, Wm::ResourceStatus status) -> QString { return text(value) + QStringLiteral(" %1").arg(int(status)); });
    // Gives "name=value" without the resource's id: the same parameter set on two resources yields
    // two equal lines.
    on(resources, &AbstractResourceManager::resourceParamChanged, "resource.resourceParamChanged",
        [](const ApiResourceParamWithRefData& param) -> QString { return param.name + QLatin1Char('=') + param.value; });

    auto* servers = connection->getStreamHubManager().get();
    on(servers, &AbstractStreamHubManager::addedOrUpdated, "server.addedOrUpdated", resource);
    on(servers, &AbstractStreamHubManager::removed, "server.removed", id);
    on(servers, &AbstractStreamHubManager::storageChanged, "server.storageChanged", resource);
    on(servers, &AbstractStreamHubManager::storageRemoved, "server.storageRemoved", id);
    on(servers, &AbstractStreamHubManager::userAttributesChanged, "server.userAttributesChanged",
        [](const WmStreamHubUserAttributesPtr& value) -> QString { return text(value->record().serverID); });

    auto* cameras = connection->getCameraManager().get();
    on(cameras, &AbstractCameraManager::cameraAddedOrUpdated, "camera.cameraAddedOrUpdated", resource);
    on(cameras, &AbstractCameraManager::cameraRemoved, "camera.cameraRemoved", id);
    on(cameras, &AbstractCameraManager::cameraHistoryChanged, "camera.cameraHistoryChanged",
        [](const WmCameraHistoryItemPtr& item) -> QString { return item->cameraUniqueId; });
    on(cameras, &AbstractCameraManager::cameraHistoryRemoved, "camera.cameraHistoryRemoved",
        [](const WmCameraHistoryItemPtr& item) -> QString { return item->cameraUniqueId; });
    // Tags keep their order and are joined by commas: "a" and "b" give "a,b", and an empty list
    // leaves nothing after the label's space.
    on(cameras, &AbstractCameraManager::cameraBookmarkTagsAdded, "camera.cameraBookmarkTagsAdded",
        [](const QStringList& tags) -> QString { return text(tags); });
    on(cameras, &AbstractCameraManager::cameraBookmarkTagsRemoved, "camera.cameraBookmarkTagsRemoved",
        [](const QStringList& tags) -> QString { return text(tags); });
    on(cameras, &AbstractCameraManager::userAttributesChanged, "camera.userAttributesChanged",
        [](const WmCameraUserAttributesPtr& value) -> QString { return text(value->record().cameraID); });

    auto* users = connection->getUserManager().get();
    on(users, &AbstractUserManager::addedOrUpdated, "user.addedOrUpdated", resource);
    on(users, &AbstractUserManager::removed, "user.removed", id);

    auto* rules = connection->getBusinessEventManager().get();
    on(rules, &AbstractBusinessEventManager::addedOrUpdated, "rule.addedOrUpdated",
        [](const WmBusinessEventRulePtr& rule) -> QString { return text(rule->record().id); });
    on(rules, &AbstractBusinessEventManager::removed, "rule.removed", id);
    // Records how many rules the reset carried, not which ones.
    on(rules, &AbstractBusinessEventManager::businessRuleReset, "rule.businessRuleReset",
        [](const WmBusinessEventRuleList& list) -> QString { return QString::number(list.size()); });
    // The line tells only whether the action is marked as received from a remote host, as "true"
    // or "false".
    on(rules, &AbstractBusinessEventManager::gotBroadcastAction, "rule.gotBroadcastAction",
        [](const WmAbstractBusinessActionPtr& action) -> QString { return text(action->isReceivedFromRemoteHost()); });
    on(rules, &AbstractBusinessEventManager::execBusinessAction, "rule.execBusinessAction",
        [](const WmAbstractBusinessActionPtr& action) -> QString { return text(action->isReceivedFromRemoteHost()); });

    auto* layouts = connection->getLayoutManager().get();
    on(layouts, &AbstractLayoutManager::addedOrUpdated, "layout.addedOrUpdated", resource);
    on(layouts, &AbstractLayoutManager::removed, "layout.removed", id);

    auto* videowalls = connection->getVideowallManager().get();
    on(videowalls, &AbstractVideowallManager::addedOrUpdated, "videowall.addedOrUpdated", resource);
    on(videowalls, &AbstractVideowallManager::removed, "videowall.removed", id);
    on(videowalls, &AbstractVideowallManager::controlMessage, "videowall.controlMessage",
        [](const WmVideoWallControlMessage& message) -> QString { return QString::number(message.record().command); });

    auto* files = connection->getStoredFileManager().get();
    on(files, &AbstractStoredFileManager::added, "file.added", path);
    on(files, &AbstractStoredFileManager::updated, "file.updated", path);
    on(files, &AbstractStoredFileManager::removed, "file.removed", path);

    auto* updates = connection->getUpdatesManager().get();
    // The chunk is given as size@offset: 4 bytes at offset 1024 of update "u" read "u 4@1024". The
    // bytes themselves are not compared.
    on(updates, &AbstractUpdatesManager::updateChunkReceived, "updates.updateChunkReceived",
        [](const QString& update, const QByteArray& data, qint64 offset) -> QString { return update + QStringLiteral(" %1@%2").arg(data.size()).arg(offset); });
    on(updates, &AbstractUpdatesManager::updateUploadProgress, "updates.updateUploadProgress",
        [](const QString& update, const WmUuid& peer, int progress) -> QString { return update + QLatin1Char(' ') + text(peer) + QStringLiteral(" %1").arg(progress); });
    on(updates, &AbstractUpdatesManager::updateInstallationRequested, "updates.updateInstallationRequested", path);

    auto* misc = connection->getMiscManager().get();
    on(misc, &AbstractMiscManager::moduleChanged, "misc.moduleChanged",
        [](const WmModuleInformationWithAddresses& module, bool alive) -> QString { return text(module.id) + QLatin1Char(' ') + text(alive); });
    on(misc, &AbstractMiscManager::gotInitialModules, "misc.gotInitialModules",
        [](const QList<WmModuleInformationWithAddresses>& modules) -> QString { return QString::number(modules.size()); });
    // Each arg() fills the lowest-numbered marker left, so the calls follow the order of the text:
    // "sys", 5 and 7 give "sys 5 7".
    on(misc, &AbstractMiscManager::systemNameChangeRequested, "misc.systemNameChangeRequested",
        [](const QString& name, qint64 identity, qint64 logTime) -> QString { return QStringLiteral("%1 %2 %3").arg(name).arg(identity).arg(logTime); });

    auto* discovery = connection->getDiscoveryManager().get();
    // One signal covers both directions; the trailing "true" or "false" tells an added address
    // from a removed one.
    on(discovery, &AbstractDiscoveryManager::discoveryInformationChanged, "discovery.discoveryInformationChanged",
        [](const ApiDiscoveryData& entry, bool added) -> QString { return entry.url + QLatin1Char(' ') + text(added); });

    on(connection, &AbstractECConnection::initNotification, "connection.initNotification",
        [](const WmFullResourceData& data) -> QString { return QStringLiteral("%1 resources").arg(data.resources.size()); });
    on(connection, &AbstractECConnection::runtimeInfoChanged, "connection.runtimeInfoChanged",
        [](const ApiRuntimeData& data) -> QString { return QString::number(data.version); });
    on(connection, &AbstractECConnection::reverseConnectionRequested, "connection.reverseConnectionRequested",
        [](const ApiReverseConnectionData& data) -> QString { return QString::number(data.socketCount); });
    // The signal has no arguments, yet the function must still return a string to append; being
    // empty, it leaves the label followed by a single space.
    on(connection, &AbstractECConnection::databaseDumped, "connection.databaseDumped", []() -> QString { return QString(); });
}

} // namespace test
