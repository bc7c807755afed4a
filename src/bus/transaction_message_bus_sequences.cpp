// WmTransactionMessageBus: the transport sequence of each sender instance, which drops what
// arrives twice, and the check of a logged change's sequence against the log.
#include "transaction_message_bus.h"

#include "database/transaction_log.h"
#include "transaction_message_bus_internal.h"

#include "common/log/wm_log.h"

namespace ec2 {

using detail::debugEnabled;
using detail::logDebug;

void WmTransactionMessageBus::removeTTSequenceForPeer(const WmUuid& peerId)
{
    if (debugEnabled())
        logDebug(QStringLiteral("Clear transportSequence for peer %1").arg(peerId.toString()));
    auto it = m_lastTransportSeq.lower_bound(WmTranStateKey(peerId, WmUuid()));
    while (it != m_lastTransportSeq.end() && it->first.peerID == peerId)
        it = m_lastTransportSeq.erase(it);
}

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
    for (auto it = m_lastTransportSeq.begin(); it != m_lastTransportSeq.end();)
        it = now - it->second.lastUsed > kRouteTimeoutMs ? m_lastTransportSeq.erase(it) : std::next(it);
}

bool WmTransactionMessageBus::checkSequence(const WmTransactionTransportHeader& header,
    const WmAbstractTransaction& tran, WmTransactionTransport* transport)
{
    if (m_localPeer.peerType != Wm::PeerType::server)
        return true;
    if (header.sender.isNull())
        return true;
    qint32* const stored = transportSequence(WmTranStateKey(header.sender, header.senderRuntimeID));
    if (!stored)
        return false; // a new sender past the cap
    qint32& last = *stored;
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
    last = header.sequence;
    if (tran.persistentInfo.isNull())
        return true;
    WmTransactionLog* log = WmTransactionLog::instance();
    if (!log)
        return true;
    // Inside a batch of received changes this thread holds the database lock, and the
    // changes before this one are pending in it.
    const WmTranStateKey key(tran.peerID, tran.persistentInfo.dbID);
    const qint32 latest = m_receivedBatch && m_receivedBatch->isOpen()
        ? log->latestSequenceNoLock(key) : log->getLatestSequence(key);
    if (WmLog::enabled(WmLog::TransactionChannel, WmLog::Warning) && !transport->m_syncDone
        && transport->isReadSync(ApiCommand::NotDefined) && header.sender != transport->remotePeer().id)
    {
        WmLog::write(WmLog::TransactionChannel, WmLog::Warning,
            QStringLiteral("Got transcaction from peer %1 while sync with peer %2 in progress")
                .arg(header.sender.toString(), transport->remotePeer().id.toString()));
    }
    if (qint64(tran.persistentInfo.sequence) > qint64(latest) + 1) // latest may be the largest there is
    {
        if (transport->m_syncDone)
        {
            commitReceivedBatch(); // the sync request reads the log's state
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

} // namespace ec2
