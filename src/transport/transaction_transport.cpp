// The transaction connection's core: connection types, process-wide settings,
// construction and destruction, state, identity and the chunk-extension handlers.
#include "transaction_transport.h"

#include "common/api/wm_protocol_constants.h"

#include "transaction_transport_internal.h"

#include "common/http/wm_stream_socket.h"

#include <QtCore/QMutexLocker>

#include <malloc.h>

namespace ec2 {

using detail::isTrue;
using detail::logTransport;
using detail::tunables;

const char* const WmTransactionTransport::TUNNEL_CONTENT_TYPE = "multipart/mixed; boundary=ec2boundary";
// The same boundary as inside TUNNEL_CONTENT_TYPE. Change both together, or the announced boundary
// and this one would differ.
const char* const WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY = "ec2boundary";

namespace {

// Qt needs these types registered to carry them in queued signals. The value returned has no
// meaning; it lets init() run this once through a static variable.
int registerMetaTypes()
{
    registerTransportHeaderMetaType();
    qRegisterMetaType<WmTransactionTransport::State>("ec2::WmTransactionTransport::State");
    qRegisterMetaType<Wm::SerializationFormat>("Wm::SerializationFormat");
    qRegisterMetaType<WmUuid>("WmUuid");
    return 0;
}

QString objectAddress(const void* object)
{
    return QStringLiteral("0x%1").arg(quintptr(object), 0, 16);
}

} // namespace

namespace ConnectionType {

// A value other than the three named ones gives "none", which fromString turns back into none.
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

// The match is exact and case-sensitive: "Incoming", an empty text and any unknown word all give
// none.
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

// Each transport passes the limit to its parser when it is constructed, so a change here does not
// reach the parsers of existing connections.
void WmTransactionTransport::setMaxTransactionBytes(qint64 bytes)
{
    tunables().maxTransactionBytes = bytes;
}

qint64 WmTransactionTransport::maxChangeBytes()
{
    // Seven eighths of the transaction limit. Dividing first keeps the product from overflowing
    // and rounds down: 1001 / 8 = 125, times 7 = 875.
    return maxTransactionBytes() / 8 * 7;
}

qint64 WmTransactionTransport::maxInitialDataBytes()
{
    return tunables().maxInitialDataBytes;
}

// Bounds the input stream of an originating transport whose local peer is not a server. It is read
// at construction, so it applies to transports made afterwards.
void WmTransactionTransport::setMaxInitialDataBytes(qint64 bytes)
{
    tunables().maxInitialDataBytes = bytes;
}

qint64 WmTransactionTransport::maxQueuedBytes()
{
    return tunables().maxQueuedBytes;
}

void WmTransactionTransport::setMaxQueuedBytes(qint64 bytes)
{
    tunables().maxQueuedBytes = bytes;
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

void WmTransactionTransport::setCredentialsSource(
    std::function<WmTransportCredentials(const ApiPeerData& localPeer)> source)
{
    // Assigning a std::function while another thread copies or calls it is a data race, so whoever
    // reads the source must hold this mutex too.
    std::lock_guard<std::mutex> lock(tunables().credentialsMutex);
    tunables().credentials = std::move(source);
}

// ---------------------------------------------------------------------------------------
// Construction and destruction

WmTransactionTransport::WmTransactionTransport(const WmUuid& connectionGuid, const ApiPeerData& localPeer,
    const ApiPeerData& remotePeer, std::shared_ptr<WmStreamSocket> socket, ConnectionType::Type connectionType,
    const zr_http::Request& request, const QByteArray& contentEncoding, const QByteArray& linkSecret):
    m_localPeer(localPeer),
    m_remotePeer(remotePeer),
    m_connectionGuid(connectionGuid),
    m_connectionType(connectionType),
    m_peerRole(prAccepting),
    m_contentEncoding(contentEncoding)
{
    // The accepting side: the socket comes from a handshake already under way, and its first use
    // is to send. It reads through m_requestChain, whereas the originating constructor builds
    // m_inputChain.
    init();
    m_outgoingDataSocket = std::move(socket);
    // The socket may be null; the address and the TLS flag then keep their initial values.
    if (m_outgoingDataSocket)
    {
        m_outgoingDataSocket->setSendTimeout(kSocketTimeoutMs);
        m_acceptedFrom = m_outgoingDataSocket->remoteAddress();
        m_acceptedOverTls = m_outgoingDataSocket->isTls();
    }
    // The peer decides: its request header says whether it needs base64 from us.
    m_base64Mode = isTrue(zr_http::getHeaderValue(request.headers, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME));
    // A bidirectional connection reads and writes on one socket, so both members share it.
    // closeSocket() compares them to avoid closing it twice.
    if (m_connectionType == ConnectionType::bidirectional)
        m_incomingDataSocket = m_outgoingDataSocket;
    m_gzipParts = m_contentEncoding == "gzip";
    // The handshake processor took the connected slot for this peer before making us:
    // the destructor gives it back whatever happens.
    m_connectedOnce = true;
    m_closureProbeBuffer.reserve(4096);
    m_requestChain = std::make_unique<WmTransactionRequestStreamParser>(maxTransactionBytes(),
        [this](const zr_http::HttpHeaders& headers) { processChunkExtensions(headers); },
        [this](const QByteArray& body) { return receivedTransactionNonSafe(body); });
    // Must come after m_requestChain is made, because the part check is installed on that object.
    startLinkProofNonSafe(linkSecret);
    // Keep-alive and the closure watch start once the host sets Connected, after the
    // handshake's 200 has been written: no write of ours can overlap it.
}

WmTransactionTransport::WmTransactionTransport(const ApiPeerData& localPeer):
    m_localPeer(localPeer),
    m_connectionGuid(WmUuid::createUuid()),
    m_connectionType(ConnectionType::incoming),
    m_peerRole(prOriginating)
{
    init();
    // An originating transport starts in base64 mode, without a request header to decide it.
    m_base64Mode = true;
    // A client reads its server's initial data, the whole configuration, on this stream.
    const qint64 readBound =
        m_localPeer.peerType == Wm::PeerType::server ? maxTransactionBytes() : maxInitialDataBytes();
    m_inputChain = std::make_unique<WmTransactionStreamParser>(readBound,
        [this](const zr_http::HttpHeaders& headers) { processChunkExtensions(headers); },
        [this](const QByteArray& body) { return receivedTransactionNonSafe(body); });
    // Inactive (every part passes) until the handshake keys it.
    m_inputChain->setPartCheck([this](const zr_http::HttpHeaders& headers, const QByteArray& body,
        zr_http::HttpHeaders* covered) { return checkLinkProofNonSafe(headers, body, covered); });
}

void WmTransactionTransport::init()
{
    // A function-local static is initialised once per process, even when several threads construct
    // transports at the same time.
    static const int registered = registerMetaTypes();
    Q_UNUSED(registered);
    m_inputBuffer.reserve(4096);
    // Marks the timer as not started, so that no elapsed time can be read from it yet.
    m_readTimer.invalidate();
    logTransport(WmLog::Debug, QStringLiteral("WmTransactionTransport for object = %1").arg(objectAddress(this)));
}

// Tears down in a fixed order: timer and HTTP clients first, then threads waiting on the flow
// condition, then sockets and queue, and last the peer's slots. Each stage stops something that
// could still use what the next one releases.
WmTransactionTransport::~WmTransactionTransport()
{
    logTransport(WmLog::Debug, QStringLiteral("~WmTransactionTransport for object = %1").arg(objectAddress(this)));

    quint64 keepAliveTimerId = 0;
    zr_http::AsyncHttpClientPtr httpClient;
    zr_http::AsyncHttpClientPtr postClient;
    {
        // The members are swapped into locals under the lock, so other threads find them empty,
        // while the waiting stops below run without the mutex.
        QMutexLocker lock(&m_mutex);
        m_destroying = true;
        std::swap(keepAliveTimerId, m_keepAliveTimerId);
        std::swap(httpClient, m_httpClient);
        std::swap(postClient, m_outgoingTranClient);
    }
    // Joining waits for a running timer handler, so it is done with the mutex free. An id of 0
    // means no timer was set.
    if (keepAliveTimerId)
        TimerManager::instance()->joinAndDeleteTimer(keepAliveTimerId);
    // Outside our mutex: their handlers take it.
    if (httpClient)
        httpClient->pleaseStopSync();
    if (postClient)
        postClient->pleaseStopSync();

    {
        QMutexLocker lock(&m_mutex);
        // Set directly rather than through setState(), so no stateChanged signal is sent from a
        // half-destroyed object.
        m_state = Closed;
        m_flowCondition.wakeAll();
        // Waiting threads still use the mutex and the condition, so destruction holds until the
        // last has left. wait() releases the mutex, which lets them wake and count themselves out.
        while (m_flowWaiters > 0)
            m_flowCondition.wait(&m_mutex);
    }
    closeSocket();
    releaseQueue();

    const WmUuid remoteId = m_remotePeer.id;
    // The two flags record what this object holds for the peer. Each is given back only if taken,
    // and connectDone also covers a connection that failed after being Connected.
    if (m_connectedOnce)
        connectDone(remoteId);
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

// The caller must hold m_mutex. This is the one place where the rules for changing state are
// applied; only the destructor bypasses them.
void WmTransactionTransport::setStateNoLock(State state)
{
    // Recorded even if the change is refused below, for example after an earlier close, so the
    // destructor still calls connectDone.
    if (state == Connected)
        m_connectedOnce = true;
    const State current = m_state;
    // Error may only go on to Closed, Closed is final, and setting the present state again does
    // nothing. So a late Connected after Error is dropped, and no signal is repeated.
    const bool accepted = current == Error
        ? state == Closed
        : current != Closed && state != current;
    if (accepted)
    {
        m_state = state;
        // Runs before the signal, so listeners find the accepted connection already started.
        if (state == Connected && m_peerRole == prAccepting)
            startAcceptedConnectionNonSafe();
        emit stateChanged(state);
    }
    // Wakes waiters even when the change was refused; they have to test their own condition again.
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
    // The state changes first, so a completion that runs while the sockets are being cancelled
    // already sees Closed. The lock is not held across closeSocket(), which takes it itself.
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
        // Taking both pointers out under the lock makes a second call harmless, as it finds null.
        // The locals keep the sockets alive until cancelling is over.
        QMutexLocker lock(&m_mutex);
        std::swap(outgoing, m_outgoingDataSocket);
        std::swap(incoming, m_incomingDataSocket);
    }
    // Outside the mutex: cancelling waits for a running completion, which takes it.
    if (outgoing)
    {
        outgoing->cancelAsyncIO();
        outgoing->close();
    }
    // On a bidirectional connection both pointers are the same socket, which was closed just
    // above.
    if (incoming && incoming != outgoing)
    {
        incoming->cancelAsyncIO();
        incoming->close();
    }
}

void WmTransactionTransport::releaseQueue()
{
    bool heldMuch = false;
    {
        QMutexLocker lock(&m_mutex);
        // The peak decides, not the present length: a queue that grew long and then drained has
        // left the same freed memory behind.
        heldMuch = m_peakQueuedBytes >= kTrimAfterQueuedBytes;
        m_dataToSend.clear();
        m_writeBuffers = {};
        m_sendScratch.clear();
    }
    // The allocator keeps what a long queue freed for the process's later use; after a
    // stream that stalled, that is memory no other stream asked for.
    if (heldMuch)
        malloc_trim(0);
}

// A close by the peer is logged as information, any other failure as a warning. Both end in Error,
// which setState() ignores if the transport is already Closed.
void WmTransactionTransport::connectionFailure(bool closedByPeer)
{
    if (closedByPeer)
        logTransport(WmLog::Info, QStringLiteral("Peer %1 closed its channel. Disconnecting...").arg(remotePeerText()));
    else
        logTransport(WmLog::Warning, QStringLiteral("Connection to peer %1 failure. Disconnecting...").arg(remotePeerText()));
    setState(Error);
}

void WmTransactionTransport::endWith(const WmPeerLinkFailure& reason)
{
    QMutexLocker lock(&m_mutex);
    // The first ending wins: without this return a later call would replace the reason of an
    // ending already reported.
    if (m_state == Closed || m_state == Error)
        return;
    m_endReason = reason;
    setStateNoLock(Error);
}

WmPeerLinkFailure WmTransactionTransport::endReason() const
{
    QMutexLocker lock(&m_mutex);
    return m_endReason;
}

// ---------------------------------------------------------------------------------------
// Identity

QUrl WmTransactionTransport::remoteAddr() const
{
    QMutexLocker lock(&m_mutex);
    // Rebuilding the URL from its encoded text gives the caller an object of its own, which shares
    // no data with m_remoteAddr.
    return QUrl(m_remoteAddr.toString(QUrl::FullyEncoded), QUrl::StrictMode);
}

QPair<QString, quint16> WmTransactionTransport::remoteSocketAddr() const
{
    QMutexLocker lock(&m_mutex);
    // A URL without an explicit port gives 65535 here, not the default port of its scheme.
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

// Returns the socket the connection was built on: the sending one for an accepted connection, the
// reading one for an originating or bidirectional connection. After closeSocket() the result is
// null.
std::shared_ptr<WmStreamSocket> WmTransactionTransport::getSocket() const
{
    QMutexLocker lock(&m_mutex);
    if (m_peerRole == prAccepting && m_connectionType != ConnectionType::bidirectional)
        return m_outgoingDataSocket;
    return m_incomingDataSocket;
}

bool WmTransactionTransport::isAcceptedPrincipal(const WmUuid& principalId) const
{
    // Refused first, because a null id would otherwise equal a remote principal that was never
    // set.
    if (principalId.isNull())
        return false;
    if (principalId == m_remotePrincipal)
        return true;
    // A server that met us with the administrator's credentials may post with its own key.
    return m_remotePeer.peerType == Wm::PeerType::server && principalId == m_remotePeer.id;
}

bool WmTransactionTransport::hasLinkProof() const
{
    QMutexLocker lock(&m_mutex);
    return m_sendMac.isActive();
}

void WmTransactionTransport::startLinkProofNonSafe(const QByteArray& linkSecret)
{
    // Proofs are used only between two servers that share a secret. In other cases both objects
    // stay inactive, and hasLinkProof() answers false.
    if (linkSecret.isEmpty() || m_localPeer.peerType != Wm::PeerType::server
        || m_remotePeer.peerType != Wm::PeerType::server)
    {
        return;
    }
    const bool accepting = m_peerRole == prAccepting;
    using Direction = WmLinkMac::Direction;
    // The roles mirror each other: what the acceptor sends as acceptorToOriginator, the originator
    // checks under the same direction. Using one direction for both would make the two ends
    // disagree.
    m_sendMac = WmLinkMac(linkSecret, accepting ? Direction::acceptorToOriginator : Direction::originatorToAcceptor);
    m_receiveMac = WmLinkMac(linkSecret, accepting ? Direction::originatorToAcceptor : Direction::acceptorToOriginator);
    // Only the accepting constructor makes this chain. The originating one installs the same check
    // on m_inputChain itself, so it needs nothing here.
    if (m_requestChain)
    {
        m_requestChain->setPartCheck([this](const zr_http::HttpHeaders& headers, const QByteArray& body,
            zr_http::HttpHeaders* covered) { return checkLinkProofNonSafe(headers, body, covered); });
    }
}

// Runs as the parsers' part check, with m_mutex held by the caller, as setStateNoLock() requires.
// The false answer makes the parser fail, so neither the headers nor the body reach a handler.
bool WmTransactionTransport::checkLinkProofNonSafe(const zr_http::HttpHeaders& headers, const QByteArray& body,
    zr_http::HttpHeaders* covered)
{
    QString why;
    if (m_receiveMac.check(headers, body, covered, &why))
        return true;
    logTransport(WmLog::Warning, QStringLiteral("The link with peer %1 carried %2: nothing of it was taken. "
        "Disconnecting...").arg(remotePeerText(), why));
    // Keeps the first failure recorded, so a later one cannot hide what ended the link.
    if (m_linkFailure.kind == WmPeerLinkFailure::Kind::none)
        m_linkFailure = WmPeerLinkFailure{WmPeerLinkFailure::Kind::tampered, why};
    setStateNoLock(Error);
    return false;
}

std::vector<QByteArray> WmTransactionTransport::coveredNames(const zr_http::HttpHeaders& headers)
{
    std::vector<QByteArray> names;
    for (const auto& [name, value]: headers)
    {
        // The header that carries the proof cannot be covered by it, and Content-Length is left
        // out as well, both in any letter case.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 || name.compare(Wm::LINK_MAC_HEADER_NAME, Qt::CaseInsensitive) == 0)
            continue;
        // Compares only with the last name kept, so repeats collapse when they stand next to each
        // other: A, a, B gives A, B.
        if (names.empty() || names.back().compare(name, Qt::CaseInsensitive) != 0)
            names.push_back(name);
    }
    return names;
}

QString WmTransactionTransport::remotePeerText() const
{
    return m_remotePeer.id.toString();
}

bool WmTransactionTransport::isReadyToSend(ApiCommand::Value command) const
{
    // System commands pass as soon as streaming is ready; others also wait for m_writeSync, which
    // close() clears. isReadSync() applies the same rule to the reading side with m_readSync.
    return m_state == ReadyForStreaming && (ApiCommand::isSystem(command) || m_writeSync);
}

bool WmTransactionTransport::isReadSync(ApiCommand::Value command) const
{
    return m_state == ReadyForStreaming && (ApiCommand::isSystem(command) || m_readSync);
}

int WmTransactionTransport::setHttpChunkExtensonHandler(HttpChunkExtensonHandler handler)
{
    QMutexLocker lock(&m_mutex);
    // Both kinds of handler draw ids from one counter, so an id is never shared between the two
    // containers.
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
    // The caller need not say which kind the id belongs to: it is in at most one container, and
    // erasing an unknown id does nothing.
    m_receivedHeaderHandlers.erase(id);
    m_sendingHeaderHandlers.erase(id);
}

void WmTransactionTransport::processChunkExtensions(const zr_http::HttpHeaders& headers)
{
    if (headers.empty())
        return;
    // Takes no lock, unlike the functions that add and remove handlers. A handler must not remove
    // itself from inside the loop, as that would invalidate the iterator in use.
    for (const auto& [id, handler]: m_receivedHeaderHandlers)
        handler(this, headers);
}

void WmTransactionTransport::addHttpChunkExtensions(zr_http::HttpHeaders* headers)
{
    // Every handler gets the same headers object, so a later one sees, and may change, what
    // earlier ones added.
    for (const auto& [id, handler]: m_sendingHeaderHandlers)
        handler(this, headers);
}

} // namespace ec2
