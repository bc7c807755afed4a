#include "ec2_transaction_tcp_listener.h"

#include "common/api/wm_protocol_constants.h"

#include "base/settings.h"
#include "client_id_owners.h"
#include "http_transaction_receiver.h"
#include "peer_link_failure.h"
#include "transaction_connection_host.h"
#include "transaction_transport.h"

#include "common/http/wm_stream_socket.h"
#include "common/host/wm_allowed_peers.h"
#include "common/host/wm_audit_manager.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"
#include "common/log/wm_url_helper.h"
#include "common/encoding/wm_serialization_format.h"

#include <QtCore/QUrlQuery>

namespace ec2 {

const char* const TRANSACTION_EVENTS_PATH = "ec2/events";

namespace {


WmUuid uuidOrNull(const QString& text)
{
    bool ok = false;
    const WmUuid id = WmUuid::fromStringSafe(text, &ok);
    return ok ? id : WmUuid();
}

// The principal a session authenticated as: a server only when the login was a server
// record's id and key, whatever a user's name reads like.
WmTransportPrincipal principalOf(const WmAuthSession& session)
{
    WmTransportPrincipal principal;
    principal.id = session.userId;
    principal.isAdmin = session.isAdmin;
    principal.isServer = session.isServer();
    return principal;
}

// The transport's trust rule at the door. The server peer type is taken only from that
// very server (its key) or from an administrator, whose credentials a server falls back to
// before its peer knows its key. Anybody else who logged in is a client, under an id that
// is no server's: a client under a server's id would take that server's place in the
// arbitration and in the routes; nor another user's client's (client_id_owners.h).
bool mayConnectAs(const WmTransportPrincipal& principal, const WmAuthSession& session, const ApiPeerData& peer,
    const WmTransactionConnectionHost* host)
{
    if (peer.id == (host ? host->localPeer().id : WmCommonModule::instance()->moduleGUID()))
        return false;
    if (peer.peerType == Wm::PeerType::server)
        return principal.isServer ? principal.id == peer.id : principal.isAdmin;
    return session.isAuthenticated() && !(host && host->isServerId(peer.id))
        && WmClientIdOwners::instance().claim(peer.id, principal.id, principal.isAdmin);
}

// A refusal as the refused peer's entry on this side says it; none for the arbitration's
// answers, which are no failure (the link is made, or being made, the other way).
WmPeerLinkFailure incomingFailure(const char* reason, const zr_http::Request& request, const QString& login)
{
    using Kind = WmPeerLinkFailure::Kind;
    const auto failure = [](Kind kind, const QString& detail = QString()) { return WmPeerLinkFailure{kind, detail}; };
    const QByteArray text(reason ? reason : "");
    if (text == RefusalReason::systemName)
    {
        return failure(Kind::otherSystem, QStringLiteral("\"%1\"; this server's \"%2\"")
            .arg(WmUrlHelper::toPrintable(zr_http::getHeaderValue(request.headers, Wm::EC2_SYSTEM_NAME_HEADER_NAME), 80),
                WmCommonModule::instance()->systemName()));
    }
    if (text == RefusalReason::identity)
    {
        return failure(Kind::credentials, QStringLiteral("the login \"%1\" may not connect as that peer id")
            .arg(login));
    }
    if (text == RefusalReason::readOnly)
        return failure(Kind::readOnly);
    if (text == RefusalReason::notAllowed)
        return failure(Kind::notAllowed);
    if (text == RefusalReason::restartPending)
        return failure(Kind::restartPending);
    if (text == RefusalReason::unavailable)
        return failure(Kind::refused, QStringLiteral("this server has no database open"));
    if (text == RefusalReason::requestUnproved)
    {
        return failure(Kind::requestUnproved, QStringLiteral("the login \"%1\" sent no proof of what its request "
            "says: a peer of an older build").arg(login));
    }
    return WmPeerLinkFailure();
}

// "identity" unless the client refuses it, else "gzip" when it takes gzip, else nothing.
QByteArray chooseContentEncoding(const QByteArray& acceptEncoding)
{
    if (acceptEncoding.isNull())
        return QByteArray();
    QMap<QByteArray, double> weights;
    for (const QByteArray& item: acceptEncoding.split(','))
    {
        const QList<QByteArray> parts = item.split(';');
        const QByteArray coding = parts.first().trimmed().toLower();
        if (coding.isEmpty())
            continue;
        double q = 1.0;
        for (int i = 1; i < parts.size(); ++i)
        {
            const QByteArray parameter = parts[i].trimmed().toLower();
            if (parameter.startsWith("q="))
                q = parameter.mid(2).toDouble();
        }
        weights.insert(coding, q);
    }
    const auto allows = [&weights](const QByteArray& coding, bool byDefault)
        {
            if (weights.contains(coding))
                return weights.value(coding) > 0;
            if (weights.contains("*"))
                return weights.value("*") > 0;
            return byDefault;
        };
    if (allows("identity", true))
        return "identity";
    if (allows("gzip", false))
        return "gzip";
    return QByteArray();
}

} // namespace

struct WmTransactionTcpProcessor::Handshake
{
    zr_http::Request request;
    WmAuthSession session;
    WmTransportPrincipal principal;
    ApiPeerData remotePeer;
    qint64 remoteIdentityTime = 0;
    WmUuid connectionGuid;
    ConnectionType::Type connectionType = ConnectionType::incoming;
};

WmTransactionTcpProcessor::WmTransactionTcpProcessor(std::shared_ptr<WmStreamSocket> socket,
    WmUniversalTcpListener* owner):
    WmTCPConnectionProcessor(std::move(socket), owner)
{
}

WmTransactionTcpProcessor::~WmTransactionTcpProcessor()
{
    dropHalfOpen(); // in case the end of the connection passed it by
}

void WmTransactionTcpProcessor::run()
{
    // A server peer's handshake resumes here with its second request.
    if (m_halfOpen)
    {
        serveSecondStage();
        return;
    }
    if (!readRequest())
        return;
    // Every value a handshake takes is one the request proves (its target, its headers).
    if (isProofMissing())
    {
        refuse(RefusalReason::requestUnproved);
        return;
    }

    Handshake handshake;
    handshake.request = request();
    handshake.session = authSession();
    handshake.principal = principalOf(handshake.session);
    const QUrlQuery query = handshake.request.query();
    WmUuid peerId = uuidOrNull(query.queryItemValue(QStringLiteral("guid")));
    if (peerId.isNull())
        peerId = WmUuid::createUuid();
    const WmUuid instanceId = uuidOrNull(query.queryItemValue(QStringLiteral("runtime-guid")));
    handshake.remoteIdentityTime = query.queryItemValue(QStringLiteral("system-identity-time")).toLongLong();
    Wm::PeerType peerType = Wm::PeerType::server;
    if (query.hasQueryItem(QStringLiteral("isMobile")))
        peerType = Wm::PeerType::mobileClient;
    else if (!uuidOrNull(query.queryItemValue(QStringLiteral("videowallGuid"))).isNull())
        peerType = Wm::PeerType::videowallClient;
    else if (query.hasQueryItem(QStringLiteral("isClient")))
        peerType = Wm::PeerType::desktopClient;
    Wm::SerializationFormat dataFormat = Wm::SerializationFormat::ubjson;
    if (query.hasQueryItem(QStringLiteral("format"))
        && !Wm::fromString(query.queryItemValue(QStringLiteral("format")), &dataFormat))
    {
        dataFormat = Wm::SerializationFormat::ubjson;
    }
    handshake.remotePeer = ApiPeerData(peerId, instanceId, peerType, dataFormat);

    const bool isServerPeer = peerType == Wm::PeerType::server;
    // The declared identity must be the authenticated one; until it is, the id is a claim
    // (the refused-peer list keeps claims apart from proved peers).
    m_claimProved = false;
    if (!mayConnectAs(handshake.principal, handshake.session, handshake.remotePeer,
        WmTransactionConnectionHost::hostFor(owner())))
    {
        refuse(RefusalReason::identity);
        return;
    }
    m_claimProved = true;
    if (isServerPeer && Settings::instance() && Settings::instance()->dbReadOnly())
    {
        refuse(RefusalReason::readOnly);
        return;
    }

    const QByteArray method = handshake.request.method;
    const bool isSecondChannel = method == zr_http::Method::post || method == zr_http::Method::put;
    if (!reserveSlot(isSecondChannel))
        return;
    if (isSecondChannel)
    {
        serveSecondChannel(&handshake);
        return;
    }
    addIdentityHeaders();
    if (!isSystemNameAccepted())
    {
        refuse(RefusalReason::systemName);
        return;
    }
    if (isServerPeer)
    {
        serveFirstStage(&handshake);
        return;
    }
    serveFinalStage(&handshake);
}

// A stream and a second socket count as the user's stream and channel: a server holds one
// of each for a peer, whatever door its channel comes through.
bool WmTransactionTcpProcessor::reserveSlot(bool isSecondChannel)
{
    if (reserveUserSlot(isSecondChannel ? INCOMING_TRANSACTIONS_PATH : TRANSACTION_EVENTS_PATH))
        return true;
    WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmTransactionTcpProcessor: %1 from %2 holds the most "
        "transaction %3 a user may open; refused another")
        .arg(authSession().userName, remoteAddress().toString(),
            isSecondChannel ? QStringLiteral("channels") : QStringLiteral("streams")));
    setKeepAlive(false);
    sendResponse(zr_http::StatusCode::tooManyRequests);
    return false;
}

