// HTTP Digest authentication (RFC 7616 with MD5 and qop=auth, compatible with RFC 2617)
// for both sides: parsing and writing the WWW-Authenticate, Authorization and
// Authentication-Info values, and the MD5 computations. Pure functions; any thread.
// Nothing here logs: the values hold secrets (responses, hashes).
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace zr_http {

struct DigestChallenge
{
    QByteArray realm;
    QByteArray nonce;
    QByteArray opaque;
    QByteArray algorithm;   // empty means MD5
    QByteArray qop;         // as offered, e.g. "auth" or "auth,auth-int"
    bool stale = false;
};

struct DigestCredentials
{
    QByteArray userName;
    QByteArray realm;
    QByteArray nonce;
    QByteArray uri;
    QByteArray response;
    QByteArray qop;
    QByteArray nc;
    QByteArray cnonce;
    QByteArray opaque;
    QByteArray algorithm;
};

// "Authentication-Info" of an answer: the server's proof that it knows the HA1 of the
// credentials the request was made with (mutual authentication).
struct DigestAuthenticationInfo
{
    QByteArray rspauth;
    QByteArray qop;
    QByteArray nc;
    QByteArray cnonce;
    QByteArray nextnonce;
};

namespace digest {

// "Digest realm=..., nonce=..." (scheme any case); false for another scheme or a value
// that does not parse.
bool parseChallenge(const QByteArray& value, DigestChallenge* challenge);
bool parseAuthorization(const QByteArray& value, DigestCredentials* credentials);

// "rspauth=..., qop=auth, nc=..., cnonce=..." (no scheme); false without an rspauth.
bool parseAuthenticationInfo(const QByteArray& value, DigestAuthenticationInfo* info);

QByteArray buildChallenge(const DigestChallenge& challenge);
QByteArray buildAuthorization(const DigestCredentials& credentials);
QByteArray buildAuthenticationInfo(const DigestAuthenticationInfo& info);

// Lower-case hex MD5 of "name:realm:password".
QByteArray ha1(const QByteArray& userName, const QByteArray& realm, const QByteArray& password);
// Lower-case hex response for qop=auth.
QByteArray response(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& nc,
    const QByteArray& cnonce, const QByteArray& qop, const QByteArray& method, const QByteArray& uri);

// rspauth of an answer to a request made with qop=auth: the response with an empty
// method, MD5(HA1:nonce:nc:cnonce:qop:MD5(":" uri)), over the request's own nonce, nc,
// cnonce and uri, so that it proves nothing for another request.
QByteArray responseAuth(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& nc,
    const QByteArray& cnonce, const QByteArray& qop, const QByteArray& uri);

// Response of a challenge without qop (RFC 2069).
QByteArray responseWithoutQop(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& method,
    const QByteArray& uri);

// A secret that only the client and the server of one authenticated request share, and only
// for that request: derived from the user's HA1 and the request's own nonce, nc, cnonce and
// uri (HMAC-SHA256, 32 bytes). Whoever merely sees or relays the exchange cannot make it.
// Keys for what the two sides then say to each other derive from it (deriveKey).
QByteArray requestSecret(const QByteArray& ha1, const QByteArray& nonce, const QByteArray& nc,
    const QByteArray& cnonce, const QByteArray& uri);
// HMAC-SHA256 of the label under the secret: one key per use, none usable for another.
QByteArray deriveKey(const QByteArray& secret, const QByteArray& label);

// Compares in time that depends only on the lengths.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// True when the comma-separated qop list offers "auth".
bool offersQopAuth(const QByteArray& qopList);

} // namespace digest
} // namespace zr_http
