// The listener under slow, idle and greedy clients, over real sockets on 127.0.0.1:
// the head deadline, connections waiting without threads, the bounds of connections
// (idle kept-alive and not logged-in connections give way first), the bounds of
// connections closing after a refusal, the budget of request bodies in memory and a
// handler's own body limit, and a chunked body whose end arrives byte by byte.

#include "support/test_gate.h"
#include "http_test_fixture.h"

#include "common/http/wm_http_client.h"

#include <condition_variable>

namespace {

using test::FunctionRestHandler;

class HttpLimitsTest: public test::HttpServerFixture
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
            },
            [](const QString&, const WmRequestParamList&, const QByteArray& body, const QByteArray&,
                QByteArray& result, QByteArray&, WmRestConnectionProcessor*)
            {
                result = QByteArray::number(body.size());
                return 200;
            }));
    }

    virtual WmHttpServerSettings settings() const { return WmHttpServerSettings(); }

    QByteArray get(const QString& path)
    {
        WmHttpClient client;
        if (!client.doGet(url(path)))
            return QByteArray();
        return QByteArray::number(client.statusCode()) + ' ' + client.body();
    }

    // Whether the server has closed the connection (reads until the end, at most 5 s).
    static bool closedByServer(const std::shared_ptr<WmStreamSocket>& socket)
    {
        char byte;
        for (;;)
        {
            const qint64 bytes = socket->recv(&byte, 1);
            if (bytes == 0)
                return true;
            if (bytes < 0)
                return socket->lastError() != ETIMEDOUT;
        }
    }
};

class ShortHeadDeadlineTest: public HttpLimitsTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.headTimeoutMs = 300;
        return result;
    }
};

TEST_F(ShortHeadDeadlineTest, HeadsMustArriveWithinTheDeadline)
{
    startServer();
    auto idle = connectRaw();
    auto slow = connectRaw();
    ASSERT_TRUE(slow->sendAll("GET /ec2/hello HTTP/1.1\r\n"));
    // The slow one keeps sending, but never the whole head.
    for (int i = 0; i < 4; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow->sendAll("X-Slow: 1\r\n");
    }
    EXPECT_TRUE(closedByServer(idle));
    EXPECT_TRUE(closedByServer(slow));
    EXPECT_EQ(QByteArray("200 hello"), get(QStringLiteral("ec2/hello")));
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 0; }));
}

// The deadline of each wait holds, however many waits came before it on the connection:
// one in use well past the deadline stays open, and a later head that stalls is cut.
TEST_F(ShortHeadDeadlineTest, AConnectionInUseStaysAndALaterStalledHeadIsCut)
{
    startServer();
    auto socket = connectRaw();
    const QByteArray request("GET /ec2/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int i = 0; i < 12; ++i)
    {
        ASSERT_TRUE(socket->sendAll(request)) << i;
        QByteArray answer;
        while (!answer.endsWith("hello"))
        {
            char buffer[512];
            const qint64 bytes = socket->recv(buffer, sizeof(buffer));
            ASSERT_GT(bytes, 0) << "request " << i << " was not answered on its connection";
            answer.append(buffer, int(bytes));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(socket->sendAll("GET /ec2/hello HTTP/1.1\r\n"));
    EXPECT_TRUE(closedByServer(socket));
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, std::chrono::seconds(3));
}

// Every request goes to a worker, and the workers are bounded far below the connections:
// were a thread held by each connection waiting for its (next) request, most requests
// would never be served.
class BoundedWorkersLimitsTest: public HttpLimitsTest
{
protected:
    static constexpr int kWorkers = 4;

    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxWorkerThreads = kWorkers;
        result.maxInlineThreads = 0;
        return result;
    }
};

TEST_F(BoundedWorkersLimitsTest, WaitingConnectionsHoldNoThread)
{
    startServer();
    std::vector<std::shared_ptr<WmStreamSocket>> waiting;
    for (int i = 0; i < 100; ++i)
        waiting.push_back(connectRaw());    // no request yet
    for (int i = 0; i < 100; ++i)
    {
        // Kept alive after a request: each waits for its next one.
        auto socket = connectRaw();
        ASSERT_TRUE(socket->sendAll("GET /ec2/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        const QByteArray answer = test::readRaw(socket, "hello");
        ASSERT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
        waiting.push_back(socket);
    }
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 200; }));
    // The pool's promise: never more threads than its bound (how many of them it started
    // depends on how the requests met, which the machine's load decides).
    EXPECT_LE(listener->workerThreadCount(), kWorkers);
    // A kept-alive connection is served again.
    ASSERT_TRUE(waiting.back()->sendAll("GET /ec2/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(test::readAll(waiting.back()).endsWith("hello"));
}

class SmallBoundsTest: public HttpLimitsTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxConnections = 3;
        result.maxUnauthenticatedConnections = 2;
        return result;
    }
};

