/*
 * Runs a peer of the transaction transport inside a test process, with a real HTTP listener on
 * loopback and a worker thread, and records what happens for the test to query. Transports come
 * from dialing (connectTo) or from an accepted connection (gotConnectionFromRemotePeer); either
 * way they start in m_connectingConnections, move to m_connections on Connected and are dropped on
 * Closed. Their signals are queued to m_threadContext, so the at_ handlers run in m_thread, while
 * m_mutex guards the containers shared with the calling threads. An account table answers the
 * digest authenticator, and a probe reaches into a transport's private state.
 */
#include "transport_test_host.h"

#include "support/test_support.h"

#include "common/http/http_digest.h"
#include "common/http/wm_digest_authenticator.h"
#include "common/http/wm_stream_socket.h"
#include "common/identity/wm_app_info.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>
#include <QtCore/QUrlQuery>

#include <thread>

namespace test {

using namespace ec2;

// Nothing here locks m_accounts, so accounts belong in place before a listener starts calling
// findUser from its own threads.
void TransportAuthProvider::addUser(const QString& name, const QString& password, bool isAdmin, const WmUuid& id)
{
    m_accounts.insert(name, Account{id, password, isAdmin, false});
}

void TransportAuthProvider::addServer(const WmUuid& serverId, const QString& authKey)
{
    // A server logs in under its id as text. The key is lower-cased and findUser matches exactly,
    // so the name sent must be in lower case and in the form toString() gives.
    m_accounts.insert(serverId.toString().toLower(), Account{serverId, authKey, true, true});
}

bool TransportAuthProvider::findUser(const QString& userName, WmAuthUserInfo* info) const
{
    // The match is case-sensitive, and info is left untouched when the name is unknown.
    const auto it = m_accounts.constFind(userName);
    if (it == m_accounts.constEnd())
        return false;
    info->userId = it->id;
    info->userName = userName;
    // The digest is worked out at each lookup from the stored plain password. The name and the
    // realm are hashed in too, so the client must use the same two strings or its response won't
    // match.
    info->digest = zr_http::digest::ha1(userName.toUtf8(), WmAppInfo::realm().toUtf8(), it->password.toUtf8());
    info->isAdmin = it->isAdmin;
    info->isEnabled = true;
    info->principalKind = it->isServer ? WmPrincipalKind::server : WmPrincipalKind::user;
    return true;
}

// Polls in the calling thread. The condition is tested before the clock, so a zero timeout still
// gets one test, and one that turns true during the last sleep still counts: with 12 ms and exact
// 5 ms sleeps the tests fall at 0, 5, 10 and 15 ms, and only after the one at 15 does it give up.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}


TestTransportHost::TestTransportHost(const ApiPeerData& localPeer, std::shared_ptr<WmAuthProvider> authProvider,
    const std::function<void(WmUniversalTcpListener*)>& addHandlers):
    m_localPeer(localPeer)
{
    ensureCoreApplication();
    m_thread.setObjectName(QStringLiteral("TestTransportHost"));
    m_thread.start();
    // The context object is the receiver that carries calls and queued signals into m_thread. It
    // is made here and then moved, since an object can only be pushed to another thread from the
    // one it lives in.
    m_threadContext = new QObject();
    m_threadContext->moveToThread(&m_thread);

    WmHttpServerSettings settings;
    m_listener = std::make_unique<WmUniversalTcpListener>(settings);
    m_listener->addHandler<WmTransactionTcpProcessor>("HTTP", QLatin1String(TRANSACTION_EVENTS_PATH));
    m_listener->addHandler<WmHttpTransactionReceiver>("HTTP", QLatin1String(INCOMING_TRANSACTIONS_PATH));
    // The caller's handlers are registered before start(), so no connection can arrive ahead of
    // them. The same holds for the authenticator, which is left unset when authProvider is null.
    if (addHandlers)
        addHandlers(m_listener.get());
    m_listener->setServerGuid(localPeer.id); // peers of one process share the module id
    if (authProvider)
        m_listener->setAuthenticator(std::make_shared<WmDigestAuthenticator>(authProvider));
    WmTransactionConnectionHost::bindListener(m_listener.get(), this);
    // Port 0 lets the system pick a free port, so several hosts can run side by side; port() tells
    // which one it was.
    m_listener->bind(QStringLiteral("127.0.0.1"), 0);
    m_listener->start();

    QMetaObject::invokeMethod(m_threadContext, [this]()
        {
            // A QTimer has to be created and started in the thread that serves it, and its parent
            // lives in m_thread. The blocking call means the timer is running by the time the
            // constructor returns.
            auto* timer = new QTimer(m_threadContext);
            QObject::connect(timer, &QTimer::timeout, m_threadContext, [this]() { tick(); });
            timer->start(100);
        }, Qt::BlockingQueuedConnection);
}

TestTransportHost::~TestTransportHost()
{
    // The listener stops first, so that no new transport is handed over while the existing ones
    // are being torn down.
    m_listener->stop();
    WmTransactionConnectionHost::bindListener(m_listener.get(), nullptr);
    {
        QMutexLocker lock(&m_mutex);
        m_held.clear();
    }
    // The transports go in their own thread, as the bus deletes them.
    QMetaObject::invokeMethod(m_threadContext, [this]()
        {
            QList<WmTransactionTransport*> all;
            {
                // The containers are emptied under the lock but the transports are deleted after
                // it is released: deleting a dialed one runs the destroyed slot from
                // startOutgoing, which takes m_mutex itself.
                QMutexLocker lock(&m_mutex);
                all = m_connections.values() + m_connectingConnections;
                m_connections.clear();
                m_connectingConnections.clear();
            }
            for (WmTransactionTransport* transport: all)
                delete transport;
            qDeleteAll(m_threadContext->children()); // the tick timer, in its own thread
        }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_threadContext; // its thread has ended: the timer and pending calls go with it
}

// Has no query: connectTo adds the identity items when this URL is passed to another host.
QUrl TestTransportHost::eventsUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    url.setPath(QStringLiteral("/ec2/events"));
    return url;
}

quint16 TestTransportHost::port() const
{
    return m_listener->port();
}

QUrlQuery TestTransportHost::identityItems(const ApiPeerData& peer, qint64 systemIdentityTime)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("guid"), peer.id.toString());
    query.addQueryItem(QStringLiteral("runtime-guid"), peer.instanceId.toString());
    query.addQueryItem(QStringLiteral("system-identity-time"), QString::number(systemIdentityTime));
    return query;
}

