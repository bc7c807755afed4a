// "ec2/activeConnections" of the running server, and the transaction connections it takes
// from peers: a desktop client and a server peer that the administrator introduces.
#include "system_fixture.h"

#include "transport/transaction_transport.h"

#include "common/http/async_http_client.h"
#include "common/http/wm_stream_socket.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>

#include <future>
#include <thread>

namespace test {
namespace {

using namespace std::chrono_literals;

// One handshake request on its own client; the stream's socket is kept when it is a 200.
struct Handshake
{
    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    std::shared_ptr<WmStreamSocket> stream;

    int get(const QUrl& url)
    {
        auto status = std::make_shared<std::promise<int>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        QObject::disconnect(client.get(), nullptr, nullptr, nullptr);
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
            [this, status, answered](zr_http::AsyncHttpClientPtr c)
            {
                const int code = c->response()->statusCode;
                if (code == 200)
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
        if (!client->doGet(url))
            return -1;
        auto future = status->get_future();
        return future.wait_for(10s) == std::future_status::ready ? future.get() : -1;
    }
};

class ActiveConnectionsTest: public SystemTest
{
protected:
    QUrl eventsUrl(const QString& stage, const WmUuid& guid, bool isClient) const
    {
        QUrl target = url(QStringLiteral("ec2/events/") + stage);
        target.setUserName(QStringLiteral("admin"));
        target.setPassword(kAdminPassword);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("guid"), guid.toString());
        if (isClient)
            query.addQueryItem(QStringLiteral("isClient"), QString());
        target.setQuery(query);
        return target;
    }

    QJsonArray activeConnections()
    {
        const Answer answer = get(QStringLiteral("ec2/activeConnections"));
        EXPECT_EQ(200, answer.status);
        return QJsonDocument::fromJson(answer.body).array();
    }
};

TEST_F(ActiveConnectionsTest, ListsTheConnectionsPeersOpened)
{
    EXPECT_EQ(QJsonArray(), activeConnections());

    const WmUuid clientId = WmUuid::createUuid();
    Handshake client;
    ASSERT_EQ(200, client.get(eventsUrl(QStringLiteral("ConnectingStage2"), clientId, /*isClient*/ true)));

    // A server peer that the administrator introduces: 204, then 200 on the same connection.
    const WmUuid serverId = WmUuid::createUuid();
    Handshake server;
    server.client->addAdditionalHeader("X-Zr-base64-encoding-required", "true");
    ASSERT_EQ(204, server.get(eventsUrl(QStringLiteral("ConnectingStage1"), serverId, false)));
    ASSERT_EQ(200, server.get(eventsUrl(QStringLiteral("ConnectingStage2"), serverId, false)));

    QJsonArray connections;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        connections = activeConnections();
        if (connections.size() == 2 && connections[0].toObject().value("state") == QStringLiteral("ReadyForStreaming")
            && connections[1].toObject().value("state") == QStringLiteral("ReadyForStreaming"))
        {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(2, connections.size()) << QJsonDocument(connections).toJson().toStdString();
    QSet<QString> ids;
    for (const QJsonValue& value: connections)
    {
        const QJsonObject connection = value.toObject();
        EXPECT_EQ(QStringList({"remotePeerId", "state", "type", "url"}), connection.keys());
        EXPECT_EQ(QStringLiteral("incoming"), connection.value("type").toString());
        EXPECT_EQ(QStringLiteral("ReadyForStreaming"), connection.value("state").toString());
        EXPECT_EQ(QString(), connection.value("url").toString());
        ids.insert(connection.value("remotePeerId").toString());
    }
    EXPECT_EQ((QSet<QString>{clientId.toString(), serverId.toString()}), ids);

    // The server sends keep-alive parts to a server peer; closing the stream ends its connection.
    char buffer[256];
    server.stream->setRecvTimeout(8000);
    EXPECT_GT(server.stream->recv(buffer, sizeof(buffer)), 0);
    server.stream->close();
    client.stream->close();
    for (int attempt = 0; attempt < 100 && !activeConnections().isEmpty(); ++attempt)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(QJsonArray(), activeConnections());
    client.client->pleaseStopSync();
    server.client->pleaseStopSync();
}

TEST_F(ActiveConnectionsTest, PeersWithoutTheRightIdentityAreRefused)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator pw"));
    Handshake impostor;
    QUrl target = eventsUrl(QStringLiteral("ConnectingStage1"), WmUuid::createUuid(), false);
    target.setUserName(QStringLiteral("operator"));
    target.setPassword(QStringLiteral("operator pw"));
    EXPECT_EQ(403, impostor.get(target));
    impostor.client->pleaseStopSync();
    EXPECT_EQ(QJsonArray(), activeConnections());
}

} // namespace
} // namespace test
