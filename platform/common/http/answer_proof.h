// The answer proof: what a successful answer to an authenticated request says, bound to the
// secret of that request (digest::requestSecret), so that a program that merely relays or
// reflects the exchange can neither make one nor move one to another answer. "Authentication-
// Info" proves only that the server holds the HA1 for this nonce, nc, cnonce and uri; the
// proof ("X-Zr-Answer-Proof", lower-case hex) covers, besides, the status and every header
// whose value a caller takes from an answer:
//
//     HMAC-SHA256(deriveKey(requestSecret, "answer-proof/1"),
//         "status:" STATUS "\n" then, for each name of boundAnswerHeaders() in its order and
//         each value of that name in the answer's order, lowercase(NAME) ":" VALUE "\n")
//
// A header that is absent contributes nothing, so one added or dropped on the way fails the
// proof as one changed does. Only answers that grant what was asked (2xx) carry it: a
// refusal proves nothing and carries neither it nor "Authentication-Info".
//
// Pure functions; any thread. Nothing here logs (the secrets are keys).
#pragma once

#include "http_types.h"

#include <QtCore/QByteArray>

#include <vector>

namespace zr_http::answer_proof {

// The headers the proof covers, in the proof's order: the answering server's identity
// ("X-guid", "X-runtime-guid", "X-system-identity-time", "X-Zr-EC-PROTO-VERSION",
// "X-Zr-EC-SYSTEM-NAME", "X-Zr-Peer-Guid"), its time ("ZR-TIME-SYNC-DATA") and how the body
// reads ("Content-Type", "Content-Encoding", "X-Zr-base64-encoding-required").
const std::vector<QByteArray>& boundAnswerHeaders();

// The proof's value for an answer with that status and those headers.
QByteArray make(const QByteArray& requestSecret, int statusCode, const HttpHeaders& headers);
// Whether the answer carries the proof made for it (constant-time comparison).
bool verify(const QByteArray& requestSecret, int statusCode, const HttpHeaders& headers);

// The server's side, once its answer's headers are final: a 2xx answer to an authenticated
// request gets "Authentication-Info" and the proof, anything else neither (a handler's own
// copies are taken out). `authenticationInfo` and `requestSecret` empty: the request did
// not authenticate, nothing is added.
void apply(const QByteArray& authenticationInfo, const QByteArray& requestSecret, int statusCode,
    HttpHeaders* headers);

} // namespace zr_http::answer_proof
