// WmTransactionMessageBus: the peer URLs it connects to, the connections it adopts from the
// listener as their connection host, and the lookups of its transports.
#include "transaction_message_bus.h"

#include "base/settings.h"
#include "database/db_manager.h"

#include "common/http/wm_stream_socket.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <utility>

namespace ec2 {

// Makes the key under which a peer URL is held in m_remoteUrls: the URL with three query items
// about this server's identity appended to whatever query it already has. Adding and removing a
// peer both go through here, so a removal finds its entry only while the module reports the same
// three values as at the add. The common module must exist, since its pointer is used unchecked.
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

// An empty address gives an empty QUrl instead of a URL with a scheme and port but no host, so a
// reader can test the result with isEmpty().
QUrl addressUrl(const WmSocketAddress& address, bool tls)
{
    QUrl url;
    if (address.address.isEmpty())
        return url;
    url.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(address.address);
    url.setPort(address.port);
    return url;
}

// An accepted transport was never dialled, so its URL is put together from the accepted socket
// address and whether TLS was used; an outgoing one already has the URL it dialled.
QUrl linkUrl(const WmTransactionTransport* transport)
{
    return transport->isIncoming() ? addressUrl(transport->acceptedFrom(), transport->acceptedOverTls())
                                   : transport->remoteAddr();
}

// The host and port pair that is compared with a transport's remoteSocketAddr(). A URL that names
// no port yields 65535, so host "a" without a port gives ("a", 65535) and does not match ("a",
// 80). Hosts are compared as text, with no name lookup.
QPair<QString, quint16> getUrlAddr(const QUrl& url)
{
    return qMakePair(url.host(QUrl::FullyDecoded), quint16(url.port(65535)));
}

// Only records the URL and asks for a run of the periodic work; no connection is opened in this
// call. A URL whose key is already present changes nothing, so its link status and discovered peer
// survive a repeated add.
void WmTransactionMessageBus::addConnectionToPeer(const QUrl& url)
{
    const QUrl key = addCurrentPeerInfo(url);
    QMutexLocker lock(&m_mutex);
    if (m_remoteUrls.contains(key))
        return;
    RemoteUrlConnectInfo info;
    // The link status feeds the connection report, so it gets the URL without its password; the
    // map key keeps the password.
    info.link = WmPeerLinkStatus(QUrl(url.toString(QUrl::RemovePassword)));
    m_remoteUrls.insert(key, info);
    WM_LOG(WmLog::TransactionChannel, WmLog::Info, QStringLiteral("WmTransactionMessageBus: peer %1 added")
        .arg(WmUrlHelper::toLogString(url)));
    // Queued, so the work runs from the event loop of the bus's own thread and not inside this
    // call, which still holds the mutex.
    QMetaObject::invokeMethod(this, &WmTransactionMessageBus::doPeriodicTasks, Qt::QueuedConnection);
}

// Drops the URL and then closes the established transports that share its host and port, whatever
// their path or query. An attempt still connecting is left alone; when it ends, noteAttemptEnded
// finds its URL gone and records nothing.
void WmTransactionMessageBus::removeConnectionFromPeer(const QUrl& url)
{
    const QUrl key = addCurrentPeerInfo(url);
    QMutexLocker lock(&m_mutex);
    m_remoteUrls.remove(key);
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->remoteSocketAddr() == getUrlAddr(key))
        {
            WM_LOG(WmLog::TransactionChannel, WmLog::Info, QStringLiteral("Disconnected from peer %1: it was removed")
                .arg(WmUrlHelper::toLogString(key)));
            // at_stateChanged is connected queued, so it runs after this loop and cannot take a
            // transport out of m_connections while the loop walks it.
            transport->setState(WmTransactionTransport::Error);
        }
    }
}

// Returns the map keys, which carry the query items added by addCurrentPeerInfo and so differ from
// the URLs given to addConnectionToPeer.
QList<QUrl> WmTransactionMessageBus::peerUrls() const
{
    QMutexLocker lock(&m_mutex);
    return m_remoteUrls.keys();
}