void TestTransportHost::connectTo(const QUrl& eventsUrl)
{
    connectTo(eventsUrl, identityItems(m_localPeer));
}

// Lets a test present an identity other than its own. Blocks until the dial has begun, so it must
// not be called from m_thread, which would wait for itself.
void TestTransportHost::connectTo(const QUrl& eventsUrl, const QUrlQuery& items)
{
    QUrl url = eventsUrl;
    // Replaces a query already in the URL.
    url.setQuery(items);
    {
        QMutexLocker lock(&m_mutex);
        // The query is part of the remembered URL, so one address dialed with two sets of items
        // gives two entries, and tick() redials them separately. The lock ends before the blocking
        // call below, because startOutgoing takes it in m_thread.
        if (!m_dialedUrls.contains(url))
            m_dialedUrls.append(url);
    }
    QMetaObject::invokeMethod(m_threadContext, [this, url]() { startOutgoing(url); }, Qt::BlockingQueuedConnection);
}

// Must run in m_thread, as it does from connectTo and tick(), so that the new transport belongs to
// the thread that later deletes it.
void TestTransportHost::startOutgoing(const QUrl& url)
{
    auto* transport = new WmTransactionTransport(m_localPeer);
    adopt(transport);
    // The slot of the peer is free again only once the transport is deleted.
    QObject::connect(transport, &QObject::destroyed, m_threadContext,
        [this, transport]()
        {
            // The pointer serves purely as a key here: QObject emits destroyed from its own
            // destructor, when the derived part is already gone.
            QMutexLocker lock(&m_mutex);
            m_outgoingUrls.remove(transport);
        },
        Qt::DirectConnection);
    {
        QMutexLocker lock(&m_mutex);
        // Listed before dialing, since at_stateChanged takes no action for a transport found in
        // neither container.
        m_connectingConnections.append(transport);
        m_outgoingUrls.insert(transport, url);
    }
    transport->doOutgoingConnect(url);
}

void TestTransportHost::setReconnect(bool value)
{
    QMutexLocker lock(&m_mutex);
    // Takes effect at the next tick, up to about 100 ms later, and covers URLs dialed before it
    // was switched on.
    m_reconnect = value;
}

