/*
 * Exchanges transactions between this peer and the peers linked to it: it opens or adopts
 * transports, synchronises logs, applies and forwards what arrives, and tracks which peers are
 * alive and by which route. A transport waits in the connecting list until it is Connected, then
 * moves to the map keyed by peer id. Received bytes go through at_gotTransaction to the per-type
 * rules of gotTransaction, then to the database and proxyTransaction. State changes and received
 * data arrive queued in the bus thread, so nothing moves before start(). One mutex guards the
 * tables and is let go before closing or waiting on a transport.
 */
#include "transaction_message_bus.h"

#include "database/db_manager.h"
#include "ec_connection_notification_manager.h"
#include "rest/rest_access_rights.h"
#include "settings.h"
#include "time_synchronization_manager.h"
#include "transaction/json_transaction_serializer.h"
#include "transaction/peer_trust.h"
#include "transaction/transaction_dispatch.h"
#include "transaction/transaction_log.h"

#include "common/api/api_full_info_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_user_data.h"
#include "common/http/wm_stream_socket.h"
#include "common/wm_common_module.h"
#include "common/wm_log.h"
#include "common/wm_sync_time.h"
#include "common/wm_url_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

namespace ec2 {
namespace {

// Start value of the distance searches and also their answer for a peer without a route, so a
// route at any smaller distance replaces it.
constexpr int kNoRoute = std::numeric_limits<int>::max();

WmTransactionMessageBus* g_instance = nullptr;

// Asked before a debug message is put together, so that a silent channel costs no string
// formatting on the receive path.
bool debugEnabled()
{
    return WmLog::enabled(WmLog::TransactionChannel, WmLog::Debug);
}

void logDebug(const QString& text)
{
    WmLog::write(WmLog::TransactionChannel, WmLog::Debug, text);
}

// gotVia is the neighbour that delivered the transaction. It differs from the header's sender once
// another server has forwarded it, so both are printed. The transport is dereferenced and must not
// be null.
QString printTransaction(const char* message, const WmAbstractTransaction& tran,
    const WmTransactionTransportHeader& header, WmTransactionTransport* transport)
{
    return QStringLiteral("%1 %2 %3 gotVia=%4").arg(QLatin1String(message), tran.toString(), header.toString(),
        transport->remotePeer().id.toString());
}

// Record types that only queries carry have no notification.
template<class Tran, class = void>
struct CanNotify: std::false_type {};
// Chosen when a triggerNotification overload accepts the record. Otherwise the decltype fails to
// substitute and the primary template above answers false, with no compile error.
template<class Tran>
struct CanNotify<Tran, std::void_t<decltype(
    std::declval<ECConnectionNotificationManager&>().triggerNotification(std::declval<const Tran&>()))>>:
    std::true_type {};

// The call is discarded at compile time for records without an overload, so the generic receive
// path can be instantiated for them too. A null handler means that nobody is listening and nothing
// happens.
template<class Tran>
void notify(ECConnectionNotificationManager* handler, const Tran& tran)
{
    if constexpr (CanNotify<Tran>::value)
    {
        if (handler)
            handler->triggerNotification(tran);
    }
}

// The records of the servers' own protocol, which no client change carries.
template<class T>
struct IsProtocolRecord: std::bool_constant<std::is_same_v<T, ApiSyncRequestData> || std::is_same_v<T, WmTranStateResponse>
    || std::is_same_v<T, ApiLockData> || std::is_same_v<T, ApiPeerAliveData> || std::is_same_v<T, ApiTranSyncDoneData>
    || std::is_same_v<T, ApiRuntimeData> || std::is_same_v<T, ApiUpdateSequenceData>
    || std::is_same_v<T, ApiPeerSystemTimeData> || std::is_same_v<T, ApiPeerSystemTimeDataList>
    || std::is_same_v<T, ApiFullInfoData>> {};

// Wraps a typed transaction for the send and forward functions, which are not templates. T is
// deduced here, so callers need not name the record type.
template<class T>
detail::TypedBusTransaction<T> view(const WmTransaction<T>& tran)
{
    return detail::TypedBusTransaction<T>(tran);
}

} // namespace

// Keeps the query items the URL already has and appends the three of this peer. The result is also
// the key of m_remoteUrls, so adding and removing a peer must both build it here, or the look-up
// misses.
QUrl addCurrentPeerInfo(const QUrl& url)
{
    const WmCommonModule* module = WmCommonModule::instance();
    QUrl result = url;
    QUrlQuery query(result);
    query.addQueryItem(QStringLiteral("guid"), module->moduleGUID().toString());
    query.addQueryItem(QStringLiteral("runtime-guid"), module->runningInstanceGUID().toString());
    query.addQueryItem(QStringLiteral("system-identity-time"), QString::number(module->systemIdentityTime()));
    result.setQuery(query);
    return result;
}

QPair<QString, quint16> getUrlAddr(const QUrl& url)
{
    // A URL without a port compares as port 65535, not as the default port of its scheme. Both
    // sides of a comparison must therefore carry the port in the same way.
    return qMakePair(url.host(QUrl::FullyDecoded), quint16(url.port(65535)));
}

// --- object, thread, lifecycle -------------------------------------------------------------

WmTransactionMessageBus::WmTransactionMessageBus(Wm::PeerType peerType):
    m_localPeer(WmCommonModule::instance()->moduleGUID(), WmCommonModule::instance()->runningInstanceGUID(),
        peerType, Wm::SerializationFormat::ubjson)
{
    m_jsonTranSerializer = std::make_unique<WmJsonTransactionSerializer>();
    m_ubjsonTranSerializer = std::make_unique<WmUbjsonTransactionSerializer>();
    m_runtimeTransactionLog = std::make_unique<WmRuntimeTransactionLog>();
    m_clientChanges = std::make_unique<WmClientChangeRunner>();
    m_thread.setObjectName(QStringLiteral("WmTransactionMessageBusThread"));
    // From here on queued calls and queued signals are delivered in the bus thread. Those posted
    // before start() wait until its event loop runs.
    moveToThread(&m_thread);
    // Queued connections copy their arguments, which Qt can do only for registered types; without
    // this, state changes and received data would not be delivered.
    qRegisterMetaType<WmTransactionTransport::State>("WmTransactionTransport::State");
    qRegisterMetaType<WmAbstractTransaction>("WmAbstractTransaction");
    registerTransportHeaderMetaType();
    // The ages of routes and of transport sequences are differences of this clock's elapsed(), so
    // it runs from construction on and is not restarted.
    m_routeClock.start();
    m_delayedAliveClock.start();
    g_instance = this;
    // Emitted only from bus operations in the bus thread, under the bus mutex.
    connect(m_runtimeTransactionLog.get(), &WmRuntimeTransactionLog::runtimeDataUpdated, this,
        &WmTransactionMessageBus::at_runtimeDataUpdated, Qt::DirectConnection);
}

WmTransactionMessageBus::~WmTransactionMessageBus()
{
    // Cleared first, so that code asking for the instance during the teardown gets null instead of
    // a half-destroyed bus.
    g_instance = nullptr;
    stopThread();
    // No other thread uses the bus any more: the transports go at once, established first.
    QList<WmTransactionTransport*> all = m_connections.values() + m_connectingConnections + m_closedTransports;
    // The tables are emptied before the transports are deleted, so whatever runs while they die
    // finds no dangling pointer here.
    m_connections.clear();
    m_connectingConnections.clear();
    m_closedTransports.clear();
    qDeleteAll(all);
    // The timer belongs to the bus thread, where stopThread stopped it. Deleting it from this
    // thread is allowed only because that one has ended.
    delete m_timer;
    m_timer = nullptr;
    m_clientChanges.reset();
    m_runtimeTransactionLog.reset();
    m_ubjsonTranSerializer.reset();
    m_jsonTranSerializer.reset();
}

WmTransactionMessageBus* WmTransactionMessageBus::instance()
{
    return g_instance;
}

// Does nothing while the thread runs. After stop() it can be called again: the timer then exists
// already and is only restarted.
void WmTransactionMessageBus::start()
{
    QMutexLocker lock(&m_mutex);
    if (m_thread.isRunning())
        return;
    m_thread.start();
    // The tick lives in the bus thread, so it runs without an event loop elsewhere.
    QMetaObject::invokeMethod(this, [this]()
        {
            if (!m_timer)
            {
                // Made inside the queued call because a QTimer belongs to the thread that creates
                // it; one made in the constructor would tick in the constructor's thread.
                m_timer = new QTimer();
                connect(m_timer, &QTimer::timeout, this, &WmTransactionMessageBus::at_timer);
            }
            m_timer->start(kTickMs);
        }, Qt::QueuedConnection);
}

// The connections are dropped while the event loop still runs. State changes queued for the bus
// before stopThread's blocking call are handled before that call returns, so closing begins before
// the thread ends.
void WmTransactionMessageBus::stop()
{
    dropConnections();
    stopThread();
    // Clients' changes in progress end while the log and the database still exist; a
    // later start takes new ones.
    m_clientChanges->stop();
    // Taken only now, because a client's change in progress asks handler(), which needs this
    // mutex; holding it while the runner stops could leave both waiting.
    QMutexLocker lock(&m_mutex);
    m_clientChanges = std::make_unique<WmClientChangeRunner>();
    // With the clock invalid, the first tick after a restart only starts it, so the next periodic
    // announcement comes one full interval later.
    m_aliveSendTimer.invalidate();
}

// Ends the event loop and waits for the thread. Does no harm when the thread was not started,
// since wait() then returns at once.
void WmTransactionMessageBus::stopThread()
{
    // Not under the bus mutex: work in the bus thread may need it to finish.
    if (m_thread.isRunning() && QThread::currentThread() != &m_thread)
    {
        // A QTimer may be stopped only in its own thread. The blocking call would deadlock if made
        // from the bus thread itself, which is why the condition above excludes it.
        QMetaObject::invokeMethod(this, [this]() { if (m_timer) m_timer->stop(); }, Qt::BlockingQueuedConnection);
    }
    m_thread.quit();
    m_thread.wait();
}

bool WmTransactionMessageBus::isStarted() const
{
    return m_thread.isRunning();
}

// The bus keeps the bare pointer and does not own it, so the owner has to call removeHandler
// before the handler dies.
void WmTransactionMessageBus::setHandler(ECConnectionNotificationManager* handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = handler;
}

// Clears the handler only if it is still the given one, so an owner that leaves late cannot take
// away its successor's registration.
void WmTransactionMessageBus::removeHandler(ECConnectionNotificationManager* handler)
{
    QMutexLocker lock(&m_mutex);
    if (m_handler == handler)
        m_handler = nullptr;
}

ECConnectionNotificationManager* WmTransactionMessageBus::handler() const
{
    QMutexLocker lock(&m_mutex);
    return m_handler;
}

// Zero or a negative value restores the default; it does not switch the timeout off.
// checkSyncTimeouts reads the value at each tick, so a change also applies to a sync already
// running.
void WmTransactionMessageBus::setSyncTimeoutMs(int value)
{
    m_syncTimeoutMs = value > 0 ? value : kDefaultSyncTimeoutMs;
}

void WmTransactionMessageBus::at_timer()
{
    doPeriodicTasks();
}

void WmTransactionMessageBus::at_runtimeDataUpdated(const WmTransaction<ApiRuntimeData>& tran)
{
    if (m_handler)
        m_handler->triggerNotification(tran);
}

// Counts the emission while its slots run and wakes the waiters when the last one ends. It is a
// count and not a flag because a slot may cause another emission: 1, 2, 1, 0 wakes once, at the
// end. m_directCallMutex is not held during emitter(), so slots may call back into the bus.
template<class Fn>
void WmTransactionMessageBus::emitDirect(Fn&& emitter)
{
    {
        QMutexLocker lock(&m_directCallMutex);
        ++m_directCalls;
    }
    emitter();
    QMutexLocker lock(&m_directCallMutex);
    if (--m_directCalls == 0)
        m_directCallsDone.wakeAll();
}

// Returns when no direct emission is running. It must not be called from a slot of such an
// emission, whose own count would keep it waiting for ever. The loop is needed because a wake-up
// may be spurious or a new emission may have begun.
void WmTransactionMessageBus::waitForDirectCallsDone()
{
    QMutexLocker lock(&m_directCallMutex);
    while (m_directCalls > 0)
        m_directCallsDone.wait(&m_directCallMutex);
}

// Forgets the transport sequences of all instances of one peer.
void WmTransactionMessageBus::removeTTSequenceForPeer(const WmUuid& peerId)
{
    if (debugEnabled())
        logDebug(QStringLiteral("Clear transportSequence for peer %1").arg(peerId.toString()));
    // Relies on the keys being ordered by peer id first, with the null id lowest: the search lands
    // on the peer's first instance and the loop ends at the next peer.
    auto it = m_lastTransportSeq.lower_bound(WmTranStateKey(peerId, WmUuid()));
    while (it != m_lastTransportSeq.end() && it->first.peerID == peerId)
        it = m_lastTransportSeq.erase(it);
}

// Finds or creates the entry of one sender instance and marks it as just used, which puts off its
// expiry. Returns null for a new key when the table is full; known keys go on working at the cap.
// The pointer leads into the table, so it must not be kept past a removal.
qint32* WmTransactionMessageBus::transportSequence(const WmTranStateKey& key)
{
    auto it = m_lastTransportSeq.find(key);
    if (it == m_lastTransportSeq.end())
    {
        if (m_lastTransportSeq.size() >= size_t(kMaxTransportSequences))
        {
            m_sequencesFull.refused(key.peerID);
            return nullptr;
        }
        it = m_lastTransportSeq.emplace(key, TransportSequence()).first;
    }
    it->second.lastUsed = m_routeClock.elapsed();
    return &it->second.sequence;
}

void WmTransactionMessageBus::expireTransportSequences()
{
    // Every alive peer announces itself more often than this, so only the instances of
    // peers that went silent (or never existed) are forgotten.
    const qint64 now = m_routeClock.elapsed();
    // An instance forgotten here and heard again is compared with a fresh entry, as a new sender
    // would be.
    for (auto it = m_lastTransportSeq.begin(); it != m_lastTransportSeq.end();)
        it = now - it->second.lastUsed > kRouteTimeoutMs ? m_lastTransportSeq.erase(it) : std::next(it);
}

// Returns a copy made under the mutex, so the caller can walk it without a lock; it may be out of
// date as soon as it is returned.
WmTransactionMessageBus::AlivePeersMap WmTransactionMessageBus::alivePeers() const
{
    QMutexLocker lock(&m_mutex);
    return m_alivePeers;
}

WmTransactionMessageBus::AlivePeersMap WmTransactionMessageBus::aliveServerPeers() const
{
    QMutexLocker lock(&m_mutex);
    AlivePeersMap result;
    for (auto it = m_alivePeers.cbegin(); it != m_alivePeers.cend(); ++it)
    {
        if (it->peer.peerType == Wm::PeerType::server)
            result.insert(it.key(), it.value());
    }
    return result;
}

// Tries the cheap sources first: the own id, the alive table, the direct connections, and last the
// database, which also knows servers that are offline now. A database that is absent, not
// initialised or failing counts as a no.
bool WmTransactionMessageBus::isServerId(const WmUuid& peerId) const
{
    if (peerId == m_localPeer.id)
        return true;
    {
        QMutexLocker lock(&m_mutex);
        const auto alive = m_alivePeers.constFind(peerId);
        if (alive != m_alivePeers.cend() && alive->peer.peerType == Wm::PeerType::server)
            return true;
        if (isDirectServerPeer(peerId))
            return true;
    }
    // Outside the bus mutex: the database lock comes after it only on the bus's own paths.
    WmDbManager* db = WmDbManager::instance();
    ApiStreamHubDataList servers;
    return db && db->isInitialized() && db->readServer(peerId, servers) == ErrorCode::ok && !servers.empty();
}

// isServerId calls this with the mutex already held, so m_mutex has to be recursive. A peer still
// in the handshake, or whose link is closing, does not count.
bool WmTransactionMessageBus::isDirectServerPeer(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    const WmTransactionTransport* transport = m_connections.value(peerId);
    return transport && transport->remotePeer().peerType == Wm::PeerType::server
        && transport->getState() == WmTransactionTransport::ReadyForStreaming;
}

// Whatever is not of type server counts as a client here. The forwarding of replayed records uses
// this set as its destinations.
QSet<WmUuid> WmTransactionMessageBus::aliveClientPeers() const
{
    QMutexLocker lock(&m_mutex);
    QSet<WmUuid> result;
    for (auto it = m_alivePeers.cbegin(); it != m_alivePeers.cend(); ++it)
    {
        if (it->peer.peerType != Wm::PeerType::server)
            result.insert(it.key());
    }
    return result;
}

// --- peer URLs and adoption ----------------------------------------------------------------

void WmTransactionMessageBus::addConnectionToPeer(const QUrl& url)
{
    const QUrl key = addCurrentPeerInfo(url);
    QMutexLocker lock(&m_mutex);
    // A URL already listed keeps its connect history, so adding it again does not shorten the wait
    // before the next attempt.
    if (m_remoteUrls.contains(key))
        return;
    // The fresh entry has no valid time of a last attempt, so the tick queued below connects at
    // once instead of waiting for the reconnect interval.
    m_remoteUrls.insert(key, RemoteUrlConnectInfo());
    WM_LOG(WmLog::TransactionChannel, WmLog::Info, QStringLiteral("WmTransactionMessageBus: peer %1 added")
        .arg(WmUrlHelper::toLogString(url)));
    // Queued, because the transport must be created in the bus thread whichever thread adds the
    // peer. Before start() the call waits for the event loop.
    QMetaObject::invokeMethod(this, &WmTransactionMessageBus::doPeriodicTasks, Qt::QueuedConnection);
}

void WmTransactionMessageBus::removeConnectionFromPeer(const QUrl& url)
{
    const QUrl key = addCurrentPeerInfo(url);
    QMutexLocker lock(&m_mutex);
    // Removed before the connections are ended; otherwise a following tick would open the same
    // peer again.
    m_remoteUrls.remove(key);
    for (WmTransactionTransport* transport: m_connections)
    {
        // Compares host and port only, so each established connection to that address ends,
        // whatever the rest of its URL says.
        if (transport->remoteSocketAddr() == getUrlAddr(key))
        {
            qWarning() << "Disconnected from peer" << WmUrlHelper::toLogString(key);
            transport->setState(WmTransactionTransport::Error);
        }
    }
}

QList<QUrl> WmTransactionMessageBus::peerUrls() const
{
    QMutexLocker lock(&m_mutex);
    return m_remoteUrls.keys();
}

// Takes no lock, as doPeriodicTasks calls it with the mutex held. The connecting list is searched
// too: without it, a slow handshake would be joined by a second attempt to the same address.
bool WmTransactionMessageBus::isPeerUsing(const QUrl& url) const
{
    const auto address = getUrlAddr(url);
    for (WmTransactionTransport* transport: m_connectingConnections)
    {
        if (transport->remoteSocketAddr() == address)
            return true;
    }
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->remoteSocketAddr() == address)
            return true;
    }
    return false;
}

