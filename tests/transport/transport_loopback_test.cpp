// Two real peers in this process, each with its own listener on 127.0.0.1 and a stand-in
// bus (TestTransportHost): the handshake both ways, simultaneous connects, client peers,
// keep-alive, flow control, a peer that dies, and the handshakes that must be refused.
#include "transport_test_host.h"

#include "support/stand_in_digest_gate.h"
#include "support/stand_in_http_server.h"
#include "transport/client_transport_credentials.h"

#include "base/settings.h"

#include "common/api/api_full_info_data.h"
#include "common/byte_stream/sized_data_decoder.h"
#include "common/http/async_http_client.h"
#include "common/http/http_digest.h"
#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_stream_socket.h"
#include "common/host/wm_allowed_peers.h"
#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"
#include "common/api/wm_trellis_connection_factory.h"

#include <gtest/gtest.h>

#include <QtCore/QRandomGenerator>
#include <QtCore/QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace ec2;
using namespace std::chrono_literals;

namespace test {
namespace {

// The process's module id is the lower of the two: the arbitration then decides in one
// process as it would in two.
const WmUuid kPeerA = WmUuid::fromString(QStringLiteral("{1a000000-0000-0000-0000-00000000000a}"));
const WmUuid kPeerB = WmUuid::fromString(QStringLiteral("{fb000000-0000-0000-0000-00000000000b}"));
// makeAuth gives the user "operator" this same id, so a client that logs in as operator connects
// under its own user's id.
const WmUuid kClient = WmUuid::fromString(QStringLiteral("{cc000000-0000-0000-0000-00000000000c}"));
// Used both by the accepting side's user table and by the digest that the originator logs in with;
// the two must agree or the fallback to the administrator fails.
const QString kAdminPassword = QStringLiteral("admin secret");
// A user who renamed itself to the text of its own id: still a user, never a server.
const WmUuid kImpostor = WmUuid::fromString(QStringLiteral("{1e000000-0000-0000-0000-0000000000ee}"));

// The key follows from the id alone, so the credentials source in SetUp and the table in makeAuth
// arrive at the same key without sharing any state.
QString keyOf(const WmUuid& id)
{
    return QStringLiteral("key-") + id.toString();
}

// The logins that an accepting host knows: two servers by key, an administrator and two plain
// users. With knowsPeerA false the key of A is left out, and A can then get in only through the
// administrator's login.
std::shared_ptr<TransportAuthProvider> makeAuth(bool knowsPeerA = true)
{
    auto auth = std::make_shared<TransportAuthProvider>();
    if (knowsPeerA)
        auth->addServer(kPeerA, keyOf(kPeerA));
    auth->addServer(kPeerB, keyOf(kPeerB));
    auth->addUser(QStringLiteral("admin"), kAdminPassword, /*isAdmin*/ true);
    auth->addUser(QStringLiteral("operator"), QStringLiteral("operator secret"), /*isAdmin*/ false, kClient);
    // The user name is the id in lower case, the same form in which a server logs in, so name and
    // id alone cannot tell this user from a server.
    auth->addUser(kImpostor.toString().toLower(), QStringLiteral("impostor secret"), /*isAdmin*/ false, kImpostor);
    return auth;
}

// The random id makes the bytes of each transaction different, so a comparison of serialized data
// also detects a mix-up or a swap. The number n goes into persistentInfo and is not the sequence
// of the transport header, which the sending transport or the test sets separately.
WmTransaction<ApiIdData> removeUser(int n)
{
    WmTransaction<ApiIdData> tran(ApiCommand::removeUser, ApiIdData(WmUuid::createUuid()));
    tran.persistentInfo.sequence = n;
    return tran;
}

// Common ground of the loopback tests. It installs process-wide settings of the transport class
// before a test, owns the hosts that the test creates, and takes both away again, so that no test
// sees the timings, bounds, credentials or connection slots of another.
class LoopbackTest: public ::testing::Test
{
protected:
    // The settings made here are static and shared by both hosts in the process, so they must be
    // in place before the first host connects. The credentials source is therefore a function of
    // the local peer: it is asked by A as well as by B and has to answer each with its own login.
    void SetUp() override
    {
        WmCommonModule::instance()->setModuleGUID(kPeerA);
        WmTransactionTransport::setKeepAliveTimings(WmTransactionTransport::kKeepAliveIntervalMs,
            WmTransactionTransport::kKeepAliveTimeoutMs);
        WmTransactionTransport::setCredentialsSource(
            [](const ApiPeerData& local)
            {
                WmTransportCredentials credentials;
                if (local.peerType == Wm::PeerType::server)
                {
                    // A server gets two logins: its own id with its key, and the administrator as
                    // the second choice for a peer that does not know the key.
                    credentials.serverId = local.id;
                    credentials.serverAuthKey = keyOf(local.id);
                    credentials.hasDatabase = true;
                    credentials.adminUserName = QStringLiteral("admin");
                    // The administrator's password is passed on as the digest HA1, a hash over
                    // name, realm and password. The realm must be the one the accepting side uses,
                    // or the same password gives another hash.
                    credentials.adminDigest = zr_http::digest::ha1("admin", WmAppInfo::realm().toUtf8(), kAdminPassword.toUtf8());
                    return credentials;
                }
                // Peers that are not servers log in as a plain user, with no server id, key or
                // administrator digest.
                credentials.userName = QStringLiteral("operator");
                credentials.password = QStringLiteral("operator secret");
                return credentials;
            });
    }

    // The hosts go first, while the test's credentials and limits still stand, so that no live
    // transport sees them change. Tests that lower the queue bound or change the keep-alive times
    // rely on this method to put the defaults back.
    void TearDown() override
    {
        hosts.clear();
        WmTransactionTransport::setMaxQueuedBytes(WmTransactionTransport::kDefaultMaxQueuedBytes);
        WmTransactionTransport::setCredentialsSource({});
        WmTransactionTransport::setKeepAliveTimings(WmTransactionTransport::kKeepAliveIntervalMs,
            WmTransactionTransport::kKeepAliveTimeoutMs);
    }

    // Creates a host that the fixture owns and returns a bare pointer to it, which is valid until
    // hosts is cleared or the host is popped. The second id of the peer is new on every call, so a
    // host made again under the same peer id is a different instance. The default argument is
    // evaluated per call, so hosts do not share a login table.
    TestTransportHost* makeHost(const WmUuid& id, Wm::PeerType type = Wm::PeerType::server,
        std::shared_ptr<TransportAuthProvider> auth = makeAuth())
    {
        hosts.push_back(std::make_unique<TestTransportHost>(ApiPeerData(id, WmUuid::createUuid(), type), auth));
        return hosts.back().get();
    }

    // Connected, then ReadyForStreaming, and nothing after (an originator also shows its second stage).
    static bool streamedWithoutError(std::vector<WmTransactionTransport::State> states)
    {
        // Drops the connecting stages from the front only. ConnectingStage1, ConnectingStage2,
        // Connected, ReadyForStreaming passes, and so does Connected, ReadyForStreaming at the
        // accepting end; a trailing Error or Closed, or a stage that appears later, makes the
        // comparison fail.
        while (!states.empty() && (states.front() == WmTransactionTransport::ConnectingStage1
            || states.front() == WmTransactionTransport::ConnectingStage2))
        {
            states.erase(states.begin());
        }
        return states == std::vector<WmTransactionTransport::State>{WmTransactionTransport::Connected,
            WmTransactionTransport::ReadyForStreaming};
    }

    static std::string statesText(const std::vector<WmTransactionTransport::State>& states)
    {
        std::string text;
        for (const WmTransactionTransport::State state: states)
            text += WmTransactionTransport::toString(state).toStdString() + " ";
        return text;
    }

    // Asks both ends, because each reaches the established state on its own and one may be there
    // before the other.
    static bool linked(TestTransportHost* a, const WmUuid& aId, TestTransportHost* b, const WmUuid& bId)
    {
        return a->established(bId) && b->established(aId);
    }

    // Sends one transaction each way and checks that it arrives whole.
    static void exchange(TestTransportHost* a, const WmUuid& aId, TestTransportHost* b, const WmUuid& bId)
    {
        // Empties what earlier traffic left, so that the size of one below can only mean the
        // transaction sent here. A test that still needs its received list has to read it before
        // calling this.
        a->clearReceived();
        b->clearReceived();
        const auto fromA = removeUser(1);
        const auto fromB = removeUser(2);
        // A failed ASSERT returns from this helper only; the test that called it goes on, though
        // it is marked as failed. The macro also requires a function that returns void, which is
        // why nothing is returned here.
        ASSERT_TRUE(a->sendTo(bId, fromA));
        ASSERT_TRUE(b->sendTo(aId, fromB));
        ASSERT_TRUE(waitUntil([&]() { return a->received().size() == 1 && b->received().size() == 1; }));
        EXPECT_EQ(WmUbjson::serialized(fromA), b->received().front().data);
        EXPECT_EQ(WmUbjson::serialized(fromB), a->received().front().data);
        // The transport numbers what it sends in the header, apart from the transaction's own
        // sequence, and those numbers start above zero.
        EXPECT_GT(b->received().front().header.sequence, 0);
    }

