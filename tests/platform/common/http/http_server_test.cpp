// The listener, the connection processor and the REST pool over real sockets on
// 127.0.0.1: round trips, keep-alive, chunked answers, limits, refusals, the
// connection bound, processors that take the socket over, and stopping.

#include "http_test_fixture.h"
#include "support/http_answer.h"

#include "common/http/multipart_content_parser.h"
#include "common/http/wm_http_client.h"

#include <QtCore/QSet>

#include <atomic>
#include <condition_variable>

namespace {

using test::FunctionRestHandler;
using test::StreamProcessor;
using test::StreamSockets;

// Runs a listener, its connection processors and a REST handler pool behind real sockets and
// checks the statuses, headers and bytes that come back. SetUp() builds the server from the
// virtual settings() and registers two handlers that the tests share; subclasses override
// settings() to tighten one limit or another. A test on this fixture registers whatever else it
// needs, calls startServer(), and then talks to the server through an HTTP client or through
// connectRaw() when the exact bytes matter. Tests that involve other threads wait for a condition
// before they go on, because the server counts, serves and drops connections in its own time.
class HttpServerTest: public test::HttpServerFixture
{
protected:
    void SetUp() override
    {
        // settings() is virtual and SetUp() runs after construction, so a subclass's limits are
        // already in force when the server is created.
        createServer(settings());
        // Echo: the path, the query items and the body, with the request's content type.
        pool.registerHandler(QStringLiteral("ec2/echo"), new FunctionRestHandler(
            [](const QString& path, const WmRequestParamList& params, QByteArray& result, QByteArray& contentType,
                WmRestConnectionProcessor*)
            {
                result = path.toUtf8();
                // Items are appended in the order they arrive and duplicates are kept, so
                // "b=2&a=x%20y&b=3" comes back as "|b=2|a=x y|b=3". That makes order, repetition
                // and percent-decoding visible in a single string.
                for (const auto& item: params)
                    result += '|' + item.first.toUtf8() + '=' + item.second.toUtf8();
                contentType = "text/plain";
                return 200;
            },
            [](const QString&, const WmRequestParamList&, const QByteArray& body, const QByteArray& bodyContentType,
                QByteArray& result, QByteArray& contentType, WmRestConnectionProcessor*)
            {
                result = body;
                contentType = bodyContentType;
                // Differs from the 200 of the read function, so a test can tell from the status
                // alone which of the two functions answered.
                return 201;
            }));
        // Reports the connection the request came on.
        pool.registerHandler(QStringLiteral("ec2/whoami"), new FunctionRestHandler(
            [](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
                WmRestConnectionProcessor* owner)
            {
                // The session id stands for the connection: the tests take equal ids in two
                // answers as proof that both requests were served on the same connection.
                result = owner->authSession().id.toByteArray();
                contentType = "text/plain";
                return 200;
            }));
    }

    virtual WmHttpServerSettings settings() const { return WmHttpServerSettings(); }
};

// Streams its answer in chunks; "?http10" is answered to an HTTP/1.0 request.
class ChunkedProcessor: public WmTCPConnectionProcessor
{
public:
    using WmTCPConnectionProcessor::WmTCPConnectionProcessor;