// The URL must be the key that addCurrentPeerInfo made, as given to doOutgoingConnect. An answer
// for a URL removed meanwhile is ignored. The restarted clock begins the period in which
// doPeriodicTasks relies on the id.
void WmTransactionMessageBus::at_peerIdDiscovered(const QUrl& url, const WmUuid& id)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_remoteUrls.find(url);
    if (it == m_remoteUrls.end())
        return;
    it->discoveredAt.restart();
    it->discoveredPeer = id;
}

void WmTransactionMessageBus::connectTransportSignals(WmTransactionTransport* transport, bool originating)
{
    // Queued, so the slot runs in the bus thread after the emitter has finished. By then the
    // transport may be closed or deleted, which is why the slots first ask isKnown. The signalled
    // state is ignored and the current one read instead.
    connect(transport, &WmTransactionTransport::stateChanged, this,
        [this, transport](WmTransactionTransport::State) { at_stateChanged(transport); }, Qt::QueuedConnection);
    connect(transport, &WmTransactionTransport::gotTransaction, this,
        [this, transport](Wm::SerializationFormat format, QByteArray data, WmTransactionTransportHeader header)
        {
            at_gotTransaction(transport, format, data, header);
        },
        Qt::QueuedConnection);
    // For an accepted connection the slot runs directly in the emitting thread, for an originating
    // one it is queued to the bus thread. emitRemotePeerUnauthorized takes the mutex itself, so
    // both ways work.
    connect(transport, &WmTransactionTransport::remotePeerUnauthorized, this,
        &WmTransactionMessageBus::emitRemotePeerUnauthorized, originating ? Qt::QueuedConnection : Qt::DirectConnection);
    // Only a connection opened from a URL can tell which peer lives there; an accepted one has no
    // entry in m_remoteUrls.
    if (originating)
    {
        connect(transport, &WmTransactionTransport::peerIdDiscovered, this,
            &WmTransactionMessageBus::at_peerIdDiscovered, Qt::QueuedConnection);
    }
}

bool WmTransactionMessageBus::gotConnectionFromRemotePeer(const WmUuid& connectionGuid,
    std::shared_ptr<WmStreamSocket> socket, ConnectionType::Type connectionType, const ApiPeerData& remotePeer,
    qint64 remoteSystemIdentityTime, const zr_http::Request& request, const QByteArray& contentEncoding,
    const WmUuid& principalId, std::function<void()> beforeDestroyCallback)
{
    if (!WmDbManager::instance())
    {
        qWarning() << "This peer connected to remote Server. Ignoring incoming connection";
        return false;
    }
    // Once a later restore time has been taken over, this server is due to restart and takes no
    // new connections; the listener sees the same refusal as without a database.
    if (m_restartPending)
        return false;
    // From here on the bus owns the transport. It is deleted after its Closed state has been
    // handled, or by the destructor of the bus.
    auto* transport = new WmTransactionTransport(connectionGuid, m_localPeer, remotePeer, std::move(socket),
        connectionType, request, contentEncoding);
    transport->setRemoteIdentityTime(remoteSystemIdentityTime);
    transport->setBeforeDestroyCallback(std::move(beforeDestroyCallback));
    transport->setRemotePrincipal(principalId);
    // The signals are connected before the transport is listed, so no state change made through
    // the bus can go unnoticed.
    connectTransportSignals(transport, /*originating*/ false);
    QMutexLocker lock(&m_mutex);
    // Must be called in the thread that created the object, since Qt lets an object be pushed to
    // another thread only from its own.
    transport->moveToThread(&m_thread);
    m_connectingConnections.append(transport);
    // Remembers the user behind the connection; clientSession reads the rights from it. The entry
    // goes when the transport is closed.
    m_principals.insert(transport, principalId);
    return true;
}

// Sets Connected, not ReadyForStreaming: at_stateChanged takes the second step in the bus thread,
// after moving the transport to the established ones. False means that no connecting transport has
// this guid, for instance because it has failed meanwhile.
bool WmTransactionMessageBus::moveConnectionToReadyForStreaming(const WmUuid& connectionGuid)
{
    QMutexLocker lock(&m_mutex);
    for (WmTransactionTransport* transport: m_connectingConnections)
    {
        if (transport->connectionGuid() == connectionGuid)
        {
            transport->setState(WmTransactionTransport::Connected);
            return true;
        }
    }
    return false;
}

void WmTransactionMessageBus::gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid& connectionGuid,
    std::shared_ptr<WmStreamSocket> socket, const WmUuid& principalId, const zr_http::Request& request,
    const QByteArray& requestBytes)
{
    if (!WmDbManager::instance())
    {
        qWarning() << "This peer connected to remote Server. Ignoring incoming connection";
        return;
    }
    if (m_restartPending)
        return;
    QMutexLocker lock(&m_mutex);
    WmTransactionTransport* transport = findByGuid(connectionGuid, false);
    // Only an established connection of the same principal gets the socket. A channel for an
    // unknown guid, for a handshake still going on or from somebody else is ignored without an
    // answer.
    if (transport && transport->isAcceptedPrincipal(principalId))
        transport->setIncomingTransactionChannelSocket(std::move(socket), request, requestBytes);
}

// unknownConnection also stands for a missing database and a pending restart, while forbidden
// means that the connection exists but belongs to another principal. accepted means only that the
// transport took the bytes: the transaction comes back later through the queued gotTransaction
// signal and may still be dropped.
WmTransactionConnectionHost::PostResult WmTransactionMessageBus::gotTransactionFromRemotePeer(
    const WmUuid& connectionGuid, const WmUuid& principalId, const zr_http::Request& request, const QByteArray& body)
{
    if (!WmDbManager::instance())
    {
        qWarning() << "This peer connected to remote Server. Ignoring incoming connection";
        return PostResult::unknownConnection;
    }
    if (m_restartPending)
        return PostResult::unknownConnection;
    QMutexLocker lock(&m_mutex);
    WmTransactionTransport* transport = findByGuid(connectionGuid, false);
    if (!transport)
        return PostResult::unknownConnection;
    if (!transport->isAcceptedPrincipal(principalId))
        return PostResult::forbidden;
    transport->receivedTransaction(request.headers, body);
    return PostResult::accepted;
}

