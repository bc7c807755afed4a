/*
 * Makes connections, either to the database in this process or to a remote server, and owns the
 * services they share. A file URL yields one shared in-process connection; other URLs send a
 * login, whose answer leads to a remote connection, an error or a probe for an older server. An
 * accepted remote request is counted until its handler has returned, and destruction waits for
 * that count to reach zero. For a server it also registers REST and transaction handlers and
 * stores the clients that log in. m_mutex guards the in-process connection, the stop flag, the
 * count, the TLS flag and the resource context.
 */
#include "ec2_connection_factory.h"

#include "database/db_manager.h"
#include "locks/distributed_mutex_manager.h"
#include "reporting/ec2_statictics_reporter.h"
#include "old_ec_connection.h"
#include "remote_ec2_connection.h"
#include "rest/rest_handler_registration.h"
#include "rest/time_sync_rest_handler.h"
#include "rest/active_connections_rest_handler.h"
#include "transport/client_transport_credentials.h"
#include "transport/ec2_transaction_tcp_listener.h"
#include "transport/http_transaction_receiver.h"
#include "transport/incoming_refusals.h"
#include "transport/transaction_connection_host.h"
#include "transaction/transaction_transport_header.h"

#include "common/http/http_digest.h"
#include "common/http/wm_http_client.h"
#include "common/http/wm_universal_tcp_listener.h"
#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"
#include "common/encoding/wm_json.h"
#include "common/log/wm_log.h"
#include "common/api/wm_trellis_connection_factory.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <cstdlib>
#include <future>
#include <memory>
#include <ctime>

