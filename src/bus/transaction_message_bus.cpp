// WmTransactionMessageBus, the core: construction and destruction, the bus thread, the
// handler, the tick and the state changes of each connection. The other parts of the class
// are in transaction_message_bus_<part>.cpp beside this file.
#include "transaction_message_bus.h"

#include "connection/ec_connection_notification_manager.h"
#include "base/settings.h"
#include "transaction/json_transaction_serializer.h"
#include "database/db_manager.h"
#include "database/transaction_log.h"
#include "transaction_message_bus_internal.h"

#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QTimer>

namespace ec2 {

namespace {

WmTransactionMessageBus* g_instance = nullptr;

} // namespace

using detail::debugEnabled;
using detail::logDebug;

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
    moveToThread(&m_thread);
    qRegisterMetaType<WmTransactionTransport::State>("WmTransactionTransport::State");
    qRegisterMetaType<WmAbstractTransaction>("WmAbstractTransaction");
    registerTransportHeaderMetaType();
    m_routeClock.start();
    m_delayedAliveClock.start();
    g_instance = this;
    // Emitted only from bus operations in the bus thread, under the bus mutex.
    connect(m_runtimeTransactionLog.get(), &WmRuntimeTransactionLog::runtimeDataUpdated, this,
        &WmTransactionMessageBus::at_runtimeDataUpdated, Qt::DirectConnection);
}

WmTransactionMessageBus::~WmTransactionMessageBus()
{
    g_instance = nullptr;
    stopThread();
    // No other thread uses the bus any more: the transports go at once, established first.
    QList<WmTransactionTransport*> all = m_connections.values() + m_connectingConnections + m_closedTransports;
    m_connections.clear();
    m_connectingConnections.clear();
    m_closedTransports.clear();
    qDeleteAll(all);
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
                m_timer = new QTimer();
                connect(m_timer, &QTimer::timeout, this, &WmTransactionMessageBus::at_timer);
            }
            m_timer->start(kTickMs);
        }, Qt::QueuedConnection);
}

void WmTransactionMessageBus::stop()
{
    dropConnections();
    stopThread();
    // Clients' changes in progress end while the log and the database still exist; a
    // later start takes new ones.
    m_clientChanges->stop();
    QMutexLocker lock(&m_mutex);
    m_heldClientChanges.clear();
    m_clientChanges = std::make_unique<WmClientChangeRunner>();
    m_aliveSendTimer.invalidate();
}

void WmTransactionMessageBus::stopThread()
{
    // Not under the bus mutex: work in the bus thread may need it to finish.
    if (m_thread.isRunning() && QThread::currentThread() != &m_thread)
    {
        QMetaObject::invokeMethod(this, [this]() { if (m_timer) m_timer->stop(); }, Qt::BlockingQueuedConnection);
    }
    m_thread.quit();
    m_thread.wait();
}

bool WmTransactionMessageBus::isStarted() const
{
    return m_thread.isRunning();
}

void WmTransactionMessageBus::setHandler(ECConnectionNotificationManager* handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = handler;
}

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

void WmTransactionMessageBus::setSyncTimeoutMs(int value)
{
    m_syncTimeoutMs = value > 0 ? value : kDefaultSyncTimeoutMs;
}

void WmTransactionMessageBus::setRestoreGateTimeoutMs(int value)
{
    m_restoreGateTimeoutMs = value > 0 ? value : kDefaultRestoreGateTimeoutMs;
}

