// An originating transport against a stand-in server peer (StandInHttpServer) that answers
// the handshake as a server does and then does what a real one does not: ends its stream,
// refuses the local server's key, or answers while the transport is being destroyed.
#include "transport_test_host.h"

#include "support/stand_in_digest_gate.h"
#include "transport/link_mac.h"
#include "support/stand_in_http_server.h"
#include "support/test_support.h"

#include "common/http/http_digest.h"
#include "common/http/multipart_content_parser.h"
#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace test {
namespace {

using namespace ec2;
using namespace std::chrono_literals;

const WmUuid kLocalId = WmUuid::fromString(QStringLiteral("{10ca1000-0000-0000-0000-000000000001}"));
const WmUuid kStandInId = WmUuid::fromString(QStringLiteral("{57a4d100-0000-0000-0000-000000000002}"));
const QString kKey = QStringLiteral("key of the local server");
const QString kAdminPassword = QStringLiteral("admin secret");
const QByteArray kClosingDelimiter = "\r\n--ec2boundary--\r\n";

WmTransportCredentials serverCredentials(const ApiPeerData& localPeer)
{
    WmTransportCredentials credentials;
    credentials.serverId = localPeer.id;
    credentials.serverAuthKey = kKey;
    credentials.hasDatabase = true;
    credentials.adminUserName = QStringLiteral("admin");
    credentials.adminDigest = zr_http::digest::ha1("admin", WmAppInfo::realm().toUtf8(), kAdminPassword.toUtf8());
    return credentials;
}

bool isStreamRequest(const StandInRequest& request)
{
    return request.method == "GET" && request.target.contains("/ConnectingStage2");
}

bool isPost(const StandInRequest& request)
{
    return request.method == "POST" && request.target.startsWith("/ec2/forward_events");
}

// A part of the stream as a server writes it: its headers and the link's proof of them and
// the body, from the count's next place (a null proof writes none).
QByteArray provedPart(WmLinkMac* mac, const QByteArray& body, quint64 counter = 0)
{
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Type", "application/ubjson");
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(body.size()));
    if (mac && mac->isActive())
    {
        const quint64 place = counter ? counter : mac->takeCounter();
        zr_http::insertHeader(&headers, "X-Zr-Link-Mac", mac->sign(place, {"Content-Type"}, headers, body));
    }
    return zr_http::multipartPart(WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY, headers, body);
}

// A server peer: the two-stage handshake answered with its identity and a multipart
// stream that stays open, the POSTs of the transport's channel taken, and the local
// server's key and the administrator let in by HTTP Digest where the test allows them.
// Its answers prove it as `proof` says: a real server's proof, or an impostor's.
class StandInPeer
{
public:
    enum class Proof
    {
        genuine,
        open,       // every request answered at once, without asking for credentials
        missing,    // credentials asked and checked, the answers without Authentication-Info
        forged,     // an Authentication-Info made with a password guessed wrong
        // A genuine answer whose restore time a program on the way changed after it was proved.
        altered,
    };

    struct Options
    {
        bool keyAtHandshake = true;
        bool keyAtPost = true;
        bool adminAtPost = true;
        // The first stream's parts after its header (each body framed as a part with the
        // link's proof, as a server writes them), then the raw bytes of firstStreamTail; the
        // later streams start empty.
        std::vector<QByteArray> firstStreamBodies;
        std::function<QByteArray(WmLinkMac* linkProof)> firstStreamTail;
        Proof proof = Proof::genuine;
        // The handshake's answers refuse with 403 when set (with the proof an older server
        // gave its refusals).
        bool refuse = false;
        // The id the answers name.
        WmUuid answerAs = kStandInId;
    };

    explicit StandInPeer(Options options):
        m_options(std::move(options)),
        m_server([this](const StandInRequest& request) { return answer(request); }, &isStreamRequest)
    {
        m_gate.addUser(kLocalId.toString().toLower(), kKey);
        m_gate.addUser(QStringLiteral("admin"), kAdminPassword);
    }

    QUrl eventsUrl() const
    {
        QUrl url = m_server.url();
        url.setPath(QStringLiteral("/ec2/events"));
        url.setQuery(TestTransportHost::identityItems(ApiPeerData(kLocalId, WmUuid::createUuid(), Wm::PeerType::server)));
        return url;
    }

    StandInHttpServer& server() { return m_server; }

