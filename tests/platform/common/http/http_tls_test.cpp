// The listener and the HTTP client over TLS, with an authority made in the test: HTTPS on
// the listener's port (answers of every size, kept-alive connections, a socket taken over
// with its session), plain HTTP refused, the handshake within the head's deadline, and the
// client's check of the server's certificate (another authority, another name, pins).

#include "http_test_fixture.h"
#include "support/test_certificates.h"

#include "common/http/wm_http_client.h"
#include "common/http/wm_network_io_service.h"
#include "common/http/wm_tls_context.h"
#include "common/log/wm_log.h"

#include <QtCore/QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using test::FunctionRestHandler;
using test::TestCertificate;
using test::TestCertificateAuthority;

// Answers of N bytes at "ec2/bytes?n=N"; echoes POST bodies.
FunctionRestHandler* bytesHandler()
{
    return new FunctionRestHandler(
        [](const QString&, const WmRequestParamList& params, QByteArray& result, QByteArray& contentType,
            WmRestConnectionProcessor*)
        {
            for (const auto& item: params)
            {
                if (item.first == QLatin1String("n"))
                    result = QByteArray(item.second.toInt(), 'b');
            }
            contentType = "application/octet-stream";
            return 200;
        },
        [](const QString&, const WmRequestParamList&, const QByteArray& body, const QByteArray&,
            QByteArray& result, QByteArray& contentType, WmRestConnectionProcessor*)
        {
            result = body;
            contentType = "application/octet-stream";
            return 200;
        });
}

class HttpTlsTest: public test::HttpServerFixture
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<QTemporaryDir>();
        s_authority = std::make_unique<TestCertificateAuthority>(s_dir->path(), QStringLiteral("trusted"));
        s_server = s_authority->issue(QStringLiteral("server"), {QStringLiteral("localhost")},
            {QStringLiteral("127.0.0.1")});
    }

    static void TearDownTestSuite()
    {
        s_authority.reset();
        s_dir.reset();
        WmTlsContext::setClientTrust(WmTlsContext::Trust(), nullptr);
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_authority->isValid());
        trust(s_authority->caFile());
        pool.registerHandler(QStringLiteral("ec2/bytes"), bytesHandler());
    }

    // A new listener serving HTTPS with `certificate`.
    void startTlsServer(const TestCertificate& certificate, const WmHttpServerSettings& settings = {})
    {
        createServer(settings);
        QString error;
        auto context = WmTlsContext::createServer(certificate.certificateFile, certificate.keyFile, &error);
        ASSERT_TRUE(context) << error.toStdString();
        listener->setTlsContext(context);
        startServer();
    }

    static void trust(const QString& caFile, const QList<QByteArray>& pins = {})
    {
        WmTlsContext::Trust trust;
        trust.caFile = caFile;
        trust.pinnedSha256 = pins;
        QString error;
        ASSERT_TRUE(WmTlsContext::setClientTrust(trust, &error)) << error.toStdString();
    }

    QUrl httpsUrl(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const
    {
        return QUrl(QStringLiteral("https://%1:%2/%3").arg(host).arg(listener->port()).arg(path));
    }

    // A raw TLS client that trusts the test's authority.
    std::shared_ptr<WmStreamSocket> connectTls() const
    {
        auto socket = connectRaw();
        EXPECT_TRUE(socket->startTls(WmTlsContext::clientContext(), QStringLiteral("127.0.0.1")));
        EXPECT_TRUE(socket->handshake(5000)) << socket->lastErrorText().toStdString();
        return socket;
    }

    static std::unique_ptr<QTemporaryDir> s_dir;
    static std::unique_ptr<TestCertificateAuthority> s_authority;
    static TestCertificate s_server;
};

std::unique_ptr<QTemporaryDir> HttpTlsTest::s_dir;
std::unique_ptr<TestCertificateAuthority> HttpTlsTest::s_authority;
TestCertificate HttpTlsTest::s_server;

TEST_F(HttpTlsTest, ServesHttpsOnItsPortWithAnswersOfEverySize)
{
    startTlsServer(s_server);
    EXPECT_TRUE(listener->isSslEnabled());
    WmHttpClient client;
    // Small and large answers: the large ones go out in many records, partly after the run
    // that made them; each request after the first reuses the kept connection.
    for (const int size: {0, 1, 16 * 1024 + 7, 4 * 1024 * 1024})
    {
        SCOPED_TRACE(size);
        ASSERT_TRUE(client.doGet(httpsUrl(QStringLiteral("ec2/bytes?n=%1").arg(size))))
            << client.lastErrorText().toStdString();
        EXPECT_EQ(200, client.statusCode());
        EXPECT_EQ(QByteArray(size, 'b'), client.body());
    }
    const QByteArray body(3 * 1024 * 1024 + 5, 'p');
    ASSERT_TRUE(client.doPost(httpsUrl(QStringLiteral("ec2/bytes")), "application/octet-stream", body));
    EXPECT_EQ(200, client.statusCode());
    EXPECT_EQ(body, client.body());
}

