// WmTransactionMessageBus: what a connection is believed, by who opened it: server or client
// link, whom a server connection speaks for, the sanity of stamps, and the user behind a
// client connection.
#include "transaction_message_bus.h"

#include "database/db_manager.h"
#include "rest/rest_access_rights.h"
#include "peer_trust.h"
#include "database/transaction_log.h"

#include "common/api/api_user_data.h"
#include "common/log/wm_log.h"
#include "common/concurrency/wm_sync_time.h"

#include <algorithm>

namespace ec2 {

// Looks up the user behind a connection and keeps the result until the database's credentials
// generation changes. A session cached at generation 4 is read again once the generation is 5, so
// a change of rights takes effect on an open connection. With no known user or no database, the
// session returns without a lookup and is not cached.
WmAuthSession WmTransactionMessageBus::clientSession(WmTransactionTransport* transport) const
{
    WmAuthSession session;
    session.userId = m_principals.value(transport);
    WmDbManager* db = WmDbManager::instance();
    if (session.userId.isNull() || !db)
        return session;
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

// Returns a pointer to the bus's own list, which the next reading overwrites, so use it at once
// and don't store it. Null means unknown, which differs from an empty list.
const std::vector<WmUuid>* WmTransactionMessageBus::administrators() const
{
    WmDbManager* db = WmDbManager::instance();
    if (!db)
        return nullptr;
    const quint64 generation = db->credentialsGeneration();
    // The generation alone can't show that a list was ever read, as its first value could match by
    // chance; hence the separate flag.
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

// Not the opposite of isServerLink: when this peer is not a server, both return false.
bool WmTransactionMessageBus::isClientLink(WmTransactionTransport* transport) const
{
    return m_localPeer.peerType == Wm::PeerType::server && transport->remotePeer().peerType != Wm::PeerType::server;
}

bool WmTransactionMessageBus::isServerLink(WmTransactionTransport* transport) const
{
    return m_localPeer.peerType == Wm::PeerType::server && transport->remotePeer().peerType == Wm::PeerType::server;
}

// A server connection speaks for its own peer and for servers that are alive with a route through
// it. If C is reached through B, B may speak for C, but a connection without a route to C may not.
// Clients behind the neighbour are not covered, whatever their routes.
bool WmTransactionMessageBus::speaksFor(WmTransactionTransport* transport, const WmUuid& peerId) const
{
    const WmUuid neighbour = transport->remotePeer().id;
    if (peerId == neighbour)
        return true;
    const auto alive = m_alivePeers.constFind(peerId);
    return alive != m_alivePeers.cend() && alive->peer.peerType == Wm::PeerType::server
        && alive->routes.contains(neighbour);
}

// The first drop of a command on a connection is logged at the level the caller asks for, repeats
// only at debug level, so a peer that keeps sending the same command doesn't flood the log. The
// drop is remembered even if that level is switched off.
void WmTransactionMessageBus::dropReceived(WmTransactionTransport* transport, ApiCommand::Value command,
    const QString& reason, int firstLevel)
{
    const bool first = !m_droppedWarned[transport].contains(int(command));
    if (first)
        m_droppedWarned[transport].insert(int(command));
    const int level = first ? firstLevel : WmLog::Debug;
    if (!WmLog::enabled(WmLog::TransactionChannel, level))
        return;
    WmLog::write(WmLog::TransactionChannel, level, QStringLiteral("Dropped %1 from %2 peer %3: %4")
        .arg(ApiCommand::toString(command), QLatin1String(isClientLink(transport) ? "client" : "server"),
            transport->remotePeer().id.toString(), reason));
}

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
    // Removes markers with an insane sequence, then those that run ahead of this server's own log.
    // If the log stands at 40, a marker of 41 for the same database goes and one of 40 stays.
    // Markers of other peers, or all of them when there is no log, get the first test alone.
    records.erase(std::remove_if(records.begin(), records.end(),
        [&](const ApiSyncMarkerRecord& record)
        {
            if (!isSaneSequence(record.sequence))
                return true;
            return record.peerID == m_localPeer.id && log
                && record.sequence > log->getLatestSequence(WmTranStateKey(record.peerID, record.dbID));
        }),
        records.end());
}

// The client is listed as processed, so proxyTransaction passes it over when a change is forwarded
// with this header.
WmTransactionTransportHeader WmTransactionMessageBus::clientHeader(WmTransactionTransport* transport) const
{
    WmTransactionTransportHeader header(QSet<WmUuid>{m_localPeer.id, transport->remotePeer().id});
    header.fillSequence();
    return header;
}

} // namespace ec2
