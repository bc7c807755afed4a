/*
 * Fetches a Digest challenge with one bare request and computes the Authorization value that
 * answers it, leaving the count and cnonce to the caller.
 */
#include "hand_made_login.h"

#include "common/http/wm_http_client.h"

#include <gtest/gtest.h>

namespace test {

zr_http::DigestChallenge challengeFrom(const QUrl& url)
{
    WmHttpClient probe;
    EXPECT_TRUE(probe.doGet(url));
    EXPECT_EQ(401, probe.statusCode());
    zr_http::DigestChallenge challenge;
    EXPECT_TRUE(zr_http::digest::parseChallenge(
        zr_http::getHeaderValue(probe.response().headers, "WWW-Authenticate"), &challenge));
    // EXPECT checks don't stop the function, so a failed parse still returns this object and the
    // test goes on.
    return challenge;
}

QByteArray handMadeLogin(const zr_http::DigestChallenge& challenge, const QByteArray& user, const QByteArray& password,
    const QByteArray& method, const QByteArray& target, const QByteArray& nc, const QByteArray& cnonce)
{
    zr_http::DigestCredentials credentials;
    credentials.userName = user;
    credentials.realm = challenge.realm;
    credentials.nonce = challenge.nonce;
    credentials.uri = target;
    credentials.qop = "auth";
    credentials.nc = nc;
    credentials.cnonce = cnonce;
    // The hash takes the same nc, cnonce and qop as the fields above; were they to differ, the
    // server's own calculation wouldn't match.
    credentials.response = zr_http::digest::response(zr_http::digest::ha1(user, challenge.realm, password),
        challenge.nonce, nc, cnonce, "auth", method, target);
    return zr_http::digest::buildAuthorization(credentials);
}

} // namespace test