TEST_F(HttpTlsTest, PlainHttpIsAnsweredWithARefusalThatNamesHttps)
{
    startTlsServer(s_server);
    auto plain = connectRaw();
    ASSERT_TRUE(plain->sendAll("GET /ec2/bytes?n=3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    const QByteArray answer = test::readAll(plain);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 400")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("https://")) << answer.toStdString();

    // The HTTP client says the same; an https client on the same port is served.
    WmHttpClient client;
    ASSERT_TRUE(client.doGet(url(QStringLiteral("ec2/bytes?n=3"))));
    EXPECT_EQ(400, client.statusCode());
    ASSERT_TRUE(client.doGet(httpsUrl(QStringLiteral("ec2/bytes?n=3"))));
    EXPECT_EQ(QByteArray("bbb"), client.body());
}

TEST_F(HttpTlsTest, AHandshakeThatDoesNotComeHoldsNoWorkerAndEndsAtTheHeadDeadline)
{
    WmHttpServerSettings settings;
    settings.headTimeoutMs = 300;
    startTlsServer(s_server, settings);
    // One that sends nothing, one that stops within its ClientHello.
    auto silent = connectRaw();
    auto partial = connectRaw();
    ASSERT_TRUE(partial->sendAll(QByteArray("\x16\x03\x01\x00\xff\x01", 6)));
    ASSERT_TRUE(test::waitFor([&]() { return listener->unauthenticatedConnectionCount() == 2; }));
    EXPECT_EQ(0, listener->workerThreadCount());
    char byte = 0;
    EXPECT_EQ(0, silent->recv(&byte, 1));
    EXPECT_EQ(0, partial->recv(&byte, 1));
    EXPECT_TRUE(test::waitFor([&]() { return listener->connectionCount() == 0; }));
}

// Whom the client takes: a certificate of the trusted authority for the host dialled, or a
// pinned one; nothing else, and the reason says why.
TEST_F(HttpTlsTest, TheClientTakesOnlyACertificateItTrustsForTheHostItDialled)
{
    TestCertificateAuthority other(s_dir->path(), QStringLiteral("other"));
    const TestCertificate foreign = other.issue(QStringLiteral("server"), {}, {QStringLiteral("127.0.0.1")});
    const TestCertificate otherName = s_authority->issue(QStringLiteral("named"), {QStringLiteral("other.example")},
        {QStringLiteral("127.0.0.2")});
    const TestCertificate self = TestCertificateAuthority::selfSigned(s_dir->path(), QStringLiteral("self"),
        {QStringLiteral("127.0.0.1")});
    struct Case
    {
        const char* name;
        TestCertificate served;
        QList<QByteArray> pins;
        bool withCa;
        bool accepted;
        const char* reason;
    };
    const Case cases[] = {
        {"signed by the trusted authority", s_server, {}, true, true, ""},
        {"signed by another authority", foreign, {}, true, false, "certificate not accepted"},
        {"issued for another name", otherName, {}, true, false, "IP address mismatch"},
        {"self-signed and pinned", self, {self.sha256}, false, true, ""},
        {"another authority's, pinned beside the CA", foreign, {foreign.sha256}, true, true, ""},
        {"self-signed, another pin", self, {s_server.sha256}, false, false, "not pinned"},
    };
    for (const Case& item: cases)
    {
        SCOPED_TRACE(item.name);
        startTlsServer(item.served);
        trust(item.withCa ? s_authority->caFile() : QString(), item.pins);
        WmHttpClient client;
        const bool answered = client.doGet(httpsUrl(QStringLiteral("ec2/bytes?n=2")));
        EXPECT_EQ(item.accepted, answered);
        if (item.accepted)
        {
            EXPECT_EQ(QByteArray("bb"), client.body());
        }
        else
        {
            EXPECT_EQ(int(WmTlsError::certificateRejected), client.lastSysErrorCode());
            EXPECT_TRUE(client.lastErrorText().contains(QLatin1String(item.reason)))
                << client.lastErrorText().toStdString();
        }
        listener->stop();
    }
}

