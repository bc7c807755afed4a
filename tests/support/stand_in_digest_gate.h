// StandInDigestGate: HTTP Digest for a stand-in server (StandInHttpServer) as a server of
// the system does it, with the real authenticator over the users the test gives: a request
// without valid credentials is answered 401 with a fresh challenge, and the stand-in's
// successful answer to an authenticated one gets the "Authentication-Info" and the answer
// proof that prove the stand-in and what it says to the client (a refusal gets neither). A
// stand-in that answers without them is what an impostor looks like.
//
// Threading: the stand-in's connection threads call it; users are added before.
#pragma once

#include "support/stand_in_http_server.h"

#include "common/http/http_digest.h"
#include "common/http/wm_digest_authenticator.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace test {

class StandInDigestGate
{
public:
    using Answer = std::function<QByteArray(const QString& user)>;

    StandInDigestGate();
    ~StandInDigestGate();

    // A user who logs in with the password (its digest over the realm of WmAppInfo).
    void addUser(const QString& name, const QString& password);

    // The user the request authenticated as, with the proof that its answers carry and the
    // request's secret; an empty name when it did not authenticate.
    QString authenticate(const StandInRequest& request, QByteArray* authenticationInfo = nullptr,
        QByteArray* requestSecret = nullptr);
    // A 401 with a fresh challenge ("stale" for Auth_StaleNonce); the connection stays
    // open for the answer to it.
    QByteArray challenge(Wm::AuthResult result = Wm::Auth_NoCredentials);
    // The 401 for a request that did not authenticate; else `answer` of the user, with the
    // proof added.
    QByteArray answer(const StandInRequest& request, const Answer& answer);

    // The Authentication-Info that a holder of the password makes for the credentials given:
    // an impostor's, when it guessed the password wrong.
    static QByteArray proofWithPassword(const zr_http::DigestCredentials& given, const QByteArray& password);

    // The response with the header lines ("Name: value\r\n" each) added after its status
    // line; a response without a whole status line comes back as it is.
    static QByteArray withHeaders(const QByteArray& response, const QByteArray& headerLines);
    // The response as a server sends it to the request those values come from: a 2xx with
    // "Authentication-Info" and the answer proof of its status and headers, anything else
    // without either. Its body (what follows the head) is kept as it is.
    static QByteArray proved(const QByteArray& response, const QByteArray& authenticationInfo,
        const QByteArray& requestSecret);

    int challenges() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace test
