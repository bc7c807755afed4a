/*
 * Refuses every request on the two transaction endpoints, on the same connection for as long as
 * the peer keeps it alive; both processors share one loop and differ only in the read-only check.
 */
#include "transaction_endpoints.h"

#include "settings.h"

#include "common/http/http_types.h"

namespace ec2 {

const char* const INCOMING_TRANSACTIONS_PATH = "ec2/forward_events";
const char* const TRANSACTION_EVENTS_PATH = "ec2/events";

namespace {

void serveUnavailable(WmTCPConnectionProcessor* processor, bool refuseWhileReadOnly)
{
    while (processor->readRequest())
    {
        // Asked again for each request, so a changed setting takes effect on a connection already
        // open.
        const bool readOnly = refuseWhileReadOnly && Settings::instance() && Settings::instance()->dbReadOnly();
        processor->sendResponse(readOnly ? zr_http::StatusCode::forbidden : zr_http::StatusCode::notImplemented,
            "text/plain", readOnly ? "read-only database\n" : "transaction exchange not available\n");
        if (!processor->isKeepAlive())
            return;
    }
}

} // namespace

void WmTransactionTcpProcessor::run()
{
    serveUnavailable(this, /*refuseWhileReadOnly*/ true);
}

void WmHttpTransactionReceiver::run()
{
    serveUnavailable(this, /*refuseWhileReadOnly*/ false);
}

} // namespace ec2