    // Members are destroyed in reverse order of declaration, so this one has to stay declared
    // above hosts.
    WmRestProcessorPool restPool; // outlives the hosts' listeners
    std::vector<std::unique_ptr<TestTransportHost>> hosts;
};

// Connects the pair once from each end. Direction must make no difference to what follows: the
// same states, traffic both ways and no slot left behind.
TEST_F(LoopbackTest, HandshakeBothWaysThenStreamBothWays)
{
    struct Direction
    {
        bool aConnects;
    };
    for (const Direction direction: {Direction{true}, Direction{false}})
    {
        TestTransportHost* a = makeHost(kPeerA);
        TestTransportHost* b = makeHost(kPeerB);
        if (direction.aConnects)
            a->connectTo(b->eventsUrl());
        else
            b->connectTo(a->eventsUrl());
        ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); })) << direction.aConnects;
        // The end that connected holds an outgoing transport and the other end an incoming one, so
        // the two checks together prove who originated the link.
        EXPECT_EQ(direction.aConnects, !a->established(kPeerB)->isIncoming());
        EXPECT_EQ(direction.aConnects, b->established(kPeerA)->isIncoming());
        // ReadyForStreaming is set at once but recorded when its queued signal arrives.
        EXPECT_TRUE(waitUntil([&]() { return streamedWithoutError(a->statesSeen(kPeerB)); }, 2s))
            << statesText(a->statesSeen(kPeerB));
        EXPECT_TRUE(waitUntil([&]() { return streamedWithoutError(b->statesSeen(kPeerA)); }, 2s))
            << statesText(b->statesSeen(kPeerA));
        exchange(a, kPeerA, b, kPeerB);
        // Destroying the hosts has to give back both connected slots. They are kept per peer id
        // for the whole process, so a slot left here would stand in the way of the next direction,
        // which uses the same ids.
        hosts.clear();
        EXPECT_FALSE(WmTransactionTransport::isConnectedSlotTaken(kPeerA));
        EXPECT_FALSE(WmTransactionTransport::isConnectedSlotTaken(kPeerB));
    }
}

// Both ends connect at the same moment, and the arbitration has to leave one link. The race can
// fall differently each time, hence five rounds.
TEST_F(LoopbackTest, SimultaneousConnectsSettleOnOneConnection)
{
    for (int round = 0; round < 5; ++round)
    {
        TestTransportHost* a = makeHost(kPeerA);
        TestTransportHost* b = makeHost(kPeerB);
        a->connectTo(b->eventsUrl());
        b->connectTo(a->eventsUrl());
        // Being linked is not enough: while the losing attempt is still open, both ends can
        // already have an established transport. The counts make the wait last until the second
        // one has gone at both ends.
        ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB) && a->transportCount() == 1 && b->transportCount() == 1; }))
            << "round " << round << ": " << a->transportCount() << " " << b->transportCount();
        // Both ends are the same connection.
        EXPECT_NE(a->established(kPeerB)->isIncoming(), b->established(kPeerA)->isIncoming());
        exchange(a, kPeerA, b, kPeerB);
        // Gives the slots of both ids back, so that the next round starts from nothing.
        hosts.clear();
    }
}

// B does not know A's key, so A's first login fails and the second, as administrator, has to carry
// the handshake.
TEST_F(LoopbackTest, AdministratorCredentialsAreTriedWhenTheKeyIsUnknown)
{
    TestTransportHost* a = makeHost(kPeerA);
    // Without A's key, the link below can come about only through the administrator's digest from
    // SetUp.
    TestTransportHost* b = makeHost(kPeerB, Wm::PeerType::server, makeAuth(/*knowsPeerA*/ false));
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    // The POST channel switches to the administrator too.
    exchange(a, kPeerA, b, kPeerB);
}

// Neither the key nor the administrator is accepted: the refusing listener names itself
// in "X-server-guid", but a 401 proves nothing of its sender, and the originator takes no
// peer from it.
TEST_F(LoopbackTest, RefusedCredentialsNameNoPeer)
{
    // This table has no entry for A and another password for "admin", so both logins that A can
    // offer fail. B's own key is present as in makeAuth.
    auto auth = std::make_shared<TransportAuthProvider>();
    auth->addServer(kPeerB, keyOf(kPeerB));
    auth->addUser(QStringLiteral("admin"), QStringLiteral("another admin password"), /*isAdmin*/ true);
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB, Wm::PeerType::server, auth);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return a->transportCount() == 0; }));
    // No peer event may come from the attempt: the id in the refusal was not taken as that of a
    // peer found.
    EXPECT_TRUE(a->peerEvents().empty());
    EXPECT_EQ(0, b->transportCount());
}

// A client is not a server, so the credentials source gives it the operator's login, and the
// handshake takes the client's path to the same two-way stream.
TEST_F(LoopbackTest, DesktopClientConnectsAndStreamsBothWays)
{
    TestTransportHost* b = makeHost(kPeerB);
    TestTransportHost* client = makeHost(kClient, Wm::PeerType::desktopClient);
    client->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(client, kClient, b, kPeerB); }));
    // B learns the type from the handshake and has to record it, since it treats clients and
    // servers differently.
    EXPECT_EQ(Wm::PeerType::desktopClient, b->established(kClient)->remotePeer().peerType);
    // The client's transport is already open for reading once it is established; nothing in the
    // test had to switch that on.
    EXPECT_TRUE(client->established(kPeerB)->m_readSync);
    exchange(client, kClient, b, kPeerB);
}

// A client's transports log in with the user name and password of the URL it connected
// to its server with; a video-wall client sends its wall's id instead.
TEST_F(LoopbackTest, ClientTransportsLogInWithTheConnectionUrlsCredentials)
{
    // Resets the process-wide URL and wall id in a destructor, so that it also happens when an
    // ASSERT leaves the test early. Otherwise later tests would find this test's login.
    struct Restore
    {
        ~Restore()
        {
            WmTrellisConnectionFactory::setUrl(QUrl());
            WmTrellisConnectionFactory::setVideowallGuid(WmUuid());
        }
    } restore;
    // Replaces the fixture's source with the one under test; TearDown removes it again. B never
    // asks it in this test, because B does not originate a connection.
    WmTransactionTransport::setCredentialsSource(&clientTransportCredentials);
    TestTransportHost* b = makeHost(kPeerB);

    QUrl connectionUrl = b->eventsUrl();
    connectionUrl.setUserName(QStringLiteral("Operator")); // user names are sent in lower case
    connectionUrl.setPassword(QStringLiteral("wrong"));
    WmTrellisConnectionFactory::setUrl(connectionUrl);
    TestTransportHost* refused = makeHost(kClient, Wm::PeerType::desktopClient);
    refused->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return refused->transportCount() == 0; }));
    EXPECT_EQ(0, b->establishedCount());
    // Destroys the refused host, which is the last in the list, so that its id is free for the
    // client made below. The pointer refused must not be used after this line.
    hosts.pop_back();

    connectionUrl.setPassword(QStringLiteral("operator secret"));
    WmTrellisConnectionFactory::setUrl(connectionUrl);
    // The peer passed in is a default one: the login comes from the connection URL and not from
    // the local peer. The name is still as typed here, with its capital letter.
    const WmTransportCredentials credentials = clientTransportCredentials(ApiPeerData());
    EXPECT_EQ(QStringLiteral("Operator"), credentials.userName);
    EXPECT_EQ(QStringLiteral("operator secret"), credentials.password);
    EXPECT_TRUE(credentials.serverId.isNull() && !credentials.hasDatabase) << "no server form on a client";
    TestTransportHost* client = makeHost(kClient, Wm::PeerType::desktopClient);
    client->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(client, kClient, b, kPeerB); }));
    exchange(client, kClient, b, kPeerB);

    const WmUuid wall = WmUuid::createUuid();
    // The URL with its user and password is still set, so the checks below show that the wall's id
    // takes precedence over them.
    WmTrellisConnectionFactory::setVideowallGuid(wall);
    const WmTransportCredentials wallCredentials = clientTransportCredentials(ApiPeerData());
    EXPECT_EQ(wall, wallCredentials.videowallGuid);
    EXPECT_TRUE(wallCredentials.userName.isEmpty() && wallCredentials.password.isEmpty()) << "the id replaces them";
}

// A raw client handshake: the final GET's answer and the stream that follows it.
struct RawStream
{
    // Tells apart how an attempt ended: an HTTP status when an answer came, -1 when the client
    // finished without one, and 0 when nothing happened within the wait. The socket is set only
    // for a 200, and it stays open as long as someone holds it.
    int status = 0;
    zr_http::HttpHeaders headers;
    std::shared_ptr<WmStreamSocket> socket;
    QByteArray firstBytes;
};