    void run() override
    {
        // One pass per request. The loop ends when no further request can be read, or after an
        // answer that does not leave the connection open.
        while (readRequest())
        {
            sendChunkedResponseStart(200, "text/plain");
            // The empty piece is deliberate. A chunk of size zero marks the end of a chunked body,
            // so sendChunk() must write nothing for it, or the client would stop after "alpha,".
            for (const char* piece: {"alpha,", "", "beta,", "gamma"})
                sendChunk(piece);
            sendChunkedResponseEnd();
            // An HTTP/1.0 client receives this answer without chunk framing, and only the close
            // tells it that the body is complete. Looping on here would leave it waiting.
            if (!isKeepAlive())
                break;
        }
    }
};

TEST_F(HttpServerTest, GetAndPostRoundTrips)
{
    startServer();
    WmHttpClient client;

    // The key b appears twice, around a, so a server that sorted or merged the query items would
    // fail the comparison below.
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/echo?b=2&a=x%20y&b=3"))));
    EXPECT_EQ(200, client.statusCode());
    EXPECT_EQ(QByteArray("/ec2/echo|b=2|a=x y|b=3"), client.body());
    EXPECT_EQ(QByteArray("text/plain"), client.contentType());

    const QByteArray body("{\"name\":\"camera\"}");
    ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/echo")), "application/json", body));
    EXPECT_EQ(201, client.statusCode());
    EXPECT_EQ(body, client.body());
    EXPECT_EQ(QByteArray("application/json"), client.contentType());

    // A trailing slash names the same handler.
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/echo/"))));
    EXPECT_EQ(200, client.statusCode());

    // HEAD: the headers of the GET, no body.
    ASSERT_TRUE(client.doRequest("HEAD", url(QStringLiteral("ec2/echo"))));
    EXPECT_EQ(200, client.statusCode());
    EXPECT_TRUE(client.body().isEmpty());
    // The GET of this path without a query answers "/ec2/echo", which is 9 bytes. HEAD has to
    // announce that length although it sends no body.
    EXPECT_EQ(QByteArray("9"), zr_http::getHeaderValue(client.response().headers, "Content-Length"));
}

TEST_F(HttpServerTest, StatusesOfUnservedRequests)
{
    // Only the read function is given, so a POST to this path has nothing to run and must get 405.
    pool.registerHandler(QStringLiteral("ec2/getOnly"), new FunctionRestHandler(
        [](const QString&, const WmRequestParamList&, QByteArray&, QByteArray&, WmRestConnectionProcessor*) { return 200; }));
    pool.registerHandler(QStringLiteral("ec2/throws"), new FunctionRestHandler(
        [](const QString&, const WmRequestParamList&, QByteArray&, QByteArray&, WmRestConnectionProcessor*) -> int
        {
            // The exception must not escape the connection's thread. The table expects it to
            // become a 500 for this one request, with the next row still served.
            throw std::runtime_error("handler failure");
        }));
    startServer();

    // What the pool refuses itself carries the JSON REST result with its reason (error 4).
    struct Case { const char* method; const char* path; int status; const char* reason; };
    // A null reason means that only the status is compared. The last row repeats a good request
    // after all the refusals, to show that they have not harmed the server or the client.
    const Case cases[] = {
        {"GET", "ec2/unknown", 404, "unknown command \"unknown\""},
        {"GET", "ec2/saveLayout/", 404, "unknown command \"saveLayout\""},
        {"GET", "unknown", 404, "nothing is served at /unknown"},
        {"POST", "ec2/getOnly", 405, nullptr},
        {"DELETE", "ec2/echo", 405, "the method DELETE is not served; reads take GET, changes POST"},
        {"PUT", "ec2/echo", 405, "the method PUT is not served; reads take GET, changes POST"},
        {"GET", "ec2/throws", 500, nullptr},
        {"GET", "ec2/echo", 200, nullptr},
    };
    WmHttpClient client;
    for (const auto& item: cases)
    {
        const test::HttpAnswer answer = test::httpRequest(client, item.method, url(QString::fromLatin1(item.path)),
            "text/plain", "x");
        EXPECT_EQ(item.status, answer.status) << item.method << " " << item.path;
        if (item.reason)
        {
            EXPECT_EQ(QString::fromUtf8(item.reason), test::restResultReason(answer, 4)) << item.path;
        }
    }
}

TEST(HttpListener, PathsWithoutHandlerGet404)
{
    WmUniversalTcpListener listener;
    listener.addHandler<ChunkedProcessor>("HTTP", QStringLiteral("test/chunked"));
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
    // known only after the bind, which is why the base address is built later from port().
    ASSERT_TRUE(listener.bind(QStringLiteral("127.0.0.1"), 0));
    ASSERT_TRUE(listener.start());
    WmHttpClient client;
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(listener.port());
    struct Case { const char* path; int status; };
    // A registered path serves its sub-paths, not paths that merely start alike.
    const Case cases[] = {{"other", 404}, {"test/chunked", 200}, {"test/chunked/sub", 200}, {"test/chunkedX", 404},
        {"test", 404}};
    for (const auto& item: cases)
    {
        ASSERT_TRUE(client.doGet(QUrl(base + QLatin1String(item.path)))) << item.path;
        EXPECT_EQ(item.status, client.statusCode()) << item.path;
    }
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
    startServer();
    WmHttpClient client;
    QSet<QByteArray> sessions;
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/whoami"))));
        // Asserted before the insert, so that the body of an error answer never gets into the set
        // as if it were a session id.
        ASSERT_EQ(200, client.statusCode());
        sessions.insert(client.body());
    }
    // Five requests with a single distinct id were all served on one connection. A reconnect in
    // between would add a second id.
    EXPECT_EQ(1, sessions.size());

