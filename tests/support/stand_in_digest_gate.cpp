#include "stand_in_digest_gate.h"

#include "common/http/answer_proof.h"
#include "common/http/http_digest.h"
#include "common/identity/wm_app_info.h"

#include <QtCore/QHash>

#include <atomic>

namespace test {
namespace {

class GateUsers: public WmAuthProvider
{
public:
    bool findUser(const QString& userName, WmAuthUserInfo* info) const override
    {
        const auto it = digests.constFind(userName);
        if (it == digests.constEnd())
            return false;
        info->userName = userName;
        info->digest = *it;
        return true;
    }

    QHash<QString, QByteArray> digests;
};

zr_http::Request asRequest(const StandInRequest& in)
{
    zr_http::Request request;
    request.method = in.method;
    request.requestTarget = in.target;
    request.url = QUrl::fromEncoded(in.target);
    for (const auto& [name, value]: in.headers)
        zr_http::insertHeader(&request.headers, name, value);
    return request;
}

} // namespace

struct StandInDigestGate::Private
{
    // Declared before the authenticator, which is built from it: members are initialised in
    // declaration order.
    std::shared_ptr<GateUsers> users = std::make_shared<GateUsers>();
    WmDigestAuthenticator authenticator{users};
    std::atomic<int> challenges{0};
};

StandInDigestGate::StandInDigestGate(): d(new Private) {}

StandInDigestGate::~StandInDigestGate() = default;

void StandInDigestGate::addUser(const QString& name, const QString& password)
{
    // The table holds the HA1 hash of name, realm and password, not the password. Adding a name
    // again replaces its hash.
    d->users->digests.insert(name,
        zr_http::digest::ha1(name.toUtf8(), WmAppInfo::realm().toUtf8(), password.toUtf8()));
}

QString StandInDigestGate::authenticate(const StandInRequest& request, QByteArray* authenticationInfo,
    QByteArray* requestSecret)
{
    WmAuthUserInfo user;
    QByteArray proof;
    QByteArray secret;
    // On failure the caller's output arguments are left as they were, so only a non-empty name
    // says that they were filled.
    if (d->authenticator.authenticate(asRequest(request), &user, &proof, &secret) != Wm::Auth_OK)
        return QString();
    if (authenticationInfo)
        *authenticationInfo = proof;
    if (requestSecret)
        *requestSecret = secret;
    return user.userName;
}

QByteArray StandInDigestGate::challenge(Wm::AuthResult result)
{
    zr_http::HttpHeaders headers;
    d->authenticator.addChallenge(result, &headers);
    ++d->challenges;
    return StandInHttpServer::keptResponse(401, {}, {}, zr_http::serializeHeaders(headers));
}

QByteArray StandInDigestGate::answer(const StandInRequest& request, const Answer& answer)
{
    WmAuthUserInfo user;
    QByteArray proof;
    QByteArray secret;
    const Wm::AuthResult result = d->authenticator.authenticate(asRequest(request), &user, &proof, &secret);
    if (result != Wm::Auth_OK)
        return challenge(result);
    // The callback runs only for an authenticated user, and its response must exist first because
    // the proof covers its status and headers.
    return proved(answer(user.userName), proof, secret);
}

QByteArray StandInDigestGate::proved(const QByteArray& response, const QByteArray& authenticationInfo,
    const QByteArray& requestSecret)
{
    const int headEnd = response.indexOf("\r\n\r\n");
    const int statusLineEnd = response.indexOf("\r\n");
    if (headEnd < 0 || statusLineEnd < 0)
        return response;
    const QByteArray statusLine = response.left(statusLineEnd);
    // "HTTP/1.1 200 Status" gives 200; a status line without a second word gives 0.
    const int status = statusLine.split(' ').value(1).toInt();
    zr_http::HttpHeaders headers;
    // Takes the header lines between the status line and the blank line. For "HTTP/1.1 200
    // Status\r\nContent-Length: 2\r\n\r\nok" the ends are 19 and 38, so 17 bytes are read from
    // offset 21. Splitting at '\n' leaves a '\r' on inner lines, which trimmed() removes.
    for (const QByteArray& line: response.mid(statusLineEnd + 2, headEnd - statusLineEnd - 2).split('\n'))
    {
        const QByteArray trimmed = line.trimmed();
        const int colon = trimmed.indexOf(':');
        if (colon > 0)
            zr_http::insertHeader(&headers, trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed());
    }
    zr_http::answer_proof::apply(authenticationInfo, requestSecret, status, &headers);
    // Skipping 2 of the 4 bytes at headEnd keeps the CRLF of the blank line, which closes the
    // rebuilt head before the body.
    return statusLine + "\r\n" + zr_http::serializeHeaders(headers) + response.mid(headEnd + 2);
}

QByteArray StandInDigestGate::proofWithPassword(const zr_http::DigestCredentials& given, const QByteArray& password)
{
    zr_http::DigestAuthenticationInfo info;
    info.qop = "auth";
    info.nc = given.nc;
    info.cnonce = given.cnonce;
    // All inputs but the password come from the client's own credentials, so a wrong password is
    // the one thing that makes this proof differ from the expected one.
    info.rspauth = zr_http::digest::responseAuth(zr_http::digest::ha1(given.userName, given.realm, password),
        given.nonce, given.nc, given.cnonce, info.qop, given.uri);
    return zr_http::digest::buildAuthenticationInfo(info);
}

QByteArray StandInDigestGate::withHeaders(const QByteArray& response, const QByteArray& headerLines)
{
    const int statusLineEnd = response.indexOf("\r\n");
    if (statusLineEnd < 0)
        return response;
    // The inserted lines go in verbatim, so the last one must end in CRLF or it would run into the
    // next header.
    return response.left(statusLineEnd + 2) + headerLines + response.mid(statusLineEnd + 2);
}

int StandInDigestGate::challenges() const
{
    return d->challenges;
}

} // namespace test
