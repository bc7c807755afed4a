// WmTransactionMessageBus: the sync of two servers' logs (request, answer, its time-out)
// and the initial data a client gets when its connection starts streaming.
#include "transaction_message_bus.h"

#include "database/db_manager.h"
#include "initial_data_parts.h"
#include "rest/rest_access_rights.h"
#include "time/time_synchronization_manager.h"
#include "transaction_dispatch.h"
#include "database/transaction_log.h"
#include "transaction_message_bus_internal.h"

#include "common/api/api_full_info_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_user_data.h"
#include "common/resource/wm_resource_pool.h"
#include "common/log/wm_log.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>

#include <algorithm>

namespace ec2 {

namespace {

// A mobile client shows no camera that streams a desktop client's screen. Without such a
// type every camera stays.
void removeDesktopCameras(WmDbManager* db, ApiCameraDataExList* cameras)
{
    ApiResourceTypeDataList types;
    if (db->doQuery(nullptr, types) != ErrorCode::ok)
    {
        qWarning() << "Can't read the resource types: desktop cameras are not told apart";
        return;
    }
    // The type is looked up by name because its id is known only from the database. A missing type
    // or a null id ends the function before anything is removed, so cameras with a null type id
    // are never taken for desktop cameras.
    const auto desktop = std::find_if(types.begin(), types.end(),
        [](const ApiResourceTypeData& type) { return type.name == WmResourceTypePool::desktopCameraTypeName; });
    if (desktop == types.end() || desktop->id.isNull())
        return;
    const WmUuid desktopTypeId = desktop->id;
    cameras->erase(std::remove_if(cameras->begin(), cameras->end(),
        [&desktopTypeId](const ApiCameraDataEx& camera) { return camera.typeId == desktopTypeId; }), cameras->end());
}

} // namespace

using detail::debugEnabled;
using detail::logDebug;

// Walks the clocks of running syncs and drops those whose connection is gone or whose sync has
// ended. The limit applies to the time since lastHeard, not to the whole sync: the clock restarts
// when the request is queued, when the answer begins and whenever progress is noted after that.
void WmTransactionMessageBus::checkSyncTimeouts()
{
    // A silent sync would hold every other sync of the bus: it ends its connection. A long
    // one that keeps coming is left alone, however long it takes.
    QMutexLocker lock(&m_mutex);
    for (auto it = m_syncClocks.begin(); it != m_syncClocks.end();)
    {
        WmTransactionTransport* transport = it.key();
        // The order of the two tests matters: the key is a plain pointer that may outlast its
        // connection, so it is looked up with isKnown before anything is read through it.
        if (!isKnown(transport) || !transport->m_syncInProgress)
        {
            it = m_syncClocks.erase(it);
            continue;
        }
        if (it->lastHeard.elapsed() > m_syncTimeoutMs)
        {
            qWarning() << "Sync with peer" << transport->remotePeer().id.toString()
                << (it->answerStarted ? "sent nothing more for" : "did not begin its answer within")
                << int(m_syncTimeoutMs) << "ms; closing the connection";
            transport->setState(WmTransactionTransport::Error);
            it = m_syncClocks.erase(it);
            continue;
        }
        ++it;
    }
}

// Counts only once the answer has begun. Other traffic on the connection before that must not
// extend the wait, or a peer that never answers the request could hold the sync open.
void WmTransactionMessageBus::noteSyncProgress(WmTransactionTransport* transport)
{
    QMutexLocker lock(&m_mutex);
    const auto clock = m_syncClocks.find(transport);
    if (clock != m_syncClocks.end() && clock->answerStarted)
        clock->lastHeard.restart();
}

// Both ends of the connection count as having processed what is sent with this header, so
// proxyTransaction on the receiving server would not send it back here.
WmTransactionTransportHeader WmTransactionMessageBus::initialHeader(WmTransactionTransport* transport) const
{
    return WmTransactionTransportHeader(QSet<WmUuid>{transport->remotePeer().id, m_localPeer.id});
}

// What is sent depends on both ends. A local peer that is not a server sends its runtime data
// alone; two servers exchange logs through a sync request; desktop, video wall and mobile clients
// get a snapshot from the database. A client of another kind gets nothing, and that is not an
// error. False means that a query or a send of the snapshot failed.
bool WmTransactionMessageBus::sendInitialData(WmTransactionTransport* transport)
{
    const WmTransactionTransport::QueuedAnswer answer(transport);
    const ApiPeerData remotePeer = transport->remotePeer();
    const WmTransactionTransportHeader header = initialHeader(transport);
    if (m_localPeer.peerType != Wm::PeerType::server)
    {
        // In the branches that send data directly, m_writeSync is set before the first send and
        // m_readSync after the last. Keep this order when adding a transaction: an early return on
        // failure must leave m_readSync unset.
        transport->m_writeSync = true;
        sendRuntimeInfo(transport, header, WmTranState());
        transport->m_readSync = true;
        return true;
    }
    if (remotePeer.peerType == Wm::PeerType::server)
    {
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
        if (db->doQuery(nullptr, fullInfo.params) != ErrorCode::ok)
        {
            qWarning() << "Can't execute query for sync with client peer!";
            return false;
        }
        // What the REST API would show this user: no credentials, no settings unless an administrator.
        if (!session.isAdmin)
        {
            // The administrators' ids are collected from the full user list before the set is
            // filtered, because hideSettings needs them to tell whose settings to treat
            // differently.
            const std::vector<WmUuid> administrators = administratorIds(fullInfo.params.users);
            hideCredentials(&fullInfo.params);
            hideSettings(&fullInfo.params, administrators);
        }
        transport->m_writeSync = true;
        sendRuntimeInfo(transport, header, WmTranState());
        // A system larger than one transaction to a client goes in several (initial_data_parts.h).
        const bool sent = sendInitialFullInfo(std::move(fullInfo), transport->peerReadsBytes(),
            remotePeer.dataFormat, [&](const auto& tran) { return transport->sendTransaction(tran, header); });
        if (!sent)
            return false;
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
        // All five lists are read before the first one is sent, and the chain stops at the first
        // failure. A failed read thus leaves the client with no snapshot at all rather than with
        // half of one.
        if (db->doQuery(WmUuid(), servers.params) != ErrorCode::ok
            || db->doQuery(WmUuid(), cameras.params) != ErrorCode::ok
            || db->doQuery(WmUuid(), users.params) != ErrorCode::ok
            || db->doQuery(nullptr, layouts.params) != ErrorCode::ok
            || db->doQuery(nullptr, history.params) != ErrorCode::ok)
        {
            qWarning() << "Can't execute query for sync with client peer!";
            return false;
        }
        removeDesktopCameras(db, &cameras.params);
        if (!session.isAdmin)
        {
            hideCredentials(&servers.params);
            hideCredentials(&users.params);
        }
        // The five transactions have different parameter types, so they are reached through their
        // common base to be stamped with this server's id. The casts give the list a single
        // element type.
        for (auto* tran: {static_cast<WmAbstractTransaction*>(&servers), static_cast<WmAbstractTransaction*>(&cameras),
            static_cast<WmAbstractTransaction*>(&users), static_cast<WmAbstractTransaction*>(&layouts),
            static_cast<WmAbstractTransaction*>(&history)})
        {
            tran->peerID = m_localPeer.id;
        }
        transport->m_writeSync = true;
        sendRuntimeInfo(transport, header, WmTranState());
        // The sends run from left to right and stop at the first that fails, so the order in the
        // condition is the order in which the client receives the lists.
        if (!transport->sendTransaction(servers, header) || !transport->sendTransaction(cameras, header)
            || !transport->sendTransaction(users, header) || !transport->sendTransaction(layouts, header)
            || !transport->sendTransaction(history, header))
        {
            return false;
        }
        transport->m_readSync = true;
        return true;
    }
    return true;
}

bool WmTransactionMessageBus::isSyncInProgress() const
{
    for (WmTransactionTransport* transport: m_connections)
    {
        if (transport->m_syncInProgress)
            return true;
    }
    return false;
}

// Lets one sync run at a time on the whole bus. If B is syncing when C needs it, C is marked with
// m_needResync and no request goes out. The same happens when the connection already has a sync of
// its own running. The read and done flags are cleared in either case, so the connection counts as
// not synced while it waits.
void WmTransactionMessageBus::queueSyncRequest(WmTransactionTransport* transport)
{
    transport->m_readSync = false;
    transport->m_syncDone = false;
    if (isSyncInProgress())
    {
        transport->m_needResync = true;
        return;
    }
    transport->m_syncInProgress = true;
    transport->m_needResync = false;
    // The index creates the clock on the first sync and reuses it on a later one, so both fields
    // are set here. With answerStarted false, the full time-out runs from this moment until the
    // response arrives.
    SyncClock& clock = m_syncClocks[transport];
    clock.lastHeard.restart();
    clock.answerStarted = false;

    WmTransaction<ApiSyncRequestData> request(ApiCommand::tranSyncRequest);
    if (WmTransactionLog* log = WmTransactionLog::instance())
        request.params.persistentState = log->getTransactionsState();
    // The two states are answered separately: the persistent one selects changes from the other
    // server's log, the runtime one selects runtime data kept in memory.
    request.params.runtimeState = m_runtimeTransactionLog->getTransactionsState();
    if (debugEnabled())
    {
        logDebug(QStringLiteral("send syncRequest to peer %1").arg(transport->remotePeer().id.toString()));
        printTranState(request.params.persistentState);
    }
    transport->sendTransaction(request, initialHeader(transport));
}

// Sends the runtime transactions that are newer than the given state; an empty state asks for all
// of them. If they can't be read, nothing is sent and the caller is not told.
void WmTransactionMessageBus::sendRuntimeInfo(WmTransactionTransport* transport,
    const WmTransactionTransportHeader& header, const WmTranState& state)
{
    QList<WmRuntimeTransactionLog::RuntimeTransaction> list;
    if (m_runtimeTransactionLog->getTransactionsAfter(state, list) != ErrorCode::ok)
        return;
    for (const auto& tran: list)
    {
        WmTransactionTransportHeader copy = header;
        // Each transaction gets its own copy of the header, because the distance is that of the
        // peer it describes and differs from one to the next.
        copy.distance = distanceToPeer(tran.params.peer.id);
        transport->sendTransaction(tran, copy);
    }
}

// Answers in a fixed order: the response, the runtime data, the logged changes, then the done
// mark. The asker begins to read on the response and ends its sync on the done mark, so neither
// may change places with the data. The log is read before anything is sent, so a failed read ends
// the connection without a half-given answer.
void WmTransactionMessageBus::onGotTransactionSyncRequest(WmTransactionTransport* sender,
    const WmTransaction<ApiSyncRequestData>& tran)
{
    sender->m_writeSync = true;
    WmTransactionTransportHeader answerHeader(QSet<WmUuid>{sender->remotePeer().id, m_localPeer.id},
        QSet<WmUuid>{sender->remotePeer().id});
    // The response and the done mark are meant for the asker alone. The replayed data may also
    // reach the asker's clients, hence the second header with the extra flag.
    WmTransactionTransportHeader replayHeader = answerHeader;
    replayHeader.flags |= Wm::ProxyToClientsOnly;

    QList<QByteArray> transactions;
    WmTransactionLog* log = WmTransactionLog::instance();
    if (!log || log->getTransactionsAfter(tran.params.persistentState, transactions,
            WmTransactionTransport::maxChangeBytes()) != ErrorCode::ok)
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

    const WmTransactionTransport::QueuedAnswer answer(sender);
    WmTransaction<WmTranStateResponse> response(ApiCommand::tranSyncResponse);
    sender->sendTransaction(response, answerHeader);
    sendRuntimeInfo(sender, replayHeader, tran.params.runtimeState);

    const auto send = [sender, &replayHeader](const auto& typed) { sender->sendTransaction(typed, replayHeader); };
    // Takes a stored change as bytes, with their format, so that it can be sent without being
    // decoded; the lambda above takes the typed form. Both use the replay header.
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
    // Sent even when there was nothing to replay. Without it the asker would keep m_syncInProgress
    // set and hold back its other syncs until the time-out.
    sender->sendTransaction(done, answerHeader);
}

void WmTransactionMessageBus::onGotTransactionSyncResponse(WmTransactionTransport* sender)
{
    sender->m_readSync = true;
    const auto clock = m_syncClocks.find(sender);
    if (clock == m_syncClocks.end())
        return;
    clock->answerStarted = true;
    clock->lastHeard.restart();
}

// Ends the sync that queueSyncRequest began and frees the bus for the next one. From here on
// checkSequence treats a gap in the persistent sequences as a reason for a new sync, where during
// the sync it only logs it.
void WmTransactionMessageBus::onGotTransactionSyncDone(WmTransactionTransport* sender)
{
    sender->m_syncDone = true;
    sender->m_syncInProgress = false;
    m_syncClocks.remove(sender);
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

} // namespace ec2