    // Pipelined on a raw socket: three requests in one write, three answers in order.
    auto socket = connectRaw();
    // The requests follow each other without a gap, so Content-Length: 3 alone tells the server
    // that "abc" ends where the next GET begins. The last request asks for the close that ends the
    // read below.
    ASSERT_TRUE(socket->sendAll(
        "GET /ec2/echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nabc"
        "GET /ec2/echo?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const QByteArray answers = test::readAll(socket);
    const int first = answers.indexOf("/ec2/echo|n=1");
    const int second = answers.indexOf("abc");
    const int third = answers.indexOf("/ec2/echo|n=3");
    // indexOf() gives -1 for a missing text. With the first position at least 0 and each later one
    // greater than the one before, all three answers are shown to be present and in order.
    EXPECT_GE(first, 0) << answers.toStdString();
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
    // The shortened prefix matches both the 200 of the two GETs and the 201 of the POST.
    EXPECT_EQ(3, answers.count("HTTP/1.1 20"));
    EXPECT_TRUE(answers.contains("Connection: close"));

    // HTTP/1.0 without keep-alive: one answer, then the server closes.
    auto old = connectRaw();
    // HTTP/1.0 closes by default, so the missing Connection header is what makes the server hang
    // up after its answer.
    ASSERT_TRUE(old->sendAll("GET /ec2/echo HTTP/1.0\r\n\r\n"));
    const QByteArray answer = test::readAll(old);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("/ec2/echo"));
}

TEST_F(HttpServerTest, ChunkedResponses)
{
    // Registered on the listener rather than in the pool, so the processor writes its own answer
    // and no REST handler is involved. It has to be in place before the server starts.
    listener->addHandler<ChunkedProcessor>("HTTP", QStringLiteral("test/chunked"));
    startServer();

    WmHttpClient client;
    for (int i = 0; i < 2; ++i)     // the connection stays usable after a chunked answer
    {
        ASSERT_TRUE(client.doGet(url(QStringLiteral("test/chunked"))));
        EXPECT_EQ(200, client.statusCode());
        EXPECT_EQ(QByteArray("chunked"), zr_http::getHeaderValue(client.response().headers, "Transfer-Encoding"));
        EXPECT_EQ(QByteArray("alpha,beta,gamma"), client.body());
    }

    auto socket = connectRaw();
    ASSERT_TRUE(socket->sendAll("GET /test/chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const QByteArray raw = test::readAll(socket);
    // Each size is the hexadecimal length of its piece: 6 for "alpha,", 5 for "beta," and 5 for
    // "gamma". Matching from the blank line after the headers to the end also proves that the
    // empty piece left no chunk behind.
    EXPECT_TRUE(raw.endsWith("\r\n\r\n6\r\nalpha,\r\n5\r\nbeta,\r\n5\r\ngamma\r\n0\r\n\r\n")) << raw.toStdString();

    // HTTP/1.0 knows no chunks: the body runs until the server closes.
    auto old = connectRaw();
    ASSERT_TRUE(old->sendAll("GET /test/chunked HTTP/1.0\r\n\r\n"));
    const QByteArray plain = test::readAll(old);
    EXPECT_FALSE(plain.contains("Transfer-Encoding")) << plain.toStdString();
    EXPECT_TRUE(plain.endsWith("\r\n\r\nalpha,beta,gamma")) << plain.toStdString();
}

class SmallLimitsTest: public HttpServerTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        // The bound is inclusive: the test below expects a body of exactly 1024 bytes to pass and
        // one of 1040 to be refused.
        result.maxBodyBytes = 1024;
        result.maxHeaderBytes = 2048;
        return result;
    }
};

TEST_F(SmallLimitsTest, OversizedRequestsAreRefusedAndTheServerGoesOn)
{
    startServer();
    struct Case { const char* name; QByteArray request; const char* status; };
    // In the chunked row, 400 is hexadecimal for 1024 and fills the limit exactly; the second
    // chunk, hexadecimal 10, brings the total to 1040 and causes the 413. In the first row just
    // 3000 of the announced 100000000 bytes are sent, so the refusal has to come from the header
    // and not from counting the body.
    const Case cases[] = {
        {"announced body", "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + QByteArray(3000, 'b'),
            "HTTP/1.1 413"},
        {"chunked body", "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "400\r\n" + QByteArray(1024, 'a') + "\r\n10\r\n" + QByteArray(16, 'a') + "\r\n0\r\n\r\n",
            "HTTP/1.1 413"},
        {"header", "GET /ec2/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(4096, 'h') + "\r\n\r\n",
            "HTTP/1.1 431"},
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
        {"bad length", "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
        {"bad chunk", "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
        {"two lengths", "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
            "HTTP/1.1 400"},
        {"length and chunks", "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
            "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
        {"unknown coding", "POST /ec2/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400"},
        {"bad header line", "GET /ec2/echo HTTP/1.1\r\nHost: x\r\nBad Header: x\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& item: cases)
    {
        auto socket = connectRaw();
        // The result is not asserted, because the server may refuse and close before it has taken
        // all the bytes, and the send may then fail although the refusal is correct.
        socket->sendAll(item.request);
        const QByteArray answer = test::readAll(socket);
        EXPECT_TRUE(answer.startsWith(item.status)) << item.name << ": " << answer.left(80).toStdString();
        // After a refusal the server no longer knows where the next request would begin, so it
        // must not reuse the connection.
        EXPECT_TRUE(answer.contains("Connection: close")) << item.name;

        WmHttpClient client;
        // A fresh client with a body exactly at the limit shows after each refusal that the server
        // still accepts connections and that the bound itself is allowed.
        ASSERT_TRUE(client.doPost(url(QStringLiteral("ec2/echo")), "text/plain", QByteArray(1024, 'k'))) << item.name;
        EXPECT_EQ(201, client.statusCode()) << item.name;
    }
}

TEST_F(HttpServerTest, ExpectContinueIsAnswered)
{
    startServer();
    auto socket = connectRaw();
    // Only the header goes out, and the four body bytes are held back. A server that waited
    // silently for them would leave both sides waiting for each other.
    ASSERT_TRUE(socket->sendAll("POST /ec2/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    const QByteArray interim = test::readRaw(socket);
    EXPECT_TRUE(interim.startsWith("HTTP/1.1 100 Continue")) << interim.toStdString();
    ASSERT_TRUE(socket->sendAll("data"));
    const QByteArray answer = test::readRaw(socket, "data");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 201")) << answer.toStdString();
}

class BoundedTest: public HttpServerTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        result.maxConnections = 2;
        return result;
    }
};

TEST_F(BoundedTest, ConnectionsOverTheBoundGet503)
{
    startServer();
    auto first = connectRaw();
    auto second = connectRaw();
    // A connect can succeed before the listener has accepted and counted the socket. Without this
    // wait the third connection might be tried while the bound is not yet reached.
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 2; }));

    auto third = connectRaw();
    // The send is not asserted, since the server may answer 503 and close without reading the
    // request.
    third->sendAll("GET /ec2/echo HTTP/1.1\r\nHost: x\r\n\r\n");
    const QByteArray refused = test::readAll(third);
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 503")) << refused.toStdString();

    // Once a connection ends, a new one is served.
    first->close();
    // The server notices the close in its own time. Connecting earlier could still find both
    // places taken and get a 503.
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() < 2; }));
    auto fourth = connectRaw();
    fourth->sendAll("GET /ec2/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const QByteArray served = test::readAll(fourth);
    EXPECT_TRUE(served.startsWith("HTTP/1.1 200")) << served.toStdString();
}

// Hands every accepted stream socket to the test, which writes parts on it as it likes
// and reads what the peer sends.
QByteArray part(const QByteArray& body)
{
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Type", "application/ubjson");
    // The length tells the receiver where a part ends without having to see the next boundary. The
    // streaming test depends on this, as it waits for each part before it writes another.
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(body.size()));
    // The boundary must match the one in the Content-Type of the stream's response, because that
    // header is what the client's parser is set up from.
    return zr_http::multipartPart("ec2boundary", headers, body);
}

