// WmPeerLinkFailure: why an attempt to open a transaction connection to a peer ended
// without one, as the side that tried learns it: from the socket (unreachable), from the
// answer's status and identity headers, and from the reason a refusing server names in
// "X-Zr-Refusal-Reason" (the values in RefusalReason, written by the handshake processor).
// A successful answer is read only once it has proved the peer and what it says (the HTTP
// client's serverProof); otherwise the failure is `unproved` and says no more than the
// status. A refusal proves nothing (a server adds no proof to it): its reason is shown as
// the answer states it, and nothing else of it is taken, not even the id it names.
// The active-connections report and the bus's log lines show it; nothing in it is a
// secret (a system name, a status, an authentication result, an errno text).
//
// Value type and pure functions; any thread.
#pragma once

#include "common/http/async_http_client.h"
#include "common/http/http_types.h"

#include <QtCore/QString>

namespace ec2 {

// What a server writes in Wm::EC2_REFUSAL_REASON_HEADER_NAME ("X-Zr-Refusal-Reason").
namespace RefusalReason {
extern const char* const systemName;      // the handshake names another system
extern const char* const identity;        // the login may not connect as that peer
extern const char* const readOnly;        // this server's database is read-only
extern const char* const notAllowed;      // the peer is not in this server's allowed set
extern const char* const restartPending;  // this server waits for its restart
extern const char* const unavailable;     // this server takes no connection (no database)
extern const char* const connecting;      // a connection with that peer is being set up
extern const char* const connected;       // a connection with that peer exists
extern const char* const canceled;        // the peer gave the attempt up itself
// An HTTPS-only listener's 400 to a request in plain HTTP (written by the listener itself).
extern const char* const httpsOnly;
// What the request says does not fit its request proof (a 403 the listener writes itself),
// or it carries none (a peer of an older build).
extern const char* const requestUnproved;
// A time request that asks as the answering server itself (passed back to that server).
extern const char* const reflected;
} // namespace RefusalReason

struct WmPeerLinkFailure
{
    enum class Kind
    {
        none,
        // Not a failure: the link with that peer exists, or is being made, the other way.
        alreadyConnected,
        unreachable,        // no answer: connection refused, timed out, ...
        otherSystem,        // the peer belongs to another system name
        credentials,        // neither this server's key nor the administrator's login was taken
        notAllowed,         // the peer admits only other servers
        peerRestartPending, // the peer waits for its restart after a restore
        peerReadOnly,       // the peer's database is read-only
        protocolVersion,    // the peer speaks another protocol version
        notAPeer,           // something answers there, but no transaction server
        refused,            // another refusal; detail says what the peer answered
        restartPending,     // this server waits for its restart: it tries no peer
        readOnly,           // this server's database is read-only: it tries no peer
        // The answer does not prove that it comes from a holder of the credentials this
        // server sent (no valid "Authentication-Info"): nothing of it was taken.
        unproved,
        certificate,        // over https: the peer's certificate did not pass this server's check
        // The answer came from this server itself (its own id, or a challenge of its own
        // listener): whatever holds that address passes this server's requests back to it.
        reflected,
        httpsOnly,          // the peer serves HTTPS only: the URL must be https://
        // After the handshake, a part of the peer's stream (or the answer to a POST) that the
        // peer did not make: without the link's proof, or out of its place.
        tampered,
        // A request whose proof of what it says (its headers, target, body) does not fit, or
        // that carries none: changed on the way, or sent by a peer of an older build. Nothing
        // of it was taken.
        requestUnproved,
        // The refusing side of https: the caller's TLS handshake failed before any HTTP (it
        // refused this server's certificate, or sent another alert; a plain HTTP caller is
        // httpsOnly).
        tlsHandshake,
        // An established link ended because nothing of the peer's stream came for the
        // keep-alive timeout while the connection stayed open: something on the way holds
        // one direction back.
        stalled,
        // An established link ended because the peer did not read what was sent to it: more
        // waited for it than one stream may hold (WmTransactionTransport::maxQueuedBytes).
        notReading,
    };

    Kind kind = Kind::none;
    // One line that completes the reason: the peer's system name, the authentication
    // result, the socket error, the status.
    QString detail;

    bool isFailure() const { return kind != Kind::none && kind != Kind::alreadyConnected; }
    bool operator==(const WmPeerLinkFailure& other) const { return kind == other.kind && detail == other.detail; }
    bool operator!=(const WmPeerLinkFailure& other) const { return !(*this == other); }
};

// "unreachable", "otherSystem", ...; "" for none.
QString toString(WmPeerLinkFailure::Kind kind);
// A sentence for an operator: "refused: the peer belongs to another system (\"site2\")".
QString describe(const WmPeerLinkFailure& failure);

// What a handshake answer other than 401 and success means. `localSystemName` tells an
// older peer's refusal by system name (no reason header, its own name in
// "X-Zr-EC-SYSTEM-NAME"); `gaveUp` says the attempt asked the peer to cancel it.
WmPeerLinkFailure refusalOf(int statusCode, const zr_http::HttpHeaders& headers, const QString& localSystemName,
    bool gaveUp);
// A 401 to the last credentials tried.
WmPeerLinkFailure credentialsRefused(const zr_http::HttpHeaders& headers);
// A request that ended without an answer: the errno or WmTlsError value of the failure (0
// when unknown) and the client's text of it.
WmPeerLinkFailure unreachable(int sysErrorCode, const QString& errorText = QString());
// An answer of that status whose proof was not valid.
WmPeerLinkFailure unproved(int statusCode, zr_http::ServerProof proof);
// An answer that names this server, or a challenge its own listener issued.
WmPeerLinkFailure reflected(const QString& detail);

} // namespace ec2
