// The client query processor's requests to one server share connections and the Digest
// nonce: sequential reads go over one connection with one 401, requests in flight together
// are all accepted on the shared nonce, a kept connection the server dropped is survived,
// and a change whose connection broke before any answer is never sent twice.
#include "support/stand_in_digest_gate.h"
#include "support/stand_in_http_server.h"
#include "support/test_support.h"

#include "query/client_query_processor.h"

#include "common/api/api_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace test {
namespace {

using namespace ec2;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
const QString kUser = QStringLiteral("operator");
const QString kPassword = QStringLiteral("reuse-pw-4K");

QByteArray camerasAnswer()
{
    return StandInHttpServer::keptResponse(200, WmUbjson::serialized(ApiCameraDataList{}), "application/ubjson");
}

// A keep-alive server that checks Digest with the real authenticator, answers reads
// with an empty camera list and changes with 200 (proving itself as a server does), and
// counts its 401s.
class DigestStandIn
{
public:
    DigestStandIn():
        m_server([this](const StandInRequest& request) { return answer(request); })
    {
        m_gate.addUser(kUser, kPassword);
    }

    QUrl url() const
    {
        QUrl result = m_server.url();
        result.setUserName(kUser);
        result.setPassword(kPassword);
        return result;
    }
    int challenges() const { return m_gate.challenges(); }
    void dropConnections() { m_server.dropConnections(); }
    std::set<int> connections() const
    {
        std::set<int> result;
        for (const StandInRequest& request: m_server.requests())
            result.insert(request.connection);
        return result;
    }

private:
    QByteArray answer(const StandInRequest& request)
    {
        return m_gate.answer(request, [&](const QString&)
            { return request.method == "GET" ? camerasAnswer() : StandInHttpServer::keptResponse(200); });
    }

    StandInDigestGate m_gate;
    StandInHttpServer m_server;
};

ApiCameraData camera()
{
    ApiCameraData result;
    result.id = WmUuid::createUuid();
    result.parentId = WmUuid::createUuid();
    result.name = QStringLiteral("gate");
    return result;
}

class ClientConnectionReuseTest: public ::testing::Test
{
protected:
    ErrorCode read(const QUrl& url)
    {
        auto promise = std::make_shared<std::promise<ErrorCode>>();
        auto future = promise->get_future();
        m_processor.processQueryAsync<WmUuid, ApiCameraDataList>(url, ApiCommand::getCameras, WmUuid(),
            [promise](ErrorCode code, const ApiCameraDataList&) { promise->set_value(code); });
        return future.wait_for(kWait) == std::future_status::ready ? future.get() : ErrorCode(-1);
    }

    ErrorCode save(const QUrl& url)
    {
        auto promise = std::make_shared<std::promise<ErrorCode>>();
        auto future = promise->get_future();
        m_processor.processUpdateAsync(url, WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera()),
            [promise](ErrorCode code) { promise->set_value(code); });
        return future.wait_for(kWait) == std::future_status::ready ? future.get() : ErrorCode(-1);
    }

    ClientQueryProcessor m_processor;
};

TEST_F(ClientConnectionReuseTest, sequentialRequestsShareOneConnectionAndOneChallenge)
{
    DigestStandIn server;
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_EQ(ErrorCode::ok, read(server.url())) << i;
        ASSERT_EQ(ErrorCode::ok, save(server.url())) << i;
    }
    EXPECT_EQ(1, server.challenges());
    EXPECT_EQ(std::set<int>{1}, server.connections());
}

TEST_F(ClientConnectionReuseTest, requestsInFlightTogetherShareTheNonce)
{
    DigestStandIn server;
    constexpr int kInFlight = 16;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; ++round)
    {
        std::vector<std::future<ErrorCode>> answers;
        for (int i = 0; i < kInFlight; ++i)
        {
            answers.push_back(std::async(std::launch::async,
                [&, i]() { return i % 2 ? save(server.url()) : read(server.url()); }));
        }
        for (auto& answer: answers)
            failures += answer.get() == ErrorCode::ok ? 0 : 1;
    }
    EXPECT_EQ(0, failures.load());
    // The first wave may each meet a 401 and open a connection; later ones reuse both.
    EXPECT_LE(server.challenges(), kInFlight);
    EXPECT_LE(int(server.connections().size()), kInFlight);
}

TEST_F(ClientConnectionReuseTest, aServerThatDropsIdleConnectionsIsSurvived)
{
    DigestStandIn server;
    ASSERT_EQ(ErrorCode::ok, read(server.url()));
    server.dropConnections();
    std::this_thread::sleep_for(50ms); // the close reaches the client's idle connection
    // The kept connection is seen closed before it is used: a change goes over a new one
    // (nothing to retry), on the nonce it already has.
    EXPECT_EQ(ErrorCode::ok, save(server.url()));
    EXPECT_EQ(ErrorCode::ok, read(server.url()));
    EXPECT_EQ(1, server.challenges());
    EXPECT_EQ((std::set<int>{1, 2}), server.connections());
}

// The second request arrives on the kept connection (after the first one's 401 and its
// answer) and the server closes it unanswered.
struct BrokenReuseCase
{
    const char* name;
    bool isRead;
    ErrorCode expected;
    int requestsSeen;
};

TEST_F(ClientConnectionReuseTest, aKeptConnectionClosedUnderARequestIsRetriedOnlyForARead)
{
    const BrokenReuseCase cases[] = {
        {"read: sent again on a new connection", true, ErrorCode::ok, 4},
        {"change: never sent twice", false, ErrorCode::ioError, 3},
    };
    StandInDigestGate gate;
    gate.addUser(kUser, kPassword);
    for (const BrokenReuseCase& item: cases)
    {
        SCOPED_TRACE(item.name);
        std::atomic<int> seen{0};
        StandInHttpServer server(
            [&](const StandInRequest& request)
            {
                if (++seen == 3)
                    return StandInHttpServer::closeWithoutAnswer();
                return gate.answer(request, [&](const QString&)
                    { return request.method == "GET" ? camerasAnswer() : StandInHttpServer::keptResponse(200); });
            });
        QUrl url = server.url();
        url.setUserName(kUser);
        url.setPassword(kPassword);
        ASSERT_EQ(ErrorCode::ok, read(url));
        EXPECT_EQ(item.expected, item.isRead ? read(url) : save(url));
        const QList<StandInRequest> requests = server.requests();
        ASSERT_EQ(item.requestsSeen, requests.size());
        EXPECT_EQ(1, requests[2].connection);
        if (item.isRead)
        {
            EXPECT_EQ(QByteArray("GET"), requests[3].method);
            EXPECT_EQ(2, requests[3].connection);
        }
        else
        {
            EXPECT_EQ(QByteArray("POST"), requests[2].method);
        }
    }
}

} // namespace
} // namespace test