TEST_F(HttpServerTest, ProcessorTakesTheSocketAndStreamsParts)
{
    StreamSockets sink;
    listener->addHandler("HTTP", QStringLiteral("test/stream"),
        [&sink](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
        {
            return new StreamProcessor(std::move(socket), owner, &sink);
        });
    startServer();

    // The client keeps the streaming GET open and parses the parts as they come.
    std::mutex mutex;
    std::condition_variable changed;
    QList<QByteArray> received;
    bool done = false;
    auto parser = std::make_shared<zr_http::MultipartContentParser>();
    parser->setPartHandler([&](const zr_http::HttpHeaders&, const QByteArray& body)
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(body);
            changed.notify_all();
        });
    auto client = zr_http::AsyncHttpClient::create();
    client->setMessageBodyReadTimeoutMs(0);
    // The content type carries the boundary, so the parser must get it when the response header
    // arrives, before the first body bytes are passed to it.
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
        [parser](zr_http::AsyncHttpClientPtr c) { parser->setContentType(c->contentType()); });
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::someMessageBodyAvailable,
        [parser](zr_http::AsyncHttpClientPtr c) { parser->processData(c->fetchMessageBodyBuffer()); });
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
        [&](zr_http::AsyncHttpClientPtr)
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            changed.notify_all();
        });
    ASSERT_TRUE(client->doGet(url(QStringLiteral("test/stream"))));

    std::shared_ptr<WmStreamSocket> stream;
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        // The predicate is checked before waiting, so a socket that was handed over earlier is
        // found at once and no wake-up is missed.
        ASSERT_TRUE(sink.changed.wait_for(lock, std::chrono::seconds(5), [&]() { return !sink.sockets.empty(); }));
        stream = sink.sockets.front();
    }
    // Each part reaches the client before the next one is written.
    for (const QByteArray& body: {QByteArray("one"), QByteArray(70000, 'z'), QByteArray("three")})
    {
        // -1 means that the completion has not been reported yet, which keeps a pending send apart
        // from a successful one, reported as 0.
        std::atomic<int> sendError{-1};
        stream->sendAsync(part(body), [&](int error, qint64) { sendError = error; });
        std::unique_lock<std::mutex> lock(mutex);
        // The three bodies differ in content and length, so a match on the last one received can
        // only mean the part just sent. The 70000-byte part can be spread over several reads,
        // which the parser then has to join.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&]() { return !received.isEmpty() && received.last() == body; }))
            << body.size();
        EXPECT_FALSE(done);
        // Released before the next wait, so that the client's handlers can take the mutex in the
        // meantime.
        lock.unlock();
        EXPECT_TRUE(test::waitFor([&]() { return sendError == 0; }));
    }
    EXPECT_EQ(3, received.size());

    // Closing the stream ends the client's request.
    stream->close();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&]() { return done; }));
    lock.unlock();
    // The close counts as the regular end of this response, not as a broken transfer.
    EXPECT_FALSE(client->failed());
}

