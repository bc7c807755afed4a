// zr_http::HttpConnectionPool: idle connections closed after their time and bounded per
// server, connections the server closed never handed out, the Digest challenge shared
// with one growing nonce count that a late refusal does not start over, the number of
// servers bounded; and clients made one per request reusing one connection through it.

#include "http_test_fixture.h"

#include "common/http/async_http_client.h"
#include "common/http/http_connection_pool.h"

#include <atomic>
#include <set>

namespace {

using test::FunctionRestHandler;
using zr_http::HttpConnectionPool;

HttpConnectionPool::Key keyOf(const QString& user = QStringLiteral("ana"))
{
    return HttpConnectionPool::Key{QStringLiteral("http"), QStringLiteral("127.0.0.1"), 7001, user};
}

zr_http::DigestChallenge challenge(const QByteArray& nonce)
{
    zr_http::DigestChallenge result;
    result.realm = "trellis";
    result.nonce = nonce;
    result.qop = "auth";
    return result;
}

class HttpConnectionPoolTest: public test::HttpServerFixture
{
protected:
    void SetUp() override
    {
        createServer();
        pool.registerHandler(QStringLiteral("ec2/hello"), new FunctionRestHandler(
            [this](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
                WmRestConnectionProcessor* owner)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_clientPorts.insert(owner->socket()->remoteAddress().port);
                result = "hello";
                contentType = "text/plain";
                return 200;
            }));
        startServer();
    }

    // Distinct client ports the server has seen: its connections.
    int connectionsSeen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_clientPorts.size());
    }

    mutable std::mutex m_mutex;
    std::set<quint16> m_clientPorts;
};

TEST_F(HttpConnectionPoolTest, IdleConnectionsAreClosedAfterTheirTime)
{
    HttpConnectionPool::Settings settings;
    settings.idleTimeoutMs = 100;
    const auto connections = HttpConnectionPool::create(settings);
    const auto socket = connectRaw();
    connections->put(keyOf(), socket);
    EXPECT_EQ(1, connections->idleCount());
    EXPECT_TRUE(test::waitFor([&]() { return !socket->isOpen(); }, 5000));
    EXPECT_EQ(0, connections->idleCount());
    EXPECT_EQ(nullptr, connections->take(keyOf()));
}

TEST_F(HttpConnectionPoolTest, IdleConnectionsAreBoundedPerServerAndClosedOnesNeverHandedOut)
{
    HttpConnectionPool::Settings settings;
    settings.maxIdlePerKey = 2;
    const auto connections = HttpConnectionPool::create(settings);
    std::vector<std::shared_ptr<WmStreamSocket>> sockets;
    for (int i = 0; i < 3; ++i)
    {
        sockets.push_back(connectRaw());
        connections->put(keyOf(), sockets.back());
    }
    EXPECT_EQ(2, connections->idleCount());
    EXPECT_FALSE(sockets[2]->isOpen());     // beyond the bound: closed at once

    // The most recent is handed out first; one closed meanwhile is dropped.
    sockets[1]->shutdown();
    EXPECT_EQ(nullptr, connections->take(keyOf(QStringLiteral("bob"))));
    EXPECT_EQ(sockets[0], connections->take(keyOf()));
    EXPECT_EQ(nullptr, connections->take(keyOf()));
}

TEST_F(HttpConnectionPoolTest, ChallengeIsSharedWithOneGrowingCount)
{
    const auto connections = HttpConnectionPool::create();
    zr_http::DigestChallenge got;
    quint32 count = 0;
    EXPECT_FALSE(connections->nextAuthorization(keyOf(), &got, &count));

    connections->offerChallenge(keyOf(), challenge("n1"), QByteArray());
    ASSERT_TRUE(connections->nextAuthorization(keyOf(), &got, &count));
    EXPECT_EQ(QByteArray("n1"), got.nonce);
    EXPECT_EQ(1u, count);
    ASSERT_TRUE(connections->nextAuthorization(keyOf(), &got, &count));
    EXPECT_EQ(2u, count);
    EXPECT_FALSE(connections->nextAuthorization(keyOf(QStringLiteral("bob")), &got, &count));

    // A request refused on a nonce already replaced (or on none) leaves the newer nonce.
    connections->offerChallenge(keyOf(), challenge("n2"), QByteArrayLiteral("n0"));
    connections->offerChallenge(keyOf(), challenge("n2"), QByteArray());
    ASSERT_TRUE(connections->nextAuthorization(keyOf(), &got, &count));
    EXPECT_EQ(QByteArray("n1"), got.nonce);
    EXPECT_EQ(3u, count);

    // Refused on the current nonce: the new one starts its own counts.
    connections->offerChallenge(keyOf(), challenge("n3"), QByteArrayLiteral("n1"));
    ASSERT_TRUE(connections->nextAuthorization(keyOf(), &got, &count));
    EXPECT_EQ(QByteArray("n3"), got.nonce);
    EXPECT_EQ(1u, count);
}

TEST_F(HttpConnectionPoolTest, ServersAreBounded)
{
    HttpConnectionPool::Settings settings;
    settings.maxKeys = 2;
    const auto connections = HttpConnectionPool::create(settings);
    const QStringList users{QStringLiteral("u1"), QStringLiteral("u2"), QStringLiteral("u3")};
    for (const QString& user: users)
        connections->offerChallenge(keyOf(user), challenge(user.toLatin1()), QByteArray());
    zr_http::DigestChallenge got;
    quint32 count = 0;
    EXPECT_FALSE(connections->nextAuthorization(keyOf(users[0]), &got, &count)); // the least recently used
    EXPECT_TRUE(connections->nextAuthorization(keyOf(users[1]), &got, &count));
    EXPECT_TRUE(connections->nextAuthorization(keyOf(users[2]), &got, &count));
}

TEST_F(HttpConnectionPoolTest, ClientsMadeOnePerRequestShareAConnection)
{
    const auto connections = HttpConnectionPool::create();
    for (int i = 0; i < 5; ++i)
    {
        auto client = zr_http::AsyncHttpClient::create();
        client->setConnectionPool(connections);
        std::atomic<bool> done{false};
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
            [&done](zr_http::AsyncHttpClientPtr) { done = true; });
        ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/hello"))));
        ASSERT_TRUE(test::waitFor([&]() { return done.load(); }, 5000));
        ASSERT_FALSE(client->failed());
        EXPECT_EQ(QByteArray("hello"), client->fetchMessageBodyBuffer());
        client->pleaseStopSync();
    }
    EXPECT_EQ(1, connectionsSeen());
    EXPECT_EQ(1, connections->idleCount());
}

} // namespace
