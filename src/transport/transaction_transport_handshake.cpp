// The originating side's two-stage handshake on the asynchronous HTTP client, and the
// process-wide arbitration that keeps one connection per remote peer.
#include "transaction_transport.h"

#include "common/api/wm_protocol_constants.h"

#include "transaction_transport_internal.h"

#include "common/identity/wm_common_module.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QDebug>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>
#include <QtCore/QUrlQuery>

#include <cstring>
#include <mutex>

namespace ec2 {

using detail::isTrue;
using detail::logTransport;
using detail::tunables;

namespace {

// Connects to a remote peer with one or two GETs on a single HTTP client and lets each peer id
// hold at most one connected slot in the process. A server passes through ConnectingStage1, where
// an answer that passes the checks names the peer and the originating flag is claimed, and then
// repeats the GET for ConnectingStage2; a client starts at the second stage. The final answer
// hands over the socket, the link secret and any body bytes already read, and Connected is set
// once the slot is granted. Failures go through cancelConnecting, which keeps the first reason,
// gives back a held flag and sets Error. The arbitration state has its own mutex, which this code
// takes only while m_mutex is free.
WmPeerLinkFailure noStream()
{
    WmPeerLinkFailure failure;
    failure.kind = WmPeerLinkFailure::Kind::notAPeer;
    failure.detail = QStringLiteral("no multipart stream");
    return failure;
}

// The process-wide arbitration between connection attempts.
struct Arbitration
{
    // Guards both containers below. A check and the change that depends on it happen under one
    // lock, so two attempts cannot both pass the check.
    QMutex mutex;
    // Peers whose connected slot is granted. An id stays here until connectDone removes it,
    // whichever side opened the connection.
    QSet<WmUuid> existConn;
    // first: an originating connect is in progress; second: an accepting one.
    QHash<WmUuid, QPair<bool, bool>> connectingConn;
};

// The function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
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
    // Unsigned order matters for high bytes: a remote id starting with 0x80 is above a local one
    // starting with 0x7f, though as signed chars it would be below. Equal ids compare as 0 and so
    // count as not above.
    return std::memcmp(remoteBytes.constData(), localBytes.constData(), size_t(remoteBytes.size())) > 0;
}

// The caller holds a.mutex. Only the flag of the given direction is cleared, so an attempt in the
// other direction keeps its claim.
void connectingCanceledNoLock(Arbitration& a, const WmUuid& id, bool isOriginating)
{
    // A QHash iterator's arrow reaches the value, not a key-value pair, so first and second here
    // are the two direction flags.
    const auto it = a.connectingConn.find(id);
    if (it == a.connectingConn.end())
        return;
    (isOriginating ? it->first : it->second) = false;
    // An entry with both flags down is dropped, which keeps the hash limited to peers with an
    // attempt in progress.
    if (!it->first && !it->second)
        a.connectingConn.erase(it);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Arbitration

bool WmTransactionTransport::tryAcquireConnecting(const WmUuid& remoteGuid, bool isOriginating)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    // value() reads without inserting, so a refused attempt leaves no empty entry behind.
    const QPair<bool, bool> flags = a.connectingConn.value(remoteGuid, qMakePair(false, false));
    const bool own = isOriginating ? flags.first : flags.second;
    const bool other = isOriginating ? flags.second : flags.first;
    // A connected peer, or a second attempt in the same direction, is refused whatever the ids
    // are.
    if (a.existConn.contains(remoteGuid) || own)
        return false;
    // With attempts in both directions the ids break the tie: the side with the lower id refuses
    // the later claim, while the side with the higher id lets both flags stand. Both ends compare
    // the same two ids, so they reach opposite results and do not both yield.
    if (other && isRemoteAboveLocal(remoteGuid))
        return false;
    QPair<bool, bool>& entry = a.connectingConn[remoteGuid];
    (isOriginating ? entry.first : entry.second) = true;
    return true;
}

// Turns an attempt into the connected slot. The tie is judged again because the opposite direction
// may have begun since tryAcquireConnecting. The caller's own flag need not be set, as with a
// client that skipped the first stage.
bool WmTransactionTransport::tryAcquireConnected(const WmUuid& remoteGuid, bool isOriginating)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    const QPair<bool, bool> flags = a.connectingConn.value(remoteGuid, qMakePair(false, false));
    const bool other = isOriginating ? flags.second : flags.first;
    if (a.existConn.contains(remoteGuid))
        return false;
    if (other && isRemoteAboveLocal(remoteGuid))
        return false;
    a.existConn.insert(remoteGuid);
    // The slot now stands for this attempt, so its flag is cleared under the same lock. A refusal
    // above leaves the flag set, and the caller has to release it with connectingCanceled.
    connectingCanceledNoLock(a, remoteGuid, isOriginating);
    return true;
}

