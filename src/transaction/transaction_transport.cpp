/*
 * Carries transactions over HTTP between this peer and one other, either as the side that accepts
 * a connection or as the side that dials. The dialling side repeats GET requests, passes a
 * process-wide arbitration that admits one connection per peer id, and then reads a multipart
 * stream from the socket of the last response. Without a socket to send on it sends by POST, while
 * the accepting side writes parts to its socket. Received bodies leave as gotTransaction, and the
 * host answers with transactionProcessed so that reading goes on. Methods ending in NonSafe or
 * NoLock expect the caller to hold the mutex.
 */
#include "transaction_transport.h"

#include "common/http/wm_stream_socket.h"
#include "common/wm_common_module.h"
#include "common/wm_url_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>
#include <QtCore/QUrlQuery>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ec2 {

// The boundary stands in both strings: this one declares it and appendPart writes the one below
// between parts. Change them together, or a reader that follows the declared type no longer finds
// the parts.
const char* const WmTransactionTransport::TUNNEL_CONTENT_TYPE = "multipart/mixed; boundary=ec2boundary";
const char* const WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY = "ec2boundary";

namespace {

const char* const kForwardEventsPath = "/ec2/forward_events";
// Travels in both directions of the handshake and on each POST. The accepting side takes its mode
// from the request, the dialling side sets its parser from the final response, and
// receivedTransaction looks at the header of each posted body.
const char* const kBase64Header = "X-Zr-base64-encoding-required";

// The process-wide arbitration between connection attempts.
struct Arbitration
{
    QMutex mutex;
    // Peers that hold the connected slot. tryAcquireConnected adds an id and connectDone removes
    // it, so a holder that never gave its slot back would block every later connection to that
    // peer in this process.
    QSet<WmUuid> existConn;
    // first: an originating connect is in progress; second: an accepting one.
    QHash<WmUuid, QPair<bool, bool>> connectingConn;
};

// The local static is built on first use, once even if several threads arrive together, so it
// needs no start-up order. Take its mutex before touching either container.
Arbitration& arbitration()
{
    static Arbitration instance;
    return instance;
}

// Peer ids compare by their RFC 4122 bytes, unsigned.
bool isRemoteAboveLocal(const WmUuid& remote)
{
    const QByteArray remoteBytes = remote.toRfc4122();
    const QByteArray localBytes = WmCommonModule::instance()->moduleGUID().toRfc4122();
    // Both ends must reach opposite answers for the same pair, hence the fixed byte order. An id
    // starting with byte 80 (hex) is above one starting with 7f; a signed comparison would reverse
    // that. Equal ids compare as not above.
    return std::memcmp(remoteBytes.constData(), localBytes.constData(), size_t(remoteBytes.size())) > 0;
}

// The caller holds the arbitration mutex. Clearing a flag for an id without an entry does nothing,
// so a cancel may follow a cancel.
void connectingCanceledNoLock(Arbitration& a, const WmUuid& id, bool isOriginating)
{
    const auto it = a.connectingConn.find(id);
    if (it == a.connectingConn.end())
        return;
    (isOriginating ? it->first : it->second) = false;
    // The entry goes once neither direction is under way, so the map doesn't grow with every peer
    // ever tried. The readers use value(), which gives two false flags for a missing id and
    // inserts nothing.
    if (!it->first && !it->second)
        a.connectingConn.erase(it);
}

// Settings shared by all transports. The numbers are atomics and are read without a lock. The
// credentials function can't be atomic, so it has a mutex of its own. The read limits are copied
// into the parsers when a transport is constructed, so changing them doesn't alter the parser of
// an existing connection, while the keep-alive interval is read again each time the timer is
// armed.
struct Tunables
{
    std::atomic<qint64> maxTransactionBytes{WmTransactionTransport::kDefaultMaxTransactionBytes};
    std::atomic<qint64> maxInitialDataBytes{WmTransactionTransport::kDefaultMaxInitialDataBytes};
    std::atomic<int> keepAliveIntervalMs{WmTransactionTransport::kKeepAliveIntervalMs};
    std::atomic<int> keepAliveTimeoutMs{WmTransactionTransport::kKeepAliveTimeoutMs};
    std::mutex credentialsMutex;
    std::function<WmTransportCredentials(const ApiPeerData&)> credentials;
};

Tunables& tunables()
{
    static Tunables instance;
    return instance;
}

// Returns a value only so that init() can run it as the initialiser of a static, which makes it
// happen once per process. Qt needs these types registered under their names to carry them as
// arguments of queued signals.
int registerMetaTypes()
{
    registerTransportHeaderMetaType();
    qRegisterMetaType<WmTransactionTransport::State>("ec2::WmTransactionTransport::State");
    qRegisterMetaType<Wm::SerializationFormat>("Wm::SerializationFormat");
    qRegisterMetaType<WmUuid>("WmUuid");
    return 0;
}

void logTransport(int level, const QString& text)
{
    WM_LOG(WmLog::TransactionChannel, level, text);
}

QString objectAddress(const void* object)
{
    return QStringLiteral("0x%1").arg(quintptr(object), 0, 16);
}

// Copies the bytes into the buffer's own room: QByteArray::append of a whole array into
// an empty one adopts that array instead, and the room reserved beforehand is lost.
void appendBytes(QByteArray* out, const QByteArray& bytes)
{
    out->append(bytes.constData(), bytes.size());
}

bool isTrue(const QByteArray& value)
{
    // The match is exact: "True", "1" or an empty value all mean false.
    return value == "true";
}

} // namespace

namespace ConnectionType {

QByteArray toString(Type type)
{
    switch (type)
    {
        case incoming: return "incoming";
        case outgoing: return "outgoing";
        case bidirectional: return "bidirectional";
        default: return "none";
    }
}

// The inverse of toString for the three directions. The comparison is case-sensitive, and text
// that matches none of them, the empty text included, gives none, so a caller must be ready for
// that value.
Type fromString(const QByteArray& text)
{
    if (text == "incoming")
        return incoming;
    if (text == "outgoing")
        return outgoing;
    if (text == "bidirectional")
        return bidirectional;
    return none;
}

} // namespace ConnectionType

QString toString(WmTransactionTransport::State state)
{
    return WmTransactionTransport::toString(state);
}

// ---------------------------------------------------------------------------------------
// Settings

qint64 WmTransactionTransport::maxTransactionBytes()
{
    return tunables().maxTransactionBytes;
}

void WmTransactionTransport::setMaxTransactionBytes(qint64 bytes)
{
    tunables().maxTransactionBytes = bytes;
}

qint64 WmTransactionTransport::maxChangeBytes()
{
    // Dividing first keeps the product from overflowing for large limits and rounds down to whole
    // eighths: a limit of 1000 gives 125 * 7 = 875, and so does 1007.
    return maxTransactionBytes() / 8 * 7;
}

qint64 WmTransactionTransport::maxInitialDataBytes()
{
    return tunables().maxInitialDataBytes;
}

void WmTransactionTransport::setMaxInitialDataBytes(qint64 bytes)
{
    tunables().maxInitialDataBytes = bytes;
}

void WmTransactionTransport::setKeepAliveTimings(int intervalMs, int timeoutMs)
{
    tunables().keepAliveIntervalMs = intervalMs;
    tunables().keepAliveTimeoutMs = timeoutMs;
}

int WmTransactionTransport::keepAliveIntervalMs()
{
    return tunables().keepAliveIntervalMs;
}

int WmTransactionTransport::keepAliveTimeoutMs()
{
    return tunables().keepAliveTimeoutMs;
}

// The source replaces the previous one for later handshakes only. A transport already dialling
// keeps the copy of the credentials that doOutgoingConnect stored.
void WmTransactionTransport::setCredentialsSource(
    std::function<WmTransportCredentials(const ApiPeerData& localPeer)> source)
{
    std::lock_guard<std::mutex> lock(tunables().credentialsMutex);
    tunables().credentials = std::move(source);
}

// ---------------------------------------------------------------------------------------
// Construction and destruction

WmTransactionTransport::WmTransactionTransport(const WmUuid& connectionGuid, const ApiPeerData& localPeer,
    const ApiPeerData& remotePeer, std::shared_ptr<WmStreamSocket> socket, ConnectionType::Type connectionType,
    const zr_http::Request& request, const QByteArray& contentEncoding):
    m_localPeer(localPeer),
    m_remotePeer(remotePeer),
    m_connectionGuid(connectionGuid),
    m_connectionType(connectionType),
    m_peerRole(prAccepting),
    m_contentEncoding(contentEncoding)
{
    init();
    m_outgoingDataSocket = std::move(socket);
    if (m_outgoingDataSocket)
        m_outgoingDataSocket->setSendTimeout(kSocketTimeoutMs);
    // The dialling peer chooses the mode with its request header. It stays fixed for the life of
    // the transport, which is what lets appendPart read it without the mutex.
    m_base64Mode = isTrue(zr_http::getHeaderValue(request.headers, kBase64Header));
    // Both pointers then name the same socket. closeSocket compares them so as not to close it
    // twice, and startAcceptedConnectionNonSafe compares them to leave out the closure watch.
    if (m_connectionType == ConnectionType::bidirectional)
        m_incomingDataSocket = m_outgoingDataSocket;
    m_gzipParts = m_contentEncoding == "gzip";
    // The handshake processor took the connected slot for this peer before making us:
    // the destructor gives it back whatever happens.
    m_connectedOnce = true;
    m_closureProbeBuffer.reserve(4096);
    // A peer that posts over this socket sends whole HTTP requests, so the accepting side parses
    // requests, where the dialling side parses a multipart stream. Both callbacks run inside
    // processTransactionDataNonSafe and therefore with the mutex held, which is why they call the
    // variants that don't lock.
    m_requestChain = std::make_unique<WmTransactionRequestStreamParser>(maxTransactionBytes(),
        [this](const zr_http::HttpHeaders& headers) { processChunkExtensions(headers); },
        [this](const QByteArray& body) { return receivedTransactionNonSafe(body); });
    // Keep-alive and the closure watch start once the host sets Connected, after the
    // handshake's 200 has been written: no write of ours can overlap it.
}

