// The transport subsystem (src/transport): the HTTP transaction connections between peers: the
// transport (this class, split by job over transaction_transport_*.cpp), the stream parser and
// chunk framing, the listener's endpoints "ec2/events" and "ec2/forward_events", the
// connection host interface through which they hand connections to their owner (and report
// them), and the credentials of client processes. It uses transaction (the codecs), base and
// the platform's HTTP layer; it knows its owner, the bus, only through the connection host
// interface.
//
// WmTransactionTransport: one HTTP transaction connection between the local peer and
// one remote peer. Made either originating (doOutgoingConnect runs the two-stage
// handshake on the asynchronous HTTP client, then reads the multipart stream from the
// socket it takes over and sends its own transactions as POSTs to
// "/ec2/forward_events/N") or accepting (the handshake processor has answered on an
// accepted socket; this side writes multipart parts to it and receives the peer's POSTs
// through its host). It keeps at most one connection per remote peer in the process
// (the static arbitration), encodes each transaction for its peer's type and format,
// merges queued transactions into base64 batches of at most 131072 bytes, keeps server
// links alive every 5000 ms and stops reading while more than 15 received transactions
// wait for its host. What waits to be sent is bounded in bytes (maxQueuedBytes): a peer
// that does not read past it has its connection ended (endReason notReading), whatever
// the senders do; a transaction queued for several peers shares its bytes between their
// queues where the framing allows it (the frame's header goes beside the bytes).
//
// Trust: an accepting transport's peer is who the handshake processor let through
// (ec2_transaction_tcp_listener.cpp, the one door): the server peer type only for that
// server's own key or an administrator's credentials, a client under no server's id. The
// POST channel takes requests only from that principal (or that server itself). What the
// peer then sends is judged by the host (the bus's reception gate), never here: the
// transport only frames, bounds (maxTransactionBytes) and delivers. An originating
// transport believes an answer only once it has proved the peer (the HTTP client's
// serverProof: an Authentication-Info made from the HA1 of the credentials sent, and the
// answer proof over the status and the identity headers): before that it takes no peer id,
// restore time, stream or POST acknowledgement from it. A refusal (401, 403, ...) carries
// no proof and names no peer. An answer naming this server itself, or a challenge of its own
// listener (the HTTP client's setOwnServerId), is refused: something reflects its requests.
// Between two servers every part of the stream and every POST body carries the link's
// proof (link_mac.h), keyed from the handshake's final request: a part without it, or out
// of its place, ends the connection before anything of it is read.
//
// Ownership: the host (the message bus, or a stand-in) creates it, drives its states,
// closes it on Error and deletes it (deleteLater in its own thread) on Closed; a transport
// never reconnects. It owns its sockets, HTTP clients and keep-alive timer; the
// destructor stops all of them and waits for every callback and flow-control waiter, so
// nothing reaches the object after it is gone.
//
// Threading: the object lives in the host's thread; HTTP-client, socket and timer
// callbacks run on the network I/O threads and the timer manager's thread. m_mutex (not
// recursive) guards the state, queues and parsers; lock order: host mutex, then the
// database (the credentials source, read before m_mutex, never under it), then m_mutex;
// the static arbitration mutex stands alone. Signals are emitted with m_mutex held and
// must be connected queued (remotePeerUnauthorized may be direct). Secrets (keys,
// digests, passwords) never reach a log line.
#pragma once

#include "link_mac.h"
#include "peer_link_failure.h"
#include "transaction/json_transaction_serializer.h"
#include "transaction/transaction.h"
#include "transaction_stream_parser.h"
#include "transaction/transaction_transport_header.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/api/api_peer_data.h"
#include "common/byte_stream/sized_data_decoder.h"
#include "common/http/async_http_client.h"
#include "common/http/http_types.h"
#include "common/http/wm_stream_socket.h"
#include "common/concurrency/timer_manager.h"
#include "common/log/wm_assert.h"
#include "common/log/wm_log.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QWaitCondition>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class WmStreamSocket;

