// zr_http::AsyncHttpClient against real servers on 127.0.0.1: timeouts, failures,
// cancellation (no signal once the owner let go), reconnects of a kept connection,
// a second request from inside a signal, taking the socket over, and the values read as a
// request goes out.

#include "support/stand_in_http_server.h"
#include "support/test_gate.h"
#include "http_test_fixture.h"

#include "common/http/async_http_client.h"
#include "common/http/wm_tcp_server_socket.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>

namespace {

using test::FunctionRestHandler;

// Records what a client reports.
struct Recorder
{
    // The slots may run on another thread while the test waits, so the counters and the body
    // change under the mutex and each change notifies. The connected lambdas hold a bare pointer
    // to the recorder and have no context object to disconnect them, so it must stay alive as long
    // as the client can emit.
    std::mutex mutex;
    std::condition_variable changed;
    int responses = 0;
    int bodies = 0;
    int dones = 0;
    QByteArray body;

    void connect(const zr_http::AsyncHttpClientPtr& client)
    {
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
            [this](zr_http::AsyncHttpClientPtr) { bump(&responses); });
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::someMessageBodyAvailable,
            [this](zr_http::AsyncHttpClientPtr c)
            {
                // Fetched before the lock is taken, so the client is not called while the
                // recorder's mutex is held.
                const QByteArray bytes = c->fetchMessageBodyBuffer();
                std::lock_guard<std::mutex> lock(mutex);
                body += bytes;
                ++bodies;
                changed.notify_all();
            });
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
            [this](zr_http::AsyncHttpClientPtr c)
            {
                // Bytes that arrived after the last body signal are still in the client's buffer.
                // A fetch hands out what earlier ones did not, so a body of "hello" adds up to
                // "hello" once, whichever signal carried it.
                const QByteArray bytes = c->fetchMessageBodyBuffer();
                std::lock_guard<std::mutex> lock(mutex);
                body += bytes;
                ++dones;
                changed.notify_all();
            });
    }

    void bump(int* counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++*counter;
        changed.notify_all();
    }

    // The count is the total since the recorder was made, not since the last wait: after a second
    // request on the same client, pass 2. Returns false when the time runs out first.
    bool waitDone(int count = 1, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return dones >= count; });
    }
};

// Creates the server but leaves it stopped, so that a test can still register handlers of its own
// before it calls startServer().
class AsyncHttpClientTest: public test::HttpServerFixture
{
protected:
    void SetUp() override
    {
        // SetUp runs after construction, so this virtual call reaches a derived fixture's
        // settings(); from a constructor it would not.
        createServer(settings());
        pool.registerHandler(QStringLiteral("ec2/hello"), new FunctionRestHandler(
            [](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
                WmRestConnectionProcessor*)
            {
                result = "hello";
                contentType = "text/plain";
                return 200;
            }));
    }

    virtual WmHttpServerSettings settings() const { return WmHttpServerSettings(); }
};

TEST_F(AsyncHttpClientTest, CompletesWithStatusHeadersAndBody)
{
    startServer();
    auto client = zr_http::AsyncHttpClient::create();
    Recorder recorder;
    recorder.connect(client);
    ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/hello"))));
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_FALSE(client->failed());
    EXPECT_EQ(zr_http::AsyncHttpClient::sDone, client->state());
    ASSERT_NE(nullptr, client->response());
    EXPECT_EQ(200, client->response()->statusCode);
    EXPECT_EQ(QByteArray("text/plain"), client->contentType());
    EXPECT_EQ(QByteArray("hello"), recorder.body);
    EXPECT_EQ(1, recorder.responses);
}