// Sends one GET with the given login and waits up to 10 s for the outcome. On a 200 it takes the
// socket away from the HTTP client, so that the test itself plays the peer and decides whether the
// stream is read at all.
RawStream rawHandshake(const QUrl& url, const QString& user, const QString& password,
    const zr_http::HttpHeaders& extraHeaders = {})
{
    auto client = zr_http::AsyncHttpClient::create();
    client->setUserName(user);
    client->setUserPassword(password);
    for (const auto& [name, value]: extraHeaders)
        client->addAdditionalHeader(name, value);
    // Result and flag are shared with the two handlers, so they stay alive if a handler runs after
    // this function has given up waiting. A promise can be set once only and throws on the second
    // try; the flag lets the first of the two signals win.
    auto result = std::make_shared<std::promise<RawStream>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
        [result, answered](zr_http::AsyncHttpClientPtr c)
        {
            RawStream stream;
            stream.status = c->response()->statusCode;
            stream.headers = c->response()->headers;
            if (stream.status == 200)
            {
                // Bytes of the stream may have arrived together with the headers. They are already
                // in the client's buffer and would be missing from the socket, so they are saved
                // before the socket is taken.
                stream.firstBytes = c->fetchMessageBodyBuffer();
                stream.socket = c->takeSocket();
            }
            if (!answered->exchange(true))
                result->set_value(stream);
        });
    // Covers the attempt that ends without an answer to report, such as a connection that was
    // never made, so that the wait below does not have to run out.
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
        [result, answered](zr_http::AsyncHttpClientPtr c)
        {
            if (!answered->exchange(true))
            {
                RawStream stream;
                stream.status = c->response() ? c->response()->statusCode : -1;
                result->set_value(stream);
            }
        });
    EXPECT_TRUE(client->doGet(url));
    auto future = result->get_future();
    if (future.wait_for(10s) != std::future_status::ready)
        return RawStream();
    RawStream stream = future.get();
    // Stops the client before the last reference to it goes, so that no handler is still running.
    // The socket taken from it is not affected.
    client->pleaseStopSync();
    return stream;
}

// Appends the stage to the events path and puts the claimed id in the query. A server begins with
// ConnectingStage1, while a client goes straight to ConnectingStage2, whose answer is the stream.
// A null id is still sent as a guid item, which one of the refusals makes use of.
QUrl clientUrl(const QUrl& eventsUrl, const WmUuid& id, const QList<QPair<QString, QString>>& items, bool server = false)
{
    QUrl url = eventsUrl;
    url.setPath(url.path() + (server ? QStringLiteral("/ConnectingStage1") : QStringLiteral("/ConnectingStage2")));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("guid"), id.toString());
    for (const auto& item: items)
        query.addQueryItem(item.first, item.second);
    url.setQuery(query);
    return url;
}

// Reads until the peer has been silent for quietMs or the stream ends, and returns what came, with
// the bytes already fetched in front. A stream that stays open has no end to wait for, so silence
// has to serve as one; a slow sender needs a larger quietMs.
QByteArray readStream(const std::shared_ptr<WmStreamSocket>& socket, QByteArray bytes, int quietMs = 300)
{
    socket->setRecvTimeout(quietMs);
    char buffer[65536];
    for (;;)
    {
        const qint64 n = socket->recv(buffer, sizeof(buffer));
        // Zero is the end of the stream and a negative value a timeout or an error; in each case
        // what was read so far is the result.
        if (n <= 0)
            return bytes;
        bytes.append(buffer, int(n));
    }
}

// A client with isMobile and format=json is served by B as a mobile peer. It sends one command
// that such a client must not get and one that it may, and looks at the raw stream for what came
// through.
TEST_F(LoopbackTest, MobileJsonClientGetsOnlyItsCommandsAsJsonLines)
{
    TestTransportHost* b = makeHost(kPeerB);
    const RawStream stream = rawHandshake(clientUrl(b->eventsUrl(), kClient,
        {{QStringLiteral("isMobile"), QString()}, {QStringLiteral("format"), QStringLiteral("json")}}),
        QStringLiteral("operator"), QStringLiteral("operator secret"));
    ASSERT_EQ(200, stream.status);
    EXPECT_EQ(QByteArray(WmTransactionTransport::TUNNEL_CONTENT_TYPE), zr_http::getHeaderValue(stream.headers, "Content-Type"));
    EXPECT_EQ(kPeerB.toByteArray(), zr_http::getHeaderValue(stream.headers, "X-guid"));
    EXPECT_EQ(QByteArray("1030"), zr_http::getHeaderValue(stream.headers, "X-Zr-EC-PROTO-VERSION"));
    // The answer can reach the client before B has registered the transport, so the test waits for
    // B as well before it sends.
    ASSERT_TRUE(waitUntil([&]() { return b->established(kClient) != nullptr; }));
    EXPECT_EQ(Wm::PeerType::mobileClient, b->established(kClient)->remotePeer().peerType);

    ASSERT_TRUE(b->sendTo(kClient, WmTransaction<ApiFullInfoData>(ApiCommand::getFullInfo))); // not for mobiles
    const auto tran = removeUser(3);
    ASSERT_TRUE(b->sendTo(kClient, tran));
    std::vector<QByteArray> bodies;
    WmTransactionStreamParser parser(1 << 20, {}, [&bodies](const QByteArray& body) { bodies.push_back(body); return true; });
    ASSERT_TRUE(parser.setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE));
    ASSERT_TRUE(parser.processData(readStream(stream.socket, stream.firstBytes)));
    // Builds the expected text with the same JSON serializer, under the name "tran", so the test
    // fixes the envelope and the line ending and leaves the field layout to the serializer.
    QJsonObject line;
    WmJsonContext context;
    QJson::serialize(&context, tran, QStringLiteral("tran"), &line);
    // Comparing the whole list proves two things at once: getFullInfo left nothing in the stream,
    // although sendTo returned true for it, and the other command came as one JSON text closed by
    // CRLF.
    EXPECT_EQ((std::vector<QByteArray>{QJson::printed(line) + "\r\n"}), bodies);
}

// Checks that the answer's headers announce the coding in use and that the body really has it, by
// decoding the stream with a parser set to the expected values.
TEST_F(LoopbackTest, AcceptEncodingAndBase64AreNegotiated)
{
    struct Case
    {
        const char* acceptEncoding;
        bool base64;
        QByteArray expectedEncoding;
    };
    // Identity wins when it is acceptable, even if gzip is named first. With q=0 identity is ruled
    // out and gzip is left. Without an Accept-Encoding header the answer carries no
    // Content-Encoding at all, which the empty expected value stands for.
    const Case cases[] = {
        {"gzip, identity", false, "identity"},
        {"identity;q=0, gzip", true, "gzip"},
        {nullptr, true, QByteArray()},
    };
    for (const Case& c: cases)
    {
        TestTransportHost* b = makeHost(kPeerB);
        zr_http::HttpHeaders extra;
        if (c.acceptEncoding)
            zr_http::insertHeader(&extra, "Accept-Encoding", c.acceptEncoding);
        if (c.base64)
            zr_http::insertHeader(&extra, "X-Zr-base64-encoding-required", "true");
        const RawStream stream = rawHandshake(clientUrl(b->eventsUrl(), kClient, {{QStringLiteral("isClient"), QString()}}),
            QStringLiteral("operator"), QStringLiteral("operator secret"), extra);
        ASSERT_EQ(200, stream.status) << c.acceptEncoding;
        EXPECT_EQ(c.expectedEncoding, zr_http::getHeaderValue(stream.headers, "Content-Encoding"));
        EXPECT_EQ(c.base64 ? QByteArray("true") : QByteArray(),
            zr_http::getHeaderValue(stream.headers, "X-Zr-base64-encoding-required"));
        ASSERT_TRUE(waitUntil([&]() { return b->established(kClient) != nullptr; }));
        const auto tran = removeUser(4);
        ASSERT_TRUE(b->sendTo(kClient, tran));
        std::vector<QByteArray> bodies;
        WmTransactionStreamParser parser(1 << 20, {}, [&bodies](const QByteArray& body) { bodies.push_back(body); return true; });
        ASSERT_TRUE(parser.setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE));
        // The parser does not take these settings from the answer, so both have to be switched
        // here to match what was negotiated; a wrong one makes the parsing or the comparison below
        // fail.
        parser.setGzip(c.expectedEncoding == "gzip");
        parser.setBase64(c.base64);
        ASSERT_TRUE(parser.processData(readStream(stream.socket, stream.firstBytes)));
        ASSERT_EQ(1u, bodies.size()) << c.acceptEncoding;
        WmTransactionTransportHeader header;
        QByteArray data;
        // Splits the body into the transport header, which the sender adds, and the transaction's
        // own bytes; only the latter can equal the serialized original.
        ASSERT_TRUE(WmUbjsonTransactionSerializer::deserializeTran(bodies[0].constData(), bodies[0].size(), header, data));
        EXPECT_EQ(WmUbjson::serialized(tran), data);
        stream.socket->close();
        hosts.clear();
    }
}