namespace ec2 {

namespace ConnectionType {

// Seen from the accepting side.
enum Type: int
{
    none = 0,
    incoming = 1,       // the acceptor streams; the originator POSTs its transactions
    outgoing = 2,       // a second socket on which the peer sends its own transactions
    bidirectional = 3,  // the accepted socket carries both directions
};

QByteArray toString(Type type);
// Exact bytes, case included; anything else is none.
Type fromString(const QByteArray& text);

} // namespace ConnectionType

// What fillAuthInfo authenticates with. The connection factory installs the source; an
// originating transport reads it once, when it starts connecting. The values are
// secrets: never logged.
struct WmTransportCredentials
{
    // The local server's id and auth key; empty on a client.
    WmUuid serverId;
    QString serverAuthKey;
    // The administrator's name and stored HTTP Digest HA1 (servers: the second form).
    QString adminUserName;
    QByteArray adminDigest;
    // A client's user name and password (from its connection URL).
    QString userName;
    QString password;
    // Set on a video-wall client: sent in place of credentials.
    WmUuid videowallGuid;
    bool hasDatabase = false;
};

class WmTransactionTransport: public QObject
{
    Q_OBJECT

public:
    enum State: int
    {
        NotDefined = 0,
        ConnectingStage1 = 1,
        ConnectingStage2 = 2,
        Connected = 3,
        NeedStartStreaming = 4,
        ReadyForStreaming = 5,
        Closed = 6,
        Error = 7,
    };
    Q_ENUM(State)

    enum PeerRole
    {
        prOriginating = 0,
        prAccepting = 1,
    };

    struct DataToSend
    {
        QByteArray sourceData;
        QByteArray encodedSourceData;
        bool encoded = false; // encodedSourceData is made (an empty keep-alive POST stays empty)
        // A UBJSON frame not built yet: sourceData holds the transaction's bytes (shared
        // with the serializer's cache and the other peers' queues) and this header goes
        // before them, encoded straight into the socket write or framed when the write is
        // assembled.
        std::optional<WmTransactionTransportHeader> frameHeader;
        // What the entry counts in the queue's bound, and what it holds of an answer queued
        // past it (QueuedAnswer); the entries merged into it add theirs.
        qint64 boundedBytes = 0;
        qint64 answerBytes = 0;
    };

    // While one lives, what the bus queues answers the peer's own request (the log after a
    // server's sync request, a client's initial data): its size is what the database
    // holds, not what senders do, so it is queued whole past the stream's bound. Unless an
    // earlier answer still waits unread (a peer that asks again without reading): then it
    // counts like any change. Made and dropped in the bus thread, under the bus mutex.
    class QueuedAnswer
    {
    public:
        explicit QueuedAnswer(WmTransactionTransport* transport);
        ~QueuedAnswer();
        QueuedAnswer(const QueuedAnswer&) = delete;
        QueuedAnswer& operator=(const QueuedAnswer&) = delete;

    private:
        WmTransactionTransport* const m_transport;
    };

    using HttpChunkExtensonHandler = std::function<void(WmTransactionTransport*, const zr_http::HttpHeaders&)>;
    using BeforeSendingChunkHandler = std::function<void(WmTransactionTransport*, zr_http::HttpHeaders*)>;

    static const char* const TUNNEL_CONTENT_TYPE;        // "multipart/mixed; boundary=ec2boundary"
    static const char* const TUNNEL_MULTIPART_BOUNDARY;  // "ec2boundary"
    static constexpr int kProtocolVersion = 1030;
    static constexpr int kSocketTimeoutMs = 15000;
    static constexpr int kKeepAliveIntervalMs = 5000;
    static constexpr int kKeepAliveTimeoutMs = 15000;
    static constexpr int kMaxUnprocessedTransactions = 15;
    static constexpr int kMaxMergedBytes = 131072;
    // Parts queued together leave in one socket write of about this size.
    static constexpr int kMaxSocketWriteBytes = 262144;
    static constexpr qint64 kDefaultMaxTransactionBytes = 8 * 1024 * 1024;
    static constexpr qint64 kDefaultMaxInitialDataBytes = 64 * 1024 * 1024;
    static constexpr qint64 kDefaultMaxQueuedBytes = 32 * 1024 * 1024;
    // A queue that once held this much is given back to the system when its transport goes.
    static constexpr qint64 kTrimAfterQueuedBytes = 1024 * 1024;

