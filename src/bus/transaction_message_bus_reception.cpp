// WmTransactionMessageBus: one received transaction, from its decoding to the receive rules
// of a server connection and of a client connection, and its application to the database.
// The rules are templates over the record type, instantiated here only.
#include "transaction_message_bus.h"

#include "database/db_manager.h"
#include "database/transaction_log.h"
#include "connection/ec_connection_notification_manager.h"
#include "time/time_synchronization_manager.h"
#include "peer_trust.h"
#include "transaction_dispatch.h"
#include "transaction_message_bus_internal.h"

#include "common/api/api_full_info_data.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <type_traits>

namespace ec2 {

namespace {

QString printTransaction(const char* message, const WmAbstractTransaction& tran,
    const WmTransactionTransportHeader& header, WmTransactionTransport* transport)
{
    return QStringLiteral("%1 %2 %3 gotVia=%4").arg(QLatin1String(message), tran.toString(), header.toString(),
        transport->remotePeer().id.toString());
}

// Record types that only queries carry have no notification.
template<class Tran, class = void>
struct CanNotify: std::false_type {};
template<class Tran>
struct CanNotify<Tran, std::void_t<decltype(
    std::declval<ECConnectionNotificationManager&>().triggerNotification(std::declval<const Tran&>()))>>:
    std::true_type {};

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

} // namespace

using detail::debugEnabled;
using detail::logDebug;
using detail::view;

void WmTransactionMessageBus::at_gotTransaction(WmTransactionTransport* transport, Wm::SerializationFormat format,
    const QByteArray& data, const WmTransactionTransportHeader& header)
{
    m_received.push_back({transport, format, data, header});
    if (m_received.size() == 1)
        QMetaObject::invokeMethod(this, [this]() { processReceived(); }, Qt::QueuedConnection);
}

void WmTransactionMessageBus::processReceived()
{
    QMutexLocker lock(&m_mutex);
    if (m_receivedBatch)
        return; // a drain is running further up this thread's stack and takes these too
    WmDbManager* const db = WmDbManager::instance();
    WmReceivedBatch batch(db);
    if (db && m_localPeer.peerType == Wm::PeerType::server)
        m_receivedBatch = &batch;
    while (!m_received.empty())
    {
        const ReceivedTransaction item = std::move(m_received.front());
        m_received.pop_front();
        handleReceived(item.transport, item.format, item.data, item.header);
        if (batch.isFull())
            commitReceivedBatch();
    }
    commitReceivedBatch();
    m_receivedBatch = nullptr;
}

void WmTransactionMessageBus::commitReceivedBatch()
{
    if (m_receivedBatch)
        m_receivedBatch->commit();
}

void WmTransactionMessageBus::handleReceived(WmTransactionTransport* transport, Wm::SerializationFormat format,
    const QByteArray& data, const WmTransactionTransportHeader& header)
{
    if (!isKnown(transport))
    {
        if (debugEnabled())
            logDebug(QStringLiteral("Ignoring transaction with seq %1 from unknown peer").arg(header.sequence));
        return;
    }
    if (transport->getState() != WmTransactionTransport::ReadyForStreaming)
    {
        if (debugEnabled())
        {
            logDebug(QStringLiteral("Ignoring incoming transaction because of state %1. ttHeader=%2 received from=%3")
                .arg(int(transport->getState())).arg(header.toString(), transport->remotePeer().id.toString()));
        }
        transport->transactionProcessed();
        return;
    }
    if (isClientLink(transport) && handOverClientChange(transport, format, data))
        return;
    bool processedNow = true;
    const auto receive = [this, transport, &header, &processedNow](const auto& tran)
        {
            processedNow = gotTransaction(tran, transport, header);
        };
    if (!handleTransaction(format, data, receive, FastFunctionType()))
        transport->setState(WmTransactionTransport::Error);
    // Noted once handled: however long applying a part took, the peer is not silent meanwhile.
    if (header.flags.testFlag(Wm::ProxyToClientsOnly))
        noteSyncProgress(transport);
    // A client's change counts as unprocessed until it ran: its connection reads no
    // further than the flow control allows meanwhile.
    if (processedNow)
        transport->transactionProcessed();
}

template<class T>
bool WmTransactionMessageBus::joinsBatch(const WmTransaction<T>& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header) const
{
    if constexpr (IsProtocolRecord<T>::value)
    {
        return false;
    }
    else
    {
        if constexpr (std::is_same_v<T, ApiIdData>)
        {
            if (tran.command == ApiCommand::forcePrimaryTimeServer)
                return false;
        }
        return m_receivedBatch && !tran.persistentInfo.isNull() && isServerLink(transport)
            && (header.dstPeers.isEmpty() || header.dstPeers.contains(m_localPeer.id));
    }
}

template<class T>
bool WmTransactionMessageBus::gotTransaction(const WmTransaction<T>& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    QMutexLocker lock(&m_mutex);
    // What cannot join the batch of received changes comes after them.
    if (!joinsBatch(tran, transport, header))
        commitReceivedBatch();
    if (isClientLink(transport))
        return gotClientTransaction(tran, transport);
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
    updateLastActivity(transport, header);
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
        if (!onGotServerRuntimeInfo(tran, transport, header))
            return true;
        if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
            manager->peerRuntimeInfoReceived(tran.params);
        if (m_handler)
            m_handler->triggerNotification(tran);
        proxyTransaction(view(tran), header);
    }
    else if constexpr (std::is_same_v<T, ApiUpdateSequenceData>)
    {
        WmTransaction<ApiUpdateSequenceData> markers = tran;
        keepOwnSequences(&markers.params);
        updatePersistentMarker(markers);
        proxyTransaction(view(markers), header);
    }
    else if constexpr (std::is_same_v<T, ApiPeerSystemTimeData>)
    {
        if (fromServer && !speaksFor(transport, tran.params.peerID))
        {
            // Every server sends its time again and again, and at a join one may come
            // through a peer before the announcement that its server is alive behind that
            // peer: no warning.
            dropReceived(transport, tran.command, QStringLiteral("it names a peer not reached through it"),
                WmLog::Info);
            return true;
        }
        if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
            manager->peerSystemTimeReceived(tran);
        proxyTransaction(view(tran), header);
    }
    else if constexpr (std::is_same_v<T, ApiDatabaseDumpData>)
    {
        onGotRestoreNotice(tran, transport, header);
    }
    else if constexpr (std::is_same_v<T, ApiPeerSystemTimeDataList>)
    {
        WmTransaction<ApiPeerSystemTimeDataList> times = tran;
        if (fromServer)
        {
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
            commitReceivedBatch();
            // Set aside as a superseded change is: its sequence counts as seen here and
            // further on, so that nothing waits for it.
            proxyFillerTransaction(tran, header);
            return true;
        }
        applyGeneral(tran, transport, header);
    }
    return true;
}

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
            if constexpr (!IsProtocolRecord<T>::value)
                return !runClientChange(tran, transport);
            break;
        case ClientCommandRule::dropped:
            break;
    }
    dropReceived(transport, tran.command, QStringLiteral("only servers send it"));
    return true;
}

