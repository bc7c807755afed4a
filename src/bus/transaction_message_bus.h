// The bus subsystem (src/bus): the process-wide message bus between this peer and every other
// (this class, split by job over transaction_message_bus_*.cpp), the dispatch of a received
// transaction by command, the rules by which a peer is believed, and the runner of changes
// that clients send. It owns the transports and uses transport, transaction, database (the
// log), query (applying received changes), rest (a client's rights), connection (the
// notification manager that hands applied changes to the host), time and base.
//
// WmTransactionMessageBus: the process-wide hub between this peer and every other peer.
// Every locally made transaction leaves through it, every received one enters the local
// dispatch through it. It owns the transports of all transaction connections (accepted
// ones it adopts as the listener's connection host, originated ones it makes on its tick
// to the peer URLs), the two transaction serializers and the runtime transaction log. It
// synchronises the logs of two servers when they meet, gives clients their initial data,
// applies received transactions to the database, notifies the host and forwards them, and
// keeps the table of alive peers and their routes. Per peer URL it keeps who answered there
// and why the last attempt failed, and per peer whether its links keep ending stalled or
// unread, for the active-connections report and the operator's log lines
// (peer_link_status.h, peer_link_stalls.h).
//
// Trust. What a connection carries is believed as far as who opened it goes, decided in
// one place, the reception gate of gotTransaction:
// - A server connection is one whose peer proved at the handshake to be that server (its
//   record's key) or an administrator (the fallback of a server not known yet by key):
//   it speaks the servers' protocol as described below, with three checks. Locks and
//   time are taken only when the peer they name is the connection's peer or a server
//   routed through it; a logged transaction's stamp must make sense (peer_trust.h) before
//   it reaches the log clock, and is otherwise set aside like a superseded one; a marker
//   never raises this server's own sequences beyond what it issued. A restore's notice
//   (restoreDatabase, its image never read) is taken only from the restored server itself,
//   over its own link, and only when it names a stored server of the system: this server
//   refuses changes until it takes the restored data or the bound passes (WmChangeGate)
//   and passes the notice to its clients only.
// - A client connection (any other user) speaks for its user and itself only: the changes
//   that user could make through REST, run as such a change (checked, stamped and logged
//   here, sent on as this server's own; see client_change_runner.h), and its own alive
//   and runtime information, passed on under this server's header. Its header, stamps and
//   destinations are not read. Every other command is dropped with a warning.
// - A client whose user is no administrator receives what REST would show that user:
//   records without credentials, no settings (the administrators' parameters).
//
// Refusals. A change its origin committed must end on every server, or the sync offers
// it again and again and nothing after it flows; so each cause of a refusal is decided
// once, the same way everywhere:
// - A change no server may hold is refused at its origin, before it is committed. Size:
//   a change whose logged form is larger than a transaction between servers carries
//   (WmTransactionTransport::maxChangeBytes, the transport's bound less room for its
//   header) is refused by the query processor (REST: 413 with the reason); no transport
//   sends what its peer would refuse, a sync leaves out a row logged before the bound
//   (the marker covers it), and a client reads its initial data under a bound of its own.
// - A conflict that servers apart can make, each committing its side, is settled by the
//   writer from what every server knows alike, so all converge whatever order the
//   changes arrive in: a login taken by two users goes to the built-in administrator,
//   else to the latest stamp (ties: the greater id); the other user is stored as
//   "<name>~<its id>", with a warning line (WmDbManager::settleUserName).
// - What the database still refuses of a received change it refuses on every server
//   alike (the null id, a resource of another kind under its id, a type of another
//   kind): the change is set aside like a superseded one, its sequence counted as seen
//   and passed on as a filler (setAside). A read-only database counts it as seen and
//   passes the change itself on.
// - Only a failure of this server's own database (dbError) ends the connection, for the
//   sync after the reconnection to offer the change again.
//
// Ownership: the connection factory creates it (it registers itself as the process-wide
// bus and connection host) and deletes it after stop(); it owns the serializers, the
// runtime log, its thread, the runner of clients' changes and every transport.
//
// Threading: the bus object, its tick timer and every transport live in the bus thread,
// where the state changes, received transactions and the tick are handled. Received
// transactions are handled in runs, in arrival order: the logged changes of a run share
// one database transaction and one commit (the bus thread holds the database lock inside
// the bus mutex meanwhile, at most WmReceivedBatch's caps), and are notified and passed
// on once committed. Every public operation may be called from any thread and takes the
// bus mutex (recursive). Lock order: the update mutex of the write path, then the bus
// mutex, then the database lock, then a transport's mutex. Signals are emitted in the bus
// thread with the bus mutex held; receivers connected directly must not start a local
// update there.
#pragma once

