// A Digest login made by hand, as a client of another make (or an older build of this one)
// makes it: its cnonce carries no mark of the request proof, and no proof follows it. For
// tests that send what such a client sends. Test threads only.
#pragma once

#include "common/http/http_digest.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

namespace test {

// The challenge a request without credentials to that URL gets (a failed expectation when
// it gets none).
zr_http::DigestChallenge challengeFrom(const QUrl& url);

// The Authorization value for one request of that method and target (as sent: path and
// query) by that challenge, with qop=auth, the count and the cnonce given.
QByteArray handMadeLogin(const zr_http::DigestChallenge& challenge, const QByteArray& user, const QByteArray& password,
    const QByteArray& method, const QByteArray& target, const QByteArray& nc = "00000001",
    const QByteArray& cnonce = "0a4f113b");

} // namespace test