    // The largest transaction (and POST body, before base64) accepted from a peer; a
    // larger one ends its connection. Process-wide; meant for start-up and tests. A parser
    // holds a whole transaction, and up to kMaxUnprocessedTransactions more wait for the
    // host: the bound is what a server can afford per connection.
    static qint64 maxTransactionBytes();
    static void setMaxTransactionBytes(qint64 bytes);
    // The largest change a server commits (its logged form): a transaction's bound less
    // an eighth, left for the transport header that travels beside it (the peers it has
    // passed grow it at every hop). A larger change is refused where it is made, so that
    // no peer ever has to refuse it.
    static qint64 maxChangeBytes();
    // What a client accepts from its server: the whole configuration travels to it as one
    // transaction (its initial data), which outgrows a change on a large system. Only a
    // client's own connection to the server it logs in to reads under this bound; servers
    // read every peer under maxTransactionBytes.
    static qint64 maxInitialDataBytes();
    static void setMaxInitialDataBytes(qint64 bytes);
    // What may wait to be sent to one peer (the encoded transactions, base64 and framing
    // aside), beside an answer (QueuedAnswer): a transaction that would go past it ends the
    // connection instead (endReason notReading), and what waited is let go of. One
    // transaction always goes when nothing else waits. Process-wide; for tests.
    static qint64 maxQueuedBytes();
    static void setMaxQueuedBytes(qint64 bytes);
    // Keep-alive period and silence limit; process-wide, for tests.
    static void setKeepAliveTimings(int intervalMs, int timeoutMs);
    static int keepAliveIntervalMs();
    static int keepAliveTimeoutMs();

    // The credentials of the given local peer (one per process, except in tests).
    static void setCredentialsSource(std::function<WmTransportCredentials(const ApiPeerData& localPeer)> source);

    // Accepting side: the handshake processor has answered on `socket`.
    // `linkSecret`: the handshake's final request's secret (the listener's requestSecret);
    // between two servers it keys the link's proof, and none may be missing.
    WmTransactionTransport(const WmUuid& connectionGuid, const ApiPeerData& localPeer, const ApiPeerData& remotePeer,
        std::shared_ptr<WmStreamSocket> socket, ConnectionType::Type connectionType,
        const zr_http::Request& request, const QByteArray& contentEncoding,
        const QByteArray& linkSecret = QByteArray());
    // Originating side; doOutgoingConnect follows.
    explicit WmTransactionTransport(const ApiPeerData& localPeer);
    ~WmTransactionTransport() override;

    // State.
    void setState(State state);
    void setStateNoLock(State state);
    State getState() const;
    static QString toString(State state);
    void close();
    // The peer's channel of this connection ended: closed by the peer, as a peer that stops
    // closes it between two requests (said at info level), or failed (a warning).
    void connectionFailure(bool closedByPeer = false);
    // Ends an established connection for that reason (Error), unless it is ending already.
    void endWith(const WmPeerLinkFailure& reason);
    // Why an established connection ended, when it was for a reason the host reports
    // (stalled, notReading); none otherwise.
    WmPeerLinkFailure endReason() const;

