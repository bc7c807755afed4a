// Conversions from API records to the host's objects (resource_objects, wm_resource):
// list order is kept and no failure is reported. A resource kind is filled from its
// record alone; servers and layouts are made with the type pool of the context, event
// rules and actions may look resources up in a pool. Pure apart from the objects they
// fill; any thread.
#pragma once

#include "common/resource/wm_resource.h"
#include "common/wm_user_resource.h"
#include "common/resource/wm_resource_factory.h"
#include "common/resource/wm_resource_objects.h"

#include "common/api/api_full_info_data.h"

#include <QtCore/QStringList>

#include <type_traits>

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

} // namespace ec2