void WmTransactionTransport::connectingCanceled(const WmUuid& remoteGuid, bool isOriginating)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    connectingCanceledNoLock(a, remoteGuid, isOriginating);
}

// Frees the connected slot only. Connecting flags are untouched, and an id without a slot is
// ignored.
void WmTransactionTransport::connectDone(const WmUuid& remoteGuid)
{
    Arbitration& a = arbitration();
    QMutexLocker lock(&a.mutex);
    a.existConn.remove(remoteGuid);
}

// The answer is a snapshot: another thread can take or free the slot as soon as the lock is gone.
// Claiming it needs tryAcquireConnected, which checks and inserts in one step.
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
        // The function object is copied under the lock, so the copy stays callable even if the
        // source is replaced while it runs. Without a source the result is default credentials.
        source = tunables().credentials;
    }
    // Outside every lock of ours: a server's source reads the database.
    return source ? source(localPeer) : WmTransportCredentials();
}

// Picks one identity in a fixed order: video wall, server key, administrator, then plain user.
// Calling it again with authByKey false moves a server from its key to the administrator on the
// same client.
void WmTransactionTransport::fillAuthInfo(const zr_http::AsyncHttpClientPtr& client, bool authByKey,
    const WmTransportCredentials& credentials)
{
    if (!credentials.videowallGuid.isNull())
    {
        client->addAdditionalHeader("X-Vandrel-VideoWall", credentials.videowallGuid.toByteArray());
        return;
    }
    // A server never answers a challenge of its own listener: whatever passed it on holds
    // this server's requests and would have it prove things to itself.
    if (credentials.hasDatabase && !credentials.serverId.isNull())
        client->setOwnServerId(credentials.serverId);
    // A missing id or key falls through to the branches below instead of failing.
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
            // The digest is used up to its first NUL byte, or whole if there is none: for the
            // bytes a, b, NUL, NUL the index is 2 and the password becomes "ab".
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

void WmTransactionTransport::doOutgoingConnect(const QUrl& remotePeerUrl)
{
    logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::doOutgoingConnect. remotePeerUrl = %1")
        .arg(WmUrlHelper::toLogString(remotePeerUrl)));
    // Set before the request is built, because the state's name goes into both a header and the
    // path.
    setState(ConnectingStage1);

    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    client->setSendTimeoutMs(kSocketTimeoutMs);
    client->setResponseReadTimeoutMs(kSocketTimeoutMs);
    // A direct connection runs the handler in the thread that emits the signal, so it can run
    // alongside other users of this object. That is why the fields shared with it are accessed
    // under m_mutex.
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
        client->addAdditionalHeader(Wm::EC2_SYSTEM_NAME_HEADER_NAME, WmCommonModule::instance()->systemName().toUtf8());
    if (m_base64Mode)
        client->addAdditionalHeader(Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME, "true");

    QUrlQuery query;
    {
        QMutexLocker lock(&m_mutex);
        m_httpClient = client;
        m_remoteAddr = remotePeerUrl;
        // A user name in the given URL is dropped together with its password, so they do not
        // travel on in the requests or in peerIdDiscovered. The login comes from the credentials
        // read above.
        if (!m_remoteAddr.userName().isEmpty())
        {
            m_remoteAddr.setUserName(QString());
            m_remoteAddr.setPassword(QString());
        }
        query = QUrlQuery(m_remoteAddr);
    }
    client->addAdditionalHeader(Wm::EC2_CONNECTION_GUID_HEADER_NAME, m_connectionGuid.toByteArray());
    client->addAdditionalHeader(Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME, ConnectionType::toString(m_connectionType));
    client->addAdditionalHeader(Wm::EC2_RUNTIME_GUID_HEADER_NAME, m_localPeer.instanceId.toByteArray());
    if (m_localPeer.peerType != Wm::PeerType::server)
    {
        // Removing the item first leaves exactly one isClient, even if the caller's URL already
        // had it.
        query.removeAllQueryItems(QStringLiteral("isClient"));
        query.addQueryItem(QStringLiteral("isClient"), QString());
        // A client needs no second GET. It claims no connecting flag either, so
        // m_connectingFlagHeld is not raised by this handshake and only the connected slot is
        // arbitrated.
        setState(ConnectingStage2);
        m_readSync = true; // a client takes its server's transactions without a sync request
    }
    {
        QMutexLocker lock(&m_mutex);
        m_remoteAddr.setQuery(query);
    }
    client->removeAdditionalHeader(Wm::EC2_CONNECTION_STATE_HEADER_NAME);
    client->addAdditionalHeader(Wm::EC2_CONNECTION_STATE_HEADER_NAME, toString(getState()).toLatin1());

    QUrl url = remoteAddr();
    // The state name is appended to a copy. m_remoteAddr keeps the base path, so a repeated GET
    // does not stack a second state name behind the first.
    url.setPath(url.path() + QLatin1Char('/') + toString(getState()));
    if (!client->doGet(url))
    {
        qWarning() << Q_FUNC_INFO << "Failed to execute m_httpClient->doGet. Reconnect transaction transport";
        WmPeerLinkFailure failure;
        failure.kind = WmPeerLinkFailure::Kind::unreachable;
        failure.detail = QStringLiteral("not an http URL with a host");
        cancelConnecting(failure);
    }
}