void WmTransactionMessageBus::waitForNewTransactionsReady(const WmUuid& connectionGuid)
{
    // Locked by hand and not with a locker, because the unlocking may happen inside the
    // transport's callback.
    m_mutex.lock();
    // Connecting transports are searched too, unlike for a received transaction.
    WmTransactionTransport* transport = findByGuid(connectionGuid, true);
    if (!transport)
    {
        m_mutex.unlock();
        return;
    }
    // The transport releases the bus mutex before it blocks: the receiving thread never
    // waits while holding it.
    bool unlocked = false;
    // The transport may return without running the callback, for example when it has no need to
    // wait. The flag tells who has to unlock: without it the mutex would be released twice or stay
    // locked.
    transport->waitForNewTransactionsReady([this, &unlocked]() { unlocked = true; m_mutex.unlock(); });
    if (!unlocked)
        m_mutex.unlock();
}

void WmTransactionMessageBus::connectionFailure(const WmUuid& connectionGuid)
{
    QMutexLocker lock(&m_mutex);
    if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
        transport->connectionFailure();
}

// Ends every connection and forgets the peer URLs, which go first so that the tick does not open
// them again.
void WmTransactionMessageBus::dropConnections()
{
    QMutexLocker lock(&m_mutex);
    m_remoteUrls.clear();
    for (WmTransactionTransport* transport: m_connections)
    {
        qWarning() << "Disconnected from peer" << WmUrlHelper::toLogString(transport->remoteAddr());
        // Only marks the transport: closing follows in at_stateChanged. As that slot is queued,
        // the table does not change under this loop.
        transport->setState(WmTransactionTransport::Error);
    }
    for (WmTransactionTransport* transport: m_connectingConnections)
        transport->setState(WmTransactionTransport::Error);
}

// Takes no lock; callers hold the mutex. The senders put the result into a header's processed
// peers: these servers get the transaction directly, so none of them has to pass it to another.
QSet<WmUuid> WmTransactionMessageBus::connectedServerPeers() const
{
    QSet<WmUuid> result;
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->remotePeer().peerType == Wm::PeerType::server
            && transport->getState() == WmTransactionTransport::ReadyForStreaming)
        {
            result.insert(transport->remotePeer().id);
        }
    }
    return result;
}

// Lists the established connections first, then those still connecting, as a copy that the caller
// can keep.
QList<WmTransportConnectionInfo> WmTransactionMessageBus::connectionsInfo() const
{
    QMutexLocker lock(&m_mutex);
    QList<WmTransportConnectionInfo> result;
    for (WmTransactionTransport* transport: m_connections.values() + m_connectingConnections)
        result.append({transport->isIncoming(), transport->remoteAddr(), transport->remotePeer().id, transport->getState()});
    return result;
}

// A linear search, as the map is keyed by peer id and not by connection guid. Takes no lock;
// callers hold the mutex. connectingToo widens the search to transports that have not reached
// Connected yet.
WmTransactionTransport* WmTransactionMessageBus::findByGuid(const WmUuid& guid, bool connectingToo) const
{
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->connectionGuid() == guid)
            return transport;
    }
    if (!connectingToo)
        return nullptr;
    for (WmTransactionTransport* transport: m_connectingConnections)
    {
        if (transport->connectionGuid() == guid)
            return transport;
    }
    return nullptr;
}

// Compares pointers and does not dereference the argument, so it can be asked about a transport
// that has already been deleted. A queued signal may carry such a pointer.
bool WmTransactionMessageBus::isKnown(WmTransactionTransport* transport) const
{
    if (m_connectingConnections.contains(transport))
        return true;
    for (WmTransactionTransport* known: m_connections)
    {
        if (known == transport)
            return true;
    }
    return false;
}

// --- tick and state changes ------------------------------------------------------------------

void WmTransactionMessageBus::doPeriodicTasks()
{
    QMutexLocker lock(&m_mutex);
    // Only a server watches keep-alives and repeats syncs; the URLs, announcements and timeouts
    // below are served for a client as well.
    if (m_localPeer.peerType == Wm::PeerType::server)
    {
        for (WmTransactionTransport* transport: m_connections)
        {
            if (transport->getState() != WmTransactionTransport::ReadyForStreaming
                || transport->remotePeer().peerType != Wm::PeerType::server)
            {
                continue;
            }
            if (transport->isHttpKeepAliveTimeout())
            {
                qWarning() << "Transaction Transport HTTP keep-alive timeout for connection"
                    << transport->remotePeer().id.toString();
                transport->setState(WmTransactionTransport::Error);
            }
            else if (transport->m_needResync)
            {
                // The mark was set when another sync held the bus. It is tried again at each tick,
                // and queueSyncRequest sets it anew if the bus is still busy.
                queueSyncRequest(transport);
            }
        }
        checkSyncTimeouts();
    }

    for (auto it = m_remoteUrls.begin(); it != m_remoteUrls.end(); ++it)
    {
        RemoteUrlConnectInfo& info = it.value();
        // An entry without a valid time was not tried before and goes ahead at once; the others
        // wait out the interval, counted from the start of the last attempt.
        if (info.lastConnectAttempt.isValid() && info.lastConnectAttempt.elapsed() <= kReconnectIntervalMs)
            continue;
        if (isPeerUsing(it.key()) || m_restartPending)
            continue;
        if (Settings::instance() && Settings::instance()->dbReadOnly())
            continue;
        if (!info.discoveredPeer.isNull())
        {
            // A discovered id holds back the attempt while that peer is connected, even if the
            // link was opened by the peer and shows another address. After the set period the id
            // is forgotten, so the URL is tried again and shows anew who answers there.
            if (info.discoveredAt.elapsed() > kDiscoveredPeerTrustMs)
            {
                info.discoveredPeer = WmUuid();
                info.discoveredAt.restart();
            }
            else if (m_connections.contains(info.discoveredPeer))
            {
                continue;
            }
        }
        info.lastConnectAttempt.restart();
        // Created in the bus thread, so unlike an adopted transport it needs no move. The bus owns
        // it from here on.
        auto* transport = new WmTransactionTransport(m_localPeer);
        connectTransportSignals(transport, /*originating*/ true);
        m_connectingConnections.append(transport);
        transport->doOutgoingConnect(it.key());
    }

    // The first tick only starts the clock, so the first periodic announcement comes one interval
    // later and not at once.
    if (!m_aliveSendTimer.isValid())
        m_aliveSendTimer.restart();
    if (m_aliveSendTimer.elapsed() > kAliveResendIntervalMs)
    {
        m_aliveSendTimer.restart();
        // Repeats this peer's own announcement with the state of its log. Receivers refresh their
        // routes by it and compare the state with their own log to find gaps.
        handlePeerAliveChanged(m_localPeer, true, true);
        if (debugEnabled())
        {
            logDebug(QStringLiteral("Current transaction state:"));
            if (WmTransactionLog* log = WmTransactionLog::instance())
                printTranState(log->getTransactionsState());
        }
    }

    // Routes expire first and peers without any are removed before the delayed announcements are
    // looked at, because those are checked against the alive table. The other order could announce
    // a peer as alive that this very tick finds lost.
    removePeersWithTimeout(checkAlivePeerRouteTimeout());
    expireTransportSequences();
    sendDelayedAliveTran();
}

void WmTransactionMessageBus::checkSyncTimeouts()
{
    // A sync whose end never comes would hold every other sync of the bus: it ends its connection.
    for (auto it = m_syncStarted.begin(); it != m_syncStarted.end();)
    {
        WmTransactionTransport* transport = it.key();
        // isKnown has to come first: only a transport still listed may be dereferenced. An entry
        // whose sync has ended in the meantime is just cleaned away.
        if (!isKnown(transport) || !transport->m_syncInProgress)
        {
            it = m_syncStarted.erase(it);
            continue;
        }
        if (it->elapsed() > m_syncTimeoutMs)
        {
            qWarning() << "Sync with peer" << transport->remotePeer().id.toString() << "did not end within"
                << int(m_syncTimeoutMs) << "ms; closing the connection";
            transport->setState(WmTransactionTransport::Error);
            it = m_syncStarted.erase(it);
            continue;
        }
        ++it;
    }
}

// Acts on the transport's state at the time of the call, not on the one signalled, so several
// queued signals may see the same later state. A transport already taken out of the tables is
// turned away before it is used.
void WmTransactionMessageBus::at_stateChanged(WmTransactionTransport* transport)
{
    QMutexLocker lock(&m_mutex);
    if (!isKnown(transport))
        return;
    switch (transport->getState())
    {
        case WmTransactionTransport::Closed:
        {
            m_connectingConnections.removeAll(transport);
            // Searched by pointer and not by the remote peer's id, so that another transport found
            // under that id is left alone.
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
            {
                if (it.value() == transport)
                {
                    // Copied, because erasing the entry destroys the key that the iterator refers
                    // to.
                    const WmUuid peerId = it.key();
                    m_connections.erase(it);
                    connectToPeerLost(peerId);
                    break;
                }
            }
            // These tables are keyed by the transport's address. An entry left behind could be
            // taken for that of a new transport allocated at the same place, with another user's
            // rights.
            m_principals.remove(transport);
            m_sessions.remove(transport);
            m_droppedWarned.remove(transport);
            m_syncStarted.remove(transport);
            // Deleted from the event loop after this slot; one still waiting when the
            // thread stops goes with the bus.
            m_closedTransports.append(transport);
            QMetaObject::invokeMethod(this, [this, transport]()
                {
                    {
                        QMutexLocker lock(&m_mutex);
                        if (!m_closedTransports.removeOne(transport))
                            return;
                    }
                    // Deleted after the lock is released, so that what the transport does on its
                    // way out does not run under the bus mutex.
                    delete transport;
                }, Qt::QueuedConnection);
            break;
        }
        case WmTransactionTransport::Error:
            lock.unlock(); // closing waits for the transport's completions
            transport->close();
            break;
        case WmTransactionTransport::Connected:
        {
            const ApiPeerData remotePeer = transport->remotePeer();
            // True only while the transport was still in the connecting list, so
            // newDirectConnectionEstablished is emitted once for a connection, even if Connected
            // is handled twice.
            if (m_connectingConnections.removeAll(transport) > 0)
            {
                m_connections.insert(remotePeer.id, transport);
                emit newDirectConnectionEstablished(transport);
            }
            // Forgets the transport sequences of the previous link, so what the peer sends over
            // the new one is not taken for a repetition and dropped by checkSequence.
            removeTTSequenceForPeer(remotePeer.id);
            // Only a server's identity time may put this server into restart-pending.
            if (m_localPeer.peerType == Wm::PeerType::server && remotePeer.peerType == Wm::PeerType::server
                && transport->remoteIdentityTime() > WmCommonModule::instance()->systemIdentityTime()
                && acceptsIdentityTime(*transport))
            {
                WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral(
                    "Remote peer %1 has database restore time greater then current peer. "
                    "Restarting and resync database with remote peer").arg(remotePeer.id.toString()));
                // This transport has just been moved to m_connections, so the loop ends it along
                // with the others. Together with m_restartPending, which refuses new connections,
                // this keeps changes from flowing until the database is synchronised anew.
                for (WmTransactionTransport* other: m_connections)
                    other->setState(WmTransactionTransport::Error);
                for (WmTransactionTransport* other: m_connectingConnections)
                    other->setState(WmTransactionTransport::Error);
                WmCommonModule::instance()->setSystemIdentityTime(transport->remoteIdentityTime());
                m_restartPending = true;
                // Returns before streaming starts: neither initial data nor a sync request goes
                // out over a link that is about to close.
                return;
            }
            // Comes before any reading, since at_gotTransaction drops what arrives while the
            // transport is in another state.
            transport->setState(WmTransactionTransport::ReadyForStreaming);
            transport->processExtraData();
            transport->startListening();
            m_runtimeTransactionLog->clearOldRuntimeData(WmTranStateKey(remotePeer.id, remotePeer.instanceId));
            // The peer counts as alive only after its initial data could be sent. If that failed,
            // peerFound is not emitted and the link is ended.
            if (sendInitialData(transport))
                connectToPeerEstablished(remotePeer);
            else
                transport->setState(WmTransactionTransport::Error);
            break;
        }
        default:
            break;
    }
}

