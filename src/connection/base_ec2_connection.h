// BaseEc2Connection<QP>: what every connection shares over its query processor QP (the
// server query processor for a server's own database): the per-kind managers, the
// notification dispatcher and the audit recorder it owns, the start and stop of the flow
// of notifications from the message bus, the peer URLs handed to the bus, runtime data,
// the transaction log's time, and the database dump, copy and restore.
//
// The managers read and change records through QP; each derives from the notification
// part of its kind, which the dispatcher drives.
//
// Ownership: the connection owns its managers (shared with whoever holds a getter's
// result), its dispatcher and its recorder; the query processor and the host's resource
// context are not owned. Threading: the operations may be called from any thread; the
// database operations complete on Ec2ThreadPool; the peer signals are re-emitted in the
// bus thread.
#pragma once

#include "base/ec2_thread_pool.h"
#include "ec_connection_audit_manager.h"
#include "ec_connection_notification_manager.h"
#include "managers/business_event_manager.h"
#include "managers/camera_manager.h"
#include "managers/discovery_manager.h"
#include "managers/layout_manager.h"
#include "managers/misc_manager.h"
#include "managers/notification_managers.h"
#include "managers/resource_manager.h"
#include "managers/stored_file_manager.h"
#include "managers/stream_hub_manager.h"
#include "managers/time_manager.h"
#include "managers/updates_manager.h"
#include "managers/user_manager.h"
#include "managers/videowall_manager.h"
#include "transaction/transaction.h"
#include "database/transaction_log.h"
#include "bus/transaction_message_bus.h"

#include "common/api/abstract_ec_connection.h"
#include "common/api/api_records.h"
#include "common/api/ec2_handler.h"

#include <memory>

namespace ec2 {

// Besides what the managers need, the query processor must offer processQueryAsync, a template
// over input and output types, and processUpdateAsync, which takes a transaction. Both report
// through a callback whose first argument is the error code.
template<class QueryProcessorType>
class BaseEc2Connection: public AbstractECConnection
{
public:
    using QueryProcessor = QueryProcessorType;

