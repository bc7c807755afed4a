// libFuzzer target for HTTP Digest: the parsers of the Authorization, WWW-Authenticate and
// Authentication-Info values, and the server's authentication of a request (with the proof
// it makes for an authenticated one). Input: the request target on the
// first line, the Authorization value after it. In the value, "@N" stands for a nonce the
// authenticator has just issued and "@R" for the right response of the credentials as
// written, so that the nonce-count and replay checks are reached as well as the refusals.
// The request is authenticated twice: the second is a replay.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     http_digest_fuzz -detect_leaks=0 CORPUS_DIR
#include "fuzz_support.h"

#include "common/http/http_digest.h"
#include "common/http/wm_digest_authenticator.h"
#include "common/identity/wm_app_info.h"

#include <memory>

namespace {

class Users: public WmAuthProvider
{
public:
    bool findUser(const QString& userName, WmAuthUserInfo* info) const override
    {
        if (userName != QLatin1String("admin") && userName != QLatin1String("disabled"))
            return false;
        info->userName = userName;
        info->digest = zr_http::digest::ha1(userName.toUtf8(), WmAppInfo::realm().toUtf8(), "secret");
        info->isAdmin = userName == QLatin1String("admin");
        info->isEnabled = info->isAdmin;
        return true;
    }
};

QByteArray issuedNonce(WmDigestAuthenticator* authenticator)
{
    zr_http::HttpHeaders headers;
    authenticator->addChallenge(Wm::Auth_NoCredentials, &headers);
    zr_http::DigestChallenge challenge;
    if (!zr_http::digest::parseChallenge(zr_http::getHeaderValue(headers, "WWW-Authenticate"), &challenge))
        __builtin_trap();   // our own challenge must read back
    return challenge.nonce;
}

// Fills "@R" with the response the credentials would need for the admin's password.
QByteArray withResponse(QByteArray value, const QByteArray& method)
{
    if (!value.contains("@R"))
        return value;
    zr_http::DigestCredentials credentials;
    if (!zr_http::digest::parseAuthorization(value, &credentials))
        return value;
    const QByteArray ha1 = zr_http::digest::ha1(credentials.userName, credentials.realm, "secret");
    const QByteArray response = credentials.qop.isEmpty()
        ? zr_http::digest::responseWithoutQop(ha1, credentials.nonce, method, credentials.uri)
        : zr_http::digest::response(ha1, credentials.nonce, credentials.nc, credentials.cnonce,
            credentials.qop, method, credentials.uri);
    return value.replace("@R", response);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8 * 1024)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    const int lineEnd = input.indexOf('\n');
    const QByteArray target = lineEnd < 0 ? QByteArray("/") : input.left(lineEnd);
    QByteArray value = lineEnd < 0 ? input : input.mid(lineEnd + 1);

    // Both parsers see the raw value, and what they read must write and read back.
    zr_http::DigestChallenge challenge;
    if (zr_http::digest::parseChallenge(value, &challenge))
        zr_http::digest::parseChallenge(zr_http::digest::buildChallenge(challenge), &challenge);
    zr_http::DigestCredentials credentials;
    if (zr_http::digest::parseAuthorization(value, &credentials))
        zr_http::digest::parseAuthorization(zr_http::digest::buildAuthorization(credentials), &credentials);
    zr_http::DigestAuthenticationInfo info;
    if (zr_http::digest::parseAuthenticationInfo(value, &info))
        zr_http::digest::parseAuthenticationInfo(zr_http::digest::buildAuthenticationInfo(info), &info);
    (void) zr_http::digest::offersQopAuth(value);

    WmDigestAuthenticator::Settings settings;
    settings.maxNonces = 16;
    WmDigestAuthenticator authenticator(std::make_shared<Users>(), settings);
    value.replace("@N", issuedNonce(&authenticator));

    zr_http::Request request;
    request.method = zr_http::Method::get;
    request.requestTarget = target;
    request.url = QUrl::fromEncoded(target);
    zr_http::insertHeader(&request.headers, "Authorization", withResponse(value, request.method));
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        WmAuthUserInfo user;
        QByteArray proof;
        const Wm::AuthResult result = authenticator.authenticate(request, &user, &proof);
        zr_http::HttpHeaders headers;
        if (result != Wm::Auth_OK)
            authenticator.addChallenge(result, &headers);
        else
            zr_http::digest::parseAuthenticationInfo(proof, &info);
    }
    return 0;
}