// A transaction of about `bytes` bytes whose text gzip hardly shrinks.
WmTransaction<ApiResourceParamWithRefDataList> bulky(int n, int bytes)
{
    // Made once and then cut into slices, because drawing 64 KiB of random letters for each of up
    // to 2000 transactions would dominate the test's time.
    static const QString noise = []()
        {
            QString text;
            for (int i = 0; i < 256 * 1024; ++i)
                text.append(QLatin1Char(char('a' + QRandomGenerator::global()->bounded(26))));
            return text;
        }();
    ApiResourceParamWithRefData param;
    param.resourceId = WmUuid::createUuid();
    param.name = QStringLiteral("p%1").arg(n);
    // Takes a different slice for each n. With 65536 bytes the start is taken modulo 262144 -
    // 65536 = 196608, so n = 1 starts at 7919 and n = 25 at 197975 - 196608 = 1367. The number of
    // bytes must stay below the size of the noise, or the modulo has no valid divisor.
    param.value = noise.mid((n * 7919) % (noise.size() - bytes), bytes);
    WmTransaction<ApiResourceParamWithRefDataList> tran(ApiCommand::setResourceParams, {param});
    tran.persistentInfo.sequence = n;
    return tran;
}

// The handshake of a client of "operator" that will never read its stream.
RawStream unreadClientStream(TestTransportHost* server, bool base64, const char* acceptEncoding = nullptr)
{
    // Both headers are left out unless asked for, since their absence is a case of its own. The
    // caller has to keep the returned stream: its socket is what keeps the unread connection open.
    zr_http::HttpHeaders extra;
    if (acceptEncoding)
        zr_http::insertHeader(&extra, "Accept-Encoding", acceptEncoding);
    if (base64)
        zr_http::insertHeader(&extra, "X-Zr-base64-encoding-required", "true");
    return rawHandshake(clientUrl(server->eventsUrl(), kClient, {{QStringLiteral("isClient"), QString()}}),
        QStringLiteral("operator"), QStringLiteral("operator secret"), extra);
}

// A client that never reads: once more waits for it than a connection may hold (after what
// the kernel's buffers took), its connection ends as not reading, with the figures; plain,
// base64 and gzip streams alike.
TEST_F(LoopbackTest, AStreamNobodyReadsEndsAtItsBound)
{
    // 256 * 1024 is the 262144 that the text of the end reason is searched for below; the two have
    // to be changed together.
    constexpr qint64 kBound = 256 * 1024;
    WmTransactionTransport::setMaxQueuedBytes(kBound);
    struct Case
    {
        const char* name;
        bool base64;
        const char* acceptEncoding;
    };
    // The gzip case also asks for base64, so the queued bytes pass through both codings before
    // they are counted.
    for (const Case& c: {Case{"plain", false, nullptr}, Case{"base64", true, nullptr}, Case{"gzip", true, "gzip"}})
    {
        TestTransportHost* b = makeHost(kPeerB);
        const RawStream stream = unreadClientStream(b, c.base64, c.acceptEncoding);
        ASSERT_EQ(200, stream.status) << c.name;
        ASSERT_TRUE(waitUntil([&]() { return b->established(kClient) != nullptr; })) << c.name;
        // An upper limit and not an expected count: 2000 values of 64 KiB are 125 MiB, far more
        // than the bound and the socket buffers take. The loop stops as soon as B drops the
        // client.
        for (int n = 0; n < 2000 && b->established(kClient); ++n)
            b->sendTo(kClient, bulky(n, 64 * 1024));
        ASSERT_TRUE(waitUntil([&]() { return b->endReason(kClient).kind == WmPeerLinkFailure::Kind::notReading; }))
            << c.name;
        EXPECT_TRUE(b->endReason(kClient).detail.contains(QStringLiteral("more than the 262144")))
            << c.name << " " << b->endReason(kClient).detail.toStdString();
        // Closed only now, so that the connection above ended because of the bound and not because
        // the client went away.
        stream.socket->close();
        hosts.clear();
    }
}

// The answer to a peer's own request goes whole past the bound, and is read whole; a second
// answer while the first still waits unread counts against the bound like any change.
TEST_F(LoopbackTest, AnAnswerPassesTheBoundOnce)
{
    // 256 KiB against an answer of 200 values of 64 KiB, so the answer is many times larger than
    // what a connection may hold otherwise.
    WmTransactionTransport::setMaxQueuedBytes(256 * 1024);
    constexpr int kCount = 200; // 12.8 MB: more than the kernel's buffers take
    for (const bool askAgain: {false, true})
    {
        TestTransportHost* b = makeHost(kPeerB);
        const RawStream stream = unreadClientStream(b, /*base64*/ false);
        ASSERT_EQ(200, stream.status);
        ASSERT_TRUE(waitUntil([&]() { return b->established(kClient) != nullptr; }));
        // Kept for the comparison at the end, which shows that the same transport is still in
        // place and not a new one. The pointer also marks the transport that the answers are
        // declared for.
        WmTransactionTransport* transport = b->established(kClient);
        for (int answer = 0; answer < (askAgain ? 2 : 1); ++answer)
        {
            // Marks what is sent during its lifetime as one answer. It ends with each pass of the
            // outer loop, so the second pass opens a second answer while the first is still
            // waiting unread.
            const WmTransactionTransport::QueuedAnswer queued(transport);
            for (int n = 0; n < kCount && b->established(kClient); ++n)
                b->sendTo(kClient, bulky(n, 64 * 1024));
        }
        if (askAgain)
        {
            // In the second round nobody has read a byte, so the second answer meets a full queue
            // and the connection ends as not reading.
            EXPECT_TRUE(waitUntil([&]() { return b->endReason(kClient).kind == WmPeerLinkFailure::Kind::notReading; }));
        }
        else
        {
            int parts = 0;
            WmTransactionStreamParser parser(1 << 20, {}, [&parts](const QByteArray&) { ++parts; return true; });
            ASSERT_TRUE(parser.setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE));
            // Allows 2 s of silence instead of the usual 300 ms, since the server still has to
            // push out the queue as the reader makes room.
            ASSERT_TRUE(parser.processData(readStream(stream.socket, stream.firstBytes, 2000)));
            // The full count means that no part was dropped on the way past the bound.
            EXPECT_EQ(kCount, parts);
            EXPECT_EQ(transport, b->established(kClient));
        }
        stream.socket->close();
        hosts.clear();
    }
}

// Each case goes wrong in one respect, and the status tells which kind it is: 401 when the login
// itself fails, 403 when the login is good but may not have what it asks for. After each one, B
// must be as it was before.
TEST_F(LoopbackTest, RefusedHandshakesChangeNothing)
{
    TestTransportHost* b = makeHost(kPeerB);
    const QUrl url = b->eventsUrl();
    struct Case
    {
        const char* name;
        QUrl url;
        QString user;
        QString password;
        int status;
    };
    const QString peerAKey = keyOf(kPeerA);
    // Servers log in under their id in lower case, so the key cases below use exactly the name a
    // real peer A would.
    const QString peerAUser = kPeerA.toString().toLower();
    // An id that is in no login table, for the cases where a valid login claims to be someone
    // else.
    const WmUuid stranger = WmUuid::fromString(QStringLiteral("{5e000000-0000-0000-0000-00000000005e}"));
    const Case cases[] = {
        {"no credentials", clientUrl(url, kPeerA, {}, true), QString(), QString(), 401},
        {"wrong key", clientUrl(url, kPeerA, {}, true), peerAUser, QStringLiteral("wrong"), 401},
        {"server A posing as another server", clientUrl(url, stranger, {}, true), peerAUser, peerAKey, 403},
        {"server A with no guid (a random id)", clientUrl(url, WmUuid(), {}, true), peerAUser, peerAKey, 403},
        {"a user posing as a server", clientUrl(url, stranger, {}, true), QStringLiteral("operator"),
            QStringLiteral("operator secret"), 403},
        {"a user posing as server A", clientUrl(url, kPeerA, {}, true), QStringLiteral("operator"),
            QStringLiteral("operator secret"), 403},
        {"a user named as its own id posing as that server", clientUrl(url, kImpostor, {}, true),
            kImpostor.toString().toLower(), QStringLiteral("impostor secret"), 403},
        {"a client under the accepting server's own id", clientUrl(url, kPeerB, {{QStringLiteral("isClient"), QString()}}),
            QStringLiteral("operator"), QStringLiteral("operator secret"), 403},
        {"another system's peer", clientUrl(url, kClient, {{QStringLiteral("isClient"), QString()}}),
            QStringLiteral("operator"), QStringLiteral("operator secret"), 403},
        {"canceled final stage", clientUrl(url, kClient, {{QStringLiteral("isClient"), QString()},
            {QStringLiteral("canceled"), QString()}}), QStringLiteral("operator"), QStringLiteral("operator secret"), 403},
    };
    zr_http::HttpHeaders otherSystem;
    zr_http::insertHeader(&otherSystem, "X-Zr-EC-SYSTEM-NAME", "another system");
    for (const Case& c: cases)
    {
        // The header goes with this one case, which is found by its text; if the name in the table
        // is changed, it has to be changed here too, or the case is sent without the header.
        const bool named = QByteArray(c.name) == "another system's peer";
        const RawStream stream = rawHandshake(c.url, c.user, c.password, named ? otherSystem : zr_http::HttpHeaders());
        EXPECT_EQ(c.status, stream.status) << c.name;
        // A refusal must leave no transport behind and, for every id used in the table, neither a
        // connected slot nor a connecting flag. Anything left would block the real owner of that
        // id from connecting later.
        EXPECT_EQ(0, b->transportCount()) << c.name;
        for (const WmUuid& id: {kPeerA, kPeerB, stranger, kClient, kImpostor})
        {
            EXPECT_FALSE(WmTransactionTransport::isConnectedSlotTaken(id)) << c.name;
            EXPECT_FALSE(WmTransactionTransport::isConnectingFlagSet(id, false)) << c.name;
        }
    }
    // The administrator may introduce a server it does not know yet: the first stage is granted.
    EXPECT_EQ(204, rawHandshake(clientUrl(url, stranger, {}, true), QStringLiteral("admin"), kAdminPassword).status);
    ASSERT_TRUE(waitUntil([&]() { return !WmTransactionTransport::isConnectingFlagSet(stranger, false); }))
        << "the flag of a first stage whose second never came is given back";
}