// The dialling side asks for an incoming connection: it reads from the socket of its GET and sends
// through separate POSTs. It also asks for base64 mode, in which records carry their size and many
// of them can share one body.
WmTransactionTransport::WmTransactionTransport(const ApiPeerData& localPeer):
    m_localPeer(localPeer),
    m_connectionGuid(WmUuid::createUuid()),
    m_connectionType(ConnectionType::incoming),
    m_peerRole(prOriginating)
{
    init();
    m_base64Mode = true;
    // A client reads its server's initial data, the whole configuration, on this stream.
    const qint64 readBound =
        m_localPeer.peerType == Wm::PeerType::server ? maxTransactionBytes() : maxInitialDataBytes();
    m_inputChain = std::make_unique<WmTransactionStreamParser>(readBound,
        [this](const zr_http::HttpHeaders& headers) { processChunkExtensions(headers); },
        [this](const QByteArray& body) { return receivedTransactionNonSafe(body); });
}

void WmTransactionTransport::init()
{
    static const int registered = registerMetaTypes();
    Q_UNUSED(registered);
    m_inputBuffer.reserve(4096);
    // An invalid timer means that no read is pending. isHttpKeepAliveTimeout relies on this and
    // reports no timeout until the first read starts.
    m_readTimer.invalidate();
    logTransport(WmLog::Debug, QStringLiteral("WmTransactionTransport for object = %1").arg(objectAddress(this)));
}

// Takes the transport apart in a fixed order: first whatever could call back into it (timer, HTTP
// clients), then the threads waiting on its condition, then the sockets, and at last its place in
// the arbitration. The slot is released only when the sockets are closed, so a new connection to
// the same peer can't be granted while this one still has them open.
WmTransactionTransport::~WmTransactionTransport()
{
    logTransport(WmLog::Debug, QStringLiteral("~WmTransactionTransport for object = %1").arg(objectAddress(this)));

    quint64 keepAliveTimerId = 0;
    zr_http::AsyncHttpClientPtr httpClient;
    zr_http::AsyncHttpClientPtr postClient;
    {
        QMutexLocker lock(&m_mutex);
        // Stops the timer from being armed again and lets the waiters in
        // waitForNewTransactionsReady leave. Taking the timer id in the same locked block turns a
        // tick that is already running into a stale one, which returns without sending.
        m_destroying = true;
        std::swap(keepAliveTimerId, m_keepAliveTimerId);
        std::swap(httpClient, m_httpClient);
        std::swap(postClient, m_outgoingTranClient);
    }
    if (keepAliveTimerId)
        TimerManager::instance()->joinAndDeleteTimer(keepAliveTimerId);
    // Outside our mutex: their handlers take it.
    if (httpClient)
        httpClient->pleaseStopSync();
    if (postClient)
        postClient->pleaseStopSync();

    {
        QMutexLocker lock(&m_mutex);
        // Set directly and not through setState, so that an object being destroyed emits no
        // stateChanged. The loop below then stays until the last waiter has left, since each of
        // them still uses the condition and the mutex, which are members of this object.
        m_state = Closed;
        m_flowCondition.wakeAll();
        while (m_flowWaiters > 0)
            m_flowCondition.wait(&m_mutex);
    }
    closeSocket();

    const WmUuid remoteId = m_remotePeer.id;
    if (m_connectedOnce)
        connectDone(remoteId);
    // Still true only if the handshake got its connecting flag and neither turned it into a slot
    // nor cancelled it. Left behind, the flag would make tryAcquireConnecting refuse every later
    // attempt to dial this peer.
    if (m_connectingFlagHeld)
        connectingCanceled(remoteId, /*isOriginating*/ true);
    if (m_beforeDestroyCallback)
        m_beforeDestroyCallback();
}

// ---------------------------------------------------------------------------------------
// State

void WmTransactionTransport::setState(State state)
{
    QMutexLocker lock(&m_mutex);
    setStateNoLock(state);
}

// Decides which transitions count. Closed is final, Error can only go on to Closed, and setting
// the current state again is ignored: Connected to Error is accepted, Error to Connected is not.
// The signal is emitted while the caller holds the mutex, so a directly connected receiver runs
// under it.
void WmTransactionTransport::setStateNoLock(State state)
{
    // Recorded even when the transition is refused below. at_responseReceived has taken the slot
    // by the time it asks for Connected, and if the transport was closed in between, the
    // destructor must still give the slot back.
    if (state == Connected)
        m_connectedOnce = true;
    const State current = m_state;
    const bool accepted = current == Error
        ? state == Closed
        : current != Closed && state != current;
    if (accepted)
    {
        m_state = state;
        if (state == Connected && m_peerRole == prAccepting)
            startAcceptedConnectionNonSafe();
        emit stateChanged(state);
    }
    // Wakes the waiters also after a refused transition. They test their condition again, so a
    // needless wake-up costs little.
    m_flowCondition.wakeAll();
}

WmTransactionTransport::State WmTransactionTransport::getState() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

QString WmTransactionTransport::toString(State state)
{
    switch (state)
    {
        case NotDefined: return QStringLiteral("NotDefined");
        case ConnectingStage1: return QStringLiteral("ConnectingStage1");
        case ConnectingStage2: return QStringLiteral("ConnectingStage2");
        case Connected: return QStringLiteral("Connected");
        case NeedStartStreaming: return QStringLiteral("NeedStartStreaming");
        case ReadyForStreaming: return QStringLiteral("ReadyForStreaming");
        case Closed: return QStringLiteral("Closed");
        case Error: return QStringLiteral("Error");
    }
    return QStringLiteral("unknown");
}

void WmTransactionTransport::close()
{
    // The state changes before the sockets go, so that completions cut short by closeSocket find
    // Closed and their own request for Error is ignored. In the opposite order the host would see
    // a failure on a connection that it closed itself.
    setState(Closed);
    closeSocket();
    QMutexLocker lock(&m_mutex);
    m_readSync = false;
    m_writeSync = false;
}

void WmTransactionTransport::closeSocket()
{
    std::shared_ptr<WmStreamSocket> outgoing;
    std::shared_ptr<WmStreamSocket> incoming;
    {
        QMutexLocker lock(&m_mutex);
        // Swapping the pointers out makes a second call do nothing and lets the senders see at
        // once that there is no socket any more.
        std::swap(outgoing, m_outgoingDataSocket);
        std::swap(incoming, m_incomingDataSocket);
    }
    // Outside the mutex: cancelling waits for a running completion, which takes it.
    if (outgoing)
    {
        outgoing->cancelAsyncIO();
        outgoing->close();
    }
    if (incoming && incoming != outgoing)
    {
        incoming->cancelAsyncIO();
        incoming->close();
    }
}

// Only marks the connection as failed. The sockets stay until close() or the destructor, so the
// host has to follow up on the state change.
void WmTransactionTransport::connectionFailure()
{
    logTransport(WmLog::Warning, QStringLiteral("Connection to peer %1 failure. Disconnecting...").arg(remotePeerText()));
    setState(Error);
}

// ---------------------------------------------------------------------------------------
// Identity

QUrl WmTransactionTransport::remoteAddr() const
{
    QMutexLocker lock(&m_mutex);
    return QUrl(m_remoteAddr.toString(QUrl::FullyEncoded), QUrl::StrictMode);
}

QPair<QString, quint16> WmTransactionTransport::remoteSocketAddr() const
{
    QMutexLocker lock(&m_mutex);
    // A URL without a port yields 65535 here, so that number can mean "none given" as well as a
    // real port.
    return qMakePair(m_remoteAddr.host(QUrl::FullyDecoded), quint16(m_remoteAddr.port(65535)));
}

zr_http::AuthInfoCache::AuthorizationCacheItem WmTransactionTransport::authData() const
{
    QMutexLocker lock(&m_mutex);
    return m_httpAuthCacheItem;
}

bool WmTransactionTransport::isIncoming() const
{
    QMutexLocker lock(&m_mutex);
    return m_peerRole == prAccepting;
}

WmTransportCredentials WmTransactionTransport::credentials() const
{
    QMutexLocker lock(&m_mutex);
    return m_credentials;
}

std::shared_ptr<WmStreamSocket> WmTransactionTransport::getSocket() const
{
    QMutexLocker lock(&m_mutex);
    // For an accepted one-way connection this is the socket on which the peer opened it, the one
    // we write to. In the other cases it is the socket we read from, which is null until the
    // handshake has handed it over.
    if (m_peerRole == prAccepting && m_connectionType != ConnectionType::bidirectional)
        return m_outgoingDataSocket;
    return m_incomingDataSocket;
}

bool WmTransactionTransport::isAcceptedPrincipal(const WmUuid& principalId) const
{
    // Without this test a null id would be accepted whenever m_remotePrincipal is null as well.
    if (principalId.isNull())
        return false;
    if (principalId == m_remotePrincipal)
        return true;
    // A server that met us with the administrator's credentials may post with its own key.
    return m_remotePeer.peerType == Wm::PeerType::server && principalId == m_remotePeer.id;
}