void TestTransportHost::adopt(WmTransactionTransport* transport)
{
    // Guarded as the bus guards them: a queued event may come after the transport was
    // deleted (in this host's thread, where the events are taken too).
    const QPointer<WmTransactionTransport> guard(transport);
    QObject::connect(transport, &WmTransactionTransport::stateChanged, m_threadContext,
        [this, guard](WmTransactionTransport::State emitted)
        {
            if (guard)
                at_stateChanged(guard, emitted);
        },
        Qt::QueuedConnection);
    QObject::connect(transport, &WmTransactionTransport::gotTransaction, m_threadContext,
        [this, guard](Wm::SerializationFormat format, QByteArray data, WmTransactionTransportHeader header)
        {
            if (guard)
                at_gotTransaction(guard, format, data, header);
        },
        Qt::QueuedConnection);
    // Both queued, as the bus takes them: their order is kept.
    QObject::connect(transport, &WmTransactionTransport::peerIdDiscovered, m_threadContext,
        [this](const QUrl&, const WmUuid& id)
        {
            // Needs no guard, as it touches the host's own record and not the transport.
            QMutexLocker lock(&m_mutex);
            m_peerEvents.emplace_back(QStringLiteral("discovered"), id);
        },
        Qt::QueuedConnection);
    QObject::connect(transport, &WmTransactionTransport::remotePeerUnauthorized, m_threadContext,
        [this](const WmUuid& id)
        {
            QMutexLocker lock(&m_mutex);
            m_peerEvents.emplace_back(QStringLiteral("unauthorized"), id);
        },
        Qt::QueuedConnection);
}

std::vector<std::pair<QString, WmUuid>> TestTransportHost::peerEvents() const
{
    QMutexLocker lock(&m_mutex);
    return m_peerEvents;
}

// While holding is on, deliveries are recorded but not acknowledged to their transports. Switching
// it off acknowledges the whole backlog before returning; like connectTo, it must not be called
// from m_thread.
void TestTransportHost::setHoldProcessing(bool value)
{
    std::vector<WmTransactionTransport*> release;
    {
        QMutexLocker lock(&m_mutex);
        m_holdProcessing = value;
        // Swapped out so that the lock can be dropped before the blocking call, whose lambda takes
        // m_mutex in the other thread.
        if (!value)
            std::swap(release, m_held);
    }
    if (release.empty())
        return;
    QMetaObject::invokeMethod(m_threadContext, [this, release]()
        {
            QMutexLocker lock(&m_mutex);
            for (WmTransactionTransport* transport: release)
            {
                // Compares addresses without dereferencing them, so an entry whose transport has
                // been dropped is skipped. A transport with three held deliveries appears three
                // times and gets three calls.
                if (m_connections.values().contains(transport) || m_connectingConnections.contains(transport))
                    transport->transactionProcessed();
            }
        }, Qt::BlockingQueuedConnection);
}

int TestTransportHost::heldCount() const
{
    QMutexLocker lock(&m_mutex);
    // Counts deliveries, not transports.
    return int(m_held.size());
}

std::vector<ReceivedTransaction> TestTransportHost::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

void TestTransportHost::clearReceived()
{
    QMutexLocker lock(&m_mutex);
    m_received.clear();
}

// Gives null for an unknown peer or one not yet ready. The host keeps ownership and may delete the
// transport in m_thread once it closes, so don't hold on to the pointer past that.
WmTransactionTransport* TestTransportHost::established(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    WmTransactionTransport* transport = m_connections.value(peerId);
    return transport && transport->getState() == WmTransactionTransport::ReadyForStreaming ? transport : nullptr;
}

int TestTransportHost::establishedCount() const
{
    QMutexLocker lock(&m_mutex);
    // Counts what is in m_connections whatever its state, so a transport in Error is included
    // until its Closed event is handled, although established() already gives null for it.
    return m_connections.size();
}

int TestTransportHost::transportCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections.size() + m_connectingConnections.size();
}

std::vector<WmTransactionTransport::State> TestTransportHost::statesSeen(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    return m_statesSeen.value(peerId);
}

bool TestTransportHost::gotConnectionFromRemotePeer(const WmUuid& connectionGuid, std::shared_ptr<WmStreamSocket> socket,
    ConnectionType::Type connectionType, const ApiPeerData& remotePeer, qint64 remoteSystemIdentityTime,
    const zr_http::Request& request, const QByteArray& contentEncoding, const WmUuid& principalId,
    const QByteArray& linkSecret, std::function<void()> beforeDestroyCallback)
{
    // Declines before anything is built, so no transport exists and beforeDestroyCallback is not
    // called here.
    if (m_declineAdoption)
        return false;
    auto* transport = new WmTransactionTransport(connectionGuid, m_localPeer, remotePeer, std::move(socket),
        connectionType, request, contentEncoding, linkSecret);
    transport->setRemoteIdentityTime(remoteSystemIdentityTime);
    transport->setBeforeDestroyCallback(std::move(beforeDestroyCallback));
    transport->setRemotePrincipal(principalId);
    adopt(transport);
    // Held from the move to the append: the handlers in m_thread need this lock, so they can't
    // look for the transport before it is listed. The setup above is finished while this thread
    // still owns the object, and moveToThread must be called from that thread.
    QMutexLocker lock(&m_mutex);
    transport->moveToThread(&m_thread);
    m_connectingConnections.append(transport);
    return true;
}