TEST_F(AsyncHttpClientTest, FailuresEndWithOneDone)
{
    // A port that refuses, a listener that never answers (short response timeout), and
    // requests that cannot start.
    WmTcpServerSocket silent;
    // Port 0 lets the system pick a free port. The test does not call accept() on this socket, yet
    // the system completes the connection by itself, so the client connects and then waits in vain
    // for an answer.
    ASSERT_TRUE(silent.bind(QStringLiteral("127.0.0.1"), 0));
    WmTcpServerSocket closedPort;
    ASSERT_TRUE(closedPort.bind(QStringLiteral("127.0.0.1"), 0));
    // The port has to be read while the socket is still bound; closing it then leaves a number
    // that was free a moment ago and refuses connections.
    const quint16 refusingPort = closedPort.localAddress().port;
    closedPort.close();

    // The last field is the errno value the client must report through lastSysErrorCode().
    struct Case { const char* name; QUrl url; int error; };
    const Case cases[] = {
        {"refused", QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(refusingPort)), ECONNREFUSED},
        {"no answer", QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(silent.localAddress().port)), ETIMEDOUT},
    };
    for (const auto& item: cases)
    {
        auto client = zr_http::AsyncHttpClient::create();
        // Set for both cases, but the refused connection ends before this timeout matters. It is
        // far below the five seconds of waitDone(), so a missing timeout shows up as a failed
        // wait.
        client->setResponseReadTimeoutMs(200);
        Recorder recorder;
        recorder.connect(client);
        ASSERT_TRUE(client->doGet(item.url)) << item.name;
        ASSERT_TRUE(recorder.waitDone()) << item.name;
        EXPECT_TRUE(client->failed()) << item.name;
        EXPECT_EQ(zr_http::AsyncHttpClient::sFailed, client->state()) << item.name;
        EXPECT_EQ(item.error, client->lastSysErrorCode()) << item.name;
        EXPECT_EQ(nullptr, client->response()) << item.name;
        // A second done would come after the one already seen, so the count is read again after a
        // short pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(1, recorder.dones) << item.name;
    }

    auto client = zr_http::AsyncHttpClient::create();
    // A request that cannot start is reported by the return value: the first URL has a scheme
    // other than HTTP, the second is no absolute URL at all.
    EXPECT_FALSE(client->doGet(QUrl(QStringLiteral("ftp://127.0.0.1/x"))));
    EXPECT_FALSE(client->doGet(QUrl(QStringLiteral("not a url"))));
    client->pleaseStopSync();
    // The URL is well formed, so the refusal comes from the stop before it: a stopped client takes
    // no new request.
    EXPECT_FALSE(client->doGet(QUrl(QStringLiteral("http://127.0.0.1:1/x"))));
}

// A server that answers only an interim header and closes has given no response.
TEST_F(AsyncHttpClientTest, InterimAnswerThenCloseIsAFailure)
{
    WmTcpServerSocket server;
    ASSERT_TRUE(server.bind(QStringLiteral("127.0.0.1"), 0));
    std::thread serving([&server]()
        {
            const auto socket = server.accept();
            if (!socket)
                return;
            // Bounds the read below, so that a client that sends nothing cannot keep this thread,
            // and the join that waits for it, forever.
            socket->setRecvTimeout(5000);
            // The request is read before the close because closing a TCP socket with unread input
            // can send a reset, and the client might then lose the interim header this test is
            // about.
            test::readRaw(socket);
            // The empty line ends the head, so the client gets a complete 100 answer and not a
            // broken one.
            socket->sendAll("HTTP/1.1 100 \r\n\r\n");
            socket->close();
        });
    auto client = zr_http::AsyncHttpClient::create();
    Recorder recorder;
    recorder.connect(client);
    ASSERT_TRUE(client->doGet(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.localAddress().port))));
    ASSERT_TRUE(recorder.waitDone());
    serving.join();
    EXPECT_TRUE(client->failed());
    EXPECT_EQ(zr_http::AsyncHttpClient::sFailed, client->state());
    EXPECT_EQ(nullptr, client->response());
    // The interim header must not be announced as a response either.
    EXPECT_EQ(0, recorder.responses);
}

