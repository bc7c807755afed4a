/*
 * Opens the single in-process connection to the local database, reports connection details and
 * wires the REST and transaction endpoints. connectAsync and testConnectionAsync lower-case the
 * user name, then take either the direct path or refuseRemoteRequest; unless the factory is
 * terminating, both end in postAnswer, which delivers the result through the thread pool. m_mutex
 * guards the connection, the resource context, the SSL flag and the termination state. Call
 * setContext and setConfParams first, then connectAsync, then registerRestHandlers, because the
 * last one copies the connection and the backup directory as they are at that moment.
 */
#include "ec2_connection_factory.h"

#include "database/db_manager.h"
#include "distributed_mutex_manager.h"
#include "rest/rest_handler_registration.h"
#include "transaction/active_connections_rest_handler.h"
#include "transaction/ec2_transaction_tcp_listener.h"
#include "transaction/http_transaction_receiver.h"
#include "transaction/transaction_transport_header.h"

#include "common/http/wm_universal_tcp_listener.h"
#include "common/wm_app_info.h"
#include "common/wm_common_module.h"
#include "common/wm_json.h"
#include "common/wm_log.h"
#include "common/wm_url_helper.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <cstdlib>
#include <ctime>

namespace ec2 {
namespace {

const qint32 kProtocolVersion = 1030;

// The URL with its user name in lower case, as every connection uses it.
QUrl withLowerCaseUserName(const QUrl& url)
{
    QUrl result = url;
    // Decoded on reading and set back as decoded text, so that escapes are not lower-cased or read
    // twice: "Admin%40Site" becomes "admin@site". A URL without a user name comes back unchanged.
    if (!result.userName().isEmpty())
        result.setUserName(result.userName(QUrl::FullyDecoded).toLower(), QUrl::DecodedMode);
    return result;
}

// Callers must not hold m_mutex: in the fallback the handler runs in this very thread and may call
// the factory again. Either way it can run before the caller has received its request id.
template<class Value>
void postAnswer(impl::TwoParamHandlerPtr<Value> handler, int requestId, ErrorCode errorCode, Value value)
{
    const auto answer = [handler, requestId, errorCode, value]() { handler->done(requestId, errorCode, value); };
    if (Ec2ThreadPool::run(answer).isCanceled())
        answer(); // the pool is stopping: answered here, never lost
}

} // namespace

// Only a server gets a database manager and a connection keeper. For other peer types both stay
// null, so a file URL is answered with dbError and getSettings with ioError.
Ec2DirectConnectionFactory::Ec2DirectConnectionFactory(Wm::PeerType peerType):
    m_dbManager(peerType == Wm::PeerType::server ? std::make_unique<WmDbManager>() : nullptr),
    m_timeSynchronizationManager(std::make_unique<TimeSynchronizationManager>(int(peerType))),
    m_transactionMessageBus(std::make_unique<WmTransactionMessageBus>(peerType)),
    m_connectionKeeper(peerType == Wm::PeerType::server ? std::make_unique<WmTransactionConnectionKeeper>() : nullptr)
{
    m_timeSynchronizationManager->start();
    if (peerType == Wm::PeerType::server)
        WmTransactionTransport::setCredentialsSource(&WmDbAuthProvider::transportCredentials);
    std::srand(unsigned(std::time(nullptr)));
    // Qt needs the type registered before it can copy such a header into a queued signal.
    qRegisterMetaType<WmTransactionTransportHeader>("WmTransactionTransportHeader");
    WmDistributedMutexManager::initStaticInstance(new WmDistributedMutexManager());
}

Ec2DirectConnectionFactory::~Ec2DirectConnectionFactory()
{
    // Remote requests are turned away first and running ones waited for, before any service is
    // taken down.
    pleaseStop();
    join();
    m_timeSynchronizationManager->pleaseStop();
    WmDistributedMutexManager::initStaticInstance(nullptr);
    WmTransactionTransport::setCredentialsSource({});
    // The members go in reverse order: the pool (its queued tasks run first, while the
    // services below still exist), the in-process connection, the bus, time
    // synchronisation, the database manager, the settings.
}

void Ec2DirectConnectionFactory::registerRestHandlers(WmRestProcessorPool* pool)
{
    RestHandlerContext<ServerQueryProcessor, Ec2DirectConnection, Ec2DirectConnectionFactory> context;
    context.queryProcessor = &m_serverQueryProcessor;
    {
        QMutexLocker lock(&m_mutex);
        // Null if no connectAsync has succeeded yet; a connection opened later does not reach this
        // context.
        context.connection = m_directConnection;
    }
    context.factory = this;
    TimeSynchronizationManager* timeSynchronization = m_timeSynchronizationManager.get();
    // Captures a plain pointer, and the context holds the factory by plain pointer too, so the
    // handlers must not run after the factory is gone.
    context.primaryTimeServerChanged =
        [timeSynchronization](const WmTransaction<ApiIdData>& tran) { timeSynchronization->primaryTimeServerChanged(tran); };
    context.backupDirectory = backupDirectory();
    ec2::registerRestHandlers(pool, context);
    pool->registerHandler(QStringLiteral("ec2/activeConnections"), new WmActiveConnectionsRestHandler(),
        WmRestProcessorPool::authRequired);
}

void Ec2DirectConnectionFactory::registerTransactionListener(WmUniversalTcpListener* listener)
{
    listener->addHandler<WmTransactionTcpProcessor>("HTTP", QLatin1String(TRANSACTION_EVENTS_PATH));
    listener->addHandler<WmHttpTransactionReceiver>("HTTP", QLatin1String(INCOMING_TRANSACTIONS_PATH));
    QMutexLocker lock(&m_mutex);
    // Until this runs, fillConnectionInfo reports the flag's earlier value, so register the
    // listener before answering clients.
    m_sslEnabled = listener->isSslEnabled();
}

void Ec2DirectConnectionFactory::setContext(const ResourceContext& context)
{
    QMutexLocker lock(&m_mutex);
    m_resourceContext = context;
}

void Ec2DirectConnectionFactory::setConfParams(ConfParams params)
{
    m_settings.loadParams(std::move(params));
}

int Ec2DirectConnectionFactory::testConnectionAsync(const QUrl& url, impl::TwoParamHandlerPtr<WmConnectionInfo> handler)
{
    const QUrl target = withLowerCaseUserName(url);
    // An empty URL means this process itself. The test answers ok without opening the database, so
    // it does not prove that connectAsync will succeed.
    if (target.isEmpty())
        return testDirectConnection(std::move(handler));
    return refuseRemoteRequest(target, std::move(handler));
}

int Ec2DirectConnectionFactory::connectAsync(const QUrl& url, const ApiClientInfoData& /*clientInfo*/,
    impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler)
{
    const QUrl target = withLowerCaseUserName(url);
    if (target.scheme() == QLatin1String("file"))
        return establishDirectConnection(target, std::move(handler));
    return refuseRemoteRequest(target, std::move(handler));
}

std::shared_ptr<WmAuthProvider> Ec2DirectConnectionFactory::authProvider()
{
    return m_authProvider;
}

void Ec2DirectConnectionFactory::pleaseStop()
{
    QMutexLocker lock(&m_mutex);
    m_terminated = true;
}

void Ec2DirectConnectionFactory::join()
{
    QMutexLocker lock(&m_mutex);
    // The count is read under the mutex but the sleep is not, so that other threads can take
    // m_mutex meanwhile. The price is up to a second's delay after the last request ends.
    while (m_runningRequests > 0)
    {
        lock.unlock();
        QThread::msleep(1000);
        lock.relock();
    }
}

int Ec2DirectConnectionFactory::establishDirectConnection(const QUrl& url,
    impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler)
{
    const int requestId = generateRequestID();
    WmConnectionInfo connectionInfo;
    // Done before m_mutex is taken below, since fillConnectionInfo locks it too. Empty login data
    // means that no client is registered.
    fillConnectionInfo(ApiLoginData(), &connectionInfo);
    connectionInfo.url = url;

    ErrorCode errorCode = ErrorCode::ok;
    AbstractECConnectionPtr connection;
    {
        QMutexLocker lock(&m_mutex);
        // Creation stays under the mutex so that two simultaneous calls open the database once.
        // Later calls share the first connection, whatever file URL they pass. The manager is
        // checked because the connection's constructor uses WmDbManager::instance() at once.
        if (!m_directConnection && m_dbManager)
        {
            auto made = std::make_shared<Ec2DirectConnection>(&m_serverQueryProcessor, m_resourceContext,
                connectionInfo, url);
            // A connection that failed to open is not kept, so the next call tries again.
            if (made->initialized())
                m_directConnection = std::move(made);
        }
        if (m_directConnection)
            connection = m_directConnection;
        else
            errorCode = ErrorCode::dbError;
    }
    if (errorCode != ErrorCode::ok)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("Ec2DirectConnectionFactory: cannot open the database at %1")
            .arg(WmUrlHelper::toLogString(url)));
    }
    // On dbError the connection passed here is null.
    postAnswer(std::move(handler), requestId, errorCode, connection);
    return requestId;
}

