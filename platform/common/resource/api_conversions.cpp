/*
 * Builds the host's objects from API records and turns history items and tags back into records.
 * Most kinds go through made and appendAll, which create an object, give it its record and keep
 * the input order; cameras come from a resource factory, chosen by type. The list conversions
 * empty their target first, so a call replaces earlier content. The one state shared between calls
 * is the flag that limits the missing-factory warning.
 */
#include "api_conversions.h"

#include "common/resource/wm_resource_pool.h"
#include "common/log/wm_log.h"

#include <atomic>

namespace ec2 {
namespace {

// The arguments go to the target's constructor and the record is set afterwards, before the
// pointer is handed out.
template<class Target, class Record, class... Args>
QSharedPointer<Target> made(const Record& record, Args&&... args)
{
    auto target = QSharedPointer<Target>::create(std::forward<Args>(args)...);
    target->setRecord(record);
    return target;
}

// Adds to the list without clearing it, which lets the full-info conversion collect several kinds
// in one list. The arguments are deliberately not forwarded: the first object could move from them
// and leave nothing for the next.
template<class Target, class Records, class List, class... Args>
void appendAll(const Records& records, List* list, Args&&... args)
{
    for (const auto& record: records)
        list->append(made<Target>(record, args...));
}

} // namespace

void fromApiToResource(const ApiStreamHubData& record, const WmStreamHubResourcePtr& target,
    const ResourceContext& /*context*/)
{
    target->setRecord(record);
}

void fromApiToResource(const ApiBusinessRuleData& record, const WmBusinessEventRulePtr& target,
    WmResourcePool* /*pool*/)
{
    target->setRecord(record);
}

WmAbstractBusinessActionPtr fromApiToResource(const ApiBusinessActionData& record, WmResourcePool* /*pool*/)
{
    return made<WmAbstractBusinessAction>(record);
}

void fromApiToResource(const ApiCameraBookmarkTagDataList& tags, QStringList* names)
{
    names->clear();
    for (const ApiCameraBookmarkTagData& tag: tags)
        names->append(tag.name);
}

void fromApiToResourceList(const ApiBusinessRuleDataList& records, WmBusinessEventRuleList* rules,
    WmResourcePool* /*pool*/)
{
    rules->clear();
    appendAll<WmBusinessEventRule>(records, rules);
}

bool warnDroppedWithoutResourceFactory(const char* kind)
{
    static std::atomic<bool> warned{false};
    // exchange sets the flag and returns its old value in one step, so of several threads arriving
    // together exactly one logs. The flag covers all kinds: after a warning about cameras, another
    // kind is dropped silently.
    if (warned.exchange(true))
        return false;
    WM_WARNING(QStringLiteral("No resource factory: %1 read from a server are dropped. A host sets "
        "one with AbstractECConnectionFactory::setContext before it connects.").arg(QLatin1String(kind)));
    return true;
}

void fromApiToResourceList(const ApiFullInfoData& record, WmFullResourceData* target,
    const ResourceContext& context)
{
    *target = WmFullResourceData();
    target->resourceTypes = record.resourceTypes;
    // The resources list holds six kinds in this order: servers, cameras, users, layouts, video
    // walls, storages.
    appendAll<WmStreamHubResource>(record.servers, &target->resources, context.resTypePool);
    for (const ApiCameraData& camera: record.cameras)
    {
        // Checked inside the loop so that a record without cameras logs nothing. The break drops
        // the cameras only; the kinds below are still converted.
        if (!context.resFactory)
        {
            warnDroppedWithoutResourceFactory("cameras");
            break;
        }
        const auto resource = context.resFactory->createResource(camera.typeId,
            WmResourceParams{camera.id, camera.url, camera.vendor}).dynamicCast<WmVirtualCameraResource>();
        // Null both when the factory returns nothing and when it makes something other than a
        // camera; either way the record is left out, so the result can be shorter than the input.
        if (!resource)
            continue;
        resource->setRecord(camera);
        target->resources.append(resource);
    }
    appendAll<WmUserResource>(record.users, &target->resources);
    appendAll<WmLayoutResource>(record.layouts, &target->resources, context.resTypePool);
    appendAll<WmVideoWallResource>(record.videowalls, &target->resources);
    appendAll<WmStorageResource>(record.storages, &target->resources);
    appendAll<WmCameraUserAttributes>(record.cameraUserAttributes, &target->cameraUserAttributes);
    appendAll<WmStreamHubUserAttributes>(record.serverUserAttributes, &target->serverUserAttributes);
    appendAll<WmBusinessEventRule>(record.businessRules, &target->businessRules);
    for (const ApiCameraServerItemData& item: record.cameraHistory)
    {
        target->cameraHistory.append(
            WmCameraHistoryItemPtr::create(item.cameraUniqueId, item.timestamp, item.serverGuid));
    }
    target->resourceParams = record.resourceParams;
    target->discoveryData = record.discoveryData;
}

void fromApiToResourceList(const ApiCameraDataList& records, WmVirtualCameraResourceList* cameras,
    WmResourceFactory* factory)
{
    cameras->clear();
    // The list is already cleared, so without a factory the caller gets an empty list, not the old
    // one.
    if (!factory)
    {
        if (!records.empty())
            warnDroppedWithoutResourceFactory("cameras");
        return;
    }
    for (const ApiCameraData& camera: records)
    {
        const auto resource = factory->createResource(camera.typeId,
            WmResourceParams{camera.id, camera.url, camera.vendor}).dynamicCast<WmVirtualCameraResource>();
        if (!resource)
            continue;
        resource->setRecord(camera);
        cameras->append(resource);
    }
}

void fromApiToResourceList(const ApiCameraServerItemDataList& records, WmCameraHistoryList* history)
{
    history->clear();
    for (const ApiCameraServerItemData& item: records)
        history->append(WmCameraHistoryItemPtr::create(item.cameraUniqueId, item.timestamp, item.serverGuid));
}

void fromApiToResourceList(const ApiStreamHubDataList& records, WmStreamHubResourceList* servers,
    const ResourceContext& context)
{
    servers->clear();
    appendAll<WmStreamHubResource>(records, servers, context.resTypePool);
}

void fromApiToResourceList(const ApiLayoutDataList& records, WmLayoutResourceList* layouts,
    const ResourceContext& context)
{
    layouts->clear();
    appendAll<WmLayoutResource>(records, layouts, context.resTypePool);
}

void fromApiToResourceList(const ApiStorageDataList& records, WmResourceList* storages)
{
    storages->clear();
    appendAll<WmStorageResource>(records, storages);
}

void fromResourceToApi(const WmCameraHistoryItem& item, ApiCameraServerItemData& record)
{
    record.cameraUniqueId = item.cameraUniqueId;
    // The names differ between the two sides: the item's serverId is the record's serverGuid.
    record.serverGuid = item.serverId;
    record.timestamp = item.timestamp;
}

void fromResourceToApi(const QStringList& tags, ApiCameraBookmarkTagDataList& records)
{
    records.clear();
    for (const QString& tag: tags)
    {
        ApiCameraBookmarkTagData record;
        record.name = tag;
        records.push_back(record);
    }
}

} // namespace ec2