bool TestTransportHost::moveConnectionToReadyForStreaming(const WmUuid& connectionGuid)
{
    QMutexLocker lock(&m_mutex);
    for (WmTransactionTransport* transport: m_connectingConnections)
    {
        if (transport->connectionGuid() == connectionGuid)
        {
            // Sets Connected only. The queued stateChanged then makes at_stateChanged move the
            // transport to m_connections and on to ReadyForStreaming, so the list is not changed
            // under this loop.
            transport->setState(WmTransactionTransport::Connected);
            return true;
        }
    }
    return false;
}

void TestTransportHost::gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid& connectionGuid,
    std::shared_ptr<WmStreamSocket> socket, const WmUuid& principalId, const zr_http::Request& request,
    const QByteArray& requestBytes)
{
    QMutexLocker lock(&m_mutex);
    // Looks among the connected transports alone. If there is none, or the principal isn't the
    // accepted one, the socket is not attached to anything.
    WmTransactionTransport* transport = findByGuid(connectionGuid, false);
    if (transport && transport->isAcceptedPrincipal(principalId))
        transport->setIncomingTransactionChannelSocket(std::move(socket), request, requestBytes);
}

WmTransactionConnectionHost::PostResult TestTransportHost::gotTransactionFromRemotePeer(const WmUuid& connectionGuid,
    const WmUuid& principalId, const zr_http::Request& request, const QByteArray& body)
{
    QMutexLocker lock(&m_mutex);
    WmTransactionTransport* transport = findByGuid(connectionGuid, false);
    if (!transport)
        return PostResult::unknownConnection;
    // Checked after the lookup, so a wrong principal gets forbidden only for a connection that
    // exists; otherwise the answer is unknownConnection.
    if (!transport->isAcceptedPrincipal(principalId))
        return PostResult::forbidden;
    transport->receivedTransaction(request.headers, body);
    return PostResult::accepted;
}

void TestTransportHost::waitForNewTransactionsReady(const WmUuid& connectionGuid)
{
    m_mutex.lock();
    // Connecting transports count too, as the caller may arrive before at_stateChanged has moved
    // this one to m_connections.
    WmTransactionTransport* transport = findByGuid(connectionGuid, true);
    if (!transport)
    {
        m_mutex.unlock();
        return;
    }
    bool unlocked = false;
    // The callback lets the transport release m_mutex before it waits; the handlers in m_thread
    // need that mutex to move the state on. The flag shows whether it ran, so the mutex is
    // unlocked exactly once. It refers to a local variable, so it must not be called after this
    // call returns.
    transport->waitForNewTransactionsReady([this, &unlocked]() { unlocked = true; m_mutex.unlock(); });
    if (!unlocked)
        m_mutex.unlock();
}

void TestTransportHost::connectionFailure(const WmUuid& connectionGuid, bool closedByPeer)
{
    QMutexLocker lock(&m_mutex);
    if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
        transport->connectionFailure(closedByPeer);
}

QList<WmTransportConnectionInfo> TestTransportHost::connectionsInfo() const
{
    QMutexLocker lock(&m_mutex);
    QList<WmTransportConnectionInfo> result;
    for (WmTransactionTransport* transport: m_connections.values() + m_connectingConnections)
        result.append({transport->isIncoming(), transport->remoteAddr(), transport->remotePeer().id, transport->getState(),
            WmTransportConnectionInfo::Kind::transport, {}});
    return result;
}

// Takes no lock: the caller must hold m_mutex and keep it while using the result.
WmTransactionTransport* TestTransportHost::findByGuid(const WmUuid& guid, bool connectingToo) const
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

ec2::WmPeerLinkFailure TestTransportHost::endReason(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    // Recorded for transports that had reached m_connections; for other peers this is a
    // default-constructed value. A later end overwrites an earlier one of the same peer.
    return m_endReasons.value(peerId);
}