TEST_F(HttpServerTest, TakenSocketReadsWhatThePeerSends)
{
    StreamSockets sink;
    listener->addHandler("HTTP", QStringLiteral("test/stream"),
        [&sink](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
        {
            return new StreamProcessor(std::move(socket), owner, &sink);
        });
    startServer();

    auto peer = connectRaw();
    // Data that follows the request in the same write stays with the processor.
    ASSERT_TRUE(peer->sendAll("GET /test/stream HTTP/1.1\r\nHost: x\r\n\r\nearly;"));
    const QByteArray head = test::readRaw(peer);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    EXPECT_TRUE(head.contains("Connection: close"));

    std::shared_ptr<WmStreamSocket> stream;
    // Holds what the processor had already read beyond the request header. These bytes will not
    // come from the socket again, so the received data has to start with them.
    QByteArray leftover;
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        ASSERT_TRUE(sink.changed.wait_for(lock, std::chrono::seconds(5), [&]() { return !sink.sockets.empty(); }));
        stream = sink.sockets.front();
        leftover = sink.leftovers.front();
    }

    std::mutex mutex;
    QByteArray received = leftover;
    bool closed = false;
    auto buffer = std::make_shared<QByteArray>();
    // A named function object, because the handler passes itself on to start the next read. It
    // refers to the test's locals, so reading has to be cancelled before they go out of scope.
    std::function<void(int, qint64)> onRead = [&](int error, qint64 bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Zero bytes without an error means that the peer has closed. No further read is started
        // in either case, which ends the chain.
        if (error || bytes == 0)
        {
            closed = true;
            return;
        }
        received += *buffer;
        // Emptied before the next read, so that bytes already added to the received data are not
        // added a second time.
        buffer->clear();
        stream->readSomeAsync(buffer.get(), onRead);
    };
    stream->readSomeAsync(buffer.get(), onRead);
    ASSERT_TRUE(peer->sendAll("late;"));
    ASSERT_TRUE(test::waitFor([&]() { std::lock_guard<std::mutex> lock(mutex); return received.contains("late;"); }));
    peer->close();
    ASSERT_TRUE(test::waitFor([&]() { std::lock_guard<std::mutex> lock(mutex); return closed; }));
    // Not under the test's mutex: cancelling waits for a running read handler, which takes it.
    stream->cancelAsyncIO();
    std::lock_guard<std::mutex> lock(mutex);
    // Holds whether "early;" came with the header or in a later read, as both sources are joined
    // in the order they were sent.
    EXPECT_EQ(QByteArray("early;late;"), received);
}