// Sends the next GET on the same client, either to retry the current stage with other credentials
// or to move on to the second stage. The state must be final before the call, since it is read
// here for the header and the path.
void WmTransactionTransport::repeatDoGet()
{
    zr_http::AsyncHttpClientPtr client;
    {
        QMutexLocker lock(&m_mutex);
        // The local pointer keeps the client alive through doGet after the lock is released.
        client = m_httpClient;
    }
    if (!client)
        return;
    const QString stateName = toString(getState());
    // The header from the previous GET would otherwise be sent along with the new one.
    client->removeAdditionalHeader(Wm::EC2_CONNECTION_STATE_HEADER_NAME);
    client->addAdditionalHeader(Wm::EC2_CONNECTION_STATE_HEADER_NAME, stateName.toLatin1());
    QUrl url = remoteAddr();
    url.setPath(url.path() + QLatin1Char('/') + stateName);
    if (!client->doGet(url))
        cancelConnecting(unreachable(0));
}

void WmTransactionTransport::at_responseReceived(const zr_http::AsyncHttpClientPtr& client)
{
    const zr_http::Response* response = client->response();
    // No response at all means the failure lies below HTTP, so the client's system error is what
    // gets reported.
    if (!response)
    {
        cancelConnecting(unreachable(client->lastSysErrorCode(), client->lastErrorText()));
        return;
    }
    const zr_http::HttpHeaders headers = response->headers;
    const int statusCode = response->statusCode;
    logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::at_responseReceived. statusCode = %1").arg(statusCode));

    // A 401 proves nothing (the server took no credentials to prove itself with): it only
    // makes this side try the administrator, and names no peer, whatever its "X-server-guid"
    // says; one whose challenge this server's own listener issued ends the attempt.
    if (statusCode == zr_http::StatusCode::unauthorized)
    {
        if (client->ownChallengeRefused())
        {
            cancelConnecting(reflected(QStringLiteral("the peer's challenge was issued by this server's own listener")));
            return;
        }
        if (m_authByKey)
        {
            // Clearing the flag limits this to one retry: a second 401 finds it false and ends in
            // credentialsRefused. The state is unchanged, so the retry asks for the same stage
            // again.
            m_authByKey = false;
            fillAuthInfo(client, false, credentials());
            repeatDoGet();
            return;
        }
        cancelConnecting(credentialsRefused(headers));
        return;
    }
    // Neither does any other refusal: a server proves no answer that grants nothing. Its
    // reason is shown as stated, and nothing else of it is taken.
    if (!zr_http::StatusCode::isSuccessCode(statusCode))
    {
        cancelConnecting(refusalOf(statusCode, headers, WmCommonModule::instance()->systemName(), gaveUp()));
        return;
    }
    // The peer's id, version and times are read only below this check, so nothing an unproved
    // answer says about them is stored.
    const zr_http::ServerProof proof = client->serverProof();
    if (proof != zr_http::ServerProof::valid)
    {
        cancelConnecting(unproved(statusCode, proof));
        return;
    }

    bool guidOk = false;
    const WmUuid remoteId = WmUuid::fromStringSafe(QString::fromLatin1(zr_http::getHeaderValue(headers, Wm::EC2_GUID_HEADER_NAME)), &guidOk);
    if (!guidOk || remoteId.isNull())
    {
        WmPeerLinkFailure failure;
        failure.kind = WmPeerLinkFailure::Kind::notAPeer;
        failure.detail = QStringLiteral("HTTP %1 without a server id").arg(statusCode);
        cancelConnecting(failure);
        return;
    }
    if (remoteId == m_localPeer.id)
    {
        cancelConnecting(reflected(QStringLiteral("the answer names this server's own id")));
        return;
    }
    const QByteArray versionText = zr_http::getHeaderValue(headers, Wm::EC2_PROTO_VERSION_HEADER_NAME);
    // A missing header counts as version 1000, and text that is not a number becomes 0. Either one
    // goes on only if it equals kProtocolVersion.
    const int remoteVersion = versionText.isEmpty() ? 1000 : versionText.toInt();
    if (remoteVersion != kProtocolVersion)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Cannot connect to server %1 because of different EC2 proto version. "
            "Local peer version: %2, remote peer version: %3")
            .arg(WmUrlHelper::toLogString(client->url())).arg(kProtocolVersion).arg(remoteVersion));
        WmPeerLinkFailure failure;
        failure.kind = WmPeerLinkFailure::Kind::protocolVersion;
        failure.detail = QStringLiteral("%1, this server's %2").arg(remoteVersion).arg(kProtocolVersion);
        cancelConnecting(failure);
        return;
    }

    const zr_http::AuthInfoCache::AuthorizationCacheItem authItem = client->authCacheItem();
    if (!authItem.isNull())
    {
        QMutexLocker lock(&m_mutex);
        m_httpAuthCacheItem = authItem;
    }
    if (zr_http::hasHeader(headers, Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME))
        setRemoteIdentityTime(zr_http::getHeaderValue(headers, Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME).toLongLong());
    bool instanceOk = false;
    const WmUuid instanceId = WmUuid::fromStringSafe(
        QString::fromLatin1(zr_http::getHeaderValue(headers, Wm::EC2_RUNTIME_GUID_HEADER_NAME)), &instanceOk);
    {
        QMutexLocker lock(&m_mutex);
        // An unreadable instance id becomes a null one and does not end the attempt, unlike the
        // server id. The type set here lets startSendKeepAliveTimerNonSafe arm its timer, and the
        // format selects the decoder in receivedTransactionNonSafe, so both must be in place
        // before the stream starts.
        m_remotePeer = ApiPeerData(remoteId, instanceOk ? instanceId : WmUuid(), Wm::PeerType::server,
            Wm::SerializationFormat::ubjson);
    }
    emit peerIdDiscovered(remoteAddr(), remoteId);

    // Read after the signal, since a slot or another thread may have ended the connection
    // meanwhile. The same copy then decides which stage this answer belongs to.
    const State state = getState();
    if (state == Error || state == Closed)
        return;

    const QByteArray contentType = zr_http::getHeaderValue(headers, "Content-Type");
    if (contentType.isEmpty())
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Remote transaction server (%1) did not specify Content-Type "
            "in response. Aborting connecion...").arg(WmUrlHelper::toLogString(client->url())));
        cancelConnecting(noStream());
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        if (!m_inputChain->setContentType(contentType))
        {
            // cancelConnecting locks m_mutex itself, so the lock has to be released first.
            lock.unlock();
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Remote transaction server (%1) specified Content-Type (%2) "
                "which does not define multipart HTTP content")
                .arg(WmUrlHelper::toLogString(client->url()), QString::fromLatin1(contentType)));
            cancelConnecting(noStream());
            return;
        }
        m_inputChain->setGzip(zr_http::getHeaderValue(headers, "Content-Encoding") == "gzip");
    }
    // Body bytes that the client has already read with the headers. On the final answer they are
    // the start of the stream and are kept in m_extraData; a first-stage answer's bytes are not
    // used.
    const QByteArray bodyBytes = client->fetchMessageBodyBuffer();

    if (state == ConnectingStage1)
    {
        if (tryAcquireConnecting(remoteId, /*isOriginating*/ true))
        {
            {
                QMutexLocker lock(&m_mutex);
                // Records that this transport owns the flag, so that cancelConnecting gives back
                // only what was claimed here.
                m_connectingFlagHeld = true;
            }
            setState(ConnectingStage2);
        }
        else
        {
            QMutexLocker lock(&m_mutex);
            QUrlQuery query(m_remoteAddr);
            // A refused claim still sends the second GET, marked as canceled, so the peer hears of
            // it. The state stays ConnectingStage1, and refusalOf is later told through gaveUp()
            // that this side had withdrawn.
            query.addQueryItem(QStringLiteral("canceled"), QString());
            m_remoteAddr.setQuery(query);
            m_gaveUp = true;
        }
        repeatDoGet();
        return;
    }

    // The final response: the stream follows on this socket. The client stays ours until
    // the destructor: its pleaseStopSync is what waits for this handler to return, so a
    // transport destroyed from here on is not freed under it.
    const QByteArray linkSecret = client->requestSecret();
    {
        QMutexLocker lock(&m_mutex);
        m_inputChain->setBase64(isTrue(zr_http::getHeaderValue(headers, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME)));
        // The stream's parts, and the POSTs this side sends, prove themselves with keys from
        // this very exchange.
        startLinkProofNonSafe(linkSecret);
        m_incomingDataSocket = client->takeSocket();
        // A bidirectional connection writes to the socket it reads from. Otherwise this step
        // leaves the outgoing socket unset.
        if (m_connectionType == ConnectionType::bidirectional)
            m_outgoingDataSocket = m_incomingDataSocket;
        startSendKeepAliveTimerNonSafe();
    }
    // Asked outside m_mutex, so the two mutexes are not nested. On refusal the connecting flag is
    // still marked as held, and cancelConnecting releases it.
    if (!tryAcquireConnected(remoteId, /*isOriginating*/ true))
    {
        WmPeerLinkFailure failure;
        failure.kind = WmPeerLinkFailure::Kind::alreadyConnected;
        cancelConnecting(failure);
        return;
    }
    QMutexLocker lock(&m_mutex);
    m_connectingFlagHeld = false; // cleared by the granted slot
    // The leftover bytes and the role are stored before Connected is set under the same lock, so
    // whoever sees that state finds them ready. The role makes processTransactionDataNonSafe use
    // m_inputChain.
    m_extraData = bodyBytes;
    m_peerRole = prOriginating;
    setStateNoLock(Connected);
}

