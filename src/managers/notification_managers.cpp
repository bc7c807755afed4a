/*
 * Turns a transaction into Qt signals that carry host objects instead of API records. The record
 * type selects the triggerNotification overload, and the command then decides which signal goes
 * out, or in many overloads whether one goes out at all. Each overload builds fresh objects from
 * the record through the API conversions and hands them over in the signal. The managers share the
 * host's context: its resource pool, resource type pool and resource factory. Storages and cameras
 * can only be built through the factory, so without it their records are dropped with a warning.
 */
#include "notification_managers.h"

#include "common/resource/api_conversions.h"
#include "common/resource/wm_resource_pool.h"

#include <QtCore/QList>

namespace ec2 {
namespace {

// Makes a new Target from the extra arguments, then copies the record into it. The extra arguments
// go to Target's constructor only, not to the conversion, so kinds whose conversion needs the
// context or the pool, such as servers and event rules, are built by hand instead. The command
// must be checked by the caller.
template<class Target, class Record, class... Args>
QSharedPointer<Target> filled(const Record& record, Args&&... args)
{
    auto target = QSharedPointer<Target>::create(std::forward<Args>(args)...);
    fromApiToResource(record, target);
    return target;
}

WmCameraHistoryItemPtr historyItem(const ApiCameraServerItemData& record)
{
    return WmCameraHistoryItemPtr::create(record.cameraUniqueId, record.timestamp, record.serverGuid);
}

} // namespace

// --- resources ---------------------------------------------------------------------------

void WmResourceNotificationManager::triggerNotification(const WmTransaction<ApiResourceData>& tran)
{
    if (tran.command != ApiCommand::saveResource)
        return;
    const auto resource = WmResourcePtr::create();
    resource->setResourceData(tran.params);
    // The flags come from the object already in the pool under the same id, not from the
    // transaction. With no pool, or with an id the pool does not know, the new object goes out
    // without this copy.
    if (m_context.pool)
    {
        if (const WmResourcePtr known = m_context.pool->getResourceById(tran.params.id))
            resource->setFlags(known->flags());
    }
    emit resourceChanged(resource);
}

void WmResourceNotificationManager::triggerNotification(const WmTransaction<ApiResourceStatusData>& tran)
{
    if (tran.command == ApiCommand::setResourceStatus)
        emit statusChanged(tran.params.id, tran.params.status);
}

void WmResourceNotificationManager::triggerNotification(const WmTransaction<ApiResourceParamWithRefData>& tran)
{
    // The command is not looked at here or in the list form below: arrival of this record type is
    // itself the change.
    emit resourceParamChanged(tran.params);
}

void WmResourceNotificationManager::triggerNotification(
    const WmTransaction<ApiResourceParamWithRefDataList>& tran)
{
    // The list is unrolled into one signal per parameter, in list order, so receivers handle
    // single and list changes the same way. An empty list emits nothing.
    for (const ApiResourceParamWithRefData& param: tran.params)
        emit resourceParamChanged(param);
}

// --- servers and storages ----------------------------------------------------------------

void WmStreamHubNotificationManager::triggerNotification(const WmTransaction<ApiStreamHubData>& tran)
{
    if (tran.command != ApiCommand::saveStreamHub)
        return;
    const auto server = WmStreamHubResourcePtr::create(m_context.resTypePool);
    fromApiToResource(tran.params, server, m_context);
    emit addedOrUpdated(server);
}

void WmStreamHubNotificationManager::triggerNotification(
    const WmTransaction<ApiStreamHubUserAttributesData>& tran)
{
    if (tran.command == ApiCommand::saveServerUserAttributes)
        emit userAttributesChanged(filled<WmStreamHubUserAttributes>(tran.params));
}

void WmStreamHubNotificationManager::triggerNotification(
    const WmTransaction<ApiStreamHubUserAttributesDataList>& tran)
{
    if (tran.command != ApiCommand::saveServerUserAttributesList)
        return;
    for (const auto& attributes: tran.params)
        emit userAttributesChanged(filled<WmStreamHubUserAttributes>(attributes));
}

void WmStreamHubNotificationManager::triggerNotification(const WmTransaction<ApiStorageData>& tran)
{
    WmUuid typeId;
    // The command is tested first, so the type lookup runs only for a storage save. Past this line
    // typeId is set, because storageTypeId returned true.
    if (tran.command != ApiCommand::saveStorage || !storageTypeId(&typeId))
        return;
    if (const WmStorageResourcePtr storage = makeStorage(typeId, tran.params))
        emit storageChanged(storage);
}

void WmStreamHubNotificationManager::triggerNotification(const WmTransaction<ApiStorageDataList>& tran)
{
    WmUuid typeId;
    // The type id is looked up once and reused for every record of the list.
    if (tran.command != ApiCommand::saveStorages || !storageTypeId(&typeId))
        return;
    for (const ApiStorageData& record: tran.params)
    {
        if (const WmStorageResourcePtr storage = makeStorage(typeId, record))
            emit storageChanged(storage);
    }
}

// Finds the id of the resource type named "Storage", which the factory needs and which is not
// taken from the storage record. Returns false when there is no type pool or the pool has no such
// type; *id is then left untouched, so callers must test the result before using it.
bool WmStreamHubNotificationManager::storageTypeId(WmUuid* id) const
{
    ApiResourceTypeData type;
    if (!m_context.resTypePool || !m_context.resTypePool->getResourceTypeByName(QStringLiteral("Storage"), &type))
        return false;
    *id = type.id;
    return true;
}

// Returns null when there is no factory or when the factory's product is not a storage. Callers
// test for null and skip the signal for that record alone.
WmStorageResourcePtr WmStreamHubNotificationManager::makeStorage(const WmUuid& storageTypeId,
    const ApiStorageData& record) const
{
    if (!m_context.resFactory)
    {
        warnDroppedWithoutResourceFactory("storages");
        return WmStorageResourcePtr();
    }
    // The dynamic cast gives null both for a null product and for an object of another class. The
    // third parameter, which cameras fill with their vendor, stays empty for storages.
    const auto storage = m_context.resFactory->createResource(storageTypeId,
        WmResourceParams{record.id, record.url, QString()}).dynamicCast<WmStorageResource>();
    if (storage)
        fromApiToResource(record, storage);
    return storage;
}

// --- cameras -----------------------------------------------------------------------------

WmVirtualCameraResourcePtr WmCameraNotificationManager::makeCamera(const ApiCameraData& record) const
{
    if (!m_context.resFactory)
    {
        warnDroppedWithoutResourceFactory("cameras");
        return WmVirtualCameraResourcePtr();
    }
    // Unlike storages, a camera record names its own type, so no lookup by name comes first. The
    // cast gives null if the factory makes something other than a camera for that type id.
    const auto camera = m_context.resFactory->createResource(record.typeId,
        WmResourceParams{record.id, record.url, record.vendor}).dynamicCast<WmVirtualCameraResource>();
    if (camera)
        fromApiToResource(record, camera);
    return camera;
}

void WmCameraNotificationManager::triggerNotification(const WmTransaction<ApiCameraData>& tran)
{
    if (tran.command != ApiCommand::saveCamera)
        return;
    if (const WmVirtualCameraResourcePtr camera = makeCamera(tran.params))
        emit cameraAddedOrUpdated(camera);
}

void WmCameraNotificationManager::triggerNotification(const WmTransaction<ApiCameraDataList>& tran)
{
    if (tran.command != ApiCommand::saveCameras)
        return;
    // A record that yields no camera is skipped and the loop goes on: if the second of three
    // records fails, two signals are still emitted, for the first and the third.
    for (const ApiCameraData& record: tran.params)
    {
        if (const WmVirtualCameraResourcePtr camera = makeCamera(record))
            emit cameraAddedOrUpdated(camera);
    }
}

void WmCameraNotificationManager::emitCameraAttributes(const ApiCameraAttributesData& record)
{
    emit userAttributesChanged(filled<WmCameraUserAttributes>(record));
}

void WmCameraNotificationManager::triggerNotification(const WmTransaction<ApiCameraAttributesData>& tran)
{
    if (tran.command == ApiCommand::saveCameraUserAttributes)
        emitCameraAttributes(tran.params);
}

void WmCameraNotificationManager::triggerNotification(const WmTransaction<ApiCameraAttributesDataList>& tran)
{
    if (tran.command != ApiCommand::saveCameraUserAttributesList)
        return;
    for (const ApiCameraAttributesData& record: tran.params)
        emitCameraAttributes(record);
}

void WmCameraNotificationManager::triggerNotification(const WmTransaction<ApiCameraServerItemData>& tran)
{
    // One record type serves both adding and removing. Anything other than addCameraHistoryItem is
    // signalled as a removal, so a new command that uses this record would need its own branch
    // here.
    if (tran.command == ApiCommand::addCameraHistoryItem)
        emit cameraHistoryChanged(historyItem(tran.params));
    else
        emit cameraHistoryRemoved(historyItem(tran.params));
}

void WmCameraNotificationManager::triggerNotification(const WmTransaction<ApiCameraBookmarkTagDataList>& tran)
{
    // An empty tag list ends here, so receivers of either signal are not called with nothing to
    // add or remove.
    if (tran.params.empty())
        return;
    QStringList tags;
    fromApiToResource(tran.params, &tags);
    if (tran.command == ApiCommand::addCameraBookmarkTags)
        emit cameraBookmarkTagsAdded(tags);
    else if (tran.command == ApiCommand::removeCameraBookmarkTags)
        emit cameraBookmarkTagsRemoved(tags);
}

// --- users, event rules, layouts, video walls ---------------------------------------------

void WmUserNotificationManager::triggerNotification(const WmTransaction<ApiUserData>& tran)
{
    if (tran.command == ApiCommand::saveUser)
        emit addedOrUpdated(filled<WmUserResource>(tran.params));
}

void WmBusinessEventNotificationManager::triggerNotification(const WmTransaction<ApiBusinessRuleData>& tran)
{
    if (tran.command != ApiCommand::saveBusinessRule)
        return;
    const auto rule = WmBusinessEventRulePtr::create();
    fromApiToResource(tran.params, rule, m_context.pool);
    emit addedOrUpdated(rule);
}

void WmBusinessEventNotificationManager::triggerNotification(const WmTransaction<ApiResetBusinessRuleData>& tran)
{
    if (tran.command != ApiCommand::resetBusinessRules)
        return;
    // The default rules go out together in one signal, not one by one as saved layouts or cameras
    // do, so a receiver can replace its whole set in one step.
    WmBusinessEventRuleList rules;
    fromApiToResourceList(tran.params.defaultRules, &rules, m_context.pool);
    emit businessRuleReset(rules);
}

void WmBusinessEventNotificationManager::triggerNotification(const WmTransaction<ApiBusinessActionData>& tran)
{
    // Both commands carry the same record, and the test comes before the conversion so that no
    // action is built for another command.
    if (tran.command != ApiCommand::broadcastBusinessAction && tran.command != ApiCommand::execBusinessAction)
        return;
    const WmAbstractBusinessActionPtr action = fromApiToResource(tran.params, m_context.pool);
    // Marked before either signal is emitted, because a directly connected slot runs inside the
    // emit and must already see that the action came from another host.
    action->setReceivedFromRemoteHost(true);
    if (tran.command == ApiCommand::broadcastBusinessAction)
        emit gotBroadcastAction(action);
    else
        emit execBusinessAction(action);
}

void WmLayoutNotificationManager::triggerNotification(const WmTransaction<ApiLayoutData>& tran)
{
    if (tran.command == ApiCommand::saveLayout)
        emit addedOrUpdated(filled<WmLayoutResource>(tran.params, m_context.resTypePool));
}

void WmLayoutNotificationManager::triggerNotification(const WmTransaction<ApiLayoutDataList>& tran)
{
    if (tran.command != ApiCommand::saveLayouts)
        return;
    for (const ApiLayoutData& record: tran.params)
        emit addedOrUpdated(filled<WmLayoutResource>(record, m_context.resTypePool));
}

void WmVideowallNotificationManager::triggerNotification(const WmTransaction<ApiVideowallData>& tran)
{
    if (tran.command == ApiCommand::saveVideowall)
        emit addedOrUpdated(filled<WmVideoWallResource>(tran.params));
}

void WmVideowallNotificationManager::triggerNotification(
    const WmTransaction<ApiVideowallControlMessageData>& tran)
{
    if (tran.command != ApiCommand::videowallControl)
        return;
    WmVideoWallControlMessage message;
    message.setRecord(tran.params);
    emit controlMessage(message);
}

// --- stored files, updates, modules, discovery --------------------------------------------

void WmStoredFileNotificationManager::triggerNotification(const WmTransaction<ApiStoredFileData>& tran)
{
    // Adding and updating share one record type and are told apart by the command. Only the path
    // is passed on, not the file's contents.
    if (tran.command == ApiCommand::addStoredFile)
        emit added(tran.params.path);
    else if (tran.command == ApiCommand::updateStoredFile)
        emit updated(tran.params.path);
}

void WmStoredFileNotificationManager::triggerNotification(const WmTransaction<ApiStoredFilePath>& tran)
{
    if (tran.command == ApiCommand::removeStoredFile)
        emit removed(tran.params.path);
}

void WmUpdatesNotificationManager::triggerNotification(const WmTransaction<ApiUpdateUploadData>& tran)
{
    if (tran.command == ApiCommand::uploadUpdate)
        emit updateChunkReceived(tran.params.updateId, tran.params.data, tran.params.offset);
}

void WmUpdatesNotificationManager::triggerNotification(const WmTransaction<ApiUpdateUploadResponceData>& tran)
{
    if (tran.command == ApiCommand::uploadUpdateResponce)
        emit updateUploadProgress(tran.params.updateId, tran.params.id, tran.params.progress);
}

void WmUpdatesNotificationManager::triggerNotification(const WmTransaction<ApiUpdateInstallData>& tran)
{
    if (tran.command == ApiCommand::installUpdate)
        emit updateInstallationRequested(tran.params.updateId);
}

void WmMiscNotificationManager::triggerNotification(const WmTransaction<ApiModuleData>& tran)
{
    if (tran.command == ApiCommand::moduleInfo)
        emit moduleChanged(tran.params.moduleInformation, tran.params.isAlive);
}

void WmMiscNotificationManager::triggerNotification(const WmTransaction<ApiModuleDataList>& tran)
{
    if (tran.command != ApiCommand::moduleInfoList)
        return;
    // The list becomes a single signal, even when it is empty. The isAlive flag of each record is
    // not passed on, whereas the single-module overload above hands it over.
    QList<WmModuleInformationWithAddresses> modules;
    for (const ApiModuleData& module: tran.params)
        modules.append(module.moduleInformation);
    emit gotInitialModules(modules);
}

void WmMiscNotificationManager::triggerNotification(const WmTransaction<ApiSystemNameData>& tran)
{
    if (tran.command == ApiCommand::changeSystemName)
    {
        emit systemNameChangeRequested(tran.params.systemName, tran.params.systemIdentityTime,
            tran.params.transactionLogTime);
    }
}

void WmDiscoveryNotificationManager::triggerNotification(const WmTransaction<ApiDiscoveryData>& tran)
{
    // The second argument is true for an addition and false for any other command, so
    // removeDiscoveryInformation arrives as false.
    emit discoveryInformationChanged(tran.params, tran.command == ApiCommand::addDiscoveryInformation);
}

void WmDiscoveryNotificationManager::triggerNotification(const WmTransaction<ApiDiscoveryDataList>& tran)
{
    // This list belongs to the read command getDiscoveryData, not to a change. Each entry is
    // reported as if it had just been added, so receivers need no separate path for the full set.
    if (tran.command != ApiCommand::getDiscoveryData)
        return;
    for (const ApiDiscoveryData& entry: tran.params)
        emit discoveryInformationChanged(entry, true);
}

} // namespace ec2