// Decodes the bytes to their type and hands them to gotTransaction. Each transaction of a known
// transport must be counted by transactionProcessed exactly once, here or later in
// clientChangeDone: a missing call would stall the flow control, a second one would loosen it.
void WmTransactionMessageBus::at_gotTransaction(WmTransactionTransport* transport, Wm::SerializationFormat format,
    const QByteArray& data, const WmTransactionTransportHeader& header)
{
    {
        // Held for the look-up only. Transports are deleted in this same thread, so the pointer
        // stays valid after the lock is released.
        QMutexLocker lock(&m_mutex);
        if (!isKnown(transport))
        {
            if (debugEnabled())
                logDebug(QStringLiteral("Ignoring transaction with seq %1 from unknown peer").arg(header.sequence));
            return;
        }
    }
    if (transport->getState() != WmTransactionTransport::ReadyForStreaming)
    {
        if (debugEnabled())
        {
            logDebug(QStringLiteral("Ignoring incoming transaction because of state %1. ttHeader=%2 received from=%3")
                .arg(int(transport->getState())).arg(header.toString(), transport->remotePeer().id.toString()));
        }
        // Dropped, but counted all the same: the transport has already booked the transaction as
        // received.
        transport->transactionProcessed();
        return;
    }
    // Stays true if decoding fails and receive is not called, so a broken transaction is counted
    // too before the link ends.
    bool processedNow = true;
    const auto receive = [this, transport, &header, &processedNow](const auto& tran)
        {
            processedNow = gotTransaction(tran, transport, header);
        };
    if (!handleTransaction(format, data, receive, FastFunctionType()))
        transport->setState(WmTransactionTransport::Error);
    // A client's change counts as unprocessed until it ran: its connection reads no
    // further than the flow control allows meanwhile.
    if (processedNow)
        transport->transactionProcessed();
}

// --- sync and initial data ---------------------------------------------------------------------

WmTransactionTransportHeader WmTransactionMessageBus::initialHeader(WmTransactionTransport* transport) const
{
    // Both ends are marked as having processed the data, so a receiver that forwards it does not
    // send it back over this link.
    return WmTransactionTransportHeader(QSet<WmUuid>{transport->remotePeer().id, m_localPeer.id});
}

// Gives the user behind a client connection with name and rights, cached for as long as the
// credentials generation stays the same. If the user cannot be read, the session holds the id
// alone, and that answer is cached as well.
WmAuthSession WmTransactionMessageBus::clientSession(WmTransactionTransport* transport) const
{
    WmAuthSession session;
    session.userId = m_principals.value(transport);
    WmDbManager* db = WmDbManager::instance();
    if (session.userId.isNull() || !db)
        return session;
    // Read before the query. If the credentials change while it runs, the cached entry carries the
    // older number and is read again at the next call.
    const quint64 generation = db->credentialsGeneration();
    const auto cached = m_sessions.constFind(transport);
    if (cached != m_sessions.cend() && cached->generation == generation)
        return cached->session;
    ApiUserDataList users;
    if (db->doQuery(session.userId, users) == ErrorCode::ok && !users.empty())
    {
        session.userName = users.front().name;
        session.isAdmin = users.front().isAdmin;
    }
    m_sessions.insert(transport, CachedSession{generation, session});
    return session;
}

// Returns a pointer to the cached list, valid until the next refresh, or null when the
// administrators are not known. Callers must tell null from an empty list.
const std::vector<WmUuid>* WmTransactionMessageBus::administrators() const
{
    WmDbManager* db = WmDbManager::instance();
    if (!db)
        return nullptr;
    const quint64 generation = db->credentialsGeneration();
    // The flag is needed for the first call, when the stored generation could equal the current
    // one by chance although nothing has been read.
    if (m_administratorsRead && m_administratorsGeneration == generation)
        return &m_administrators;
    ApiUserDataList users;
    if (db->doQuery(WmUuid(), users) != ErrorCode::ok)
        return nullptr; // unknown: such a client is shown nothing that might be a setting
    m_administrators = administratorIds(users);
    m_administratorsGeneration = generation;
    m_administratorsRead = true;
    return &m_administrators;
}

// Decides for sent and forwarded transactions how much a peer gets to see: links that are not
// client links and administrators get the whole, other clients the user view. The session is asked
// only for client links. sendInitialData does not pass through here and hides by itself.
void WmTransactionMessageBus::sendThrough(const WmBusTransaction& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    if (!isClientLink(transport) || clientSession(transport).isAdmin)
        tran.sendThrough(transport, header);
    else
        tran.sendUserViewThrough(transport, header, administrators());
}

// What goes out depends on both ends: a local client sends its runtime data, two servers start a
// sync, desktop and videowall clients get one full snapshot, mobile clients five lists. False
// means that the database failed, and the caller then ends the connection.
bool WmTransactionMessageBus::sendInitialData(WmTransactionTransport* transport)
{
    const ApiPeerData remotePeer = transport->remotePeer();
    const WmTransactionTransportHeader header = initialHeader(transport);
    if (m_localPeer.peerType != Wm::PeerType::server)
    {
        transport->m_writeSync = true;
        // With an empty state nothing counts as known to the other side, so it gets all the
        // runtime data.
        sendRuntimeInfo(transport, header, WmTranState());
        transport->m_readSync = true;
        return true;
    }
    if (remotePeer.peerType == Wm::PeerType::server)
    {
        // Neither sync flag is set here: m_readSync follows with the peer's response, and
        // m_writeSync when the peer's own sync request arrives.
        queueSyncRequest(transport);
        return true;
    }
    WmDbManager* db = WmDbManager::instance();
    if (!db)
        return true;
    const WmAuthSession session = clientSession(transport);
    if (remotePeer.peerType == Wm::PeerType::desktopClient || remotePeer.peerType == Wm::PeerType::videowallClient)
    {
        WmTransaction<ApiFullInfoData> fullInfo(ApiCommand::getFullInfo);
        fullInfo.peerID = m_localPeer.id;
        // Queried before anything is sent, so a failure leaves the client with no part of the
        // snapshot.
        if (db->doQuery(nullptr, fullInfo.params) != ErrorCode::ok)
        {
            qWarning() << "Can't execute query for sync with client peer!";
            return false;
        }
        // What the REST API would show this user: no credentials, no settings unless an administrator.
        if (!session.isAdmin)
        {
            // Collected from the complete user list before anything is hidden; hideSettings needs
            // the ids afterwards.
            const std::vector<WmUuid> administrators = administratorIds(fullInfo.params.users);
            hideCredentials(&fullInfo.params);
            hideSettings(&fullInfo.params, administrators);
        }
        transport->m_writeSync = true;
        sendRuntimeInfo(transport, header, WmTranState());
        transport->sendTransaction(fullInfo, header);
        WmTransaction<ApiModuleDataList> modules(ApiCommand::moduleInfoList);
        modules.peerID = m_localPeer.id;
        modules.isLocal = true;
        transport->sendTransaction(modules, header);
        transport->m_readSync = true;
        if (TimeSynchronizationManager* timeManager = TimeSynchronizationManager::instance())
        {
            WmTransaction<ApiPeerSystemTimeDataList> systemTimes(ApiCommand::getKnownPeersSystemTime);
            systemTimes.peerID = m_localPeer.id;
            systemTimes.params = timeManager->getKnownPeersSystemTime();
            transport->sendTransaction(systemTimes, header);
        }
        return true;
    }
    if (remotePeer.peerType == Wm::PeerType::mobileClient)
    {
        WmTransaction<ApiStreamHubDataExList> servers(ApiCommand::getStreamHubsEx);
        WmTransaction<ApiCameraDataExList> cameras(ApiCommand::getCamerasEx);
        WmTransaction<ApiUserDataList> users(ApiCommand::getUsers);
        WmTransaction<ApiLayoutDataList> layouts(ApiCommand::getLayouts);
        WmTransaction<ApiCameraServerItemDataList> history(ApiCommand::getCameraHistoryItems);
        // All the queries run before the first send and stop at the first failure, so the client
        // gets either the complete set or nothing.
        if (db->doQuery(WmUuid(), servers.params) != ErrorCode::ok
            || db->doQuery(WmUuid(), cameras.params) != ErrorCode::ok
            || db->doQuery(WmUuid(), users.params) != ErrorCode::ok
            || db->doQuery(nullptr, layouts.params) != ErrorCode::ok
            || db->doQuery(nullptr, history.params) != ErrorCode::ok)
        {
            qWarning() << "Can't execute query for sync with client peer!";
            return false;
        }
        if (!session.isAdmin)
        {
            hideCredentials(&servers.params);
            hideCredentials(&users.params);
        }
        // The record types differ, so the loop goes through the common base to stamp this server
        // as the origin of each.
        for (auto* tran: {static_cast<WmAbstractTransaction*>(&servers), static_cast<WmAbstractTransaction*>(&cameras),
            static_cast<WmAbstractTransaction*>(&users), static_cast<WmAbstractTransaction*>(&layouts),
            static_cast<WmAbstractTransaction*>(&history)})
        {
            tran->peerID = m_localPeer.id;
        }
        transport->m_writeSync = true;
        sendRuntimeInfo(transport, header, WmTranState());
        transport->sendTransaction(servers, header);
        transport->sendTransaction(cameras, header);
        transport->sendTransaction(users, header);
        transport->sendTransaction(layouts, header);
        transport->sendTransaction(history, header);
        transport->m_readSync = true;
        return true;
    }
    // Other peer types stay connected, but get no initial data, and neither sync flag is set for
    // them.
    return true;
}

// Looks at all established connections, not at one: the bus runs a single sync at a time. Takes no
// lock itself.
bool WmTransactionMessageBus::isSyncInProgress() const
{
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->m_syncInProgress)
            return true;
    }
    return false;
}

// Starts a sync with a server, or only marks it as wanted while one is running. If A and B connect
// together, A is asked at once and B gets the mark; when A's tranSyncDone has come, the next tick
// asks B. A sync still running on this same transport leads to the mark too, so it is repeated
// afterwards.
void WmTransactionMessageBus::queueSyncRequest(WmTransactionTransport* transport)
{
    // Until the peer's response sets m_readSync again the link counts as not read-synchronised.
    // With m_syncDone cleared, checkSequence lets gaps pass instead of asking for yet another
    // sync.
    transport->m_readSync = false;
    transport->m_syncDone = false;
    if (isSyncInProgress())
    {
        transport->m_needResync = true;
        return;
    }
    transport->m_syncInProgress = true;
    transport->m_needResync = false;
    // checkSyncTimeouts measures from here and ends the connection if tranSyncDone does not come
    // in time.
    m_syncStarted[transport].restart();

    WmTransaction<ApiSyncRequestData> request(ApiCommand::tranSyncRequest);
    // The state says how far this server has got with each origin, so the peer replays only what
    // comes after. Without a log it stays empty.
    if (WmTransactionLog* log = WmTransactionLog::instance())
        request.params.persistentState = log->getTransactionsState();
    request.params.runtimeState = m_runtimeTransactionLog->getTransactionsState();
    if (debugEnabled())
    {
        logDebug(QStringLiteral("send syncRequest to peer %1").arg(transport->remotePeer().id.toString()));
        printTranState(request.params.persistentState);
    }
    transport->sendTransaction(request, initialHeader(transport));
}

void WmTransactionMessageBus::sendRuntimeInfo(WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header, const WmTranState& state)
{
    QList<WmRuntimeTransactionLog::RuntimeTransaction> list;
    if (m_runtimeTransactionLog->getTransactionsAfter(state, list) != ErrorCode::ok)
        return;
    for (const auto& tran: list)
    {
        // A copy for each record, since the distance belongs to the peer described and not to the
        // link: 0 for this server itself, the shortest known route for another.
        WmTransactionTransportHeader copy = header;
        copy.distance = distanceToPeer(tran.params.peer.id);
        transport->sendTransaction(tran, copy);
    }
}

