// The listener's long-lived connections over real sockets on 127.0.0.1: a socket that a
// processor took keeps counting against the bounds until it closes, a user holds at most
// its slots of a kind, and a processor that parks with state of its own between
// requests holds no worker while it waits (and hears of the end of its connection).

#include "http_test_fixture.h"

#include "common/http/wm_http_client.h"

#include <atomic>
#include <condition_variable>
#include <vector>

namespace {

using test::FunctionRestHandler;

const QByteArray kStreamKind = "test/stream";
const QByteArray kChannelKind = "test/channel";

// Sockets taken by the stream processors.
struct TakenSockets
{
    std::mutex mutex;
    std::vector<std::shared_ptr<WmStreamSocket>> sockets;

    void add(std::shared_ptr<WmStreamSocket> socket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sockets.push_back(std::move(socket));
    }

    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sockets.size();
    }

    // Closes the taken socket, as a transport does when its connection ends.
    void closeFirst()
    {
        std::shared_ptr<WmStreamSocket> socket;
        {
            std::lock_guard<std::mutex> lock(mutex);
            socket = sockets.front();
            sockets.erase(sockets.begin());
        }
        socket->close();
    }
};

// Answers the head of a stream, reserving a slot of its user first, and takes the socket.
class TakingProcessor: public WmTCPConnectionProcessor
{
public:
    TakingProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner, TakenSockets* sink):
        WmTCPConnectionProcessor(std::move(socket), owner), m_sink(sink)
    {
    }

    bool isTakeSockOwnership() const override { return true; }

    void run() override
    {
        if (!readRequest())
            return;
        if (!reserveUserSlot(kStreamKind))
        {
            setKeepAlive(false);
            sendResponse(zr_http::StatusCode::tooManyRequests);
            return;
        }
        sendStreamResponseStart(200, "text/plain");
        m_sink->add(takeSocket());
    }

private:
    TakenSockets* m_sink;
};

// What the channel processors report.
struct ChannelEvents
{
    std::atomic<int> closedWhileParked{0};
    int keepAliveTimeoutMs = 0;
};

// A channel: counts its requests in a member kept across parked waits and answers each
// with the count so far.
class ChannelProcessor: public WmTCPConnectionProcessor
{
public:
    ChannelProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner, ChannelEvents* events):
        WmTCPConnectionProcessor(std::move(socket), owner), m_events(events)
    {
        setKeepAliveTimeoutMs(events->keepAliveTimeoutMs);
    }

    void run() override
    {
        if (!readRequest())
            return;
        if (!reserveUserSlot(kChannelKind))
        {
            setKeepAlive(false);
            sendResponse(zr_http::StatusCode::tooManyRequests);
            return;
        }
        ++m_served;
        sendResponse(200, "text/plain", QByteArray::number(m_served));
        parkUntilNextRequest();
    }

protected:
    void parkedConnectionClosed() override { ++m_events->closedWhileParked; }

private:
    ChannelEvents* m_events;
    int m_served = 0;
};

