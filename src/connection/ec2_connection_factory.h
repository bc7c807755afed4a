// The connection subsystem (src/connection): the library's root object (this factory) and what
// it hands a host: the direct connection to the own database, the remote connection to a
// server, the connection to an older server, and the managers that turn applied changes into
// the host's signals and audit records. The factory makes and owns the process-wide objects of
// every other subsystem, so it may use all of them; of the rest only the bus reaches into it,
// to hand applied changes to the notification manager.
//
// Ec2DirectConnectionFactory: the library's root object, and getConnectionFactory, the
// library's one exported entry that makes it (declared in
// the public trellis/connection_factory.h). The factory owns every process-wide
// service of the library: the settings, the database manager (servers only), time
// synchronisation, the message bus, the thread pool, the distributed mutex manager
// instance, the server and client query processors and the single in-process connection.
// It opens the in-process connection ("file" URL: the server's own database) and
// connections to remote servers (any other URL), answers the REST
// commands connect, testConnection and getSettings, registers the REST handlers and the
// transaction endpoints on the host's listener, and gives the host's HTTP authentication
// its users and server peers.
//
// Construction makes, in order: settings, database manager, time synchronisation, bus,
// thread pool; then starts time synchronisation, seeds rand(), registers the transport
// header type and installs a new distributed mutex manager. Destruction stops and frees
// everything in the reverse order (see the destructor); the remote requests still running
// are stopped before the services go, and their handlers are not called.
//
// Threading: the host calls from its own threads; the factory mutex guards the
// terminated flag, the running-request count and the in-process connection, and is taken
// before the database lock and the bus mutex. fillConnectionInfo and getSettings run on
// pool threads, concurrently. One factory per process at a time.
#pragma once

#include "query/client_query_processor.h"
#include "query/db_auth_provider.h"
#include "ec2_direct_connection.h"
#include "base/ec2_thread_pool.h"
#include "query/server_query_processor.h"
#include "base/settings.h"
#include "time/time_synchronization_manager.h"
#include "bus/transaction_message_bus.h"

// The entry point, as hosts see it.
#include "../../include/trellis/connection_factory.h"

#include "common/api/abstract_ec_connection.h"
#include "common/api/api_globals.h"
#include "common/concurrency/wm_stoppable.h"

#include <QtCore/QMutex>

#include <cstddef>
#include <memory>

namespace ec2 {

class WmDbManager;

class Ec2DirectConnectionFactory: public AbstractECConnectionFactory, public WmStoppable, public WmJoinable
{
public:
    explicit Ec2DirectConnectionFactory(Wm::PeerType peerType);
    ~Ec2DirectConnectionFactory() override;

    // The REST handler table, after the "file" connect (update handlers take the
    // in-process connection now).
    void registerRestHandlers(WmRestProcessorPool* pool) override;
    // "ec2/events" and "ec2/forward_events"; copies the listener's SSL setting.
    void registerTransactionListener(WmUniversalTcpListener* listener) override;
    void setContext(const ResourceContext& context) override;
    // Replaces the settings: before the "file" connect, which reads them.
    void setConfParams(ConfParams params) override;
    // An empty URL tests this server; any other asks the server at the URL ("testConnection",
    // then the older-server probe). An answer that does not prove the server (or does not
    // decode) ends it with 8 and an empty info, a certificate this host does not trust with
    // 17, both without the probe. -1 for a remote URL after pleaseStop.
    int testConnectionAsync(const QUrl& url, impl::TwoParamHandlerPtr<WmConnectionInfo> handler) override;
    // "file" opens (once) the in-process connection to the database in the URL's
    // directory: 0 and the connection, or 9 when the database does not open. Any other
    // scheme connects to the server at the URL: 0 (or 5) and a RemoteEC2Connection, or,
    // when that server does not answer as one of this version, the older-server probe
    // (an OldEcConnection for a server older than 2.3); 8 without a connection when the
    // answer does not prove the server (or does not decode), 17 when this host does not
    // trust the server's certificate. -1 for a remote URL after pleaseStop.
    int connectAsync(const QUrl& url, const ApiClientInfoData& clientInfo,
        impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler) override;
    std::shared_ptr<WmAuthProvider> authProvider() override;