#include "base/refusal_warning.h"
#include "client_change_runner.h"
#include "peer_link_status.h"
#include "peer_link_stalls.h"
#include "database/received_batch.h"
#include "database/runtime_transaction_log.h"
#include "transport/transaction_connection_host.h"
#include "transaction_message_bus_base.h"
#include "transport/transaction_transport.h"

#include "common/api/api_globals.h"
#include "common/api/api_peer_data.h"
#include "common/http/wm_auth_session.h"
#include "common/log/wm_log.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtCore/QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>

class QTimer;

namespace ec2 {

class ECConnectionNotificationManager;
class WmJsonTransactionSerializer;

// The URL with this peer's identity items added ("guid", "runtime-guid",
// "system-identity-time"); items already there stay.
QUrl addCurrentPeerInfo(const QUrl& url);
// Host and port of a URL; 65535 when it has none.
QPair<QString, quint16> getUrlAddr(const QUrl& url);
// "http://HOST:PORT" (or "https://" for a connection over TLS) of a peer's address, for
// the report; empty for an empty address.
QUrl addressUrl(const WmSocketAddress& address, bool tls = false);
// The URL the report shows for a link: where an incoming one comes from (addressUrl), the
// URL an outgoing one was made to.
QUrl linkUrl(const WmTransactionTransport* transport);

class WmTransactionMessageBus:
    public QObject,
    public WmTransactionMessageBusBase,
    public WmTransactionConnectionHost
{
    Q_OBJECT

public:
    // One route to an alive peer: through which neighbour, how far, when last heard (ms).
    struct RoutingRecord
    {
        int distance = 0;
        qint64 lastRecvTime = 0;
    };
    // A peer known to be alive and the neighbours through which it was heard (its own id
    // is the key of a direct connection).
    struct AlivePeerInfo
    {
        ApiPeerData peer;
        QMap<WmUuid, RoutingRecord> routes;
    };
    using AlivePeersMap = QMap<WmUuid, AlivePeerInfo>;

    struct DelayedAliveData
    {
        WmTransaction<ApiPeerAliveData> tran{ApiCommand::peerAliveInfo};
        qint64 timeToSend = 0;
    };

    struct RemoteUrlConnectInfo
    {
        QElapsedTimer lastConnectAttempt;
        WmUuid discoveredPeer;
        QElapsedTimer discoveredAt;
        WmPeerLinkStatus link;
    };

    static constexpr int kTickMs = 500;
    static constexpr int kReconnectIntervalMs = 5000;
    static constexpr int kDiscoveredPeerTrustMs = 180000;
    static constexpr int kAliveResendIntervalMs = 60000;
    static constexpr int kRouteTimeoutMs = 130000;
    static constexpr int kDefaultSyncTimeoutMs = 60000;
    // How long a peer's restore notice keeps this server's changes refused when the restored
    // server's data does not come (it stays down): then the gate opens again by itself.
    static constexpr int kDefaultRestoreGateTimeoutMs = 5 * 60 * 1000;

    // Caps of the tables keyed by ids that peers choose. Past a cap a new id is refused,
    // never an entry already there evicted: a flood of made-up ids must not push out the
    // real peers that were known before it (eviction would let it). Directly connected
    // peers are bounded by the connections, not by what peers say, so they pass the caps.

    // Far more peers than the largest system has alive, servers and clients together.
    static constexpr int kMaxAlivePeers = 20000;
    // A peer is heard through each neighbour server; beyond this many the others add nothing.
    static constexpr int kMaxRoutesPerPeer = 32;
    // At most one queued announcement per peer that is or just was in the alive table.
    static constexpr int kMaxDelayedAliveTran = kMaxAlivePeers;
    // The current instance of each alive peer and, for a while, the one before a restart.
    static constexpr int kMaxTransportSequences = 2 * kMaxAlivePeers;
    // A route's distance saturates here: one below no-route, so a far route is still one.
    static constexpr int kMaxRouteDistance = std::numeric_limits<int>::max() - 1;

    explicit WmTransactionMessageBus(Wm::PeerType peerType);
    ~WmTransactionMessageBus() override;

    // The process-wide bus; null before the factory made it and after its destruction.
    static WmTransactionMessageBus* instance();

    Wm::PeerType peerType() const { return m_localPeer.peerType; }

    // Starts the bus thread unless it runs already.
    void start();
    // Drops every peer URL and connection and ends the bus thread, waiting for it.
    void stop();
    bool isStarted() const;

    // The dispatcher of every transaction the bus accepts and applies.
    void setHandler(ECConnectionNotificationManager* handler);
    // Clears the handler only when it is the given one.
    void removeHandler(ECConnectionNotificationManager* handler);
    ECConnectionNotificationManager* handler() const;

    // A sync that hears nothing from its peer for this time ends its connection (which
    // is then made again), so one silent peer cannot hold every other sync of the bus.
    // It counts from the request until the answer begins, then from the last part of
    // the answer received (its start, a replayed transaction): a long catch-up that
    // keeps coming is never cut. Default 60 s.
    void setSyncTimeoutMs(int value);
    // How long a peer's restore notice closes the change gate at most (default 5 minutes).
    void setRestoreGateTimeoutMs(int value);
    // Whether a server link still holds transactions it has not handed on (a POST not
    // answered, a part not written): the restored server waits for its notice to leave.
    bool hasUnsentToServers() const;

    // The peer URLs to keep a transaction connection to; a URL already there is not added again.
    void addConnectionToPeer(const QUrl& url);
    void removeConnectionFromPeer(const QUrl& url);
    QList<QUrl> peerUrls() const;

    // The next hop towards the peer and its distance; a null id (and the largest int)
    // while no route is known.
    WmUuid routeToPeerVia(const WmUuid& peerId, int* distance) const;

    QSet<WmUuid> aliveClientPeers() const override;
    // Copies of the alive-peer table: whole, and its servers only.
    AlivePeersMap alivePeers() const;
    AlivePeersMap aliveServerPeers() const;
    // This peer as the others see it: module id, instance id, type, UBJSON.
    ApiPeerData localPeer() const override { return m_localPeer; }
    // A stored server record's id, an alive server's, or this server's own.
    bool isServerId(const WmUuid& peerId) const override;
    // The peer holds a streaming connection here that it opened or accepted as a server.
    bool isDirectServerPeer(const WmUuid& peerId) const;
    // Set when a server peer's database was restored later than ours: nothing connects
    // until the process restarts, and the database's change gate is closed (a change now
    // would be lost when the restart takes the system's data).
    bool isRestartPending() const override { return m_restartPending; }

    // Waits until no direct call of the bus's signals is in progress; a receiver about to
    // go calls it after disconnecting.
    void waitForDirectCallsDone();

    // --- the connection host of the listener's transaction endpoints ----------------------
    bool gotConnectionFromRemotePeer(const WmUuid& connectionGuid, std::shared_ptr<WmStreamSocket> socket,
        ConnectionType::Type connectionType, const ApiPeerData& remotePeer, qint64 remoteSystemIdentityTime,
        const zr_http::Request& request, const QByteArray& contentEncoding, const WmUuid& principalId,
        const QByteArray& linkSecret, std::function<void()> beforeDestroyCallback) override;
    bool moveConnectionToReadyForStreaming(const WmUuid& connectionGuid) override;
    void gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid& connectionGuid,
        std::shared_ptr<WmStreamSocket> socket, const WmUuid& principalId, const zr_http::Request& request,
        const QByteArray& requestBytes) override;
    PostResult gotTransactionFromRemotePeer(const WmUuid& connectionGuid, const WmUuid& principalId,
        const zr_http::Request& request, const QByteArray& body) override;
    void waitForNewTransactionsReady(const WmUuid& connectionGuid) override;
    void connectionFailure(const WmUuid& connectionGuid, bool closedByPeer) override;
    QList<WmTransportConnectionInfo> connectionsInfo() const override;

signals:
    void peerLost(const ec2::ApiPeerAliveData& data);
    void peerFound(const ec2::ApiPeerAliveData& data);
    void newDirectConnectionEstablished(ec2::WmTransactionTransport* transport);
    void gotLockRequest(const ec2::ApiLockData& data);
    void gotLockResponse(const ec2::ApiLockData& data);
    void remotePeerUnauthorized(const WmUuid& peerId);
    // Once, when restart-pending is set (from the bus thread, with the bus mutex held:
    // receivers connect queued). The host restarts the process and takes the system's
    // data from the peer that was restored later.
    void restartRequired(const WmUuid& restoredPeerId);

protected:
    void sendTransactionImpl(const WmBusTransaction& tran, const QSet<WmUuid>& dstPeers) override;

private:
    // The unit tests reach the route table, the sequence checks and the trust rules through these.
    friend struct WmTransactionMessageBusProbe;
    friend struct WmTransactionMessageBusTrustProbe;

