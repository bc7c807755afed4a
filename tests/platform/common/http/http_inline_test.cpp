// Requests answered on the network I/O thread that read their heads: which ones are,
// that a slow reader of a big answer holds no thread, that the cap leaves heads of other
// connections read, and that stop() waits for a request answered there.

#include "support/test_gate.h"
#include "http_test_fixture.h"

#include "common/http/wm_http_client.h"
#include "common/http/wm_network_io_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <vector>

namespace {

using test::FunctionRestHandler;

// Where a handler ran.
struct ThreadRecord
{
    std::atomic<int> calls{0};
    std::atomic<int> inlineCalls{0};

    void note()
    {
        // Both views agree: an I/O thread that answers inline.
        const bool onIoThread = WmNetworkIoService::instance()->isNetworkThread();
        EXPECT_EQ(onIoThread, WmUniversalTcpListener::isServingInlineInThisThread());
        if (onIoThread)
            ++inlineCalls;
        ++calls;
    }
};

// A handler that says it waits for nothing.
class InlineRestHandler: public FunctionRestHandler
{
public:
    using FunctionRestHandler::FunctionRestHandler;
    bool servesInline(const zr_http::Request&) const override { return true; }
};

using test::Gate;

class HttpInlineTest: public test::HttpServerFixture
{
protected:
    void SetUp() override
    {
        createServer(settings());
        pool.registerHandler(QStringLiteral("ec2/quick"), new InlineRestHandler(
            [this](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
                WmRestConnectionProcessor*)
            {
                quick.note();
                result = "quick";
                contentType = "text/plain";
                return 200;
            },
            [this](const QString&, const WmRequestParamList&, const QByteArray& body, const QByteArray&,
                QByteArray& result, QByteArray& contentType, WmRestConnectionProcessor*)
            {
                quick.note();
                result = body;
                contentType = "text/plain";
                return 200;
            }));
        pool.registerHandler(QStringLiteral("ec2/pooled"), new FunctionRestHandler(
            [this](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray&,
                WmRestConnectionProcessor*)
            {
                pooled.note();
                result = "pooled";
                return 200;
            }));
        pool.registerHandler(QStringLiteral("ec2/blocking"), new InlineRestHandler(
            [this](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray&,
                WmRestConnectionProcessor*)
            {
                blocking.note();
                gate.pass();
                result = "released";
                return 200;
            }));
    }

    void TearDown() override
    {
        gate.release();
        test::HttpServerFixture::TearDown();
    }

    virtual WmHttpServerSettings settings() const { return WmHttpServerSettings(); }

    // One request on a raw connection; the answer up to its head's end and `bodyBytes` more.
    QByteArray exchange(const QByteArray& request, int bodyBytes)
    {
        auto socket = connectRaw();
        EXPECT_TRUE(socket->sendAll(request));
        QByteArray answer = test::readRaw(socket);
        char chunk[4096];
        while (answer.size() - answer.indexOf("\r\n\r\n") - 4 < bodyBytes)
        {
            const qint64 bytes = socket->recv(chunk, sizeof(chunk));
            if (bytes <= 0)
                break;
            answer.append(chunk, int(bytes));
        }
        return answer;
    }