    // The dispatcher takes plain pointers to the managers, so these must exist before it is built.
    // Members are built in the order of their declaration, not in the order of this list. The
    // dispatcher and the recorder also receive this object while it is still being built, before
    // any derived part exists.
    BaseEc2Connection(QueryProcessor* queryProcessor, const ResourceContext& resourceContext):
        m_queryProcessor(queryProcessor),
        m_resourceContext(resourceContext),
        m_resourceManager(std::make_shared<WmResourceManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_serverManager(std::make_shared<WmStreamHubManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_cameraManager(std::make_shared<WmCameraManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_userManager(std::make_shared<WmUserManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_businessEventManager(
            std::make_shared<WmBusinessEventManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_layoutManager(std::make_shared<WmLayoutManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_videowallManager(std::make_shared<WmVideowallManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_storedFileManager(std::make_shared<WmStoredFileManager<QueryProcessor>>(queryProcessor, resourceContext)),
        m_updatesManager(std::make_shared<WmUpdatesManager<QueryProcessor>>(queryProcessor)),
        m_miscManager(std::make_shared<WmMiscManager<QueryProcessor>>(queryProcessor)),
        m_discoveryManager(std::make_shared<WmDiscoveryManager<QueryProcessor>>(queryProcessor)),
        m_timeManager(std::make_shared<WmTimeManager<QueryProcessor>>(queryProcessor)),
        m_notificationManager(std::make_unique<ECConnectionNotificationManager>(resourceContext, this,
            m_resourceManager.get(), m_serverManager.get(), m_cameraManager.get(), m_userManager.get(),
            m_businessEventManager.get(), m_layoutManager.get(), m_videowallManager.get(),
            m_storedFileManager.get(), m_updatesManager.get(), m_miscManager.get(), m_discoveryManager.get())),
        m_auditManager(std::make_unique<ECConnectionAuditManager>(this))
    {
    }

    // The order is the reverse of the declarations, written out so that it survives a reordering
    // of the members. The dispatcher must go before the managers it points to. Resetting a manager
    // gives up this connection's share alone: one still held through a getter's result lives on.
    ~BaseEc2Connection() override
    {
        // The recorder, then the dispatcher, then the managers, time first.
        m_auditManager.reset();
        m_notificationManager.reset();
        m_timeManager.reset();
        m_discoveryManager.reset();
        m_miscManager.reset();
        m_updatesManager.reset();
        m_storedFileManager.reset();
        m_videowallManager.reset();
        m_layoutManager.reset();
        m_businessEventManager.reset();
        m_userManager.reset();
        m_cameraManager.reset();
        m_serverManager.reset();
        m_resourceManager.reset();
    }

    QueryProcessor* queryProcessor() const { return m_queryProcessor; }
    // A plain pointer, valid only as long as the connection: unlike the managers, the dispatcher
    // is not shared.
    ECConnectionNotificationManager* notificationManager() const { return m_notificationManager.get(); }
    ECConnectionAuditManager* auditManager() const { return m_auditManager.get(); }

    // The signals are connected before the bus starts, so a peer found right after the start is
    // not missed. With direct connections the signals are passed on in the thread that emits them,
    // so receivers connected directly must be ready to run there.
    void startReceivingNotifications() override
    {
        warnOnceWithoutApplication();
        WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
        connect(bus, &WmTransactionMessageBus::peerFound, this, &AbstractECConnection::remotePeerFound,
            Qt::DirectConnection);
        connect(bus, &WmTransactionMessageBus::peerLost, this, &AbstractECConnection::remotePeerLost,
            Qt::DirectConnection);
        connect(bus, &WmTransactionMessageBus::remotePeerUnauthorized, this,
            &AbstractECConnection::remotePeerUnauthorized, Qt::DirectConnection);
        bus->start();
    }

    void stopReceivingNotifications() override
    {
        WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
        if (!bus)
            return;
        // The three steps depend on their order. Disconnecting prevents new calls but does not
        // wait for one already running in the bus thread, so the wait comes next; after it no
        // signal of the bus is still being passed on through this object. Then the bus is stopped.
        bus->disconnect(this);
        bus->waitForDirectCallsDone();
        bus->stop();
    }

    // The address goes through eventsUrl here and in deleteRemotePeer, so both calls give the bus
    // the same form and a peer can be removed by the URL it was added with, whatever its path or
    // query. Without a bus the call does nothing.
    void addRemotePeer(const QUrl& url) override
    {
        if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
            bus->addConnectionToPeer(eventsUrl(url));
    }

    void deleteRemotePeer(const QUrl& url) override
    {
        if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
            bus->removeConnectionFromPeer(eventsUrl(url));
    }

    // Goes straight to the bus and not through the query processor, unlike the database operations
    // below.
    void sendRuntimeData(const ApiRuntimeData& data) override
    {
        const WmTransaction<ApiRuntimeData> tran(ApiCommand::runtimeInfoChanged, data);
        WmTransactionMessageBus::instance()->sendTransaction(tran);
    }

    // Returns -1 when there is no transaction log, so callers must check for it before they use
    // the result as a time.
    qint64 getTransactionLogTime() const override
    {
        const WmTransactionLog* log = WmTransactionLog::instance();
        return log ? log->getTransactionLogTime() : -1;
    }

    // Without a transaction log the value is dropped and the caller gets no sign of it.
    void setTransactionLogTime(qint64 value) override
    {
        if (WmTransactionLog* log = WmTransactionLog::instance())
            log->setTransactionLogTime(value);
    }

    // This getter and those below it share ownership with the caller, so a manager can outlive the
    // connection. The query processor it works through is not owned by either, and must still be
    // there when the manager is used.
    AbstractResourceManagerPtr getResourceManager() override { return m_resourceManager; }
    AbstractStreamHubManagerPtr getStreamHubManager() override { return m_serverManager; }
    AbstractCameraManagerPtr getCameraManager() override { return m_cameraManager; }
    AbstractBusinessEventManagerPtr getBusinessEventManager() override { return m_businessEventManager; }
    AbstractUserManagerPtr getUserManager() override { return m_userManager; }
    AbstractLayoutManagerPtr getLayoutManager() override { return m_layoutManager; }
    AbstractVideowallManagerPtr getVideowallManager() override { return m_videowallManager; }
    AbstractStoredFileManagerPtr getStoredFileManager() override { return m_storedFileManager; }
    AbstractUpdatesManagerPtr getUpdatesManager() override { return m_updatesManager; }
    AbstractMiscManagerPtr getMiscManager() override { return m_miscManager; }
    AbstractDiscoveryManagerPtr getDiscoveryManager() override { return m_discoveryManager; }
    AbstractTimeManagerPtr getTimeManager() override { return m_timeManager; }

    // Without a bus the result is a null id and distance is left untouched, so a caller should set
    // it beforehand or look at the id first.
    WmUuid routeToPeerVia(const WmUuid& peerId, int* distance) const override
    {
        const WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
        return bus ? bus->routeToPeerVia(peerId, distance) : WmUuid();
    }

    // The request id is made before the query starts and captured by the callback, so the handler
    // gets the same id that the caller gets back. As the work completes on another thread, the
    // handler may be called before this method has returned, and the caller must be ready for an
    // id it has not stored yet.
    int dumpDatabaseAsync(impl::TwoParamHandlerPtr<ApiDatabaseDumpData> handler) override
    {
        const int requestId = generateRequestID();
        m_queryProcessor->template processQueryAsync<std::nullptr_t, ApiDatabaseDumpData>(
            ApiCommand::dumpDatabase, nullptr,
            [requestId, handler](ErrorCode errorCode, const ApiDatabaseDumpData& dump)
            {
                // On an error the handler gets an empty dump, whatever the query had filled in, so
                // it can't mistake a partial image for a whole one.
                handler->done(requestId, errorCode, errorCode == ErrorCode::ok ? dump : ApiDatabaseDumpData());
            });
        return requestId;
    }

    int dumpDatabaseToFileAsync(const QString& path, impl::OneParamHandlerPtr handler) override
    {
        const int requestId = generateRequestID();
        // The query yields a number as well, but the handler has one parameter besides the id, so
        // the callback passes on the error code and leaves the number out.
        m_queryProcessor->template processQueryAsync<ApiStoredFilePath, qint64>(
            ApiCommand::dumpDatabaseToFile, ApiStoredFilePath(path),
            [requestId, handler](ErrorCode errorCode, qint64) { handler->done(requestId, errorCode); });
        return requestId;
    }

    int restoreDatabaseAsync(const ApiDatabaseDumpData& data, impl::OneParamHandlerPtr handler) override
    {
        const int requestId = generateRequestID();
        WmTransaction<ApiDatabaseDumpData> tran(ApiCommand::restoreDatabase, data);
        tran.isLocal = true; // the image replaces this database only
        // The restore goes through the update path as a transaction, where the two dumps are
        // queries. Its callback carries an error code and nothing else.
        m_queryProcessor->processUpdateAsync(tran,
            [requestId, handler](ErrorCode errorCode) { handler->done(requestId, errorCode); });
        return requestId;
    }

protected:
    // The peer's transaction endpoint: scheme, user, host and port kept; path and query replaced.
    static QUrl eventsUrl(const QUrl& url)
    {
        // Works on a copy, so the caller's URL keeps its own path and query.
        QUrl result = url;
        result.setPath(QStringLiteral("/ec2/events"));
        result.setQuery(QString());
        return result;
    }

    QueryProcessor* const m_queryProcessor;
    const ResourceContext m_resourceContext;
    // Keep the managers above m_notificationManager: the dispatcher is built from their pointers,
    // so one declared below it would be read before it was constructed.
    std::shared_ptr<WmResourceManager<QueryProcessor>> m_resourceManager;
    std::shared_ptr<WmStreamHubManager<QueryProcessor>> m_serverManager;
    std::shared_ptr<WmCameraManager<QueryProcessor>> m_cameraManager;
    std::shared_ptr<WmUserManager<QueryProcessor>> m_userManager;
    std::shared_ptr<WmBusinessEventManager<QueryProcessor>> m_businessEventManager;
    std::shared_ptr<WmLayoutManager<QueryProcessor>> m_layoutManager;
    std::shared_ptr<WmVideowallManager<QueryProcessor>> m_videowallManager;
    std::shared_ptr<WmStoredFileManager<QueryProcessor>> m_storedFileManager;
    std::shared_ptr<WmUpdatesManager<QueryProcessor>> m_updatesManager;
    std::shared_ptr<WmMiscManager<QueryProcessor>> m_miscManager;
    std::shared_ptr<WmDiscoveryManager<QueryProcessor>> m_discoveryManager;
    std::shared_ptr<WmTimeManager<QueryProcessor>> m_timeManager;
    // Held by this connection alone, as are the managers' pointers inside it: it does not keep a
    // manager alive, which is why the destructor resets it first of the two.
    std::unique_ptr<ECConnectionNotificationManager> m_notificationManager;
    std::unique_ptr<ECConnectionAuditManager> m_auditManager;
};

} // namespace ec2