namespace ec2 {
namespace {

const qint32 kProtocolVersion = 1030;

// The older-server probe.
const char* const kOldEcConnectPath = "/api/connect/?format=pb&guid&ping=1";
// Set separately for sending and for reading, so one probe can take longer than three seconds in
// all.
constexpr int kOldEcProbeTimeoutMs = 3000;
// A probed server below this gets an OldEcConnection: 2.2 does, 2.3 itself does not.
const WmSoftwareVersion kFirstCurrentVersion(2, 3);

// A URL as a connection info shows it to the host: the password stays out.
QUrl withoutPassword(QUrl url)
{
    url.setPassword(QString());
    return url;
}

// The URL with its user name in lower case, as every connection uses it.
QUrl withLowerCaseUserName(const QUrl& url)
{
    QUrl result = url;
    if (!result.userName().isEmpty())
        result.setUserName(result.userName(QUrl::FullyDecoded).toLower(), QUrl::DecodedMode);
    return result;
}

// Answers from a pool thread, so that a handler does not normally run inside the call that started
// the request. When the pool refuses the task, the handler runs on the calling thread, before the
// request id has been returned to the caller. The lambda holds its own copy of the value.
template<class Value>
void postAnswer(impl::TwoParamHandlerPtr<Value> handler, int requestId, ErrorCode errorCode, Value value)
{
    const auto answer = [handler, requestId, errorCode, value]() { handler->done(requestId, errorCode, value); };
    if (Ec2ThreadPool::run(answer).isCanceled())
        answer(); // the pool is stopping: answered here, never lost
}

} // namespace

// The database manager exists for a server peer alone, and the rest of the code takes a null
// m_dbManager to mean "not a server". The credentials source and the mutex manager are set through
// static calls, so they are shared by the whole process: a second factory would replace them, and
// the destruction of either would clear them for both.
Ec2DirectConnectionFactory::Ec2DirectConnectionFactory(Wm::PeerType peerType):
    m_dbManager(peerType == Wm::PeerType::server ? std::make_unique<WmDbManager>() : nullptr),
    m_timeSynchronizationManager(std::make_unique<TimeSynchronizationManager>(int(peerType))),
    m_transactionMessageBus(std::make_unique<WmTransactionMessageBus>(peerType))
{
    m_timeSynchronizationManager->start();
    if (peerType == Wm::PeerType::server)
    {
        WmTransactionTransport::setCredentialsSource(&WmDbAuthProvider::transportCredentials);
    }
    else
    {
        WmTransactionTransport::setCredentialsSource(&clientTransportCredentials);
    }
    std::srand(unsigned(std::time(nullptr)));
    // Qt needs the type registered under its name before it can carry such a value in a queued
    // signal.
    qRegisterMetaType<WmTransactionTransportHeader>("WmTransactionTransportHeader");
    WmDistributedMutexManager::initStaticInstance(new WmDistributedMutexManager());
}

Ec2DirectConnectionFactory::~Ec2DirectConnectionFactory()
{
    // The stop flag goes up before the wait: from then on no remote request is accepted, so the
    // count join waits for can only fall.
    pleaseStop();
    join();
    // Time synchronisation stops while the bus still runs: a broadcast or time exchange
    // in progress finishes against a working bus, and none starts once the bus stops.
    m_timeSynchronizationManager->pleaseStop();
    // Updates queued without a waiting caller (in-process calls) are committed and sent
    // while the database and the bus they use still exist.
    ServerQueryProcessor::batcher().waitUntilIdle();
    // The bus thread ends before the pool and the in-process connection (which owns the
    // transaction log) go: nothing received is applied after this.
    m_transactionMessageBus->stop();
    // The remote requests of connections still held go before the services their
    // handlers may use; none of their handlers is called.
    m_clientQueryProcessor.stopAllRequests();
    // Both settings are static and would outlive this object, so they are cleared here, once the
    // bus that may use them has stopped.
    WmDistributedMutexManager::initStaticInstance(nullptr);
    WmTransactionTransport::setCredentialsSource({});
    // The members go in reverse order: the pool (its queued tasks run first, while the
    // services below still exist), the in-process connection, the bus, time
    // synchronisation, the database manager, the settings.
}

// The context is filled from the state at this moment. The connection in it is null unless
// connectAsync has already opened a file URL, and the backup directory is the one that the
// settings and the database name give now; later changes do not reach this context. It also
// carries raw pointers to this factory and its members, so the handlers must not be used after the
// factory is gone.
void Ec2DirectConnectionFactory::registerRestHandlers(WmRestProcessorPool* pool)
{
    RestHandlerContext<ServerQueryProcessor, Ec2DirectConnection, Ec2DirectConnectionFactory> context;
    context.queryProcessor = &m_serverQueryProcessor;
    {
        QMutexLocker lock(&m_mutex);
        context.connection = m_directConnection;
    }
    context.factory = this;
    TimeSynchronizationManager* timeSynchronization = m_timeSynchronizationManager.get();
    context.primaryTimeServerChanged =
        [timeSynchronization](const WmTransaction<ApiIdData>& tran) { timeSynchronization->primaryTimeServerChanged(tran); };
    context.backupDirectory = backupDirectory();
    ec2::registerRestHandlers(pool, context);
    pool->registerHandler(QStringLiteral("ec2/activeConnections"), new WmActiveConnectionsRestHandler(),
        WmRestProcessorPool::authRequired);
    pool->registerHandler(WmTimeSyncRestHandler::PATH, new WmTimeSyncRestHandler(), WmRestProcessorPool::authRequired);
}

// Besides the two transaction paths, this installs three observers that list callers turned away
// before a transaction handler saw them. Each looks up the host of the listener when it is called,
// not now, and records nothing if there is none. Where no HTTP request was read, the peer id is
// passed as a null WmUuid.
void Ec2DirectConnectionFactory::registerTransactionListener(WmUniversalTcpListener* listener)
{
    listener->addHandler<WmTransactionTcpProcessor>("HTTP", QLatin1String(TRANSACTION_EVENTS_PATH));
    listener->addHandler<WmHttpTransactionReceiver>("HTTP", QLatin1String(INCOMING_TRANSACTIONS_PATH));
    // A caller that speaks plain HTTP to an HTTPS-only server is listed with the reason
    // (most likely a peer that names this server with http://).
    listener->setPlainHttpObserver([listener](const WmSocketAddress& from)
        {
            if (WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(listener))
                host->incomingRefusals().refused(WmUuid(), from, WmPeerLinkFailure{WmPeerLinkFailure::Kind::httpsOnly, {}});
        });
    // A request changed on the way (its proof does not fit), on any path: whatever passes this
    // caller's requests on rewrites them. Its id is only a claim.
    listener->setUnprovedRequestObserver([listener](const zr_http::Request& request, const WmSocketAddress& from)
        {
            if (WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(listener))
            {
                // The request target is chosen by the caller, so at most 80 characters of its log
                // form go into the reason.
                host->incomingRefusals().refused(claimedPeerIdOf(request), from, WmPeerLinkFailure{
                    WmPeerLinkFailure::Kind::requestUnproved, QStringLiteral("%1 %2 as \"%3\": what it says does "
                    "not fit its proof, something on the way changed it").arg(WmUrlHelper::toPrintable(request.method, 16),
                    WmUrlHelper::toLogString(request.requestTarget).left(80), loginOf(request))});
            }
        });
    // Any other failed handshake never reaches HTTP either (the caller refused this
    // server's certificate, or sent another alert): listed and logged the same way.
    listener->setTlsFailureObserver(
        [listener](const WmSocketAddress& from, int, const QString& reason)
        {
            if (WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(listener))
            {
                host->incomingRefusals().refused(WmUuid(), from,
                    WmPeerLinkFailure{WmPeerLinkFailure::Kind::tlsHandshake, reason});
            }
        });
    QMutexLocker lock(&m_mutex);
    // Taken once, here. fillConnectionInfo reports it as sslAllowed, from which the connecting
    // side picks https or http, so the listener must have its TLS setting before it is registered.
    m_sslEnabled = listener->isSslEnabled();
}

// A connection is given the context stored when it is made, so this belongs before connectAsync;
// connections already made are not updated.
void Ec2DirectConnectionFactory::setContext(const ResourceContext& context)
{
    QMutexLocker lock(&m_mutex);
    m_resourceContext = context;
}

void Ec2DirectConnectionFactory::setConfParams(ConfParams params)
{
    // The new values are loaded before time synchronisation is told, so the notice does not come
    // ahead of them.
    m_settings.loadParams(std::move(params));
    m_timeSynchronizationManager->settingsChanged();
}

// An empty URL asks about this process itself, whereas connectAsync recognises the in-process case
// by the file scheme. Returns the request id, or -1 when a remote request comes after pleaseStop;
// the handler is not called then.
int Ec2DirectConnectionFactory::testConnectionAsync(const QUrl& url, impl::TwoParamHandlerPtr<WmConnectionInfo> handler)
{
    const QUrl target = withLowerCaseUserName(url);
    if (target.isEmpty())
        return testDirectConnection(std::move(handler));
    return testRemoteConnection(target, std::move(handler));
}

// For a remote URL the result is -1 after pleaseStop, and the handler is then not called. In every
// other case the outcome, success or failure, comes through the handler with the returned id.
int Ec2DirectConnectionFactory::connectAsync(const QUrl& url, const ApiClientInfoData& clientInfo,
    impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler)
{
    const QUrl target = withLowerCaseUserName(url);
    if (target.scheme() == QLatin1String("file"))
        return establishDirectConnection(target, std::move(handler));
    return establishConnectionToRemoteServer(target, std::move(handler), clientInfo);
}

std::shared_ptr<WmAuthProvider> Ec2DirectConnectionFactory::authProvider()
{
    return m_authProvider;
}

// Stops the acceptance of remote requests without waiting for those under way. In-process requests
// do not look at the flag and are still answered.
void Ec2DirectConnectionFactory::pleaseStop()
{
    QMutexLocker lock(&m_mutex);
    m_terminated = true;
}

// Looks at the count once a second, so it can return up to about a second after the last request
// ended. Call pleaseStop first, or new requests may keep the count above zero.
void Ec2DirectConnectionFactory::join()
{
    QMutexLocker lock(&m_mutex);
    while (m_runningRequests > 0)
    {
        // The lock is given up during the sleep because remoteRequestFinished needs it to lower
        // the count.
        lock.unlock();
        QThread::msleep(1000);
        lock.relock();
    }
}

// The first successful call makes the in-process connection and later calls share it, even if they
// name another URL. Without a database manager, or if the connection did not initialise, the
// handler gets dbError and a null connection.
int Ec2DirectConnectionFactory::establishDirectConnection(const QUrl& url,
    impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler)
{
    const int requestId = generateRequestID();
    WmConnectionInfo connectionInfo;
    // Done before the locked block below, since fillConnectionInfo locks m_mutex itself.
    fillConnectionInfo(ApiLoginData(), &connectionInfo);
    connectionInfo.url = url;

    ErrorCode errorCode = ErrorCode::ok;
    AbstractECConnectionPtr connection;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_directConnection && m_dbManager)
        {
            auto made = std::make_shared<Ec2DirectConnection>(&m_serverQueryProcessor, m_resourceContext,
                connectionInfo, url);
            // One that failed to initialise is dropped here, so the next call tries again instead
            // of sharing a broken connection.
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
    postAnswer(std::move(handler), requestId, errorCode, connection);
    return requestId;
}

// Answers ok with the description of this process; it neither opens the database nor needs the
// in-process connection to exist.
int Ec2DirectConnectionFactory::testDirectConnection(impl::TwoParamHandlerPtr<WmConnectionInfo> handler)
{
    const int requestId = generateRequestID();
    WmConnectionInfo connectionInfo;
    fillConnectionInfo(ApiLoginData(), &connectionInfo);
    postAnswer(std::move(handler), requestId, ErrorCode::ok, connectionInfo);
    return requestId;
}

// The flag is tested and the count raised under one lock, so no request can slip in between
// pleaseStop and the wait in join. Each true result must be matched by exactly one
// remoteRequestFinished on every path: a missed one makes join wait forever, an extra one lets it
// return too early.
bool Ec2DirectConnectionFactory::acceptRemoteRequest()
{
    QMutexLocker lock(&m_mutex);
    if (m_terminated)
        return false;
    ++m_runningRequests;
    return true;
}

// Must be the last use of the factory in a request. Once the count is zero, a destructor waiting
// in join goes on and the members disappear.
void Ec2DirectConnectionFactory::remoteRequestFinished()
{
    QMutexLocker lock(&m_mutex);
    --m_runningRequests;
}

// Sends the login with the client's description; the answer goes to remoteConnectionFinished,
// which settles the request.
int Ec2DirectConnectionFactory::establishConnectionToRemoteServer(const QUrl& url,
    impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler, const ApiClientInfoData& clientInfo)
{
    ApiLoginData loginData;
    loginData.login = url.userName(QUrl::FullyDecoded);
    // The HA1 of HTTP digest authentication, a hash of login, realm and password, travels in the
    // login data in place of the password. The login is hashed in lower case, so "Admin" and
    // "admin" give the same digest; the server's realm must equal this one for it to match.
    loginData.digest = zr_http::digest::ha1(loginData.login.toLower().toUtf8(), WmAppInfo::realm().toUtf8(),
        url.password(QUrl::FullyDecoded).toUtf8());
    loginData.clientInfo = clientInfo;
    if (!acceptRemoteRequest())
        return -1;
    const int requestId = generateRequestID();
    WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("%1 to %2 with %3")
        .arg(QLatin1String(Q_FUNC_INFO), WmUrlHelper::toLogString(url), QString::fromUtf8(QJson::serialized(clientInfo))));

