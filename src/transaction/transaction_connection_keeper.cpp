/*
 * Hosts accepted transaction connections until they fail or close. A new transport waits in
 * m_connectingConnections; moveConnectionToReadyForStreaming sets it Connected, and the queued
 * state handler then files it in m_connections under its peer id, makes it ready and starts it
 * listening. Posted bodies, incoming channels and failures reach it through findByGuid. State
 * handling, the keep-alive check and deletion run in m_thread, while the entry points lock m_mutex
 * in their caller's thread. A transport leaves the lists under that mutex before it is deleted, so
 * a found pointer holds as long as the lock does.
 */
#include "transaction_connection_keeper.h"

#include "common/http/wm_stream_socket.h"
#include "common/wm_common_module.h"
#include "common/wm_log.h"

#include <QtCore/QDebug>

#include <QtCore/QMutexLocker>
#include <QtCore/QTimer>

namespace ec2 {
namespace {

// Period of checkKeepAlive, and so roughly the longest a keep-alive timeout goes unnoticed.
constexpr int kTickMs = 500;

} // namespace

WmTransactionConnectionKeeper::WmTransactionConnectionKeeper()
{
    m_thread.setObjectName(QStringLiteral("WmTransactionConnectionKeeper"));
    // Created without a parent, because Qt does not move an object that has one to another thread.
    m_context = new QObject();
    m_context->moveToThread(&m_thread);
    m_thread.start();
    // The timer has to be created in the thread of its parent. The blocking call needs the thread
    // already started, and would deadlock if made from m_thread itself; the same holds for the
    // destructor.
    QMetaObject::invokeMethod(m_context, [this]()
        {
            auto* timer = new QTimer(m_context);
            QObject::connect(timer, &QTimer::timeout, m_context, [this]() { checkKeepAlive(); });
            timer->start(kTickMs);
        }, Qt::BlockingQueuedConnection);
}

WmTransactionConnectionKeeper::~WmTransactionConnectionKeeper()
{
    // The transports go in their own thread, waiting for their callbacks.
    QMetaObject::invokeMethod(m_context, [this]()
        {
            QList<WmTransactionTransport*> all;
            {
                // The lists are emptied under the lock but the transports are deleted outside it,
                // so a callback that needs m_mutex can still finish while its transport waits for
                // it.
                QMutexLocker lock(&m_mutex);
                all = m_connections.values() + m_connectingConnections;
                m_connections.clear();
                m_connectingConnections.clear();
            }
            qDeleteAll(all);
            qDeleteAll(m_context->children());
        }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    // Deleted only after the thread has stopped, when no handler can be running; notifications
    // still queued for it are dropped with it.
    delete m_context;
}

ApiPeerData WmTransactionConnectionKeeper::localPeer() const
{
    const WmCommonModule* module = WmCommonModule::instance();
    return ApiPeerData(module->moduleGUID(), module->runningInstanceGUID(), Wm::PeerType::server);
}

bool WmTransactionConnectionKeeper::gotConnectionFromRemotePeer(const WmUuid& connectionGuid,
    std::shared_ptr<WmStreamSocket> socket, ConnectionType::Type connectionType, const ApiPeerData& remotePeer,
    qint64 remoteSystemIdentityTime, const zr_http::Request& request, const QByteArray& contentEncoding,
    const WmUuid& principalId, std::function<void()> beforeDestroyCallback)
{
    auto* transport = new WmTransactionTransport(connectionGuid, localPeer(), remotePeer, std::move(socket),
        connectionType, request, contentEncoding);
    transport->setRemoteIdentityTime(remoteSystemIdentityTime);
    transport->setBeforeDestroyCallback(std::move(beforeDestroyCallback));
    transport->setRemotePrincipal(principalId);
    // Queued, so the handler runs in m_thread and never inside the setState call that caused it,
    // which is often made with m_mutex held. The signal's state is ignored; at_stateChanged reads
    // the current one.
    QObject::connect(transport, &WmTransactionTransport::stateChanged, m_context,
        [this, transport](WmTransactionTransport::State) { at_stateChanged(transport); }, Qt::QueuedConnection);
    QObject::connect(transport, &WmTransactionTransport::gotTransaction, m_context,
        [this, transport](Wm::SerializationFormat, QByteArray, WmTransactionTransportHeader) { at_gotTransaction(transport); },
        Qt::QueuedConnection);
    QMutexLocker lock(&m_mutex);
    // Qt lets an object be moved only from the thread it lives in, here the calling thread that
    // created it. Everything is set up before the append makes the transport reachable by others.
    transport->moveToThread(&m_thread);
    m_connectingConnections.append(transport);
    return true;
}

bool WmTransactionConnectionKeeper::moveConnectionToReadyForStreaming(const WmUuid& connectionGuid)
{
    QMutexLocker lock(&m_mutex);
    for (WmTransactionTransport* transport: m_connectingConnections)
    {
        if (transport->connectionGuid() == connectionGuid)
        {
            // Only the state changes here; at_stateChanged moves the transport to m_connections
            // later, in m_thread.
            transport->setState(WmTransactionTransport::Connected);
            return true;
        }
    }
    return false;
}

void WmTransactionConnectionKeeper::gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid& connectionGuid,
    std::shared_ptr<WmStreamSocket> socket, const WmUuid& principalId, const zr_http::Request& request,
    const QByteArray& requestBytes)
{
    QMutexLocker lock(&m_mutex);
    WmTransactionTransport* transport = findByGuid(connectionGuid, false);
    if (transport && transport->isAcceptedPrincipal(principalId))
        transport->setIncomingTransactionChannelSocket(std::move(socket), request, requestBytes);
}

WmTransactionConnectionHost::PostResult WmTransactionConnectionKeeper::gotTransactionFromRemotePeer(
    const WmUuid& connectionGuid, const WmUuid& principalId, const zr_http::Request& request, const QByteArray& body)
{
    // Held through receivedTransaction, so the transport cannot be deleted while it takes the
    // body.
    QMutexLocker lock(&m_mutex);
    WmTransactionTransport* transport = findByGuid(connectionGuid, false);
    if (!transport)
        return PostResult::unknownConnection;
    if (!transport->isAcceptedPrincipal(principalId))
        return PostResult::forbidden;
    transport->receivedTransaction(request.headers, body);
    return PostResult::accepted;
}

void WmTransactionConnectionKeeper::waitForNewTransactionsReady(const WmUuid& connectionGuid)
{
    m_mutex.lock();
    WmTransactionTransport* transport = findByGuid(connectionGuid, true);
    if (!transport)
    {
        m_mutex.unlock();
        return;
    }
    bool unlocked = false;
    // The transport may release m_mutex through this callback, so that a long wait does not block
    // the host. It must do so at most once, in this thread and before returning, because the flag
    // lives on this stack. If it never did, the lock is released below.
    transport->waitForNewTransactionsReady([this, &unlocked]() { unlocked = true; m_mutex.unlock(); });
    if (!unlocked)
        m_mutex.unlock();
}

void WmTransactionConnectionKeeper::connectionFailure(const WmUuid& connectionGuid)
{
    QMutexLocker lock(&m_mutex);
    if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
        transport->connectionFailure();
}

QList<WmTransportConnectionInfo> WmTransactionConnectionKeeper::connectionsInfo() const
{
    QMutexLocker lock(&m_mutex);
    QList<WmTransportConnectionInfo> result;
    for (WmTransactionTransport* transport: m_connections.values() + m_connectingConnections)
        result.append({transport->isIncoming(), transport->remoteAddr(), transport->remotePeer().id, transport->getState()});
    return result;
}

// Call with m_mutex held. Without connectingToo, a transport that at_stateChanged has not yet
// promoted is not found, so a POST for it is answered with unknownConnection.
WmTransactionTransport* WmTransactionConnectionKeeper::findByGuid(const WmUuid& guid, bool connectingToo) const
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

// Compares pointers without following them, so a late notification may pass a transport that has
// already been deleted. Call with m_mutex held.
bool WmTransactionConnectionKeeper::isKnown(WmTransactionTransport* transport) const
{
    return m_connectingConnections.contains(transport) || m_connections.values().contains(transport);
}

void WmTransactionConnectionKeeper::at_stateChanged(WmTransactionTransport* transport)
{
    QMutexLocker lock(&m_mutex);
    if (!isKnown(transport))
        return;
    // The state may have moved on since the signal: if Connected turns to Error before this runs,
    // the call queued for Connected already takes the Error branch.
    switch (transport->getState())
    {
        case WmTransactionTransport::Connected:
            if (m_connectingConnections.removeAll(transport) > 0)
            {
                // One connection per peer: the arbitration has refused any other.
                m_connections.insert(transport->remotePeer().id, transport);
            }
            transport->setState(WmTransactionTransport::ReadyForStreaming);
            transport->processExtraData();
            transport->startListening();
            break;
        case WmTransactionTransport::Error:
            lock.unlock(); // closing waits for the transport's completions
            // The transport survives the unlocked call because deletion happens in m_thread, which
            // is busy here. It stays listed until a later call finds it Closed.
            transport->close();
            break;
        case WmTransactionTransport::Closed:
            m_connectingConnections.removeAll(transport);
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
            {
                // Matched by pointer and not by peer id, so another transport filed under that
                // peer is left alone.
                if (it.value() == transport)
                {
                    m_connections.erase(it);
                    break;
                }
            }
            transport->deleteLater();
            break;
        default:
            break;
    }
}

void WmTransactionConnectionKeeper::at_gotTransaction(WmTransactionTransport* transport)
{
    // The payload is dropped: this host only tells the transport that the transaction has been
    // dealt with.
    QMutexLocker lock(&m_mutex);
    if (isKnown(transport))
        transport->transactionProcessed();
}

void WmTransactionConnectionKeeper::checkKeepAlive()
{
    QMutexLocker lock(&m_mutex);
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->getState() == WmTransactionTransport::ReadyForStreaming
            && transport->remotePeer().peerType == Wm::PeerType::server && transport->isHttpKeepAliveTimeout())
        {
            qWarning() << "Transaction Transport HTTP keep-alive timeout for connection" << transport->remotePeer().id.toString();
            // Safe to call inside the loop only because the state handler is queued: run directly,
            // it would lock m_mutex again and could change m_connections during the iteration.
            transport->setState(WmTransactionTransport::Error);
        }
    }
}

} // namespace ec2