QString WmTransactionTransport::remotePeerText() const
{
    return m_remotePeer.id.toString();
}

// ---------------------------------------------------------------------------------------
// Arbitration

bool WmTransactionTransport::tryAcquireConnecting(const WmUuid& remoteGuid, bool isOriginating)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    // Works for both directions by naming the flags from the caller's side. For an originating
    // call "own" is the first flag and "other" the second, for an accepting call the reverse. A
    // second attempt in the same direction, or a peer already connected, is refused outright.
    const QPair<bool, bool> flags = a.connectingConn.value(remoteGuid, qMakePair(false, false));
    const bool own = isOriginating ? flags.first : flags.second;
    const bool other = isOriginating ? flags.second : flags.first;
    if (a.existConn.contains(remoteGuid) || own)
        return false;
    // Settles two peers dialling each other. The one with the lower id refuses whichever direction
    // comes second to it, and the one with the higher id admits both. If A is below B and A is
    // already dialling, A turns B's request away while B accepts A's, so one connection remains.
    // If both sides refused the second direction, neither attempt might succeed.
    if (other && isRemoteAboveLocal(remoteGuid))
        return false;
    QPair<bool, bool>& entry = a.connectingConn[remoteGuid];
    (isOriginating ? entry.first : entry.second) = true;
    return true;
}

bool WmTransactionTransport::tryAcquireConnected(const WmUuid& remoteGuid, bool isOriginating)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    const QPair<bool, bool> flags = a.connectingConn.value(remoteGuid, qMakePair(false, false));
    const bool other = isOriginating ? flags.second : flags.first;
    // The check and the insertion happen under one lock, so of two connections racing for the same
    // peer only one gets the slot. The tie rule is applied again because the other direction may
    // have started since tryAcquireConnecting.
    if (a.existConn.contains(remoteGuid))
        return false;
    if (other && isRemoteAboveLocal(remoteGuid))
        return false;
    a.existConn.insert(remoteGuid);
    // A granted slot replaces the connecting flag of this direction. The flag of the other
    // direction stays, since it belongs to another attempt that will cancel it itself.
    connectingCanceledNoLock(a, remoteGuid, isOriginating);
    return true;
}

void WmTransactionTransport::connectingCanceled(const WmUuid& remoteGuid, bool isOriginating)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    connectingCanceledNoLock(a, remoteGuid, isOriginating);
}

void WmTransactionTransport::connectDone(const WmUuid& remoteGuid)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    a.existConn.remove(remoteGuid);
}

bool WmTransactionTransport::isConnectedSlotTaken(const WmUuid& remoteGuid)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    return a.existConn.contains(remoteGuid);
}

bool WmTransactionTransport::isConnectingFlagSet(const WmUuid& remoteGuid, bool isOriginating)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    const QPair<bool, bool> flags = a.connectingConn.value(remoteGuid, qMakePair(false, false));
    return isOriginating ? flags.first : flags.second;
}

// ---------------------------------------------------------------------------------------
// Originating handshake

WmTransportCredentials WmTransactionTransport::readCredentials(const ApiPeerData& localPeer)
{
    std::function<WmTransportCredentials(const ApiPeerData&)> source;
    {
        std::lock_guard<std::mutex> lock(tunables().credentialsMutex);
        // Copied under the lock and called after it, so a slow source doesn't hold up
        // setCredentialsSource or other transports, and a source that is replaced meanwhile stays
        // alive for this call.
        source = tunables().credentials;
    }
    // Outside every lock of ours: a server's source reads the database.
    return source ? source(localPeer) : WmTransportCredentials();
}

// Picks the first identity that applies: a video wall header with no user at all, then the
// server's own key, then the administrator from the database, then the plain user and password.
// Passing authByKey as false skips the key, which is how the handshake and the POST channel fall
// back after a 401 response.
void WmTransactionTransport::fillAuthInfo(const zr_http::AsyncHttpClientPtr& client, bool authByKey,
    const WmTransportCredentials& credentials)
{
    if (!credentials.videowallGuid.isNull())
    {
        client->addAdditionalHeader("X-Vandrel-VideoWall", credentials.videowallGuid.toByteArray());
        return;
    }
    if (authByKey && !credentials.serverId.isNull() && !credentials.serverAuthKey.isEmpty())
    {
        client->setUserName(credentials.serverId.toString().toLower());
        client->setUserPassword(credentials.serverAuthKey);
        client->setAuthType(zr_http::AuthType::authDigest);
        return;
    }
    if (credentials.hasDatabase)
    {
        client->setUserName(credentials.adminUserName.toLower());
        if (!credentials.adminDigest.isEmpty())
        {
            // The digest may be padded with zero bytes, and only the part before the first one is
            // the password hash: "abc" followed by a zero and more bytes gives "abc".
            const int zero = credentials.adminDigest.indexOf('\0');
            client->setUserPassword(QString::fromLatin1(zero < 0 ? credentials.adminDigest : credentials.adminDigest.left(zero)));
            client->setAuthType(zr_http::AuthType::authDigestWithPasswordHash);
        }
        return;
    }
    client->setUserName(credentials.userName.toLower());
    client->setUserPassword(credentials.password);
    client->setAuthType(zr_http::AuthType::authDigest);
}

// Starts the dialling handshake; at_responseReceived carries it on. The order matters: the client
// is configured and stored, then the address and its query are fixed, and only then does the
// request leave, because the response handler reads all of them.
void WmTransactionTransport::doOutgoingConnect(const QUrl& remotePeerUrl)
{
    logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::doOutgoingConnect. remotePeerUrl = %1")
        .arg(WmUrlHelper::toLogString(remotePeerUrl)));
    setState(ConnectingStage1);

    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    client->setSendTimeoutMs(kSocketTimeoutMs);
    client->setResponseReadTimeoutMs(kSocketTimeoutMs);
    // A direct connection runs the handler in the thread that emits the signal. The destructor
    // depends on that: stopping the client waits for the handler, whereas a queued call could
    // still be on its way.
    connect(client.get(), &zr_http::AsyncHttpClient::responseReceived, this,
        [this](zr_http::AsyncHttpClientPtr c) { at_responseReceived(c); }, Qt::DirectConnection);
    connect(client.get(), &zr_http::AsyncHttpClient::done, this,
        [this](zr_http::AsyncHttpClientPtr c) { at_httpClientDone(c); }, Qt::DirectConnection);
    // Read once, here, without our mutex (the database comes before a transport's mutex in
    // the lock order): the handshake's retry and the POST channel, which is set up under
    // the mutex, use this copy.
    const WmTransportCredentials credentials = readCredentials(m_localPeer);
    {
        QMutexLocker lock(&m_mutex);
        m_credentials = credentials;
    }
    fillAuthInfo(client, m_authByKey, credentials);
    if (m_localPeer.peerType == Wm::PeerType::server)
        client->addAdditionalHeader("X-Zr-EC-SYSTEM-NAME", WmCommonModule::instance()->systemName().toUtf8());
    if (m_base64Mode)
        client->addAdditionalHeader(kBase64Header, "true");

    QUrlQuery query;
    {
        QMutexLocker lock(&m_mutex);
        m_httpClient = client;
        m_remoteAddr = remotePeerUrl;
        // The user name and password are removed from the stored address because it is used later
        // for request URLs, for the POST address and in the peerIdDiscovered signal.
        // Authentication goes through the client's own settings instead.
        if (!m_remoteAddr.userName().isEmpty())
        {
            m_remoteAddr.setUserName(QString());
            m_remoteAddr.setPassword(QString());
        }
        query = QUrlQuery(m_remoteAddr);
    }
    client->addAdditionalHeader("X-Zr-Connection-Guid", m_connectionGuid.toByteArray());
    client->addAdditionalHeader("X-Zr-Connection-Direction", ConnectionType::toString(m_connectionType));
    client->addAdditionalHeader("X-runtime-guid", m_localPeer.instanceId.toByteArray());
    // A client takes no part in the two-stage arbitration. It starts in ConnectingStage2, so its
    // first successful response is already the final one and the stream follows on it. The old
    // isClient item is removed first so that the query doesn't carry it twice.
    if (m_localPeer.peerType != Wm::PeerType::server)
    {
        query.removeAllQueryItems(QStringLiteral("isClient"));
        query.addQueryItem(QStringLiteral("isClient"), QString());
        setState(ConnectingStage2);
        m_readSync = true; // a client takes its server's transactions without a sync request
    }
    {
        QMutexLocker lock(&m_mutex);
        m_remoteAddr.setQuery(query);
    }
    client->removeAdditionalHeader("X-Zr-EC-CONNECTION-STATE");
    client->addAdditionalHeader("X-Zr-EC-CONNECTION-STATE", toString(getState()).toLatin1());

    QUrl url = remoteAddr();
    // The state name is sent both in the header and as the last path element: a path of /a becomes
    // /a/ConnectingStage1. The two are built from the same state and have to stay equal.
    url.setPath(url.path() + QLatin1Char('/') + toString(getState()));
    if (!client->doGet(url))
    {
        qWarning() << Q_FUNC_INFO << "Failed to execute m_httpClient->doGet. Reconnect transaction transport";
        setState(Error);
    }
}