// Compares by host and port over connecting and established transports alike. It takes no lock
// itself, so the caller must hold m_mutex.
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

// Remembers which peer answered at a dialled URL and restarts the clock that noteAttemptEnded
// checks before it forgets that peer. A transport without an entry in m_outgoingUrls looks up an
// empty URL, which equals no key made by addCurrentPeerInfo, and is ignored.
void WmTransactionMessageBus::at_peerIdDiscovered(WmTransactionTransport* transport, const WmUuid& id)
{
    QMutexLocker lock(&m_mutex);
    // By the transport, not by the URL it names: its URL went through an encoding round
    // trip and no longer compares equal to the key. (Queued before the transport's
    // closing, so it is still known here; only its address is used.)
    auto it = m_remoteUrls.find(m_outgoingUrls.value(transport));
    if (it == m_remoteUrls.end())
        return;
    it->discoveredAt.restart();
    it->discoveredPeer = id;
}

void WmTransactionMessageBus::connectTransportSignals(WmTransactionTransport* transport, bool originating)
{
    // A queued signal may arrive after its transport was deleted (a late state event can
    // find it closed and queue its deletion first); the guard then reads null, where the
    // bare pointer could name a new transport made at the same address.
    const QPointer<WmTransactionTransport> guard(transport);
    connect(transport, &WmTransactionTransport::stateChanged, this,
        [this, guard](WmTransactionTransport::State)
        {
            if (guard)
                at_stateChanged(guard);
        },
        Qt::QueuedConnection);
    connect(transport, &WmTransactionTransport::gotTransaction, this,
        [this, guard](Wm::SerializationFormat format, QByteArray data, WmTransactionTransportHeader header)
        {
            if (guard)
                at_gotTransaction(guard, format, data, header);
        },
        Qt::QueuedConnection);
    // For an accepted transport the slot runs directly, in the emitting thread and before the emit
    // returns; for a dialled one it is queued to the bus's thread.
    connect(transport, &WmTransactionTransport::remotePeerUnauthorized, this,
        &WmTransactionMessageBus::emitRemotePeerUnauthorized, originating ? Qt::QueuedConnection : Qt::DirectConnection);
    if (originating)
    {
        connect(transport, &WmTransactionTransport::peerIdDiscovered, this,
            [this, guard](const QUrl&, const WmUuid& id)
            {
                if (guard)
                    at_peerIdDiscovered(guard, id);
            },
            Qt::QueuedConnection);
    }
}

// Wraps an accepted socket in a transport and parks it among the connecting ones, where
// moveConnectionToReadyForStreaming later finds it by its guid. On false no transport was made and
// beforeDestroyCallback is dropped without being called.
bool WmTransactionMessageBus::gotConnectionFromRemotePeer(const WmUuid& connectionGuid,
    std::shared_ptr<WmStreamSocket> socket, ConnectionType::Type connectionType, const ApiPeerData& remotePeer,
    qint64 remoteSystemIdentityTime, const zr_http::Request& request, const QByteArray& contentEncoding,
    const WmUuid& principalId, const QByteArray& linkSecret, std::function<void()> beforeDestroyCallback)
{
    if (!WmDbManager::instance())
    {
        qWarning() << "This peer connected to remote Server. Ignoring incoming connection";
        return false;
    }
    if (m_restartPending)
        return false;
    auto* transport = new WmTransactionTransport(connectionGuid, m_localPeer, remotePeer, std::move(socket),
        connectionType, request, contentEncoding, linkSecret);
    transport->setRemoteIdentityTime(remoteSystemIdentityTime);
    transport->setBeforeDestroyCallback(std::move(beforeDestroyCallback));
    transport->setRemotePrincipal(principalId);
    // Connected before the transport moves to its thread and before others can find it, so its
    // first signals already have their slots.
    connectTransportSignals(transport, /*originating*/ false);
    QMutexLocker lock(&m_mutex);
    // A QObject can only be pushed to another thread from the one it lives in, which is this one,
    // as the transport was created here.
    transport->moveToThread(&m_thread);
    m_connectingConnections.append(transport);
    m_principals.insert(transport, principalId);
    return true;
}