    // Tick and states.
    void stopThread();
    void at_timer();
    void doPeriodicTasks();
    void at_stateChanged(WmTransactionTransport* transport);
    // A received transaction joins the inbox; the first one of a run queues its drain, so
    // that what arrives while the bus is busy is applied together (processReceived).
    void at_gotTransaction(WmTransactionTransport* transport, Wm::SerializationFormat format,
        const QByteArray& data, const WmTransactionTransportHeader& header);
    // Handles the inbox in arrival order under one hold of the bus mutex. The received
    // changes among it are applied in batches (WmReceivedBatch): one commit for a run of
    // them, each still checked, logged and set aside alone as it would be on its own, and
    // notified and passed on only once committed. Whatever else arrives, and whatever a
    // change needs beyond its own apply (a sync request over a gap, a filler), first
    // commits the batch before it, so the order of effects is the order of arrival.
    void processReceived();
    void handleReceived(WmTransactionTransport* transport, Wm::SerializationFormat format,
        const QByteArray& data, const WmTransactionTransportHeader& header);
    // Commits the open batch of received changes, if any, and runs their notifications
    // and sends.
    void commitReceivedBatch();
    // The id that answered at an originating transport's peer URL.
    void at_peerIdDiscovered(WmTransactionTransport* transport, const WmUuid& id);
    void at_runtimeDataUpdated(const WmTransaction<ApiRuntimeData>& tran);
    void emitRemotePeerUnauthorized(const WmUuid& id);
    void connectTransportSignals(WmTransactionTransport* transport, bool originating);
    bool isKnown(WmTransactionTransport* transport) const;
    WmTransactionTransport* findByGuid(const WmUuid& guid, bool connectingToo) const;
    bool isPeerUsing(const QUrl& url) const;
    // The end of an originating transport's attempt, and a link that streams, for the
    // peer URLs' status (peer_link_status.h).
    void noteAttemptEnded(WmTransactionTransport* transport);
    void noteLinkUp(WmTransactionTransport* transport);
    // The report's entries of the peer URLs that no transport of their own stands for.
    void appendPeerUrlsInfo(QList<WmTransportConnectionInfo>* result) const;
    // The report's entries of the peers whose links keep ending stalled or unread and that
    // have no connection now.
    void appendStalledPeersInfo(QList<WmTransportConnectionInfo>* result) const;
    void dropConnections();
    QSet<WmUuid> connectedServerPeers() const;
    void removeTTSequenceForPeer(const WmUuid& peerId);
    // The last transport sequence stored for the key, made when new; null when refused
    // past the cap. Entries not used within the route timeout go on the tick.
    qint32* transportSequence(const WmTranStateKey& key);
    void expireTransportSequences();
    void checkSyncTimeouts();
    // A part of a sync answer (a replayed transaction, which its sender marks for
    // clients only) arrived: once the answer has begun, the sync's time-out counts
    // from now. Other talk of the peer (alive records, live changes) keeps no sync going.
    void noteSyncProgress(WmTransactionTransport* transport);