void TestTransportHost::at_stateChanged(WmTransactionTransport* transport, WmTransactionTransport::State emitted)
{
    QMutexLocker lock(&m_mutex);
    // What the transport went through, as emitted (also what it emitted before the host,
    // acting on a state event that came late, dropped it); what to do, from where it is
    // now (a queued signal may arrive after the state moved on).
    m_statesSeen[transport->remotePeer().id].push_back(emitted);
    // The guard in adopt() isn't enough: after deleteLater() the object lives on for a while, and
    // its late events must not act on it again.
    const bool known = m_connections.values().contains(transport) || m_connectingConnections.contains(transport);
    if (!known)
        return;
    const WmTransactionTransport::State state = transport->getState();
    switch (state)
    {
        case WmTransactionTransport::Connected:
            // The removal count keeps a repeated event from inserting the transport a second time.
            if (m_connectingConnections.removeAll(transport) > 0)
                m_connections.insert(transport->remotePeer().id, transport);
            transport->m_readSync = true;
            transport->m_writeSync = true;
            // Emits another stateChanged, which is recorded in m_statesSeen and otherwise falls to
            // the default case.
            transport->setState(WmTransactionTransport::ReadyForStreaming);
            transport->processExtraData();
            transport->startListening();
            break;
        case WmTransactionTransport::Error:
            lock.unlock(); // closing waits for the transport's completions
            transport->close();
            break;
        case WmTransactionTransport::Closed:
            m_connectingConnections.removeAll(transport);
            // Searched by pointer and not by peer id, since the entry of that peer may by now
            // belong to another transport.
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
            {
                if (it.value() == transport)
                {
                    m_endReasons[it.key()] = transport->endReason();
                    m_connections.erase(it);
                    break;
                }
            }
            // Stale entries must go: a new transport allocated at the same address would pass the
            // check in setHoldProcessing and be acknowledged for deliveries it never made.
            m_held.erase(std::remove(m_held.begin(), m_held.end(), transport), m_held.end());
            // For a dialed transport, the deletion also frees its URL in m_outgoingUrls, after
            // which tick() may dial it again.
            transport->deleteLater();
            break;
        default:
            break;
    }
}

void TestTransportHost::at_gotTransaction(WmTransactionTransport* transport, Wm::SerializationFormat format,
    const QByteArray& data, const WmTransactionTransportHeader& header)
{
    QMutexLocker lock(&m_mutex);
    m_received.push_back({format, data, header, transport->remotePeer().id});
    // A delivery queued before the transport closed may come after the event that had the
    // host drop it (a state event handled late acts on the state the transport is in by
    // then): recorded as delivered, with nothing to tell the closed transport.
    const bool known = m_connections.values().contains(transport) || m_connectingConnections.contains(transport);
    if (!known)
        return;
    if (m_holdProcessing)
    {
        // One entry per delivery, so that each gets its own acknowledgement on release.
        m_held.push_back(transport);
        return;
    }
    transport->transactionProcessed();
}

void TestTransportHost::tick()
{
    QMutexLocker lock(&m_mutex);
    if (m_reconnect)
    {
        const QList<QUrl> inUse = m_outgoingUrls.values();
        for (const QUrl& url: m_dialedUrls)
        {
            // With A and B dialed and only A still in m_outgoingUrls, B alone is dialed.
            // startOutgoing locks m_mutex again while it is held here, so the mutex has to be
            // recursive.
            if (!inUse.contains(url))
                startOutgoing(url);
        }
    }
    // As the bus: only a server watches its links; a server sends keep-alives to servers alone.
    if (m_localPeer.peerType != Wm::PeerType::server)
        return;
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->getState() == WmTransactionTransport::ReadyForStreaming
            && transport->remotePeer().peerType == Wm::PeerType::server
            && transport->isHttpKeepAliveTimeout())
        {
            // Only marks the link. The queued event has at_stateChanged close it later, outside
            // the lock, so m_connections stays unchanged during this loop.
            transport->setState(WmTransactionTransport::Error);
        }
    }
}

} // namespace test

namespace ec2 {

bool WmTransactionTransportProbe::isMutexFree(WmTransactionTransport* transport)
{
    // Tries without waiting, so the answer describes just the moment of the call.
    if (!transport->m_mutex.tryLock())
        return false;
    transport->m_mutex.unlock();
    return true;
}

QByteArray WmTransactionTransportProbe::nextLinkProof(WmTransactionTransport* transport,
    const zr_http::HttpHeaders& covered, const QByteArray& body)
{
    QMutexLocker lock(&transport->m_mutex);
    // Signs with the transport's own m_sendMac and takes a counter from it, so this is not a
    // passive look: the transport's later proofs go on from the changed state. The transport's
    // mutex guards that state.
    return transport->m_sendMac.sign(transport->m_sendMac.takeCounter(), WmTransactionTransport::coveredNames(covered),
        covered, body);
}

} // namespace ec2