// Looks among the connecting transports only, so false means that the guid is unknown or its
// transport has already left that list. What follows from the Connected state is done later, in
// the queued at_stateChanged.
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

// Attaches a second socket, for incoming transactions, to an established connection. An unknown
// guid or a principal the transport does not accept leaves that connection unchanged, and the
// caller gets no result to tell these cases apart.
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
    if (transport && transport->isAcceptedPrincipal(principalId))
        transport->setIncomingTransactionChannelSocket(std::move(socket), request, requestBytes);
}

// Gives one posted body to the established connection it names. The result accepted means only
// that the transport took the body: gotTransaction reaches the bus through a queued connection, so
// handling may still lie ahead.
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
    // A large body is decoded before the bus mutex is taken: the senders and the other
    // connections' POSTs do not wait for it.
    const WmTransactionTransport::PostedBody post = WmTransactionTransport::decodePost(request.headers, body);
    // The transport is looked up after the decoding, not before, because it could be removed while
    // the mutex is free.
    QMutexLocker lock(&m_mutex);
    WmTransactionTransport* transport = findByGuid(connectionGuid, false);
    if (!transport)
        return PostResult::unknownConnection;
    if (!transport->isAcceptedPrincipal(principalId))
        return PostResult::forbidden;
    transport->receivedPost(post);
    return PostResult::accepted;
}

void WmTransactionMessageBus::waitForNewTransactionsReady(const WmUuid& connectionGuid)
{
    // Locked by hand because the unlock may have to happen inside the transport's callback, which
    // a scoped locker would not know of.
    m_mutex.lock();
    WmTransactionTransport* transport = findByGuid(connectionGuid, true);
    if (!transport)
    {
        m_mutex.unlock();
        return;
    }
    // The transport releases the bus mutex before it blocks: the receiving thread never
    // waits while holding it.
    bool unlocked = false;
    transport->waitForNewTransactionsReady([this, &unlocked]() { unlocked = true; m_mutex.unlock(); });
    // Exactly one unlock must happen. If the transport blocks, its callback sets the flag and
    // unlocks, and this one is skipped; if it returns without the callback, the flag is still
    // false and the mutex is released here.
    if (!unlocked)
        m_mutex.unlock();
}

// Only established connections are searched; a failure reported for a guid that is still
// connecting has no effect.
void WmTransactionMessageBus::connectionFailure(const WmUuid& connectionGuid, bool closedByPeer)
{
    QMutexLocker lock(&m_mutex);
    if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
        transport->connectionFailure(closedByPeer);
}

// Starts the closing of every link but removes no transport from the containers itself.
void WmTransactionMessageBus::dropConnections()
{
    QMutexLocker lock(&m_mutex);
    // Both maps are emptied before the transports are closed, so noteAttemptEnded finds no URL for
    // them and the normal stop is not recorded as a failed attempt.
    m_remoteUrls.clear();
    m_outgoingUrls.clear();
    for (WmTransactionTransport* transport: m_connections)
    {
        // The normal end of every link at stop: nothing for the operator.
        WM_LOG(WmLog::TransactionChannel, WmLog::Debug, QStringLiteral("Disconnected from peer %1")
            .arg(WmUrlHelper::toLogString(transport->remoteAddr())));
        transport->setState(WmTransactionTransport::Error);
    }
    for (WmTransactionTransport* transport: m_connectingConnections)
        transport->setState(WmTransactionTransport::Error);
}

// Peers count only once their link streams; clients and servers still in an earlier state are left
// out. It takes no lock, so the caller must hold m_mutex.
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

