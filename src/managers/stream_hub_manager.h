// WmStreamHubManager<QueryProcessorType>: the servers of the system, their user
// attributes and the storages they own. A server is saved with the id it carries (a null
// id is sent unchanged); removing a server removes its cameras and storages first, on the
// server that applies it.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmStreamHubManager: public WmStreamHubNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmStreamHubManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmStreamHubNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int getServers(const WmUuid& serverId, impl::TwoParamHandlerPtr<WmStreamHubResourceList> handler) override
    {
        return m_framework.template query<ApiStreamHubDataList>(ApiCommand::getStreamHubs, serverId, handler,
            [context = m_context](const ApiStreamHubDataList& records, WmStreamHubResourceList* servers)
            {
                fromApiToResourceList(records, servers, context);
            });
    }

    int save(const WmStreamHubResourcePtr& server, impl::TwoParamHandlerPtr<WmStreamHubResourcePtr> handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::saveStreamHub, server), handler, server);
    }

    int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeStreamHub, id), handler);
    }

    int saveUserAttributes(const WmStreamHubUserAttributesList& attributes, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(Framework::template convertedList<ApiStreamHubUserAttributesData>(
            ApiCommand::saveServerUserAttributesList, attributes), handler);
    }

    int saveStorages(const WmStorageResourceList& storages, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(
            Framework::template convertedList<ApiStorageData>(ApiCommand::saveStorages, storages), handler);
    }

    int removeStorages(const ApiIdDataList& storageIds, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(Framework::transaction(ApiCommand::removeStorages, storageIds), handler);
    }

    int getUserAttributes(const WmUuid& serverId,
        impl::TwoParamHandlerPtr<WmStreamHubUserAttributesList> handler) override
    {
        return m_framework.template query<ApiStreamHubUserAttributesDataList>(ApiCommand::getServerUserAttributes,
            serverId, handler,
            [](const ApiStreamHubUserAttributesDataList& records, WmStreamHubUserAttributesList* attributes)
            {
                fromApiToResourceList(records, attributes);
            });
    }

    int getStorages(const WmUuid& serverId, impl::TwoParamHandlerPtr<WmResourceList> handler) override
    {
        return m_framework.template query<ApiStorageDataList>(ApiCommand::getStorages, serverId, handler,
            [](const ApiStorageDataList& records, WmResourceList* storages) { fromApiToResourceList(records, storages); });
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiIdData> prepareTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        return Framework::idTransaction(command, id);
    }
    static WmTransaction<ApiStreamHubData> prepareTransaction(ApiCommand::Value command,
        const WmStreamHubResourcePtr& server)
    {
        return Framework::template converted<ApiStreamHubData>(command, server);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