TEST_F(SmallBoundsTest, TheConnectionWaitingLongestForItsHeadGivesWay)
{
    startServer();
    auto oldest = connectRaw();
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 1; }));
    auto newer = connectRaw();
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 2; }));
    // Nobody has logged in on either: a third one takes the place of the oldest.
    EXPECT_EQ(QByteArray("200 hello"), get(QStringLiteral("ec2/hello")));
    EXPECT_TRUE(closedByServer(oldest));
    ASSERT_TRUE(newer->sendAll("GET /ec2/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(test::readAll(newer).endsWith("hello"));
}

class LoggedInBoundsTest: public HttpLimitsTest
{
protected:
    void SetUp() override
    {
        HttpLimitsTest::SetUp();
        users->addUser(QStringLiteral("user"), QStringLiteral("secret"));
        enableAuth();
    }

    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxConnections = 3;
        result.maxUnauthenticatedConnections = 1;
        return result;
    }
};

TEST_F(LoggedInBoundsTest, IdleKeptAliveConnectionsGiveWayAtTheBound)
{
    startServer();
    // Two logged-in clients keep their connections.
    WmHttpClient first;
    ASSERT_TRUE(first.doGet(url(QStringLiteral("ec2/hello"), QStringLiteral("user"), QStringLiteral("secret"))));
    ASSERT_EQ(200, first.statusCode());
    // A connection counts as logged in once its answer's run has ended, which may be after the
    // client has the answer: until then the second one would be a second without a login.
    ASSERT_TRUE(test::waitFor([&]() { return listener->unauthenticatedConnectionCount() == 0; }));
    WmHttpClient second;
    ASSERT_TRUE(second.doGet(url(QStringLiteral("ec2/hello"), QStringLiteral("user"), QStringLiteral("secret"))));
    ASSERT_EQ(200, second.statusCode());
    // Both wait for their next request as logged in (the server may still be finishing the
    // answer's run when the client has it).
    ASSERT_TRUE(test::waitFor([&]()
        { return listener->connectionCount() == 2 && listener->unauthenticatedConnectionCount() == 0; }));

    // One not logged in fits; a second one takes its place.
    auto anonymous = connectRaw();
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 3; }));
    WmHttpClient third;
    ASSERT_TRUE(third.doGet(url(QStringLiteral("ec2/hello"), QStringLiteral("user"), QStringLiteral("secret"))));
    EXPECT_EQ(200, third.statusCode());
    EXPECT_TRUE(closedByServer(anonymous));
    // At the bound, the longest idle kept-alive connection made room (the client
    // reconnects on its own), and every client is still served.
    EXPECT_LE(listener->connectionCount(), 3);
    for (WmHttpClient* client: {&first, &second, &third})
    {
        ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/hello"), QStringLiteral("user"), QStringLiteral("secret"))));
        EXPECT_EQ(200, client->statusCode());
    }
}