// Builds the report in four steps: current transports, peer URLs without a transport, stalled
// peers without a transport, and refused incoming connections. The helpers skip what an earlier
// step already listed, and they rely on the mutex taken here.
QList<WmTransportConnectionInfo> WmTransactionMessageBus::connectionsInfo() const
{
    QMutexLocker lock(&m_mutex);
    QList<WmTransportConnectionInfo> result;
    for (WmTransactionTransport* transport: m_connections.values() + m_connectingConnections)
    {
        WmTransportConnectionInfo info;
        info.isIncoming = transport->isIncoming();
        // A connection the peer opened says where it comes from.
        info.url = linkUrl(transport);
        info.remotePeerId = transport->remotePeer().id;
        info.state = transport->getState();
        // While a peer URL's next attempt runs, its entry keeps the reason of the last one.
        const auto url = m_remoteUrls.constFind(m_outgoingUrls.value(transport));
        if (url != m_remoteUrls.cend() && info.state != WmTransactionTransport::ReadyForStreaming)
        {
            info.failure = url->link.lastFailure();
            // Before the peer answers, the attempt knows no id: the last attempt's still holds.
            if (info.remotePeerId.isNull())
                info.remotePeerId = url->discoveredPeer;
        }
        // A link remade after its predecessors stalled streams no more than they did.
        if (const WmPeerLinkStalls::Entry* stall = m_linkStalls.find(info.remotePeerId))
        {
            // The stall replaces a failure copied from the URL entry above. The lookup uses the id
            // just filled in: an attempt with a null id whose URL last led to peer P shows P's
            // stall.
            info.failure = WmPeerLinkStalls::reported(*stall);
            if (info.state == WmTransactionTransport::ReadyForStreaming)
                info.kind = WmTransportConnectionInfo::Kind::stalledLink;
        }
        result.append(info);
    }
    appendPeerUrlsInfo(&result);
    appendStalledPeersInfo(&result);
    for (const WmIncomingRefusal& refusal: incomingRefusals().entries())
    {
        WmTransportConnectionInfo info;
        info.kind = WmTransportConnectionInfo::Kind::refusedIncoming;
        info.isIncoming = true;
        info.url = addressUrl(refusal.address);
        info.remotePeerId = refusal.peerId;
        info.failure = refusal.failure;
        result.append(info);
    }
    return result;
}

void WmTransactionMessageBus::appendPeerUrlsInfo(QList<WmTransportConnectionInfo>* result) const
{
    // These URLs have a transport, which connectionsInfo has already listed with the URL's last
    // failure; listing them again would show one link twice.
    const QList<QUrl> withTransport = m_outgoingUrls.values();
    for (auto it = m_remoteUrls.cbegin(); it != m_remoteUrls.cend(); ++it)
    {
        if (withTransport.contains(it.key()))
            continue;
        WmTransportConnectionInfo info;
        info.url = it->link.url();
        info.remotePeerId = it->discoveredPeer;
        const WmTransactionTransport* carrier = m_connections.value(it->discoveredPeer);
        // The null check keeps a URL whose peer was never discovered from matching a connection
        // filed under a null id.
        if (!it->discoveredPeer.isNull() && carrier
            && carrier->getState() == WmTransactionTransport::ReadyForStreaming)
        {
            info.kind = WmTransportConnectionInfo::Kind::connectedByPeer;
            result->append(info);
            continue;
        }
        // The last assignment wins: a pending restart is reported before read-only mode, and
        // either hides the last attempt's failure.
        info.kind = WmTransportConnectionInfo::Kind::notConnected;
        info.failure = it->link.lastFailure();
        // What keeps this server from trying at all comes before what the last attempt met.
        if (m_restartPending)
            info.failure = WmPeerLinkFailure{WmPeerLinkFailure::Kind::restartPending, QString()};
        else if (Settings::instance() && Settings::instance()->dbReadOnly())
            info.failure = WmPeerLinkFailure{WmPeerLinkFailure::Kind::readOnly, QString()};
        result->append(info);
    }
}