// The same pair is tried with a set that leaves A out and with one that names it. In the first
// round a client also connects, to show that the set concerns servers only.
TEST_F(LoopbackTest, ANonEmptyAllowedSetAdmitsOnlyTheServersItNamesAndEveryClient)
{
    // Empties the process-wide set in a destructor, so that a failed assertion cannot leave the
    // restriction in place for other tests.
    struct RestoreAllowedPeers
    {
        ~RestoreAllowedPeers() { WmAllowedPeers::set({}); }
    } restore;
    for (const bool allowA: {false, true})
    {
        SCOPED_TRACE(allowA ? "A allowed" : "A not allowed");
        // The set must not be empty in either round, because an empty one restricts nothing. The
        // id of the impostor is merely some id other than A's.
        WmAllowedPeers::set(allowA ? QSet<WmUuid>{kPeerA} : QSet<WmUuid>{kImpostor});
        TestTransportHost* a = makeHost(kPeerA);
        TestTransportHost* b = makeHost(kPeerB);
        a->connectTo(b->eventsUrl());
        // When A is not allowed, this wait has to run out for its full 3 s, which is why the limit
        // is given here.
        EXPECT_EQ(allowA, waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }, 3s));
        if (!allowA)
        {
            EXPECT_EQ(0, b->transportCount());
            const RawStream client = rawHandshake(
                clientUrl(b->eventsUrl(), kClient, {{QStringLiteral("isClient"), QString()}}),
                QStringLiteral("operator"), QStringLiteral("operator secret"));
            EXPECT_EQ(200, client.status) << "clients are not restricted by the set";
        }
        hosts.clear();
    }
}

// Sends a server and a client to the same read-only B. The server, with a valid key, is refused
// and the client gets its stream, so the peer's role decides and not its login.
TEST_F(LoopbackTest, ReadOnlyDatabaseRefusesServerPeersOnly)
{
    Settings settings;
    Settings::ParamsMap params;
    params.insert(params::dbReadOnly, true);
    settings.loadParams(params);
    TestTransportHost* b = makeHost(kPeerB);
    // Uses A's right key, so the 403 cannot come from the credentials.
    const RawStream server = rawHandshake(clientUrl(b->eventsUrl(), kPeerA, {}, true), kPeerA.toString().toLower(),
        keyOf(kPeerA));
    EXPECT_EQ(403, server.status);
    EXPECT_FALSE(zr_http::hasHeader(server.headers, "X-guid")); // refused before any identity is given
    const RawStream client = rawHandshake(clientUrl(b->eventsUrl(), kClient, {{QStringLiteral("isClient"), QString()}}),
        QStringLiteral("operator"), QStringLiteral("operator secret"));
    EXPECT_EQ(200, client.status);
}

// Someone who knows a connection's id but has another login must not be able to feed transactions
// into it. The attempt must not harm the connection either.
TEST_F(LoopbackTest, PostFromAnotherPrincipalIsRefusedAndTheConnectionStays)
{
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    // The real id is used, so that the login is the only thing wrong with the POST.
    const WmUuid connectionGuid = b->established(kPeerA)->connectionGuid();

    auto client = zr_http::AsyncHttpClient::create();
    client->setUserName(QStringLiteral("operator"));
    client->setUserPassword(QStringLiteral("operator secret"));
    client->addAdditionalHeader("X-Zr-Connection-Guid", connectionGuid.toByteArray());
    // Lives on the stack and is captured by reference, so the function must not return before the
    // handler has run; the get() below waits for that.
    std::promise<int> status;
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
        [&status](zr_http::AsyncHttpClientPtr c) { status.set_value(c->response() ? c->response()->statusCode : -1); });
    QUrl url = b->eventsUrl();
    url.setPath(QStringLiteral("/ec2/forward_events/1"));
    ASSERT_TRUE(client->doPost(url, "application/ubjson", QByteArray("forged")));
    EXPECT_EQ(403, status.get_future().get());
    client->pleaseStopSync();
    // An absence cannot be waited for, so this gives a body that was let in by mistake the time to
    // show up before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(b->received().empty());
    // A's own POSTs still go through, so the refused one has not disturbed the channel.
    exchange(a, kPeerA, b, kPeerB);
}

// One POST on a client of its own, answered status (or -1).
int post(const zr_http::AsyncHttpClientPtr& client, const QByteArray& method, const QUrl& url, const QByteArray& body)
{
    // Shared with the handler, because the wait below can give up before the handler has run.
    auto status = std::make_shared<std::promise<int>>();
    // The same client is used for several POSTs. A handler left from the call before would set its
    // own promise a second time, which throws.
    QObject::disconnect(client.get(), nullptr, nullptr, nullptr);
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
        [status](zr_http::AsyncHttpClientPtr c) { status->set_value(c->response() ? c->response()->statusCode : -1); });
    if (!client->doRequest(method, url, "application/text", body))
        return -1;
    auto future = status->get_future();
    // A request that could not start, one that got no answer and one that timed out all give -1,
    // which no expected status can match.
    return future.wait_for(10s) == std::future_status::ready ? future.get() : -1;
}

// A POST of A's channel as the test writes it: base64 records, with the link's proof that A's
// transport would give it (the transport's own POSTs then go on with the next count).
int provedPost(WmTransactionTransport* from, const zr_http::AsyncHttpClientPtr& client, const QUrl& url,
    const QByteArray& body)
{
    // The proof is computed over these headers and the body, so they must match what is really
    // sent: the content type that post() uses, and the base64 header that the caller has put on
    // the client.
    zr_http::HttpHeaders covered;
    zr_http::insertHeader(&covered, "Content-Type", "application/text");
    zr_http::insertHeader(&covered, "X-Zr-base64-encoding-required", "true");
    // The client keeps its headers between requests, so the proof of the previous POST has to go
    // before the next one is added. Each call takes the next place in the link's count, so a proof
    // is made just before its POST and not reused.
    client->removeAdditionalHeader("X-Zr-Link-Mac");
    client->addAdditionalHeader("X-Zr-Link-Mac", WmTransactionTransportProbe::nextLinkProof(from, covered, body));
    return post(client, "POST", url, body);
}

// Long keep-alive periods: the test's own POSTs take the place of the transport's in the
// link's count, so none of its keep-alives may come in between.
void holdKeepAlives()
{
    // Called before the hosts are made, so that their transports start with these times. One
    // minute between keep-alives is longer than such a test runs; TearDown puts the defaults back.
    WmTransactionTransport::setKeepAliveTimings(60000, 120000);
}