// Sends the request again with the state reached since. The same client is used, so its
// authentication settings and other headers carry over, and only the state header is replaced.
void WmTransactionTransport::repeatDoGet()
{
    zr_http::AsyncHttpClientPtr client;
    {
        QMutexLocker lock(&m_mutex);
        client = m_httpClient;
    }
    if (!client)
        return;
    const QString stateName = toString(getState());
    client->removeAdditionalHeader("X-Zr-EC-CONNECTION-STATE");
    client->addAdditionalHeader("X-Zr-EC-CONNECTION-STATE", stateName.toLatin1());
    // Starts from the stored address, which never gets the state suffix. Extending the previous
    // request's URL instead would pile up the state names with each repetition.
    QUrl url = remoteAddr();
    url.setPath(url.path() + QLatin1Char('/') + stateName);
    if (!client->doGet(url))
        cancelConnecting();
}

// Handles each response of the handshake and ends in one of three ways: it repeats the request,
// gives up through cancelConnecting, or takes the socket over and becomes Connected. It runs
// without the mutex and locks only around member access, because the signals and cancelConnecting
// must not find it held.
void WmTransactionTransport::at_responseReceived(const zr_http::AsyncHttpClientPtr& client)
{
    const zr_http::Response* response = client->response();
    if (!response)
    {
        cancelConnecting();
        return;
    }
    const zr_http::HttpHeaders headers = response->headers;
    const int statusCode = response->statusCode;
    logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::at_responseReceived. statusCode = %1").arg(statusCode));

    if (statusCode == zr_http::StatusCode::unauthorized)
    {
        // The first 401 drops the key and tries once more with the other credentials. m_authByKey
        // is false from then on, so a second 401 goes past this branch and ends the attempt.
        if (m_authByKey)
        {
            m_authByKey = false;
            fillAuthInfo(client, false, credentials());
            repeatDoGet();
            return;
        }
        bool ok = false;
        const WmUuid serverId = WmUuid::fromStringSafe(
            QString::fromLatin1(zr_http::getHeaderValue(headers, "X-server-guid")), &ok);
        // Even a refusal can name the server. Its id is reported before the connection is given
        // up, so the host can tell which peer lives at this address and that it rejected the
        // credentials.
        if (ok && !serverId.isNull())
        {
            emit peerIdDiscovered(remoteAddr(), serverId);
            emit remotePeerUnauthorized(serverId);
        }
        cancelConnecting();
        return;
    }

    const zr_http::AuthInfoCache::AuthorizationCacheItem authItem = client->authCacheItem();
    if (!authItem.isNull())
    {
        QMutexLocker lock(&m_mutex);
        m_httpAuthCacheItem = authItem;
    }
    if (zr_http::hasHeader(headers, "X-system-identity-time"))
        setRemoteIdentityTime(zr_http::getHeaderValue(headers, "X-system-identity-time").toLongLong());

    bool guidOk = false;
    const WmUuid remoteId = WmUuid::fromStringSafe(QString::fromLatin1(zr_http::getHeaderValue(headers, "X-guid")), &guidOk);
    if (!guidOk || remoteId.isNull())
    {
        cancelConnecting();
        return;
    }
    const QByteArray versionText = zr_http::getHeaderValue(headers, "X-Zr-EC-PROTO-VERSION");
    // A response without the header counts as version 1000, and text that isn't a number becomes
    // 0. There is no negotiation: a version other than our own ends the attempt.
    const int remoteVersion = versionText.isEmpty() ? 1000 : versionText.toInt();
    if (remoteVersion != kProtocolVersion)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Cannot connect to server %1 because of different EC2 proto version. "
            "Local peer version: %2, remote peer version: %3")
            .arg(WmUrlHelper::toLogString(client->url())).arg(kProtocolVersion).arg(remoteVersion));
        cancelConnecting();
        return;
    }
    bool instanceOk = false;
    const WmUuid instanceId = WmUuid::fromStringSafe(
        QString::fromLatin1(zr_http::getHeaderValue(headers, "X-runtime-guid")), &instanceOk);
    {
        QMutexLocker lock(&m_mutex);
        m_remotePeer = ApiPeerData(remoteId, instanceOk ? instanceId : WmUuid(), Wm::PeerType::server,
            Wm::SerializationFormat::ubjson);
    }
    emit peerIdDiscovered(remoteAddr(), remoteId);

    // Tested only now, after the identity was read, so that a peer refusing the connection with
    // another status is still announced through peerIdDiscovered.
    if (!zr_http::StatusCode::isSuccessCode(statusCode))
    {
        cancelConnecting();
        return;
    }
    const State state = getState();
    // The host may have closed the transport while this handler ran. Going on would take an
    // arbitration flag for a connection that nobody wants any more.
    if (state == Error || state == Closed)
        return;

    const QByteArray contentType = zr_http::getHeaderValue(headers, "Content-Type");
    if (contentType.isEmpty())
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Remote transaction server (%1) did not specify Content-Type "
            "in response. Aborting connecion...").arg(WmUrlHelper::toLogString(client->url())));
        cancelConnecting();
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        if (!m_inputChain->setContentType(contentType))
        {
            // cancelConnecting locks the mutex itself, so the lock is dropped before it is called.
            lock.unlock();
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Remote transaction server (%1) specified Content-Type (%2) "
                "which does not define multipart HTTP content")
                .arg(WmUrlHelper::toLogString(client->url()), QString::fromLatin1(contentType)));
            cancelConnecting();
            return;
        }
        m_inputChain->setGzip(zr_http::getHeaderValue(headers, "Content-Encoding") == "gzip");
    }
    // Whatever the client has already read beyond the headers belongs to the stream. It is fetched
    // before the socket is taken and kept in m_extraData; otherwise the first transactions would
    // be lost.
    const QByteArray bodyBytes = client->fetchMessageBodyBuffer();

    // The first stage only asks for the right to connect. When it is granted, the state moves to
    // ConnectingStage2 and the repeated request brings the final response. When it is refused, the
    // state stays as it is and the request goes out again marked "canceled".
    if (state == ConnectingStage1)
    {
        if (tryAcquireConnecting(remoteId, /*isOriginating*/ true))
        {
            {
                QMutexLocker lock(&m_mutex);
                m_connectingFlagHeld = true;
            }
            setState(ConnectingStage2);
        }
        else
        {
            QMutexLocker lock(&m_mutex);
            QUrlQuery query(m_remoteAddr);
            query.addQueryItem(QStringLiteral("canceled"), QString());
            m_remoteAddr.setQuery(query);
        }
        repeatDoGet();
        return;
    }

    // The final response: the stream follows on this socket. The client stays ours until
    // the destructor: its pleaseStopSync is what waits for this handler to return, so a
    // transport destroyed from here on is not freed under it.
    {
        QMutexLocker lock(&m_mutex);
        m_inputChain->setBase64(isTrue(zr_http::getHeaderValue(headers, kBase64Header)));
        m_incomingDataSocket = client->takeSocket();
        if (m_connectionType == ConnectionType::bidirectional)
            m_outgoingDataSocket = m_incomingDataSocket;
        startSendKeepAliveTimerNonSafe();
    }
    // The connecting flag was only an intention, and a connection accepted from the same peer may
    // have taken the slot since. In that case this one gives up, and cancelConnecting releases the
    // flag it still holds.
    if (!tryAcquireConnected(remoteId, /*isOriginating*/ true))
    {
        cancelConnecting();
        return;
    }
    // The slot is ours now. If m_connectingFlagHeld stayed set, the destructor would cancel a
    // connecting flag that may by then belong to a newer attempt. The bytes are stored before the
    // state changes, since a receiver of stateChanged may call processExtraData.
    QMutexLocker lock(&m_mutex);
    m_connectingFlagHeld = false; // cleared by the granted slot
    m_extraData = bodyBytes;
    m_peerRole = prOriginating;
    setStateNoLock(Connected);
}

void WmTransactionTransport::at_httpClientDone(const zr_http::AsyncHttpClientPtr& client)
{
    logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::at_httpClientDone. state = %1").arg(int(client->state())));
    // Only failures matter here. The success path has already run in at_responseReceived, which
    // took the socket from the client.
    if (client->failed())
        cancelConnecting();
}

void WmTransactionTransport::cancelConnecting()
{
    bool flagHeld = false;
    {
        QMutexLocker lock(&m_mutex);
        // Swapped out under the lock so that the flag is returned once, even if a failure is
        // reported both by the response handler and by the end of the request.
        std::swap(flagHeld, m_connectingFlagHeld);
    }
    if (flagHeld)
        connectingCanceled(m_remotePeer.id, /*isOriginating*/ true);
    logTransport(WmLog::Debug, QStringLiteral("%1 Connection to peer %2 canceled from state %3")
        .arg(QLatin1String(Q_FUNC_INFO), remotePeerText(), toString(getState())));
    setState(Error);
}

// ---------------------------------------------------------------------------------------
// Reception

void WmTransactionTransport::setExtraDataBuffer(const QByteArray& data)
{
    QMutexLocker lock(&m_mutex);
    WM_ASSERT(m_extraData.isEmpty());
    m_extraData = data;
}

// Parses the bytes that came along with the handshake. The host calls it before startListening,
// since these bytes precede everything still to be read from the socket and transactions have to
// keep their order.
void WmTransactionTransport::processExtraData()
{
    QMutexLocker lock(&m_mutex);
    if (m_extraData.isEmpty())
        return;
    const QByteArray data = m_extraData;
    m_extraData.clear();
    if (!processTransactionDataNonSafe(data))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error processing incoming data (4) from peer %1. Disconnecting...")
            .arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    endIfStreamEndedNonSafe();
}

