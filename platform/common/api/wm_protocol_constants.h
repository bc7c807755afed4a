// Names that peers and clients of the system must spell alike: HTTP header names, the
// server property that holds the statistics vote, and the HTTP protocol version. Their
// values are part of the protocol. Constants, complete before any code runs; any thread.
#pragma once

// zr_http::http_1_1, the protocol and version of the request and status lines, belongs
// to the HTTP types and is reached through this header as well.
#include "common/http/http_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Wm {

inline const QByteArray EC2_RUNTIME_GUID_HEADER_NAME("X-runtime-guid");
inline const QByteArray VIDEOWALL_GUID_HEADER_NAME("X-Vandrel-VideoWall");
inline const QByteArray AUTH_RESULT_HEADER_NAME("X-Auth-Result");
inline const QByteArray EC2_GUID_HEADER_NAME("X-guid");
inline const QByteArray EC2_SERVER_GUID_HEADER_NAME("X-server-guid");
inline const QByteArray EC2_SYSTEM_IDENTITY_HEADER_NAME("X-system-identity-time");
inline const QByteArray EC2_PROTO_VERSION_HEADER_NAME("X-Zr-EC-PROTO-VERSION");
inline const QByteArray EC2_SYSTEM_NAME_HEADER_NAME("X-Zr-EC-SYSTEM-NAME");
inline const QByteArray EC2_CONNECTION_GUID_HEADER_NAME("X-Zr-Connection-Guid");
inline const QByteArray EC2_CONNECTION_DIRECTION_HEADER_NAME("X-Zr-Connection-Direction");
inline const QByteArray EC2_CONNECTION_STATE_HEADER_NAME("X-Zr-EC-CONNECTION-STATE");
inline const QByteArray EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME("X-Zr-base64-encoding-required");
inline const QByteArray PEER_GUID_HEADER_NAME("X-Zr-Peer-Guid");
// Why a server refused a transaction connection (a 403 to the handshake).
inline const QByteArray EC2_REFUSAL_REASON_HEADER_NAME("X-Zr-Refusal-Reason");
// A server's time-sync state: in the time exchange's request and answer, and on the parts
// of a transaction connection.
inline const QByteArray TIME_SYNC_DATA_HEADER_NAME("ZR-TIME-SYNC-DATA");
// A server's account of the last time exchange, in its next time-sync request.
inline const QByteArray TIME_SYNC_ECHO_HEADER_NAME("ZR-TIME-SYNC-ECHO");
// The answering server's proof of what a successful answer says (answer_proof.h).
inline const QByteArray ANSWER_PROOF_HEADER_NAME("X-Zr-Answer-Proof");
// The requesting side's proof of what an authenticated request says (request_proof.h).
inline const QByteArray REQUEST_PROOF_HEADER_NAME("X-Zr-Request-Proof");
// The proof of origin and place of one part or POST of a transaction connection between
// servers (link_mac.h of the transport).
inline const QByteArray LINK_MAC_HEADER_NAME("X-Zr-Link-Mac");

// Server resource property holding a server's vote for sending the statistics report.
inline const QString STATISTICS_REPORT_ALLOWED(QStringLiteral("statisticsReportAllowed"));

} // namespace Wm
