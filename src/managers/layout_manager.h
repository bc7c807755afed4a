// WmLayoutManager<QueryProcessorType>: layouts, saved as a list in one operation; every
// layout of the list without an id is given a new one on the caller's object first.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmLayoutManager: public WmLayoutNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmLayoutManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmLayoutNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int getLayouts(impl::TwoParamHandlerPtr<WmLayoutResourceList> handler) override
    {
        return m_framework.template query<ApiLayoutDataList>(ApiCommand::getLayouts, nullptr, handler,
            [context = m_context](const ApiLayoutDataList& records, WmLayoutResourceList* layouts)
            {
                fromApiToResourceList(records, layouts, context);
            });
    }

    int save(const WmLayoutResourceList& layouts, impl::OneParamHandlerPtr handler) override
    {
        for (const WmLayoutResourcePtr& layout: layouts)
            giveIdIfNull(layout);
        return m_framework.update(prepareTransaction(ApiCommand::saveLayouts, layouts), handler);
    }

    int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeLayout, id), handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiIdData> prepareTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        return Framework::idTransaction(command, id);
    }
    static WmTransaction<ApiLayoutDataList> prepareTransaction(ApiCommand::Value command,
        const WmLayoutResourceList& layouts)
    {
        return Framework::template convertedList<ApiLayoutData>(command, layouts);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