void WmTransactionMessageBus::onGotRestoreNotice(const WmTransaction<ApiDatabaseDumpData>& tran,
    WmTransactionTransport* transport, const WmTransactionTransportHeader& header)
{
    // Only the server that restored says so, itself, over its own direct link (whose peer
    // proved who it is at the handshake: its answer, or its login by its key or by the
    // administrator's credentials every server falls back to), and only a server of the
    // system counts: a notice passed on by another, or from a made-up server, would close
    // the gate on nobody's data. A peer that misses the notice takes the restored data when
    // it meets the restored server.
    const WmUuid origin = tran.peerID;
    if (origin != transport->remotePeer().id || !isServerLink(transport))
    {
        logDebug(QStringLiteral("Ignored the restore notice of %1 from peer %2: it counts only from that server "
            "itself").arg(origin.toString(), transport->remotePeer().id.toString()));
        return;
    }
    if (!isStoredServer(origin))
    {
        dropReceived(transport, tran.command, QStringLiteral("it names no server of this system"));
        return;
    }
    if (tran.persistentInfo.isNull() || !acceptsStamp(tran, transport))
        return;
    // A restore this server has taken already (its restore time is at or after it) is old news.
    if (tran.persistentInfo.timestamp <= WmCommonModule::instance()->systemIdentityTime())
        return;
    WmDbManager* db = WmDbManager::instance();
    if (db && db->changeGate().isOpen())
    {
        const int boundSec = int(m_restoreGateTimeoutMs.load() / 1000);
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral(
            "Server %1 restored its database: changes are refused until this server has taken the restored data, "
            "at most %2 s").arg(origin.toString()).arg(boundSec));
        db->changeGate().closeFor(QStringLiteral("a peer's database was restored; the server restarts to take the "
            "restored data when it meets that peer: try again after it"),
            std::chrono::milliseconds(m_restoreGateTimeoutMs.load()),
            QStringLiteral("the restored data of server %1 did not arrive within %2 s of its restore notice")
                .arg(origin.toString()).arg(boundSec));
    }
    // Clients hear of it (they reload); servers only from the restored server itself.
    WmTransactionTransportHeader toClients = header;
    toClients.flags |= Wm::ProxyToClientsOnly;
    proxyTransaction(view(tran), toClients);
}