// Walks through the door for POSTs: requests it turns away, two that it delivers in order, and a
// TCP connection that tries to switch to another link, which costs the link that it served before.
TEST_F(LoopbackTest, ForwardEventsReceiverServesOneConnectionPerTcpConnection)
{
    holdKeepAlives();
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    const WmUuid connectionGuid = b->established(kPeerA)->connectionGuid();
    QUrl url = b->eventsUrl();
    url.setPath(QStringLiteral("/ec2/forward_events/100"));

    // Gives a new client, and thus a new TCP connection, with A's login and the given connection
    // id. The base64 header goes on each one, as the bodies are sent in that form.
    const auto asPeerA = [](const WmUuid& guid)
        {
            auto client = zr_http::AsyncHttpClient::create();
            client->setUserName(kPeerA.toString().toLower());
            client->setUserPassword(keyOf(kPeerA));
            client->addAdditionalHeader("X-Zr-Connection-Guid", guid.toByteArray());
            client->addAdditionalHeader("X-Zr-base64-encoding-required", "true");
            return client;
        };
    // The login is right but the id belongs to no connection, hence 404 and not 403.
    EXPECT_EQ(404, post(asPeerA(WmUuid::createUuid()), "POST", url, QByteArray())) << "unknown connection";
    EXPECT_EQ(403, post(asPeerA(connectionGuid), "GET", url, QByteArray())) << "not a POST";

    // Two POSTs on one keep-alive connection reach the transport in order.
    WmTransactionTransportHeader header({kPeerA});
    // The header's sequence numbers are set by hand, 1000 and then 1001, rising as those of a
    // sending transport would.
    header.sequence = 1000;
    const auto first = removeUser(1);
    const auto second = removeUser(2);
    // encode puts the size in front of the record, which the receiver needs to find its end;
    // base64 is applied on top of that when the POST is made.
    const QByteArray records = WmSizedData::encode(
        WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(first), header));
    header.sequence = 1001;
    const QByteArray more = WmSizedData::encode(
        WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(second), header));
    // One client for both POSTs keeps them on one TCP connection, which is what the order and the
    // check after them depend on.
    auto client = asPeerA(connectionGuid);
    WmTransactionTransport* fromA = a->established(kPeerB);
    EXPECT_EQ(200, provedPost(fromA, client, url, records.toBase64()));
    EXPECT_EQ(200, provedPost(fromA, client, url, more.toBase64()));
    ASSERT_TRUE(waitUntil([&]() { return b->received().size() == 2; }));
    EXPECT_EQ(WmUbjson::serialized(first), b->received()[0].data);
    EXPECT_EQ(WmUbjson::serialized(second), b->received()[1].data);

    // Another connection's GUID on the same TCP connection: 403, and this connection ends.
    client->removeAdditionalHeader("X-Zr-Connection-Guid");
    client->addAdditionalHeader("X-Zr-Connection-Guid", WmUuid::createUuid().toByteArray());
    // A new id got 404 on a fresh connection above. Here the TCP connection is already bound to a
    // link, so naming another one is refused with 403.
    EXPECT_EQ(403, post(client, "POST", url, QByteArray()));
    EXPECT_TRUE(waitUntil([&]() { return b->transportCount() == 0; }));
    client->pleaseStopSync();
}

// One request on a client of its own; on a 200 the socket is taken over, as a peer that
// goes on writing requests on it does.
RawStream rawRequest(const QByteArray& method, const QUrl& url, const QString& user, const QString& password,
    const zr_http::HttpHeaders& headers, const QByteArray& body)
{
    // Differs from rawHandshake in that it sends a body and waits for the end of the exchange,
    // since this answer has no stream behind it.
    auto client = zr_http::AsyncHttpClient::create();
    client->setUserName(user);
    client->setUserPassword(password);
    for (const auto& [name, value]: headers)
        client->addAdditionalHeader(name, value);
    auto result = std::make_shared<std::promise<RawStream>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
        [result, answered](zr_http::AsyncHttpClientPtr c)
        {
            RawStream stream;
            stream.status = c->response() ? c->response()->statusCode : -1;
            // The socket is taken inside the handler, while the client still holds it. For any
            // other status it stays empty and the connection ends with the client.
            if (stream.status == 200)
                stream.socket = c->takeSocket();
            if (!answered->exchange(true))
                result->set_value(stream);
        });
    EXPECT_TRUE(client->doRequest(method, url, "application/ubjson", body));
    auto future = result->get_future();
    if (future.wait_for(10s) != std::future_status::ready)
        return RawStream();
    RawStream stream = future.get();
    client->pleaseStopSync();
    return stream;
}

// Gives the transport header and the transaction without a size in front. A request on the second
// socket carries one transaction, and its Content-Length already says where it ends.
QByteArray framedRemoveUser(const WmTransaction<ApiIdData>& tran, qint32 sequence)
{
    WmTransactionTransportHeader header({kPeerA});
    header.sequence = sequence;
    return WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header);
}

// The proof line of A's next request on a socket of its own.
QByteArray requestProof(WmTransactionTransport* from, const QByteArray& body)
{
    // Only the content type is covered here, because these requests carry no base64 header. It has
    // to be the same text that rawPost and rawRequest send.
    zr_http::HttpHeaders covered;
    zr_http::insertHeader(&covered, "Content-Type", "application/ubjson");
    return WmTransactionTransportProbe::nextLinkProof(from, covered, body);
}