TEST_F(HttpTlsTest, ACaFileThatCannotBeReadTrustsNobody)
{
    startTlsServer(s_server);
    WmTlsContext::Trust broken;
    broken.caFile = s_dir->filePath(QStringLiteral("missing.pem"));
    QString error;
    EXPECT_FALSE(WmTlsContext::setClientTrust(broken, &error));
    EXPECT_TRUE(error.contains(QLatin1String("missing.pem"))) << error.toStdString();
    WmHttpClient client;
    EXPECT_FALSE(client.doGet(httpsUrl(QStringLiteral("ec2/bytes?n=1"))));
    EXPECT_EQ(int(WmTlsError::certificateRejected), client.lastSysErrorCode());
}

// The session goes with the socket: what the peer sent behind the request, and everything
// after, reads and writes on the taken socket as on the processor's.
// Strangers (from 127.0.0.2) that stop within their ClientHello hold every handshake
// strangers may run at once: another stranger's waits its turn, while a client from where
// someone logged in before is served at once; once the stalled ones go, the waiting one's
// handshake is made.
TEST_F(HttpTlsTest, AStrangersHandshakeWaitsItsTurnWhileAKnownAddressIsServed)
{
    users->addUser(QStringLiteral("user"), QStringLiteral("secret"));
    WmHttpServerSettings settings;
    settings.headTimeoutMs = 60000;
    createServer(settings);
    enableAuth();
    QString error;
    listener->setTlsContext(WmTlsContext::createServer(s_server.certificateFile, s_server.keyFile, &error));
    startServer();
    WmHttpClient client;
    const QUrl bytes = httpsUrl(QStringLiteral("ec2/bytes?n=3"));
    QUrl authorized = bytes;
    authorized.setUserName(QStringLiteral("user"));
    authorized.setPassword(QStringLiteral("secret"));
    ASSERT_TRUE(client.doGet(authorized)) << client.lastErrorText().toStdString();
    ASSERT_EQ(200, client.statusCode());

    // As many as there are network threads: at least the strangers' share of them.
    std::vector<std::shared_ptr<WmStreamSocket>> stalled;
    for (int i = 0; i < WmNetworkIoService::instance()->threadCount(); ++i)
    {
        stalled.push_back(connectRawFrom());
        ASSERT_TRUE(stalled.back()->sendAll(QByteArray("\x16\x03\x01\x00\xff\x01", 6)));
    }
    ASSERT_TRUE(test::waitFor([&]() { return listener->strangerConnectionCount() == int(stalled.size()); }));

    auto waiting = connectRawFrom();
    ASSERT_TRUE(waiting->startTls(WmTlsContext::clientContext(), QStringLiteral("127.0.0.1")));
    std::atomic<bool> madeIt{false};
    std::thread handshake([&]() { madeIt = waiting->handshake(30000); });

    WmHttpClient known;
    ASSERT_TRUE(known.doGet(authorized)) << known.lastErrorText().toStdString();
    EXPECT_EQ(200, known.statusCode());
    // The stalled ones were still there meanwhile: nothing of theirs has been answered or cut.
    char byte = 0;
    for (const auto& socket: stalled)
    {
        socket->setRecvTimeout(1);
        EXPECT_LT(socket->recv(&byte, 1), 0);
        EXPECT_EQ(ETIMEDOUT, socket->lastError());
    }
    EXPECT_FALSE(madeIt);

    for (const auto& socket: stalled)
        socket->close();
    handshake.join();
    EXPECT_TRUE(madeIt) << waiting->lastErrorText().toStdString();
}