    // The callback may use this because the request is counted: the destructor waits in join until
    // remoteRequestFinished has been called.
    m_clientQueryProcessor.processQueryAsync<ApiLoginData, WmConnectionInfo>(url, ApiCommand::connect, loginData,
        [this, requestId, url, handler](ErrorCode errorCode, const WmConnectionInfo& connectionInfo)
        {
            remoteConnectionFinished(requestId, errorCode, connectionInfo, url, handler);
        });
    return requestId;
}

int Ec2DirectConnectionFactory::testRemoteConnection(const QUrl& url,
    impl::TwoParamHandlerPtr<WmConnectionInfo> handler)
{
    if (!acceptRemoteRequest())
        return -1;
    const int requestId = generateRequestID();
    m_clientQueryProcessor.processQueryAsync<std::nullptr_t, WmConnectionInfo>(url, ApiCommand::testConnection,
        nullptr,
        [this, requestId, url, handler](ErrorCode errorCode, const WmConnectionInfo& connectionInfo)
        {
            remoteTestConnectionFinished(requestId, errorCode, connectionInfo, url, handler);
        });
    return requestId;
}

// Settles a connect request in one of three ways. A rejected certificate or a bad response ends it
// with a null connection; ok and unauthorized both produce a remote connection, handed over with
// the error code; anything else moves on to the older-server probe. The handler runs before the
// request is counted as finished, so join also waits for the handler.
void Ec2DirectConnectionFactory::remoteConnectionFinished(int requestId, ErrorCode errorCode,
    const WmConnectionInfo& connectionInfo, const QUrl& url, impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler)
{
    WM_LOG(WmLog::TransactionChannel, WmLog::Verbose,
        QStringLiteral("Ec2DirectConnectionFactory::remoteConnectionFinished. errorCode = %1, ecURL = %2")
            .arg(int(errorCode)).arg(WmUrlHelper::toLogString(url)));
    if (errorCode == ErrorCode::badResponse || errorCode == ErrorCode::certificateRejected)
    {
        // What answered is no server that proved itself, or a current one that answered
        // nonsense, or one whose certificate this host does not trust (the probe would
        // meet the same certificate): either way no older server, and no second chance
        // through the probe.
        handler->done(requestId, errorCode, AbstractECConnectionPtr());
        remoteRequestFinished();
        return;
    }
    if (errorCode != ErrorCode::ok && errorCode != ErrorCode::unauthorized)
    {
        // The probe waits for its HTTP answer, so it goes to the pool instead of holding up the
        // thread that delivered this one. The request stays counted: connectToOldEC calls
        // remoteRequestFinished when the probe is over.
        const auto probe = [this, url, requestId, handler]() { connectToOldEC(url, requestId, handler); };
        if (Ec2ThreadPool::run(probe).isCanceled())
            probe();
        return;
    }

    // The server's answer decides the scheme from here on: a URL given with http turns into https
    // if sslAllowed is set, and the reverse if it is not. Host, port and credentials stay as they
    // were.
    QUrl serverUrl = url;
    serverUrl.setScheme(connectionInfo.sslAllowed ? QStringLiteral("https") : QStringLiteral("http"));
    WmConnectionInfo info = connectionInfo;
    // The copy shown to the host loses its password, while serverUrl keeps it for the query
    // processor that sends the requests.
    info.url = withoutPassword(serverUrl);
    WM_LOG(WmLog::TransactionChannel, WmLog::Verbose,
        QStringLiteral("Ec2DirectConnectionFactory::remoteConnectionFinished (2). errorCode = %1, ecURL = %2")
            .arg(int(errorCode)).arg(WmUrlHelper::toLogString(serverUrl)));

    ResourceContext resourceContext;
    {
        // Copied under the lock, so the connection can be built and the handler called without
        // holding it; a handler that calls back into the factory would otherwise block on m_mutex.
        QMutexLocker lock(&m_mutex);
        resourceContext = m_resourceContext;
    }
    // A client's transaction connections log in as it did (a server's use its own key).
    if (!m_dbManager && errorCode == ErrorCode::ok)
        WmTrellisConnectionFactory::setUrl(url);
    // The processor is given a pointer to a member of this factory, so a connection can send
    // requests only while the factory lives.
    const auto processor = std::make_shared<FixedUrlClientQueryProcessor>(&m_clientQueryProcessor, serverUrl);
    AbstractECConnectionPtr connection = std::make_shared<RemoteEC2Connection>(processor, resourceContext, info);
    handler->done(requestId, errorCode, connection);
    remoteRequestFinished();
}