// The role chooses the parser: requests on the accepting side, multipart on the dialling side. A
// missing parser counts as a failure, and false tells the caller to move the connection to Error.
bool WmTransactionTransport::processTransactionDataNonSafe(const QByteArray& data)
{
    if (m_peerRole == prAccepting)
        return m_requestChain && m_requestChain->processData(data);
    return m_inputChain && m_inputChain->processData(data);
}

bool WmTransactionTransport::endIfStreamEndedNonSafe()
{
    // A live stream has no end: a peer that closes it sends nothing more on this
    // connection, which would otherwise look alive (keep-alive POSTs still succeed) while
    // carrying nothing. It ends as a failed link does; the host makes a new one.
    if (!m_inputChain || !m_inputChain->isEof())
        return false;
    logTransport(WmLog::Warning, QStringLiteral("Peer %1 ended its transaction stream. Disconnecting...")
        .arg(remotePeerText()));
    setStateNoLock(Error);
    return true;
}

void WmTransactionTransport::startListening()
{
    QMutexLocker lock(&m_mutex);
    startListeningNonSafe();
}

// The first read of the stream. m_listening records that the host wants the connection read, so
// that transactionProcessed may resume it after a pause. A call while a read is pending changes
// nothing, since two reads would compete for the same buffer.
void WmTransactionTransport::startListeningNonSafe()
{
    if (!m_incomingDataSocket || m_readPending)
        return;
    m_listening = true;
    m_readTimer.restart();
    m_inputBuffer.reserve(m_inputBuffer.size() + 4096);
    m_readPending = true;
    m_incomingDataSocket->readSomeAsync(&m_inputBuffer,
        [this](int error, qint64 bytes) { onSomeBytesRead(error, bytes); });
}

void WmTransactionTransport::scheduleAsyncRead()
{
    if (!m_incomingDataSocket || m_readPending)
        return;
    // The room is reserved again before each read because the previous completion cleared the
    // buffer, which also gives up its storage.
    m_inputBuffer.reserve(m_inputBuffer.size() + 4096);
    m_readPending = true;
    m_readTimer.restart();
    m_incomingDataSocket->readSomeAsync(&m_inputBuffer,
        [this](int error, qint64 bytes) { onSomeBytesRead(error, bytes); });
}

// Completion of a read: it checks the result, parses what came and asks for more only while the
// host keeps up. All of it happens under the mutex, so parsing and the signals it emits are never
// interleaved with a second completion.
void WmTransactionTransport::onSomeBytesRead(int error, qint64 bytes)
{
    logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::onSomeBytesRead. errorCode = %1, bytesRead = %2")
        .arg(error).arg(bytes));
    QMutexLocker lock(&m_mutex);
    m_readPending = false;
    m_readTimer.invalidate();
    // Zero bytes without an error means that the peer has closed its end. Both cases end the
    // connection, and unparsed bytes are discarded.
    if (error || bytes == 0)
    {
        if (error == ETIMEDOUT)
            logTransport(WmLog::Warning, QStringLiteral("Peer %1 timed out. Disconnecting...").arg(remotePeerText()));
        m_inputBuffer.clear();
        setStateNoLock(Error);
        return;
    }
    if (m_state == Closed || m_state == Error)
    {
        m_inputBuffer.clear();
        return;
    }
    // The bytes are taken out and the buffer emptied before parsing, so that a read started while
    // the transactions are handled doesn't find old data in it.
    const QByteArray data = m_inputBuffer;
    m_inputBuffer.clear();
    if (!processTransactionDataNonSafe(data))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing data from peer %1. Disconnecting...").arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    if (endIfStreamEndedNonSafe())
        return;
    // This is the flow control. With the count at the limit another read is still allowed, with
    // one more it isn't, and the data stays in the socket until transactionProcessed brings the
    // count down. One read can hold several transactions, so the count may pass the limit by more
    // than one.
    if (m_state == ReadyForStreaming && m_postedTranCount <= kMaxUnprocessedTransactions)
        scheduleAsyncRead();
}

void WmTransactionTransport::setIncomingTransactionChannelSocket(std::shared_ptr<WmStreamSocket> socket,
    const zr_http::Request& /*request*/, const QByteArray& data)
{
    QMutexLocker lock(&m_mutex);
    // Only an accepting connection whose peer has no socket of its own to send on yet
    // takes one; a socket not kept here is refused by the handshake processor.
    if (!socket || m_peerRole != prAccepting || m_connectionType == ConnectionType::bidirectional
        || m_incomingDataSocket || m_state == Closed || m_state == Error)
    {
        logTransport(WmLog::Warning, QStringLiteral("Refused a second transaction socket from peer %1 on connection %2")
            .arg(remotePeerText(), m_connectionGuid.toString()));
        return;
    }
    m_incomingDataSocket = std::move(socket);
    if (m_state != ReadyForStreaming)
    {
        // Parsed, and read on, once the host has the connection streaming
        // (processExtraData, then startListening).
        m_extraData.append(data);
        return;
    }
    // The bytes that came with the socket are parsed before the first read is started, because
    // they precede whatever the socket delivers next.
    if (!processTransactionDataNonSafe(data))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing incoming data (3) from peer %1. Disconnecting...")
            .arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    if (m_postedTranCount <= kMaxUnprocessedTransactions)
        startListeningNonSafe();
    else
        m_listening = true; // transactionProcessed starts the read
}

// Entry for a body the peer has posted on a separate request. A plain body is one transaction,
// while a base64 body holds a run of size-prefixed records. A body that is too large or can't be
// decoded moves the whole connection to Error, not just the one request.
void WmTransactionTransport::receivedTransaction(const zr_http::HttpHeaders& headers, const QByteArray& body)
{
    QMutexLocker lock(&m_mutex);
    if (m_state == Closed || m_state == Error)
        return;
    processChunkExtensions(headers);
    const qint64 maxBytes = maxTransactionBytes();
    if (!isTrue(zr_http::getHeaderValue(headers, kBase64Header)))
    {
        if (body.size() > maxBytes)
        {
            logTransport(WmLog::Warning, QStringLiteral("Error parsing data (2) from peer %1. Disconnecting...").arg(remotePeerText()));
            setStateNoLock(Error);
            return;
        }
        receivedTransactionNonSafe(body);
        return;
    }
    QByteArray decoded;
    // The length is compared first, so that an oversized text is rejected without being decoded
    // into memory.
    if (body.size() > maxBase64WireBytes(maxBytes) || !decodeBase64Strict(body, &decoded))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing data (2) from peer %1. Disconnecting...").arg(remotePeerText()));
        setStateNoLock(Error);
        return;
    }
    if (!m_postedRecordSplitter)
    {
        // Made on first use and kept for the later posts of this connection, with the size limit
        // in force at that moment.
        m_postedRecordSplitter = std::make_unique<WmSizedDataDecoder>(maxBytes,
            [this](const QByteArray& record) { return receivedTransactionNonSafe(record); });
    }
    if (!m_postedRecordSplitter->processData(decoded))
    {
        logTransport(WmLog::Warning, QStringLiteral("Error parsing data (2) from peer %1. Disconnecting...").arg(remotePeerText()));
        setStateNoLock(Error);
    }
}

// The common end of all reception paths: it separates the header from the transaction, emits both
// and counts the transaction as unprocessed. Returning false makes the parser that called it
// report failure, which ends the connection.
bool WmTransactionTransport::receivedTransactionNonSafe(const QByteArray& body)
{
    if (body.isEmpty())
        return true; // keep-alive
    // One buffer can hold many transactions, and handling an earlier one may have closed the
    // connection. The rest of the buffer is then not delivered.
    if (m_state == Error || m_state == Closed)
        return false;
    WmTransactionTransportHeader header;
    QByteArray serializedTran;
    switch (m_remotePeer.dataFormat)
    {
        case Wm::SerializationFormat::ubjson:
            if (!WmUbjsonTransactionSerializer::deserializeTran(body.constData(), body.size(), header, serializedTran))
            {
                logTransport(WmLog::Warning, QStringLiteral("Error deserializing Ubjson data from peer %1. Disconnecting...")
                    .arg(remotePeerText()));
                setStateNoLock(Error);
                return false;
            }
            break;
        case Wm::SerializationFormat::json:
        {
            QJsonValue document;
            if (!QJson::parse(body, &document) || !document.isObject()
                || !QJson::deserialize(document.toObject().value(QStringLiteral("header")), &header))
            {
                logTransport(WmLog::Warning, QStringLiteral("Error deserializing JSON data from peer %1. Disconnecting...")
                    .arg(remotePeerText()));
                setStateNoLock(Error);
                return false;
            }
            // For JSON the receiver gets the whole document, header included. In the UBJSON case
            // deserializeTran fills in the transaction.
            serializedTran = body;
            break;
        }
        default:
            logTransport(WmLog::Warning, QStringLiteral("Received unkown format from peer %1. Disconnecting...").arg(remotePeerText()));
            setStateNoLock(Error);
            return false;
    }
    logTransport(WmLog::Debug, QStringLiteral("WmTransactionTransport::receivedTransactionNonSafe. Got transaction with seq %1 from %2")
        .arg(header.sequence).arg(remotePeerText()));
    emit gotTransaction(m_remotePeer.dataFormat, serializedTran, header);
    ++m_postedTranCount;
    return true;
}

