/*
 * Takes transactions that remote peers push in HTTP requests and passes them to the process's
 * connection host, which looks up the connection named by the X-Zr-Connection-Guid header. One
 * entry keeps a socket and serves a run of POST or PUT requests on it; the other is a REST handler
 * that takes one transaction per call. Both turn the host's PostResult into a status: 200, 403 or
 * 404. The socket loop also ties itself to the first guid the host accepts and reports that
 * connection as failed when the loop ends.
 */
#include "http_transaction_receiver.h"

#include "transaction/transaction_connection_host.h"
#include "transaction/transaction_transport.h"

#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_stream_socket.h"
#include "common/wm_log.h"

#include <cerrno>

namespace ec2 {

const char* const INCOMING_TRANSACTIONS_PATH = "ec2/forward_events";

WmHttpTransactionReceiver::WmHttpTransactionReceiver(std::shared_ptr<WmStreamSocket> socket,
    WmUniversalTcpListener* owner):
    WmTCPConnectionProcessor(std::move(socket), owner)
{
}

WmHttpTransactionReceiver::~WmHttpTransactionReceiver() = default;

void WmHttpTransactionReceiver::run()
{
    const std::shared_ptr<WmStreamSocket> connection = socket();
    if (!connection)
        return;
    // A peer silent for the whole keep-alive period makes readRequest fail with ETIMEDOUT, which
    // ends the loop.
    connection->setRecvTimeout(WmTransactionTransport::keepAliveTimeoutMs());
    if (!connection->setNoDelay(true))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("Failed to set timeout for HTTP connection from %1. %2")
            .arg(remoteAddress().toString(), wmSystemErrorText(connection->lastError())));
        return;
    }

    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner());
    WmUuid connectionGuid; // known once a request of it has been taken
    for (;;)
    {
        // From the second request on, the wait precedes the read, so this loop takes nothing more
        // from the socket until the host returns. The first pass has no guid yet and waits after
        // parsing the header instead.
        if (host && !connectionGuid.isNull())
            host->waitForNewTransactionsReady(connectionGuid);
        if (!readRequest())
        {
            if (connection->lastError() == ETIMEDOUT)
            {
                WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("WmHttpTransactionReceiver. Keep-alive timeout on "
                    "transaction connection %1 from peer %2").arg(connectionGuid.toString(), remoteAddress().toString()));
            }
            break;
        }
        const zr_http::Request& current = request();
        if (current.method != zr_http::Method::post && current.method != zr_http::Method::put)
        {
            sendResponse(zr_http::StatusCode::forbidden);
            break;
        }
        if (!zr_http::hasHeader(current.headers, "X-Zr-Connection-Guid"))
        {
            sendResponse(zr_http::StatusCode::forbidden);
            break;
        }
        bool ok = false;
        const WmUuid requestGuid = WmUuid::fromStringSafe(
            QString::fromLatin1(zr_http::getHeaderValue(current.headers, "X-Zr-Connection-Guid")), &ok);
        // One socket serves one connection: after a request for guid A was accepted, a request for
        // guid B gets 403 and ends the loop, and A is then reported as failed.
        if (!connectionGuid.isNull() && requestGuid != connectionGuid)
        {
            sendResponse(zr_http::StatusCode::forbidden);
            break;
        }
        if (connectionGuid.isNull() && host && ok)
            host->waitForNewTransactionsReady(requestGuid);
        // Without a host, or with a guid that does not parse, the host is not called and the
        // request ends as an unknown connection, with 404.
        const auto result = host && ok
            ? host->gotTransactionFromRemotePeer(requestGuid, authSession().userId, current, current.body)
            : WmTransactionConnectionHost::PostResult::unknownConnection;
        if (result == WmTransactionConnectionHost::PostResult::forbidden)
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmHttpTransactionReceiver. %1 from %2 may not post to "
                "connection %3").arg(authSession().userName, remoteAddress().toString(), requestGuid.toString()));
            sendResponse(zr_http::StatusCode::forbidden);
            break;
        }
        if (result == WmTransactionConnectionHost::PostResult::unknownConnection)
        {
            WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("WmHttpTransactionReceiver. Received transaction from %1 "
                "for unknown connection %2").arg(remoteAddress().toString(), requestGuid.toString()));
            sendResponse(zr_http::StatusCode::notFound);
            break;
        }
        // Set only after acceptance, so a sender refused on its first request cannot cause a
        // failure report for the connection it named.
        connectionGuid = requestGuid;

        const QByteArray connectionHeader = zr_http::getHeaderValue(current.headers, "Connection");
        // HTTP/1.1 without a Connection header stays open; HTTP/1.0 closes after the response even
        // if it asks for keep-alive.
        const bool keepOpen = current.version == zr_http::http_1_1 && connectionHeader != "close";
        if (connectionHeader == "close")
            zr_http::insertOrReplaceHeader(&responseHeaders(), "Connection", "close");
        setKeepAlive(keepOpen);
        sendResponse(zr_http::StatusCode::ok);
        if (!keepOpen)
            break;
    }
    // Every break leads here, a requested close included. A null guid means nothing was accepted,
    // so there is nothing to report.
    if (host && !connectionGuid.isNull())
        host->connectionFailure(connectionGuid);
}

int WmRestTransactionReceiver::executeGet(const QString& /*path*/, const WmRequestParamList& /*params*/,
    QByteArray& /*result*/, QByteArray& /*contentType*/, WmRestConnectionProcessor* /*owner*/)
{
    return zr_http::StatusCode::badRequest;
}

// Keeps no state between calls: no wait for readiness, no guid carried over and no failure report,
// so each call stands on its own guid and user.
int WmRestTransactionReceiver::executePost(const QString& /*path*/, const WmRequestParamList& /*params*/,
    const QByteArray& body, const QByteArray& /*srcBodyContentType*/, QByteArray& /*result*/,
    QByteArray& /*resultContentType*/, WmRestConnectionProcessor* owner)
{
    // The owner supplies the headers, the session and the listener, so nothing can be checked
    // without it.
    if (!owner || !zr_http::hasHeader(owner->request().headers, "X-Zr-Connection-Guid"))
        return zr_http::StatusCode::forbidden;
    bool ok = false;
    const WmUuid guid = WmUuid::fromStringSafe(
        QString::fromLatin1(zr_http::getHeaderValue(owner->request().headers, "X-Zr-Connection-Guid")), &ok);
    WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner->owner());
    if (!ok || !host)
        return zr_http::StatusCode::notFound;
    switch (host->gotTransactionFromRemotePeer(guid, owner->authSession().userId, owner->request(), body))
    {
        case WmTransactionConnectionHost::PostResult::accepted:
            return zr_http::StatusCode::ok;
        case WmTransactionConnectionHost::PostResult::forbidden:
            return zr_http::StatusCode::forbidden;
        case WmTransactionConnectionHost::PostResult::unknownConnection:
            break;
    }
    return zr_http::StatusCode::notFound;
}

} // namespace ec2