class LongLivedTest: public test::HttpServerFixture
{
protected:
    void SetUp() override
    {
        createServer(settings());
        pool.registerHandler(QStringLiteral("ec2/hello"), new FunctionRestHandler(
            [](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
                WmRestConnectionProcessor*)
            {
                result = "hello";
                contentType = "text/plain";
                return 200;
            }));
        listener->addHandler("HTTP", QStringLiteral("test/stream"),
            [this](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
            {
                return new TakingProcessor(std::move(socket), owner, &taken);
            });
        listener->addHandler("HTTP", QStringLiteral("test/open-stream"),
            [this](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
            {
                return new TakingProcessor(std::move(socket), owner, &taken);
            },
            WmUniversalTcpListener::AuthMode::notRequired);
        listener->addHandler("HTTP", QStringLiteral("test/channel"),
            [this](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
            {
                return new ChannelProcessor(std::move(socket), owner, &channelEvents);
            });
        users->addUser(QStringLiteral("alice"), QStringLiteral("alice secret"));
        users->addUser(QStringLiteral("bob"), QStringLiteral("bob secret"));
        enableAuth();
    }

    virtual WmHttpServerSettings settings() const { return WmHttpServerSettings(); }

    std::unique_ptr<WmHttpClient> client(const QString& user)
    {
        auto result = std::make_unique<WmHttpClient>();
        result->setUserName(user);
        result->setUserPassword(user + QStringLiteral(" secret"));
        result->setResponseReadTimeoutMs(10000);
        return result;
    }

    // A stream as `user`: the client with the answer's head, or null when the answer was
    // not a 200 (its status in *status).
    std::unique_ptr<WmHttpClient> openStream(const QString& user, int* status = nullptr)
    {
        auto stream = client(user);
        const bool answered = stream->startRequest("GET", url(QStringLiteral("test/stream")));
        if (status)
            *status = answered ? stream->statusCode() : -1;
        if (!answered || stream->statusCode() != 200)
            return nullptr;
        return stream;
    }

    // One request on the channel: its answer ("429 ", "200 1", ...), empty without one.
    static QByteArray call(WmHttpClient* channel, const QUrl& url)
    {
        if (!channel->doGet(url))
            return QByteArray();
        return QByteArray::number(channel->statusCode()) + ' ' + channel->body();
    }

    WmUuid userId(const QString& name) const
    {
        WmAuthUserInfo info;
        EXPECT_TRUE(users->findUser(name, &info));
        return info.userId;
    }

    TakenSockets taken;
    ChannelEvents channelEvents;
};

class TwoConnectionsTest: public LongLivedTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxConnections = 2;
        return result;
    }
};

TEST_F(TwoConnectionsTest, ATakenSocketCountsUntilItCloses)
{
    startServer();
    // One taken after a login, one on a path free of it.
    const auto logged = openStream(QStringLiteral("alice"));
    ASSERT_TRUE(logged);
    auto anonymous = connectRaw();
    ASSERT_TRUE(anonymous->sendAll("GET /test/open-stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::readRaw(anonymous).startsWith("HTTP/1.1 200"));
    ASSERT_TRUE(test::waitFor([&]() { return taken.size() == 2; }));
    EXPECT_EQ(2, listener->connectionCount());
    EXPECT_EQ(1, listener->unauthenticatedConnectionCount());

    // Nothing the listener holds can give way: the next connection is refused.
    auto refused = connectRaw();
    ASSERT_TRUE(refused->sendAll("GET /ec2/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    const QByteArray answer = test::readAll(refused);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 503")) << answer.toStdString();

    // Once the taker closes one (the anonymous one was taken last), a new one is served.
    {
        std::lock_guard<std::mutex> lock(taken.mutex);
        std::swap(taken.sockets.front(), taken.sockets.back());
    }
    taken.closeFirst();
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 1; }));
    EXPECT_EQ(0, listener->unauthenticatedConnectionCount());
    const auto rest = client(QStringLiteral("alice"));
    ASSERT_TRUE(rest->doGet(url(QStringLiteral("ec2/hello"))));
    EXPECT_EQ(200, rest->statusCode());
}

class TwoSlotsTest: public LongLivedTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxTransactionConnectionsPerUser = 2;
        return result;
    }
};

TEST_F(TwoSlotsTest, AUserHoldsAtMostItsSlotsOfAKind)
{
    startServer();
    const auto first = openStream(QStringLiteral("alice"));
    const auto second = openStream(QStringLiteral("alice"));
    ASSERT_TRUE(first && second);
    int status = 0;
    EXPECT_FALSE(openStream(QStringLiteral("alice"), &status));
    EXPECT_EQ(429, status);
    EXPECT_EQ(2, listener->userSlotCount(kStreamKind, userId(QStringLiteral("alice"))));

    // Other users, and the other kind, have slots of their own.
    const auto bobs = openStream(QStringLiteral("bob"));
    EXPECT_TRUE(bobs);
    const auto channel = client(QStringLiteral("alice"));
    EXPECT_EQ(QByteArray("200 1"), call(channel.get(), url(QStringLiteral("test/channel"))));

    // A slot is free again once its connection closes, whoever holds the socket.
    ASSERT_TRUE(test::waitFor([&]() { return taken.size() == 3; }));
    taken.closeFirst();
    ASSERT_TRUE(test::waitFor([&]()
        { return listener->userSlotCount(kStreamKind, userId(QStringLiteral("alice"))) == 1; }));
    EXPECT_TRUE(openStream(QStringLiteral("alice")));
}