    // Identity.
    QUrl remoteAddr() const;
    // Host and port of remoteAddr; 65535 when the URL has no port.
    QPair<QString, quint16> remoteSocketAddr() const;
    zr_http::AuthInfoCache::AuthorizationCacheItem authData() const;
    WmUuid connectionGuid() const { return m_connectionGuid; }
    bool isIncoming() const;
    // Where an accepted connection comes from (the peer's address and port); empty for one
    // this side opened.
    WmSocketAddress acceptedFrom() const { return m_acceptedFrom; }
    // Whether an accepted connection came over TLS.
    bool acceptedOverTls() const { return m_acceptedOverTls; }
    std::shared_ptr<WmStreamSocket> getSocket() const;
    ApiPeerData remotePeer() const { return m_remotePeer; }
    ApiPeerData localPeer() const { return m_localPeer; }
    ConnectionType::Type connectionType() const { return m_connectionType; }
    void setRemoteIdentityTime(qint64 time) { m_remoteIdentityTime = time; }
    qint64 remoteIdentityTime() const { return m_remoteIdentityTime; }
    void setBeforeDestroyCallback(std::function<void()> callback) { m_beforeDestroyCallback = std::move(callback); }

    // Accepting side: who opened the connection (the authenticated user or server id).
    // Requests of its POST channel are taken only from that principal or, for a server
    // peer, from that server itself.
    void setRemotePrincipal(const WmUuid& principalId) { m_remotePrincipal = principalId; }
    bool isAcceptedPrincipal(const WmUuid& principalId) const;
    // Whether the link's parts carry its proof (two servers that made it with Digest).
    bool hasLinkProof() const;

    // Arbitration: at most one connection per remote peer id in this process.
    static bool tryAcquireConnecting(const WmUuid& remoteGuid, bool isOriginating);
    static bool tryAcquireConnected(const WmUuid& remoteGuid, bool isOriginating);
    static void connectingCanceled(const WmUuid& remoteGuid, bool isOriginating);
    static void connectDone(const WmUuid& remoteGuid);
    // For tests and reports: the peer holds the connected slot / a connecting flag.
    static bool isConnectedSlotTaken(const WmUuid& remoteGuid);
    static bool isConnectingFlagSet(const WmUuid& remoteGuid, bool isOriginating);

    // Originating handshake. Reads the credentials from the source, so the caller holds
    // no transport's mutex (its own host's is fine: the host comes before the database).
    void doOutgoingConnect(const QUrl& remotePeerUrl);
    // The local server's key, or, with authByKey false or without a key, the
    // administrator's digest (a server) or the user's password (a client).
    static void fillAuthInfo(const zr_http::AsyncHttpClientPtr& client, bool authByKey,
        const WmTransportCredentials& credentials);
    // Originating side: why the handshake ended without a connection (the first reason
    // found); none while it runs and once it has succeeded.
    WmPeerLinkFailure linkFailure() const;

    // Reception.
    void setExtraDataBuffer(const QByteArray& data);
    void processExtraData();
    void startListening();
    void setIncomingTransactionChannelSocket(std::shared_ptr<WmStreamSocket> socket,
        const zr_http::Request& request, const QByteArray& data);
    // One POST of the forward-events channel (the host holds its own mutex).
    void receivedTransaction(const zr_http::HttpHeaders& headers, const QByteArray& body);
    // The same in two steps: the body's base64 undone (and its size checked) without any
    // lock, since that is most of the work of a large body; then the rest.
    struct PostedBody
    {
        zr_http::HttpHeaders headers;
        QByteArray body;
        QByteArray decoded;         // the length-prefixed records, when the headers say base64
        bool decodedValid = false;  // false: over the bound, or no base64
    };
    static PostedBody decodePost(const zr_http::HttpHeaders& headers, const QByteArray& body);
    void receivedPost(const PostedBody& post);
    void transactionProcessed();
    // Blocks while more than 15 transactions wait or the state is below ReadyForStreaming;
    // runs `beforeWait` once, just before blocking (the host releases its mutex there).
    void waitForNewTransactionsReady(const std::function<void()>& beforeWait);
    int setHttpChunkExtensonHandler(HttpChunkExtensonHandler handler);
    int setBeforeSendingChunkHandler(BeforeSendingChunkHandler handler);
    void removeEventHandler(int id);

    // Sending.
    bool hasUnsendData() const;
    bool isHttpKeepAliveTimeout() const;
    bool isReadyToSend(ApiCommand::Value command) const;
    bool isReadSync(ApiCommand::Value command) const;

