// WmActiveConnectionsRestHandler: "ec2/activeConnections": GET answers a list with one entry
// per transaction connection of this server, established ones first, then one per
// configured peer URL (--peer) that has no connection of its own, so that a peer that
// cannot be reached or refuses this server is seen with the reason, then one per peer whose
// links lately ended stalled or unread and that has no connection now (peer_link_stalls.h),
// then one per peer whose connections this server refused lately (incoming_refusals.h).
// Each entry has "type"
// ("incoming" when the peer opened it, else "outgoing"), "url" (never with a password; for
// an incoming connection or refusal "http://" (an incoming connection over TLS "https://")
// and the address it comes from), "remotePeerId"
// (the null id for a user who is not an administrator), "state" (the transport state's
// name; a configured peer without a connection:
// "NotConnected", or "ConnectedByPeer" when the peer's own connection carries the link; a
// refused peer: "Refused"; a connection whose peer's links keep ending stalled or unread:
// "Stalled", such a peer without a connection: "Closed"), and, for a configured peer whose
// last attempt failed, a refused peer or a stalled one, "reason" (a name from
// peer_link_failure.h) and "reasonText" (a sentence), both empty otherwise. The list comes
// in the format the query items ask for, as every read's: "format" json (the default),
// ubjson, csv or xml, "extraFormatting" indents JSON; another format is refused with 400
// and the reason. Read-only; the data come from the process's connection host.
//
// Ownership: the REST processor pool owns it. Threading: connection threads, concurrently.
#pragma once

#include "common/encoding/wm_fields.h"
#include "common/http/wm_rest_request_handler.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QString>

#include <vector>

namespace ec2 {

// One entry of the report; one declaration drives its four encodings.
struct ApiConnectionReportData
{
    QString type;
    QString url;
    WmUuid remotePeerId;
    QString state;
    QString reason;
    QString reasonText;
};
WM_DECLARE_FIELDS(ApiConnectionReportData, (type)(url)(remotePeerId)(state)(reason)(reasonText))
using ApiConnectionReportDataList = std::vector<ApiConnectionReportData>;

class WmActiveConnectionsRestHandler: public WmRestRequestHandler
{
    Q_OBJECT

public:
    int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner) override;
};

// The report's entries as the connection host describes them (without a host: none).
ApiConnectionReportDataList activeConnectionsReport();

} // namespace ec2
