// The write work of a flood by "op", a user who is no administrator, over two real servers:
// op keeps the longest lists of parameters it may send in flight on many REST connections
// and sends large layouts over several of its client connections at once. Meanwhile the
// administrator's changes on A, through REST on new connections and over its own client
// connection, are each applied within a bound that holds on a loaded machine; a list
// longer than one update may carry is refused whole; and op's requests beyond its queue
// are answered 503 at once with the reason and when to try again.
#include "transport_attack_fixture.h"

#include "support/test_support.h"

#include "query/update_batcher.h"

#include "common/api/ec2_error_code.h"
#include "common/http/wm_http_client.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace test {
namespace {

using namespace ec2;

// The longest list op may send here (a quarter of the default, to keep the test short)
// and the changes it may have waiting.
constexpr int kMaxItems = 2500;
constexpr int kQueuedPerUser = 4;
// The administrator's change is applied within this, flood or not. Unloaded, it waits for
// at most the one update of op's that runs when it comes (a fifth of a second in the
// test build) and takes a fraction of that itself: this is a generous multiple for a
// loaded machine. Before the users took turns it waited behind every change op had
// queued: with these floods, half a minute and more.
constexpr qint64 kAdminBoundMs = 10000;
// op's REST connections, each with a list in flight: more than op may have waiting.
constexpr int kRestConnections = 2 * kQueuedPerUser;
// op's client connections, the layouts each sends in a burst, and their items.
constexpr int kClientConnections = 6;
constexpr int kLayoutsPerBurst = 10;
constexpr int kLayoutItems = 1000;

// op's REST flood: connections of their own, each posting the body, one answer after
// another, until stopped; counts the answers by status and keeps a refusal's.
class RestFlood
{
public:
    RestFlood(const QUrl& url, const QByteArray& body, int connections)
    {
        for (int i = 0; i < connections; ++i)
            m_threads.emplace_back([this, url, body]() { run(url, body); });
    }

    ~RestFlood() { stop(); }

    void stop()
    {
        m_stop = true;
        for (std::thread& thread: m_threads)
        {
            if (thread.joinable())
                thread.join();
        }
    }