// Writes a response head and one piece of body, then stays silent.
class StallingProcessor: public WmTCPConnectionProcessor
{
public:
    using WmTCPConnectionProcessor::WmTCPConnectionProcessor;
    void run() override
    {
        if (!readRequest())
            return;
        sendStreamResponseStart(200, "application/octet-stream");
        sendData("first piece");
        // Returning would end the work on this connection, and the client could see a close in
        // place of a silence. The loop holds on until the server asks it to stop, and notices that
        // within about 10 ms.
        while (!needToStop())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST_F(AsyncHttpClientTest, BodyPauseTimesOut)
{
    listener->addHandler<StallingProcessor>("HTTP", QStringLiteral("test/stall"));
    startServer();
    auto client = zr_http::AsyncHttpClient::create();
    // The head and the first piece come at once, so the timeout that strikes is the one for the
    // body, after 200 ms without a byte.
    client->setMessageBodyReadTimeoutMs(200);
    Recorder recorder;
    recorder.connect(client);
    ASSERT_TRUE(client->doGet(url(QStringLiteral("test/stall"))));
    ASSERT_TRUE(recorder.waitDone());
    // A failure in mid-body keeps what came before it: the piece is delivered, and the response
    // with its 200 stays readable next to the error code.
    EXPECT_EQ(QByteArray("first piece"), recorder.body);
    EXPECT_TRUE(client->failed());
    EXPECT_EQ(ETIMEDOUT, client->lastSysErrorCode());
    ASSERT_NE(nullptr, client->response());
    EXPECT_EQ(200, client->response()->statusCode);
}

using test::Gate;

TEST_F(AsyncHttpClientTest, NoSignalAfterTheOwnerLetGo)
{
    // Holds the handler inside the request, so that the client is let go at a known point: the
    // server has the request and has not answered it.
    Gate gate;
    pool.registerHandler(QStringLiteral("ec2/held"), new FunctionRestHandler(
        [&gate](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray&, WmRestConnectionProcessor*)
        {
            gate.pass();
            result = "late";
            return 200;
        }));
    startServer();

    // Declared outside the block, so it outlives the client and could still record a signal that
    // came too late.
    Recorder recorder;
    {
        auto client = zr_http::AsyncHttpClient::create();
        recorder.connect(client);
        ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/held"))));
        // The lock is declared after the client and is therefore released before it, so the client
        // is destroyed without the gate's mutex being held.
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&]() { return gate.entered == 1; }));
    }   // the last reference goes: the request stops
    // Now the handler may answer. The pause that follows gives a late answer time to show up as a
    // signal.
    gate.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(0, recorder.dones);
    EXPECT_EQ(0, recorder.responses);
}

TEST_F(AsyncHttpClientTest, StopRacingWithCompletionNeverCallsBackLate)
{
    startServer();
    for (int i = 0; i < 200; ++i)
    {
        // Both flags are shared with the slot, so a callback that came too late would still find
        // them alive and be counted, not touch a dead stack frame.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<std::atomic<int>>(0);
        auto client = zr_http::AsyncHttpClient::create();
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
            [stopped, late](zr_http::AsyncHttpClientPtr)
            {
                // Stretches the callback: if pleaseStopSync() returned while it was still running,
                // the flag would likely be set before the check below and the call would count as
                // late.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (*stopped)
                    ++*late;
            });
        ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/hello"))));
        // Moves the stop along the life of the request, from 0 to 1990 microseconds over the 200
        // rounds, so that it falls before, during and after completion.
        std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
        // What an owner's destructor does: stop, then let go.
        client->pleaseStopSync();
        *stopped = true;
        // Dropped after the stop, as the last reference held by this test.
        client.reset();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_EQ(0, *late) << i;
    }
}

TEST_F(AsyncHttpClientTest, StopFromInsideDoneKeepsTheResult)
{
    startServer();
    auto client = zr_http::AsyncHttpClient::create();
    std::atomic<int> dones{0};
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
        [&dones](zr_http::AsyncHttpClientPtr c)
        {
            // A stop normally waits for a running callback, but here it is called by that very
            // callback and must return instead of waiting for itself. The counter is raised
            // afterwards, so reaching 1 proves that it returned.
            c->pleaseStopSync();
            ++dones;
        });
    ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/hello"))));
    ASSERT_TRUE(test::waitFor([&]() { return dones == 1; }));
    ASSERT_NE(nullptr, client->response());
    EXPECT_EQ(200, client->response()->statusCode);
    // No slot here fetched the body, so it is still in the buffer after the stop.
    EXPECT_EQ(QByteArray("hello"), client->fetchMessageBodyBuffer());
    // The result survives the stop, but the client stays stopped and starts nothing more.
    EXPECT_FALSE(client->doGet(url(QStringLiteral("ec2/hello"))));
}