// Like remoteConnectionFinished, but the answer is passed on as information and no connection is
// made. Whichever branch is taken, the request is counted as finished once: here, or in
// connectToOldEC after the probe.
void Ec2DirectConnectionFactory::remoteTestConnectionFinished(int requestId, ErrorCode errorCode,
    const WmConnectionInfo& connectionInfo, const QUrl& url, impl::TwoParamHandlerPtr<WmConnectionInfo> handler)
{
    // 8: an answer that did not prove the server, or did not decode; 17: a certificate
    // this host does not trust; no probe (see above).
    if (errorCode == ErrorCode::ok || errorCode == ErrorCode::unauthorized
        || errorCode == ErrorCode::temporary_unauthorized || errorCode == ErrorCode::badResponse
        || errorCode == ErrorCode::certificateRejected)
    {
        handler->done(requestId, errorCode, connectionInfo);
        remoteRequestFinished();
        return;
    }
    // The handler's type selects the connectToOldEC overload that returns a WmConnectionInfo.
    const auto probe = [this, url, requestId, handler]() { connectToOldEC(url, requestId, handler); };
    if (Ec2ThreadPool::run(probe).isCanceled())
        probe();
}

// Blocks until the server answers or a timeout strikes, so call it where waiting is acceptable.
// For status 200 the URL is filled in even if the body cannot be read, giving badResponse; the
// version is set only with ok. Any status but 200 and 401 counts as ioError, as does a request
// that got no answer.
ErrorCode Ec2DirectConnectionFactory::probeOldServer(const QUrl& url, WmConnectionInfo* connectionInfo)
{
    QUrl probeUrl = url;
    // The probe uses https whatever scheme was given, and keeps the port.
    probeUrl.setScheme(QStringLiteral("https"));
    const QString userName = probeUrl.userName(QUrl::FullyDecoded);
    const QString password = probeUrl.password(QUrl::FullyDecoded);

    // Over TLS, with the certificate checked as for every https request of the library.
    QUrl requestUrl = probeUrl.resolved(QUrl(QString::fromLatin1(kOldEcConnectPath)));
    // The credentials are handed to the client separately below, so they do not appear in the URL
    // that is requested.
    requestUrl.setUserInfo(QString());
    WmHttpClient client;
    client.setSendTimeoutMs(kOldEcProbeTimeoutMs);
    client.setResponseReadTimeoutMs(kOldEcProbeTimeoutMs);
    client.setUserName(userName);
    client.setUserPassword(password);
    if (!client.doGet(requestUrl))
        return ErrorCode::ioError;
    switch (client.statusCode())
    {
        case 200:
            connectionInfo->url = withoutPassword(probeUrl);
            return parseOldECConnectionInfo(client.body(), &connectionInfo->version)
                ? ErrorCode::ok
                : ErrorCode::badResponse;
        case 401:
            return ErrorCode::unauthorized;
        default:
            return ErrorCode::ioError;
    }
}