class FewWorkersTest: public LongLivedTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxWorkerThreads = 2;
        return result;
    }
};

TEST_F(FewWorkersTest, ParkedChannelsHoldNoWorker)
{
    startServer();
    const QUrl channelUrl = url(QStringLiteral("test/channel"));
    std::vector<std::unique_ptr<WmHttpClient>> channels;
    for (int i = 0; i < 20; ++i)
    {
        channels.push_back(client(QStringLiteral("alice")));
        ASSERT_EQ(QByteArray("200 1"), call(channels.back().get(), channelUrl)) << i;
    }

    // Twenty idle channels, two workers: a REST request is still answered at once.
    const auto started = std::chrono::steady_clock::now();
    const auto rest = client(QStringLiteral("bob"));
    ASSERT_TRUE(rest->doGet(url(QStringLiteral("ec2/hello"))));
    EXPECT_EQ(200, rest->statusCode());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // Each channel kept its state across the wait.
    for (auto& channel: channels)
        EXPECT_EQ(QByteArray("200 2"), call(channel.get(), channelUrl));

    // A channel whose peer goes is told so; the stop tells the others before it returns.
    channels.front().reset();
    ASSERT_TRUE(test::waitFor([&]() { return channelEvents.closedWhileParked == 1; }));
    listener->stop();
    EXPECT_EQ(20, channelEvents.closedWhileParked);
    EXPECT_EQ(0, listener->connectionCount());
}

class OneSpareConnectionTest: public LongLivedTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxConnections = 2;
        return result;
    }
};

TEST_F(OneSpareConnectionTest, ParkedChannelsDoNotGiveWayAtTheBound)
{
    channelEvents.keepAliveTimeoutMs = 60000;
    startServer();
    const auto channel = client(QStringLiteral("alice"));
    ASSERT_EQ(QByteArray("200 1"), call(channel.get(), url(QStringLiteral("test/channel"))));
    const auto rest = client(QStringLiteral("alice"));
    ASSERT_TRUE(rest->doGet(url(QStringLiteral("ec2/hello"))));
    // The client has its answer a moment before the server parks the connection as idle.
    ASSERT_TRUE(test::waitFor([&]() { return listener->idleConnectionCount() == 1; }));
    ASSERT_EQ(2, listener->connectionCount());

    // At the bound the idle REST connection gives way (its client reconnects); the channel stays.
    const auto newcomer = client(QStringLiteral("bob"));
    ASSERT_TRUE(newcomer->doGet(url(QStringLiteral("ec2/hello"))));
    EXPECT_EQ(200, newcomer->statusCode());
    EXPECT_EQ(QByteArray("200 2"), call(channel.get(), url(QStringLiteral("test/channel"))));
    EXPECT_EQ(0, channelEvents.closedWhileParked);
}

TEST_F(LongLivedTest, ASilentChannelEndsAtItsOwnKeepAliveTime)
{
    channelEvents.keepAliveTimeoutMs = 300;   // the listener's is a minute
    startServer();
    const auto channel = client(QStringLiteral("alice"));
    ASSERT_EQ(QByteArray("200 1"), call(channel.get(), url(QStringLiteral("test/channel"))));
    ASSERT_TRUE(test::waitFor([&]() { return channelEvents.closedWhileParked == 1; }, 10000));
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 0; }));
    // The client opens a new connection, and a new channel starts over.
    EXPECT_EQ(QByteArray("200 1"), call(channel.get(), url(QStringLiteral("test/channel"))));
}

} // namespace