    // Whether the serializers' caches may give or keep the bytes: a copy changed for one peer
    // (a record without its secrets) shares its stamp with the original, so never.
    enum class Encoding
    {
        cached,
        uncached,
    };

    // Nothing is sent, and false comes back, when the encoded transaction is larger than
    // the peer reads (peerReadsBytes): the peer would end the connection over it.
    template<class T>
    bool sendTransaction(const WmTransaction<T>& transaction, const WmTransactionTransportHeader& header,
        Encoding encoding = Encoding::cached);
    bool sendSerializedTransaction(Wm::SerializationFormat format, const QByteArray& serializedTran,
        const WmTransactionTransportHeader& header);
    static bool skipTransactionForMobileClient(ApiCommand::Value command);
    // The largest transaction the remote peer reads from this one: a client reads its
    // server's under maxInitialDataBytes, everything else travels under maxTransactionBytes.
    qint64 peerReadsBytes() const;

    // Sync flags, written by the host (the bus), read by the gates.
    std::atomic<bool> m_readSync{false};
    std::atomic<bool> m_writeSync{false};
    std::atomic<bool> m_syncDone{false};
    std::atomic<bool> m_syncInProgress{false};
    std::atomic<bool> m_needResync{false};

signals:
    void gotTransaction(Wm::SerializationFormat tranFormat, QByteArray data,
        ec2::WmTransactionTransportHeader transportHeader);
    void stateChanged(ec2::WmTransactionTransport::State state);
    // Kept for the host's interface, and emitted by nothing: the one refusal of this
    // server's credentials, a 401, cannot prove who sent it, so it names no peer.
    void remotePeerUnauthorized(const WmUuid& id);
    // A proved answer named the peer.
    void peerIdDiscovered(const QUrl& url, const WmUuid& id);

private:
    friend struct WmTransactionTransportProbe; // tests only

    void init();
    // Queues one encoded transaction; false (one warning, nothing queued) when it is larger
    // than the peer reads.
    bool addData(QByteArray data);
    // Queues a UBJSON frame (header, then the transaction's bytes); where the write puts
    // plain parts the two wait side by side and the frame is never built on its own.
    bool addUbjsonFrame(const QByteArray& serializedTran, WmTransactionTransportHeader header);
    // Builds the frame of an entry queued side by side (for the paths that need its bytes),
    // with its length prefix in base64 mode.
    void buildFrameNonSafe(DataToSend* entry) const;
    // Counts the entry's bytes in the queue's bound; false when they would go past it: the
    // connection is ended then (notReading) and what waited behind the write in flight is
    // let go of.
    bool admitNonSafe(DataToSend* entry, qint64 bytes);
    // The entries after `target` up to `end` are merged into it: their counts go with them.
    void absorbCountsNonSafe(size_t target, size_t end);
    void popFrontNonSafe();
    // Lets go of the queue; gives the memory back to the system after a long one.
    void releaseQueue();
    void serializeAndSendNextDataBuffer();
    void aggregateOutgoingTransactionsNonSafe(size_t target);
    void encodeAcceptingWriteNonSafe(const QByteArray& contentType);
    void encodePlainPartsNonSafe(const QByteArray& contentType);
    QByteArray partHeaderLinesNonSafe(qint64 bodyBytes, const QByteArray& contentType);
    // A part with its header lines as given, or, with a counter, with those headers and the
    // link's proof of them and the body.
    void appendPart(QByteArray* out, const std::vector<QByteArray>& records, qint64 rawBytes,
        const QByteArray& headerLines, const zr_http::HttpHeaders& proofHeaders, quint64 macCounter) const;
    void encodePostBodyNonSafe();
    void onDataSent(int error, qint64 bytes);
    void sendViaPost(const QByteArray& contentType);
    void postTransactionDone(const zr_http::AsyncHttpClientPtr& client);
    QUrl generatePostTranUrl();
    void startSendKeepAliveTimerNonSafe();
    void sendHttpKeepAlive(quint64 timerId);
    void startAcceptedConnectionNonSafe();
    // Keys the link's proof in both directions (nothing unless both ends are servers).
    void startLinkProofNonSafe(const QByteArray& linkSecret);
    // The check of a received part: false ends the link as tampered (logged once).
    bool checkLinkProofNonSafe(const zr_http::HttpHeaders& headers, const QByteArray& body,
        zr_http::HttpHeaders* covered);
    // The names of the headers a sent part's proof covers: its type, the base64 flag, the
    // handlers' headers.
    static std::vector<QByteArray> coveredNames(const zr_http::HttpHeaders& headers);

