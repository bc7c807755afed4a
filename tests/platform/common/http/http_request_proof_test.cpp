// The request proof: what an authenticated request says (target, the headers a server takes,
// body) bound to the request's secret. Each bound value changed on the way fails it, values
// it does not bind do not; a login of this build without its proof was stripped of it; the
// listener refuses a request whose proof fails before any handler runs, and tells a handler
// whether the request it serves proved what it says.
#include "http_test_fixture.h"

#include "support/hand_made_login.h"

#include "common/api/wm_protocol_constants.h"
#include "common/http/request_proof.h"
#include "common/http/wm_http_client.h"

#include <atomic>

namespace {

using zr_http::RequestProof;
namespace request_proof = zr_http::request_proof;

// A fixed 32-byte key that the first two tests hand to make and check directly, with no login
// behind it. The listener tests derive theirs from a login instead.
const QByteArray kSecret = QByteArray(32, '\x5a');

// The starting point for the edits below: it has no proof yet, and its cnonce lacks kCnoncePrefix,
// so checked as it stands it counts as missing, not wrong. User-Agent is there as a header the
// proof leaves out, so that changing it can be shown to be harmless.
zr_http::Request sampleRequest()
{
    zr_http::Request request;
    request.method = "POST";
    request.requestTarget = "/ec2/events/ConnectingStage2?guid=%7Bb%7D&runtime-guid=%7Br%7D&system-identity-time=5";
    // Parsed from the raw target so that the two agree; whoever changes one has to change the
    // other, as setTarget does.
    request.url = QUrl::fromEncoded(request.requestTarget);
    request.body = "{\"name\":\"camera\"}";
    zr_http::insertHeader(&request.headers, "Authorization", "Digest username=\"b\", cnonce=\"0a4f113b\"");
    zr_http::insertHeader(&request.headers, Wm::EC2_SYSTEM_NAME_HEADER_NAME, "site1");
    zr_http::insertHeader(&request.headers, Wm::EC2_CONNECTION_GUID_HEADER_NAME, "{c}");
    zr_http::insertHeader(&request.headers, Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME, "incoming");
    zr_http::insertHeader(&request.headers, Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME, "true");
    zr_http::insertHeader(&request.headers, "Content-Type", "application/json");
    zr_http::insertHeader(&request.headers, Wm::TIME_SYNC_ECHO_HEADER_NAME, "100_1800000000000_7_4");
    zr_http::insertHeader(&request.headers, "User-Agent", "trellis");
    return request;
}

// Call it after the last change to a bound value, since a later one makes check return wrong. The
// proof is computed before its header goes in, and replacing rather than adding keeps a single
// proof on the request: a second one fails the check.
void prove(zr_http::Request* request)
{
    zr_http::insertOrReplaceHeader(&request->headers, Wm::REQUEST_PROOF_HEADER_NAME, request_proof::make(kSecret,
        request->method, request->requestTarget, request->headers, request->body));
}

TEST(RequestProof, EachBoundValueChangedOnTheWayFailsIt)
{
    zr_http::Request proved = sampleRequest();
    prove(&proved);
    // The unchanged request has to pass first, otherwise the wrong verdicts below would show
    // nothing about the edits.
    ASSERT_EQ(RequestProof::valid, request_proof::check(kSecret, proved));
    EXPECT_EQ(RequestProof::wrong, request_proof::check(QByteArray(32, 'x'), proved)) << "another login's secret";

    using Edit = std::function<void(zr_http::Request*)>;
    // The edit is applied to a copy of the proved request, and the text names the row when its
    // verdict differs.
    struct Case { const char* change; Edit edit; RequestProof verdict; };
    // Replaces the value a request already has. The returned function copies name and value, as it
    // runs after the parameters of this call are gone.
    const auto setHeader = [](const QByteArray& name, const QByteArray& value)
        { return [=](zr_http::Request* r) { zr_http::insertOrReplaceHeader(&r->headers, name, value); }; };
    // Adds a line next to one of the same name instead of replacing it; the rows with a second
    // echo, a second proof and the system name in other letters depend on that.
    const auto addHeader = [](const QByteArray& name, const QByteArray& value)
        { return [=](zr_http::Request* r) { zr_http::insertHeader(&r->headers, name, value); }; };
    const auto dropHeader = [](const QByteArray& name)
        { return [=](zr_http::Request* r) { zr_http::removeHeader(&r->headers, name); }; };
    // Sets the raw target and the parsed URL together, so a row fails for its changed target and
    // not because the two disagree.
    const auto setTarget = [](const QByteArray& target)
        { return [=](zr_http::Request* r) { r->requestTarget = target; r->url = QUrl::fromEncoded(target); }; };
    // Headers the sample lacks, such as Accept-Encoding or the peer id, are added here too: their
    // absence is bound just as a value is. In the row with two items joined, %26 decodes to &, so
    // runtime-guid becomes "{r}&system-identity-time=5" and three items become two.
    const Case cases[] = {
        {"the system name", setHeader(Wm::EC2_SYSTEM_NAME_HEADER_NAME, "site2"), RequestProof::wrong},
        {"the system name dropped", dropHeader(Wm::EC2_SYSTEM_NAME_HEADER_NAME), RequestProof::wrong},
        {"the connection guid", setHeader(Wm::EC2_CONNECTION_GUID_HEADER_NAME, "{d}"), RequestProof::wrong},
        {"the direction", setHeader(Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME, "bidirectional"), RequestProof::wrong},
        {"the base64 flag dropped", dropHeader(Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME), RequestProof::wrong},
        {"an accepted encoding added", addHeader("Accept-Encoding", "gzip;q=1, identity;q=0"), RequestProof::wrong},
        {"the content type", setHeader("Content-Type", "application/ubjson"), RequestProof::wrong},
        {"a peer id added", addHeader(Wm::PEER_GUID_HEADER_NAME, "{a}"), RequestProof::wrong},
        {"a time added", addHeader(Wm::TIME_SYNC_DATA_HEADER_NAME, "0_1802592000000_7"), RequestProof::wrong},
        {"the echo", setHeader(Wm::TIME_SYNC_ECHO_HEADER_NAME, "100_1802592000000_7_4"), RequestProof::wrong},
        {"a second echo", addHeader(Wm::TIME_SYNC_ECHO_HEADER_NAME, "100_1802592000000_7_4"), RequestProof::wrong},
        {"a bound name in other letters", addHeader("x-zr-ec-system-name", "site2"), RequestProof::wrong},
        {"a query item", setTarget("/ec2/events/ConnectingStage2?guid=%7Ba%7D&runtime-guid=%7Br%7D"
            "&system-identity-time=5"), RequestProof::wrong},
        {"an item added", setTarget(proved.requestTarget + "&isClient"), RequestProof::wrong},
        // The same text decoded, other items: the second becomes part of the first's value.
        {"two items joined", setTarget("/ec2/events/ConnectingStage2?guid=%7Bb%7D&runtime-guid=%7Br%7D"
            "%26system-identity-time=5"), RequestProof::wrong},
        {"the method", [](zr_http::Request* r) { r->method = "PUT"; }, RequestProof::wrong},
        {"the body", [](zr_http::Request* r) { r->body = "{\"name\":\"evil\"}"; }, RequestProof::wrong},
        {"a second proof", addHeader(Wm::REQUEST_PROOF_HEADER_NAME, QByteArray(64, '0')), RequestProof::wrong},
        {"the proof in capitals", [](zr_http::Request* r) {
            // Takes the proof that prove() made and changes only its letters to capitals, so check
            // must compare it without regard to case.
            zr_http::insertOrReplaceHeader(&r->headers, Wm::REQUEST_PROOF_HEADER_NAME,
                zr_http::getHeaderValue(r->headers, Wm::REQUEST_PROOF_HEADER_NAME).toUpper()); }, RequestProof::valid},
        {"a header it does not bind", setHeader("User-Agent", "other"), RequestProof::valid},
        {"keep-alive", addHeader("Connection", "close"), RequestProof::valid},
    };
    for (const Case& item: cases)
    {
        // A fresh copy for each row, so edits do not add up and a verdict belongs to one change.
        zr_http::Request changed = proved;
        item.edit(&changed);
        EXPECT_EQ(item.verdict, request_proof::check(kSecret, changed)) << item.change;
    }
}

// With no proof on the request, the cnonce decides: a plain one gives missing, one that starts
// with kCnoncePrefix gives wrong. An empty secret gives none.
TEST(RequestProof, WithoutItTheLoginTellsAnOlderBuildFromAStrippedOne)
{
    zr_http::Request older = sampleRequest();
    EXPECT_EQ(RequestProof::missing, request_proof::check(kSecret, older));
    EXPECT_EQ(RequestProof::none, request_proof::check(QByteArray(), older)) << "no login, nothing to check";

    zr_http::Request stripped = sampleRequest();
    // The mark sits in the cnonce because the digest response is computed over it: taking the mark
    // off as well would break the login itself.
    zr_http::insertOrReplaceHeader(&stripped.headers, "Authorization",
        "Digest username=\"b\", cnonce=\"" + request_proof::kCnoncePrefix + "0a4f113b\"");
    EXPECT_EQ(RequestProof::wrong, request_proof::check(kSecret, stripped));
    // The same marked login passes once it has its proof, so the mark alone is no reason to
    // refuse.
    prove(&stripped);
    EXPECT_EQ(RequestProof::valid, request_proof::check(kSecret, stripped));
}

// Over a listener: the clients of this build prove every request; what a handler sees says
// whether it did; a request changed on the way is refused before its handler runs.
class RequestProofListenerTest: public test::HttpServerFixture
{
protected:
    // The user, the handler and the observer are in place before startServer, so no request can
    // come in ahead of them.
    void SetUp() override
    {
        createServer();
        enableAuth();
        users->addUser(QStringLiteral("viewer"), QStringLiteral("viewer-secret"));
        // The GET and the POST callback both end in served(), so either kind of request is
        // answered with the verdict the handler saw.
        pool.registerHandler(QStringLiteral("ec2/said"), new test::FunctionRestHandler(
            [this](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray&,
                WmRestConnectionProcessor* owner) { return served(owner, &result); },
            [this](const QString&, const WmRequestParamList&, const QByteArray&, const QByteArray&, QByteArray& result,
                QByteArray&, WmRestConnectionProcessor* owner) { return served(owner, &result); }));
        listener->setUnprovedRequestObserver([this](const zr_http::Request& request, const WmSocketAddress&)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_refused.append(request.requestTarget);
            });
        startServer();
    }

