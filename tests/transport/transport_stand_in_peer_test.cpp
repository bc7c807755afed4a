// An originating transport against a stand-in server peer (StandInHttpServer) that answers
// the handshake as a server does and then does what a real one does not: ends its stream,
// refuses the local server's key, or answers while the transport is being destroyed.
#include "transport_test_host.h"

#include "support/stand_in_http_server.h"
#include "support/test_support.h"

#include "common/http/http_digest.h"
#include "common/http/multipart_content_parser.h"
#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <QtCore/QMutexLocker>

#include <atomic>
#include <chrono>
#include <memory>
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
const QByteArray kRealm = "stand-in";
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
    credentials.adminDigest = zr_http::digest::ha1("admin", kRealm, kAdminPassword.toUtf8());
    return credentials;
}

// The user of a request whose Digest answer is right for that user's credentials; empty
// without one.
QByteArray authenticatedUser(const StandInRequest& request)
{
    zr_http::DigestCredentials given;
    if (!zr_http::digest::parseAuthorization(request.header("authorization"), &given))
        return {};
    QByteArray ha1;
    if (given.userName == kLocalId.toString().toLower().toUtf8())
        ha1 = zr_http::digest::ha1(given.userName, kRealm, kKey.toUtf8());
    else if (given.userName == "admin")
        ha1 = zr_http::digest::ha1("admin", kRealm, kAdminPassword.toUtf8());
    else
        return {};
    const QByteArray expected = given.qop.isEmpty()
        ? zr_http::digest::responseWithoutQop(ha1, given.nonce, request.method, given.uri)
        : zr_http::digest::response(ha1, given.nonce, given.nc, given.cnonce, given.qop, request.method, given.uri);
    return expected == given.response ? given.userName : QByteArray();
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
class StandInPeer
{
public:
    struct Options
    {
        bool keyAtHandshake = true;
        bool keyAtPost = true;
        bool adminAtPost = true;
        // The first stream's bytes after its header; the later streams start empty.
        QByteArray firstStream;
        // Every request is let in without credentials (a handshake in two requests, not four).
        bool open = false;
    };

    explicit StandInPeer(Options options):
        m_options(std::move(options)),
        m_server([this](const StandInRequest& request) { return answer(request); }, &isStreamRequest)
    {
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
    int postsAcceptedFrom(const QByteArray& user) const
    {
        int count = 0;
        for (const StandInRequest& request: requests(&isPost))
            count += authenticatedUser(request) == user ? 1 : 0;
        return count;
    }

private:
    QByteArray answer(const StandInRequest& request)
    {
        const QByteArray user = authenticatedUser(request);
        const bool isKey = !user.isEmpty() && user != "admin";
        const bool post = isPost(request);
        const bool allowed = post
            ? (isKey ? m_options.keyAtPost : m_options.adminAtPost)
            : (isKey ? m_options.keyAtHandshake : true);
        if (!m_options.open && (user.isEmpty() || !allowed))
        {
            return StandInHttpServer::response(401, {}, {},
                "WWW-Authenticate: Digest realm=\"" + kRealm + "\", nonce=\"" + QByteArray::number(++m_nonce)
                + "abcdef\", qop=\"auth\", algorithm=MD5\r\n");
        }
        if (post)
            return StandInHttpServer::response(200);
        const QByteArray identity = "X-guid: " + kStandInId.toByteArray() + "\r\nX-runtime-guid: "
            + WmUuid::createUuid().toByteArray() + "\r\nX-Zr-EC-PROTO-VERSION: 1030\r\n"
            "Content-Type: multipart/mixed; boundary=ec2boundary\r\n";
        if (!isStreamRequest(request))
            return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n" + identity + "\r\n";
        const QByteArray body = m_streamsAnswered++ == 0 ? m_options.firstStream : QByteArray();
        return "HTTP/1.1 200 OK\r\n" + identity + "\r\n" + body;
    }

    const Options m_options;
    std::atomic<int> m_nonce{0};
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
        QByteArray postUser; // whose POST is let in; empty: none, and the link ends
    };
    const QByteArray keyUser = kLocalId.toString().toLower().toUtf8();
    const Case cases[] = {
        {"key taken everywhere", true, true, true, keyUser},
        {"key refused at the handshake", false, true, true, keyUser},
        {"key refused on the POST channel", true, false, true, "admin"},
        {"key and administrator refused on the POST channel", true, false, false, {}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        StandInPeer peer({c.keyAtHandshake, c.keyAtPost, c.adminAtPost, {}, false});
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

// The handshake's last answer is handled on a network I/O thread while the owner may delete
// the transport: the destructor waits for that handler, so it never runs on a freed
// transport (AddressSanitizer reports it otherwise) and the connected slot it took is
// given back. Each round deletes the transport just as that handler has taken the socket.
TEST_F(StandInPeerTest, DestroyedWhileTheHandshakesAnswerIsHandled)
{
    StandInPeer::Options options;
    options.open = true;
    StandInPeer peer(options);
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