bool WmTransactionTcpProcessor::serveSecondChannel(Handshake* handshake)
{
    const zr_http::HttpHeaders& headers = handshake->request.headers;
    if (!zr_http::hasHeader(headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME) || !zr_http::hasHeader(headers, Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME))
    {
        refuse();
        return false;
    }
    const auto direction = ConnectionType::fromString(zr_http::getHeaderValue(headers, Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME));
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    if (direction != ConnectionType::outgoing || !host)
    {
        refuse();
        return false;
    }
    const WmUuid connectionGuid = uuidOrNull(QString::fromLatin1(zr_http::getHeaderValue(headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME)));
    const QByteArray opening = rawRequestBytes();
    if (opening.isEmpty())
    {
        refuse(); // too large to be kept whole: its transaction would be lost
        return false;
    }
    const QByteArray bytes = opening + takeUnparsedBytes();
    const std::shared_ptr<WmStreamSocket> socket = takeSocket();
    if (!socket)
        return false;
    // The host hands the socket to the connection with that GUID when the principal is the
    // one that opened it; a socket that nobody kept in the call was refused. (The listener
    // holds its own reference while this runs: the count is compared with the one before.)
    // Only this thread writes on the socket: the transport reads it and never answers.
    const long referencesBefore = socket.use_count();
    host->gotIncomingTransactionsConnectionFromRemotePeer(connectionGuid, socket, handshake->principal.id,
        handshake->request, bytes);
    const bool adopted = socket.use_count() > referencesBefore;
    zr_http::HttpHeaders answer;
    zr_http::insertHeader(&answer, "Content-Length", "0");
    if (!adopted)
        zr_http::insertHeader(&answer, "Connection", "close");
    const int status = adopted ? zr_http::StatusCode::ok : zr_http::StatusCode::forbidden;
    addServerProof(status, &answer);
    socket->sendAll(zr_http::serializeResponseHead(status, handshake->request.version, answer));
    if (!adopted)
        socket->close();
    return adopted;
}