int Ec2DirectConnectionFactory::testDirectConnection(impl::TwoParamHandlerPtr<WmConnectionInfo> handler)
{
    const int requestId = generateRequestID();
    WmConnectionInfo connectionInfo;
    fillConnectionInfo(ApiLoginData(), &connectionInfo);
    postAnswer(std::move(handler), requestId, ErrorCode::ok, connectionInfo);
    return requestId;
}

template<class Value>
int Ec2DirectConnectionFactory::refuseRemoteRequest(const QUrl& url, impl::TwoParamHandlerPtr<Value> handler)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_terminated)
            return -1;
    }
    const int requestId = generateRequestID();
    WM_LOG(WmLog::MainChannel, WmLog::Warning,
        QStringLiteral("Ec2DirectConnectionFactory: connections to remote servers are not available (%1)")
            .arg(WmUrlHelper::toLogString(url)));
    postAnswer(std::move(handler), requestId, ErrorCode::unsupported, Value());
    return requestId;
}

ErrorCode Ec2DirectConnectionFactory::fillConnectionInfo(const ApiLoginData& loginData,
    WmConnectionInfo* connectionInfo)
{
    const WmCommonModule* module = WmCommonModule::instance();
    connectionInfo->version = WmSoftwareVersion::fromString(WmAppInfo::applicationVersion());
    connectionInfo->systemName = module->systemName();
    connectionInfo->moduleId = module->moduleGUID().toString();
    connectionInfo->productNameShort = isProductNameHidden() ? QString() : WmAppInfo::productNameShort();
    {
        QMutexLocker lock(&m_mutex);
        connectionInfo->sslAllowed = m_sslEnabled;
    }
    connectionInfo->protocolVersion = kProtocolVersion;
    connectionInfo->dbReadOnly = m_settings.dbReadOnly();

    // Without a client id there is nobody to register. Otherwise the result is that of
    // registerClient, although the info is already filled in.
    if (!loginData.clientInfo.id.isNull())
        return registerClient(loginData.clientInfo);
    return ErrorCode::ok;
}