// The host owes one call for each gotTransaction. A missing call leaves the count too high for
// good, and after enough of them reading would stop.
void WmTransactionTransport::transactionProcessed()
{
    QMutexLocker lock(&m_mutex);
    --m_postedTranCount;
    if (m_postedTranCount > kMaxUnprocessedTransactions)
        return;
    m_flowCondition.wakeAll();
    // Resumes only a read that flow control left out: the host must have started listening, none
    // may be pending, and the connection must still be streaming.
    if (m_listening && !m_readPending && m_state == ReadyForStreaming)
        scheduleAsyncRead();
}

// Blocks the calling thread until the host has caught up and the connection is streaming, or until
// it is closed or destroyed. beforeWait runs at most once, only if there is a reason to wait, and
// with the mutex held, so it should be brief.
void WmTransactionTransport::waitForNewTransactionsReady(const std::function<void()>& beforeWait)
{
    QMutexLocker lock(&m_mutex);
    const auto mustWait = [this]()
        {
            // The comparison depends on the order in which the states are declared: those before
            // ReadyForStreaming mean that the handshake or the start of streaming isn't finished.
            // Inserting a state in the enum can change who waits here.
            return (m_postedTranCount > kMaxUnprocessedTransactions || m_state < ReadyForStreaming) && m_state != Closed;
        };
    if (!mustWait())
        return;
    // Lets the destructor know that a thread is inside. The wakeAll at the end is meant for it:
    // without that call it could sleep on after the last waiter has gone.
    ++m_flowWaiters;
    if (beforeWait)
        beforeWait();
    while (mustWait() && !m_destroying)
        m_flowCondition.wait(&m_mutex);
    --m_flowWaiters;
    m_flowCondition.wakeAll();
}

// Watches the socket an accepting transport only writes to. Nothing useful is expected from it, so
// bytes that do arrive are thrown away and the next read is started; a read that ends without
// bytes is how a closed connection shows up before the next write fails.
void WmTransactionTransport::monitorConnectionForClosure(int error, qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_closureProbePending = false;
    const QString address = m_outgoingDataSocket ? m_outgoingDataSocket->remoteAddress().toString() : QString();
    if ((error == 0 || error == ETIMEDOUT) && bytes > 0)
    {
        m_closureProbeBuffer.clear();
        if (!m_outgoingDataSocket || m_state == Closed || m_state == Error)
            return;
        m_closureProbePending = true;
        m_outgoingDataSocket->readSomeAsync(&m_closureProbeBuffer,
            [this](int e, qint64 b) { monitorConnectionForClosure(e, b); });
        return;
    }
    if (error == 0 || error == ETIMEDOUT)
    {
        logTransport(WmLog::Warning, QStringLiteral("transaction connection %1 received from %2 has been closed")
            .arg(m_connectionGuid.toString(), address));
    }
    else
    {
        logTransport(WmLog::Warning, QStringLiteral("transaction connection %1 received from %2 has been closed by remote peer")
            .arg(m_connectionGuid.toString(), address));
    }
    setStateNoLock(Error);
}

int WmTransactionTransport::setHttpChunkExtensonHandler(HttpChunkExtensonHandler handler)
{
    QMutexLocker lock(&m_mutex);
    // Both kinds of handler draw their ids from one counter, so an id is used in one map only and
    // removeEventHandler can erase it from both without hitting a handler of the other kind.
    m_receivedHeaderHandlers.emplace(++m_lastHandlerId, std::move(handler));
    return m_lastHandlerId;
}

int WmTransactionTransport::setBeforeSendingChunkHandler(BeforeSendingChunkHandler handler)
{
    QMutexLocker lock(&m_mutex);
    m_sendingHeaderHandlers.emplace(++m_lastHandlerId, std::move(handler));
    return m_lastHandlerId;
}

void WmTransactionTransport::removeEventHandler(int id)
{
    QMutexLocker lock(&m_mutex);
    m_receivedHeaderHandlers.erase(id);
    m_sendingHeaderHandlers.erase(id);
}

// Runs with the mutex held and while looping over the handlers, so a handler must not add or
// remove handlers and should return quickly.
void WmTransactionTransport::processChunkExtensions(const zr_http::HttpHeaders& headers)
{
    if (headers.empty())
        return;
    for (const auto& [id, handler]: m_receivedHeaderHandlers)
        handler(this, headers);
}

void WmTransactionTransport::addHttpChunkExtensions(zr_http::HttpHeaders* headers)
{
    for (const auto& [id, handler]: m_sendingHeaderHandlers)
        handler(this, headers);
}

// ---------------------------------------------------------------------------------------
// Sending

qint64 WmTransactionTransport::peerReadsBytes() const
{
    const bool toClient =
        m_localPeer.peerType == Wm::PeerType::server && m_remotePeer.peerType != Wm::PeerType::server;
    return toClient ? maxInitialDataBytes() : maxTransactionBytes();
}

// Queues one transaction and starts sending if nothing else is queued. False means only that the
// data is too large for the peer; on a connection already going down it returns true and drops the
// data.
bool WmTransactionTransport::addData(QByteArray data)
{
    const qint64 bound = peerReadsBytes();
    if (data.size() > bound)
    {
        // The peer would end the connection over it, and a sync would offer it again.
        logTransport(WmLog::Warning, QStringLiteral("A transaction of %1 bytes not sent to peer %2: it reads at most %3")
            .arg(data.size()).arg(remotePeerText()).arg(bound));
        return false;
    }
    QMutexLocker lock(&m_mutex);
    if (m_state == Closed || m_state == Error)
        return true; // the host is taking the connection down; nothing will be sent
    DataToSend entry;
    // In base64 mode each record carries its own size, which allows several of them to be joined
    // in one body and split again by the receiver.
    entry.sourceData = m_base64Mode ? WmSizedData::encode(data) : std::move(data);
    m_dataToSend.push_back(std::move(entry));
    // The front entry stays queued while it is being encoded or sent. A size above 1 therefore
    // means that a transfer is under way, and its completion will pick this entry up; starting
    // another here would mix two writes.
    if (m_dataToSend.size() == 1)
        serializeAndSendNextDataBuffer();
    return true;
}

// Joins the entry at target with those behind it, as long as the sum stays within kMaxMergedBytes.
// With a limit of 131072 and sizes 100000, 30000 and 5000, the first two become one entry of
// 130000, and the third would make 135000 and stays. A single entry above the limit is left as it
// is, and an empty entry, a keep-alive, ends the run.
void WmTransactionTransport::aggregateOutgoingTransactionsNonSafe(size_t target)
{
    // By index: erasing inside a deque invalidates every reference into it.
    if (target >= m_dataToSend.size())
        return;
    qint64 total = m_dataToSend[target].sourceData.size();
    size_t end = target + 1;
    while (end < m_dataToSend.size() && !m_dataToSend[end].sourceData.isEmpty()
        && total + m_dataToSend[end].sourceData.size() <= kMaxMergedBytes)
    {
        total += m_dataToSend[end].sourceData.size();
        ++end;
    }
    if (end == target + 1)
        return;
    // One allocation of the final size: appending to a growing buffer reallocates it
    // over and over, which cost more than the socket writes themselves.
    QByteArray merged;
    merged.reserve(int(total));
    for (size_t i = target; i < end; ++i)
        appendBytes(&merged, m_dataToSend[i].sourceData);
    m_dataToSend[target].sourceData = std::move(merged);
    m_dataToSend.erase(m_dataToSend.begin() + qptrdiff(target + 1), m_dataToSend.begin() + qptrdiff(end));
}

// Sends the front of the queue, which must not be empty, with the mutex held and no other transfer
// running. The entry is removed by the completion, onDataSent or postTransactionDone, which then
// calls this again for the next one.
void WmTransactionTransport::serializeAndSendNextDataBuffer()
{
    WM_ASSERT(!m_dataToSend.empty());
    const QByteArray contentType = m_base64Mode
        ? QByteArray("application/text")
        : Wm::serializationFormatToHttpContentType(m_remotePeer.dataFormat);
    if (m_peerRole == prAccepting)
        encodeAcceptingWriteNonSafe(contentType);
    else if (!m_dataToSend.front().encoded)
        encodePostBodyNonSafe();
    // The reference is taken only after encoding, because encoding may erase entries and that
    // invalidates references into a deque.
    const DataToSend& front = m_dataToSend.front();
    if (WmLog::enabled(WmLog::MainChannel, WmLog::Verbose))
    {
        WmLog::write(WmLog::MainChannel, WmLog::Verbose, QStringLiteral("Sending data buffer (%1 bytes) to the peer %2")
            .arg(front.encodedSourceData.size()).arg(remotePeerText()));
    }

    // The socket is looked at after encoding too: the accepting side releases the mutex while it
    // encodes, and closeSocket may have taken the socket away by then. An accepting side without a
    // socket can't reach its peer and fails, whereas a dialling side goes on to POST.
    if (m_outgoingDataSocket)
    {
        m_outgoingDataSocket->sendAsync(front.encodedSourceData,
            [this](int error, qint64 bytes) { onDataSent(error, bytes); });
        return;
    }
    if (m_peerRole == prAccepting)
    {
        logTransport(WmLog::Warning, QStringLiteral("Error sending data to peer %1. %2. Disconnecting...")
            .arg(remotePeerText(), wmSystemErrorText(ENOTCONN)));
        setStateNoLock(Error);
        return;
    }
    sendViaPost(contentType);
}

