// Conversions between API records and the host's objects (resource_objects, wm_resource):
// list order is kept and no failure is reported. A resource kind is filled from its
// record alone; servers and layouts are made with the type pool of the context, event
// rules and actions may look resources up in a pool. Pure apart from the objects they
// fill; any thread.
#pragma once

#include "common/resource/wm_resource.h"
#include "wm_user_resource.h"
#include "common/resource/wm_resource_factory.h"
#include "common/resource/wm_resource_objects.h"

#include "common/api/api_full_info_data.h"

#include <QtCore/QStringList>

#include <type_traits>
#include <utility>
#include <vector>

class WmResourcePool;

namespace ec2 {

// Any resource or object that keeps its record: the record is copied in.
template<class Record, class Target>
auto fromApiToResource(const Record& record, const QSharedPointer<Target>& target)
    -> decltype(target->setRecord(record), void())
{
    target->setRecord(record);
}

void fromApiToResource(const ApiStreamHubData& record, const WmStreamHubResourcePtr& target,
    const ResourceContext& context);
void fromApiToResource(const ApiBusinessRuleData& record, const WmBusinessEventRulePtr& target,
    WmResourcePool* pool);
WmAbstractBusinessActionPtr fromApiToResource(const ApiBusinessActionData& record, WmResourcePool* pool);
void fromApiToResource(const ApiCameraBookmarkTagDataList& tags, QStringList* names);

void fromApiToResourceList(const ApiBusinessRuleDataList& records, WmBusinessEventRuleList* rules,
    WmResourcePool* pool);
// Servers, cameras (made by the context's resource factory; unknown types are left out),
// users, layouts, video walls and storages, with the attribute sets, rules and history.
void fromApiToResourceList(const ApiFullInfoData& record, WmFullResourceData* target,
    const ResourceContext& context);

// Kinds made without context: a new object per record, filled (users, video walls,
// attribute sets, resource types).
template<class Record, class Target>
auto fromApiToResourceList(const std::vector<Record>& records, QList<QSharedPointer<Target>>* targets)
    -> decltype(std::declval<Target&>().setRecord(std::declval<const Record&>()), void())
{
    targets->clear();
    for (const Record& record: records)
    {
        auto target = QSharedPointer<Target>::create();
        target->setRecord(record);
        targets->append(target);
    }
}
// Cameras, made by the factory by their type; a type the factory does not know is left out.
// Records of a kind that only the host's resource factory can make (cameras, storages)
// are dropped when the context has none; the first drop in the process logs one warning
// that says so, later ones nothing. True when this call logged it.
bool warnDroppedWithoutResourceFactory(const char* kind);

void fromApiToResourceList(const ApiCameraDataList& records, WmVirtualCameraResourceList* cameras,
    WmResourceFactory* factory);
void fromApiToResourceList(const ApiCameraServerItemDataList& records, WmCameraHistoryList* history);
// Servers and layouts are made with the context's type pool.
void fromApiToResourceList(const ApiStreamHubDataList& records, WmStreamHubResourceList* servers,
    const ResourceContext& context);
void fromApiToResourceList(const ApiLayoutDataList& records, WmLayoutResourceList* layouts,
    const ResourceContext& context);
// Storages as generic resources.
void fromApiToResourceList(const ApiStorageDataList& records, WmResourceList* storages);

// From the host's objects to records: every object kind keeps its record.
template<class Source, class Record>
auto fromResourceToApi(const Source& source, Record& record) -> decltype(record = source.record(), void())
{
    record = source.record();
}
template<class Source, class Record>
auto fromResourceToApi(const QSharedPointer<Source>& source, Record& record)
    -> decltype(record = source->record(), void())
{
    record = source->record();
}
void fromResourceToApi(const WmCameraHistoryItem& item, ApiCameraServerItemData& record);
void fromResourceToApi(const QStringList& tags, ApiCameraBookmarkTagDataList& records);

template<class Source, class Record>
void fromResourceListToApi(const QList<QSharedPointer<Source>>& sources, std::vector<Record>& records)
{
    records.clear();
    records.reserve(sources.size());
    for (const QSharedPointer<Source>& source: sources)
    {
        records.emplace_back();
        fromResourceToApi(source, records.back());
    }
}
template<class Source, class Record>
void fromResourceListToApi(const std::vector<Source>& sources, std::vector<Record>& records)
{
    records.clear();
    records.reserve(sources.size());
    for (const Source& source: sources)
    {
        records.emplace_back();
        fromResourceToApi(source, records.back());
    }
}

} // namespace ec2
