// HTTP Digest authentication end to end: the listener's challenges and checks, the
// clients answering challenges themselves, stale and replayed nonces, open paths, the
// session a handler sees, and log lines free of secrets.

#include "http_test_fixture.h"

#include "support/stand_in_digest_gate.h"
#include "support/stand_in_http_server.h"

#include "common/http/answer_proof.h"
#include "common/http/wm_http_client.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace {

using test::FunctionRestHandler;

// A server with three accounts, one handler that needs a login and one that does not.
// Authentication is off until a test calls enableAuth(). The helpers build Digest logins by hand
// on a raw socket, for cases a proper client would not produce, such as a repeated count or a
// foreign URI.
class HttpAuthTest: public test::HttpServerFixture
{
protected:
    void SetUp() override
    {
        createServer();
        users->addUser(QStringLiteral("admin"), QStringLiteral("admin-secret"), /*isAdmin*/ true);
        users->addUser(QStringLiteral("viewer"), QStringLiteral("viewer-secret"));
        // The password is right, so a refusal of this account comes from its disabled state.
        users->addUser(QStringLiteral("disabled"), QStringLiteral("disabled-secret"), false, /*isEnabled*/ false);
        pool.registerHandler(QStringLiteral("ec2/session"), new FunctionRestHandler(
            [](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
                WmRestConnectionProcessor* owner)
            {
                const WmAuthSession session = owner->authSession();
                // The session is written out as name, role and id, so a test can see from the body
                // whom the server took the caller for.
                result = session.userName.toUtf8() + '|' + (session.isAdmin ? "admin" : "user") + '|'
                    + session.userId.toByteArray();
                contentType = "text/plain";
                return 200;
            },
            [](const QString&, const WmRequestParamList&, const QByteArray& body, const QByteArray&,
                QByteArray& result, QByteArray&, WmRestConnectionProcessor*)
            {
                // Echoes the size of the body, which shows whether a repeated POST arrived whole.
                result = QByteArray::number(body.size());
                return 200;
            }));
        pool.registerHandler(QStringLiteral("ec2/open"), new FunctionRestHandler(
            [](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray&, WmRestConnectionProcessor*)
            {
                result = "open";
                return 200;
            }),
            WmRestProcessorPool::noAuthRequired);
    }

    // A GET with a hand-made Authorization on a raw connection; returns the answer.
    QByteArray rawGet(const std::shared_ptr<WmStreamSocket>& socket, const QByteArray& target,
        const QByteArray& authorization)
    {
        QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
        // Without an authorization the header is left out altogether, which is how the tests ask
        // for a first challenge.
        if (!authorization.isEmpty())
            request += "Authorization: " + authorization + "\r\n";
        request += "\r\n";
        EXPECT_TRUE(socket->sendAll(request));
        // The socket stays with the caller, so several requests can follow each other on one
        // connection.
        return test::readRawAnswer(socket);
    }

    static zr_http::HttpHeaders parseHead(const QByteArray& answer)
    {
        zr_http::HttpHeaders headers;
        // Splitting at the line feed leaves the carriage return on each line; trimming the value
        // removes it.
        const QList<QByteArray> lines = answer.left(answer.indexOf("\r\n\r\n")).split('\n');
        // Starts at 1 to pass over the status line.
        for (int i = 1; i < lines.size(); ++i)
        {
            // A line without a colon, or with an empty name before it, is skipped.
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                zr_http::insertHeader(&headers, lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed());
        }
        return headers;
    }

    // Expects a challenge to be there: an answer without a valid one fails the test at this point,
    // and the caller gets a challenge that may be empty.
    static zr_http::DigestChallenge challengeOf(const QByteArray& answer)
    {
        zr_http::DigestChallenge challenge;
        EXPECT_TRUE(zr_http::digest::parseChallenge(
            zr_http::getHeaderValue(parseHead(answer), "WWW-Authenticate"), &challenge)) << answer.toStdString();
        return challenge;
    }