ErrorCode Ec2DirectConnectionFactory::registerClient(const ApiClientInfoData& clientInfo)
{
    WmDbManager* db = m_dbManager.get();
    // Not an error: without an open database the client simply stays unregistered.
    if (!db || !db->isInitialized())
        return ErrorCode::ok;
    ApiClientInfoData client = clientInfo;
    // Set before the comparison below, since the stored record carries this server's id as its
    // parent as well.
    client.parentId = WmCommonModule::instance()->moduleGUID();

    ApiClientInfoDataList stored;
    if (const ErrorCode result = db->doQuery(client.id, stored); result != ErrorCode::ok)
        return result;
    // Comparing the serialized forms covers the serialized fields at once and spares a transaction
    // when a client reconnects unchanged.
    if (!stored.empty() && QJson::serialized(stored.front()) == QJson::serialized(client))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Verbose,
            QStringLiteral("Ec2DirectConnectionFactory: New client had already been registered with the same params"));
        return ErrorCode::ok;
    }
    WmTransaction<ApiClientInfoData> tran(ApiCommand::saveClientInfo, client);
    // The outcome is only logged. The ok returned below means that the update was handed over, not
    // that it was saved.
    m_serverQueryProcessor.processUpdateAsync(tran,
        [](ErrorCode errorCode)
        {
            if (errorCode != ErrorCode::ok)
            {
                WM_LOG(WmLog::MainChannel, WmLog::Error,
                    QStringLiteral("Ec2DirectConnectionFactory: New client transaction has failed %1")
                        .arg(toString(errorCode)));
            }
            else
            {
                WM_LOG(WmLog::MainChannel, WmLog::Info,
                    QStringLiteral("Ec2DirectConnectionFactory: New client has been registered"));
            }
        });
    return ErrorCode::ok;
}

ErrorCode Ec2DirectConnectionFactory::getSettings(std::nullptr_t, ApiResourceParamDataList* settings)
{
    if (!m_dbManager)
        return ErrorCode::ioError;
    return m_dbManager->readSettings(*settings);
}

QString Ec2DirectConnectionFactory::backupDirectory() const
{
    // A configured path wins. Otherwise the folder sits beside the database file:
    // "/data/db/main.sqlite" gives "/data/db/backups". The result is empty while no file name is
    // known.
    const QString configured = m_settings.value(params::backupDirectory).toString();
    if (!configured.isEmpty())
        return configured;
    if (!m_dbManager || m_dbManager->dbFileName().isEmpty())
        return QString();
    return QDir(QFileInfo(m_dbManager->dbFileName()).absolutePath()).filePath(QStringLiteral("backups"));
}

} // namespace ec2

// The caller owns the returned factory and must delete it before asking for another, since only
// one thread pool may exist at a time. C linkage keeps the symbol name plain for lookup by name.
extern "C" ec2::AbstractECConnectionFactory* getConnectionFactory(Wm::PeerType peerType)
{
    return new ec2::Ec2DirectConnectionFactory(peerType);
}
