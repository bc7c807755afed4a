/*
 * Turns what the connection host knows about its links into report entries and answers them over
 * GET. The handler turns away an unsupported format first, then builds the list, blanks the peer
 * ids for a user who is not an administrator, and encodes the result. The list builder fills in
 * the ids whoever asks, so any other caller has to do its own hiding.
 */
#include "active_connections_rest_handler.h"

#include "ec2_base_query_http_handler.h"
#include "rest_access_rights.h"
#include "rest_refusal.h"

#include "transport/transaction_connection_host.h"

#include "common/encoding/wm_serialization_format.h"
#include "common/http/http_types.h"

namespace ec2 {

namespace {

QString stateName(const WmTransportConnectionInfo& info)
{
    switch (info.kind)
    {
        case WmTransportConnectionInfo::Kind::notConnected: return QStringLiteral("NotConnected");
        case WmTransportConnectionInfo::Kind::connectedByPeer: return QStringLiteral("ConnectedByPeer");
        case WmTransportConnectionInfo::Kind::refusedIncoming: return QStringLiteral("Refused");
        case WmTransportConnectionInfo::Kind::stalledLink: return QStringLiteral("Stalled");
        case WmTransportConnectionInfo::Kind::endedLink: return QStringLiteral("Closed");
        // This kind alone leaves the switch and takes its text from info.state. There is no
        // default label, so a kind added without its own case would end up there too.
        case WmTransportConnectionInfo::Kind::transport: break;
    }
    return WmTransactionTransport::toString(info.state);
}

} // namespace

ApiConnectionReportDataList activeConnectionsReport()
{
    ApiConnectionReportDataList report;
    const WmTransactionConnectionHost* host = WmTransactionConnectionHost::instance();
    if (!host)
        return report;
    for (const WmTransportConnectionInfo& info: host->connectionsInfo())
    {
        ApiConnectionReportData entry;
        entry.type = info.isIncoming ? QStringLiteral("incoming") : QStringLiteral("outgoing");
        // RemovePassword drops only the password; a user name in the URL would stay.
        entry.url = info.url.toString(QUrl::RemovePassword);
        entry.remotePeerId = info.remotePeerId;
        entry.state = stateName(info);
        if (info.failure.isFailure())
        {
            entry.reason = toString(info.failure.kind);
            // A refusal made by this server gets its sentence from describeIncoming, other
            // failures from describe.
            entry.reasonText = info.kind == WmTransportConnectionInfo::Kind::refusedIncoming
                ? describeIncoming(info.failure) : describe(info.failure);
        }
        report.push_back(entry);
    }
    return report;
}

int WmActiveConnectionsRestHandler::executeGet(const QString& /*path*/, const WmRequestParamList& params,
    QByteArray& result, QByteArray& contentType, WmRestConnectionProcessor* owner)
{
    // Answered as every read is: the same format check and the same four encodings.
    if (const RestRefusal refused = AbstractQueryHttpHandler::checkFormat(params); refused.isRefused())
        return refused.answer(&result, &contentType);
    Wm::SerializationFormat format = Wm::SerializationFormat::json;
    const auto formatItem = params.find(QStringLiteral("format"));
    // The result of fromString can be ignored because checkFormat has already turned away the
    // formats it does not accept; without the item, json stands.
    if (formatItem != params.end())
        Wm::fromString(formatItem->second, &format);
    ApiConnectionReportDataList report = activeConnectionsReport();
    // A peer's id is what a connection is made under: a user who knew a client's could
    // stand in its way.
    if (!requestSession(owner).isAdmin)
    {
        // The list was built for this request, so blanking ids here leaves the host's own data
        // alone.
        for (ApiConnectionReportData& entry: report)
            entry.remotePeerId = WmUuid();
    }
    detail::encodeQueryOutput(report, format, params.contains(QStringLiteral("extraFormatting")), &result);
    contentType = Wm::serializationFormatToHttpContentType(format);
    return zr_http::StatusCode::ok;
}

} // namespace ec2
