// The real server against users who open transaction connections by the hundred, from
// outside: client streams of a plain user beyond its bound are refused (and leave no
// descriptor behind), idle POST channels and half-open server handshakes wait without a
// worker thread, and REST answers promptly all along. The server runs with few worker
// threads and a small bound per user, so that the test stays short.
#include "support/test_support.h"
#include "system_fixture.h"

#include "common/http/async_http_client.h"
#include "common/http/wm_stream_socket.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUrlQuery>

#include <chrono>
#include <future>
#include <thread>

namespace test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr int kPerUser = 8;
const QString kUser = QStringLiteral("plain");
const QString kUserPassword = QStringLiteral("plain pw");

int openDescriptors(pid_t pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// One transaction connection from outside on a client of its own: its requests' statuses,
// and the stream's socket once a handshake is answered 200.
struct Peer
{
    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    std::shared_ptr<WmStreamSocket> stream;

    Peer(const QString& user, const QString& password)
    {
        client->setUserName(user);
        client->setUserPassword(password);
    }

    ~Peer()
    {
        client->pleaseStopSync();
        if (stream)
            stream->close();
    }

    int request(const QByteArray& method, const QUrl& url)
    {
        auto status = std::make_shared<std::promise<int>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        QObject::disconnect(client.get(), nullptr, nullptr, nullptr);
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
            [this, status, answered](zr_http::AsyncHttpClientPtr c)
            {
                const int code = c->response()->statusCode;
                if (code == 200 && c->contentType().startsWith("multipart/"))
                    stream = c->takeSocket();
                if (!answered->exchange(true))
                    status->set_value(code);
            });
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
            [status, answered](zr_http::AsyncHttpClientPtr c)
            {
                if (!answered->exchange(true))
                    status->set_value(c->response() ? c->response()->statusCode : -1);
            });
        if (!client->doRequest(method, url, "application/ubjson", QByteArray()))
            return -1;
        auto future = status->get_future();
        return future.wait_for(10s) == std::future_status::ready ? future.get() : -1;
    }
};

class AttackTransactionTest: public SystemTest
{
protected:
    void SetUp() override
    {
        SystemTest::SetUp();
        ASSERT_EQ(0, stopServer());
        const QString config = QDir(dataDir()).filePath(QStringLiteral("../bounds.ini"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("maxWorkerThreads=%1\nmaxTransactionConnectionsPerUser=%2\n")
            .arg(kWorkers).arg(kPerUser).toUtf8());
        file.close();
        ASSERT_TRUE(startServer({QStringLiteral("--config"), config})) << server().standardError().toStdString();
        addUser(kUser, kUserPassword);
    }

    // "ec2/events" as a client (or as a server declaring `guid`) at the given stage.
    QUrl eventsUrl(const QString& stage, const WmUuid& guid, bool isClient) const
    {
        QUrl target = url(QStringLiteral("ec2/events/") + stage);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("guid"), guid.toString());
        if (isClient)
            query.addQueryItem(QStringLiteral("isClient"), QString());
        target.setQuery(query);
        return target;
    }

    std::unique_ptr<Peer> clientStream(const WmUuid& connectionGuid = WmUuid::createUuid(), int* status = nullptr)
    {
        auto peer = std::make_unique<Peer>(kUser, kUserPassword);
        peer->client->addAdditionalHeader("X-Zr-Connection-Guid", connectionGuid.toByteArray());
        const int code = peer->request("GET", eventsUrl(QStringLiteral("ConnectingStage2"), WmUuid::createUuid(), true));
        if (status)
            *status = code;
        return peer;
    }

    // A REST request on a connection of its own, as a new client makes it: whether it was
    // answered 200 within a few seconds.
    bool restAnswersPromptly()
    {
        WmHttpClient client;
        client.setUserName(kUser);
        client.setUserPassword(kUserPassword);
        client.setResponseReadTimeoutMs(10000);
        const auto started = Clock::now();
        const bool answered = client.doGet(url(QStringLiteral("ec2/getCurrentTime"))) && client.statusCode() == 200;
        const auto elapsed = Clock::now() - started;
        EXPECT_LT(elapsed, 5s);
        return answered && elapsed < 5s;
    }
};