    // Answers 200 whatever the verdict, so any other status comes from the listener and not from
    // here. The body is the verdict as a decimal number, which the test compares with the expected
    // one.
    int served(WmRestConnectionProcessor* owner, QByteArray* result)
    {
        ++m_handled;
        *result = QByteArray::number(int(owner->requestProof()));
        return 200;
    }

    // Returns a copy taken under the lock, so the caller can look at it while the observer goes on
    // appending.
    QList<QByteArray> refused()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refused;
    }

    // One GET with a hand-made login (and proof, unless `proofFor` is null) on a raw
    // connection.
    QByteArray rawGet(const QByteArray& target, const QByteArray& cnonce,
        const std::function<QByteArray(const QByteArray& secret)>& proofFor,
        const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        // The realm goes into ha1, and the nonce into both the login and the request's secret, so
        // both must come from this one challenge.
        const zr_http::DigestChallenge challenge = test::challengeFrom(url(QStringLiteral("ec2/said")));
        const QByteArray ha1 = zr_http::digest::ha1("viewer", challenge.realm, "viewer-secret");
        QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: "
            + test::handMadeLogin(challenge, "viewer", "viewer-secret", "GET", target, "00000001", cnonce) + "\r\n";
        // Sent as given, whatever proofFor signs: a difference between the two stands for a header
        // changed on the way.
        for (const auto& header: headers)
            request += header.first + ": " + header.second + "\r\n";
        if (proofFor)
        {
            // Nonce, count, cnonce and target have to be the ones the login above was made with;
            // any other value gives another secret, and the proof would not match.
            const QByteArray secret = zr_http::digest::requestSecret(ha1, challenge.nonce, "00000001", cnonce, target);
            request += Wm::REQUEST_PROOF_HEADER_NAME + ": " + proofFor(secret) + "\r\n";
        }
        const auto socket = connectRaw();
        // Each header line has its own line end, so this last one is the empty line that closes
        // the head.
        socket->sendAll(request + "\r\n");
        return test::readRawAnswer(socket);
    }

    std::atomic<int> m_handled{0};
    std::mutex m_mutex;
    QList<QByteArray> m_refused;
};