    QList<StandInRequest> requests(const std::function<bool(const StandInRequest&)>& kind) const
    {
        QList<StandInRequest> result;
        for (const StandInRequest& request: m_server.requests())
        {
            if (kind(request))
                result.append(request);
        }
        return result;
    }

    // The POSTs let in, by user.
    int postsAcceptedFrom(const QString& user) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_postsAccepted.find(user);
        return it == m_postsAccepted.end() ? 0 : it->second;
    }

private:
    QByteArray answer(const StandInRequest& request)
    {
        const bool post = isPost(request);
        if (m_options.proof == Proof::open)
            return post ? StandInHttpServer::response(200) : handshakeAnswer(request, QByteArray());
        QByteArray proof;
        QByteArray secret;
        const QString user = m_gate.authenticate(request, &proof, &secret);
        const bool isKey = !user.isEmpty() && user != QLatin1String("admin");
        const bool allowed = post
            ? (isKey ? m_options.keyAtPost : m_options.adminAtPost)
            : (isKey ? m_options.keyAtHandshake : true);
        if (user.isEmpty() || !allowed)
            return withServerId(m_gate.challenge(user.isEmpty() ? Wm::Auth_NoCredentials : Wm::Auth_WrongCredentials));
        if (post)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_postsAccepted[user];
        }
        const QByteArray answer = post ? StandInHttpServer::response(200) : handshakeAnswer(request, secret);
        return provedAs(request, answer, proof, secret);
    }

    // The answer with the proof `m_options.proof` says it gets.
    QByteArray provedAs(const StandInRequest& request, const QByteArray& answer, const QByteArray& genuine,
        const QByteArray& secret) const
    {
        switch (m_options.proof)
        {
            case Proof::genuine:
                if (m_options.refuse && !isPost(request))
                    return StandInDigestGate::withHeaders(answer, "Authentication-Info: " + genuine + "\r\n");
                return StandInDigestGate::proved(answer, genuine, secret);
            case Proof::altered:
            {
                QByteArray changed = StandInDigestGate::proved(answer, genuine, secret);
                changed.replace("X-system-identity-time: ", "X-system-identity-time: 9");
                return changed;
            }
            case Proof::forged:
            {
                zr_http::DigestCredentials given;
                zr_http::digest::parseAuthorization(request.header("authorization"), &given);
                return StandInDigestGate::withHeaders(answer,
                    "Authentication-Info: " + StandInDigestGate::proofWithPassword(given, "guess") + "\r\n");
            }
            case Proof::open:
            case Proof::missing:
                break;
        }
        return answer;
    }

    QByteArray handshakeAnswer(const StandInRequest& request, const QByteArray& secret)
    {
        // An identity an impostor would like this server to take: its restore time far ahead.
        const QByteArray identity = "X-guid: " + m_options.answerAs.toByteArray() + "\r\nX-runtime-guid: "
            + WmUuid::createUuid().toByteArray() + "\r\nX-Zr-EC-PROTO-VERSION: 1030\r\n"
            "X-system-identity-time: " + QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 3600000) + "\r\n"
            "Content-Type: multipart/mixed; boundary=ec2boundary\r\n";
        if (m_options.refuse)
            return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nX-Zr-Refusal-Reason: notAllowed\r\n" + identity + "\r\n";
        if (!isStreamRequest(request))
            return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n" + identity + "\r\n";
        QByteArray body;
        if (m_streamsAnswered++ == 0)
        {
            WmLinkMac mac(secret, WmLinkMac::Direction::acceptorToOriginator);
            for (const QByteArray& part: m_options.firstStreamBodies)
                body += provedPart(&mac, part);
            if (m_options.firstStreamTail)
                body += m_options.firstStreamTail(&mac);
        }
        return "HTTP/1.1 200 OK\r\n" + identity + "\r\n" + body;
    }

    static QByteArray withServerId(const QByteArray& refusal)
    {
        return StandInDigestGate::withHeaders(refusal, "X-server-guid: " + kStandInId.toByteArray() + "\r\n");
    }

    const Options m_options;
    StandInDigestGate m_gate;
    mutable std::mutex m_mutex;
    std::map<QString, int> m_postsAccepted;
    std::atomic<int> m_streamsAnswered{0};
    StandInHttpServer m_server; // last: its threads call the members above
};

// The body of one part of the stream: the transaction with its transport header.
QByteArray transactionBody(const WmTransaction<ApiIdData>& tran)
{
    WmTransactionTransportHeader header;
    header.processedPeers.insert(kStandInId);
    header.fillSequence();
    return WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header);
}

class StandInPeerTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureCoreApplication();
        WmCommonModule::instance()->setModuleGUID(kLocalId);
        WmTransactionTransport::setCredentialsSource(&serverCredentials);
    }

    void TearDown() override
    {
        WmTransactionTransport::setCredentialsSource({});
        WmTransactionTransport::connectDone(kStandInId);
        WmTransactionTransport::connectingCanceled(kStandInId, true);
    }

    static ApiPeerData localPeer() { return ApiPeerData(kLocalId, WmUuid::createUuid(), Wm::PeerType::server); }

    // Drives the transport as the host does, up to streaming.
    static bool bringToStreaming(WmTransactionTransport* transport)
    {
        if (!waitUntil([transport]() { return transport->getState() >= WmTransactionTransport::Connected; }))
            return false;
        if (transport->getState() != WmTransactionTransport::Connected)
            return false;
        transport->m_writeSync = true;
        transport->setState(WmTransactionTransport::ReadyForStreaming);
        transport->processExtraData();
        transport->startListening();
        return true;
    }
};

// The closing delimiter says the peer sends nothing more: the link ends in Error (the
// parts before the delimiter still arrive), and the host connects again. The waits stay
// below the 15 s of silence after which the host would drop the link anyway.
TEST_F(StandInPeerTest, ClosingDelimiterEndsTheConnectionAndTheHostConnectsAgain)
{
    const WmTransaction<ApiIdData> tran(ApiCommand::removeUser, ApiIdData(WmUuid::createUuid()));
    struct Case
    {
        const char* name;
        bool inTheAnswer; // with the handshake's answer, or written to the stream later
    };
    for (const Case c: {Case{"in the answer", true}, Case{"later on the stream", false}})
    {
        SCOPED_TRACE(c.name);
        StandInPeer::Options options;
        options.firstStreamBodies = {transactionBody(tran)};
        if (c.inTheAnswer)
            options.firstStreamTail = [](WmLinkMac*) { return kClosingDelimiter; };
        StandInPeer peer(options);
        TestTransportHost host(localPeer());
        host.setReconnect(true);
        host.connectTo(peer.eventsUrl());
        ASSERT_TRUE(waitUntil([&]() { return host.received().size() == 1; }, 8s));
        EXPECT_EQ(WmUbjson::serialized(tran), host.received().front().data);
        if (!c.inTheAnswer)
        {
            ASSERT_TRUE(waitUntil([&]() { return host.established(kStandInId) && peer.server().openStreamCount() == 1; }, 8s));
            ASSERT_EQ(1, peer.server().writeToStreams(kClosingDelimiter));
        }

        // A second connection streams, and the first stream was closed by the transport.
        ASSERT_TRUE(waitUntil([&]() { return peer.requests(&isStreamRequest).size() == 2; }, 8s))
            << "the link that ended still counts as alive";
        ASSERT_TRUE(waitUntil([&]() { return host.established(kStandInId) && peer.server().openStreamCount() == 1; }, 8s));
        const QList<StandInRequest> streams = peer.requests(&isStreamRequest);
        EXPECT_NE(streams[0].header("x-zr-connection-guid"), streams[1].header("x-zr-connection-guid"));
        // The host hears the states as queued events: the second link's last may still be on its way.
        EXPECT_TRUE(waitUntil([&]() {
            const std::vector<WmTransactionTransport::State> states = host.statesSeen(kStandInId);
            return !states.empty() && states.back() == WmTransactionTransport::ReadyForStreaming; }, 8s));
        const std::vector<WmTransactionTransport::State> states = host.statesSeen(kStandInId);
        EXPECT_NE(states.end(), std::find(states.begin(), states.end(), WmTransactionTransport::Error));
        EXPECT_EQ(1u, host.received().size()) << "nothing after the delimiter is taken";
    }
}

