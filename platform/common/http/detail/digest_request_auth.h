// DigestRequestAuth: the client's side of one request's HTTP Digest login: the
// Authorization it sends, and the check of the server's proof of itself ("Authentication-
// Info", RFC 7616) in the answer to it. Owned by the request's HTTP client and guarded by
// its lock: not thread-safe.
#pragma once

#include "../async_http_client.h"
#include "../http_digest.h"

#include <QtCore/QByteArray>

namespace zr_http {

class DigestRequestAuth
{
public:
    // The Authorization header of a request for `target` by that challenge and nonce
    // count, from the user's HA1; empty without a nonce. With qop=auth it remembers what
    // proves the server to this request (a fresh cnonce each time).
    QByteArray authorize(const DigestChallenge& challenge, quint32 count, const QByteArray& user,
        const QByteArray& ha1, const QByteArray& method, const QByteArray& target);
    // Whether the answer's "Authentication-Info" is the one that only a holder of the
    // request's HA1 can make for this very request (its nonce, nc, cnonce and uri), and its
    // answer proof the one made for its status and headers (answer_proof.h).
    ServerProof proofOf(const Response& header) const;
    // The secret of the request last authorized with qop=auth; empty otherwise.
    QByteArray requestSecret() const { return m_requestSecret; }
    // A request sent without credentials: nothing to prove.
    void clear();

    // The first Digest challenge with MD5 among the response's WWW-Authenticate headers.
    static bool findChallenge(const Response& response, DigestChallenge* challenge);

private:
    QByteArray m_expectedRspauth;   // empty: sent without qop=auth credentials
    QByteArray m_sentNc;
    QByteArray m_sentCnonce;
    QByteArray m_requestSecret;
};

} // namespace zr_http