    // Builds a login that is consistent in itself: the response is computed over the very uri,
    // realm and count it names. When the server refuses it, the reason is one of these values or
    // the password, not a broken hash.
    static QByteArray authorization(const zr_http::DigestChallenge& challenge, const QByteArray& user,
        const QByteArray& password, const QByteArray& uri, const QByteArray& nc, const QByteArray& realm = QByteArray())
    {
        zr_http::DigestCredentials credentials;
        credentials.userName = user;
        // The challenge's realm is used unless the caller names another, which then goes into the
        // hash as well.
        credentials.realm = realm.isEmpty() ? challenge.realm : realm;
        credentials.nonce = challenge.nonce;
        credentials.uri = uri;
        credentials.qop = "auth";
        credentials.nc = nc;
        // A fixed value, which lets a test recompute the server's proof for this request.
        credentials.cnonce = "0a4f113b";
        // The method is part of the hash, so these credentials fit GET requests and no others.
        credentials.response = zr_http::digest::response(zr_http::digest::ha1(user, credentials.realm, password),
            challenge.nonce, nc, credentials.cnonce, "auth", "GET", uri);
        return zr_http::digest::buildAuthorization(credentials);
    }
};

TEST_F(HttpAuthTest, CredentialsDecideTheAnswer)
{
    enableAuth();
    startServer();
    // An empty result stands for an answer without the X-Auth-Result header, as on success.
    struct Case { const char* user; const char* password; int status; const char* authResult; };
    const Case cases[] = {
        {"", "", 401, "Auth_NoCredentials"},
        {"viewer", "wrong", 401, "Auth_WrongCredentials"},
        {"nobody", "viewer-secret", 401, "Auth_WrongCredentials"},
        {"disabled", "disabled-secret", 401, "Auth_Forbidden"},
        {"viewer", "viewer-secret", 200, ""},
        {"admin", "admin-secret", 200, ""},
    };
    for (const auto& item: cases)
    {
        // A new client for each case, so no nonce or credentials carry over from the one before.
        WmHttpClient client;
        ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/session"), QString::fromUtf8(item.user),
            QString::fromUtf8(item.password)))) << item.user;
        EXPECT_EQ(item.status, client.statusCode()) << item.user;
        EXPECT_EQ(QByteArray(item.authResult), zr_http::getHeaderValue(client.response().headers, "X-Auth-Result"))
            << item.user;
        if (item.status == 401)
        {
            zr_http::DigestChallenge challenge;
            ASSERT_TRUE(zr_http::digest::parseChallenge(
                zr_http::getHeaderValue(client.response().headers, "WWW-Authenticate"), &challenge)) << item.user;
            EXPECT_EQ(QByteArray("trellis"), challenge.realm);
            EXPECT_EQ(QByteArray("auth"), challenge.qop);
            // The login was wrong, not the nonce. A stale mark would tell the client to try the
            // same password again with a new nonce.
            EXPECT_FALSE(challenge.stale);
        }
    }
}

// A refused peer learns who refused it: the listener's server id, else the module id.
TEST_F(HttpAuthTest, RefusalNamesTheServer)
{
    enableAuth();
    // The module object is shared by the whole process, so its id is kept here and put back at the
    // end for the tests that follow.
    const WmUuid savedModuleId = WmCommonModule::instance()->moduleGUID();
    const WmUuid moduleId = WmUuid::createUuid();
    WmCommonModule::instance()->setModuleGUID(moduleId);
    startServer();
    const auto serverGuidOf = [this](const char* password)
        {
            WmHttpClient client;
            EXPECT_TRUE(client.doGet(url(QStringLiteral("ec2/session"), QStringLiteral("viewer"),
                QString::fromUtf8(password))));
            return std::make_pair(client.statusCode(), zr_http::getHeaderValue(client.response().headers, "X-server-guid"));
        };
    EXPECT_EQ(std::make_pair(401, moduleId.toByteArray()), serverGuidOf("wrong"));
    // An accepted request gets no such header: the id is given on refusal.
    EXPECT_EQ(std::make_pair(200, QByteArray()), serverGuidOf("viewer-secret"));

    const WmUuid serverId = WmUuid::createUuid();
    listener->setServerGuid(serverId);
    // Both ids are set now, and the listener's own wins over the module's.
    EXPECT_EQ(std::make_pair(401, serverId.toByteArray()), serverGuidOf("wrong"));

    listener->setServerGuid(WmUuid());
    // With both ids null there is nothing to name, and the header is left out instead of carrying
    // a null id.
    WmCommonModule::instance()->setModuleGUID(WmUuid());
    EXPECT_EQ(std::make_pair(401, QByteArray()), serverGuidOf("wrong")) << "no id, no header";
    WmCommonModule::instance()->setModuleGUID(savedModuleId);
}