void WmTransactionTransport::at_httpClientDone(const zr_http::AsyncHttpClientPtr& client)
{
    logTransport(WmLog::Verbose, QStringLiteral("WmTransactionTransport::at_httpClientDone. state = %1").arg(int(client->state())));
    // Only a failure is handled here; a completed exchange has been judged in at_responseReceived.
    if (client->failed())
        cancelConnecting(unreachable(client->lastSysErrorCode(), client->lastErrorText()));
}

WmPeerLinkFailure WmTransactionTransport::linkFailure() const
{
    QMutexLocker lock(&m_mutex);
    return m_linkFailure;
}

bool WmTransactionTransport::gaveUp() const
{
    QMutexLocker lock(&m_mutex);
    return m_gaveUp;
}

void WmTransactionTransport::cancelConnecting(const WmPeerLinkFailure& failure)
{
    bool flagHeld = false;
    {
        QMutexLocker lock(&m_mutex);
        // The swap takes the flag away from the object, so a second call, for instance from
        // at_httpClientDone, cannot release a claim that a newer attempt has made since.
        std::swap(flagHeld, m_connectingFlagHeld);
        // The first failure is usually the cause and later ones its consequences, so a recorded
        // reason is not overwritten.
        if (m_linkFailure.kind == WmPeerLinkFailure::Kind::none)
            m_linkFailure = failure;
    }
    if (flagHeld)
        connectingCanceled(m_remotePeer.id, /*isOriginating*/ true);
    // The host says it to the operator, once a peer (the bus's peer-link lines).
    logTransport(WmLog::Verbose, QStringLiteral("%1 Connection to peer %2 canceled from state %3: %4")
        .arg(QLatin1String(Q_FUNC_INFO), remotePeerText(), toString(getState()), describe(failure)));
    // Error comes last: by then the reason can be read through linkFailure and the connecting flag
    // is free, so a new attempt started in response is not refused because of this one.
    setState(Error);
}

} // namespace ec2