    // Refuses remote requests from now on; idempotent.
    void pleaseStop() override;
    // Waits until no remote request runs.
    void join() override;

    // The answer of connect and testConnection; registers the client's description, as a
    // change of the session's user (none: this server's own), who meets the checks and the
    // bounds of its own saveClientInfo. A refused description is logged and changes nothing
    // of the answer.
    ErrorCode fillConnectionInfo(const ApiLoginData& loginData, WmConnectionInfo* connectionInfo,
        const WmAuthSession& session = WmAuthSession());
    // The answer of getSettings: the administrator's parameters; 2 without a database.
    ErrorCode getSettings(std::nullptr_t, ApiResourceParamDataList* settings);
    // The statistics commands, answered by the in-process connection's statistics
    // reporter when they run; 1 without that connection.
    ErrorCode getStatisticsReport(std::nullptr_t, ApiSystemStatistics* report);
    ErrorCode triggerStatisticsReport(std::nullptr_t, ApiStatisticsServerInfo* info);

    // The one processor of every remote request of this process.
    ClientQueryProcessor* clientQueryProcessor() { return &m_clientQueryProcessor; }
    TimeSynchronizationManager* timeSynchronizationManager() const { return m_timeSynchronizationManager.get(); }
    WmDbManager* dbManager() const { return m_dbManager.get(); }

private:
    int establishDirectConnection(const QUrl& url, impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler);
    int testDirectConnection(impl::TwoParamHandlerPtr<WmConnectionInfo> handler);
    int establishConnectionToRemoteServer(const QUrl& url, impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler,
        const ApiClientInfoData& clientInfo);
    int testRemoteConnection(const QUrl& url, impl::TwoParamHandlerPtr<WmConnectionInfo> handler);
    void remoteConnectionFinished(int requestId, ErrorCode errorCode, const WmConnectionInfo& connectionInfo,
        const QUrl& url, impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler);
    void remoteTestConnectionFinished(int requestId, ErrorCode errorCode, const WmConnectionInfo& connectionInfo,
        const QUrl& url, impl::TwoParamHandlerPtr<WmConnectionInfo> handler);
    // The older-server probe, on a pool thread; lowers the running-request count at its end.
    void connectToOldEC(const QUrl& url, int requestId, impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler);
    void connectToOldEC(const QUrl& url, int requestId, impl::TwoParamHandlerPtr<WmConnectionInfo> handler);
    // The probe's exchange: its code and the info (URL and version) it read.
    ErrorCode probeOldServer(const QUrl& url, WmConnectionInfo* connectionInfo);
    // Raises the running-request count; false after pleaseStop.
    bool acceptRemoteRequest();
    void remoteRequestFinished();
    // The client's description, saved unless stored with the same content.
    ErrorCode registerClient(const ApiClientInfoData& clientInfo, const WmAuthSession& session);
    // Where dumpDatabaseToFile may write.
    QString backupDirectory() const;

    ServerQueryProcessor m_serverQueryProcessor;
    ClientQueryProcessor m_clientQueryProcessor;
    mutable QMutex m_mutex;
    ResourceContext m_resourceContext;
    Settings m_settings;
    std::unique_ptr<WmDbManager> m_dbManager;
    std::unique_ptr<TimeSynchronizationManager> m_timeSynchronizationManager;
    std::unique_ptr<WmTransactionMessageBus> m_transactionMessageBus;
    Ec2DirectConnectionPtr m_directConnection;
    Ec2ThreadPool m_threadPool;
    bool m_terminated = false;
    int m_runningRequests = 0;
    bool m_sslEnabled = false;
    const std::shared_ptr<WmDbAuthProvider> m_authProvider = std::make_shared<WmDbAuthProvider>();
};

// The older server's answer to the probe: true and its version when the body starts with
// the version field in the one form read (0x0A, a length below 128, the text and at least
// one more byte).
bool parseOldECConnectionInfo(const QByteArray& body, WmSoftwareVersion* version);

} // namespace ec2
