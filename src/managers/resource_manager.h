// WmResourceManager<QueryProcessorType>: what every resource shares, whatever its kind:
// the resource types, statuses (a local status is seen by this server's clients only and
// never logged), key/value parameters saved and removed as lists, and removal by id of
// any kind of object, which the server routes to the removal of that object's kind.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmResourceManager: public WmResourceNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmResourceManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmResourceNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int getResourceTypes(impl::TwoParamHandlerPtr<WmResourceTypeList> handler) override
    {
        return m_framework.template query<ApiResourceTypeDataList>(ApiCommand::getResourceTypes, nullptr, handler,
            [](const ApiResourceTypeDataList& records, WmResourceTypeList* types)
            {
                fromApiToResourceList(records, types);
            });
    }

    int setResourceStatus(const WmUuid& resourceId, Wm::ResourceStatus status,
        impl::TwoParamHandlerPtr<WmUuid> handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::setResourceStatus, resourceId, status), handler,
            resourceId);
    }

    int setResourceStatusLocal(const WmUuid& resourceId, Wm::ResourceStatus status,
        impl::TwoParamHandlerPtr<WmUuid> handler) override
    {
        WmTransaction<ApiResourceStatusData> tran =
            prepareTransaction(ApiCommand::setResourceStatus, resourceId, status);
        tran.isLocal = true;
        return m_framework.update(tran, handler, resourceId);
    }

    int getKvPairs(const WmUuid& resourceId,
        impl::TwoParamHandlerPtr<ApiResourceParamWithRefDataList> handler) override
    {
        return m_framework.template query<ApiResourceParamWithRefDataList>(ApiCommand::getResourceParams,
            resourceId, handler);
    }

    int getStatusList(const WmUuid& resourceId, impl::TwoParamHandlerPtr<ApiResourceStatusDataList> handler) override
    {
        return m_framework.template query<ApiResourceStatusDataList>(ApiCommand::getStatusList, resourceId,
            handler);
    }

    int save(const ApiResourceParamWithRefDataList& params,
        impl::TwoParamHandlerPtr<ApiResourceParamWithRefDataList> handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::setResourceParams, params), handler, params);
    }

    int removeParams(const ApiResourceParamWithRefDataList& params,
        impl::TwoParamHandlerPtr<ApiResourceParamWithRefDataList> handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeResourceParams, params), handler, params);
    }

    int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeResource, id), handler);
    }

    int remove(const QVector<WmUuid>& ids, impl::OneParamHandlerPtr handler) override
    {
        ApiIdDataList records;
        for (const WmUuid& id: ids)
        {
            records.emplace_back();
            records.back().id = id;
        }
        return m_framework.update(Framework::transaction(ApiCommand::removeResources, records), handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiResourceStatusData> prepareTransaction(ApiCommand::Value command, const WmUuid& id,
        Wm::ResourceStatus status)
    {
        ApiResourceStatusData params;
        params.id = id;
        params.status = status;
        return Framework::transaction(command, params);
    }
    static WmTransaction<ApiResourceParamWithRefDataList> prepareTransaction(ApiCommand::Value command,
        const ApiResourceParamWithRefDataList& params)
    {
        return Framework::transaction(command, params);
    }
    static WmTransaction<ApiIdData> prepareTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        return Framework::idTransaction(command, id);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