bool WmTransactionMessageBus::hasUnsentToServers() const
{
    QMutexLocker lock(&m_mutex);
    for (const WmTransactionTransport* transport: m_connections)
    {
        if (transport->remotePeer().peerType == Wm::PeerType::server
            && transport->getState() == WmTransactionTransport::ReadyForStreaming && transport->hasUnsendData())
        {
            return true;
        }
    }
    return false;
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

// --- tick and state changes ------------------------------------------------------------------

void WmTransactionMessageBus::doPeriodicTasks()
{
    // A gate a peer's restore notice closed opens again when its time is up (it says so).
    if (WmDbManager* db = WmDbManager::instance())
        db->changeGate().reopenIfDue();
    QMutexLocker lock(&m_mutex);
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
                // Logged as the link ends (peer_link_stalls.h).
                transport->endWith(WmPeerLinkFailure{WmPeerLinkFailure::Kind::stalled,
                    QStringLiteral("nothing of its stream came for %1 ms")
                        .arg(WmTransactionTransport::keepAliveTimeoutMs())});
            }
            else if (transport->m_needResync)
            {
                queueSyncRequest(transport);
            }
        }
        // Queued behind the parts already waiting for this thread: what a peer sent while
        // the thread was busy elsewhere counts before its sync is judged silent.
        QMetaObject::invokeMethod(this, &WmTransactionMessageBus::checkSyncTimeouts, Qt::QueuedConnection);
    }

    for (auto it = m_remoteUrls.begin(); it != m_remoteUrls.end(); ++it)
    {
        RemoteUrlConnectInfo& info = it.value();
        if (info.lastConnectAttempt.isValid() && info.lastConnectAttempt.elapsed() <= kReconnectIntervalMs)
            continue;
        if (isPeerUsing(it.key()) || m_restartPending)
            continue;
        if (Settings::instance() && Settings::instance()->dbReadOnly())
            continue;
        // The peer the URL's last proved answer named, connected the other way: nothing to
        // do until that is older than the trust period; the attempt then checks it again
        // (noteAttemptEnded).
        if (!info.discoveredPeer.isNull() && info.discoveredAt.elapsed() <= kDiscoveredPeerTrustMs
            && m_connections.contains(info.discoveredPeer))
        {
            continue;
        }
        info.lastConnectAttempt.restart();
        auto* transport = new WmTransactionTransport(m_localPeer);
        connectTransportSignals(transport, /*originating*/ true);
        m_connectingConnections.append(transport);
        m_outgoingUrls.insert(transport, it.key());
        transport->doOutgoingConnect(it.key());
    }

    if (!m_aliveSendTimer.isValid())
        m_aliveSendTimer.restart();
    if (m_aliveSendTimer.elapsed() > kAliveResendIntervalMs)
    {
        m_aliveSendTimer.restart();
        handlePeerAliveChanged(m_localPeer, true, true);
        if (debugEnabled())
        {
            logDebug(QStringLiteral("Current transaction state:"));
            if (WmTransactionLog* log = WmTransactionLog::instance())
                printTranState(log->getTransactionsState());
        }
    }

    // A link that stays up twice as long as the keep-alive timeout did not stall.
    m_linkStalls.expire(2 * qint64(WmTransactionTransport::keepAliveTimeoutMs()));
    removePeersWithTimeout(checkAlivePeerRouteTimeout());
    expireTransportSequences();
    sendDelayedAliveTran();
}

void WmTransactionMessageBus::at_stateChanged(WmTransactionTransport* transport)
{
    QMutexLocker lock(&m_mutex);
    if (!isKnown(transport))
        return;
    switch (transport->getState())
    {
        case WmTransactionTransport::Closed:
        {
            noteAttemptEnded(transport);
            m_connectingConnections.removeAll(transport);
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
            {
                if (it.value() == transport)
                {
                    const WmUuid peerId = it.key();
                    m_linkStalls.linkEnded(peerId, linkUrl(transport), transport->isIncoming(),
                        transport->endReason());
                    m_connections.erase(it);
                    connectToPeerLost(peerId);
                    break;
                }
            }
            dropHeldClientChanges(transport);
            m_principals.remove(transport);
            m_sessions.remove(transport);
            m_droppedWarned.remove(transport);
            m_syncClocks.remove(transport);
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
            if (m_connectingConnections.removeAll(transport) > 0)
            {
                m_connections.insert(remotePeer.id, transport);
                emit newDirectConnectionEstablished(transport);
            }
            removeTTSequenceForPeer(remotePeer.id);
            // Only a server's identity time may put this server into restart-pending.
            if (m_localPeer.peerType == Wm::PeerType::server && remotePeer.peerType == Wm::PeerType::server
                && transport->remoteIdentityTime() > WmCommonModule::instance()->systemIdentityTime()
                && acceptsIdentityTime(*transport))
            {
                WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral(
                    "Remote peer %1 has database restore time greater than current peer. "
                    "Restarting and resync database with remote peer").arg(remotePeer.id.toString()));
                for (WmTransactionTransport* other: m_connections)
                    other->setState(WmTransactionTransport::Error);
                for (WmTransactionTransport* other: m_connectingConnections)
                    other->setState(WmTransactionTransport::Error);
                WmCommonModule::instance()->setSystemIdentityTime(transport->remoteIdentityTime());
                m_restartPending = true;
                if (WmDbManager* db = WmDbManager::instance())
                {
                    db->changeGate().close(QStringLiteral(
                        "a peer's database was restored later; the server restarts to take the system's data"));
                }
                emit restartRequired(remotePeer.id);
                return;
            }
            transport->setState(WmTransactionTransport::ReadyForStreaming);
            transport->processExtraData();
            transport->startListening();
            m_runtimeTransactionLog->clearOldRuntimeData(WmTranStateKey(remotePeer.id, remotePeer.instanceId));
            if (sendInitialData(transport))
            {
                connectToPeerEstablished(remotePeer);
                noteLinkUp(transport);
                m_linkStalls.linkUp(remotePeer.id);
            }
            else
                transport->setState(WmTransactionTransport::Error);
            break;
        }
        default:
            break;
    }
}

} // namespace ec2
