// The request proof: what an authenticated request says, bound to the secret of that request
// (digest::requestSecret), so that a program that relays the request cannot change on the way
// what the answering server takes from it. Digest qop=auth covers the method, the uri and the
// nonce counts, not the headers nor the body; the proof ("X-Zr-Request-Proof", lower-case hex)
// covers them:
//
//     HMAC-SHA256(deriveKey(requestSecret, "request-proof/1"),
//         "method:" METHOD "\n" "target:" TARGET "\n" then, for each name of
//         boundRequestHeaders() in its order and each value of that name in the request's
//         order, lowercase(NAME) ":" VALUE "\n", then "body:" lower-hex SHA-256(BODY) "\n")
//
// TARGET is the request target exactly as sent (path and query, so every query item); BODY
// the body as sent, after any transfer coding is undone (empty for a GET). A header that is
// absent contributes nothing, so one added or dropped on the way fails the proof as one
// changed does.
//
// A client of this build marks the cnonce of every Digest login with kCnoncePrefix, which
// the Digest response covers: a request so marked promises its proof, and one that comes
// without it had it taken off on the way. An unmarked request without a proof is an older
// build's: the caller decides what of it may still be taken (RequestProof::missing).
//
// Pure functions; any thread. Nothing here logs (the secrets are keys).
#pragma once

#include "http_types.h"

#include <QtCore/QByteArray>

#include <vector>

namespace zr_http {

// What an authenticated request proves about what it says.
enum class RequestProof
{
    none,       // the request did not log in (no secret to check against)
    missing,    // no proof, and its login does not promise one: an older build's request
    wrong,      // a proof that does not fit, two of them, or none where the login promised one
    valid,      // the request says what its sender said
};

namespace request_proof {

// Begins the cnonce of a login that sends the proof ("rp1-" and 32 lower-case hex digits).
extern const QByteArray kCnoncePrefix;
// What a server writes in "X-Zr-Refusal-Reason" of the 403 to a request whose proof is wrong.
extern const QByteArray kRefusalReason; // "requestUnproved"

// The headers the proof covers, in the proof's order: what an answering server takes from a
// request beyond its login: "X-Zr-EC-SYSTEM-NAME", "X-Zr-Connection-Guid",
// "X-Zr-Connection-Direction", "X-Zr-base64-encoding-required", "Accept-Encoding",
// "Content-Type", "X-Zr-Peer-Guid", "ZR-TIME-SYNC-DATA", "ZR-TIME-SYNC-ECHO".
const std::vector<QByteArray>& boundRequestHeaders();

// The proof's value for a request with that method, target, headers and body.
QByteArray make(const QByteArray& requestSecret, const QByteArray& method, const QByteArray& target,
    const HttpHeaders& headers, const QByteArray& body);

// The server's verdict on a request that authenticated with `requestSecret` (empty: none)
// (constant-time comparison).
RequestProof check(const QByteArray& requestSecret, const Request& request);

} // namespace request_proof
} // namespace zr_http