TEST_F(HttpServerTest, OneConnectionMovesBetweenProcessors)
{
    listener->addHandler<ChunkedProcessor>("HTTP", QStringLiteral("test/chunked"));
    startServer();
    WmHttpClient client;
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/whoami"))));
    const QByteArray session = client.body();
    ASSERT_TRUE(client.doGet(url(QStringLiteral("test/chunked"))));
    EXPECT_EQ(QByteArray("alpha,beta,gamma"), client.body());
    // ChunkedProcessor::run() does not look at the path. If its loop were given this request it
    // would stream chunks again, so the connection has to return to the REST processor, with its
    // session unchanged.
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/whoami"))));
    EXPECT_EQ(session, client.body());
}

// Blocks in its handler until released.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the handler once it runs, so that the test begins the stop with a request truly in
    // progress. Both flags are guarded by the mutex.
    bool entered = false;
    bool open = false;
};

TEST_F(HttpServerTest, StopEndsOpenConnections)
{
    Gate gate;
    pool.registerHandler(QStringLiteral("ec2/slow"), new FunctionRestHandler(
        [&gate](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray&, WmRestConnectionProcessor*)
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            gate.entered = true;
            gate.changed.notify_all();
            // Waiting releases the mutex. This lets the test see that the handler was entered and
            // lets the other thread open the gate.
            gate.changed.wait(lock, [&]() { return gate.open; });
            result = "late";
            return 200;
        }));
    StreamSockets sink;
    listener->addHandler("HTTP", QStringLiteral("test/stream"),
        [&sink](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
        {
            return new StreamProcessor(std::move(socket), owner, &sink);
        });
    startServer();

    auto idle = connectRaw();                                   // no request at all
    auto partial = connectRaw();                                // half a header
    partial->sendAll("GET /ec2/echo HTTP/1.1\r\nHo");
    WmHttpClient keptAlive;                                     // between two requests
    ASSERT_TRUE(keptAlive.doGet(url(QStringLiteral("ec2/echo"))));
    auto streaming = connectRaw();                              // a socket taken over
    streaming->sendAll("GET /test/stream HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits for the response header, which shows that the processor has answered before the stop
    // begins.
    test::readRaw(streaming);
    auto slow = connectRaw();                                   // inside a handler
    slow->sendAll("GET /ec2/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&]() { return gate.entered; }));
    }
    // The taken socket counts too, until it closes.
    ASSERT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 5; }));

    // The handler's work completes after the stop began; the stop waits for it.
    std::thread release([&gate]()
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.open = true;
            gate.changed.notify_all();
        });
    const auto started = std::chrono::steady_clock::now();
    listener->stop();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    release.join();
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // Four of the five connections have ended. The one left is the streaming socket, which now
    // belongs to the sink.
    EXPECT_EQ(1, listener->connectionCount());

    // Connections without a complete request are closed without a single byte, not even an error
    // status.
    EXPECT_TRUE(test::readAll(idle).isEmpty());
    EXPECT_TRUE(test::readAll(partial).isEmpty());
    // The request in progress got its answer before its connection closed.
    const QByteArray slowAnswer = test::readAll(slow);
    EXPECT_TRUE(slowAnswer.startsWith("HTTP/1.1 200")) << slowAnswer.toStdString();
    EXPECT_TRUE(slowAnswer.endsWith("late")) << slowAnswer.toStdString();
    // The taken socket is the taker's: still open.
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        ASSERT_EQ(1u, sink.sockets.size());
        EXPECT_TRUE(sink.sockets.front()->isOpen());
        // Whoever took the socket must close it; only then does the listener's count fall to zero.
        sink.sockets.front()->close();
    }
    EXPECT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 0; }));
    // Nothing accepts any more.
    WmHttpClient late;
    late.setSendTimeoutMs(2000);
    EXPECT_FALSE(late.doGet(url(QStringLiteral("ec2/echo"))));
    listener->stop();   // idempotent
}