    // Sync and initial data.
    bool sendInitialData(WmTransactionTransport* transport);
    void queueSyncRequest(WmTransactionTransport* transport);
    bool isSyncInProgress() const;
    void sendRuntimeInfo(WmTransactionTransport* transport, const WmTransactionTransportHeader& header,
        const WmTranState& state);
    void onGotTransactionSyncRequest(WmTransactionTransport* sender, const WmTransaction<ApiSyncRequestData>& tran);
    void onGotTransactionSyncResponse(WmTransactionTransport* sender);
    void onGotTransactionSyncDone(WmTransactionTransport* sender);
    void printTranState(const WmTranState& state) const;
    WmTransactionTransportHeader initialHeader(WmTransactionTransport* transport) const;

    // Alive peers and routes.
    int distanceToPeer(const WmUuid& peerId) const;
    void updateLastActivity(WmTransactionTransport* transport, const WmTransactionTransportHeader& header);
    // False when refused past a cap (or for a negative distance).
    bool addAlivePeerInfo(const ApiPeerData& peer, const WmUuid& via, int distance);
    bool setRoute(const WmUuid& peerId, AlivePeerInfo& info, const WmUuid& via, int distance);
    // Drops every route through the neighbour; the peers left without a route, in id order.
    QList<WmUuid> removeRoutesVia(const WmUuid& via);
    void handlePeerAliveChanged(const ApiPeerData& peer, bool isAlive, bool announce);
    void addDelayedAliveTran(WmTransaction<ApiPeerAliveData> tran, int delayMs);
    void sendDelayedAliveTran();
    void removeAlivePeer(const WmUuid& peerId, bool announce, bool recursive);
    void connectToPeerEstablished(const ApiPeerData& peer);
    void connectToPeerLost(const WmUuid& peerId);
    QSet<WmUuid> checkAlivePeerRouteTimeout();
    void removePeersWithTimeout(const QSet<WmUuid>& peers);
    bool gotAliveData(const ApiPeerAliveData& data, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);
    void onGotServerAliveInfo(const WmTransaction<ApiPeerAliveData>& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);
    bool onGotServerRuntimeInfo(const WmTransaction<ApiRuntimeData>& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);
    // A server restored its database and says so itself: this one takes no change until it
    // takes the restored data (it restarts when it meets that server) or the gate's time is
    // up, and tells its clients.
    void onGotRestoreNotice(const WmTransaction<ApiDatabaseDumpData>& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);
    // A server record of the system is stored under that id.
    bool isStoredServer(const WmUuid& peerId) const;
    static int announcementDelayMs();