class ShortIdleTest: public AsyncHttpClientTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        // Well below the 300 ms that the test lets the connection idle, so the server has closed
        // it before the second request.
        result.keepAliveTimeoutMs = 100;
        return result;
    }
};

TEST_F(ShortIdleTest, KeptConnectionClosedByTheServerIsReopened)
{
    startServer();
    auto client = zr_http::AsyncHttpClient::create();
    Recorder recorder;
    recorder.connect(client);
    ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/hello"))));
    ASSERT_TRUE(recorder.waitDone(1));
    // The server drops the idle connection meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The client still holds a connection that the server has closed. Finding this out must lead
    // to a new connection, not to a failed request.
    ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/hello"))));
    ASSERT_TRUE(recorder.waitDone(2));
    EXPECT_FALSE(client->failed());
    EXPECT_EQ(200, client->response()->statusCode);
}

// The socket a server's processor took, handed to the test's thread.
struct TakenSocket
{
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<WmStreamSocket> socket;

    void set(std::shared_ptr<WmStreamSocket> taken)
    {
        std::lock_guard<std::mutex> lock(mutex);
        socket = std::move(taken);
        changed.notify_all();
    }

    // Returns null if no socket came within five seconds, so the caller has to check the result.
    std::shared_ptr<WmStreamSocket> wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [this]() { return socket != nullptr; });
        return socket;
    }
};

// The two-stage exchange of a transaction connection: 204 to the first GET, then the
// second GET on the same connection is answered with an endless stream.
class TwoStageProcessor: public WmTCPConnectionProcessor
{
public:
    TwoStageProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner, TakenSocket* kept):
        WmTCPConnectionProcessor(std::move(socket), owner), m_kept(kept)
    {
    }

    bool isTakeSockOwnership() const override { return true; }

    void run() override
    {
        // Both stages are registered under one path, so the processor tells them apart by the end
        // of the request's path and gives up on a wrong order.
        if (!readRequest() || !request().path().endsWith(QLatin1String("ConnectingStage1")))
            return;
        sendResponse(204, "multipart/mixed; boundary=ec2boundary");
        if (!readRequest() || !request().path().endsWith(QLatin1String("ConnectingStage2")))
            return;
        sendStreamResponseStart(200, "multipart/mixed; boundary=ec2boundary");
        sendData("\r\n--ec2boundary\r\nContent-Length: 5\r\n\r\nfirst");
        // The socket leaves the processor here, so the stream outlives run() and the test can
        // write the next part itself.
        m_kept->set(takeSocket());
    }

private:
    // Not owned: points to the test's local object, which has to exist until run() has handed the
    // socket over.
    TakenSocket* m_kept;
};

