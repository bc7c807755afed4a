// WmCameraManager<QueryProcessorType>: cameras and what hangs on them (user attributes,
// the history of which server served a camera, the system's bookmark tags) read and
// changed through the connection's query processor. A list save refuses a camera without
// an id as a whole (-1, no handler call); a single camera is saved with the id it carries.
// Applied changes reach the host as the signals of the notification base.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmCameraManager: public WmCameraNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmCameraManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmCameraNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int addCamera(const WmVirtualCameraResourcePtr& camera,
        impl::TwoParamHandlerPtr<WmVirtualCameraResourceList> handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::saveCamera, camera), handler,
            WmVirtualCameraResourceList{camera});
    }

    int addCameraHistoryItem(const WmCameraHistoryItem& item, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::addCameraHistoryItem, item), handler);
    }

    int removeCameraHistoryItem(const WmCameraHistoryItem& item, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeCameraHistoryItem, item), handler);
    }

    int getCameras(const WmUuid& serverId, impl::TwoParamHandlerPtr<WmVirtualCameraResourceList> handler) override
    {
        return m_framework.template query<ApiCameraDataList>(ApiCommand::getCameras, serverId, handler,
            [factory = m_context.resFactory](const ApiCameraDataList& records, WmVirtualCameraResourceList* cameras)
            {
                fromApiToResourceList(records, cameras, factory);
            });
    }

    int getCameraHistoryList(impl::TwoParamHandlerPtr<WmCameraHistoryList> handler) override
    {
        return m_framework.template query<ApiCameraServerItemDataList>(ApiCommand::getCameraHistoryItems, nullptr,
            handler,
            [](const ApiCameraServerItemDataList& records, WmCameraHistoryList* history)
            {
                fromApiToResourceList(records, history);
            });
    }

    int save(const WmVirtualCameraResourceList& cameras,
        impl::TwoParamHandlerPtr<WmVirtualCameraResourceList> handler) override
    {
        for (const WmVirtualCameraResourcePtr& camera: cameras)
        {
            if (camera->getId().isNull())
                return -1; // refused whole: nothing is sent and the handler is never called
        }
        return m_framework.update(prepareTransaction(ApiCommand::saveCameras, cameras), handler, cameras);
    }

    int saveUserAttributes(const WmCameraUserAttributesList& attributes, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(
            Framework::template convertedList<ApiCameraAttributesData>(ApiCommand::saveCameraUserAttributesList,
                attributes),
            handler);
    }

    int getUserAttributes(const WmUuid& serverId,
        impl::TwoParamHandlerPtr<WmCameraUserAttributesList> handler) override
    {
        return m_framework.template query<ApiCameraAttributesDataList>(ApiCommand::getCameraUserAttributes,
            serverId, handler,
            [](const ApiCameraAttributesDataList& records, WmCameraUserAttributesList* attributes)
            {
                fromApiToResourceList(records, attributes);
            });
    }

    int remove(const WmUuid& id, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeCamera, id), handler);
    }

    int addBookmarkTags(const QStringList& tags, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::addCameraBookmarkTags, tags), handler);
    }

    int getBookmarkTags(impl::TwoParamHandlerPtr<QStringList> handler) override
    {
        return m_framework.template query<ApiCameraBookmarkTagDataList>(ApiCommand::getCameraBookmarkTags, nullptr,
            handler,
            [](const ApiCameraBookmarkTagDataList& records, QStringList* tags) { fromApiToResource(records, tags); });
    }

    int removeBookmarkTags(const QStringList& tags, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(ApiCommand::removeCameraBookmarkTags, tags), handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiIdData> prepareTransaction(ApiCommand::Value command, const WmUuid& id)
    {
        return Framework::idTransaction(command, id);
    }
    static WmTransaction<ApiCameraData> prepareTransaction(ApiCommand::Value command,
        const WmVirtualCameraResourcePtr& camera)
    {
        return Framework::template converted<ApiCameraData>(command, camera);
    }
    static WmTransaction<ApiCameraDataList> prepareTransaction(ApiCommand::Value command,
        const WmVirtualCameraResourceList& cameras)
    {
        return Framework::template convertedList<ApiCameraData>(command, cameras);
    }
    static WmTransaction<ApiCameraServerItemData> prepareTransaction(ApiCommand::Value command,
        const WmCameraHistoryItem& item)
    {
        return Framework::template converted<ApiCameraServerItemData>(command, item);
    }
    static WmTransaction<ApiCameraBookmarkTagDataList> prepareTransaction(ApiCommand::Value command,
        const QStringList& tags)
    {
        return Framework::template converted<ApiCameraBookmarkTagDataList>(command, tags);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