TEST_F(LoggedInBoundsTest, BodiesOfRefusedLoginsHoldNoWorker)
{
    startServer();
    // The body has come with the head: dropped, and the connection goes on.
    auto whole = connectRaw();
    ASSERT_TRUE(whole->sendAll("POST /ec2/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
    EXPECT_TRUE(test::readRaw(whole).startsWith("HTTP/1.1 401"));
    ASSERT_TRUE(whole->sendAll("GET /ec2/hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(test::readRaw(whole).startsWith("HTTP/1.1 401"));
    // Closed and counted out first, so that the next one is not refused at the bound.
    whole.reset();
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 0; }));
    // A body still to come is not waited for: the answer, then the end of the connection.
    auto slow = connectRaw();
    ASSERT_TRUE(slow->sendAll("POST /ec2/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    const QByteArray answer = test::readRaw(slow);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("Connection: close")) << answer.toStdString();
    EXPECT_TRUE(closedByServer(slow));
}

// A quarter of the slots of connections nobody has logged in on stays for addresses
// someone logged in from (here 127.0.0.1): one.
class KnownAddressBoundsTest: public LoggedInBoundsTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxUnauthenticatedConnections = 4;
        return result;
    }
};

// Strangers (from 127.0.0.2) come on and on: they make room only among themselves, the one
// waiting longest first; a connection from where someone logged in before is never the
// one to go, and when all slots are taken it takes a stranger's.
TEST_F(KnownAddressBoundsTest, StrangersMakeRoomOnlyAmongThemselves)
{
    startServer();
    WmHttpClient login;
    ASSERT_TRUE(login.doGet(url(QStringLiteral("ec2/hello"), QStringLiteral("user"), QStringLiteral("secret"))));
    ASSERT_EQ(200, login.statusCode());
    auto known = connectRaw();
    // (The login's own first connection, a stranger's then, may still be closing.)
    ASSERT_TRUE(test::waitFor([&]()
        { return listener->unauthenticatedConnectionCount() == 1 && listener->strangerConnectionCount() == 0; }));

    std::vector<std::shared_ptr<WmStreamSocket>> strangers;
    for (int i = 0; i < 8; ++i)
    {
        strangers.push_back(connectRawFrom());
        // Beyond three, each takes the place of the one waiting longest (once that one has
        // gone, the next comes: connections that come at once are taken in any order).
        if (i < 3)
        {
            ASSERT_TRUE(test::waitFor([&]() { return listener->strangerConnectionCount() == i + 1; })) << i;
        }
        else
        {
            ASSERT_TRUE(closedByServer(strangers[size_t(i - 3)])) << i;
        }
    }
    EXPECT_EQ(3, listener->strangerConnectionCount());
    EXPECT_EQ(4, listener->unauthenticatedConnectionCount());
    // Every slot is taken: another from the known address takes the place of the stranger
    // waiting longest.
    auto second = connectRaw();
    ASSERT_TRUE(test::waitFor([&]() { return listener->strangerConnectionCount() == 2; }));
    EXPECT_TRUE(closedByServer(strangers[5]));
    // Both known ones still wait for their heads, and are answered.
    for (const auto& socket: {known, second})
    {
        ASSERT_TRUE(socket->sendAll("GET /ec2/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        const QByteArray answer = test::readAll(socket);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << answer.toStdString();
    }
}

// Holds requests in the handler until released.
using test::Gate;

class BodyBudgetTest: public HttpLimitsTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxBodyBytesInMemory = 1024 * 1024;
        return result;
    }
};

TEST_F(BodyBudgetTest, BodiesBeyondTheBudgetGet503BeforeTheyAreRead)
{
    Gate gate;
    pool.registerHandler(QStringLiteral("ec2/hold"), new FunctionRestHandler(nullptr,
        [&gate](const QString&, const WmRequestParamList&, const QByteArray& body, const QByteArray&,
            QByteArray& result, QByteArray&, WmRestConnectionProcessor*)
        {
            gate.pass();
            result = QByteArray::number(body.size());
            return 200;
        }));
    auto small = new FunctionRestHandler(nullptr,
        [](const QString&, const WmRequestParamList&, const QByteArray& body, const QByteArray&,
            QByteArray& result, QByteArray&, WmRestConnectionProcessor*)
        {
            result = QByteArray::number(body.size());
            return 200;
        });
    small->setMaxBodyBytes(1000);
    pool.registerHandler(QStringLiteral("ec2/small"), small);
    startServer();

    const QByteArray big(700 * 1024, 'b');
    std::thread holder([&]()
        {
            WmHttpClient client;
            client.doPost(url(QStringLiteral("ec2/hold")), "application/octet-stream", big);
        });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&]() { return gate.entered == 1; }));
    }
    EXPECT_EQ(big.size(), listener->bodyBytesInMemory());

    // Announced but not sent: the answer comes before any body byte.
    auto greedy = connectRaw();
    ASSERT_TRUE(greedy->sendAll("POST /ec2/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\n\r\n"));
    const QByteArray refused = test::readRaw(greedy);
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 503")) << refused.toStdString();
    // A chunked one is cut once it grows beyond the budget.
    QByteArray chunkedBody;
    for (int i = 0; i < 12; ++i)
        chunkedBody += QByteArray::number(64 * 1024, 16) + "\r\n" + QByteArray(64 * 1024, 'c') + "\r\n";
    chunkedBody += "0\r\n\r\n";
    auto raw = connectRaw();
    ASSERT_TRUE(raw->sendAll("POST /ec2/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    raw->sendAll(chunkedBody);
    const QByteArray cut = test::readRaw(raw);
    EXPECT_TRUE(cut.startsWith("HTTP/1.1 503")) << cut.toStdString();
    // Small bodies still pass.
    WmHttpClient client;
    ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/hello")), "text/plain", "tiny"));
    EXPECT_EQ(QByteArray("4"), client.body());
    // A handler's own limit comes first.
    ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/small")), "text/plain", QByteArray(1001, 's')));
    EXPECT_EQ(413, client.statusCode());
    ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/small")), "text/plain", QByteArray(1000, 's')));
    EXPECT_EQ(QByteArray("1000"), client.body());

    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }
    holder.join();
    ASSERT_TRUE(test::waitFor([&]() { return listener->bodyBytesInMemory() == 0; }));
    ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/hello")), "application/octet-stream", big));
    EXPECT_EQ(QByteArray::number(big.size()), client.body());
}