    // The receive rules of one decoded transaction (instantiated in the source only).
    // False when the transaction is reported processed later (a client's change).
    template<class T>
    bool gotTransaction(const WmTransaction<T>& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);
    template<class T>
    void applyGeneral(const WmTransaction<T>& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);
    // Whether a received transaction may be applied inside the open batch: a logged change
    // of a server connection, addressed to this server, of no protocol command.
    template<class T>
    bool joinsBatch(const WmTransaction<T>& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header) const;
    // Applies the change inside the batch as applyGeneral would on its own; false when it
    // must take the path of applyGeneral instead (after the batch is committed).
    template<class T>
    bool applyInBatch(const WmTransaction<T>& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);
    // A received change this server will not apply (see Refusals above): its sequence
    // counts as seen here; a refusal of every server is passed on as a filler.
    void setAside(const WmAbstractTransaction& tran, const WmTransactionTransportHeader& header, ErrorCode result);

    // Trust (the gate of gotTransaction).
    bool isClientLink(WmTransactionTransport* transport) const;
    bool isServerLink(WmTransactionTransport* transport) const;
    // The peer is the connection's own, or a server routed through it.
    bool speaksFor(WmTransactionTransport* transport, const WmUuid& peerId) const;
    template<class T>
    bool gotClientTransaction(const WmTransaction<T>& tran, WmTransactionTransport* transport);
    template<class T>
    bool runClientChange(const WmTransaction<T>& tran, WmTransactionTransport* transport);
    template<class T>
    WmClientChangeRunner::Applied<T> clientChangeApplied();
    // A client's change leaves the bus thread still encoded (only a UBJSON envelope is read
    // here, to know it is one; a JSON transaction goes whole): the runner decodes it in its
    // user's turn, so that one user's large changes hold up neither this thread and its
    // mutex nor anyone else's changes. While the user has as many changes waiting there as
    // it may, the next ones wait here, unprocessed, so that its connections are read no
    // further than their flow control allows. False when the bus's own rules take it here.
    bool handOverClientChange(WmTransactionTransport* transport, Wm::SerializationFormat format,
        const QByteArray& data);
    // Hands the user's waiting changes to the runner, in their order, while it has room.
    void passHeldClientChanges(const WmUuid& userId);
    // A connection that ends takes its waiting changes with it (those in the runner run):
    // what waits stays within what the open connections' flow control lets in.
    void dropHeldClientChanges(WmTransactionTransport* transport);
    // In the runner's task, decoded; `answered` once it was answered (or taken by the bus's rules).
    template<class T>
    void runHandedOver(const WmTransaction<T>& tran, const WmAuthSession& session, const WmUuid& clientId,
        const WmUuid& connectionGuid, const WmClientChangeRunner::Done& answered);
    void clientChangeUndecodable(const WmUuid& connectionGuid);
    // Its connection reads on; the user's changes waiting here may go (a null user: none).
    void clientChangeDone(const WmUuid& connectionGuid, const WmUuid& userId);
    void gotClientAlive(const WmTransaction<ApiPeerAliveData>& tran, WmTransactionTransport* transport);
    void gotClientRuntimeInfo(const WmTransaction<ApiRuntimeData>& tran, WmTransactionTransport* transport);
    // This server's header for what a client said of itself.
    WmTransactionTransportHeader clientHeader(WmTransactionTransport* transport) const;
    // One line per connection and command at `firstLevel` (a warning unless said); later
    // ones at debug level.
    void dropReceived(WmTransactionTransport* transport, ApiCommand::Value command, const QString& reason,
        int firstLevel = WmLog::Warning);
    bool acceptsStamp(const WmAbstractTransaction& tran, WmTransactionTransport* transport);
    bool acceptsIdentityTime(const WmTransactionTransport& transport) const;
    void keepOwnSequences(ApiUpdateSequenceData* markers) const;