void WmTransactionTransport::encodeAcceptingWriteNonSafe(const QByteArray& contentType)
{
    if (m_dataToSend.front().encoded)
        return;
    // The parts queued behind the front leave in the same socket write, each framed as a
    // part of its own (in base64 mode each part first absorbs the records queued behind
    // it, up to 131072 bytes, as the front does): the stream is the same, and a burst
    // costs a few large writes instead of a write, a completion and a wake-up per
    // transaction.
    //
    // Under the mutex only what must be: which entries leave, the header lines of their
    // parts (the before-sending handlers run here) and their bytes, moved out. Copying,
    // base64 and gzip run without it, so that the bus queueing the next transactions
    // does not wait for them. Nothing else starts a write meanwhile: the front stays
    // queued, marked encoded, until its bytes are in.
    struct Part
    {
        std::vector<QByteArray> records;
        qint64 rawBytes = 0;
        QByteArray headerLines;
    };
    std::vector<Part> parts;
    qint64 total = 0;
    size_t next = 0;
    // Length of the delimiter that appendPart writes: 4 for the line break and two dashes, 11 for
    // "ec2boundary" and 2 for the closing line break, 17 in all. Keep it in step with the text
    // there.
    const int delimiterBytes = 4 + int(qstrlen(TUNNEL_MULTIPART_BOUNDARY)) + 2;
    // The first part is taken whatever its size, so a large transaction still leaves. Later ones
    // are added while the total is below the limit, which the last one may exceed.
    while (next < m_dataToSend.size() && (parts.empty() || total < kMaxSocketWriteBytes))
    {
        Part part;
        part.rawBytes = m_dataToSend[next].sourceData.size();
        part.records.push_back(std::move(m_dataToSend[next].sourceData));
        ++next;
        while (m_base64Mode && next < m_dataToSend.size() && !m_dataToSend[next].sourceData.isEmpty()
            && part.rawBytes + m_dataToSend[next].sourceData.size() <= kMaxMergedBytes)
        {
            part.rawBytes += m_dataToSend[next].sourceData.size();
            part.records.push_back(std::move(m_dataToSend[next].sourceData));
            ++next;
        }
        // Base64 turns each started group of three bytes into four characters: 10 bytes give 12 /
        // 3 * 4 = 16. It has to be exact, because the header lines state this length before the
        // body is encoded.
        const qint64 bodyBytes = m_base64Mode ? (part.rawBytes + 2) / 3 * 4 : part.rawBytes;
        part.headerLines = partHeaderLinesNonSafe(bodyBytes, contentType);
        total += delimiterBytes + part.headerLines.size() + 2 + bodyBytes;
        parts.push_back(std::move(part));
    }
    m_dataToSend.front().encoded = true;
    // The entries behind the front have given up their bytes and go now, so the single pop_front
    // in onDataSent accounts for the whole write. With three entries taken, the second and third
    // are erased.
    if (next > 1)
        m_dataToSend.erase(m_dataToSend.begin() + 1, m_dataToSend.begin() + qptrdiff(next));

    // Released by hand although a locker of the caller owns the lock; it has to be taken again
    // before returning, since the caller goes on using the queue and the locker unlocks at its
    // end. Other threads may append entries meanwhile, which leaves the front where it is.
    m_mutex.unlock();
    QByteArray out;
    out.reserve(int(total));
    for (const Part& part: parts)
        appendPart(&out, part.records, part.rawBytes, part.headerLines);
    m_mutex.lock();
    m_dataToSend.front().encodedSourceData = std::move(out);
}

// Builds the lines above a part's body. The short path writes them directly when no handler wants
// to add something; the long one goes through a header map so that the before-sending handlers can
// extend it. Both have to produce the same text for the same two headers.
QByteArray WmTransactionTransport::partHeaderLinesNonSafe(qint64 bodyBytes, const QByteArray& contentType)
{
    if (m_sendingHeaderHandlers.empty() && zr_http::isValidHeader("Content-Type", contentType))
    {
        // What serializeHeaders writes for these two, in the header map's order.
        QByteArray lines;
        // The fixed text takes 34 bytes, which leaves 14 of the 48 for the digits of the length. A
        // keep-alive in base64 mode has the length 0 and gives 51 bytes of header lines.
        lines.reserve(48 + contentType.size());
        lines.append("Content-Length: ");
        appendBytes(&lines, QByteArray::number(bodyBytes));
        lines.append("\r\nContent-Type: ");
        appendBytes(&lines, contentType);
        lines.append("\r\n");
        return lines;
    }
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Type", contentType);
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(bodyBytes));
    addHttpChunkExtensions(&headers);
    return zr_http::serializeHeaders(headers);
}

// Runs without the mutex: reads only what is fixed at construction.
void WmTransactionTransport::appendPart(QByteArray* out, const std::vector<QByteArray>& records, qint64 rawBytes,
    const QByteArray& headerLines) const
{
    // The delimiter begins with the line break that ends the previous part, so nothing needs to be
    // written after a body. The header lines end with a line break of their own, and the one
    // appended after them makes the blank line before the body.
    static const QByteArray delimiter = QByteArray("\r\n--") + TUNNEL_MULTIPART_BOUNDARY + "\r\n";
    QByteArray body;
    if (records.size() == 1)
    {
        body = records.front();
    }
    else
    {
        // The records are joined before base64 is applied. Records of 4 and 5 bytes make 9 bytes
        // and 12 characters, which is the length already announced. Encoded one by one they would
        // take 16, with padding in the middle of the text.
        body.reserve(int(rawBytes));
        for (const QByteArray& record: records)
            appendBytes(&body, record);
    }
    if (m_base64Mode)
        body = body.toBase64();
    QByteArray plain;
    QByteArray* target = out;
    // With gzip each part is assembled on the side and compressed on its own, delimiter and header
    // lines included, and the results are appended one after another. The length in the header
    // lines refers to the body before compression.
    if (m_gzipParts)
    {
        plain.reserve(delimiter.size() + headerLines.size() + 2 + body.size());
        target = &plain;
    }
    appendBytes(target, delimiter);
    appendBytes(target, headerLines);
    target->append("\r\n", 2);
    appendBytes(target, body);
    if (m_gzipParts)
        appendBytes(out, WmGzip::compress(plain));
}

void WmTransactionTransport::encodePostBodyNonSafe()
{
    // In base64 mode the front absorbs the records queued behind it, then becomes text.
    if (m_base64Mode)
    {
        aggregateOutgoingTransactionsNonSafe(0);
        m_dataToSend.front().sourceData = m_dataToSend.front().sourceData.toBase64();
    }
    // The finished body is kept apart and marked as encoded, so the retry after a 401 sends the
    // same bytes and a later pass doesn't apply base64 to them a second time.
    m_dataToSend.front().encodedSourceData = m_dataToSend.front().sourceData;
    m_dataToSend.front().encoded = true;
}

// Completion of a socket write. The front entry is dropped on success and on failure alike, and
// only success goes on to the next one. On a failed or closed connection the remaining entries
// stay queued and are not sent.
void WmTransactionTransport::onDataSent(int error, qint64 /*bytes*/)
{
    QMutexLocker lock(&m_mutex);
    if (m_dataToSend.empty())
        return;
    if (error)
    {
        logTransport(WmLog::Warning, QStringLiteral("Failed to send %1 bytes to %2. %3")
            .arg(m_dataToSend.front().encodedSourceData.size()).arg(remotePeerText(), wmSystemErrorText(error)));
        m_dataToSend.pop_front();
        setStateNoLock(Error);
        return;
    }
    m_dataToSend.pop_front();
    if (!m_dataToSend.empty() && m_state != Closed && m_state != Error)
        serializeAndSendNextDataBuffer();
}

void WmTransactionTransport::sendViaPost(const QByteArray& contentType)
{
    // The client is made with the first POST and used again for later ones. It has its own
    // authentication state, m_postAuthByKey, so the POST channel tries the key first even if the
    // handshake had to fall back.
    if (!m_outgoingTranClient)
    {
        m_outgoingTranClient = zr_http::AsyncHttpClient::create();
        m_outgoingTranClient->setSendTimeoutMs(kSocketTimeoutMs);
        m_outgoingTranClient->setResponseReadTimeoutMs(kSocketTimeoutMs);
        m_outgoingTranClient->addAdditionalHeader("X-Zr-Connection-Guid", m_connectionGuid.toByteArray());
        m_outgoingTranClient->addAdditionalHeader("X-Zr-Connection-Direction",
            ConnectionType::toString(ConnectionType::outgoing));
        if (m_base64Mode)
            m_outgoingTranClient->addAdditionalHeader(kBase64Header, "true");
        connect(m_outgoingTranClient.get(), &zr_http::AsyncHttpClient::done, this,
            [this](zr_http::AsyncHttpClientPtr c) { postTransactionDone(c); }, Qt::DirectConnection);
        fillAuthInfo(m_outgoingTranClient, m_postAuthByKey, m_credentials);
        m_forwardUrl = m_remoteAddr;
        m_forwardUrl.setPath(QLatin1String(kForwardEventsPath));
        m_forwardUrl.setQuery(QString());
    }
    // The handlers are asked again for each POST. All the names are removed before any value is
    // added: a single loop would delete the first value again if a name came twice.
    zr_http::HttpHeaders extensions;
    addHttpChunkExtensions(&extensions);
    for (const auto& [name, value]: extensions)
        m_outgoingTranClient->removeAdditionalHeader(name);
    for (const auto& [name, value]: extensions)
        m_outgoingTranClient->addAdditionalHeader(name, value);

    // Kept for postTransactionDone, which needs the same type if it has to repeat the request
    // after a 401.
    m_postContentType = contentType;
    if (!m_outgoingTranClient->doPost(generatePostTranUrl(), contentType, m_dataToSend.front().encodedSourceData))
    {
        logTransport(WmLog::Warning, QStringLiteral("Failed to initiate POST transaction request to %1. %2")
            .arg(WmUrlHelper::toLogString(m_forwardUrl), wmSystemErrorText(EINVAL)));
        setStateNoLock(Error);
    }
}

