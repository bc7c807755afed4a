/*
 * Takes transactions POSTed over one kept-alive connection and passes each body to the connection
 * host, keyed by the GUID in the request header. run() loops over serveRequest(), which reads,
 * checks and answers one request; its Outcome decides whether the connection waits for more or the
 * channel ends. m_connectionGuid ties the calls together: it is null until the host accepts a
 * first POST, later requests must carry the same GUID, and endChannel() reports it to the host and
 * clears it. The REST handler makes the same hand-over without a channel, turning the host's
 * result into a status code.
 */
#include "http_transaction_receiver.h"

#include "common/api/wm_protocol_constants.h"

#include "transaction_connection_host.h"
#include "transaction_transport.h"

#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_stream_socket.h"
#include "common/log/wm_log.h"

#include <cerrno>

namespace ec2 {

const char* const INCOMING_TRANSACTIONS_PATH = "ec2/forward_events";

WmHttpTransactionReceiver::WmHttpTransactionReceiver(std::shared_ptr<WmStreamSocket> socket,
    WmUniversalTcpListener* owner):
    WmTCPConnectionProcessor(std::move(socket), owner)
{
}

WmHttpTransactionReceiver::~WmHttpTransactionReceiver() = default;

// Called again by the listener with each further request's head in hand.
void WmHttpTransactionReceiver::run()
{
    const std::shared_ptr<WmStreamSocket> connection = socket();
    if (!connection)
        return;
    // The listener runs the same object again after a park, so the socket is set up in the first
    // run only.
    if (!m_started)
    {
        m_started = true;
        // Reads of a body; the wait for the next head is the listener's (the same time).
        connection->setRecvTimeout(WmTransactionTransport::keepAliveTimeoutMs());
        setKeepAliveTimeoutMs(WmTransactionTransport::keepAliveTimeoutMs());
        if (!connection->setNoDelay(true))
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Failed to set timeout for HTTP connection from %1. %2")
                .arg(remoteAddress().toString(), wmSystemErrorText(connection->lastError())));
            // No POST has been taken yet, so there is no transaction connection to report and a
            // plain return is enough.
            return;
        }
    }
    for (;;)
    {
        // The test for parked has to come before parkUntilNextRequest(): the short circuit keeps a
        // connection that is already parked from being parked again. When that call returns false,
        // the loop reads the next request in this same thread.
        const Outcome outcome = serveRequest();
        if (outcome == Outcome::ended)
        {
            // An accepted POST that does not keep the connection open also ends here, so its
            // transaction connection goes down after the 200.
            endChannel();
            return;
        }
        // Outside a listener the next request is waited for here.
        if (outcome == Outcome::parked || parkUntilNextRequest())
            return;
    }
}