bool WmTransactionMessageBus::isStoredServer(const WmUuid& peerId) const
{
    WmDbManager* db = WmDbManager::instance();
    ApiStreamHubDataList servers;
    return db && db->isInitialized() && db->readServer(peerId, servers) == ErrorCode::ok && !servers.empty();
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
    own.params.persistentState.clear();
    own.params.runtimeState.clear();
    onGotServerAliveInfo(own, transport, clientHeader(transport));
}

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
    if (!onGotServerRuntimeInfo(own, transport, header))
        return;
    if (m_handler)
        m_handler->triggerNotification(own);
    proxyTransaction(view(own), header);
}

template<class T>
WmClientChangeRunner::Applied<T> WmTransactionMessageBus::clientChangeApplied()
{
    return [this](const WmTransaction<T>& change)
        {
            notify(handler(), change);
            if constexpr (std::is_same_v<T, ApiIdData>)
            {
                if (change.command != ApiCommand::forcePrimaryTimeServer)
                    return;
                if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
                    manager->primaryTimeServerChanged(change);
            }
        };
}

template<class T>
bool WmTransactionMessageBus::runClientChange(const WmTransaction<T>& tran, WmTransactionTransport* transport)
{
    const WmUuid connectionGuid = transport->connectionGuid();
    const auto done = [this, connectionGuid]()
        {
            QMetaObject::invokeMethod(this, [this, connectionGuid]() { clientChangeDone(connectionGuid, WmUuid()); },
                Qt::QueuedConnection);
        };
    return m_clientChanges->run<T>(tran, clientSession(transport), transport->remotePeer().id,
        clientChangeApplied<T>(), done);
}

bool WmTransactionMessageBus::handOverClientChange(WmTransactionTransport* transport, Wm::SerializationFormat format,
    const QByteArray& data)
{
    WmAbstractTransaction envelope;
    if (readEnvelope(format, data, &envelope))
    {
        // What is not a change, or not yet taken, meets the rules here.
        if (!transport->isReadSync(envelope.command) || clientCommandRule(envelope.command) != ClientCommandRule::change)
            return false;
    }
    else if (format != Wm::SerializationFormat::json || !transport->isReadSync(ApiCommand::NotDefined))
    {
        return false;   // an envelope that does not decode ends the connection there
    }
    // Nothing received before it waits for it.
    commitReceivedBatch();
    const WmAuthSession session = clientSession(transport);
    m_heldClientChanges[session.userId].push_back(
        {transport->connectionGuid(), transport->remotePeer().id, session, format, data});
    passHeldClientChanges(session.userId);
    return true;
}