// Answers in a fixed order: response, runtime data, stored records, done. The asker sets
// m_readSync on the response and ends its sync on done, so the records have to lie between the
// two.
void WmTransactionMessageBus::onGotTransactionSyncRequest(WmTransactionTransport* sender,
    const WmTransaction<ApiSyncRequestData>& tran)
{
    sender->m_writeSync = true;
    WmTransactionTransportHeader answerHeader(QSet<WmUuid>{sender->remotePeer().id, m_localPeer.id},
        QSet<WmUuid>{sender->remotePeer().id});
    WmTransactionTransportHeader replayHeader = answerHeader;
    // The asker passes replayed records on to its clients only; other servers fetch what they lack
    // by a sync of their own.
    replayHeader.flags |= Wm::ProxyToClientsOnly;

    QList<QByteArray> transactions;
    WmTransactionLog* log = WmTransactionLog::instance();
    // The log is read before the response goes out, so a failure ends the link before the asker
    // has been told that the replay begins.
    if (!log || log->getTransactionsAfter(tran.params.persistentState, transactions) != ErrorCode::ok)
    {
        // A sync always ends: the asker would otherwise wait for an answer that never comes.
        qWarning() << "Can't execute query for sync with server peer!";
        sender->setState(WmTransactionTransport::Error);
        return;
    }
    if (debugEnabled())
    {
        logDebug(QStringLiteral("got sync request from peer %1. Need transactions after:")
            .arg(sender->remotePeer().id.toString()));
        printTranState(tran.params.persistentState);
        logDebug(QStringLiteral("exist %1 new transactions").arg(transactions.size()));
    }

    WmTransaction<WmTranStateResponse> response(ApiCommand::tranSyncResponse);
    sender->sendTransaction(response, answerHeader);
    sendRuntimeInfo(sender, replayHeader, tran.params.runtimeState);

    // A stored record can leave typed, through this function, or as the bytes it was stored in,
    // through the next one. Both use the replay header.
    const auto send = [sender, &replayHeader](const auto& typed) { sender->sendTransaction(typed, replayHeader); };
    const FastFunctionType fast = [sender, &replayHeader](Wm::SerializationFormat format, const QByteArray& data)
        {
            return sender->sendSerializedTransaction(format, data, replayHeader);
        };
    for (const QByteArray& stored: transactions)
    {
        if (!handleTransaction(Wm::SerializationFormat::ubjson, stored, send, fast))
            sender->setState(WmTransactionTransport::Error);
    }

    WmTransaction<ApiTranSyncDoneData> done(ApiCommand::tranSyncDone);
    // Sent with the answer header, without the clients-only flag: it ends the exchange between the
    // two servers and is no record to pass on.
    sender->sendTransaction(done, answerHeader);
}

void WmTransactionMessageBus::onGotTransactionSyncResponse(WmTransactionTransport* sender)
{
    sender->m_readSync = true;
}

// Frees the bus for the next sync that is waiting, which the tick starts.
void WmTransactionMessageBus::onGotTransactionSyncDone(WmTransactionTransport* sender)
{
    sender->m_syncDone = true;
    sender->m_syncInProgress = false;
    m_syncStarted.remove(sender);
    // The log may have grown by the replay, so the new state is announced at once. Restarting the
    // clock below keeps the periodic announcement from following directly.
    handlePeerAliveChanged(m_localPeer, true, true);
    m_aliveSendTimer.restart();
}

void WmTransactionMessageBus::printTranState(const WmTranState& state) const
{
    if (!debugEnabled())
        return;
    for (const auto& [key, sequence]: state)
    {
        logDebug(QStringLiteral("key=%1 (dbID=%2) need after=%3")
            .arg(key.peerID.toString(), key.dbID.toString()).arg(sequence));
    }
}

// --- alive peers and routes ----------------------------------------------------------------------

int WmTransactionMessageBus::announcementDelayMs()
{
    // Gives 100 to 4999 ms: a random number of 10000 leaves 200 after the division and makes 300
    // ms. The spread keeps servers that notice the same loss from speaking together, and lets one
    // drop its own announcement on hearing another's.
    return std::rand() % 4900 + 100;
}

// Gives the neighbour with the shortest route and its distance. With routes of 3 via A and 1 via B
// the answer is B and 1; of equal routes the first in the table wins. An unknown peer gives a null
// id and kNoRoute. distance may be null.
WmUuid WmTransactionMessageBus::routeToPeerVia(const WmUuid& peerId, int* distance) const
{
    QMutexLocker lock(&m_mutex);
    if (distance)
        *distance = kNoRoute;
    const auto it = m_alivePeers.constFind(peerId);
    if (it == m_alivePeers.cend())
        return WmUuid();
    int best = kNoRoute;
    WmUuid via;
    for (auto route = it->routes.cbegin(); route != it->routes.cend(); ++route)
    {
        if (route->distance < best)
        {
            best = route->distance;
            via = route.key();
        }
    }
    if (distance)
        *distance = best;
    return via;
}

// Like routeToPeerVia without the neighbour, but gives 0 for this server itself. Takes no lock.
int WmTransactionMessageBus::distanceToPeer(const WmUuid& peerId) const
{
    if (peerId == WmCommonModule::instance()->moduleGUID())
        return 0;
    const auto it = m_alivePeers.constFind(peerId);
    if (it == m_alivePeers.cend())
        return kNoRoute;
    int best = kNoRoute;
    for (const RoutingRecord& route: it->routes)
        best = qMin(best, route.distance);
    return best;
}

void WmTransactionMessageBus::updateLastActivity(WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    // Any transaction is a sign of life of its sender and renews the route through the neighbour
    // that delivered it. An unknown sender is not added here; that is left to alive information
    // and direct connections.
    auto it = m_alivePeers.find(header.sender);
    if (it == m_alivePeers.end())
        return;
    setRoute(it.key(), *it, transport->remotePeer().id, header.distance);
}

// Adds the peer if it is new and records the route. A known peer keeps its stored data and only
// its route changes. False means that nothing was stored, and the caller must not forward the
// report either.
bool WmTransactionMessageBus::addAlivePeerInfo(const ApiPeerData& peer, const WmUuid& via, int distance)
{
    if (distance < 0)
        return false;
    auto it = m_alivePeers.find(peer.id);
    if (it == m_alivePeers.end())
    {
        // At the cap a new peer is refused unless it is the neighbour itself, so a direct
        // connection still finds its place in a full table.
        if (via != peer.id && m_alivePeers.size() >= kMaxAlivePeers)
        {
            m_alivePeersFull.refused(peer.id);
            return false;
        }
        it = m_alivePeers.insert(peer.id, AlivePeerInfo{peer, {}});
    }
    return setRoute(peer.id, *it, via, distance);
}

bool WmTransactionMessageBus::setRoute(const WmUuid& peerId, AlivePeerInfo& info, const WmUuid& via, int distance)
{
    // A negative distance would never expire (only routes farther than 0 do).
    if (distance < 0)
        return false;
    auto route = info.routes.find(via);
    if (route == info.routes.end())
    {
        // The peer's own connection is always a route; others past the cap are refused.
        if (via != peerId && info.routes.size() >= kMaxRoutesPerPeer)
        {
            m_routesFull.refused(peerId);
            return false;
        }
        route = info.routes.insert(via, RoutingRecord());
        // The reverse index must mirror the routes: whoever removes a route has to strike the peer
        // here as well, or a later loss of the neighbour would touch peers it no longer leads to.
        m_peersRoutedVia[via].insert(peerId);
    }
    // The distance comes from a header that another peer filled in, so it is cut to the largest
    // one kept. The new time puts off the expiry of the route.
    route->distance = std::min(distance, kMaxRouteDistance);
    route->lastRecvTime = m_routeClock.elapsed();
    return true;
}

// Strikes the neighbour from all routes and returns the peers left without any. If X is reached
// via A and B and Y only via A, losing A returns Y, while X stays. The peers remain in the alive
// table; removing them is up to the caller.
QList<WmUuid> WmTransactionMessageBus::removeRoutesVia(const WmUuid& via)
{
    QList<WmUuid> orphans;
    const QSet<WmUuid> routed = m_peersRoutedVia.take(via);
    for (const WmUuid& peerId: routed)
    {
        auto it = m_alivePeers.find(peerId);
        if (it != m_alivePeers.end() && it->routes.remove(via) > 0 && it->routes.isEmpty())
            orphans.append(peerId);
    }
    std::sort(orphans.begin(), orphans.end()); // the table's order, whatever the set's
    return orphans;
}

// Announcing to other peers and emitting the signal are separate: announce decides about the
// first, while the signal is emitted for each peer but this one. The own announcement goes out at
// once, that of another peer after a random delay.
void WmTransactionMessageBus::handlePeerAliveChanged(const ApiPeerData& peer, bool isAlive, bool announce)
{
    const ApiPeerAliveData record(ApiPeerData(peer.id, peer.instanceId, peer.peerType, peer.dataFormat), isAlive);
    if (announce)
    {
        WmTransaction<ApiPeerAliveData> tran(ApiCommand::peerAliveInfo, record);
        if (peer.id == m_localPeer.id)
        {
            if (isAlive)
            {
                // Only the own alive announcement carries the log and runtime states, by which
                // receivers find out what they lack.
                if (WmTransactionLog* log = WmTransactionLog::instance())
                    tran.params.persistentState = log->getTransactionsState();
                tran.params.runtimeState = m_runtimeTransactionLog->getTransactionsState();
            }
            QMutexLocker lock(&m_mutex);
            if (!m_connections.isEmpty())
            {
                // Each of these servers gets the announcement directly in the same call, so they
                // are marked as processed and do not pass it to one another.
                QSet<WmUuid> processed = connectedServerPeers();
                processed.insert(m_localPeer.id);
                WmTransactionTransportHeader header(processed);
                header.fillSequence();
                sendTransactionInternal(view(tran), header);
            }
        }
        else
        {
            addDelayedAliveTran(std::move(tran), announcementDelayMs());
        }
        if (debugEnabled())
        {
            logDebug(QStringLiteral("sending peerAlive info. id=%1 type=%2 isAlive=%3")
                .arg(peer.id.toString()).arg(int(peer.peerType)).arg(isAlive ? 1 : 0));
        }
    }
    if (peer.id == WmCommonModule::instance()->moduleGUID())
        return;
    if (debugEnabled())
        logDebug(QStringLiteral("emit %1. id=%2").arg(isAlive ? "peerFound" : "peerLost", peer.id.toString()));
    // The slots run right here, in the calling thread, and are counted so that
    // waitForDirectCallsDone can wait for them.
    emitDirect([&]()
        {
            if (isAlive)
                emit peerFound(record);
            else
                emit peerLost(record);
        });
}

// Holds one announcement per peer: a newer one replaces the older together with its due time, so a
// peer that is found and lost within the delay leaves only the last word. At the cap, new entries
// are refused except for direct neighbours and this server.
void WmTransactionMessageBus::addDelayedAliveTran(WmTransaction<ApiPeerAliveData> tran, int delayMs)
{
    const WmUuid peerId = tran.params.peer.id;
    if (m_delayedAliveTran.size() >= kMaxDelayedAliveTran && !m_delayedAliveTran.contains(peerId)
        && !m_connections.contains(peerId) && peerId != WmCommonModule::instance()->moduleGUID())
    {
        m_delayedAliveFull.refused(peerId);
        return;
    }
    DelayedAliveData data;
    data.tran = std::move(tran);
    data.timeToSend = m_delayedAliveClock.elapsed() + delayMs;
    m_delayedAliveTran.insert(peerId, std::move(data));
}

void WmTransactionMessageBus::sendDelayedAliveTran()
{
    const qint64 now = m_delayedAliveClock.elapsed();
    const WmUuid moduleId = WmCommonModule::instance()->moduleGUID();
    // The same for every announcement of this tick: made once, when the first is due.
    QSet<WmUuid> processed;
    // An empty set is a valid result too, so a flag and not the set itself tells whether it has
    // been computed.
    bool processedKnown = false;
    for (auto it = m_delayedAliveTran.begin(); it != m_delayedAliveTran.end();)
    {
        const ApiPeerAliveData& record = it->tran.params;
        if (now < it->timeToSend)
        {
            ++it;
            continue;
        }
        // An announcement goes out only while the alive table says the same: reporting a peer dead
        // that has come back during the delay would mislead the others.
        if (record.isAlive != m_alivePeers.contains(record.peer.id))
        {
            // It waits for the table to agree again, but not for ever: after a route
            // timeout every peer has heard the truth from the peer itself or lost it.
            it = now - it->timeToSend > kRouteTimeoutMs ? m_delayedAliveTran.erase(it) : std::next(it);
            continue;
        }
        if (!processedKnown)
        {
            processed = connectedServerPeers();
            processed.insert(m_localPeer.id);
            processedKnown = true;
        }
        WmTransactionTransportHeader header(processed);
        header.distance = record.peer.id == moduleId ? 0 : 1;
        // Each announcement gets a transport sequence of its own; with a shared one receivers
        // would keep the first and drop the rest as repetitions.
        header.fillSequence();
        sendTransactionInternal(view(it->tran), header);
        it = m_delayedAliveTran.erase(it);
    }
}

