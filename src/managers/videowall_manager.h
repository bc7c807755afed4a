// WmVideowallManager<QueryProcessorType>: video walls, and the control messages sent to
// the other peers, which are never stored. A video wall saved without an id is given a
// new one on the caller's object.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmVideowallManager: public WmVideowallNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmVideowallManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmVideowallNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int getVideowalls(impl::TwoParamHandlerPtr<WmVideoWallResourceList> handler) override
    {
        return m_framework.template query<ApiVideowallDataList>(ApiCommand::getVideowalls, nullptr, handler,
            [](const ApiVideowallDataList& records, WmVideoWallResourceList* videowalls)
            {
                fromApiToResourceList(records, videowalls);
            });
    }

    int save(const WmVideoWallResourcePtr& videowall,
        impl::TwoParamHandlerPtr<WmVideoWallResourceList> handler) override
    {
        giveIdIfNull(videowall);
        return m_framework.update(prepareTransaction(ApiCommand::saveVideowall, videowall), handler,
            WmVideoWallResourceList{videowall});
    }

    int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeVideowall, id), handler);
    }

    int sendControlMessage(const WmVideoWallControlMessage& message, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::videowallControl, message), handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiIdData> prepareTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        return Framework::idTransaction(command, id);
    }
    static WmTransaction<ApiVideowallData> prepareTransaction(ApiCommand::Value command,
        const WmVideoWallResourcePtr& videowall)
    {
        return Framework::template converted<ApiVideowallData>(command, videowall);
    }
    static WmTransaction<ApiVideowallControlMessageData> prepareTransaction(ApiCommand::Value command,
        const WmVideoWallControlMessage& message)
    {
        return Framework::template converted<ApiVideowallControlMessageData>(command, message);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
