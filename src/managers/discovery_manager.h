// WmDiscoveryManager<QueryProcessorType>: the replicated discovery entries (server id,
// URL, ignore flag) added, removed and read, and the request that peers look for a module
// at a URL, which is never stored. URLs travel in their text form.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmDiscoveryManager: public WmDiscoveryNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    explicit WmDiscoveryManager(QueryProcessorType* queryProcessor): m_framework(queryProcessor) {}

    // The operation table: command, record, path, what the handler gets.

    int discoverPeer(const QUrl& url, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(url), handler);
    }

    int addDiscoveryInformation(const WmUuid& serverId, const QUrl& url, bool ignore,
        impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::addDiscoveryInformation, serverId, url, ignore),
            handler);
    }

    int removeDiscoveryInformation(const WmUuid& serverId, const QUrl& url, bool ignore,
        impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeDiscoveryInformation, serverId, url, ignore),
            handler);
    }

    int getDiscoveryData(impl::TwoParamHandlerPtr<ApiDiscoveryDataList> handler) override
    {
        return m_framework.template query<ApiDiscoveryDataList>(ApiCommand::getDiscoveryData, nullptr, handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiDiscoveryData> prepareTransaction(ApiCommand::Value command, const WmUuid& serverId,
        const QUrl& url, bool ignore)
    {
        ApiDiscoveryData params;
        params.id = serverId;
        params.url = url.toString();
        params.ignore = ignore;
        return Framework::transaction(command, params);
    }
    static WmTransaction<ApiDiscoverPeerData> prepareTransaction(const QUrl& url)
    {
        ApiDiscoverPeerData params;
        params.url = url.toString();
        return Framework::transaction(ApiCommand::discoverPeer, params);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
