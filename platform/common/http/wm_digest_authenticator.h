// WmDigestAuthenticator: the server side of HTTP Digest authentication (MD5, qop=auth,
// realm WmAppInfo::realm()). It hands out random nonces that expire, checks a request's
// Authorization against the provider's stored digest with a constant-time comparison,
// refuses a nonce count used before (by any attempt, a refused one too), and answers an expired or replayed nonce with a
// fresh challenge marked "stale=true" so that a client holding the right credentials
// retries by itself. An authenticated request's answer proves the server in turn: the
// "Authentication-Info" value made from the same user's HA1 and the request's nonce, nc,
// cnonce and uri (RFC 7616 mutual authentication), which a program that does not hold
// that HA1 cannot make; the request's secret (digest::requestSecret) keys the proof of what
// the answer says (answer_proof.h) and whatever the two sides derive from the exchange.
//
// Every nonce names its issuer, the server whose listener hands it out, in a tag only this
// process can make (HMAC under a key drawn at start): issuedBy() tells a client of the same
// server that a challenge comes from its own listener, which it must never answer (a
// program that reflects a server's requests back to that server's listener would otherwise
// borrow its proofs). One object serves every connection thread of a listener; all
// operations are thread-safe. It logs user names and addresses only.
#pragma once

#include "http_types.h"
#include "wm_auth_provider.h"
#include "wm_auth_session.h"

#include <memory>

namespace Wm {

// Travels in "X-Auth-Result" of a 401; the values never change.
enum AuthResult: int
{
    Auth_OK = 0,
    Auth_NoCredentials = 1,     // no Digest authorization at all
    Auth_Malformed = 2,         // unreadable, or not qop=auth with MD5
    Auth_WrongCredentials = 3,  // unknown user or wrong password; not told apart
    Auth_StaleNonce = 4,        // right credentials on an expired or replayed nonce
    Auth_WrongUri = 5,          // credentials made for another request target
    Auth_WrongRealm = 6,
    Auth_Forbidden = 7,         // right credentials of a user who may not log in
};

QString toString(AuthResult result);    // "Auth_OK", ...
bool fromString(const QString& text, AuthResult* result); // the names or decimal numbers

} // namespace Wm

namespace WmLexical {
QString serialized(Wm::AuthResult value);
bool deserialize(const QString& text, Wm::AuthResult* value);
} // namespace WmLexical

class WmDigestAuthenticator
{
public:
    struct Settings
    {
        int nonceLifetimeMs = 5 * 60 * 1000;
        int maxNonces = 100000;     // the oldest are dropped beyond this
    };

    explicit WmDigestAuthenticator(std::shared_ptr<WmAuthProvider> provider);
    WmDigestAuthenticator(std::shared_ptr<WmAuthProvider> provider, const Settings& settings);
    ~WmDigestAuthenticator();

    // Checks the request's Authorization header; on Auth_OK fills the user and, when given,
    // the "Authentication-Info" value that a successful answer to this request carries and
    // the request's secret (never logged).
    Wm::AuthResult authenticate(const zr_http::Request& request, WmAuthUserInfo* user,
        QByteArray* authenticationInfo = nullptr, QByteArray* requestSecret = nullptr);
    // Whether authenticate() refuses the request before it looks anyone up or touches a
    // nonce (no credentials, or ones that cannot be right for this realm and target):
    // such a refusal costs nothing, and asking does not use the request's credentials up.
    bool refusesWithoutLookup(const zr_http::Request& request) const;

    // Adds "WWW-Authenticate" with a new nonce ("stale=true" for Auth_StaleNonce) issued by
    // that server (null: by nobody in particular) and "X-Auth-Result" to the headers of a 401.
    void addChallenge(Wm::AuthResult result, zr_http::HttpHeaders* headers, const WmUuid& issuer = WmUuid());

    // Whether a listener of this process handed the nonce out for that server. Any thread.
    static bool issuedBy(const QByteArray& nonce, const WmUuid& server);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