void WmTransactionMessageBus::passHeldClientChanges(const WmUuid& userId)
{
    const auto held = m_heldClientChanges.find(userId);
    if (held == m_heldClientChanges.end())
        return;
    while (!held->empty() && m_clientChanges->hasRoom(userId))
    {
        HeldClientChange change = std::move(held->front());
        held->pop_front();
        const WmUuid connectionGuid = change.connectionGuid;
        const bool queued = m_clientChanges->post(userId, change.clientId,
            [this, change = std::move(change)](const WmClientChangeRunner::Done& turnOver)
            {
                const WmUuid& guid = change.connectionGuid;
                // Its connection counts it as processed once it was answered.
                const WmClientChangeRunner::Done answered = [this, guid, userId = change.session.userId, turnOver]()
                    {
                        QMetaObject::invokeMethod(this, [this, guid, userId]() { clientChangeDone(guid, userId); },
                            Qt::QueuedConnection);
                        turnOver();
                    };
                bool handed = false;
                const auto run = [&](const auto& tran)
                    {
                        handed = true;
                        runHandedOver(tran, change.session, change.clientId, guid, answered);
                    };
                if (!handleTransaction(change.format, change.data, run, FastFunctionType()))
                {
                    QMetaObject::invokeMethod(this, [this, guid]() { clientChangeUndecodable(guid); },
                        Qt::QueuedConnection);
                }
                if (!handed)
                    answered();
            });
        // Refused only once the runner stops: done with.
        if (!queued)
        {
            if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
                transport->transactionProcessed();
        }
    }
    if (held->empty())
        m_heldClientChanges.erase(held);
}

template<class T>
void WmTransactionMessageBus::runHandedOver(const WmTransaction<T>& tran, const WmAuthSession& session,
    const WmUuid& clientId, const WmUuid& connectionGuid, const WmClientChangeRunner::Done& answered)
{
    if constexpr (!IsProtocolRecord<T>::value)
    {
        if (clientCommandRule(tran.command) == ClientCommandRule::change)
        {
            WmClientChangeRunner::runNow<T>(tran, session, clientId, clientChangeApplied<T>(), answered);
            return;
        }
    }
    // A JSON transaction that turned out to be no change: the bus's rules take it, in its
    // thread (its connection counts it as processed once it is handed there).
    QMetaObject::invokeMethod(this,
        [this, tran, connectionGuid]()
        {
            QMutexLocker lock(&m_mutex);
            if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
                gotClientTransaction(tran, transport);
        },
        Qt::QueuedConnection);
    answered();
}

void WmTransactionMessageBus::clientChangeUndecodable(const WmUuid& connectionGuid)
{
    QMutexLocker lock(&m_mutex);
    if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
        transport->setState(WmTransactionTransport::Error);
}

void WmTransactionMessageBus::dropHeldClientChanges(WmTransactionTransport* transport)
{
    if (!isClientLink(transport))
        return;
    const WmUuid connectionGuid = transport->connectionGuid();
    const WmUuid userId = m_principals.value(transport);
    const auto held = m_heldClientChanges.find(userId);
    if (held == m_heldClientChanges.end())
        return;
    const auto ofConnection = [&](const HeldClientChange& change) { return change.connectionGuid == connectionGuid; };
    const auto dropped = std::count_if(held->begin(), held->end(), ofConnection);
    if (dropped == 0)
        return;
    held->erase(std::remove_if(held->begin(), held->end(), ofConnection), held->end());
    if (held->empty())
        m_heldClientChanges.erase(held);
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
        "Dropped %1 changes from client peer %2: its connection ended while they waited for their user's turn")
        .arg(dropped).arg(transport->remotePeer().id.toString()));
}