TEST_F(HttpAuthTest, ClientAnswersTheChallengeAndKeepsTheNonce)
{
    enableAuth();
    startServer();
    WmHttpClient client;
    client.setUserName(QStringLiteral("admin"));
    client.setUserPassword(QStringLiteral("admin-secret"));
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/session"))));
    ASSERT_EQ(200, client.statusCode());
    // The body is name, role and id; the brace is the first character of the id's text form.
    EXPECT_TRUE(client.body().startsWith("admin|admin|{"));
    // Kept for comparison: if a later request had been challenged anew, the cached nonce would
    // differ.
    const QByteArray nonce = client.asyncClient()->authCacheItem().challenge.nonce;
    EXPECT_FALSE(nonce.isEmpty());

    // The next requests authenticate at once with the same nonce: no new challenge.
    for (int i = 0; i < 3; ++i)
    {
        // POST after GET shows that the nonce is reused across methods, with the response computed
        // for each request.
        ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/session")), "application/octet-stream", QByteArray(100, 'x')));
        EXPECT_EQ(200, client.statusCode());
        EXPECT_EQ(QByteArray("100"), client.body());
    }
    EXPECT_EQ(nonce, client.asyncClient()->authCacheItem().challenge.nonce);

    // A POST whose body is too large to be read before the answer: the server answers
    // 401 and closes, the client resends on a new connection.
    WmHttpClient bulk;
    // A fresh client holds no nonce, so its first attempt is bound to be refused. The echoed size
    // shows that the second one sent all 300000 bytes again from the start.
    ASSERT_TRUE(bulk.doPost(url(QStringLiteral("ec2/session"), QStringLiteral("viewer"), QStringLiteral("viewer-secret")),
        "application/octet-stream", QByteArray(300000, 'y')));
    EXPECT_EQ(200, bulk.statusCode());
    EXPECT_EQ(QByteArray("300000"), bulk.body());
}

TEST_F(HttpAuthTest, ClientMayHoldTheStoredDigestInsteadOfThePassword)
{
    enableAuth();
    startServer();
    WmHttpClient client;
    client.setUserName(QStringLiteral("viewer"));
    // HA1 is a hash over user, realm and password, so the realm used here must be the one the
    // server names in its challenge.
    client.setUserPassword(QString::fromLatin1(zr_http::digest::ha1("viewer", "trellis", "viewer-secret")));
    // Tells the client that the password it was given is already the hash; hashed once more, it
    // would not match.
    client.setAuthType(zr_http::AuthType::authDigestWithPasswordHash);
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/session"))));
    EXPECT_EQ(200, client.statusCode());
}