WmHttpTransactionReceiver::Outcome WmHttpTransactionReceiver::serveRequest()
{
    // The host may be null. The request is then still read and checked, but no body is handed over
    // and a POST that passes the checks gets a 404.
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    if (host && !m_connectionGuid.isNull())
        host->waitForNewTransactionsReady(m_connectionGuid);
    // A false return is not always the end: after a 401 the connection may be parked, and
    // answering ended then would make run() take down a transaction connection still in use.
    if (!readRequest())
    {
        if (isParked())
            return Outcome::parked; // the listener waits for the answer to a 401

        const std::shared_ptr<WmStreamSocket> connection = socket();
        if (connection && connection->lastError() == ETIMEDOUT)
        {
            WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmHttpTransactionReceiver. Read timeout on "
                "transaction connection %1 from peer %2").arg(m_connectionGuid.toString(), remoteAddress().toString()));
        }
        return Outcome::ended;
    }
    // Restarted for each request read, even one refused below; parkedConnectionClosed() measures
    // the peer's silence from here.
    m_sinceRequest.restart();
    const zr_http::Request& current = request();
    if (current.method != zr_http::Method::post && current.method != zr_http::Method::put)
    {
        sendResponse(zr_http::StatusCode::forbidden);
        return Outcome::ended;
    }
    if (!zr_http::hasHeader(current.headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME))
    {
        sendResponse(zr_http::StatusCode::forbidden);
        return Outcome::ended;
    }
    // Checked before the connection GUID is parsed, so an unproved request never selects a
    // connection.
    if (requestProof() == zr_http::RequestProof::missing)
    {
        if (host)
        {
            host->incomingRefusals().refused(claimedPeerIdOf(current), remoteAddress(), WmPeerLinkFailure{
                WmPeerLinkFailure::Kind::requestUnproved, QStringLiteral("a POST of the login \"%1\" without a "
                "proof of what it says: a peer of an older build").arg(authSession().userName)});
        }
        // The reason travels as a response header, so it must be in place before sendResponse().
        zr_http::insertOrReplaceHeader(&responseHeaders(), Wm::EC2_REFUSAL_REASON_HEADER_NAME,
            RefusalReason::requestUnproved);
        sendResponse(zr_http::StatusCode::forbidden);
        return Outcome::ended;
    }
    bool ok = false;
    const WmUuid requestGuid = WmUuid::fromStringSafe(
        QString::fromLatin1(zr_http::getHeaderValue(current.headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME)), &ok);
    // A channel serves one transaction connection for its whole life. A POST naming another GUID
    // ends the channel, and endChannel() then reports the channel's own GUID, not the one named
    // here.
    if (!m_connectionGuid.isNull() && requestGuid != m_connectionGuid)
    {
        sendResponse(zr_http::StatusCode::forbidden);
        return Outcome::ended;
    }
    // Comes after the checks above, so a request they refuse reserves no slot.
    if (!reserveUserSlot(INCOMING_TRANSACTIONS_PATH))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmHttpTransactionReceiver. %1 from %2 holds the most "
            "transaction channels a user may open; refused another").arg(authSession().userName, remoteAddress().toString()));
        setKeepAlive(false);
        sendResponse(zr_http::StatusCode::tooManyRequests);
        return Outcome::ended;
    }
    // The first POST names its connection only in its head, so the wait at the top could not cover
    // it. It is made up for here, with the body already read but not yet handed over.
    if (m_connectionGuid.isNull() && host && ok)
        host->waitForNewTransactionsReady(requestGuid);
    // A malformed GUID in a first POST is not refused on its own: ok is false, the host is not
    // asked, and the answer is the 404 for an unknown connection.
    const auto result = host && ok
        ? host->gotTransactionFromRemotePeer(requestGuid, authSession().userId, current, current.body)
        : WmTransactionConnectionHost::PostResult::unknownConnection;
    if (result == WmTransactionConnectionHost::PostResult::forbidden)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmHttpTransactionReceiver. %1 from %2 may not post to "
            "connection %3").arg(authSession().userName, remoteAddress().toString(), requestGuid.toString()));
        sendResponse(zr_http::StatusCode::forbidden);
        return Outcome::ended;
    }
    if (result == WmTransactionConnectionHost::PostResult::unknownConnection)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmHttpTransactionReceiver. Received transaction from %1 "
            "for unknown connection %2").arg(remoteAddress().toString(), requestGuid.toString()));
        sendResponse(zr_http::StatusCode::notFound);
        return Outcome::ended;
    }
    // Set only after the host has accepted. A channel refused on its first POST still has a null
    // GUID, so endChannel() reports nothing and the connection that POST named stays up.
    m_connectionGuid = requestGuid;

    const QByteArray connectionHeader = zr_http::getHeaderValue(current.headers, "Connection");
    // HTTP/1.1 stays open unless told "close"; any other version is answered and ended. An
    // HTTP/1.0 POST without a Connection header gets its 200, then Outcome::ended.
    const bool keepOpen = current.version == zr_http::http_1_1 && connectionHeader != "close";
    if (connectionHeader == "close")
        zr_http::insertOrReplaceHeader(&responseHeaders(), "Connection", "close");
    setKeepAlive(keepOpen);
    sendResponse(zr_http::StatusCode::ok);
    return keepOpen ? Outcome::served : Outcome::ended;
}