// The credentials source reads the database, which comes before a transport's mutex in the
// lock order: it is never called with that mutex held, on the handshake or on the POST
// channel, and a refused key is followed by one try with the administrator's digest.
TEST_F(StandInPeerTest, CredentialsAreReadWithoutTheTransportMutexAndTheAdministratorIsTriedOnce)
{
    struct Case
    {
        const char* name;
        bool keyAtHandshake;
        bool keyAtPost;
        bool adminAtPost;
        QString postUser; // whose POST is let in; empty: none, and the link ends
    };
    const QString keyUser = kLocalId.toString().toLower();
    const Case cases[] = {
        {"key taken everywhere", true, true, true, keyUser},
        {"key refused at the handshake", false, true, true, keyUser},
        {"key refused on the POST channel", true, false, true, QStringLiteral("admin")},
        {"key and administrator refused on the POST channel", true, false, false, {}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        StandInPeer::Options options;
        options.keyAtHandshake = c.keyAtHandshake;
        options.keyAtPost = c.keyAtPost;
        options.adminAtPost = c.adminAtPost;
        StandInPeer peer(options);
        std::atomic<WmTransactionTransport*> current{nullptr};
        std::atomic<int> calls{0};
        std::atomic<int> callsUnderTheMutex{0};
        WmTransactionTransport::setCredentialsSource(
            [&](const ApiPeerData& local)
            {
                ++calls;
                if (!WmTransactionTransportProbe::isMutexFree(current))
                    ++callsUnderTheMutex;
                return serverCredentials(local);
            });
        auto transport = std::make_unique<WmTransactionTransport>(localPeer());
        current = transport.get();
        transport->doOutgoingConnect(peer.eventsUrl());
        ASSERT_TRUE(bringToStreaming(transport.get()));

        WmTransactionTransportHeader header;
        header.processedPeers.insert(kLocalId);
        transport->sendTransaction(WmTransaction<ApiIdData>(ApiCommand::removeUser, ApiIdData(WmUuid::createUuid())), header);
        if (c.postUser.isEmpty())
        {
            ASSERT_TRUE(waitUntil([&]() { return transport->getState() == WmTransactionTransport::Error; }));
            // One try: the client's request, and its answer to the fresh challenge of the 401.
            const int adminTries = peer.requests([](const StandInRequest& r)
                { return isPost(r) && r.header("authorization").contains("username=\"admin\""); }).size();
            EXPECT_GE(adminTries, 1);
            EXPECT_LE(adminTries, 2);
        }
        else
        {
            ASSERT_TRUE(waitUntil([&]() { return peer.postsAcceptedFrom(c.postUser) == 1; }));
            EXPECT_TRUE(waitUntil([&]() { return !transport->hasUnsendData(); }));
            EXPECT_EQ(WmTransactionTransport::ReadyForStreaming, transport->getState());
        }
        transport.reset();
        EXPECT_GE(calls, 1);
        EXPECT_EQ(0, callsUnderTheMutex);
        WmTransactionTransport::setCredentialsSource(&serverCredentials);
    }
}

// An impostor answers the handshake as the peer would, restore time far ahead included,
// but cannot prove that it holds the credentials this server logged in with, or passes on
// a genuine answer it changed, or one that names this server itself: the attempt ends
// without a link and nothing of the answer is taken (no peer id, no restore time, no
// arbitration slot). A refusal is taken for nothing either, even with the proof an older
// server gave it, and so is a 401.
TEST_F(StandInPeerTest, AnAnswerThatDoesNotProveThePeerIsTakenForNothing)
{
    using Kind = WmPeerLinkFailure::Kind;
    struct Case
    {
        const char* name;
        StandInPeer::Options options;
        Kind kind;
        const char* detail;
    };
    const auto options = [](StandInPeer::Proof proof, bool refuse = false, const WmUuid& answerAs = kStandInId)
        {
            StandInPeer::Options result;
            result.proof = proof;
            result.refuse = refuse;
            result.answerAs = answerAs;
            return result;
        };
    StandInPeer::Options refusingBoth;
    refusingBoth.keyAtHandshake = false;
    // The stand-in takes the administrator's login, but knows another password for it.
    const Case cases[] = {
        {"answered at once", options(StandInPeer::Proof::open), Kind::unproved, "HTTP 204 given without asking"},
        {"no proof", options(StandInPeer::Proof::missing), Kind::unproved, "HTTP 204 without Authentication-Info"},
        {"a forged proof", options(StandInPeer::Proof::forged), Kind::unproved, "HTTP 204 with an Authentication-Info"},
        {"an unproved refusal", options(StandInPeer::Proof::missing, true), Kind::notAllowed, ""},
        {"a refusal with an older server's proof", options(StandInPeer::Proof::genuine, true), Kind::notAllowed, ""},
        {"a proved answer changed on the way", options(StandInPeer::Proof::altered), Kind::unproved,
            "HTTP 204 whose identity, status or time"},
        {"a proved answer naming this server", options(StandInPeer::Proof::genuine, false, kLocalId),
            Kind::reflected, "the answer names this server's own id"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        StandInPeer peer(c.options);
        auto transport = std::make_unique<WmTransactionTransport>(localPeer());
        std::atomic<int> discovered{0};
        QObject::connect(transport.get(), &WmTransactionTransport::peerIdDiscovered, transport.get(),
            [&discovered](const QUrl&, const WmUuid&) { ++discovered; }, Qt::DirectConnection);
        transport->doOutgoingConnect(peer.eventsUrl());
        ASSERT_TRUE(waitUntil([&]() { return transport->getState() == WmTransactionTransport::Error; }));
        const WmPeerLinkFailure failure = transport->linkFailure();
        EXPECT_EQ(c.kind, failure.kind) << describe(failure).toStdString();
        if (*c.detail)
        {
            EXPECT_TRUE(failure.detail.startsWith(QLatin1String(c.detail))) << failure.detail.toStdString();
        }
        EXPECT_EQ(0, discovered.load());
        EXPECT_TRUE(transport->remotePeer().id.isNull());
        EXPECT_EQ(0, transport->remoteIdentityTime());
        EXPECT_FALSE(WmTransactionTransport::isConnectingFlagSet(kStandInId, true));
        EXPECT_EQ(nullptr, transport->getSocket());
        EXPECT_TRUE(peer.requests(&isStreamRequest).isEmpty()) << "the first stage was taken";
    }
    // Key and administrator refused (the stand-in knows another administrator password):
    // the 401's "X-server-guid" names nobody.
    StandInPeer refusing(refusingBoth);
    WmTransactionTransport::setCredentialsSource([](const ApiPeerData& local)
        {
            WmTransportCredentials credentials = serverCredentials(local);
            credentials.adminDigest = zr_http::digest::ha1("admin", WmAppInfo::realm().toUtf8(), "another password");
            return credentials;
        });
    TestTransportHost host(localPeer());
    host.connectTo(refusing.eventsUrl());
    ASSERT_TRUE(waitUntil([&]()
        {
            return refusing.requests([](const StandInRequest& r)
                { return r.header("authorization").contains("username=\"admin\""); }).size() >= 1
                && host.transportCount() == 0;
        }));
    EXPECT_TRUE(host.peerEvents().empty());
}

// After the handshake a program on the way writes parts of its own into the stream, or
// drops, repeats or changes the peer's: the first part that the peer did not make in that
// place ends the link (tampered) and nothing of it or after it is taken.
TEST_F(StandInPeerTest, APartThePeerDidNotMakeThereEndsTheLinkAndIsNotTaken)
{
    using Kind = WmPeerLinkFailure::Kind;
    const WmTransaction<ApiIdData> first(ApiCommand::removeUser, ApiIdData(WmUuid::createUuid()));
    const QByteArray injected = transactionBody(
        WmTransaction<ApiIdData>(ApiCommand::removeUser, ApiIdData(WmUuid::createUuid())));
    struct Case
    {
        const char* name;
        std::function<QByteArray(WmLinkMac*)> after; // what follows the peer's first part
        const char* detail;
    };
    const Case cases[] = {
        {"a part without the link's proof", [&](WmLinkMac*) { return provedPart(nullptr, injected); },
            "a part without the link's proof"},
        {"a part proved under another key", [&](WmLinkMac*)
            {
                WmLinkMac other(QByteArray(32, 'k'), WmLinkMac::Direction::acceptorToOriginator);
                return provedPart(&other, injected, 2);
            }, "a part whose link proof does not fit it"},
        {"the peer's part repeated", [&](WmLinkMac* mac) { return provedPart(mac, transactionBody(first), 1); },
            "part 1 where part 2 was due"},
        {"a part dropped", [&](WmLinkMac* mac) { return provedPart(mac, injected, 3); },
            "part 3 where part 2 was due"},
        {"a part whose body was changed", [&](WmLinkMac* mac)
            {
                QByteArray part = provedPart(mac, injected);
                part[part.size() - 1] = char(part[part.size() - 1] ^ 1);
                return part;
            }, "a part whose link proof does not fit it"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        StandInPeer::Options options;
        options.firstStreamBodies = {transactionBody(first)};
        options.firstStreamTail = c.after;
        StandInPeer peer(options);
        auto transport = std::make_unique<WmTransactionTransport>(localPeer());
        std::atomic<int> taken{0};
        QObject::connect(transport.get(), &WmTransactionTransport::gotTransaction, transport.get(),
            [&taken](Wm::SerializationFormat, QByteArray, WmTransactionTransportHeader) { ++taken; },
            Qt::DirectConnection);
        transport->doOutgoingConnect(peer.eventsUrl());
        ASSERT_TRUE(bringToStreaming(transport.get()));
        EXPECT_TRUE(transport->hasLinkProof());
        ASSERT_TRUE(waitUntil([&]() { return transport->getState() == WmTransactionTransport::Error; }));
        EXPECT_EQ(1, taken.load()) << "only the peer's own first part";
        const WmPeerLinkFailure failure = transport->linkFailure();
        EXPECT_EQ(Kind::tampered, failure.kind) << describe(failure).toStdString();
        EXPECT_TRUE(failure.detail.startsWith(QLatin1String(c.detail))) << failure.detail.toStdString();
    }
}

// A program at the peer's address passes this server's requests back to this server's own
// listener: the challenge it gets back was issued for this server, and is never answered
// (no credentials go out with its nonce); one issued for another server is.
TEST_F(StandInPeerTest, AChallengeOfThisServersOwnListenerIsNeverAnswered)
{
    using Kind = WmPeerLinkFailure::Kind;
    WmDigestAuthenticator listeners(nullptr);
    for (const bool own: {true, false})
    {
        SCOPED_TRACE(own ? "issued for this server" : "issued for another");
        zr_http::HttpHeaders challenge;
        listeners.addChallenge(Wm::Auth_NoCredentials, &challenge, own ? kLocalId : kStandInId);
        const QByteArray nonce = challenge.find("WWW-Authenticate")->second;
        StandInHttpServer reflector([&](const StandInRequest&)
            { return StandInHttpServer::keptResponse(401, {}, {}, zr_http::serializeHeaders(challenge)); });
        QUrl url = reflector.url();
        url.setPath(QStringLiteral("/ec2/events"));
        auto transport = std::make_unique<WmTransactionTransport>(localPeer());
        transport->doOutgoingConnect(url);
        ASSERT_TRUE(waitUntil([&]() { return transport->getState() == WmTransactionTransport::Error; }));
        const QList<StandInRequest> requests = reflector.requests();
        const bool answered = std::any_of(requests.begin(), requests.end(),
            [](const StandInRequest& r) { return !r.header("authorization").isEmpty(); });
        EXPECT_EQ(!own, answered) << nonce.toStdString();
        const WmPeerLinkFailure failure = transport->linkFailure();
        EXPECT_EQ(own ? Kind::reflected : Kind::credentials, failure.kind) << describe(failure).toStdString();
        EXPECT_TRUE(transport->remotePeer().id.isNull());
    }
}

// The handshake's last answer is handled on a network I/O thread while the owner may delete
// the transport: the destructor waits for that handler, so it never runs on a freed
// transport (AddressSanitizer reports it otherwise) and the connected slot it took is
// given back. Each round deletes the transport just as that handler has taken the socket.
TEST_F(StandInPeerTest, DestroyedWhileTheHandshakesAnswerIsHandled)
{
    StandInPeer peer(StandInPeer::Options{});
    const int rounds = kUnderAddressSanitizer ? 300 : 500;
    int raced = 0;
    // Contention on the arbitration mutex holds the handler a little longer between taking
    // the socket and reaching Connected: the window the destructor must not free it in.
    std::atomic<bool> hammering{true};
    std::thread hammer([&hammering]() { while (hammering) WmTransactionTransport::isConnectedSlotTaken(kLocalId); });
    for (int round = 0; round < rounds; ++round)
    {
        auto transport = std::make_unique<WmTransactionTransport>(localPeer());
        transport->doOutgoingConnect(peer.eventsUrl());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!transport->getSocket() && transport->getState() != WmTransactionTransport::Error
            && std::chrono::steady_clock::now() < deadline)
        {
        }
        raced += transport->getState() < WmTransactionTransport::Connected ? 1 : 0;
        transport.reset();
        ASSERT_FALSE(WmTransactionTransport::isConnectedSlotTaken(kStandInId)) << "round " << round;
        ASSERT_FALSE(WmTransactionTransport::isConnectingFlagSet(kStandInId, true)) << "round " << round;
    }
    hammering = false;
    hammer.join();
    // How often the window was hit: the rounds deleted before the handler reached Connected.
    RecordProperty("destroyedBeforeConnected", raced);
}

} // namespace
} // namespace test