// Second half of a connect request whose login failed. The handler gets a connection only if the
// probe succeeded and the version is below kFirstCurrentVersion: 2.2 is accepted, while 2.3 gives
// ioError and a null connection.
void Ec2DirectConnectionFactory::connectToOldEC(const QUrl& url, int requestId,
    impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler)
{
    WmConnectionInfo connectionInfo;
    ErrorCode errorCode = probeOldServer(url, &connectionInfo);
    AbstractECConnectionPtr connection;
    if (errorCode == ErrorCode::ok)
    {
        // The password is passed on its own because probeOldServer has removed it from
        // connectionInfo.url.
        if (connectionInfo.version < kFirstCurrentVersion)
            connection = std::make_shared<OldEcConnection>(connectionInfo, url.password(QUrl::FullyDecoded));
        else
            errorCode = ErrorCode::ioError; // answers the probe, yet not the connect: not usable
    }
    handler->done(requestId, errorCode, connection);
    remoteRequestFinished();
}

// Second half of a test request. With badResponse the handler still receives the probed URL,
// though no version; after unauthorized or ioError it receives an empty info.
void Ec2DirectConnectionFactory::connectToOldEC(const QUrl& url, int requestId,
    impl::TwoParamHandlerPtr<WmConnectionInfo> handler)
{
    WmConnectionInfo connectionInfo;
    const ErrorCode errorCode = probeOldServer(url, &connectionInfo);
    handler->done(requestId, errorCode, errorCode == ErrorCode::ok || errorCode == ErrorCode::badResponse
        ? connectionInfo : WmConnectionInfo());
    remoteRequestFinished();
}