class ShortDrainTest: public HttpServerTest
{
protected:
    WmHttpServerSettings settings() const override
    {
        WmHttpServerSettings result;
        // Bounds how long stop() waits for answers in progress, so the test does not have to sit
        // through a longer wait.
        result.drainTimeoutMs = 300;
        return result;
    }
};

TEST_F(ShortDrainTest, StopCutsAnAnswerThatCannotBeSent)
{
    std::atomic<bool> answering{false};
    pool.registerHandler(QStringLiteral("ec2/huge"), new FunctionRestHandler(
        [&answering](const QString&, const WmRequestParamList&, QByteArray& result, QByteArray& contentType,
            WmRestConnectionProcessor*)
        {
            // 48 MiB is far more than the socket buffers take, so the send cannot finish while the
            // client is not reading.
            result = QByteArray(48 * 1024 * 1024, 'x');
            contentType = "text/plain";
            answering = true;
            return 200;
        }));
    startServer();
    // A client that never reads: the answer's send blocks once the socket buffers fill.
    auto stalled = connectRaw();
    stalled->sendAll("GET /ec2/huge HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(test::waitFor([&]() { return answering.load(); }));
    // The flag is set before the handler returns, so the answer is not on its way yet at that
    // moment. The pause gives the send time to start and block.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto started = std::chrono::steady_clock::now();
    listener->stop();
    // Far below the send timeout: the drain ended and the send was cut.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Unlike a socket taken over by a processor, the connection that was cut no longer counts once
    // stop() returns.
    EXPECT_EQ(0, listener->connectionCount());
}

} // namespace