void WmTransactionTcpProcessor::serveFirstStage(Handshake* handshake)
{
    const WmUuid peerId = handshake->remotePeer.id;
    const bool granted = WmTransactionTransport::tryAcquireConnecting(peerId, /*isOriginating*/ false);
    zr_http::insertOrReplaceHeader(&responseHeaders(), "Content-Length", "0");
    if (!granted)
        zr_http::insertOrReplaceHeader(&responseHeaders(), Wm::EC2_REFUSAL_REASON_HEADER_NAME, RefusalReason::connecting);
    sendResponse(granted ? zr_http::StatusCode::noContent : zr_http::StatusCode::forbidden,
        WmTransactionTransport::TUNNEL_CONTENT_TYPE);
    if (!granted)
        return;

    // The wait for the second stage holds no thread: run() comes again with its head, or
    // parkedConnectionClosed() when it does not come within the transport's keep-alive time.
    m_halfOpen = std::make_unique<Handshake>(std::move(*handshake));
    setKeepAliveTimeoutMs(WmTransactionTransport::keepAliveTimeoutMs());
    if (parkUntilNextRequest())
        return;
    if (!isKeepAlive())
    {
        dropHalfOpen(); // no second request can come on a connection that closes
        return;
    }
    serveSecondStage(); // outside a listener: waits here
}