TEST_F(AttackTransactionTest, clientStreamsBeyondTheUsersBoundAreRefused)
{
    const pid_t pid = server().pid();
    const int descriptorsBefore = openDescriptors(pid);
    std::vector<std::unique_ptr<Peer>> streams;
    std::map<int, int> statuses;
    for (int i = 0; i < 5 * kPerUser; ++i)
    {
        int status = 0;
        streams.push_back(clientStream(WmUuid::createUuid(), &status));
        ++statuses[status];
    }
    EXPECT_EQ(kPerUser, statuses[200]);
    EXPECT_EQ(4 * kPerUser, statuses[429]);
    EXPECT_EQ(2u, statuses.size());
    // The refused ones are closed at the server; the others hold a descriptor each.
    EXPECT_TRUE(waitFor([&]() { return openDescriptors(pid) - descriptorsBefore <= kPerUser + 8; }, 10000))
        << openDescriptors(pid) - descriptorsBefore;
    EXPECT_TRUE(restAnswersPromptly());

    // A stream that ends gives its place back.
    for (auto& stream: streams)
    {
        if (stream->stream)
        {
            stream.reset();
            break;
        }
    }
    std::unique_ptr<Peer> again;
    EXPECT_TRUE(waitFor([&]()
        {
            int status = 0;
            again = clientStream(WmUuid::createUuid(), &status);
            return status == 200;
        }, 20000));
}

TEST_F(AttackTransactionTest, idlePostChannelsHoldNoWorker)
{
    const WmUuid connectionGuid = WmUuid::createUuid();
    int status = 0;
    const auto stream = clientStream(connectionGuid, &status);
    ASSERT_EQ(200, status);

    // Twice as many channels as worker threads are kept open, each after an empty POST.
    QUrl channelUrl = url(QStringLiteral("ec2/forward_events/1"));
    std::vector<std::unique_ptr<Peer>> channels;
    std::map<int, int> statuses;
    for (int i = 0; i < kPerUser + 4; ++i)
    {
        channels.push_back(std::make_unique<Peer>(kUser, kUserPassword));
        channels.back()->client->addAdditionalHeader("X-Zr-Connection-Guid", connectionGuid.toByteArray());
        ++statuses[channels.back()->request("POST", channelUrl)];
    }
    EXPECT_EQ(kPerUser, statuses[200]);
    EXPECT_EQ(4, statuses[429]);
    EXPECT_TRUE(restAnswersPromptly());

    // Each open channel is still served.
    channelUrl.setPath(QStringLiteral("/ec2/forward_events/2"));
    for (int i = 0; i < kPerUser; ++i)
        EXPECT_EQ(200, channels[size_t(i)]->request("POST", channelUrl)) << i;
    EXPECT_TRUE(restAnswersPromptly());
}

TEST_F(AttackTransactionTest, halfOpenServerHandshakesHoldNoWorker)
{
    // The administrator introduces servers and never finishes their handshakes.
    std::vector<std::unique_ptr<Peer>> handshakes;
    std::vector<WmUuid> serverIds;
    std::map<int, int> statuses;
    for (int i = 0; i < kPerUser + 4; ++i)
    {
        handshakes.push_back(std::make_unique<Peer>(QStringLiteral("admin"), kAdminPassword));
        handshakes.back()->client->addAdditionalHeader("X-Zr-base64-encoding-required", "true");
        serverIds.push_back(WmUuid::createUuid());
        ++statuses[handshakes.back()->request("GET", eventsUrl(QStringLiteral("ConnectingStage1"), serverIds.back(), false))];
    }
    EXPECT_EQ(kPerUser, statuses[204]);
    EXPECT_EQ(4, statuses[429]);
    EXPECT_TRUE(restAnswersPromptly());

    // A waiting handshake still goes on to its stream.
    EXPECT_EQ(200, handshakes.front()->request("GET", eventsUrl(QStringLiteral("ConnectingStage2"), serverIds.front(), false)));
    EXPECT_TRUE(handshakes.front()->stream);
}

} // namespace
} // namespace test