QUrl WmTransactionTransport::generatePostTranUrl()
{
    QUrl url = m_forwardUrl;
    // The counter goes up before it is used and gives each new request a path of its own: after
    // /ec2/forward_events/7 comes /ec2/forward_events/8.
    url.setPath(QStringLiteral("%1/%2").arg(QLatin1String(kForwardEventsPath)).arg(++m_postCounter));
    return url;
}

// Ends one POST. A 200 removes the front entry and starts the next one, so at most one request is
// under way and the transactions arrive in order. Any other outcome, apart from one retry after a
// 401, moves the connection to Error with the entry still in the queue.
void WmTransactionTransport::postTransactionDone(const zr_http::AsyncHttpClientPtr& client)
{
    // The client stays ours whatever the outcome: the destructor's pleaseStopSync must find
    // it to wait for this handler.
    QMutexLocker lock(&m_mutex);
    if (client != m_outgoingTranClient || m_dataToSend.empty())
        return;
    const zr_http::Response* response = client->response();
    if (client->failed() || !response)
    {
        logTransport(WmLog::Warning, QStringLiteral("Unknown network error posting transaction to %1")
            .arg(WmUrlHelper::toLogString(m_forwardUrl)));
        setStateNoLock(Error);
        return;
    }
    const int statusCode = response->statusCode;
    // The key is given up for the whole connection, not just for this request. As m_postAuthByKey
    // is then false, a second 401 goes through to the error at the end.
    if (statusCode == zr_http::StatusCode::unauthorized && m_postAuthByKey)
    {
        logTransport(WmLog::Verbose, QStringLiteral("Failed to authenticate on peer %1 by key. Retrying using admin credentials...")
            .arg(WmUrlHelper::toLogString(m_forwardUrl)));
        m_postAuthByKey = false;
        fillAuthInfo(client, false, m_credentials);
        if (!client->doPost(m_forwardUrl, m_postContentType, m_dataToSend.front().encodedSourceData))
        {
            logTransport(WmLog::Warning, QStringLiteral("Failed (2) to initiate POST transaction request to %1. %2")
                .arg(WmUrlHelper::toLogString(m_forwardUrl), wmSystemErrorText(EINVAL)));
            setStateNoLock(Error);
        }
        return;
    }
    if (statusCode == zr_http::StatusCode::ok)
    {
        m_dataToSend.pop_front();
        if (!m_dataToSend.empty() && m_state != Closed && m_state != Error)
            serializeAndSendNextDataBuffer();
        return;
    }
    logTransport(WmLog::Warning, QStringLiteral("Server %1 returned %2 (%3) response while posting transaction")
        .arg(WmUrlHelper::toLogString(m_forwardUrl)).arg(statusCode).arg(QString::fromLatin1(response->reasonPhrase)));
    setStateNoLock(Error);
}

bool WmTransactionTransport::hasUnsendData() const
{
    QMutexLocker lock(&m_mutex);
    // The entry being sent counts as well, since it leaves the queue only when its transfer has
    // completed.
    return !m_dataToSend.empty();
}

void WmTransactionTransport::startSendKeepAliveTimerNonSafe()
{
    // Keep-alives go to servers only. The test of m_destroying keeps a tick that runs during
    // destruction from creating a timer that nobody would delete.
    if (m_remotePeer.peerType != Wm::PeerType::server || m_destroying)
        return;
    // Each timer fires for one tick, and sendHttpKeepAlive arms the next. The id is stored under
    // the mutex, so a tick that comes very early waits until the id can be compared.
    m_keepAliveTimerId = TimerManager::instance()->addTimer(
        [this](TimerManager::TimerId id) { sendHttpKeepAlive(id); }, keepAliveIntervalMs());
}

void WmTransactionTransport::sendHttpKeepAlive(quint64 timerId)
{
    QMutexLocker lock(&m_mutex);
    if (timerId != m_keepAliveTimerId || m_destroying)
        return; // a stale tick
    m_keepAliveTimerId = 0;
    if (m_state == Closed || m_state == Error)
        return;
    // An empty entry is sent only when the queue is empty, because data on its way shows the peer
    // just as well that we are alive. The receiver recognises the empty body in
    // receivedTransactionNonSafe and doesn't count it as a transaction.
    if (m_state == ReadyForStreaming && m_dataToSend.empty())
    {
        m_dataToSend.push_back(DataToSend()); // an empty part or POST body, without a prefix
        serializeAndSendNextDataBuffer();
    }
    startSendKeepAliveTimerNonSafe();
}

void WmTransactionTransport::startAcceptedConnectionNonSafe()
{
    // setStateNoLock accepts Connected again from a later state, so this guard prevents a second
    // timer and a second read on the same socket.
    if (m_acceptedStarted)
        return;
    m_acceptedStarted = true;
    startSendKeepAliveTimerNonSafe();
    // On a bidirectional connection the reading of the peer's requests watches the socket:
    // a second read of it would take bytes from the requests.
    if (!m_outgoingDataSocket || m_outgoingDataSocket == m_incomingDataSocket)
        return;
    m_closureProbePending = true;
    m_outgoingDataSocket->readSomeAsync(&m_closureProbeBuffer,
        [this](int error, qint64 bytes) { monitorConnectionForClosure(error, bytes); });
}

bool WmTransactionTransport::isHttpKeepAliveTimeout() const
{
    QMutexLocker lock(&m_mutex);
    // The timer runs only while a read is pending. A connection paused by flow control isn't
    // reported as silent, since it is our side that has stopped reading.
    return m_readTimer.isValid() && m_readTimer.elapsed() > keepAliveTimeoutMs();
}

bool WmTransactionTransport::isReadyToSend(ApiCommand::Value command) const
{
    // System commands may go as soon as the connection is streaming, and all others wait until
    // m_writeSync is set. isReadSync applies the same rule to reception with m_readSync, which a
    // client sets for itself when it dials.
    return m_state == ReadyForStreaming && (ApiCommand::isSystem(command) || m_writeSync);
}

bool WmTransactionTransport::isReadSync(ApiCommand::Value command) const
{
    return m_state == ReadyForStreaming && (ApiCommand::isSystem(command) || m_readSync);
}

// ---------------------------------------------------------------------------------------
// Encoding

WmTransactionTransportHeader WmTransactionTransport::prepareHeader(const WmTransactionTransportHeader& header) const
{
    WmTransactionTransportHeader copy = header;
    WM_ASSERT(copy.processedPeers.contains(m_localPeer.id));
    copy.fillSequence();
    return copy;
}

// Sends a transaction that is already serialized. False means that the peer uses another format
// and the caller has to serialize it differently; true says nothing about whether addData took the
// bytes. JSON goes out as it stands with a line break, while UBJSON gets the prepared header
// added.
bool WmTransactionTransport::sendSerializedTransaction(Wm::SerializationFormat format, const QByteArray& serializedTran,
    const WmTransactionTransportHeader& header)
{
    if (format != m_remotePeer.dataFormat)
        return false;
    const WmTransactionTransportHeader copy = prepareHeader(header);
    switch (m_remotePeer.dataFormat)
    {
        case Wm::SerializationFormat::json:
            addData(serializedTran + "\r\n");
            return true;
        case Wm::SerializationFormat::ubjson:
            // The envelope is decoded only to be logged, so the work is skipped unless that level
            // is enabled.
            if (WmLog::enabled(WmLog::TransactionChannel, WmLog::Debug))
            {
                WmAbstractTransaction envelope;
                WmUbjsonReader<QByteArray> reader(serializedTran.constData(), serializedTran.size());
                WmUbjson::read(&reader, &envelope);
                WmLog::write(WmLog::TransactionChannel, WmLog::Debug, QStringLiteral("send direct transaction %1 to peer %2")
                    .arg(envelope.toString(), remotePeerText()));
            }
            break;
        default:
            qWarning() << "Client has requested data in the unsupported format" << int(m_remotePeer.dataFormat);
            break;
    }
    addData(WmUbjsonTransactionSerializer::serializedTransactionWithHeader(serializedTran, copy));
    return true;
}

// A list of what passes: false means the command is sent and true that it is left out. Since the
// default is true, a new command doesn't reach these clients until it is added here.
bool WmTransactionTransport::skipTransactionForMobileClient(ApiCommand::Value command)
{
    switch (command)
    {
        case ApiCommand::saveResource:
        case ApiCommand::removeResource:
        case ApiCommand::setResourceStatus:
        case ApiCommand::setResourceParams:
        case ApiCommand::setResourceParam:
        case ApiCommand::saveCamera:
        case ApiCommand::saveCameras:
        case ApiCommand::removeCamera:
        case ApiCommand::getCameraHistoryItems:
        case ApiCommand::addCameraHistoryItem:
        case ApiCommand::saveCameraUserAttributes:
        case ApiCommand::getCamerasEx:
        case ApiCommand::saveStreamHub:
        case ApiCommand::removeStreamHub:
        case ApiCommand::saveServerUserAttributes:
        case ApiCommand::getStreamHubsEx:
        case ApiCommand::getUsers:
        case ApiCommand::saveUser:
        case ApiCommand::removeUser:
        case ApiCommand::getLayouts:
        case ApiCommand::saveLayout:
        case ApiCommand::saveLayouts:
        case ApiCommand::removeLayout:
            return false;
        default:
            return true;
    }
}

} // namespace ec2
