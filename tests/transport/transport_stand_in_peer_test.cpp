// An originating transport against a stand-in server peer (StandInHttpServer) that answers
// the handshake as a server does and then does what a real one does not: ends its stream,
// refuses the local server's key, or answers while the transport is being destroyed.
#include "transport_test_host.h"

#include "support/stand_in_digest_gate.h"
#include "support/stand_in_http_server.h"
#include "support/test_support.h"

#include "common/http/http_digest.h"
#include "common/http/multipart_content_parser.h"
#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QMutexLocker>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ec2 {

// The transport's mutex, for the lock-order check of these tests only.
struct WmTransactionTransportProbe
{
    // Whether no thread holds it; the mutex is not recursive, so its holder's try fails too.
    static bool isMutexFree(WmTransactionTransport* transport)
    {
        if (!transport->m_mutex.tryLock())
            return false;
        transport->m_mutex.unlock();
        return true;
    }
};

} // namespace ec2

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
    };

    struct Options
    {
        bool keyAtHandshake = true;
        bool keyAtPost = true;
        bool adminAtPost = true;
        // The first stream's bytes after its header; the later streams start empty.
        QByteArray firstStream;
        Proof proof = Proof::genuine;
        // The handshake's answers refuse with 403, naming the stand-in, when set.
        bool refuse = false;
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
        const QString user = m_gate.authenticate(request, &proof);
        const bool isKey = !user.isEmpty() && user != QLatin1String("admin");
        const bool allowed = post
            ? (isKey ? m_options.keyAtPost : m_options.adminAtPost)
            : (isKey ? m_options.keyAtHandshake : true);
        if (user.isEmpty() || !allowed)
            return withServerId(m_gate.challenge(user.isEmpty() ? Wm::Auth_NoCredentials : Wm::Auth_WrongCredentials));
        const QByteArray proofLine = proofLineFor(request, proof);
        if (!post)
            return handshakeAnswer(request, proofLine);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_postsAccepted[user];
        }
        return StandInDigestGate::withHeaders(StandInHttpServer::response(200), proofLine);
    }

    QByteArray proofLineFor(const StandInRequest& request, const QByteArray& genuine) const
    {
        switch (m_options.proof)
        {
            case Proof::genuine:
                return "Authentication-Info: " + genuine + "\r\n";
            case Proof::forged:
            {
                zr_http::DigestCredentials given;
                zr_http::digest::parseAuthorization(request.header("authorization"), &given);
                return "Authentication-Info: " + StandInDigestGate::proofWithPassword(given, "guess") + "\r\n";
            }
            case Proof::open:
            case Proof::missing:
                break;
        }
        return QByteArray();
    }

    QByteArray handshakeAnswer(const StandInRequest& request, const QByteArray& proofLine)
    {
        // An identity an impostor would like this server to take: its restore time far ahead.
        const QByteArray identity = "X-guid: " + kStandInId.toByteArray() + "\r\nX-runtime-guid: "
            + WmUuid::createUuid().toByteArray() + "\r\nX-Zr-EC-PROTO-VERSION: 1030\r\n"
            "X-system-identity-time: " + QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 3600000) + "\r\n"
            "Content-Type: multipart/mixed; boundary=ec2boundary\r\n" + proofLine;
        if (m_options.refuse)
            return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nX-Zr-Refusal-Reason: notAllowed\r\n" + identity + "\r\n";
        if (!isStreamRequest(request))
            return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n" + identity + "\r\n";
        const QByteArray body = m_streamsAnswered++ == 0 ? m_options.firstStream : QByteArray();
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

// One part of the stream, carrying the transaction with its transport header.
QByteArray transactionPart(const WmTransaction<ApiIdData>& tran)
{
    WmTransactionTransportHeader header;
    header.processedPeers.insert(kStandInId);
    header.fillSequence();
    const QByteArray body = WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header);
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Type", "application/ubjson");
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(body.size()));
    return zr_http::multipartPart(WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY, headers, body);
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
        options.firstStream = transactionPart(tran) + (c.inTheAnswer ? kClosingDelimiter : QByteArray());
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
        const std::vector<WmTransactionTransport::State> states = host.statesSeen(kStandInId);
        EXPECT_NE(states.end(), std::find(states.begin(), states.end(), WmTransactionTransport::Error));
        EXPECT_EQ(WmTransactionTransport::ReadyForStreaming, states.back());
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
        StandInPeer peer({c.keyAtHandshake, c.keyAtPost, c.adminAtPost, {}});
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
// but cannot prove that it holds the credentials this server logged in with: the attempt
// ends unproved and nothing of the answer is taken (no peer id, no restore time, no
// arbitration slot). A 401, which can prove nothing, names no peer either.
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
    const auto options = [](StandInPeer::Proof proof, bool refuse = false)
        {
            StandInPeer::Options result;
            result.proof = proof;
            result.refuse = refuse;
            return result;
        };
    StandInPeer::Options refusingBoth;
    refusingBoth.keyAtHandshake = false;
    // The stand-in takes the administrator's login, but knows another password for it.
    const Case cases[] = {
        {"answered at once", options(StandInPeer::Proof::open), Kind::unproved, "HTTP 204 given without asking"},
        {"no proof", options(StandInPeer::Proof::missing), Kind::unproved, "HTTP 204 without Authentication-Info"},
        {"a forged proof", options(StandInPeer::Proof::forged), Kind::unproved, "HTTP 204 with an Authentication-Info"},
        {"an unproved refusal", options(StandInPeer::Proof::missing, true), Kind::unproved, "HTTP 403 without"},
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
        EXPECT_TRUE(failure.detail.startsWith(QLatin1String(c.detail))) << failure.detail.toStdString();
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