// The second stage comes on the same connection, from the same principal.
void WmTransactionTcpProcessor::serveSecondStage()
{
    if (!readRequest())
    {
        if (!isParked())
            dropHalfOpen();
        return;
    }
    const std::unique_ptr<Handshake> handshake = std::move(m_halfOpen);
    const WmUuid peerId = handshake->remotePeer.id;
    if (authSession().userId != handshake->principal.id)
    {
        m_claimProved = false;
        WmTransactionTransport::connectingCanceled(peerId, /*isOriginating*/ false);
        addIdentityHeaders();
        refuse(RefusalReason::identity);
        return;
    }
    if (isProofMissing())
    {
        m_claimProved = false;
        WmTransactionTransport::connectingCanceled(peerId, /*isOriginating*/ false);
        addIdentityHeaders();
        refuse(RefusalReason::requestUnproved);
        return;
    }
    handshake->request = request();
    addIdentityHeaders();
    if (!isSystemNameAccepted())
    {
        WmTransactionTransport::connectingCanceled(peerId, /*isOriginating*/ false);
        refuse(RefusalReason::systemName);
        return;
    }
    serveFinalStage(handshake.get());
}

void WmTransactionTcpProcessor::parkedConnectionClosed()
{
    dropHalfOpen();
}

// Gives back the arbitration slot of a first stage whose second never came.
void WmTransactionTcpProcessor::dropHalfOpen()
{
    if (!m_halfOpen)
        return;
    WmTransactionTransport::connectingCanceled(m_halfOpen->remotePeer.id, /*isOriginating*/ false);
    m_halfOpen.reset();
}

void WmTransactionTcpProcessor::serveFinalStage(Handshake* handshake)
{
    const zr_http::Request& finalRequest = handshake->request;
    const zr_http::HttpHeaders& headers = finalRequest.headers;
    const WmUuid peerId = handshake->remotePeer.id;
    handshake->connectionGuid = uuidOrNull(QString::fromLatin1(zr_http::getHeaderValue(headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME)));
    if (handshake->connectionGuid.isNull())
        handshake->connectionGuid = WmUuid::createUuid();
    handshake->connectionType = zr_http::hasHeader(headers, Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME)
        ? ConnectionType::fromString(zr_http::getHeaderValue(headers, Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME))
        : ConnectionType::incoming;
    const QByteArray contentEncoding = zr_http::hasHeader(headers, "Accept-Encoding")
        ? chooseContentEncoding(zr_http::getHeaderValue(headers, "Accept-Encoding"))
        : QByteArray();

    // The allowed set is asked before the connected slot: a refused peer must leave none taken.
    const char* refusal = nullptr;
    if (finalRequest.query().hasQueryItem(QStringLiteral("canceled")))
        refusal = RefusalReason::canceled;
    else if (!isPeerAllowed(handshake->remotePeer))
        refusal = RefusalReason::notAllowed;
    else if (!WmTransactionTransport::tryAcquireConnected(peerId, /*isOriginating*/ false))
        refusal = RefusalReason::connected;
    zr_http::insertOrReplaceHeader(&responseHeaders(), "Connection", "close");
    if (refusal)
    {
        WmTransactionTransport::connectingCanceled(peerId, /*isOriginating*/ false);
        refuse(refusal);
        return;
    }
    if (zr_http::hasHeader(headers, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME))
        zr_http::insertOrReplaceHeader(&responseHeaders(), Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME, zr_http::getHeaderValue(headers, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME));
    handOverSocket(handshake, contentEncoding);
}

// The one place where an accepted socket leaves the HTTP layer for a transport.
bool WmTransactionTcpProcessor::handOverSocket(Handshake* handshake, const QByteArray& contentEncoding)
{
    const WmUuid peerId = handshake->remotePeer.id;
    const bool isClient = handshake->remotePeer.peerType != Wm::PeerType::server;
    std::function<void()> closedCallback;
    if (isClient)
    {
        closedCallback = [session = handshake->session]()
            {
                if (WmAuditManager* audit = WmAuditManager::instance())
                    audit->at_connectionClosed(session);
            };
    }
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    const WmSocketAddress from = remoteAddress();
    const bool adopted = host && host->gotConnectionFromRemotePeer(handshake->connectionGuid, socket(),
        handshake->connectionType, handshake->remotePeer, handshake->remoteIdentityTime, handshake->request,
        contentEncoding, handshake->principal.id, requestSecret(), closedCallback);
    if (!adopted)
    {
        // No transport holds the slot that tryAcquireConnected granted: give it back.
        WmTransactionTransport::connectDone(peerId);
        refuse(host && host->isRestartPending() ? RefusalReason::restartPending : RefusalReason::unavailable);
        return false;
    }
    host->incomingRefusals().accepted(peerId, from);
    if (isClient)
    {
        if (WmAuditManager* audit = WmAuditManager::instance())
            audit->at_connectionOpened(handshake->session);
    }

    // The transport writes nothing before Connected, which comes after this header.
    zr_http::HttpHeaders headers = responseHeaders();
    responseHeaders().clear();
    zr_http::insertOrReplaceHeader(&headers, "Content-Type", WmTransactionTransport::TUNNEL_CONTENT_TYPE);
    if (!contentEncoding.isEmpty())
        zr_http::insertOrReplaceHeader(&headers, "Content-Encoding", contentEncoding);
    addServerProof(zr_http::StatusCode::ok, &headers);
    const std::shared_ptr<WmStreamSocket> accepted = takeSocket();
    // Each transaction leaves in a write of its own as soon as it is committed: Nagle would
    // hold one back behind the peer's delayed acknowledgement of the one before.
    if (accepted)
    {
        accepted->setNoDelay(true);
        accepted->sendAll(zr_http::serializeResponseHead(zr_http::StatusCode::ok, handshake->request.version, headers));
    }
    // A failed write shows up in the transport as a closed socket.
    host->moveConnectionToReadyForStreaming(handshake->connectionGuid);
    return true;
}

