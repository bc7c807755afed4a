// WmUpdatesManager<QueryProcessorType>: software-update packages between peers. A chunk
// and an install request go straight to the given peers over the process's bus (empty
// set: every peer) on either back end and always report 0; the upload response takes the
// query processor's update path. None of them is stored or logged.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmUpdatesManager: public WmUpdatesNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    explicit WmUpdatesManager(QueryProcessorType* queryProcessor): m_framework(queryProcessor) {}

    // The operation table: command, record, path, what the handler gets.

    int sendUpdatePackageChunk(const QString& updateId, const QByteArray& data, qint64 offset,
        const QSet<WmUuid>& peers, impl::OneParamHandlerPtr handler) override
    {
        return Framework::sendToBus(prepareTransaction(updateId, data, offset), peers, handler);
    }

    int sendUpdateUploadResponce(const QString& updateId, const WmUuid& peerId, int progress,
        impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(updateId, peerId, progress), handler);
    }

    int installUpdate(const QString& updateId, const QSet<WmUuid>& peers, impl::OneParamHandlerPtr handler) override
    {
        return Framework::sendToBus(prepareTransaction(updateId), peers, handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiUpdateUploadData> prepareTransaction(const QString& updateId, const QByteArray& data,
        qint64 offset)
    {
        ApiUpdateUploadData params;
        params.updateId = updateId;
        params.data = data;
        params.offset = offset;
        return Framework::transaction(ApiCommand::uploadUpdate, params);
    }
    static WmTransaction<ApiUpdateUploadResponceData> prepareTransaction(const QString& updateId,
        const WmUuid& peerId, int progress)
    {
        ApiUpdateUploadResponceData params;
        params.id = peerId;
        params.updateId = updateId;
        params.progress = progress;
        return Framework::transaction(ApiCommand::uploadUpdateResponce, params);
    }
    static WmTransaction<ApiUpdateInstallData> prepareTransaction(const QString& updateId)
    {
        ApiUpdateInstallData params;
        params.updateId = updateId;
        return Framework::transaction(ApiCommand::installUpdate, params);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