// Writes a whole request by hand, so that several can be put into one buffer. Every call uses up a
// place in A's count, so requests must be built in the order in which they are written. An empty
// body gives Content-Length 0.
QByteArray rawPost(WmTransactionTransport* from, const QByteArray& body)
{
    return "POST /ec2/events?guid=" + kPeerA.toByteArray() + " HTTP/1.1\r\nContent-Type: application/ubjson\r\n"
        "X-Zr-Link-Mac: " + requestProof(from, body) + "\r\n"
        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A peer that sends on a socket of its own: it opens it with a POST to the events path
// naming the connection; the 200 answers that POST, whose body is the first transaction,
// and the requests it writes after it each carry one more.
TEST_F(LoopbackTest, SecondSocketCarriesThePeersRequestsInOrder)
{
    holdKeepAlives();
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    const WmUuid connectionGuid = b->established(kPeerA)->connectionGuid();
    // The path is that of a server's first stage; the POST method and the connection headers below
    // make it the opening of a second socket instead of a new handshake.
    const QUrl url = clientUrl(b->eventsUrl(), kPeerA, {}, /*server*/ true);
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "X-Zr-Connection-Guid", connectionGuid.toByteArray());
    zr_http::insertHeader(&headers, "X-Zr-Connection-Direction", "outgoing");

    // The administrator may pass the door, but the connection belongs to peer A's key.
    EXPECT_EQ(403, rawRequest("POST", url, QStringLiteral("admin"), kAdminPassword, headers,
        framedRemoveUser(removeUser(9), 9)).status);
    // The login is A's own, but without the headers there is no connection to attach to.
    EXPECT_EQ(403, rawRequest("POST", url, kPeerA.toString().toLower(), keyOf(kPeerA), {}, QByteArray()).status)
        << "no connection named";

    // They go out with the header sequences 2001 to 2004: the first in the opening POST, the other
    // three on the socket that it leaves open.
    std::vector<WmTransaction<ApiIdData>> sent{removeUser(1), removeUser(2), removeUser(3), removeUser(4)};
    WmTransactionTransport* fromA = a->established(kPeerB);
    // A copy, so that headers stays without a proof for the refused attempt further down.
    zr_http::HttpHeaders opening = headers;
    zr_http::insertHeader(&opening, "X-Zr-Link-Mac", requestProof(fromA, framedRemoveUser(sent[0], 2001)));
    // The body is built a second time from the same transaction and number, so its bytes are those
    // that the proof was made for.
    const RawStream channel = rawRequest("POST", url, kPeerA.toString().toLower(), keyOf(kPeerA), opening,
        framedRemoveUser(sent[0], 2001));
    ASSERT_EQ(200, channel.status);
    ASSERT_TRUE(channel.socket);
    // Pipelined, split across writes, a keep-alive among them.
    // One after another: each takes the next place in A's count.
    QByteArray more = rawPost(fromA, framedRemoveUser(sent[1], 2002));
    // The keep-alive carries no transaction but takes its place in the count, so its proof has to
    // be made here, between those of its neighbours.
    more += rawPost(fromA, QByteArray());
    more += rawPost(fromA, framedRemoveUser(sent[2], 2003));
    more += rawPost(fromA, framedRemoveUser(sent[3], 2004));
    // Cuts the buffer without regard to where a request begins, so the receiver has to keep an
    // unfinished request until the rest arrives.
    const int cut = more.size() / 2 + 3;
    ASSERT_TRUE(channel.socket->sendAll(more.left(cut)));
    // The pause makes it likely that the two parts reach B in separate reads instead of being
    // joined on the way.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(channel.socket->sendAll(more.mid(cut)));
    ASSERT_TRUE(waitUntil([&]() { return b->received().size() == sent.size(); }));
    // Order, sender and sequence are checked for each: i = 3 must carry 2004. The wait above was
    // for exactly four, so the keep-alive did not count as a transaction.
    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(WmUbjson::serialized(sent[i]), b->received()[i].data) << i;
        EXPECT_EQ(kPeerA, b->received()[i].fromPeer);
        EXPECT_EQ(qint32(2001 + i), b->received()[i].header.sequence);
    }
    EXPECT_TRUE(streamedWithoutError(b->statesSeen(kPeerA))) << statesText(b->statesSeen(kPeerA));

    // A second socket for the same connection is refused; the first one stays (and A's own
    // POSTs go on with the count after the test's).
    EXPECT_EQ(403, rawRequest("POST", url, kPeerA.toString().toLower(), keyOf(kPeerA), headers,
        framedRemoveUser(removeUser(5), 2005)).status);
    exchange(a, kPeerA, b, kPeerB);
    // Malformed bytes end the connection, and its slot is free again.
    ASSERT_TRUE(channel.socket->sendAll("NOT HTTP AT ALL\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&]() { return b->transportCount() == 0; }));
    // The slot is given back a little after the host has dropped the transport, so it needs a wait
    // of its own.
    EXPECT_TRUE(waitUntil([&]() { return !WmTransactionTransport::isConnectedSlotTaken(kPeerA); }));
    channel.socket->close();
}

// The REST form of the forward-events door, served by a REST pool on the listener: one
// POST at a time, the same principal check, and a refusal leaves the connection alone.
TEST_F(LoopbackTest, RestForwardEventsReceiverTakesPostsOfTheConnectionsPrincipalOnly)
{
    // As in the other tests that write A's POSTs themselves, the transport's keep-alives must not
    // take a place in the count between them.
    holdKeepAlives();
    const QString kRestPath = QStringLiteral("ec2/rest_forward_events");
    // The handler is registered without a leading slash; the URL below adds the one that a request
    // path needs.
    restPool.registerHandler(kRestPath, new WmRestTransactionReceiver());
    TestTransportHost* a = makeHost(kPeerA);
    // Built by hand instead of through makeHost, because this host takes a callback that attaches
    // the REST pool to its listener. It still goes into hosts, so the fixture destroys it before
    // the pool.
    hosts.push_back(std::make_unique<TestTransportHost>(ApiPeerData(kPeerB, WmUuid::createUuid(), Wm::PeerType::server),
        makeAuth(), [this](WmUniversalTcpListener* listener) { restPool.registerOn(listener); }));
    TestTransportHost* b = hosts.back().get();
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    const WmUuid connectionGuid = b->established(kPeerA)->connectionGuid();
    QUrl url = b->eventsUrl();
    url.setPath(QLatin1Char('/') + kRestPath);

    const auto as = [](const QString& user, const QString& password, const QByteArray& guid)
        {
            auto client = zr_http::AsyncHttpClient::create();
            client->setUserName(user);
            client->setUserPassword(password);
            // A null array, which is what QByteArray() gives, means that the header is left out
            // altogether; this is how the case without a connection header is made.
            if (!guid.isNull())
                client->addAdditionalHeader("X-Zr-Connection-Guid", guid);
            client->addAdditionalHeader("X-Zr-base64-encoding-required", "true");
            return client;
        };
    const auto asPeerA = [&as](const QByteArray& guid) { return as(kPeerA.toString().toLower(), keyOf(kPeerA), guid); };

    WmTransactionTransportHeader header({kPeerA});
    header.sequence = 2000;
    const auto first = removeUser(1);
    // Here the record is encoded to base64 at once, since the same bytes serve the refusals first
    // and the accepted POST afterwards.
    const QByteArray record = WmSizedData::encode(
        WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(first), header)).toBase64();

    struct Case
    {
        const char* what;
        zr_http::AsyncHttpClientPtr client;
        QByteArray method;
        int status;
    };
    // A wrong method is 400 here, where the other door answers 403. A missing id or another login
    // is 403, and an id that cannot be read is treated like an unknown one, 404.
    const Case refusals[] = {
        {"GET", asPeerA(connectionGuid.toByteArray()), "GET", 400},
        {"no connection header", asPeerA(QByteArray()), "POST", 403},
        {"another principal", as(QStringLiteral("operator"), QStringLiteral("operator secret"),
            connectionGuid.toByteArray()), "POST", 403},
        {"unknown connection", asPeerA(WmUuid::createUuid().toByteArray()), "POST", 404},
        {"unreadable connection id", asPeerA("not-a-guid"), "POST", 404},
    };
    for (const Case& c: refusals)
    {
        // These go through post() and not provedPost(), so they take no place in A's count and the
        // proved POSTs below still follow on from it.
        EXPECT_EQ(c.status, post(c.client, c.method, url, record)) << c.what;
        c.client->pleaseStopSync();
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(b->received().empty());
    EXPECT_TRUE(linked(a, kPeerA, b, kPeerB)) << "a refusal leaves the connection alone";

    // Two POSTs of the right principal on one keep-alive connection arrive in order.
    header.sequence = 2001;
    // Together with the record made above this gives the sequences 2000 and 2001, in the order of
    // sending.
    const auto second = removeUser(2);
    const QByteArray more = WmSizedData::encode(
        WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(second), header)).toBase64();
    auto client = asPeerA(connectionGuid.toByteArray());
    WmTransactionTransport* fromA = a->established(kPeerB);
    EXPECT_EQ(200, provedPost(fromA, client, url, record));
    EXPECT_EQ(200, provedPost(fromA, client, url, more));
    ASSERT_TRUE(waitUntil([&]() { return b->received().size() == 2; }));
    EXPECT_EQ(WmUbjson::serialized(first), b->received()[0].data);
    EXPECT_EQ(WmUbjson::serialized(second), b->received()[1].data);
    client->pleaseStopSync();

    // Ending the REST client's TCP connection does not take the transaction connection down
    // (A's own POSTs go on with the count after the test's).
    std::this_thread::sleep_for(200ms);
    // Passes only if the link survived and B's count agrees with A's after the two POSTs that the
    // test made in its place.
    exchange(a, kPeerA, b, kPeerB);
}

// Unlike the refusals, a POST that has the right login and proof but an unusable body costs the
// whole connection, and nothing of it may reach the host.
TEST_F(LoopbackTest, MalformedOrOversizedPostEndsTheConnection)
{
    holdKeepAlives();
    // The prefix announces 2147483647 bytes while a single one follows, so the receiver must judge
    // the size by itself and not wait for the rest.
    const QByteArray oversizedPrefix = QByteArray::fromHex("7FFFFFFF") + "x";
    struct Case
    {
        const char* name;
        QByteArray body;
    };
    // Each body gets one layer further than the one before: the first fails at base64, the second
    // decodes but has an impossible size, and the third has a correct size of 7 but no readable
    // header.
    const Case cases[] = {
        {"not base64", "%%%%"},
        {"length prefix above the maximum", oversizedPrefix.toBase64()},
        {"header that is not UBJSON", WmSizedData::encode("garbage").toBase64()},
    };
    for (const Case& c: cases)
    {
        // A new pair for each case, since the case before has ended its connection.
        TestTransportHost* a = makeHost(kPeerA);
        TestTransportHost* b = makeHost(kPeerB);
        a->connectTo(b->eventsUrl());
        ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); })) << c.name;
        auto client = zr_http::AsyncHttpClient::create();
        client->setUserName(kPeerA.toString().toLower());
        client->setUserPassword(keyOf(kPeerA));
        client->addAdditionalHeader("X-Zr-Connection-Guid", b->established(kPeerA)->connectionGuid().toByteArray());
        client->addAdditionalHeader("X-Zr-base64-encoding-required", "true");
        QUrl url = b->eventsUrl();
        url.setPath(QStringLiteral("/ec2/forward_events/7"));
        // Proved as A would: what ends the connection is the body itself.
        provedPost(a->established(kPeerB), client, url, c.body);
        // The status of the POST is not looked at; what counts is that B has dropped the
        // transport.
        EXPECT_TRUE(waitUntil([&]() { return b->transportCount() == 0; })) << c.name;
        EXPECT_TRUE(b->received().empty()) << c.name;
        client->pleaseStopSync();
        hosts.clear();
    }
}

// The handshake succeeds but B's host does not take the finished transport. Everything that the
// attempt had reserved must be given back at both ends, or the pair could not connect again.
TEST_F(LoopbackTest, DeclinedAdoptionLeavesNoSlotBehind)
{
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    b->setDeclineAdoption(true);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return a->transportCount() == 0; }));
    // Slots and flags are given back when the closed transport is deleted, just after the host forgets it.
    EXPECT_TRUE(waitUntil([]()
        {
            // Both hosts live in one process, so one check sees both sides: A's id is what B
            // reserved for the incoming attempt, and B's id, with true, is what A reserved for its
            // outgoing one.
            return !WmTransactionTransport::isConnectedSlotTaken(kPeerA)
                && !WmTransactionTransport::isConnectingFlagSet(kPeerA, false)
                && !WmTransactionTransport::isConnectedSlotTaken(kPeerB)
                && !WmTransactionTransport::isConnectingFlagSet(kPeerB, true);
        }, 2s));
    // With the refusal lifted, the same two hosts must link, which a leftover slot or flag would
    // prevent.
    b->setDeclineAdoption(false);
    a->connectTo(b->eventsUrl());
    EXPECT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
}