// The end of a chunked body arriving one byte at a time, as a slow client sends it.
TEST_F(HttpLimitsTest, ChunkedBodyEndingByteByByteIsServed)
{
    startServer();
    auto socket = connectRaw();
    // Each byte its own segment, so that the server reads them one by one.
    socket->setNoDelay(true);
    const QByteArray head("POST /ec2/hello HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n");
    ASSERT_TRUE(socket->sendAll(head));
    for (const char byte: QByteArray("0\r\nG: x\r\n\r\n"))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(socket->sendAll(&byte, 1));
    }
    const QByteArray answer = test::readRaw(socket, "\r\n\r\n0");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("\r\n\r\n0")) << answer.toStdString();
}

} // namespace

namespace {

// Connections closing after a refusal: a login refused for a POST whose body has not come
// ends the connection, and it closes within bounds of its own.
class LingeringBoundsTest: public HttpLimitsTest
{
protected:
    void SetUp() override
    {
        HttpLimitsTest::SetUp();
        users->addUser(QStringLiteral("user"), QStringLiteral("secret"));
        enableAuth();
    }

    // A connection without a login whose request is refused: the 401 is read, and the
    // server has ended its side. The peer keeps it open, as an attacker would.
    std::shared_ptr<WmStreamSocket> refusedConnection()
    {
        auto socket = connectRaw();
        EXPECT_TRUE(socket->sendAll("POST /ec2/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
        const QByteArray answer = test::readRaw(socket);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 401")) << answer.toStdString();
        return socket;
    }

    // Whether the server has closed the connection whole: what the peer sends meets a reset.
    static bool cutByServer(const std::shared_ptr<WmStreamSocket>& socket)
    {
        return test::waitFor([&]() { return !socket->sendAll("x", 1); }, 20000);
    }
};

class LingeringCapTest: public LingeringBoundsTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxLingeringConnections = 2;
        result.lingerTimeoutMs = 60000;
        return result;
    }
};

// Beyond the cap the one closing longest is closed at once; none of them took a worker.
TEST_F(LingeringCapTest, TheOneClosingLongestGoesBeyondTheCap)
{
    startServer();
    // Each listed as closing before the next comes: the 401 may reach the peer before its
    // connection is listed, and the order of the list is what is tested.
    auto first = refusedConnection();
    ASSERT_TRUE(test::waitFor([&]() { return listener->lingeringConnectionCount() == 1; }));
    auto second = refusedConnection();
    ASSERT_TRUE(test::waitFor([&]() { return listener->lingeringConnectionCount() == 2; }));
    auto third = refusedConnection();
    EXPECT_TRUE(cutByServer(first));
    EXPECT_EQ(2, listener->lingeringConnectionCount());
    EXPECT_EQ(0, listener->workerThreadCount());
}

class LingeringAtTheBoundTest: public LingeringBoundsTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxUnauthenticatedConnections = 2;
        result.lingerTimeoutMs = 60000;
        return result;
    }
};

// Refused connections hold every slot of connections without a login: a new one takes the
// place of the one closing longest, and the user logs in on it.
TEST_F(LingeringAtTheBoundTest, ANewConnectionTakesThePlaceOfOneClosing)
{
    startServer();
    auto first = refusedConnection();
    ASSERT_TRUE(test::waitFor([&]() { return listener->lingeringConnectionCount() == 1; }));
    auto second = refusedConnection();
    ASSERT_TRUE(test::waitFor([&]() { return listener->lingeringConnectionCount() == 2; }));
    ASSERT_TRUE(test::waitFor([&]() { return listener->unauthenticatedConnectionCount() == 2; }));
    WmHttpClient client;
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/hello"), QStringLiteral("user"), QStringLiteral("secret"))));
    EXPECT_EQ(200, client.statusCode());
    EXPECT_TRUE(cutByServer(first));
    EXPECT_LE(listener->unauthenticatedConnectionCount(), 2);
}

class LingeringDeadlineTest: public LingeringBoundsTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.lingerTimeoutMs = 500;
        return result;
    }
};

// A peer that trickles bytes to keep its closing connection is cut at the deadline.
TEST_F(LingeringDeadlineTest, ATrickleDoesNotKeepItPastTheDeadline)
{
    startServer();
    auto socket = refusedConnection();
    const auto started = std::chrono::steady_clock::now();
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cut = !socket->sendAll("x", 1);
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(0, listener->lingeringConnectionCount());
}

} // namespace