// A failed handshake is told with the caller's address and why: a client that refuses the
// certificate (its alert) to the TLS failure observer, one that speaks plain HTTP to the
// plain-HTTP observer.
TEST_F(HttpTlsTest, AFailedHandshakeIsToldWithTheCallersAddressAndWhy)
{
    struct Told
    {
        WmSocketAddress from;
        int error = 0;
        QString reason;
    };
    std::mutex mutex;
    std::vector<Told> failed;
    std::vector<WmSocketAddress> plainHttp;
    createServer();
    QString error;
    listener->setTlsContext(WmTlsContext::createServer(s_server.certificateFile, s_server.keyFile, &error));
    listener->setTlsFailureObserver([&](const WmSocketAddress& from, int code, const QString& reason)
        {
            std::lock_guard<std::mutex> lock(mutex);
            failed.push_back({from, code, reason});
        });
    listener->setPlainHttpObserver([&](const WmSocketAddress& from)
        {
            std::lock_guard<std::mutex> lock(mutex);
            plainHttp.push_back(from);
        });
    startServer();
    const auto told = [&](const auto& list)
        {
            std::lock_guard<std::mutex> lock(mutex);
            return list.size();
        };

    TestCertificateAuthority other(s_dir->path(), QStringLiteral("elsewhere"));
    trust(other.caFile());
    WmHttpClient refusing;
    EXPECT_FALSE(refusing.doGet(httpsUrl(QStringLiteral("ec2/bytes?n=3"))));
    ASSERT_TRUE(test::waitFor([&]() { return told(failed) == 1; }));
    auto plain = connectRawFrom();
    ASSERT_TRUE(plain->sendAll("GET /ec2/bytes?n=3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(test::readAll(plain).startsWith("HTTP/1.1 400"));
    ASSERT_TRUE(test::waitFor([&]() { return told(plainHttp) == 1; }));

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(QStringLiteral("127.0.0.1"), failed[0].from.address);
    EXPECT_NE(0, failed[0].error);
    EXPECT_TRUE(failed[0].reason.contains(QLatin1String("alert"))) << failed[0].reason.toStdString();
    EXPECT_EQ(QStringLiteral("127.0.0.2"), plainHttp[0].address);
}

// A read that waits is cancelled: it leaves no error of its own behind (the wait ends with
// "cancelled"), so the next operation's error, or none, is what the socket reports.
TEST_F(HttpTlsTest, ACancelledReadLeavesNoErrorBehind)
{
    startTlsServer(s_server);
    struct Case
    {
        const char* name;
        std::shared_ptr<WmStreamSocket> socket;
    };
    const Case cases[] = {{"TLS", connectTls()}, {"plain", connectRaw()}};
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        const int before = c.socket->lastError();
        std::atomic<bool> called{false};
        QByteArray buffer;
        c.socket->readSomeAsync(&buffer, [&called](int, qint64) { called = true; });
        // The wait is under way in the strand before it is cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.socket->cancelAsyncIO();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(called);
        EXPECT_EQ(before, c.socket->lastError());
        c.socket->close();
    }
}

TEST_F(HttpTlsTest, ATakenSocketKeepsItsSession)
{
    test::StreamSockets sink;
    createServer();
    listener->addHandler("HTTP", QStringLiteral("test/take"),
        [&sink](std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner) -> WmTCPConnectionProcessor*
        {
            return new test::StreamProcessor(std::move(socket), owner, &sink);
        });
    QString error;
    listener->setTlsContext(WmTlsContext::createServer(s_server.certificateFile, s_server.keyFile, &error));
    startServer();

    auto peer = connectTls();
    ASSERT_TRUE(peer->isTls());
    ASSERT_TRUE(peer->sendAll("GET /test/take HTTP/1.1\r\nHost: x\r\n\r\nearly;"));
    EXPECT_TRUE(test::readRaw(peer).startsWith("HTTP/1.1 200"));
    std::shared_ptr<WmStreamSocket> taken;
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        ASSERT_TRUE(sink.changed.wait_for(lock, std::chrono::seconds(10), [&]() { return !sink.sockets.empty(); }));
        taken = sink.sockets.front();
    }
    EXPECT_TRUE(taken->isTls());

    // Out: a large write in the strand; in: what the peer sends, read in the strand.
    const QByteArray out(2 * 1024 * 1024, 'o');
    std::atomic<int> sent{-1};
    taken->sendAsync(out, [&sent](int error, qint64) { sent = error; });
    QByteArray received;
    char chunk[65536];
    while (received.size() < out.size())
    {
        const qint64 bytes = peer->recv(chunk, sizeof(chunk));
        ASSERT_GT(bytes, 0) << peer->lastErrorText().toStdString();
        received.append(chunk, int(bytes));
    }
    EXPECT_EQ(out, received);
    EXPECT_TRUE(test::waitFor([&]() { return sent == 0; }));

    ASSERT_TRUE(peer->sendAll("late"));
    std::mutex mutex;
    std::condition_variable changed;
    QByteArray in = sink.leftovers.front();
    QByteArray buffer;
    std::function<void(int, qint64)> onRead = [&](int error, qint64 bytes)
        {
            std::lock_guard<std::mutex> lock(mutex);
            in += buffer;
            buffer.clear();
            changed.notify_all();
            if (!error && bytes > 0 && !in.endsWith("late"))
                taken->readSomeAsync(&buffer, onRead);
        };
    taken->readSomeAsync(&buffer, onRead);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&]() { return in == "early;late"; }))
            << in.toStdString();
    }
    taken->cancelAsyncIO();
    taken->close();
}

} // namespace