    // The source's answer for the local peer; calls it with no lock of ours held.
    static WmTransportCredentials readCredentials(const ApiPeerData& localPeer);
    WmTransportCredentials credentials() const;

    void at_responseReceived(const zr_http::AsyncHttpClientPtr& client);
    void at_httpClientDone(const zr_http::AsyncHttpClientPtr& client);
    void repeatDoGet();
    // Ends the handshake for that reason (kept unless one is kept already).
    void cancelConnecting(const WmPeerLinkFailure& failure);
    bool gaveUp() const;

    void startListeningNonSafe();
    void scheduleAsyncRead();
    void onSomeBytesRead(int error, qint64 bytes);
    void monitorConnectionForClosure(int error, qint64 bytes);
    bool processTransactionDataNonSafe(const QByteArray& data);
    // Originating side: the peer sent the closing delimiter; the state is Error then.
    bool endIfStreamEndedNonSafe();
    bool receivedTransactionNonSafe(const QByteArray& body);
    void processChunkExtensions(const zr_http::HttpHeaders& headers);
    void addHttpChunkExtensions(zr_http::HttpHeaders* headers);
    void closeSocket();
    QString remotePeerText() const;

    bool queueEncodedTransaction(const QByteArray& body) { return addData(body); }
    WmTransactionTransportHeader prepareHeader(const WmTransactionTransportHeader& header) const;

    // Fixed at construction.
    const ApiPeerData m_localPeer;
    ApiPeerData m_remotePeer;
    const WmUuid m_connectionGuid;
    const ConnectionType::Type m_connectionType;
    PeerRole m_peerRole;
    std::atomic<qint64> m_remoteIdentityTime{0};
    WmUuid m_remotePrincipal;
    std::function<void()> m_beforeDestroyCallback;