    int applied() const { return m_applied; }
    int other() const { return m_other; }
    // The 503 answers, all of them.
    std::vector<HttpAnswer> refusals() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refusals;
    }

private:
    void run(const QUrl& url, const QByteArray& body)
    {
        WmHttpClient http;
        http.setUserName(kOpName);
        http.setUserPassword(kOpPassword);
        while (!m_stop)
        {
            const HttpAnswer answer = httpRequest(http, "POST", url, "application/json", body);
            if (answer.status == 200)
            {
                ++m_applied;
                continue;
            }
            if (answer.status != 503)
            {
                ++m_other;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_refusals.push_back(answer);
            }
            // A little patience, not the whole Retry-After: the queue stays full.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_applied{0};
    std::atomic<int> m_other{0};
    mutable std::mutex m_mutex;
    std::vector<HttpAnswer> m_refusals;
};

class AttackFairnessTest: public TransportAttackTest
{
protected:
    void SetUp() override
    {
        TransportAttackTest::SetUp();
        const QString config = QDir(m_root.path()).filePath(QStringLiteral("fairness.ini"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("maxQueuedUpdatesPerUser=" + QByteArray::number(kQueuedPerUser) + "\nmaxUpdateItems="
            + QByteArray::number(kMaxItems) + '\n');
        file.close();
        startSystem(QString(), {QStringLiteral("--config"), config});
    }

    // The milliseconds until the administrator's camera saved through REST on a new
    // connection is applied; -1 when it is not.
    qint64 adminRestChange()
    {
        QElapsedTimer timer;
        timer.start();
        const HttpAnswer answer = requestAs(a(), QStringLiteral("admin"), kClusterPassword, "POST",
            QStringLiteral("ec2/saveCamera"), QJson::serialized(clusterCamera(QStringLiteral("admin rest"))));
        return answer.status == 200 ? timer.elapsed() : -1;
    }

    // The same for a camera the administrator's client sends over its connection, until A
    // shows it.
    qint64 adminClientChange(HostilePeer& client)
    {
        const ApiCameraData camera = clusterCamera(QStringLiteral("admin client"));
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera);
        tran.peerID = client.self().id;
        QElapsedTimer timer;
        timer.start();
        if (!client.send(tran) || !waitFor([&]() { return a().hasCamera(camera.id); }, 4 * kAdminBoundMs))
            return -1;
        return timer.elapsed();
    }

    // Cameras for op's parameters: a list of them on A.
    std::vector<WmUuid> saveCameras(int count)
    {
        ApiCameraDataList cameras;
        std::vector<WmUuid> ids;
        for (int i = 0; i < count; ++i)
        {
            cameras.push_back(clusterCamera(QStringLiteral("op cam %1").arg(i)));
            ids.push_back(cameras.back().id);
        }
        EXPECT_EQ(200, postAsAdmin(a(), ApiCommand::saveCameras, cameras).status);
        return ids;
    }

    // `perCamera` parameters on each camera, as one list.
    static QByteArray parameters(const std::vector<WmUuid>& cameras, int perCamera)
    {
        ApiResourceParamWithRefDataList params;
        for (const WmUuid& camera: cameras)
        {
            for (int i = 0; i < perCamera; ++i)
            {
                ApiResourceParamWithRefData param;
                param.resourceId = camera;
                param.name = QStringLiteral("flood%1").arg(i);
                param.value = QStringLiteral("value %1").arg(i);
                params.push_back(param);
            }
        }
        return QJson::serialized(params);
    }

    static WmTransaction<ApiLayoutData> layout(const WmUuid& peerId)
    {
        ApiLayoutData data;
        data.id = WmUuid::createUuid();
        data.typeId = WmUuid::createUuid();
        data.name = QStringLiteral("flood");
        for (int i = 0; i < kLayoutItems; ++i)
        {
            ApiLayoutItemData item;
            item.id = WmUuid::createUuid();
            item.resourceId = WmUuid::createUuid();
            data.items.push_back(item);
        }
        WmTransaction<ApiLayoutData> tran(ApiCommand::saveLayout, data);
        tran.peerID = peerId;
        return tran;
    }
};

TEST_F(AttackFairnessTest, aPlainUsersFloodDelaysNoAdministratorsChange)
{
    // A bound on the administrator's wait under a flood of large lists: AddressSanitizer
    // slows every update several times over, so it runs in the plain build; the users'
    // turns themselves (the fair queue, the runner, the group commit) have tests that run
    // under the sanitizers too.
    if (test::kUnderAddressSanitizer)
        GTEST_SKIP() << "a latency bound under a flood means nothing under AddressSanitizer";
    const std::vector<WmUuid> cameras = saveCameras(100);
    const QString paramsPath = QStringLiteral("ec2/setResourceParams");

    // The attack's list of 140,000 parameters is longer than one update may be: refused whole.
    const HttpAnswer tooLong = asOp(a(), "POST", paramsPath, parameters(cameras, 1400));
    EXPECT_EQ(413, tooLong.status);
    EXPECT_FALSE(restResultReason(tooLong, int(ErrorCode::tooLarge)).isEmpty());
    EXPECT_TRUE(query<ApiResourceParamWithRefDataList>(a(),
        QStringLiteral("ec2/getResourceParams?id=") + cameras.front().toString()).empty());

    // The longest lists op may send, on more connections than it may have waiting, and
    // bursts of layouts on its clients.
    std::vector<std::unique_ptr<HostilePeer>> clients;
    for (int i = 0; i < kClientConnections; ++i)
    {
        clients.push_back(opClient(a()));
        ASSERT_TRUE(clients.back());
    }
    const auto layoutBurst = [&]()
        {
            for (int n = 0; n < kLayoutsPerBurst; ++n)
            {
                for (const auto& client: clients)
                    client->send(layout(client->self().id));
            }
        };
    auto adminClient = std::make_unique<HostilePeer>(
        ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient),
        QStringLiteral("admin"), kClusterPassword);
    ASSERT_TRUE(adminClient->connect(a().url()));
    RestFlood flood(QUrl(a().url().toString() + QLatin1Char('/') + paramsPath),
        parameters(cameras, kMaxItems / int(cameras.size())), kRestConnections);
    layoutBurst();
    // Under way: op's lists are being applied.
    ASSERT_TRUE(waitFor([&]() { return flood.applied() > 0; }, 60000)) << logs();

    std::vector<qint64> rest;
    std::vector<qint64> client;
    for (int i = 0; i < 2; ++i)
    {
        layoutBurst();
        rest.push_back(adminRestChange());
        layoutBurst();
        client.push_back(adminClientChange(*adminClient));
    }
    // The flood went on throughout.
    const int appliedBefore = flood.applied();
    EXPECT_TRUE(waitFor([&]() { return flood.applied() > appliedBefore; }, 60000));
    flood.stop();
    const std::vector<HttpAnswer> refusals = flood.refusals();

    std::cout << "the administrator's changes under op's flood, ms: REST";
    for (const qint64 ms: rest)
        std::cout << ' ' << ms;
    std::cout << "; client";
    for (const qint64 ms: client)
        std::cout << ' ' << ms;
    std::cout << "; op's lists applied " << flood.applied() << ", refused 503 " << refusals.size() << std::endl;
    for (const std::vector<qint64>* times: {&rest, &client})
    {
        for (const qint64 ms: *times)
        {
            EXPECT_GE(ms, 0);
            EXPECT_LT(ms, kAdminBoundMs);
        }
    }

    // op had more in flight than it may have waiting: the rest was answered 503 with why
    // (at once, or once it could not start in time) and when to try again.
    EXPECT_FALSE(refusals.empty());
    EXPECT_EQ(0, flood.other());
    for (const HttpAnswer& refusal: refusals)
    {
        EXPECT_FALSE(zr_http::getHeaderValue(refusal.headers, "Retry-After").isEmpty());
        const QString reason = restResultReason(refusal, int(ErrorCode::busy));
        EXPECT_TRUE(reason.contains(QLatin1String("wait already")) || reason.contains(QLatin1String("could not start")))
            << refusal.body.toStdString();
    }
    expectSystemIntact();
}

} // namespace
} // namespace test