// Removes one peer with its sequences, runtime data and routes, then the peers that were reached
// only through it. recursive is set for those, so each of them goes without a further search.
void WmTransactionMessageBus::removeAlivePeer(const WmUuid& peerId, bool announce, bool recursive)
{
    removeTTSequenceForPeer(peerId);
    m_runtimeTransactionLog->clearRuntimeData(peerId);
    const auto it = m_alivePeers.find(peerId);
    if (it == m_alivePeers.end())
        return;
    // Copied here, and the entry is removed below by id, so nothing relies on the iterator after
    // the slots of peerLost have run.
    const ApiPeerData peer = it->peer;
    // Keeps the reverse index in step and drops entries that become empty, so the index does not
    // grow with neighbours long gone.
    for (auto route = it->routes.cbegin(); route != it->routes.cend(); ++route)
    {
        auto routed = m_peersRoutedVia.find(route.key());
        if (routed != m_peersRoutedVia.end() && routed->remove(peerId) && routed->isEmpty())
            m_peersRoutedVia.erase(routed);
    }
    // Runs before the entry is removed, so slots of peerLost still find the peer in the alive
    // table.
    handlePeerAliveChanged(peer, false, announce);
    m_alivePeers.remove(peerId);
    if (recursive)
        return;
    // These are announced even if the caller asked for silence about the peer itself: a death
    // report that is being forwarded names only that one peer.
    for (const WmUuid& orphan: removeRoutesVia(peerId))
        removeAlivePeer(orphan, true, true);
}

// Enters a direct neighbour at distance 0, a route that does not expire by time. A peer already in
// the table keeps its routes and causes no second peerFound.
void WmTransactionMessageBus::connectToPeerEstablished(const ApiPeerData& peer)
{
    if (m_alivePeers.contains(peer.id))
        return;
    // Withdraws an announcement still waiting, such as one of the peer's death before it came
    // back.
    m_delayedAliveTran.remove(peer.id);
    addAlivePeerInfo(peer, peer.id, 0);
    handlePeerAliveChanged(peer, true, false);
}

void WmTransactionMessageBus::connectToPeerLost(const WmUuid& peerId)
{
    if (m_alivePeers.contains(peerId))
    {
        removeAlivePeer(peerId, true, false);
        return;
    }
    // The neighbour may have left the table before its connection (timed out, reported
    // dead): what was heard only through that connection goes with it all the same.
    for (const WmUuid& orphan: removeRoutesVia(peerId))
        removeAlivePeer(orphan, true, true);
}

// Strikes the expired routes and returns the peers left with none. They stay in the table, because
// removePeersWithTimeout still has to look them up there.
QSet<WmUuid> WmTransactionMessageBus::checkAlivePeerRouteTimeout()
{
    QSet<WmUuid> result;
    const qint64 now = m_routeClock.elapsed();
    for (auto it = m_alivePeers.begin(); it != m_alivePeers.end(); ++it)
    {
        for (auto route = it->routes.begin(); route != it->routes.end();)
        {
            // A direct route, at distance 0, lives as long as its connection. Others go when they
            // are older than the timeout; at exactly that age they still stay.
            if (route->distance <= 0 || now - route->lastRecvTime <= kRouteTimeoutMs)
            {
                ++route;
                continue;
            }
            auto routed = m_peersRoutedVia.find(route.key());
            if (routed != m_peersRoutedVia.end() && routed->remove(it.key()) && routed->isEmpty())
                m_peersRoutedVia.erase(routed);
            route = it->routes.erase(route);
        }
        if (it->routes.isEmpty())
            result.insert(it.key());
    }
    return result;
}

// Ends the links to the peers that fell silent, then removes the peers themselves with all that
// was reached only through them.
void WmTransactionMessageBus::removePeersWithTimeout(const QSet<WmUuid>& peers)
{
    if (peers.isEmpty())
        return;
    // One walk of the connections, not one per timed-out peer.
    const auto timedOut = [&](WmTransactionTransport* transport)
        {
            const WmUuid peerId = transport->remotePeer().id;
            return transport->getState() != WmTransactionTransport::Closed && peers.contains(peerId)
                && m_alivePeers.contains(peerId);
        };
    for (WmTransactionTransport* transport: m_connectingConnections)
    {
        if (timedOut(transport))
        {
            qWarning() << "No alive info during timeout. reconnect to peer" << transport->remotePeer().id.toString();
            transport->setState(WmTransactionTransport::Error);
        }
    }
    for (WmTransactionTransport* transport: m_connections)
    {
        // Only links to servers are ended here; an established client connection stays open
        // although the client leaves the alive table.
        if (timedOut(transport) && transport->remotePeer().peerType == Wm::PeerType::server)
        {
            qWarning() << "No alive info during timeout. reconnect to peer" << transport->remotePeer().id.toString();
            transport->setState(WmTransactionTransport::Error);
        }
    }
    // Comes after the two loops, because timedOut asks the alive table, from which this call
    // removes the peers.
    for (const WmUuid& peerId: peers)
        connectToPeerLost(peerId);
}

// Locks for itself, since for accepted connections it runs in the emitting thread and not in the
// bus thread. A peer already in the alive table is not reported.
void WmTransactionMessageBus::emitRemotePeerUnauthorized(const WmUuid& id)
{
    QMutexLocker lock(&m_mutex);
    if (m_alivePeers.contains(id))
        return;
    emitDirect([&]() { emit remotePeerUnauthorized(id); });
}

// Applies a report that a peer is alive or dead and returns whether it may be forwarded. It
// answers false for a negative distance, for a report about this peer, for a death report that is
// refuted and for a peer refused at a cap. Otherwise it may also start a resync with the neighbour
// that delivered it.
bool WmTransactionMessageBus::gotAliveData(const ApiPeerAliveData& data, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    const WmUuid via = transport ? transport->remotePeer().id : WmUuid();
    if (header.distance < 0)
    {
        m_negativeDistance.refused(via);
        return false;
    }
    // A report without destinations reaches the other servers as well, so an own announcement of
    // the same peer that is still waiting has become superfluous.
    if (header.dstPeers.isEmpty())
        m_delayedAliveTran.remove(data.peer.id);
    if (debugEnabled())
    {
        logDebug(QStringLiteral("received peerAlive transaction. id=%1 type=%2 isAlive=%3")
            .arg(data.peer.id.toString()).arg(int(data.peer.peerType)).arg(data.isAlive ? 1 : 0));
    }
    if (data.peer.id == m_localPeer.id)
        return false;

    const WmUuid moduleId = WmCommonModule::instance()->moduleGUID();
    if (!data.isAlive && transport)
    {
        // A peer with a streaming connection to this server is plainly not dead, whatever others
        // have heard about it.
        WmTransactionTransport* direct = m_connections.value(data.peer.id);
        const bool streaming = direct && direct->getState() == WmTransactionTransport::ReadyForStreaming;
        if (streaming || data.peer.id == moduleId)
        {
            // A wrong death report: answered with the truth, neither applied nor forwarded.
            WmTransaction<ApiPeerAliveData> refutation(ApiCommand::peerAliveInfo, data);
            refutation.params.isAlive = true;
            addDelayedAliveTran(std::move(refutation), data.peer.id == moduleId ? 0 : announcementDelayMs());
            return false;
        }
    }

    // Read before the table changes, so that peerFound is emitted only for a peer that was not
    // there before.
    const bool wasAlive = m_alivePeers.contains(data.peer.id);
    if (data.isAlive)
    {
        // Refused past a cap: neither stored nor forwarded.
        if (!addAlivePeerInfo(ApiPeerData(data.peer.id, data.peer.instanceId, data.peer.peerType), via,
            header.distance))
        {
            return false;
        }
        if (!wasAlive)
        {
            if (debugEnabled())
                logDebug(QStringLiteral("emit peerFound. id=%1").arg(data.peer.id.toString()));
            emitDirect([&]() { emit peerFound(data); });
        }
        m_runtimeTransactionLog->clearOldRuntimeData(WmTranStateKey(data.peer.id, data.peer.instanceId));
    }
    else if (wasAlive)
    {
        // Not announced by this server, since the caller forwards the report itself; peerLost is
        // still emitted.
        removeAlivePeer(data.peer.id, false, false);
    }

    // Checked only after the sync with this neighbour has ended. During it the log is behind by
    // nature, and the running replay fills the gap.
    if (transport && data.isAlive && transport->m_syncDone)
    {
        bool needResync = false;
        WmTransactionLog* log = WmTransactionLog::instance();
        // An empty state says nothing about the sender and is no gap; reports from clients and
        // forwarded ones come without states.
        if (!data.persistentState.empty() && log && !log->contains(data.persistentState))
        {
            if (debugEnabled())
            {
                logDebug(QStringLiteral("DETECT transaction GAP via update message. Resync with peer %1")
                    .arg(via.toString()));
                logDebug(QStringLiteral("peer state:"));
                printTranState(data.persistentState);
            }
            needResync = true;
        }
        if (!data.runtimeState.empty() && !m_runtimeTransactionLog->contains(data.runtimeState))
        {
            if (debugEnabled())
            {
                logDebug(QStringLiteral("DETECT runtime transaction GAP via update message. Resync with peer %1")
                    .arg(via.toString()));
            }
            needResync = true;
        }
        if (needResync)
        {
            // Two servers can close a gap over the existing link. Any other pair has no such
            // exchange, so the link is ended, and the data comes with the initial data of the next
            // one.
            if (transport->remotePeer().peerType == Wm::PeerType::server
                && m_localPeer.peerType == Wm::PeerType::server)
            {
                queueSyncRequest(transport);
            }
            else
            {
                transport->setState(WmTransactionTransport::Error);
            }
        }
    }
    return true;
}

void WmTransactionMessageBus::onGotServerAliveInfo(const WmTransaction<ApiPeerAliveData>& tran,
    WmTransactionTransport* transport, const WmTransactionTransportHeader& header)
{
    if (!gotAliveData(tran.params, transport, header))
        return;
    // The states are taken out before forwarding. Only a report straight from a neighbour
    // therefore carries them, so a gap found by gotAliveData leads to a resync with the server
    // that really has the missing records.
    WmTransaction<ApiPeerAliveData> copy = tran;
    copy.params.persistentState.clear();
    copy.params.runtimeState.clear();
    proxyTransaction(view(copy), header);
}

// Returns true only for information that is new here and was saved. The caller notifies and
// forwards on true alone, so a copy that arrives by a second route ends here and does not circle
// between the servers.
bool WmTransactionMessageBus::onGotServerRuntimeInfo(const WmTransaction<ApiRuntimeData>& tran,
    WmTransactionTransport* transport, const WmTransactionTransportHeader& header)
{
    if (tran.params.peer.id == WmCommonModule::instance()->moduleGUID())
        return false;
    const ApiPeerData& peer = tran.params.peer;
    // Runtime information is kept only about peers the alive table holds: refused there,
    // it is neither stored nor forwarded.
    if (!gotAliveData(ApiPeerAliveData(ApiPeerData(peer.id, peer.instanceId, peer.peerType, peer.dataFormat), true),
        transport, header))
    {
        return false;
    }
    // Asked after the alive report, so that even a repeated copy renews the route it came by.
    if (m_runtimeTransactionLog->contains(tran))
        return false;
    return m_runtimeTransactionLog->saveTransaction(tran) == ErrorCode::ok;
}

// --- sequences -----------------------------------------------------------------------------------