void WmTransactionMessageBus::clientChangeDone(const WmUuid& connectionGuid, const WmUuid& userId)
{
    QMutexLocker lock(&m_mutex);
    if (WmTransactionTransport* transport = findByGuid(connectionGuid, false))
        transport->transactionProcessed();
    // The user's changes that waited may go now, in their order.
    passHeldClientChanges(userId);
}

template<class T>
void WmTransactionMessageBus::applyGeneral(const WmTransaction<T>& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    WmDbManager* db = WmDbManager::instance();
    if (!tran.persistentInfo.isNull() && db)
    {
        if (applyInBatch(tran, transport, header))
            return;
        commitReceivedBatch();
        const QByteArray bytes = m_ubjsonTranSerializer->serializedTransaction(tran);
        const ErrorCode result = db->executeTransaction(tran, bytes);
        if (result == ErrorCode::containsBecauseTimestamp)
        {
            proxyFillerTransaction(tran, header);
            return;
        }
        if (result == ErrorCode::containsBecauseSequence)
            return;
        if (result == ErrorCode::dbError)
        {
            // This database failed, which may pass: the sync after the reconnection offers it again.
            WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
                "Can't handle transaction %1: %2. Reopening connection...")
                .arg(ApiCommand::toString(tran.command), toString(result)));
            transport->setState(WmTransactionTransport::Error);
            return;
        }
        if (result != ErrorCode::ok)
        {
            setAside(tran, header, result);
            if (result == ErrorCode::forbidden)
                proxyTransaction(view(tran), header); // the servers beyond hold what this one may not
            return;
        }
    }
    notify(m_handler, tran);
    if constexpr (std::is_same_v<T, ApiFullInfoData>)
        transport->m_writeSync = true;
    proxyTransaction(view(tran), header);
}

template<class T>
bool WmTransactionMessageBus::applyInBatch(const WmTransaction<T>& tran, WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header)
{
    WmDbManager* const db = WmDbManager::instance();
    WmTransactionLog* const log = WmTransactionLog::instance();
    // A read-only database refuses it inside the batch as it would alone (forbidden), and
    // the path of applyGeneral then sets it aside.
    if (!joinsBatch(tran, transport, header) || !log)
        return false;
    const ApiCommand::Value command = tran.command;
    // A failed commit is a failure of this database, as for a change applied alone.
    const auto onCommitFailure = [transport, command]()
        {
            WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
                "Can't handle transaction %1: %2. Reopening connection...")
                .arg(ApiCommand::toString(command), toString(ErrorCode::dbError)));
            transport->setState(WmTransactionTransport::Error);
        };
    const QByteArray bytes = m_ubjsonTranSerializer->serializedTransaction(tran);
    const ErrorCode result = m_receivedBatch->run(
        [db, &tran, &bytes]() { return db->executeTransactionNoLock(tran, bytes); },
        [this, tran, header]()
        {
            notify(m_handler, tran);
            proxyTransaction(view(tran), header);
        },
        onCommitFailure);
    if (result == ErrorCode::ok || result == ErrorCode::containsBecauseSequence)
        return true; // applied, or known already: nothing to do
    if (result != ErrorCode::containsBecauseTimestamp)
        return false; // applied alone it fails the same way, and is handled as it always was
    // Superseded: its sequence counts as seen here, and a filler passes that on.
    const WmTransaction<ApiUpdateSequenceData> filler = fillerFor(tran);
    return m_receivedBatch->run(
        [log, &tran]()
        {
            return log->updateSequenceNoLock(tran.peerID, tran.persistentInfo.dbID, tran.persistentInfo.sequence);
        },
        [this, filler, header]() { proxyTransaction(view(filler), header); },
        onCommitFailure) == ErrorCode::ok;
}

} // namespace ec2