TEST_F(AsyncHttpClientTest, SecondRequestFromInsideTheSignalThenTakeTheSocket)
{
    TakenSocket taken;
    // A factory is registered because the constructor takes a third argument, which the form that
    // names just the class does not supply.
    listener->addHandler("HTTP", QStringLiteral("ec2/events"),
        [&taken](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
        {
            return new TwoStageProcessor(std::move(socket), owner, &taken);
        });
    startServer();

    auto client = zr_http::AsyncHttpClient::create();
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<WmStreamSocket> clientSide;
    QByteArray firstBytes;
    QList<int> statuses;
    std::atomic<int> dones{0};
    const QUrl stage2 = url(QStringLiteral("ec2/events/ConnectingStage2"));
    // Runs twice: the 204 starts the second request and leaves, the 200 ends the exchange by
    // taking the socket.
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
        [&, stage2](zr_http::AsyncHttpClientPtr c)
        {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(c->response()->statusCode);
            if (c->response()->statusCode == 204)
            {
                // The mutex is held and is not recursive, so the second answer must come through a
                // later call of this slot, not from within doGet().
                c->doGet(stage2);
                return;
            }
            // Body bytes the client has already read are in its buffer and no longer in the
            // socket. They are saved before the socket is taken, or the stream would begin with a
            // gap.
            firstBytes = c->fetchMessageBodyBuffer();
            clientSide = c->takeSocket();
            changed.notify_all();
        });
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done, [&](zr_http::AsyncHttpClientPtr) { ++dones; });
    ASSERT_TRUE(client->doGet(url(QStringLiteral("ec2/events/ConnectingStage1"))));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&]() { return clientSide != nullptr; }));
    }
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((QList<int>{204, 200}), statuses);
    const std::shared_ptr<WmStreamSocket> serverSide = taken.wait();
    ASSERT_TRUE(serverSide);

    // The taken socket carries on with the stream; the client reports nothing more.
    clientSide->setRecvTimeout(5000);
    QByteArray stream = firstBytes;
    ASSERT_TRUE(serverSide->sendAll("\r\n--ec2boundary\r\nContent-Length: 6\r\n\r\nsecond"));
    // TCP keeps no message borders: the two parts may come in several pieces or in one, so reading
    // goes on until the end of the second part. A close or a timeout gives no positive count and
    // fails the test.
    while (!stream.endsWith("second"))
    {
        char chunk[256];
        const qint64 bytes = clientSide->recv(chunk, sizeof(chunk));
        ASSERT_GT(bytes, 0);
        stream.append(chunk, int(bytes));
    }
    EXPECT_TRUE(stream.startsWith("\r\n--ec2boundary\r\nContent-Length: 5\r\n\r\nfirst")) << stream.toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taking the socket ends the client's part without a done signal, though the request itself
    // did not fail.
    EXPECT_EQ(0, dones);
}

// A sourced header is read as the request goes out, each time: its second sending, after
// the Digest challenge, carries a value read after the challenge came. The measured exchange
// is that of the request that got the answer.
TEST(AsyncHttpClientSourcedHeaderTest, IsReadAtEachSendingAndTheExchangeIsTheAnsweredOnes)
{
    constexpr int kAnswerDelayMs = 150;
    std::atomic<int> challenges{0};
    test::StandInHttpServer server([&](const test::StandInRequest& request)
        {
            // The first request carries no credentials and is challenged at once; the repeated one
            // is answered after the delay.
            if (request.header("authorization").isEmpty())
            {
                ++challenges;
                return test::StandInHttpServer::keptResponse(401, {}, {},
                    "WWW-Authenticate: Digest realm=\"trellis\", nonce=\"n1\", qop=\"auth\"\r\n");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerDelayMs));
            return test::StandInHttpServer::response(200);
        });
    ASSERT_TRUE(server.url().isValid());
    auto client = zr_http::AsyncHttpClient::create();
    client->setUserName(QStringLiteral("user"));
    client->setUserPassword(QStringLiteral("secret"));
    std::atomic<int> reads{0};
    // Each call returns a new number, so the header shows which reading a request carried: "1" on
    // the challenged request, "2" on the repeated one.
    client->setAdditionalHeaderSource("X-Stated", [&]() { return QByteArray::number(++reads); });
    // Starts below zero, so a signal that did not come would fail the comparison with the delay.
    std::atomic<qint64> measured{-2};
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
        [&](zr_http::AsyncHttpClientPtr answered) { measured = answered->responseRoundTripMs(); });
    Recorder recorder;
    recorder.connect(client);
    ASSERT_TRUE(client->doGet(QUrl(server.url().toString() + QStringLiteral("/ec2/timeSync"))));
    ASSERT_TRUE(recorder.waitDone());
    ASSERT_EQ(200, client->response()->statusCode);
    const QList<test::StandInRequest> requests = server.requests();
    ASSERT_EQ(2, requests.size());
    EXPECT_EQ(1, challenges.load());
    EXPECT_EQ(QByteArray("1"), requests[0].header("x-stated"));
    EXPECT_EQ(QByteArray("2"), requests[1].header("x-stated"));
    // The delay lies in the second answer alone, so a time measured for the quickly challenged
    // request would fall short of 150 ms.
    EXPECT_GE(measured.load(), kAnswerDelayMs);
    // The value read inside the signal must still stand once the request is done.
    EXPECT_EQ(measured.load(), client->responseRoundTripMs());
    server.stop();
}

} // namespace