    mutable QMutex m_mutex;
    std::atomic<State> m_state{NotDefined};
    std::shared_ptr<WmStreamSocket> m_incomingDataSocket;
    std::shared_ptr<WmStreamSocket> m_outgoingDataSocket;
    zr_http::AsyncHttpClientPtr m_httpClient;
    QByteArray m_inputBuffer;
    std::deque<DataToSend> m_dataToSend;
    // The queue's counts (DataToSend::boundedBytes and answerBytes summed).
    qint64 m_queuedBytes = 0;
    qint64 m_answerBytes = 0;
    // A QueuedAnswer lives; whether what it queues passes the bound.
    bool m_answering = false;
    bool m_answerPasses = false;
    qint64 m_peakQueuedBytes = 0;
    WmPeerLinkFailure m_endReason;
    // The plain parts' socket writes, reused once the socket has let go of them.
    std::array<QByteArray, 2> m_writeBuffers;
    size_t m_nextWriteBuffer = 0;
    // The entries of the write being assembled; kept for its room (one write at a time).
    std::vector<DataToSend> m_sendScratch;
    QUrl m_remoteAddr;
    WmSocketAddress m_acceptedFrom; // set by the accepting constructor, then never changed
    bool m_acceptedOverTls = false; // likewise
    bool m_connectedOnce = false;
    bool m_acceptedStarted = false;
    // This originating transport holds the arbitration's connecting flag of its peer.
    bool m_connectingFlagHeld = false;
    bool m_listening = false;
    QByteArray m_postContentType;
    std::map<int, HttpChunkExtensonHandler> m_receivedHeaderHandlers;
    std::map<int, BeforeSendingChunkHandler> m_sendingHeaderHandlers;
    int m_lastHandlerId = 0;
    QByteArray m_extraData;
    bool m_authByKey = true;
    // The link's proof, written and read (inactive on a link with a client).
    WmLinkMac m_sendMac;
    WmLinkMac m_receiveMac;
    QElapsedTimer m_readTimer;
    int m_postedTranCount = 0;
    bool m_readPending = false;
    bool m_closureProbePending = false;
    std::unique_ptr<WmTransactionStreamParser> m_inputChain;
    // Accepting side: the requests the peer writes on its own socket, when it has one.
    std::unique_ptr<WmTransactionRequestStreamParser> m_requestChain;
    std::unique_ptr<WmSizedDataDecoder> m_postedRecordSplitter;
    QByteArray m_contentEncoding;
    bool m_gzipParts = false;
    zr_http::AsyncHttpClientPtr m_outgoingTranClient;
    bool m_postAuthByKey = true;
    QUrl m_forwardUrl;
    quint64 m_keepAliveTimerId = 0;
    QByteArray m_closureProbeBuffer;
    bool m_base64Mode = false;
    qint64 m_postCounter = 0;
    bool m_postInFlight = false;
    zr_http::AuthInfoCache::AuthorizationCacheItem m_httpAuthCacheItem;
    // Read by doOutgoingConnect; secrets, never logged.
    WmTransportCredentials m_credentials;
    WmPeerLinkFailure m_linkFailure;
    // The attempt asked its peer to cancel it (the arbitration gave the link to another one).
    bool m_gaveUp = false;
    int m_flowWaiters = 0;
    QWaitCondition m_flowCondition;
    bool m_destroying = false;
};

template<class T>
bool WmTransactionTransport::sendTransaction(const WmTransaction<T>& transaction,
    const WmTransactionTransportHeader& header, Encoding encoding)
{
    const bool cached = encoding == Encoding::cached;
    WmTransactionTransportHeader copy = prepareHeader(header);
    if (WmLog::enabled(WmLog::TransactionChannel, WmLog::Debug))
    {
        WmLog::write(WmLog::TransactionChannel, WmLog::Debug, QStringLiteral("send transaction %1 to peer %2")
            .arg(transaction.toString(), m_remotePeer.id.toString()));
    }
    if (m_remotePeer.peerType == Wm::PeerType::mobileClient && skipTransactionForMobileClient(transaction.command))
        return true;

    switch (m_remotePeer.dataFormat)
    {
        case Wm::SerializationFormat::json:
        {
            if (m_remotePeer.peerType == Wm::PeerType::mobileClient)
            {
                WmJsonTransactionSerializer* serializer = cached ? WmJsonTransactionSerializer::instance() : nullptr;
                QByteArray body;
                if (serializer)
                {
                    body = serializer->serializedTransaction(transaction);
                }
                else
                {
                    body = WmJsonTransactionSerializer::lineForm(transaction);
                }
                return addData(body + "\r\n");
            }
            WmJsonTransactionSerializer* serializer = cached ? WmJsonTransactionSerializer::instance() : nullptr;
            return addData(serializer ? serializer->framedTransaction(transaction, copy)
                : WmJsonTransactionSerializer::serializedTransactionWithHeader(transaction, copy));
        }
        case Wm::SerializationFormat::ubjson:
            break;
        default:
            qWarning() << "Client has requested data in the unsupported format" << int(m_remotePeer.dataFormat);
            break;
    }
    WmUbjsonTransactionSerializer* serializer = cached ? WmUbjsonTransactionSerializer::instance() : nullptr;
    const QByteArray bytes = serializer ? serializer->serializedTransaction(transaction) : WmUbjson::serialized(transaction);
    return addUbjsonFrame(bytes, std::move(copy));
}

// The state's name, or "unknown".
QString toString(WmTransactionTransport::State state);

} // namespace ec2

Q_DECLARE_METATYPE(ec2::WmTransactionTransport::State)