// Describes this process to whoever connects and, if the login names a client, stores that client.
// The description is complete before the client is dealt with, so it is usable even when an error
// is returned. The url field is left to the caller. Locks m_mutex, so it must not be called with
// that lock held.
ErrorCode Ec2DirectConnectionFactory::fillConnectionInfo(const ApiLoginData& loginData,
    WmConnectionInfo* connectionInfo, const WmAuthSession& session)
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

    if (!loginData.clientInfo.id.isNull())
        return registerClient(loginData.clientInfo, session);
    return ErrorCode::ok;
}

// Stores the client's description and waits until that is done. Only a failed database lookup is
// returned as an error: a description that is refused or cannot be stored is logged and the result
// is still ok, so it does not cost the client its login. Without an initialised database there is
// nothing to do.
ErrorCode Ec2DirectConnectionFactory::registerClient(const ApiClientInfoData& clientInfo, const WmAuthSession& session)
{
    WmDbManager* db = m_dbManager.get();
    if (!db || !db->isInitialized())
        return ErrorCode::ok;
    ApiClientInfoData client = clientInfo;
    // Set before the comparison below, so that what is compared is exactly what would be stored.
    client.parentId = WmCommonModule::instance()->moduleGUID();

    ApiClientInfoDataList stored;
    if (const ErrorCode result = db->doQuery(client.id, stored); result != ErrorCode::ok)
        return result;
    // Comparing the serialised forms covers each serialised field at once. A client that logs in
    // again unchanged thus causes no new transaction.
    if (!stored.empty() && QJson::serialized(stored.front()) == QJson::serialized(client))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Debug,
            QStringLiteral("Ec2DirectConnectionFactory: New client had already been registered with the same params"));
        return ErrorCode::ok;
    }
    WmTransaction<ApiClientInfoData> tran(ApiCommand::saveClientInfo, client);
    // Stays at its default when the session has no user; the checks and the author below are then
    // skipped as well.
    UpdateOrigin origin;
    if (!session.userId.isNull())
    {
        // The description of a user's client is that user's change, as its own
        // saveClientInfo would be: the same checks, its turns, what it stores counted.
        WmDbStoredRecords stored;
        const ChangeCheck check = checkChange(session, tran, &stored,
            ServerQueryProcessor::batcher().limits().maxItemsPerUpdate);
        if (!check.isAllowed())
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral(
                "Ec2DirectConnectionFactory: the description of client %1 of user \"%2\" was not stored: %3")
                .arg(client.id.toString(), session.userName,
                    check.reason.isEmpty() ? QStringLiteral("the user may not store it") : check.reason));
            return ErrorCode::ok;
        }
        // The author is held by a shared pointer, so a refusal written to it while the update is
        // applied can be read here afterwards, even if the transaction was copied on the way.
        tran.author = std::make_shared<WmChangeAuthor>(WmChangeAuthor{session.userId, session.isAdmin, {}});
        origin.userId = session.userId;
    }
    // Stored before the connection is answered, as a client reading it back expects.
    auto saved = std::make_shared<std::promise<ErrorCode>>();
    // The promise is shared with the callback because get() can return while set_value is still
    // finishing; were it a local variable, it could be destroyed in that moment.
    std::future<ErrorCode> result = saved->get_future();
    // This thread blocks in get() below, so the callback has to run on another one. For that
    // reason this function must not itself be called from the committer thread.
    m_serverQueryProcessor.processUpdateAsync(tran,
        [saved](ErrorCode errorCode) { saved->set_value(errorCode); },
        ServerQueryProcessor::HandlerThread::committer, origin);
    if (const ErrorCode errorCode = result.get(); errorCode != ErrorCode::ok)
    {
        // Over what its user may store: the reason, written where it was applied.
        const bool overBound = errorCode == ErrorCode::tooLarge && tran.author && !tran.author->refusal.isEmpty();
        // A tooLarge result with a refusal text is the user's own limit and logged as a warning
        // with that text. A tooLarge without one, or any other failure, is logged as an error with
        // its code.
        WM_LOG(WmLog::MainChannel, overBound ? WmLog::Warning : WmLog::Error, overBound
            ? QStringLiteral("Ec2DirectConnectionFactory: the description of client %1 was not stored: %2")
                .arg(client.id.toString(), tran.author->refusal)
            : QStringLiteral("Ec2DirectConnectionFactory: New client transaction has failed %1").arg(toString(errorCode)));
    }
    else
    {
        WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("Ec2DirectConnectionFactory: New client has been registered"));
    }
    return ErrorCode::ok;
}

