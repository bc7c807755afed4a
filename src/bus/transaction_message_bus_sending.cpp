// WmTransactionMessageBus: sending this peer's transactions, forwarding received ones to
// the other peers, and the fillers that stand for a change set aside.
#include "transaction_message_bus.h"

#include "database/transaction_log.h"
#include "transaction_message_bus_internal.h"

#include "common/log/wm_log.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>

namespace ec2 {

using detail::debugEnabled;
using detail::logDebug;
using detail::view;

// Both sendTransactionInternal and proxyTransaction send through here, so this is where the view a
// client gets is chosen. A server link or an administrator's link gets the transaction as it is.
// Another client gets the user view, built with the administrators' ids, which are null when they
// can't be read.
void WmTransactionMessageBus::sendThrough(const WmBusTransaction& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    if (!isClientLink(transport) || clientSession(transport).isAdmin)
        tran.sendThrough(transport, header);
    else
        tran.sendUserViewThrough(transport, header, administrators());
}

void WmTransactionMessageBus::sendTransactionImpl(const WmBusTransaction& tran, const QSet<WmUuid>& dstPeers)
{
    QMutexLocker lock(&m_mutex);
    if (m_connections.isEmpty())
        return;
    QSet<WmUuid> processed = connectedServerPeers();
    // This peer and its connected servers count as having processed the change, since they get it
    // directly. With A connected to B and C the set is {A, B, C}: when B passes the change on,
    // proxyTransaction finds C in it and skips C.
    processed.insert(m_localPeer.id);
    WmTransactionTransportHeader header(processed, dstPeers);
    header.fillSequence();
    sendTransactionInternal(tran, header);
}

// The first pass sends to the named destinations, or to all ready connections if none is named.
// Whatever is left in remaining goes to the second pass. With destinations {B, X} and connections
// B and C, B is served first, X remains, and C gets the transaction to pass on. A local
// transaction is never handed on this way.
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
    if (remaining.isEmpty() || tran.envelope().isLocal)
        return;
    // A destination is not directly reachable: the other servers pass it on.
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
    {
        if (!reached.contains(it.key()) && it.value()->isReadyToSend(command))
            sendThrough(tran, it.value(), header);
    }
}

void WmTransactionMessageBus::proxyTransaction(const WmBusTransaction& tran,
    const WmTransactionTransportHeader& header)
{
    if (m_localPeer.peerType != Wm::PeerType::server)
        return;
    const ApiCommand::Value command = tran.envelope().command;
    WmTransactionTransportHeader copy = header;
    copy.addHop();
    if (copy.flags.testFlag(Wm::ProxyToClientsOnly))
    {
        // The answer to a sync request replays the log with this flag. The replay then stops at
        // this server's own clients instead of travelling on to other servers, and the
        // destinations are replaced by the clients alive now.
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
        bool allProcessed = true;
        for (const WmUuid& id: copy.dstPeers)
            allProcessed = allProcessed && copy.processedPeers.contains(id);
        if (allProcessed)
            return;
    }
    // The outgoing copy lists the connected servers before the loop, so that they don't send to
    // one another. The loop must therefore test the received header: tested against the copy, each
    // connected server would be skipped.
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

WmTransaction<ApiUpdateSequenceData> WmTransactionMessageBus::fillerFor(const WmAbstractTransaction& tran)
{
    WmTransaction<ApiUpdateSequenceData> marker(ApiCommand::updatePersistentSequence);
    static_cast<WmAbstractTransaction&>(marker) = tran;
    // The assignment above copies the whole base part, the command of the original change
    // included, so the command is set again.
    marker.command = ApiCommand::updatePersistentSequence;
    marker.params.markers.push_back(ApiSyncMarkerRecord(tran.peerID, tran.persistentInfo.dbID,
        tran.persistentInfo.sequence));
    return marker;
}

// The log is moved past the change first, then the marker travels in its place. If change 7 of a
// peer is set aside, the marker records 7, and checkSequence later takes 8 as the next one instead
// of reporting a gap.
void WmTransactionMessageBus::proxyFillerTransaction(const WmAbstractTransaction& tran,
    const WmTransactionTransportHeader& header)
{
    const WmTransaction<ApiUpdateSequenceData> marker = fillerFor(tran);
    if (WmTransactionLog* log = WmTransactionLog::instance())
        log->updateSequence(marker.params);
    proxyTransaction(view(marker), header);
}

void WmTransactionMessageBus::setAside(const WmAbstractTransaction& tran, const WmTransactionTransportHeader& header,
    ErrorCode result)
{
    WM_LOG(WmLog::TransactionChannel, WmLog::Info, QStringLiteral("Set aside %1 (%2): %3")
        .arg(tran.toString(), toString(result), result == ErrorCode::forbidden
            ? QStringLiteral("this database is read-only") : QStringLiteral("every server refuses it alike")));
    if (result != ErrorCode::forbidden)
    {
        proxyFillerTransaction(tran, header);
        return;
    }
    // Seen here, so that nothing waits for it; the caller passes the change itself on.
    ApiUpdateSequenceData seen;
    seen.markers.push_back(ApiSyncMarkerRecord(tran.peerID, tran.persistentInfo.dbID, tran.persistentInfo.sequence));
    if (WmTransactionLog* log = WmTransactionLog::instance())
        log->updateSequence(seen);
}

} // namespace ec2