// With a keep-alive time of 15000 ms, a channel that ends 15000 ms or more after its last request
// counts as silent, one that ends after 3000 ms as closed by the peer. If no request was ever
// read, the timer is invalid and the channel counts as silent.
void WmHttpTransactionReceiver::parkedConnectionClosed()
{
    // The listener ends a parked channel when the peer closes it or after the keep-alive
    // time without a request: the time tells which.
    const bool silent = !m_sinceRequest.isValid()
        || m_sinceRequest.elapsed() >= WmTransactionTransport::keepAliveTimeoutMs();
    // Logged before endChannel(), which clears the GUID printed here.
    WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmHttpTransactionReceiver. The channel of transaction "
        "connection %1 from peer %2 %3").arg(m_connectionGuid.toString(), remoteAddress().toString(),
        silent ? QStringLiteral("stayed silent") : QStringLiteral("closed")));
    endChannel(!silent);
}

// isRetriedLogin() sorts the refusals: those it expects to be followed by another attempt get a
// debug line and skip the base class, the others go to the base class.
void WmHttpTransactionReceiver::authenticationFailed(const zr_http::Request& request, Wm::AuthResult result)
{
    // A server's channel opens by its key before the peer may know it, then by the
    // administrator's credentials: only a refusal of those is worth a warning.
    if (!isRetriedLogin(request, result))
    {
        WmTCPConnectionProcessor::authenticationFailed(request, result);
        return;
    }
    WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmHttpTransactionReceiver: a channel from %1 as \"%2\" "
        "not authorized: %3").arg(remoteAddress().toString(), loginOf(request), Wm::toString(result)));
}

// A null GUID is normal here, for a channel that never had a POST accepted. Clearing the GUID
// afterwards makes a second call harmless.
void WmHttpTransactionReceiver::endChannel(bool closedByPeer)
{
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    if (host && !m_connectionGuid.isNull())
        host->connectionFailure(m_connectionGuid, closedByPeer);
    m_connectionGuid = WmUuid();
}

int WmRestTransactionReceiver::executeGet(const QString& /*path*/, const WmRequestParamList& /*params*/,
    QByteArray& /*result*/, QByteArray& /*contentType*/, WmRestConnectionProcessor* /*owner*/)
{
    return zr_http::StatusCode::badRequest;
}

// Keeps no state between requests, so there is no earlier GUID to compare with and no user slot is
// reserved. The headers, login and proof come from the owner, the body from the parameter.
int WmRestTransactionReceiver::executePost(const QString& /*path*/, const WmRequestParamList& /*params*/,
    const QByteArray& body, const QByteArray& /*srcBodyContentType*/, QByteArray& /*result*/,
    QByteArray& /*resultContentType*/, WmRestConnectionProcessor* owner)
{
    // The null test must stay first, as the other two conditions read through owner.
    if (!owner || !zr_http::hasHeader(owner->request().headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME)
        || owner->requestProof() == zr_http::RequestProof::missing)
    {
        return zr_http::StatusCode::forbidden;
    }
    bool ok = false;
    const WmUuid guid = WmUuid::fromStringSafe(
        QString::fromLatin1(zr_http::getHeaderValue(owner->request().headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME)), &ok);
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner->owner());
    if (!ok || !host)
        return zr_http::StatusCode::notFound;
    switch (host->gotTransactionFromRemotePeer(guid, owner->authSession().userId, owner->request(), body))
    {
        case WmTransactionConnectionHost::PostResult::accepted:
            return zr_http::StatusCode::ok;
        case WmTransactionConnectionHost::PostResult::forbidden:
            return zr_http::StatusCode::forbidden;
        // Leaves the switch for the 404 below, which also answers a result that no case names.
        case WmTransactionConnectionHost::PostResult::unknownConnection:
            break;
    }
    return zr_http::StatusCode::notFound;
}

} // namespace ec2