// Without a database manager, as in a client, the answer is ioError and the list is left
// untouched.
ErrorCode Ec2DirectConnectionFactory::getSettings(std::nullptr_t, ApiResourceParamDataList* settings)
{
    if (!m_dbManager)
        return ErrorCode::ioError;
    return m_dbManager->readSettings(*settings);
}

// Gives failure until an in-process connection with a reporter exists. The connection pointer is
// copied under the lock and used outside it: m_mutex is not held while the report is collected,
// and the copy keeps the connection alive meanwhile.
ErrorCode Ec2DirectConnectionFactory::getStatisticsReport(std::nullptr_t, ApiSystemStatistics* report)
{
    Ec2DirectConnectionPtr connection;
    {
        QMutexLocker lock(&m_mutex);
        connection = m_directConnection;
    }
    if (!connection || !connection->getStaticticsReporter())
        return ErrorCode::failure;
    return connection->getStaticticsReporter()->collectReportData(nullptr, report);
}

// Takes the connection the same way as getStatisticsReport, and fails under the same conditions.
ErrorCode Ec2DirectConnectionFactory::triggerStatisticsReport(std::nullptr_t, ApiStatisticsServerInfo* info)
{
    Ec2DirectConnectionPtr connection;
    {
        QMutexLocker lock(&m_mutex);
        connection = m_directConnection;
    }
    if (!connection || !connection->getStaticticsReporter())
        return ErrorCode::failure;
    return connection->getStaticticsReporter()->triggerStatisticsReport(nullptr, info);
}

