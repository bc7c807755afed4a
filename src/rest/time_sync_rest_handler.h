// WmTimeSyncRestHandler: the server side of the time-sync GET (and POST) at "ec2/timeSync"
// that every peer sends to the server it opened a transaction connection to. A request
// from a connected server may carry its echo of the previous exchange (its time at this
// server's last answer, and that exchange's round trip), which the local time
// synchronisation may adopt (once per answer, under its rules on keys and steps; its log
// names the login and address that asked), when the request proves what it says (the HTTP
// layer's request proof; an older build's request without one is answered, its echo not
// read); the answer carries the local time and module id. A client's or plain user's time
// is read and never adopted. A request that asks as this server itself (its id, or its own key's login) was
// passed back to it: refused with 403 and listed among the refused peers.
//
// Ownership: created by the connection factory's REST registration, owned by the REST
// processor pool. Threading: REST worker threads, several at once; no state of its own.
#pragma once

#include "common/http/wm_rest_request_handler.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ec2 {

class WmTimeSyncRestHandler: public WmRestRequestHandler
{
    Q_OBJECT

public:
    static const QString PATH;                  // "ec2/timeSync"
    static const QByteArray TIME_SYNC_HEADER_NAME; // "ZR-TIME-SYNC-DATA"
    static const QByteArray TIME_SYNC_ECHO_HEADER_NAME; // "ZR-TIME-SYNC-ECHO" (time/time_sync_echo.h)

    int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner) override;
    int executePost(const QString& path, const WmRequestParamList& params, const QByteArray& body,
        const QByteArray& srcBodyContentType, QByteArray& result, QByteArray& resultContentType,
        WmRestConnectionProcessor* owner) override;
};

} // namespace ec2