void WmTransactionMessageBus::appendStalledPeersInfo(QList<WmTransportConnectionInfo>* result) const
{
    for (const WmPeerLinkStalls::Entry& stall: m_linkStalls.entries())
    {
        // m_connections is keyed by peer id, but the connecting transports are a plain list and
        // must be scanned. A peer found in either was already reported with its stall.
        const bool connecting = std::any_of(m_connectingConnections.cbegin(), m_connectingConnections.cend(),
            [&stall](const WmTransactionTransport* transport) { return transport->remotePeer().id == stall.peerId; });
        if (m_connections.contains(stall.peerId) || connecting)
            continue;
        WmTransportConnectionInfo info;
        info.kind = WmTransportConnectionInfo::Kind::endedLink;
        info.isIncoming = stall.isIncoming;
        info.url = stall.url;
        info.remotePeerId = stall.peerId;
        info.failure = WmPeerLinkStalls::reported(stall);
        result->append(info);
    }
}

// Updates the peer URL behind a finished attempt. Accepted transports have no entry in
// m_outgoingUrls and return at once.
void WmTransactionMessageBus::noteAttemptEnded(WmTransactionTransport* transport)
{
    const auto url = m_outgoingUrls.constFind(transport);
    if (url == m_outgoingUrls.cend())
        return;
    // Found before the erase, because erasing invalidates the iterator that holds the URL.
    const auto info = m_remoteUrls.find(*url);
    m_outgoingUrls.erase(url);
    if (info == m_remoteUrls.end())
        return; // the URL was removed meanwhile
    const WmPeerLinkFailure failure = transport->linkFailure();
    // An attempt that ended without a proved answer naming the peer (a refusal proves
    // nothing) says nothing new of who is there: a refusal because the link exists the
    // other way keeps the peer last proved there for another trust period (the URL is not
    // dialled again meanwhile); any other outcome forgets it once its trust has run out.
    if (transport->remotePeer().id.isNull() && info->discoveredAt.elapsed() > kDiscoveredPeerTrustMs)
    {
        if (failure.kind == WmPeerLinkFailure::Kind::alreadyConnected)
            info->discoveredAt.restart();
        else
            info->discoveredPeer = WmUuid();
    }
    // The id from this attempt goes before the remembered one, which may just have been cleared,
    // so peerId can be null. If the peer refused as already connected, gave no id, and the URL
    // last led to P, the link counts as up only when P is a direct server peer; otherwise the
    // attempt is recorded as failed.
    const WmUuid peerId = transport->remotePeer().id.isNull() ? info->discoveredPeer : transport->remotePeer().id;
    // Refused because the link exists the other way: it works.
    if (failure.kind == WmPeerLinkFailure::Kind::alreadyConnected && !peerId.isNull() && isDirectServerPeer(peerId))
        info->link.linkUp(peerId);
    else
        info->link.attemptFailed(failure, peerId);
}

// Marks every URL that leads to this server, not just the dialled one: with two URLs discovered as
// peer P, a link over either sets both up. For an accepted transport the own URL is empty, so only
// the discovered peer can match.
void WmTransactionMessageBus::noteLinkUp(WmTransactionTransport* transport)
{
    if (transport->remotePeer().peerType != Wm::PeerType::server)
        return;
    const WmUuid peerId = transport->remotePeer().id;
    const QUrl own = m_outgoingUrls.value(transport);
    for (auto it = m_remoteUrls.begin(); it != m_remoteUrls.end(); ++it)
    {
        if (it.key() == own || it->discoveredPeer == peerId)
            it->link.linkUp(peerId);
    }
}

// Takes no lock; the pointer it returns is good only while the caller keeps holding m_mutex.
// Established transports are searched before connecting ones.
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

// Compares pointer values and never dereferences the argument, so it can be asked about a
// transport that may already be deleted.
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

} // namespace ec2