// A's host takes transactions without finishing them, so A has to stop reading its stream after a
// while. Nothing may be lost: once the host goes on, the rest arrives in order.
TEST_F(LoopbackTest, ReadingStopsAboveFifteenUnprocessedTransactions)
{
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    // Set before the first transaction is sent, so that every one of them counts as unprocessed.
    a->setHoldProcessing(true);
    const int total = 40;
    std::vector<QByteArray> sent;
    for (int i = 0; i < total; ++i)
    {
        const auto tran = removeUser(i);
        sent.push_back(WmUbjson::serialized(tran));
        ASSERT_TRUE(b->sendTo(kPeerA, tran));
        // Waits until B has written each one before the next, so that they leave one by one and A
        // can stop between two of them.
        ASSERT_TRUE(waitUntil([&]() { return !b->established(kPeerA)->hasUnsendData(); }));
    }
    // Gives A the time to read as far as it is willing to, so that the number taken next is a
    // resting point and not a snapshot on the way.
    std::this_thread::sleep_for(500ms);
    const size_t held = a->received().size();
    // The limit is passed a little before reading stops, so the test asks for more than the limit
    // and fewer than the 40 sent, and not for an exact number.
    EXPECT_GT(held, size_t(WmTransactionTransport::kMaxUnprocessedTransactions));
    EXPECT_LT(held, size_t(total));
    EXPECT_FALSE(a->established(kPeerB)->isHttpKeepAliveTimeout()); // no read pending, no timeout
    // Finishing the held ones brings A below the limit again, and it resumes reading without
    // anything new being sent.
    a->setHoldProcessing(false);
    ASSERT_TRUE(waitUntil([&]() { return a->received().size() == size_t(total); }));
    for (int i = 0; i < total; ++i)
        EXPECT_EQ(sent[size_t(i)], a->received()[size_t(i)].data) << i;
}

// The POST channel waits between POSTs without a worker, yet still holds the next POST
// back while the host is behind, and counts as one channel of the peer's principal.
TEST_F(LoopbackTest, PostChannelKeepsItsFlowControlAndCountsAsOneChannel)
{
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    // The same hold as in the test before, but at the end that receives by POST, so here it is the
    // answer to a POST or the reading of the next one that has to wait.
    b->setHoldProcessing(true);
    const int total = 40;
    std::vector<QByteArray> sent;
    for (int i = 0; i < total; ++i)
    {
        const auto tran = removeUser(i);
        sent.push_back(WmUbjson::serialized(tran));
        ASSERT_TRUE(a->sendTo(kPeerB, tran));
        // One POST each (records queued together leave in one), until B holds them back.
        ASSERT_TRUE(waitUntil([&]()
            {
                // The second condition ends the wait once B is holding back: from then on A's data
                // stays unsent, and waiting for the first alone would time out.
                return !a->established(kPeerB)->hasUnsendData()
                    || b->received().size() > size_t(WmTransactionTransport::kMaxUnprocessedTransactions);
            }));
    }
    std::this_thread::sleep_for(500ms);
    // Fewer than all 40 have arrived, so B really was holding A's channel back.
    EXPECT_LT(b->received().size(), size_t(total));
    // At B, A holds its stream and its channel; A accepted nothing.
    EXPECT_EQ(1, b->listener()->userSlotCount(TRANSACTION_EVENTS_PATH, kPeerA));
    // One slot, although many POSTs have come: they share a channel, which is counted once for A
    // however many requests it carries.
    EXPECT_EQ(1, b->listener()->userSlotCount(INCOMING_TRANSACTIONS_PATH, kPeerA));
    EXPECT_EQ(0, a->listener()->connectionCount());
    b->setHoldProcessing(false);
    ASSERT_TRUE(waitUntil([&]() { return b->received().size() == size_t(total); }));
    for (int i = 0; i < total; ++i)
        EXPECT_EQ(sent[size_t(i)], b->received()[size_t(i)].data) << i;
    // After the hold, both directions still work on the same link.
    exchange(a, kPeerA, b, kPeerB);
}

// Destroys a host in the middle of its stream and follows what the other end makes of it: an
// error, then closed, then a free slot, so that the peer can come back under the same id.
TEST_F(LoopbackTest, PeerKilledMidStreamEndsInErrorThenClosedAndTheSlotIsFree)
{
    TestTransportHost* a = makeHost(kPeerA);
    {
        // Owned by this block and not by hosts, so that the closing brace destroys it at a known
        // moment.
        auto b = std::make_unique<TestTransportHost>(ApiPeerData(kPeerB, WmUuid::createUuid(), Wm::PeerType::server), makeAuth());
        a->connectTo(b->eventsUrl());
        ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b.get(), kPeerB); }));
        // Sent without waiting and without looking at the results, so that some are likely still
        // on their way when the host goes.
        for (int i = 0; i < 50; ++i)
            b->sendTo(kPeerA, removeUser(i));
    } // B dies with its stream in flight
    ASSERT_TRUE(waitUntil([&]() { return a->transportCount() == 0; }));
    // The states are kept by the host under the peer's id and can be read after the transport
    // itself has gone. Only the last two are fixed here, as those before depend on how far the
    // link had come.
    const std::vector<WmTransactionTransport::State> states = a->statesSeen(kPeerB);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(WmTransactionTransport::Error, states[states.size() - 2]);
    EXPECT_EQ(WmTransactionTransport::Closed, states.back());
    // The slot is given back when the closed transport is deleted, just after the host forgets it.
    EXPECT_TRUE(waitUntil([]() { return !WmTransactionTransport::isConnectedSlotTaken(kPeerB); }, 2s));
    // The pair meets again.
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    EXPECT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
}

// Short times make both halves quick to see: a link that is idle but answered must live, and one
// whose peer stops sending must end.
TEST_F(LoopbackTest, KeepAliveHoldsAnIdleLinkAndASilentPeerIsDropped)
{
    // A keep-alive every 200 ms against a limit of 1000 ms, so several can be late before a link
    // counts as silent.
    WmTransactionTransport::setKeepAliveTimings(200, 1000);
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    std::this_thread::sleep_for(3s); // three timeouts of silence, but keep-alives flow both ways
    EXPECT_TRUE(linked(a, kPeerA, b, kPeerB));
    EXPECT_TRUE(streamedWithoutError(a->statesSeen(kPeerB)));
    EXPECT_TRUE(streamedWithoutError(b->statesSeen(kPeerA)));
    EXPECT_TRUE(a->received().empty()); // keep-alives carry no transaction

    // A peer that answers the handshake (proving itself as a server does), takes A's
    // keep-alive POSTs and then says nothing.
    const WmUuid silentId = WmUuid::fromString(QStringLiteral("{5100e000-0000-0000-0000-000000000051}"));
    StandInDigestGate gate;
    gate.addUser(kPeerA.toString().toLower(), keyOf(kPeerA));
    const auto isStream = [](const StandInRequest& request) { return request.target.contains("/ConnectingStage2"); };
    StandInHttpServer silentPeer([&](const StandInRequest& request)
        {
            return gate.answer(request, [&](const QString&) -> QByteArray
                {
                    // Sent with both stages. The id is what A files the link under, so it has to
                    // be the one that the checks below ask for.
                    const QByteArray identity = "X-guid: " + silentId.toByteArray() + "\r\nX-Zr-EC-PROTO-VERSION: 1030\r\n"
                        "Content-Type: multipart/mixed; boundary=ec2boundary\r\n";
                    // A's keep-alive POSTs are answered properly, so that what ends the link is
                    // the silence on the stream and not a failed POST.
                    if (request.method == "POST")
                        return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
                    // There is no Content-Length and the connection is marked to close, so the
                    // body lasts until the connection ends; A sees a stream that is open but
                    // carries nothing.
                    if (isStream(request))
                        return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + identity + "\r\n";
                    // The answer to the first stage, on a connection that stays open for the next
                    // request.
                    return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: keep-alive\r\n" + identity + "\r\n";
                });
        }, isStream);
    QUrl silentUrl = silentPeer.url();
    silentUrl.setPath(QStringLiteral("/ec2/events"));
    a->connectTo(silentUrl);
    ASSERT_TRUE(waitUntil([&]() { return a->established(silentId) != nullptr; })) << statesText(a->statesSeen(silentId));
    // The limit is 1000 ms of silence, so 2500 ms leaves room for the timeout to be noticed and
    // the transport to be closed. The check for an empty list comes first because back() needs an
    // element.
    EXPECT_TRUE(waitUntil([&]() { return !a->statesSeen(silentId).empty() && a->statesSeen(silentId).back() == WmTransactionTransport::Closed; }, 2500ms));
}

// The real timings: a link with nothing to say lives past the 15 s of silence.
TEST_F(LoopbackTest, IdleLinkOutlivesFifteenSeconds)
{
    // No timings are set here: SetUp has put the transport's own defaults in place, and those are
    // what this test is about.
    TestTransportHost* a = makeHost(kPeerA);
    TestTransportHost* b = makeHost(kPeerB);
    a->connectTo(b->eventsUrl());
    ASSERT_TRUE(waitUntil([&]() { return linked(a, kPeerA, b, kPeerB); }));
    // Two seconds more than the limit, so a link without working keep-alives would have been
    // dropped by now.
    std::this_thread::sleep_for(17s);
    EXPECT_TRUE(linked(a, kPeerA, b, kPeerB));
    EXPECT_TRUE(streamedWithoutError(a->statesSeen(kPeerB)));
    // A link can look established and still be dead, so the test ends by sending something each
    // way.
    exchange(a, kPeerA, b, kPeerB);
}

} // namespace
} // namespace test