bool WmTransactionMessageBus::checkSequence(const WmTransactionTransportHeader& header,
    const WmAbstractTransaction& tran, WmTransactionTransport* transport)
{
    // Only a server checks sequences; a client takes what its server sends.
    if (m_localPeer.peerType != Wm::PeerType::server)
        return true;
    if (header.sender.isNull())
        return true;
    qint32* const stored = transportSequence(WmTranStateKey(header.sender, header.senderRuntimeID));
    if (!stored)
        return false; // a new sender past the cap
    qint32& last = *stored;
    // Numbers have to grow but need not be consecutive. After 7, a second 7 or a late 5 from
    // another route is dropped, while 8 and also 10 are taken. Lost changes are noticed by their
    // persistent sequence further down.
    if (header.sequence <= last)
    {
        if (debugEnabled())
        {
            logDebug(QStringLiteral("Ignore transaction %1 %2 received via %3 because of transport sequence: %4 <= %5")
                .arg(tran.toString(), header.toString(), transport->remotePeer().id.toString())
                .arg(header.sequence).arg(last));
        }
        return false;
    }
    // Stored before the check for gaps, so a transaction refused below is not taken when it comes
    // again by another route; the resync brings it in order.
    last = header.sequence;
    if (tran.persistentInfo.isNull())
        return true;
    WmTransactionLog* log = WmTransactionLog::instance();
    if (!log)
        return true;
    // Asked for the origin of the change, which is the peer and database that made it and not the
    // sender of the message.
    const qint32 latest = log->getLatestSequence(WmTranStateKey(tran.peerID, tran.persistentInfo.dbID));
    if (WmLog::enabled(WmLog::TransactionChannel, WmLog::Info) && !transport->m_syncDone
        && transport->isReadSync(ApiCommand::NotDefined) && header.sender != transport->remotePeer().id)
    {
        WmLog::write(WmLog::TransactionChannel, WmLog::Info,
            QStringLiteral("Got transcaction from peer %1 while sync with peer %2 in progress")
                .arg(header.sender.toString(), transport->remotePeer().id.toString()));
    }
    // With 41 as the latest, 42 is next in line, while 44 shows that 42 and 43 are missing. An
    // older number such as 40 passes here and is left to the database to recognise. The sum is
    // made in 64 bits because the largest 32-bit sequence plus one would overflow.
    if (qint64(tran.persistentInfo.sequence) > qint64(latest) + 1) // latest may be the largest there is
    {
        // After a finished sync a gap means that something was lost, so the change is refused and
        // fetched again in order. While a sync is still open the change passes, since the replay
        // may yet bring the missing ones.
        if (transport->m_syncDone)
        {
            if (debugEnabled())
            {
                logDebug(QStringLiteral("GAP in persistent data detected! for peer %1 Expected seq=%2, but got seq=%3")
                    .arg(tran.peerID.toString()).arg(qint64(latest) + 1).arg(tran.persistentInfo.sequence));
            }
            if (transport->remotePeer().peerType == Wm::PeerType::server)
                queueSyncRequest(transport);
            else
                transport->setState(WmTransactionTransport::Error);
            return false;
        }
        if (debugEnabled())
        {
            logDebug(QStringLiteral("GAP in persistent data, but sync in progress %1. Expected seq=%2, but got seq=%3")
                .arg(tran.peerID.toString()).arg(qint64(latest) + 1).arg(tran.persistentInfo.sequence));
        }
    }
    return true;
}

void WmTransactionMessageBus::updatePersistentMarker(const WmTransaction<ApiUpdateSequenceData>& tran)
{
    if (WmTransactionLog* log = WmTransactionLog::instance())
        log->updateSequence(tran.params);
}

// --- sending and forwarding --------------------------------------------------------------------

void WmTransactionMessageBus::sendTransactionImpl(const WmBusTransaction& tran, const QSet<WmUuid>& dstPeers)
{
    QMutexLocker lock(&m_mutex);
    if (m_connections.isEmpty())
        return;
    // Servers connected now are marked as processed, because each gets the transaction from here
    // or is passed over on purpose; they do not send it to one another.
    QSet<WmUuid> processed = connectedServerPeers();
    processed.insert(m_localPeer.id);
    WmTransactionTransportHeader header(processed, dstPeers);
    // One number for the transaction, whatever the count of links that carry it: this is how a
    // server recognises a second copy arriving by another route.
    header.fillSequence();
    sendTransactionInternal(tran, header);
}

// Sends to the direct connections first and falls back on the others for destinations not reached.
// With A and B connected and A and X as destinations, A is served first; X remains, so B gets a
// copy to pass on, and A gets no second one. Without destinations all ready connections are served
// and the second pass is skipped.
void WmTransactionMessageBus::sendTransactionInternal(const WmBusTransaction& tran,
    const WmTransactionTransportHeader& header)
{
    const ApiCommand::Value command = tran.envelope().command;
    const bool addressed = !header.dstPeers.isEmpty();
    QSet<WmUuid> remaining = header.dstPeers;
    QSet<WmUuid> reached;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
    {
        if (addressed && !header.dstPeers.contains(it.key()))
            continue;
        if (!it.value()->isReadyToSend(command))
            continue;
        sendThrough(tran, it.value(), header);
        reached.insert(it.key());
        remaining.remove(it.key());
    }
    // A local transaction is not handed to other servers for passing on, even if a destination was
    // not reached.
    if (remaining.isEmpty() || tran.envelope().isLocal)
        return;
    // A destination is not directly reachable: the other servers pass it on.
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
    {
        if (!reached.contains(it.key()) && it.value()->isReadyToSend(command))
            sendThrough(tran, it.value(), header);
    }
}

// Passes a received transaction on to neighbours that have not had it. If it came with A and B as
// processed and B and C are connected, only C gets it, and its header names A, B, C and this
// server. Only servers forward.
void WmTransactionMessageBus::proxyTransaction(const WmBusTransaction& tran,
    const WmTransactionTransportHeader& header)
{
    if (m_localPeer.peerType != Wm::PeerType::server)
        return;
    const ApiCommand::Value command = tran.envelope().command;
    WmTransactionTransportHeader copy = header;
    copy.addHop();
    // Replayed records go to the clients connected here and no further. With the alive clients as
    // destinations and already processed, nobody has a reason to forward the copy.
    if (copy.flags.testFlag(Wm::ProxyToClientsOnly))
    {
        const QSet<WmUuid> clients = aliveClientPeers();
        if (clients.isEmpty())
            return;
        copy.dstPeers = clients;
        copy.processedPeers += clients;
        copy.processedPeers.insert(m_localPeer.id);
        for (WmTransactionTransport* transport: m_connections)
        {
            if (transport->remotePeer().peerType != Wm::PeerType::server && transport->isReadyToSend(command))
                sendThrough(tran, transport, copy);
        }
        return;
    }
    if (!copy.dstPeers.isEmpty())
    {
        // When each destination has already been served, forwarding would only produce copies that
        // are dropped.
        bool allProcessed = true;
        for (const WmUuid& id: copy.dstPeers)
            allProcessed = allProcessed && copy.processedPeers.contains(id);
        if (allProcessed)
            return;
    }
    // Added to the copy only. The loop below has to ask the received header: the copy already
    // names the connected servers and would rule them all out.
    copy.processedPeers += connectedServerPeers();
    copy.processedPeers.insert(m_localPeer.id);
    QStringList recipients;
    for (WmTransactionTransport* transport: m_connections)
    {
        const WmUuid peerId = transport->remotePeer().id;
        if (header.processedPeers.contains(peerId) || !transport->isReadyToSend(command))
            continue;
        sendThrough(tran, transport, copy);
        recipients.append(QLatin1Char(' ') + peerId.toString());
    }
    if (debugEnabled() && !recipients.isEmpty())
    {
        logDebug(QStringLiteral("proxy transaction %1 to (%2)")
            .arg(tran.envelope().toString(), recipients.join(QString())));
    }
}

// Passes on the bare sequence of a change that is not applied, in place of the change. Without it,
// this server and those behind it would see a gap at that number and ask for a resync.
void WmTransactionMessageBus::proxyFillerTransaction(const WmAbstractTransaction& tran,
    const WmTransactionTransportHeader& header)
{
    WmTransaction<ApiUpdateSequenceData> marker(ApiCommand::updatePersistentSequence);
    // Takes over the whole envelope, origin and stamp included. That overwrites the command as
    // well, so it is set again on the next line.
    static_cast<WmAbstractTransaction&>(marker) = tran;
    marker.command = ApiCommand::updatePersistentSequence;
    marker.params.markers.push_back(ApiSyncMarkerRecord(tran.peerID, tran.persistentInfo.dbID,
        tran.persistentInfo.sequence));
    // The own log moves on first, so the next change of that origin finds no gap here.
    if (WmTransactionLog* log = WmTransactionLog::instance())
        log->updateSequence(marker.params);
    proxyTransaction(view(marker), header);
}

// --- receive rules -----------------------------------------------------------------------------

template<class T>
bool WmTransactionMessageBus::gotTransaction(const WmTransaction<T>& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    // Held through the whole handling, so the tables cannot change between the checks and the
    // forwarding.
    QMutexLocker lock(&m_mutex);
    // What a client sends goes by rules of its own, and the header it filled in is not used any
    // further.
    if (isClientLink(transport))
        return gotClientTransaction(tran, transport);
    // Addressed to others: passed on as it is, neither applied nor counted in the sequences. An
    // empty set of destinations means that it is for everybody.
    if (!header.dstPeers.isEmpty() && !header.dstPeers.contains(m_localPeer.id))
    {
        if (debugEnabled())
        {
            QString peers;
            for (const WmUuid& id: header.dstPeers)
                peers += id.toString();
            logDebug(QStringLiteral("skip transaction %1 %2 for peers %3")
                .arg(tran.toString(), header.toString(), peers));
        }
        proxyTransaction(view(tran), header);
        return true;
    }
    // Done before the sequence check, so a copy that is about to be dropped still proves that its
    // route works.
    updateLastActivity(transport, header);
    // A dropped transaction is finished as far as flow control goes, hence true. Only a client's
    // change that is still running gives false.
    if (!checkSequence(header, tran, transport))
        return true;
    if (!transport->isReadSync(tran.command))
    {
        if (debugEnabled())
            logDebug(printTransaction("reject transaction (no readSync)", tran, header, transport));
        return true;
    }
    if (tran.isLocal && m_localPeer.peerType == Wm::PeerType::server)
    {
        if (debugEnabled())
            logDebug(printTransaction("reject local transaction", tran, header, transport));
        return true;
    }
    if (debugEnabled())
        logDebug(printTransaction("got transaction", tran, header, transport));

    const bool fromServer = isServerLink(transport);
    if constexpr (std::is_same_v<T, ApiSyncRequestData>)
    {
        // Only servers are synchronised: the answer is the whole log, credentials included.
        if (!fromServer)
        {
            qWarning() << "Sync request from a peer that is not a server" << transport->remotePeer().id.toString()
                << "refused; closing the connection";
            transport->setState(WmTransactionTransport::Error);
            return true;
        }
        onGotTransactionSyncRequest(transport, tran);
    }
    else if constexpr (std::is_same_v<T, WmTranStateResponse>)
    {
        onGotTransactionSyncResponse(transport);
    }
    else if constexpr (std::is_same_v<T, ApiTranSyncDoneData>)
    {
        onGotTransactionSyncDone(transport);
    }
    else if constexpr (std::is_same_v<T, ApiLockData>)
    {
        // A server may speak for itself and for servers reached through it. Otherwise it could
        // take part in a lock in the name of a peer elsewhere.
        if (fromServer && !speaksFor(transport, tran.params.peer))
        {
            dropReceived(transport, tran.command, QStringLiteral("it names a peer not reached through it"));
            return true;
        }
        if (tran.command == ApiCommand::lockRequest)
            emit gotLockRequest(tran.params);
        else if (tran.command == ApiCommand::lockResponse)
            emit gotLockResponse(tran.params);
        proxyTransaction(view(tran), header);
    }
    else if constexpr (std::is_same_v<T, ApiPeerAliveData>)
    {
        onGotServerAliveInfo(tran, transport, header);
    }
    else if constexpr (std::is_same_v<T, ApiRuntimeData>)
    {
        // Information already known, or refused by the alive table, is neither notified nor
        // forwarded.
        if (!onGotServerRuntimeInfo(tran, transport, header))
            return true;
        if (m_handler)
            m_handler->triggerNotification(tran);
        proxyTransaction(view(tran), header);
    }
    else if constexpr (std::is_same_v<T, ApiUpdateSequenceData>)
    {
        // A copy, because the markers are trimmed before they are stored, and the same trimmed
        // list is forwarded.
        WmTransaction<ApiUpdateSequenceData> markers = tran;
        keepOwnSequences(&markers.params);
        updatePersistentMarker(markers);
        proxyTransaction(view(markers), header);
    }
    else if constexpr (std::is_same_v<T, ApiPeerSystemTimeData>)
    {
        if (fromServer && !speaksFor(transport, tran.params.peerID))
        {
            dropReceived(transport, tran.command, QStringLiteral("it names a peer not reached through it"));
            return true;
        }
        if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
            manager->peerSystemTimeReceived(tran);
        proxyTransaction(view(tran), header);
    }
    else if constexpr (std::is_same_v<T, ApiPeerSystemTimeDataList>)
    {
        WmTransaction<ApiPeerSystemTimeDataList> times = tran;
        if (fromServer)
        {
            // Only the entries the sender may not speak for are taken out; the rest of the list is
            // still used and forwarded.
            times.params.erase(std::remove_if(times.params.begin(), times.params.end(),
                [&](const ApiPeerSystemTimeData& item) { return !speaksFor(transport, item.peerID); }),
                times.params.end());
        }
        if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
            manager->knownPeersSystemTimeReceived(times);
        proxyTransaction(view(times), header);
    }
    else
    {
        if constexpr (std::is_same_v<T, ApiIdData>)
        {
            // Many commands carry a bare id, so here the command decides and not the type. This
            // one goes to the time manager and is forwarded without passing through the database.
            if (tran.command == ApiCommand::forcePrimaryTimeServer)
            {
                if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
                    manager->primaryTimeServerChanged(tran);
                proxyTransaction(view(tran), header);
                return true;
            }
        }
        if (!tran.persistentInfo.isNull() && fromServer && !acceptsStamp(tran, transport))
        {
            // Set aside as a superseded change is: its sequence counts as seen here and
            // further on, so that nothing waits for it.
            proxyFillerTransaction(tran, header);
            return true;
        }
        applyGeneral(tran, transport, header);
    }
    return true;
}

