#include "peer_link_failure.h"

#include "common/api/wm_protocol_constants.h"
#include "common/http/wm_stream_socket.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QtGlobal>

namespace ec2 {


namespace RefusalReason {
const char* const systemName = "systemName";
const char* const identity = "identity";
const char* const readOnly = "readOnly";
const char* const notAllowed = "notAllowed";
const char* const restartPending = "restartPending";
const char* const unavailable = "unavailable";
const char* const connecting = "connecting";
const char* const connected = "connected";
const char* const canceled = "canceled";
const char* const httpsOnly = "httpsOnly";
const char* const requestUnproved = "requestUnproved";
const char* const reflected = "reflected";
} // namespace RefusalReason

namespace {

using Kind = WmPeerLinkFailure::Kind;

WmPeerLinkFailure failure(Kind kind, const QString& detail = QString())
{
    WmPeerLinkFailure result;
    result.kind = kind;
    result.detail = detail;
    return result;
}

// What the peer said, as far as a log line may quote it: printable ASCII, one short line.
QString quoted(const QByteArray& value)
{
    return WmUrlHelper::toPrintable(value, 80);
}

} // namespace

QString toString(WmPeerLinkFailure::Kind kind)
{
    switch (kind)
    {
        case Kind::none: return QString();
        case Kind::alreadyConnected: return QStringLiteral("alreadyConnected");
        case Kind::unreachable: return QStringLiteral("unreachable");
        case Kind::otherSystem: return QStringLiteral("otherSystem");
        case Kind::credentials: return QStringLiteral("credentials");
        case Kind::notAllowed: return QStringLiteral("notAllowed");
        case Kind::peerRestartPending: return QStringLiteral("peerRestartPending");
        case Kind::peerReadOnly: return QStringLiteral("peerReadOnly");
        case Kind::protocolVersion: return QStringLiteral("protocolVersion");
        case Kind::notAPeer: return QStringLiteral("notAPeer");
        case Kind::refused: return QStringLiteral("refused");
        case Kind::restartPending: return QStringLiteral("restartPending");
        case Kind::readOnly: return QStringLiteral("readOnly");
        case Kind::unproved: return QStringLiteral("unproved");
        case Kind::certificate: return QStringLiteral("certificate");
        case Kind::reflected: return QStringLiteral("reflected");
        case Kind::httpsOnly: return QStringLiteral("httpsOnly");
        case Kind::tampered: return QStringLiteral("tampered");
        case Kind::requestUnproved: return QStringLiteral("requestUnproved");
        case Kind::tlsHandshake: return QStringLiteral("tlsHandshake");
        case Kind::stalled: return QStringLiteral("stalled");
        case Kind::notReading: return QStringLiteral("notReading");
    }
    return QString();
}

QString describe(const WmPeerLinkFailure& failure)
{
    QString text;
    switch (failure.kind)
    {
        case Kind::none: return QString();
        case Kind::alreadyConnected: text = QStringLiteral("connected the other way"); break;
        case Kind::unreachable: text = QStringLiteral("unreachable"); break;
        case Kind::otherSystem: text = QStringLiteral("refused: the peer belongs to another system"); break;
        case Kind::credentials:
            text = QStringLiteral("refused: the peer takes neither this server's key nor its administrator's "
                "credentials (another administrator password, or a key the peer knows otherwise)");
            break;
        case Kind::notAllowed: text = QStringLiteral("refused: the peer does not admit this server (allowedPeers)"); break;
        case Kind::peerRestartPending:
            text = QStringLiteral("refused: the peer waits for its restart after a database restore");
            break;
        case Kind::peerReadOnly: text = QStringLiteral("refused: the peer's database is read-only"); break;
        case Kind::protocolVersion: text = QStringLiteral("refused: the peer speaks another protocol version"); break;
        case Kind::notAPeer: text = QStringLiteral("the address answers but is no transaction server"); break;
        case Kind::refused: text = QStringLiteral("refused"); break;
        case Kind::restartPending:
            text = QStringLiteral("this server waits for its restart (a peer's database was restored later) "
                "and connects to no peer until then");
            break;
        case Kind::readOnly: text = QStringLiteral("this server's database is read-only: it connects to no peer"); break;
        case Kind::unproved:
            text = QStringLiteral("refused: the peer could not prove it is that server (it does not hold the "
                "credentials this server logged in with)");
            break;
        case Kind::certificate:
            text = QStringLiteral("the peer's TLS certificate did not pass this server's check");
            break;
        case Kind::reflected:
            text = QStringLiteral("refused: the answer came from this server itself (whatever holds the peer's "
                "address passes this server's requests back to it); nothing of it was taken");
            break;
        case Kind::httpsOnly:
            text = QStringLiteral("refused: the peer serves HTTPS only; its URL must be https://");
            break;
        case Kind::tampered:
            text = QStringLiteral("dropped: the link carried what the peer did not send (something on the way "
                "changes, drops or adds to it); nothing of it was taken");
            break;
        case Kind::requestUnproved:
            text = QStringLiteral("refused: the peer found this server's request changed on the way (something "
                "between them changes what it says), or without its proof");
            break;
        case Kind::tlsHandshake: text = QStringLiteral("the TLS handshake failed"); break;
        case Kind::stalled:
            text = QStringLiteral("closed: nothing of the peer's stream came while the connection stayed open "
                "(something on the way holds one direction back)");
            break;
        case Kind::notReading: text = QStringLiteral("closed: the peer did not read what was sent to it"); break;
    }
    return failure.detail.isEmpty() ? text : text + QStringLiteral(" (") + failure.detail + QLatin1Char(')');
}

WmPeerLinkFailure refusalOf(int statusCode, const zr_http::HttpHeaders& headers, const QString& localSystemName,
    bool gaveUp)
{
    if (gaveUp)
        return failure(Kind::alreadyConnected);
    const QByteArray reason = zr_http::getHeaderValue(headers, Wm::EC2_REFUSAL_REASON_HEADER_NAME);
    const bool namesSystem = zr_http::hasHeader(headers, Wm::EC2_SYSTEM_NAME_HEADER_NAME);
    const QString remoteSystem = QString::fromUtf8(zr_http::getHeaderValue(headers, Wm::EC2_SYSTEM_NAME_HEADER_NAME));
    if (reason == RefusalReason::systemName
        || (reason.isEmpty() && statusCode == zr_http::StatusCode::forbidden && namesSystem
            && remoteSystem != localSystemName))
    {
        return failure(Kind::otherSystem, QStringLiteral("\"%1\", this server's \"%2\"")
            .arg(quoted(remoteSystem.toUtf8()), localSystemName));
    }
    if (reason == RefusalReason::connecting || reason == RefusalReason::connected || reason == RefusalReason::canceled)
        return failure(Kind::alreadyConnected);
    if (reason == RefusalReason::restartPending)
        return failure(Kind::peerRestartPending);
    if (reason == RefusalReason::readOnly)
        return failure(Kind::peerReadOnly);
    if (reason == RefusalReason::notAllowed)
        return failure(Kind::notAllowed);
    if (reason == RefusalReason::identity)
        return failure(Kind::credentials, QStringLiteral("the login may not connect as this server"));
    if (reason == RefusalReason::httpsOnly && statusCode == zr_http::StatusCode::badRequest)
        return failure(Kind::httpsOnly);
    if (reason == RefusalReason::requestUnproved)
        return failure(Kind::requestUnproved);
    if (!reason.isEmpty())
        return failure(Kind::refused, QStringLiteral("HTTP %1, %2").arg(statusCode).arg(quoted(reason)));
    return failure(Kind::refused, QStringLiteral("HTTP %1").arg(statusCode));
}

WmPeerLinkFailure credentialsRefused(const zr_http::HttpHeaders& headers)
{
    const QByteArray result = zr_http::getHeaderValue(headers, Wm::AUTH_RESULT_HEADER_NAME);
    return failure(Kind::credentials, result.isEmpty() ? QStringLiteral("HTTP 401") : quoted(result));
}

WmPeerLinkFailure unproved(int statusCode, zr_http::ServerProof proof)
{
    QString what;
    switch (proof)
    {
        case zr_http::ServerProof::none: what = QStringLiteral("given without asking this server to log in"); break;
        case zr_http::ServerProof::missing: what = QStringLiteral("without Authentication-Info"); break;
        case zr_http::ServerProof::wrong: what = QStringLiteral("with an Authentication-Info that does not fit"); break;
        case zr_http::ServerProof::unbound:
            what = QStringLiteral("whose identity, status or time is not the one the peer proved");
            break;
        case zr_http::ServerProof::valid: break;
    }
    return failure(Kind::unproved, QStringLiteral("HTTP %1 %2").arg(statusCode).arg(what).trimmed());
}

WmPeerLinkFailure reflected(const QString& detail)
{
    return failure(Kind::reflected, detail);
}

WmPeerLinkFailure unreachable(int sysErrorCode, const QString& errorText)
{
    if (sysErrorCode == WmTlsError::certificateRejected)
        return failure(Kind::certificate, errorText);
    if (sysErrorCode == 0)
        return failure(Kind::unreachable, QStringLiteral("no answer"));
    // A TLS failure has a text of its own; a system error reads as the other reasons do.
    const bool ownText = wmIsTlsError(sysErrorCode) && !errorText.isEmpty();
    return failure(Kind::unreachable, ownText ? errorText : wmSystemErrorText(sysErrorCode).toLower());
}

} // namespace ec2