void WmTransactionTcpProcessor::addIdentityHeaders()
{
    WmCommonModule* module = WmCommonModule::instance();
    const WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    const ApiPeerData local = host
        ? host->localPeer()
        : ApiPeerData(module->moduleGUID(), module->runningInstanceGUID(), Wm::PeerType::server);
    zr_http::HttpHeaders& headers = responseHeaders();
    zr_http::insertOrReplaceHeader(&headers, Wm::EC2_GUID_HEADER_NAME, local.id.toByteArray());
    zr_http::insertOrReplaceHeader(&headers, Wm::EC2_RUNTIME_GUID_HEADER_NAME, local.instanceId.toByteArray());
    zr_http::insertOrReplaceHeader(&headers, Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME, QByteArray::number(module->systemIdentityTime()));
    zr_http::insertOrReplaceHeader(&headers, Wm::EC2_PROTO_VERSION_HEADER_NAME, QByteArray::number(WmTransactionTransport::kProtocolVersion));
    zr_http::insertOrReplaceHeader(&headers, Wm::EC2_SYSTEM_NAME_HEADER_NAME, module->systemName().toUtf8());
}

bool WmTransactionTcpProcessor::isSystemNameAccepted() const
{
    const zr_http::HttpHeaders& headers = request().headers;
    if (!zr_http::hasHeader(headers, Wm::EC2_SYSTEM_NAME_HEADER_NAME))
        return true;
    return QString::fromUtf8(zr_http::getHeaderValue(headers, Wm::EC2_SYSTEM_NAME_HEADER_NAME))
        == WmCommonModule::instance()->systemName();
}

bool WmTransactionTcpProcessor::isProofMissing() const
{
    return requestProof() == zr_http::RequestProof::missing;
}

bool WmTransactionTcpProcessor::isPeerAllowed(const ApiPeerData& peer)
{
    return peer.peerType != Wm::PeerType::server || WmAllowedPeers::admits(peer.id);
}

void WmTransactionTcpProcessor::authenticationFailed(const zr_http::Request& request, Wm::AuthResult result)
{
    // The peer answers the challenge, or falls back to its administrator's credentials,
    // whose refusal is the one that counts.
    const QString login = loginOf(request);
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    if (isRetriedLogin(request, result) || !host)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmTransactionTcpProcessor: a handshake from %1 as "
            "\"%2\" not authorized: %3").arg(remoteAddress().toString(), login, Wm::toString(result)));
        return;
    }
    host->incomingRefusals().refused(claimedPeerIdOf(request), remoteAddress(), WmPeerLinkFailure{
        WmPeerLinkFailure::Kind::credentials, QStringLiteral("login \"%1\": %2").arg(login, Wm::toString(result))});
}

void WmTransactionTcpProcessor::refuse(const char* reason)
{
    const WmPeerLinkFailure failure = incomingFailure(reason, request(), authSession().userName);
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    if (failure.isFailure() && host)
    {
        host->incomingRefusals().refused(claimedPeerIdOf(request()), remoteAddress(), failure,
            m_claimProved ? WmIncomingRefusals::Claim::proved : WmIncomingRefusals::Claim::unproved);
    }
    if (reason)
        zr_http::insertOrReplaceHeader(&responseHeaders(), Wm::EC2_REFUSAL_REASON_HEADER_NAME, reason);
    setKeepAlive(false);
    sendResponse(zr_http::StatusCode::forbidden);
}

} // namespace ec2
