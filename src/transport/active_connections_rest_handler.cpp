/*
 * Answers a GET with a report on the transaction connections. The handler settles the format
 * first, then activeConnectionsReport() turns the host's connection infos into plain entries and
 * encode() writes them as the body. The report is built anew for each request. A format that
 * cannot be used gets a JSON error body instead.
 */
#include "active_connections_rest_handler.h"

#include "transaction_connection_host.h"

#include "common/api/ec2_error_code.h"
#include "common/encoding/wm_csv.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_json_formatter.h"
#include "common/encoding/wm_serialization_format.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/encoding/wm_xml.h"
#include "common/http/http_types.h"
#include "common/http/wm_rest_result.h"

namespace ec2 {

namespace {

// The kind is looked at first: info.state supplies the name only for kind transport, which leaves
// the switch by break.
QString stateName(const WmTransportConnectionInfo& info)
{
    switch (info.kind)
    {
        case WmTransportConnectionInfo::Kind::notConnected: return QStringLiteral("NotConnected");
        case WmTransportConnectionInfo::Kind::connectedByPeer: return QStringLiteral("ConnectedByPeer");
        case WmTransportConnectionInfo::Kind::transport: break;
    }
    return WmTransactionTransport::toString(info.state);
}

// False for a format none of the four encodings writes.
bool encode(const ApiConnectionReportDataList& report, Wm::SerializationFormat format, bool extraFormatting,
    QByteArray* body)
{
    switch (format)
    {
        case Wm::SerializationFormat::json:
            *body = QJson::serialized(report);
            // The flag matters for JSON alone; the other formats ignore it.
            if (extraFormatting)
                *body = formatJSonString(*body);
            return true;
        case Wm::SerializationFormat::ubjson:
            *body = WmUbjson::serialized(report);
            return true;
        case Wm::SerializationFormat::csv:
            *body = WmCsv::serialized(report);
            return true;
        case Wm::SerializationFormat::xml:
            *body = WmXml::serialized(report);
            return true;
    }
    return false;
}

} // namespace

ApiConnectionReportDataList activeConnectionsReport()
{
    ApiConnectionReportDataList report;
    const WmTransactionConnectionHost* host = WmTransactionConnectionHost::instance();
    // Without a host the report is empty, and the request still succeeds.
    if (!host)
        return report;
    for (const WmTransportConnectionInfo& info: host->connectionsInfo())
    {
        ApiConnectionReportData entry;
        entry.type = info.isIncoming ? QStringLiteral("incoming") : QStringLiteral("outgoing");
        // Only the password is cut: a user name in the URL stays in the report.
        entry.url = info.url.toString(QUrl::RemovePassword);
        entry.remotePeerId = info.remotePeerId;
        entry.state = stateName(info);
        // Both reason fields keep their defaults unless a failure is recorded.
        if (info.failure.isFailure())
        {
            entry.reason = toString(info.failure.kind);
            entry.reasonText = describe(info.failure);
        }
        report.push_back(entry);
    }
    return report;
}

int WmActiveConnectionsRestHandler::executeGet(const QString& /*path*/, const WmRequestParamList& params,
    QByteArray& result, QByteArray& contentType, WmRestConnectionProcessor* /*owner*/)
{
    Wm::SerializationFormat format = Wm::SerializationFormat::json;
    const auto formatItem = params.find(QStringLiteral("format"));
    // A missing parameter counts as known and leaves JSON; for an unknown name the && below skips
    // building the report.
    const bool known = formatItem == params.end() || Wm::fromString(formatItem->second, &format);
    if (known && encode(activeConnectionsReport(), format, params.contains(QStringLiteral("extraFormatting")), &result))
    {
        contentType = Wm::serializationFormatToHttpContentType(format);
        return zr_http::StatusCode::ok;
    }
    // Bad input (error 2), with the reason: the item was not understood.
    WmJsonRestResult refusal;
    // formatItem can be dereferenced here: without the parameter the format is JSON, which
    // encode() accepts, so this point is reached only with an item present. The echoed text is cut
    // to 40 characters.
    refusal.setError(int(ErrorCode::ioError), QStringLiteral("format \"%1\" is none of json, ubjson, csv, xml")
        .arg(formatItem->second.left(40)));
    result = QJson::serialized(refusal);
    contentType = Wm::serializationFormatToHttpContentType(Wm::SerializationFormat::json);
    return zr_http::StatusCode::badRequest;
}

} // namespace ec2