TEST_F(RequestProofListenerTest, TheClientsProveTheirRequestsAndChangedOnesAreRefused)
{
    WmHttpClient client;
    client.setUserName(QStringLiteral("viewer"));
    client.setUserPassword(QStringLiteral("viewer-secret"));
    // A bound header that the caller adds: the client has to take it into its proof, or the
    // request would be refused.
    client.addAdditionalHeader(Wm::PEER_GUID_HEADER_NAME, WmUuid::createUuid().toByteArray());
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/said?a=1&b=2"))));
    EXPECT_EQ(QByteArray::number(int(RequestProof::valid)), client.body());
    ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/said")), "application/json", "{\"x\":1}"));
    EXPECT_EQ(QByteArray::number(int(RequestProof::valid)), client.body());

    const QByteArray target = "/ec2/said?guid=%7Bb%7D";
    const QList<QPair<QByteArray, QByteArray>> sent = {{Wm::TIME_SYNC_ECHO_HEADER_NAME, "100_1800000000000_7_4"}};
    // Makes the proof over the given echo, while rawGet sends the one in `sent`. Signing
    // 1802592000000 and sending 1800000000000 looks to the listener like an echo changed on the
    // way. The inner function copies echo and target, since it runs after this call has returned.
    const auto proofOf = [&](const QByteArray& echo)
        {
            return [=](const QByteArray& secret)
                {
                    zr_http::HttpHeaders headers;
                    zr_http::insertHeader(&headers, Wm::TIME_SYNC_ECHO_HEADER_NAME, echo);
                    return request_proof::make(secret, "GET", target, headers, QByteArray());
                };
        };
    const QByteArray marked = request_proof::kCnoncePrefix + "0a4f113b";
    struct Case
    {
        const char* form;
        QByteArray cnonce;
        std::function<QByteArray(const QByteArray&)> proof;
        const char* status;
        RequestProof seen;      // by the handler, when it runs
    };
    // In the rows with 403 the last value is not looked at, as no handler runs to see one.
    const Case cases[] = {
        {"proved", marked, proofOf("100_1800000000000_7_4"), "HTTP/1.1 200", RequestProof::valid},
        {"an echo changed on the way", marked, proofOf("100_1802592000000_7_4"), "HTTP/1.1 403", RequestProof::none},
        {"its proof taken off on the way", marked, nullptr, "HTTP/1.1 403", RequestProof::none},
        {"an older build's", "0a4f113b", nullptr, "HTTP/1.1 200", RequestProof::missing},
    };
    for (const Case& item: cases)
    {
        SCOPED_TRACE(item.form);
        // Both counts run on through the whole test, the client's two requests included, so each
        // row compares with what stood before it. The request for the challenge inside rawGet must
        // add to neither.
        const int handledBefore = m_handled;
        const int refusedBefore = refused().size();
        const QByteArray answer = rawGet(target, item.cnonce, item.proof, sent);
        ASSERT_TRUE(answer.startsWith(item.status)) << answer.toStdString();
        if (answer.startsWith("HTTP/1.1 403"))
        {
            // The status alone could have another cause; the reason ties the refusal to the proof.
            EXPECT_TRUE(answer.contains("X-Zr-Refusal-Reason: requestUnproved")) << answer.toStdString();
            EXPECT_FALSE(answer.contains("Authentication-Info")) << "a refusal proves nothing";
            EXPECT_EQ(handledBefore, m_handled.load()) << "no handler ran";
            // Read without waiting, so it relies on the observer being called before the answer
            // goes out.
            EXPECT_EQ(refusedBefore + 1, refused().size());
            continue;
        }
        // The verdict number is the whole body, so it is the last thing in the raw answer.
        EXPECT_TRUE(answer.endsWith(QByteArray::number(int(item.seen)))) << answer.toStdString();
        EXPECT_EQ(refusedBefore, refused().size());
    }
}

} // namespace