    // Serves a 32 MiB answer at "ec2/big" to a reader that asks for it and then takes
    // nothing; returns once the request was answered inline.
    void startServerWithStalledReader()
    {
        pool.registerHandler(QStringLiteral("ec2/big"), new InlineRestHandler(
            [](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray&,
                WmRestConnectionProcessor*)
            {
                result = QByteArray(32 * 1024 * 1024, 'x');
                return 200;
            }));
        startServer();
        stalledReader = connectRaw();
        ASSERT_TRUE(stalledReader->sendAll("GET /ec2/big HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(test::waitFor([&]() { return listener->inlineRequestCount() == 1; }));
    }

    ThreadRecord quick;
    ThreadRecord pooled;
    ThreadRecord blocking;
    Gate gate;
    std::shared_ptr<WmStreamSocket> stalledReader;
};

TEST_F(HttpInlineTest, RequestsThatWaitForNothingAreAnsweredWhereTheirHeadWasRead)
{
    startServer();
    struct Case
    {
        const char* name;
        QByteArray request;
        QByteArray answerStart;
        QByteArray body;        // empty: not compared (the pool's JSON refusals)
        bool answeredInline;
    };
    const std::vector<Case> cases{
        {"a read of an inline handler", "GET /ec2/quick HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "quick", true},
        {"its HEAD", "HEAD /ec2/quick HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "", true},
        {"a body that came with the head",
            "POST /ec2/quick HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200", "hello", true},
        {"a path nobody serves", "GET /ec2/none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "", true},
        {"a method no handler takes", "DELETE /ec2/quick HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405", "", true},
        {"a handler that does not say so", "GET /ec2/pooled HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "pooled",
            false},
        {"a chunked body", "POST /ec2/quick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200", "hello", false},
    };
    for (const Case& item: cases)
    {
        SCOPED_TRACE(item.name);
        const qint64 before = listener->inlineRequestCount();
        const QByteArray answer = exchange(item.request, item.body.size());
        EXPECT_TRUE(answer.startsWith(item.answerStart)) << answer.toStdString();
        if (!item.body.isEmpty())
        {
            EXPECT_TRUE(answer.endsWith("\r\n\r\n" + item.body)) << answer.toStdString();
        }
        EXPECT_EQ(item.answeredInline ? 1 : 0, listener->inlineRequestCount() - before);
    }
    EXPECT_EQ(3, quick.inlineCalls.load());
    EXPECT_EQ(4, quick.calls.load());
    EXPECT_EQ(0, pooled.inlineCalls.load());
    EXPECT_EQ(1, pooled.calls.load());
}

TEST_F(HttpInlineTest, ABodyStillOnItsWayGoesToAWorker)
{
    startServer();
    auto socket = connectRaw();
    ASSERT_TRUE(socket->sendAll("POST /ec2/quick HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n"));
    EXPECT_TRUE(test::readRaw(socket).startsWith("HTTP/1.1 100"));
    ASSERT_TRUE(socket->sendAll("later"));
    const QByteArray answer = test::readRaw(socket, "later");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_EQ(0, quick.inlineCalls.load());
    EXPECT_EQ(1, quick.calls.load());
}

TEST_F(HttpInlineTest, KeptAliveRequestsAreDecidedOneByOne)
{
    startServer();
    // Pipelined on one connection: an inline read, then one for a worker, which goes on
    // with the third one that it finds read already.
    auto socket = connectRaw();
    ASSERT_TRUE(socket->sendAll("GET /ec2/quick HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /ec2/pooled HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /ec2/quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray answers;
    char chunk[4096];
    while (answers.count("HTTP/1.1 200") < 3 || !answers.endsWith("quick"))
    {
        const qint64 bytes = socket->recv(chunk, sizeof(chunk));
        ASSERT_GT(bytes, 0) << answers.toStdString();
        answers.append(chunk, int(bytes));
    }
    EXPECT_LT(answers.indexOf("quick"), answers.indexOf("pooled"));
    EXPECT_LT(answers.indexOf("pooled"), answers.lastIndexOf("quick"));
    EXPECT_EQ(1, quick.inlineCalls.load());
    EXPECT_EQ(2, quick.calls.load());
    EXPECT_EQ(0, pooled.inlineCalls.load());

    // A client that waits for each answer: every read of the inline handler is inline.
    WmHttpClient client;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/quick"))));
        EXPECT_EQ("quick", client.body());
        ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/pooled"))));
        EXPECT_EQ("pooled", client.body());
    }
    EXPECT_EQ(4, quick.inlineCalls.load());
    EXPECT_EQ(0, pooled.inlineCalls.load());
}

TEST_F(HttpInlineTest, SlowReadersOfBigAnswersHoldNoThread)
{
    constexpr int kAnswerBytes = 16 * 1024 * 1024;
    std::atomic<int> answered{0};
    pool.registerHandler(QStringLiteral("ec2/big"), new InlineRestHandler(
        [&answered](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
            WmRestConnectionProcessor*)
        {
            result = QByteArray(kAnswerBytes, 'x');
            contentType = "text/plain";
            ++answered;
            return 200;
        }));
    startServer();
    // More stalled readers than there are I/O threads: none of them may keep one.
    const int stalledCount = WmNetworkIoService::instance()->threadCount() + 2;
    std::vector<std::shared_ptr<WmStreamSocket>> stalled;
    for (int i = 0; i < stalledCount; ++i)
    {
        stalled.push_back(connectRaw());
        ASSERT_TRUE(stalled.back()->sendAll("GET /ec2/big HTTP/1.1\r\nHost: x\r\n\r\n"));
        // One after the other; each run leaves its slot although its reader stalls.
        ASSERT_TRUE(test::waitFor([&]() { return answered.load() == i + 1; }));
        ASSERT_TRUE(test::waitFor([&]() { return listener->inlineThreadCount() == 0; }));
    }
    EXPECT_EQ(stalledCount, listener->inlineRequestCount());
    EXPECT_EQ(0, listener->workerThreadCount());

    // Another connection's read is still read and answered where it was read.
    WmHttpClient client;
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/quick"))));
    EXPECT_EQ("quick", client.body());
    EXPECT_EQ(1, quick.inlineCalls.load());

    // A stalled reader that starts reading gets the whole answer, and its connection goes on.
    auto& reader = stalled.front();
    QByteArray answer = test::readRaw(reader);
    const int headBytes = answer.indexOf("\r\n\r\n") + 4;
    ASSERT_GT(headBytes, 4);
    EXPECT_TRUE(answer.contains("Content-Length: " + QByteArray::number(kAnswerBytes))) << answer.left(headBytes).toStdString();
    qint64 bodyBytes = answer.size() - headBytes;
    bool allX = answer.mid(headBytes).count('x') == bodyBytes;
    std::vector<char> chunk(256 * 1024);
    while (bodyBytes < kAnswerBytes)
    {
        const qint64 bytes = reader->recv(chunk.data(), qint64(chunk.size()));
        ASSERT_GT(bytes, 0);
        allX = allX && std::count(chunk.begin(), chunk.begin() + bytes, 'x') == bytes;
        bodyBytes += bytes;
    }
    EXPECT_EQ(kAnswerBytes, bodyBytes);
    EXPECT_TRUE(allX);
    ASSERT_TRUE(reader->sendAll("GET /ec2/quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(test::readRaw(reader, "quick").startsWith("HTTP/1.1 200"));
}

TEST_F(HttpInlineTest, StopEndsAnAnswerStillGoingOutWithoutWaitingForTheReader)
{
    ASSERT_NO_FATAL_FAILURE(startServerWithStalledReader());
    ASSERT_TRUE(test::waitFor([&]() { return listener->inlineThreadCount() == 0; }));
    EXPECT_EQ(1, listener->connectionCount());

    // The drain (10 s here) does not wait for a reader who takes nothing.
    const auto started = std::chrono::steady_clock::now();
    listener->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(0, listener->connectionCount());
}

class StalledReaderTest: public HttpInlineTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.sendTimeoutMs = 300;
        return result;
    }
};

TEST_F(StalledReaderTest, AnAnswerThatMakesNoProgressIsCut)
{
    ASSERT_NO_FATAL_FAILURE(startServerWithStalledReader());
    EXPECT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 0; }));
}

// The fixture with the listener's cap on I/O threads busy inline set to `cap`.
template<int cap>
class InlineThreadsTest: public HttpInlineTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxInlineThreads = cap;
        return result;
    }
};

using InlineCapTest = InlineThreadsTest<1>;

TEST_F(InlineCapTest, BeyondTheCapRequestsGoToWorkersAndHeadsAreStillRead)
{
    startServer();
    // The first one waits inside its handler on an I/O thread, the second on a worker.
    WmHttpClient first;
    WmHttpClient second;
    std::thread firstThread([&]() { first.doGet(url(QStringLiteral("ec2/blocking"))); });
    ASSERT_TRUE(gate.waitEntered(1));
    std::thread secondThread([&]() { second.doGet(url(QStringLiteral("ec2/blocking"))); });
    ASSERT_TRUE(gate.waitEntered(2));
    EXPECT_EQ(1, blocking.inlineCalls.load());
    EXPECT_EQ(1, listener->inlineThreadCount());

    // Meanwhile other connections are read and answered.
    WmHttpClient other;
    ASSERT_TRUE(other.doGet(url(QStringLiteral("ec2/quick"))));
    EXPECT_EQ("quick", other.body());
    EXPECT_EQ(0, quick.inlineCalls.load());
    EXPECT_EQ(1, quick.calls.load());

    gate.release();
    firstThread.join();
    secondThread.join();
    EXPECT_EQ("released", first.body());
    EXPECT_EQ("released", second.body());
    // The slot is free again once the first run has left it.
    ASSERT_TRUE(test::waitFor([&]() { return listener->inlineThreadCount() == 0; }));
    ASSERT_TRUE(other.doGet(url(QStringLiteral("ec2/quick"))));
    EXPECT_EQ(1, quick.inlineCalls.load());
}

using InlineOffTest = InlineThreadsTest<0>;

TEST_F(InlineOffTest, NoInlineThreadsSendEveryRequestToAWorker)
{
    startServer();
    WmHttpClient client;
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/quick"))));
    EXPECT_EQ("quick", client.body());
    EXPECT_EQ(0, quick.inlineCalls.load());
    EXPECT_EQ(0, listener->inlineRequestCount());
}

TEST_F(HttpInlineTest, StopWaitsForARequestAnsweredInline)
{
    startServer();
    auto socket = connectRaw();
    ASSERT_TRUE(socket->sendAll("GET /ec2/blocking HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.waitEntered(1));
    EXPECT_EQ(1, blocking.inlineCalls.load());

    std::atomic<bool> stopped{false};
    std::thread stopper([&]()
        {
            listener->stop();
            stopped = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load());
    gate.release();
    stopper.join();
    EXPECT_EQ(0, listener->connectionCount());
    // The request in progress got its answer before its connection closed.
    const QByteArray answer = test::readAll(socket);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("released")) << answer.toStdString();
}

} // namespace
