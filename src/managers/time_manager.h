// WmTimeManager<QueryProcessorType>: the host's view of the process's synchronised clock:
// it relays time synchronisation's three signals, answers the synchronised time and the
// peers' system times without any request, forces a resynchronisation, and sends the
// manual choice of the primary time server to the other peers (forcePrimaryTimeServer,
// not stored, through the query processor).
//
// Ownership: made by its connection after time synchronisation exists; the query
// processor is not owned. Threading: any thread; the relayed signals are emitted in the
// thread that emits the source, before that emission returns. The destructor waits for
// relayed emissions in progress, so it must not run inside a slot of one.
#pragma once

#include "managers/manager_framework.h"
#include "time/time_synchronization_manager.h"

#include "common/api/abstract_managers.h"

#include <QtCore/QDateTime>

namespace ec2 {

template<class QueryProcessorType>
class WmTimeManager: public AbstractTimeManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    explicit WmTimeManager(QueryProcessorType* queryProcessor): m_framework(queryProcessor)
    {
        if (TimeSynchronizationManager* timeSynchronization = TimeSynchronizationManager::instance())
        {
            connect(timeSynchronization, &TimeSynchronizationManager::primaryTimeServerSelectionRequired, this,
                &AbstractTimeManager::timeServerSelectionRequired, Qt::DirectConnection);
            connect(timeSynchronization, &TimeSynchronizationManager::timeChanged, this,
                &AbstractTimeManager::timeChanged, Qt::DirectConnection);
            connect(timeSynchronization, &TimeSynchronizationManager::peerTimeChanged, this,
                &AbstractTimeManager::peerTimeChanged, Qt::DirectConnection);
        }
    }

    ~WmTimeManager() override
    {
        // No relayed emission may still run in this object once it is gone.
        if (TimeSynchronizationManager* timeSynchronization = TimeSynchronizationManager::instance())
        {
            timeSynchronization->disconnect(this);
            timeSynchronization->waitForEmissionsDone();
        }
    }

    WmPeerTimeInfoList getPeerTimeInfoList() const override
    {
        const TimeSynchronizationManager* timeSynchronization = TimeSynchronizationManager::instance();
        return timeSynchronization ? timeSynchronization->getPeerTimeInfoList() : WmPeerTimeInfoList();
    }

    void forceTimeResync() override
    {
        if (TimeSynchronizationManager* timeSynchronization = TimeSynchronizationManager::instance())
            timeSynchronization->forceTimeResync();
    }

    // The time read now, in this thread, handed over later with 0.
    int getCurrentTimeImpl(impl::TwoParamHandlerPtr<qint64> handler) override
    {
        const int requestId = generateRequestID();
        const TimeSynchronizationManager* timeSynchronization = TimeSynchronizationManager::instance();
        const qint64 now = timeSynchronization ? timeSynchronization->getSyncTime() : QDateTime::currentMSecsSinceEpoch();
        Framework::postDone(requestId, handler, now);
        return requestId;
    }

    int forcePrimaryTimeServerImpl(const WmUuid& serverId, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(Framework::idTransaction(ApiCommand::forcePrimaryTimeServer, serverId), handler);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