// A configured directory wins. Otherwise it is "backups" beside the database file, so a database
// at /data/db/main.sqlite gives /data/db/backups. With neither a setting nor a database file name
// the result is empty.
QString Ec2DirectConnectionFactory::backupDirectory() const
{
    const QString configured = m_settings.value(params::backupDirectory).toString();
    if (!configured.isEmpty())
        return configured;
    if (!m_dbManager || m_dbManager->dbFileName().isEmpty())
        return QString();
    return QDir(QFileInfo(m_dbManager->dbFileName()).absolutePath()).filePath(QStringLiteral("backups"));
}

// Reads the version from the start of an older server's answer: the byte 0x0A, one length byte,
// then that many Latin-1 characters. Returns false for anything else and leaves *version
// untouched.
bool parseOldECConnectionInfo(const QByteArray& body, WmSoftwareVersion* version)
{
    if (body.size() <= 2 || uchar(body[0]) != 0x0A)
        return false;
    // The cast matters where char is signed: a byte of 128 or more would turn negative and pass
    // the range check below.
    const int length = uchar(body[1]);
    // At least one more byte must follow the version. For "2.2.1" the length is 5, the text ends
    // after 7 bytes, and a body shorter than 8 is refused as cut off.
    if (length >= 128 || body.size() < length + 3)
        return false;
    *version = WmSoftwareVersion::fromString(QString::fromLatin1(body.mid(2, length)));
    return true;
}

} // namespace ec2

// The C linkage gives the function an unmangled name. The caller owns the returned factory, and
// deleting it blocks until the accepted remote requests have ended.
extern "C" ec2::AbstractECConnectionFactory* getConnectionFactory(Wm::PeerType peerType)
{
    return new ec2::Ec2DirectConnectionFactory(peerType);
}