TEST_F(HttpAuthTest, StaleAndReplayedNoncesGetAFreshChallenge)
{
    WmDigestAuthenticator::Settings settings;
    // Short enough for the 400 ms pauses below to outlast it, and long enough for the requests
    // before the first pause.
    settings.nonceLifetimeMs = 300;
    enableAuth(settings);
    startServer();
    // One connection serves the whole sequence, so the refusals must leave it open.
    auto socket = connectRaw();
    const QByteArray target = "/ec2/session";

    // Sent without credentials, just to obtain a nonce.
    const zr_http::DigestChallenge first = challengeOf(rawGet(socket, target, QByteArray()));
    QByteArray answer = rawGet(socket, target, authorization(first, "viewer", "viewer-secret", target, "00000001"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();

    // The same nonce count again: a replay.
    answer = rawGet(socket, target, authorization(first, "viewer", "viewer-secret", target, "00000001"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << answer.toStdString();
    // The password was right, so the server marks the nonce as stale and the client may repeat the
    // request without asking its user.
    EXPECT_TRUE(challengeOf(answer).stale);
    EXPECT_EQ(QByteArray("Auth_StaleNonce"), zr_http::getHeaderValue(parseHead(answer), "X-Auth-Result"));

    // Counts may arrive out of order, each once.
    answer = rawGet(socket, target, authorization(first, "viewer", "viewer-secret", target, "00000003"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    // Count 2 comes after 3 and is accepted: the server has to remember which counts were used,
    // since comparing with the highest would refuse it.
    answer = rawGet(socket, target, authorization(first, "viewer", "viewer-secret", target, "00000002"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();

    // Expired: stale only for the right credentials.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The nonce has expired and the password is wrong. The password decides: no stale mark, or a
    // client would go on trying a login that cannot succeed.
    answer = rawGet(socket, target, authorization(first, "viewer", "wrong", target, "00000004"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << answer.toStdString();
    EXPECT_FALSE(challengeOf(answer).stale);
    // Count 5, because 4 was spent by the attempt before; what remains wrong is the age of the
    // nonce.
    answer = rawGet(socket, target, authorization(first, "viewer", "viewer-secret", target, "00000005"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << answer.toStdString();
    const zr_http::DigestChallenge fresh = challengeOf(answer);
    EXPECT_TRUE(fresh.stale);
    EXPECT_NE(first.nonce, fresh.nonce);
    // Counts belong to a nonce, so with the fresh one they begin at 1 again.
    answer = rawGet(socket, target, authorization(fresh, "viewer", "viewer-secret", target, "00000001"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();

    // The client renews an expired nonce by itself.
    WmHttpClient client;
    client.setUserName(QStringLiteral("viewer"));
    client.setUserPassword(QStringLiteral("viewer-secret"));
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/session"))));
    EXPECT_EQ(200, client.statusCode());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The cached nonce is 400 ms old and past its lifetime. The client gets a stale challenge,
    // answers it and shows its caller just the final 200.
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/session"))));
    EXPECT_EQ(200, client.statusCode());
}

// A count is spent by every attempt: once refused, the same count with the right password
// is a replay too.
TEST_F(HttpAuthTest, ARefusedAttemptSpendsItsNonceCount)
{
    enableAuth();
    startServer();
    auto socket = connectRaw();
    const QByteArray target = "/ec2/session";
    const zr_http::DigestChallenge challenge = challengeOf(rawGet(socket, target, QByteArray()));
    // A null result means the attempt is accepted. The order matters, since all four share one
    // nonce: the first spends count 1, so the right password fails with it and passes with count
    // 2. The last repeats count 2 with a wrong password and is told about the password, not about
    // the replay.
    const struct { const char* password; const char* nc; const char* result; } attempts[] = {
        {"wrong", "00000001", "Auth_WrongCredentials"},
        {"viewer-secret", "00000001", "Auth_StaleNonce"},
        {"viewer-secret", "00000002", nullptr},
        {"wrong", "00000002", "Auth_WrongCredentials"},
    };
    for (const auto& attempt: attempts)
    {
        const QByteArray answer = rawGet(socket, target,
            authorization(challenge, "viewer", attempt.password, target, attempt.nc));
        if (!attempt.result)
        {
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << attempt.nc << ": " << answer.toStdString();
            continue;
        }
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << attempt.nc << ": " << answer.toStdString();
        EXPECT_EQ(QByteArray(attempt.result), zr_http::getHeaderValue(parseHead(answer), "X-Auth-Result"))
            << attempt.nc;
    }
}

TEST_F(HttpAuthTest, CredentialsMadeForAnotherTargetOrRealmAreRefused)
{
    enableAuth();
    startServer();
    auto socket = connectRaw();
    const zr_http::DigestChallenge challenge = challengeOf(rawGet(socket, "/ec2/session", QByteArray()));
    // The target is what the request line asks for, the uri is what the credentials were made for;
    // an empty realm stands for the server's own.
    struct Case { const char* target; const char* uri; const char* realm; const char* result; };
    const Case cases[] = {
        {"/ec2/session", "/ec2/other", "", "Auth_WrongUri"},
        {"/ec2/session", "/ec2/session", "elsewhere", "Auth_WrongRealm"},
        {"/ec2/session?a=1", "/ec2/session?a=2", "", "Auth_WrongUri"},
        // The same text once decoded, but one item where the login named two.
        {"/ec2/session?a=1%26b=2", "/ec2/session?a=1&b=2", "", "Auth_WrongUri"},
    };
    // Each case takes the next count as eight hex digits, "00000001" and so on, so none is refused
    // as a replay.
    int nc = 0;
    for (const auto& item: cases)
    {
        const QByteArray answer = rawGet(socket, item.target, authorization(challenge, "viewer", "viewer-secret",
            item.uri, QByteArray::number(++nc, 16).rightJustified(8, '0'), item.realm));
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << item.result;
        EXPECT_EQ(QByteArray(item.result), zr_http::getHeaderValue(parseHead(answer), "X-Auth-Result"));
    }
    // The realm, uri and response are missing, which must be reported as malformed and not as a
    // wrong password.
    const QByteArray malformed = rawGet(socket, "/ec2/session", "Digest username=\"viewer\", nonce=\"x\"");
    EXPECT_EQ(QByteArray("Auth_Malformed"), zr_http::getHeaderValue(parseHead(malformed), "X-Auth-Result"));
}

// Every answer to an authenticated request proves the server for that request: an
// rspauth over the user's HA1 and the request's own nonce, nc, cnonce and uri. Answers
// to requests that did not authenticate prove nothing.
TEST_F(HttpAuthTest, AnswersToAnAuthenticatedRequestProveTheServer)
{
    enableAuth();
    startServer();
    auto socket = connectRaw();
    const QByteArray target = "/ec2/session";
    const QByteArray refused = rawGet(socket, target, QByteArray());
    EXPECT_FALSE(zr_http::hasHeader(parseHead(refused), "Authentication-Info"));
    const zr_http::DigestChallenge challenge = challengeOf(refused);

    // A successful answer proves the server and what it says (status and bound headers,
    // under the request's own secret); a refusal of an authenticated request proves nothing.
    struct Case { const char* target; const char* status; bool proved; };
    // The second target passes authentication and then finds no handler, so its 404 shows that a
    // login alone does not bring a proof.
    const Case cases[] = {{"/ec2/session", "HTTP/1.1 200", true}, {"/ec2/unknown", "HTTP/1.1 404", false}};
    int nc = 0;
    // The realm is written out because HA1 has to be the value the server holds for this user.
    const QByteArray ha1 = zr_http::digest::ha1("viewer", "trellis", "viewer-secret");
    for (const Case& item: cases)
    {
        SCOPED_TRACE(item.target);
        const QByteArray count = QByteArray::number(++nc, 16).rightJustified(8, '0');
        const QByteArray answer = rawGet(socket, item.target,
            authorization(challenge, "viewer", "viewer-secret", item.target, count));
        ASSERT_TRUE(answer.startsWith(item.status)) << answer.toStdString();
        const zr_http::HttpHeaders headers = parseHead(answer);
        if (!item.proved)
        {
            EXPECT_FALSE(zr_http::hasHeader(headers, "Authentication-Info")) << answer.toStdString();
            EXPECT_FALSE(zr_http::hasHeader(headers, "X-Zr-Answer-Proof")) << answer.toStdString();
            continue;
        }
        zr_http::DigestAuthenticationInfo info;
        ASSERT_TRUE(zr_http::digest::parseAuthenticationInfo(
            zr_http::getHeaderValue(headers, "Authentication-Info"), &info)) << answer.toStdString();
        // Recomputed from what this request sent. The fixed cnonce is the one authorization()
        // uses, so a proof made for another request would not match.
        EXPECT_EQ(zr_http::digest::responseAuth(ha1, challenge.nonce, count, "0a4f113b", "auth", item.target),
            info.rspauth);
        EXPECT_EQ(QByteArray("auth"), info.qop);
        EXPECT_EQ(count, info.nc);
        EXPECT_EQ(QByteArray("0a4f113b"), info.cnonce);
        // Both sides can derive this secret from HA1 and the values of the request, so it need not
        // travel with the answer.
        const QByteArray secret = zr_http::digest::requestSecret(ha1, challenge.nonce, count, "0a4f113b", item.target);
        EXPECT_TRUE(zr_http::answer_proof::verify(secret, 200, headers)) << answer.toStdString();
        // The same headers under another status must fail, or a proof could be moved to a
        // different outcome.
        EXPECT_FALSE(zr_http::answer_proof::verify(secret, 204, headers)) << "the status is bound";
        zr_http::HttpHeaders changed = headers;
        // The handler sent text/plain, so this alters the value of a header that the proof covers.
        zr_http::insertOrReplaceHeader(&changed, "Content-Type", "application/json");
        EXPECT_FALSE(zr_http::answer_proof::verify(secret, 200, changed)) << "a bound header is bound";
        zr_http::HttpHeaders added = headers;
        // The answer did not carry this header when its proof was made. Its absence is covered as
        // well, so adding it later must be noticed.
        zr_http::insertHeader(&added, "X-guid", WmUuid::createUuid().toByteArray());
        EXPECT_FALSE(zr_http::answer_proof::verify(secret, 200, added)) << "an added bound header breaks it";
    }
    // A wrong password: 401 without a proof.
    const QByteArray wrong = rawGet(socket, target, authorization(challenge, "viewer", "wrong", target, "00000009"));
    EXPECT_TRUE(wrong.startsWith("HTTP/1.1 401")) << wrong.toStdString();
    EXPECT_FALSE(zr_http::hasHeader(parseHead(wrong), "Authentication-Info"));

    // The client checks it, on the answer to its challenge and on the next ones, a change too.
    WmHttpClient client;
    client.setUserName(QStringLiteral("admin"));
    client.setUserPassword(QStringLiteral("admin-secret"));
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/session"))));
    EXPECT_EQ(zr_http::ServerProof::valid, client.asyncClient()->serverProof());
    // This request logs in with the cached nonce and no challenge, and its answer needs a valid
    // proof of its own.
    ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/session")), "application/octet-stream", "x"));
    EXPECT_EQ(200, client.statusCode());
    EXPECT_EQ(zr_http::ServerProof::valid, client.asyncClient()->serverProof());
    // An open path checks no credentials and so proves nothing for those the client sent.
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/open"))));
    EXPECT_EQ(200, client.statusCode());
    // The client did send credentials, so it expected a proof and reports it as missing. Without
    // credentials the state would be none, as in the last check of HttpClientProof.
    EXPECT_EQ(zr_http::ServerProof::missing, client.asyncClient()->serverProof());
}

// The client tells an impostor (a stand-in that does not hold the user's HA1) from the
// server: a proof that is missing, made with another password, or recorded from the
// server's answer to another request (the same nonce and count, another cnonce) is no
// proof.
TEST(HttpClientProof, OnlyTheHolderOfTheCredentialsProvesItself)
{
    const QString user = QStringLiteral("viewer");
    const QString password = QStringLiteral("viewer-secret");
    // Plays the genuine server: it knows the user and its answers carry proofs the client accepts.
    test::StandInDigestGate gate;
    gate.addUser(user, password);
    test::StandInHttpServer server([&](const test::StandInRequest& request)
        { return gate.answer(request, [](const QString&) { return test::StandInHttpServer::keptResponse(200, "ok"); }); });
    // Returns the client's verdict together with the nonce and the Authentication-Info line of the
    // exchange, which the impostors below reuse.
    const auto get = [&](const QUrl& at)
        {
            // A new client for each call holds no nonce, so each exchange begins with a challenge.
            WmHttpClient client;
            client.setUserName(user);
            client.setUserPassword(password);
            EXPECT_TRUE(client.doGet(at));
            // Expected of the impostors too: the client passes the answer on whatever the proof is
            // worth, so a caller that cares about the server has to look at serverProof().
            EXPECT_EQ(200, client.statusCode());
            return std::make_pair(client.asyncClient()->serverProof(),
                std::make_pair(client.asyncClient()->authCacheItem().challenge.nonce,
                    zr_http::getHeaderValue(client.response().headers, "Authentication-Info")));
        };
    const auto genuine = get(server.url());
    ASSERT_EQ(zr_http::ServerProof::valid, genuine.first);
    const QByteArray recordedNonce = genuine.second.first;
    const QByteArray recorded = genuine.second.second;

    // The impostor challenges with the recorded nonce, then answers as `proof` says.
    using Lines = std::function<QByteArray(const zr_http::DigestCredentials&)>;
    const auto impostor = [&](const Lines& proof, const Lines& extraLines)
        {
            // The two callbacks are captured by value, since the returned lambda lives on after
            // this call's parameters are gone; the rest refers to locals of the test.
            return [&, proof, extraLines](const test::StandInRequest& request)
                {
                    zr_http::DigestCredentials given;
                    // Parsing fails on the first request, which has no credentials, and that is
                    // what leads to the challenge.
                    if (!zr_http::digest::parseAuthorization(request.header("authorization"), &given))
                    {
                        zr_http::DigestChallenge challenge;
                        // The same realm as the real server's, so the client derives the same HA1
                        // and the recorded proof differs in as little as possible.
                        challenge.realm = "trellis";
                        challenge.nonce = recordedNonce;
                        challenge.qop = "auth";
                        return test::StandInHttpServer::keptResponse(401, {}, {},
                            "WWW-Authenticate: " + zr_http::digest::buildChallenge(challenge) + "\r\n");
                    }
                    const QByteArray info = proof(given);
                    // An empty proof leaves the header out, and a null extraLines adds none.
                    return test::StandInHttpServer::keptResponse(200, "ok", {},
                        (info.isEmpty() ? QByteArray() : "Authentication-Info: " + info + "\r\n")
                            + (extraLines ? extraLines(given) : QByteArray()));
                };
        };
    const auto withCnonce = [](QByteArray info, const QByteArray& cnonce)
        {
            zr_http::DigestAuthenticationInfo parsed;
            zr_http::digest::parseAuthenticationInfo(info, &parsed);
            // The header now names the cnonce of this request, but the rspauth beside it was
            // computed over the old one. The client has to recompute the hash and not just compare
            // the fields.
            parsed.cnonce = cnonce;
            return zr_http::digest::buildAuthenticationInfo(parsed);
        };
    // The right Authentication-Info, as a program that relays the exchange to the server
    // gets it, with an answer proof made for another answer, or none.
    const Lines rightInfo = [&](const zr_http::DigestCredentials& given)
        { return test::StandInDigestGate::proofWithPassword(given, password.toUtf8()); };
    const Lines proofOfA204 = [&](const zr_http::DigestCredentials& given) -> QByteArray
        {
            // The right secret for this very request, so the proof is faulty in one point: it
            // speaks of a 204 without headers, while the answer is a 200.
            const QByteArray secret = zr_http::digest::requestSecret(
                zr_http::digest::ha1(given.userName, given.realm, password.toUtf8()), given.nonce, given.nc,
                given.cnonce, given.uri);
            return "X-Zr-Answer-Proof: " + zr_http::answer_proof::make(secret, 204, {}) + "\r\n";
        };
    struct Case
    {
        const char* name;
        Lines proof;
        // Wrong means that rspauth does not match. Unbound means that it does, but nothing valid
        // ties it to the status and headers of this answer.
        zr_http::ServerProof expected;
        // Null by default, so the cases that do not give it send no answer proof.
        Lines extraLines = nullptr;
    };
    const Case cases[] = {
        {"no proof", [](const zr_http::DigestCredentials&) { return QByteArray(); }, zr_http::ServerProof::missing},
        {"made with another password",
            [](const zr_http::DigestCredentials& given) { return test::StandInDigestGate::proofWithPassword(given, "guess"); },
            zr_http::ServerProof::wrong},
        {"replayed", [&](const zr_http::DigestCredentials&) { return recorded; }, zr_http::ServerProof::wrong},
        {"replayed with this request's cnonce",
            [&](const zr_http::DigestCredentials& given) { return withCnonce(recorded, given.cnonce); },
            zr_http::ServerProof::wrong},
        {"made up", [](const zr_http::DigestCredentials&) { return QByteArray("rspauth=\"0\""); },
            zr_http::ServerProof::wrong},
        {"the right one without the answer proof", rightInfo, zr_http::ServerProof::unbound},
        {"the right one with the answer proof of another answer", rightInfo, zr_http::ServerProof::unbound,
            proofOfA204},
    };
    for (const Case& item: cases)
    {
        SCOPED_TRACE(item.name);
        test::StandInHttpServer fake(impostor(item.proof, item.extraLines));
        EXPECT_EQ(item.expected, get(fake.url()).first);
    }
    // Answered at once, without asking for credentials: nothing to prove with.
    test::StandInHttpServer open([](const test::StandInRequest&) { return test::StandInHttpServer::response(200, "ok"); });
    // No credentials were asked for or sent, which is a different state from a proof that was
    // expected and is missing.
    EXPECT_EQ(zr_http::ServerProof::none, get(open.url()).first);
}

class OpenProcessor: public WmTCPConnectionProcessor
{
public:
    using WmTCPConnectionProcessor::WmTCPConnectionProcessor;
    // Serves requests until reading fails or the connection is not to be kept, and says in the
    // body whether the session is a user's.
    void run() override
    {
        while (readRequest())
        {
            sendResponse(200, "text/plain", authSession().isAuthenticated() ? "user" : "anonymous");
            if (!isKeepAlive())
                break;
        }
    }
};

TEST_F(HttpAuthTest, OnlyRegistrationOpensAPath)
{
    enableAuth();
    // The same class is registered twice and differs in the mode alone, so the 200 and the 401
    // below come from the registration.
    listener->addHandler<OpenProcessor>("HTTP", QStringLiteral("test/open"), WmUniversalTcpListener::AuthMode::notRequired);
    listener->addHandler<OpenProcessor>("HTTP", QStringLiteral("test/closed"));
    startServer();
    struct Case { const char* path; int status; };
    // The client gives no credentials. The unknown path answers 401, not the 404 a logged-in user
    // gets, so a stranger cannot find out which paths exist.
    const Case cases[] = {{"ec2/open", 200}, {"test/open", 200}, {"test/closed", 401}, {"ec2/session", 401},
        {"ec2/unknown", 401}};
    for (const auto& item: cases)
    {
        WmHttpClient client;
        ASSERT_TRUE(client.doGet(url(QString::fromLatin1(item.path)))) << item.path;
        EXPECT_EQ(item.status, client.statusCode()) << item.path;
    }
}

TEST_F(HttpAuthTest, LogLinesHoldNoSecrets)
{
    enableAuth();
    startServer();
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("log.txt"));
    // Level and output belong to the whole process, so the level is kept here and put back after
    // the requests.
    const int previousLevel = WmLog::level(WmLog::MainChannel);
    ASSERT_TRUE(WmLog::setOutputFile(logPath));
    // The most talkative level, because a secret might appear in detail lines that a normal level
    // leaves out.
    WmLog::setLevel(WmLog::MainChannel, WmLog::Verbose);

    // Holds the nonce of the accepted login, not the whole Authorization header.
    QByteArray sentAuthorization;
    {
        // The block ends both clients before the log is read. The first one brings two secrets,
        // one in the query and one as a password, and its refusal is what gets logged.
        WmHttpClient wrong;
        wrong.doGet(url(QStringLiteral("ec2/session?digest=query-secret"), QStringLiteral("viewer"),
            QStringLiteral("typed-wrong-password")));
        WmHttpClient right;
        right.doGet(url(QStringLiteral("ec2/session"), QStringLiteral("viewer"), QStringLiteral("viewer-secret")));
        EXPECT_EQ(200, right.statusCode());
        sentAuthorization = right.asyncClient()->authCacheItem().challenge.nonce;
    }

    // Put back before the checks on the file, because a failed ASSERT there leaves the test at
    // once.
    WmLog::setLevel(WmLog::MainChannel, previousLevel);
    WmLog::setOutputFile(QString());
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    // Shows that the refusal did reach the log; with an empty file the checks for secrets below
    // would pass and prove nothing.
    EXPECT_TRUE(log.contains("not authorized")) << log.toStdString();
    // HA1 is on the list because it serves as well as the password: a client can log in with it
    // alone.
    for (const QByteArray& secret: {QByteArray("typed-wrong-password"), QByteArray("viewer-secret"),
        QByteArray("query-secret"), zr_http::digest::ha1("viewer", "trellis", "viewer-secret"), sentAuthorization})
    {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
    }
}

} // namespace