    // Sequences, sending and forwarding.
    bool checkSequence(const WmTransactionTransportHeader& header, const WmAbstractTransaction& tran,
        WmTransactionTransport* transport);
    void updatePersistentMarker(const WmTransaction<ApiUpdateSequenceData>& tran);
    void sendTransactionInternal(const WmBusTransaction& tran, const WmTransactionTransportHeader& header);
    void proxyTransaction(const WmBusTransaction& tran, const WmTransactionTransportHeader& header);
    void proxyFillerTransaction(const WmAbstractTransaction& tran, const WmTransactionTransportHeader& header);
    // The marker that stands for a change set aside: its sequence, seen.
    static WmTransaction<ApiUpdateSequenceData> fillerFor(const WmAbstractTransaction& tran);

    // Who opened a client connection, as the REST handlers would see that user; read anew
    // after a change of users (the credentials generation of the database).
    WmAuthSession clientSession(WmTransactionTransport* transport) const;
    // The administrators' ids as of the last change of users; null when they cannot be read.
    const std::vector<WmUuid>* administrators() const;
    // Every send to one transport: a client whose user is no administrator gets its view.
    void sendThrough(const WmBusTransaction& tran, WmTransactionTransport* transport,
        const WmTransactionTransportHeader& header);

    template<class Fn>
    void emitDirect(Fn&& emitter);