// --- trust -------------------------------------------------------------------------------------

bool WmTransactionMessageBus::isClientLink(WmTransactionTransport* transport) const
{
    // Both link tests demand that the local peer is a server. On a client both are false, so one
    // is not the opposite of the other.
    return m_localPeer.peerType == Wm::PeerType::server && transport->remotePeer().peerType != Wm::PeerType::server;
}

bool WmTransactionMessageBus::isServerLink(WmTransactionTransport* transport) const
{
    return m_localPeer.peerType == Wm::PeerType::server && transport->remotePeer().peerType == Wm::PeerType::server;
}

// True for the neighbour itself and for an alive server with a route through it. If X was heard of
// via B only, B may name X and C may not, until alive information about X comes through C too.
// Clients behind the neighbour do not count.
bool WmTransactionMessageBus::speaksFor(WmTransactionTransport* transport, const WmUuid& peerId) const
{
    const WmUuid neighbour = transport->remotePeer().id;
    if (peerId == neighbour)
        return true;
    const auto alive = m_alivePeers.constFind(peerId);
    return alive != m_alivePeers.cend() && alive->peer.peerType == Wm::PeerType::server
        && alive->routes.contains(neighbour);
}

// Warns once for each command on a connection and then only at debug level, so a peer that repeats
// itself does not flood the log. The memory goes with the connection, so a new one warns again.
void WmTransactionMessageBus::dropReceived(WmTransactionTransport* transport, ApiCommand::Value command,
    const QString& reason)
{
    const bool first = !m_droppedWarned[transport].contains(int(command));
    if (first)
        m_droppedWarned[transport].insert(int(command));
    const int level = first ? WmLog::Warning : WmLog::Debug;
    if (!WmLog::enabled(WmLog::TransactionChannel, level))
        return;
    WmLog::write(WmLog::TransactionChannel, level, QStringLiteral("Dropped %1 from %2 peer %3: %4")
        .arg(ApiCommand::toString(command), QLatin1String(isClientLink(transport) ? "client" : "server"),
            transport->remotePeer().id.toString(), reason));
}

// Checked before the database sees the change: changes are weighed against each other by
// timestamp, so one with a time out of range must not get into the log.
bool WmTransactionMessageBus::acceptsStamp(const WmAbstractTransaction& tran, WmTransactionTransport* transport)
{
    if (isSaneStamp(tran.persistentInfo, WmSyncTime::currentMSecsSinceEpoch()))
        return true;
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
        "Set aside %1 from server peer %2: its stamp (sequence %3, time %4) is out of range")
        .arg(ApiCommand::toString(tran.command), transport->remotePeer().id.toString())
        .arg(tran.persistentInfo.sequence).arg(tran.persistentInfo.timestamp));
    return false;
}

bool WmTransactionMessageBus::acceptsIdentityTime(const WmTransactionTransport& transport) const
{
    // A restore time no clock could have yet would become this server's own, and every peer's
    // after it: such a peer is served as if it had restored nothing.
    if (isSaneIdentityTime(transport.remoteIdentityTime(), WmSyncTime::currentMSecsSinceEpoch()))
        return true;
    WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral(
        "Ignored the database restore time %1 of server peer %2: it is out of range")
        .arg(transport.remoteIdentityTime()).arg(transport.remotePeer().id.toString()));
    return false;
}

void WmTransactionMessageBus::keepOwnSequences(ApiUpdateSequenceData* markers) const
{
    // Nobody has processed more of this server's own changes than it made.
    WmTransactionLog* log = WmTransactionLog::instance();
    auto& records = markers->markers;
    records.erase(std::remove_if(records.begin(), records.end(),
        [&](const ApiSyncMarkerRecord& record)
        {
            // Applies to markers about any origin: a sequence outside the valid range would upset
            // the gap check for that peer.
            if (!isSaneSequence(record.sequence))
                return true;
            // If this server has made 50 changes, a marker of 60 about it is dropped and one of 50
            // stays. Markers about other peers cannot be checked this way and are kept.
            return record.peerID == m_localPeer.id && log
                && record.sequence > log->getLatestSequence(WmTranStateKey(record.peerID, record.dbID));
        }),
        records.end());
}

WmTransactionTransportHeader WmTransactionMessageBus::clientHeader(WmTransactionTransport* transport) const
{
    // Made afresh, so nothing from the client's own header travels on. This server and the client
    // count as processed, so the client does not get its own report back.
    WmTransactionTransportHeader header(QSet<WmUuid>{m_localPeer.id, transport->remotePeer().id});
    header.fillSequence();
    return header;
}

// Sorts a client's command by its rule and returns false only for a change that is still running,
// which clientChangeDone counts later. The template is compiled for every record type, so the type
// checks are made at compile time; an alive or runtime rule met by another type does nothing.
template<class T>
bool WmTransactionMessageBus::gotClientTransaction(const WmTransaction<T>& tran, WmTransactionTransport* transport)
{
    if (!transport->isReadSync(tran.command))
        return true;
    switch (clientCommandRule(tran.command))
    {
        case ClientCommandRule::endsConnection:
            // Its answer would be the whole log, credentials included.
            qWarning() << "Sync request from a peer that is not a server" << transport->remotePeer().id.toString()
                << "refused; closing the connection";
            transport->setState(WmTransactionTransport::Error);
            return true;
        case ClientCommandRule::ownAlive:
            if constexpr (std::is_same_v<T, ApiPeerAliveData>)
                gotClientAlive(tran, transport);
            return true;
        case ClientCommandRule::ownRuntime:
            if constexpr (std::is_same_v<T, ApiRuntimeData>)
                gotClientRuntimeInfo(tran, transport);
            return true;
        case ClientCommandRule::change:
            // A record of the servers' protocol is not run even if its command were listed as a
            // change; it falls through and is dropped.
            if constexpr (!IsProtocolRecord<T>::value)
                return !runClientChange(tran, transport);
            break;
        case ClientCommandRule::dropped:
            break;
    }
    dropReceived(transport, tran.command, QStringLiteral("only servers send it"));
    return true;
}

void WmTransactionMessageBus::gotClientAlive(const WmTransaction<ApiPeerAliveData>& tran,
    WmTransactionTransport* transport)
{
    const ApiPeerData remote = transport->remotePeer();
    if (tran.params.peer.id != remote.id)
    {
        dropReceived(transport, tran.command, QStringLiteral("it is about another peer"));
        return;
    }
    // Who the client is comes from its connection, not from what it says.
    WmTransaction<ApiPeerAliveData> own = tran;
    own.params.peer = ApiPeerData(remote.id, remote.instanceId, remote.peerType, remote.dataFormat);
    // A client's states are cleared, so gotAliveData finds no gap in them and does not end the
    // connection over it.
    own.params.persistentState.clear();
    own.params.runtimeState.clear();
    onGotServerAliveInfo(own, transport, clientHeader(transport));
}

// Saves and forwards a client's own runtime data, with the identity taken from its connection.
// Information about another peer is dropped.
void WmTransactionMessageBus::gotClientRuntimeInfo(const WmTransaction<ApiRuntimeData>& tran,
    WmTransactionTransport* transport)
{
    const ApiPeerData remote = transport->remotePeer();
    if (tran.params.peer.id != remote.id)
    {
        dropReceived(transport, tran.command, QStringLiteral("it is about another peer"));
        return;
    }
    WmTransaction<ApiRuntimeData> own = tran;
    own.params.peer = ApiPeerData(remote.id, remote.instanceId, remote.peerType, remote.dataFormat);
    own.params.serverTimePriority = 0; // a server's key; a client has none
    const WmTransactionTransportHeader header = clientHeader(transport);
    // Nothing new to tell: the notification and the forwarding are skipped.
    if (!onGotServerRuntimeInfo(own, transport, header))
        return;
    if (m_handler)
        m_handler->triggerNotification(own);
    proxyTransaction(view(own), header);
}

template<class T>
bool WmTransactionMessageBus::runClientChange(const WmTransaction<T>& tran, WmTransactionTransport* transport)
{
    // The guid is kept and not the pointer, because the transport may be closed and deleted before
    // the change is done.
    const WmUuid connectionGuid = transport->connectionGuid();
    const auto applied = [this](const WmTransaction<T>& change)
        {
            // The handler is asked for when the change has been applied and not when it was handed
            // over, so one removed in between is not called.
            notify(handler(), change);
            if constexpr (std::is_same_v<T, ApiIdData>)
            {
                if (change.command != ApiCommand::forcePrimaryTimeServer)
                    return;
                // The time manager hears of the new primary server directly, as it does for the
                // same command from a server.
                if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
                    manager->primaryTimeServerChanged(change);
            }
        };
    const auto done = [this, connectionGuid]()
        {
            // Queued, so the transport is looked up and told in the bus thread, wherever the
            // runner calls this.
            QMetaObject::invokeMethod(this, [this, connectionGuid]() { clientChangeDone(connectionGuid); },
                Qt::QueuedConnection);
        };
    return m_clientChanges->run<T>(tran, clientSession(transport), transport->remotePeer().id, applied, done);
}

// Counts the change as processed, so the connection may read on. If the client has gone meanwhile,
// there is nothing left to count.
void WmTransactionMessageBus::clientChangeDone(const WmUuid& connectionGuid)
{
    QMutexLocker lock(&m_mutex);
    if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
        transport->transactionProcessed();
}

// Stores, notifies and forwards, in that order: the result of storing decides whether anybody
// hears of the change. A transaction without persistent info, or met without a database, skips the
// storing and is passed on directly.
template<class T>
void WmTransactionMessageBus::applyGeneral(const WmTransaction<T>& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    WmDbManager* db = WmDbManager::instance();
    if (!tran.persistentInfo.isNull() && db)
    {
        const QByteArray bytes = m_ubjsonTranSerializer->serializedTransaction(tran);
        const ErrorCode result = db->executeTransaction(tran, bytes);
        // A newer change of the same data is already stored. This one is not applied, but its
        // sequence is recorded and forwarded, so that nobody waits for it.
        if (result == ErrorCode::containsBecauseTimestamp)
        {
            proxyFillerTransaction(tran, header);
            return;
        }
        // Already in the database, for instance from a replay, so there is nothing to notify or
        // forward.
        if (result == ErrorCode::containsBecauseSequence)
            return;
        if (result != ErrorCode::ok)
        {
            WM_LOG(WmLog::TransactionChannel, WmLog::Info, QStringLiteral(
                "Can't handle transaction %1: %2. Reopening connection...")
                .arg(ApiCommand::toString(tran.command), toString(result)));
            // Ends the link without notifying or forwarding, so a change that this server could
            // not store is not spread from here.
            transport->setState(WmTransactionTransport::Error);
            return;
        }
    }
    notify(m_handler, tran);
    // Full information is what a server sends a client as its first data, so having it completes
    // the start and opens the sending side.
    if constexpr (std::is_same_v<T, ApiFullInfoData>)
        transport->m_writeSync = true;
    proxyTransaction(view(tran), header);
}

} // namespace ec2