    const ApiPeerData m_localPeer;
    std::unique_ptr<WmJsonTransactionSerializer> m_jsonTranSerializer;
    std::unique_ptr<WmUbjsonTransactionSerializer> m_ubjsonTranSerializer;
    QMap<QUrl, RemoteUrlConnectInfo> m_remoteUrls;
    // The peer URL (a key of m_remoteUrls) of each originating transport, until it closes.
    QHash<WmTransactionTransport*, QUrl> m_outgoingUrls;
    WmPeerLinkStalls m_linkStalls;
    ECConnectionNotificationManager* m_handler = nullptr;
    QTimer* m_timer = nullptr; // lives in m_thread, made when it starts
    mutable QRecursiveMutex m_mutex;
    QThread m_thread;
    QMap<WmUuid, WmTransactionTransport*> m_connections;
    AlivePeersMap m_alivePeers;
    // The peers with a route through each neighbour, so that a neighbour's removal costs
    // its routes rather than a walk of the whole table.
    QHash<WmUuid, QSet<WmUuid>> m_peersRoutedVia;
    QList<WmTransactionTransport*> m_connectingConnections;
    QList<WmTransactionTransport*> m_closedTransports;
    // Last transport sequence per sender instance, and when it was last used (m_routeClock).
    struct TransportSequence
    {
        qint32 sequence = 0;
        qint64 lastUsed = 0;
    };
    std::map<WmTranStateKey, TransportSequence> m_lastTransportSeq;
    QElapsedTimer m_aliveSendTimer;
    QElapsedTimer m_routeClock;
    std::unique_ptr<WmRuntimeTransactionLog> m_runtimeTransactionLog;
    std::atomic<bool> m_restartPending{false};
    QMap<WmUuid, DelayedAliveData> m_delayedAliveTran;
    QElapsedTimer m_delayedAliveClock;
    WmRefusalWarning m_alivePeersFull{QStringLiteral("Alive-peer table full (%1 peers)").arg(kMaxAlivePeers),
        WmLog::TransactionChannel, kTickMs};
    WmRefusalWarning m_routesFull{QStringLiteral("Routes of a peer full (%1 neighbours)").arg(kMaxRoutesPerPeer),
        WmLog::TransactionChannel, kTickMs};
    WmRefusalWarning m_delayedAliveFull{QStringLiteral("Delayed alive announcements full (%1 peers)")
        .arg(kMaxDelayedAliveTran), WmLog::TransactionChannel, kTickMs};
    WmRefusalWarning m_sequencesFull{QStringLiteral("Transport sequences full (%1 sender instances)")
        .arg(kMaxTransportSequences), WmLog::TransactionChannel, kTickMs};
    WmRefusalWarning m_negativeDistance{QStringLiteral("Alive record with a negative distance from a neighbour"),
        WmLog::TransactionChannel, kTickMs};
    // The principal that opened each accepted connection.
    QHash<WmTransactionTransport*, WmUuid> m_principals;
    struct CachedSession
    {
        quint64 generation = 0;
        WmAuthSession session;
    };
    mutable QHash<WmTransactionTransport*, CachedSession> m_sessions;
    mutable quint64 m_administratorsGeneration = 0;
    mutable std::vector<WmUuid> m_administrators;
    mutable bool m_administratorsRead = false;
    // Per connection, the commands already warned about.
    QHash<WmTransactionTransport*, QSet<int>> m_droppedWarned;
    std::unique_ptr<WmClientChangeRunner> m_clientChanges;
    // Clients' changes the runner has no room for yet, by user, in arrival order; as many
    // as their connections' flow control lets in.
    struct HeldClientChange
    {
        WmUuid connectionGuid;
        WmUuid clientId;
        WmAuthSession session;
        Wm::SerializationFormat format = Wm::SerializationFormat::ubjson;
        QByteArray data;
    };
    QHash<WmUuid, std::deque<HeldClientChange>> m_heldClientChanges;
    // Received transactions not handled yet, in arrival order (bus thread only). The
    // transport is guarded: it may be deleted before the drain reaches what it delivered.
    struct ReceivedTransaction
    {
        QPointer<WmTransactionTransport> transport;
        Wm::SerializationFormat format = Wm::SerializationFormat::ubjson;
        QByteArray data;
        WmTransactionTransportHeader header;
    };
    std::deque<ReceivedTransaction> m_received;
    // The batch of received changes while processReceived runs (under the bus mutex).
    WmReceivedBatch* m_receivedBatch = nullptr;
    // Per outstanding sync, when its peer was last heard: the request until the answer
    // begins (the sync response), then every part of the answer received.
    struct SyncClock
    {
        QElapsedTimer lastHeard;
        bool answerStarted = false;
    };
    QHash<WmTransactionTransport*, SyncClock> m_syncClocks;
    std::atomic<int> m_syncTimeoutMs{kDefaultSyncTimeoutMs};
    std::atomic<int> m_restoreGateTimeoutMs{kDefaultRestoreGateTimeoutMs};

    // Direct calls of the signals in progress, for waitForDirectCallsDone.
    QMutex m_directCallMutex;
    QWaitCondition m_directCallsDone;
    int m_directCalls = 0;
};

} // namespace ec2
