// The write work of a flood by "op", a user who is no administrator, over two real servers:
// op keeps the longest lists of parameters it may send in flight on many REST connections
// and sends large layouts over several of its client connections at once. Meanwhile each
// of the administrator's changes on A, through REST on new connections and over its own
// client connection, is applied before op's next list (the one after that which ran when
// it came: how long it waits is the benchmark's to measure, bench/fair_share_bench); a
// list longer than one update may carry is refused whole; op's REST requests beyond its
// queue are answered 503 at once with the reason and when to try again, and its client's
// changes beyond it wait their turn, unread, and run in order.
#include "transport_attack_fixture.h"

#include "support/test_support.h"

#include "query/update_batcher.h"

#include "common/api/ec2_error_code.h"
#include "common/http/wm_http_client.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <algorithm>
#include <atomic>
#include <map>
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

    // One of the administrator's changes: how long it took (-1: not applied), and how
    // many of op's lists began after it was sent and were applied before it.
    struct AdminChange
    {
        qint64 ms = -1;
        int listsBefore = -1;
    };

    // A camera saved through REST on a new connection; `watcher` (a client of the
    // administrator's) sees every change in the order A applied them.
    AdminChange adminRestChange(HostilePeer& watcher, const WmUuid& firstResource)
    {
        const ApiCameraData camera = clusterCamera(QStringLiteral("admin rest"));
        const qint64 sent = watchFrom(watcher);
        QElapsedTimer timer;
        timer.start();
        const HttpAnswer answer = requestAs(a(), QStringLiteral("admin"), kClusterPassword, "POST",
            QStringLiteral("ec2/saveCamera"), QJson::serialized(camera));
        AdminChange change;
        if (answer.status != 200)
            return change;
        change.ms = timer.elapsed();
        change.listsBefore = listsBegunBefore(watcher, sent, camera.id, firstResource);
        return change;
    }

    // The same for a camera the administrator's client sends over its connection.
    AdminChange adminClientChange(HostilePeer& client, const WmUuid& firstResource)
    {
        const ApiCameraData camera = clusterCamera(QStringLiteral("admin client"));
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera);
        tran.peerID = client.self().id;
        const qint64 sent = watchFrom(client);
        QElapsedTimer timer;
        timer.start();
        AdminChange change;
        if (!client.send(tran))
            return change;
        change.listsBefore = listsBegunBefore(client, sent, camera.id, firstResource);
        if (change.listsBefore >= 0)
            change.ms = timer.elapsed();
        return change;
    }

    // Forgets what the watcher saw so far; A's synchronised time now.
    qint64 watchFrom(HostilePeer& watcher)
    {
        watcher.host().clearReceived();
        return QJson::deserialized<ApiTimeData>(requestAs(a(), QStringLiteral("admin"), kClusterPassword, "GET",
            QStringLiteral("ec2/getCurrentTime")).body).value;
    }

    // Waits until the watcher has seen the camera; then counts op's lists (each begins with
    // the parameter "flood0" of the first camera) it saw before the camera that A stamped
    // at `since` or later. -1 when the camera does not come.
    int listsBegunBefore(HostilePeer& watcher, qint64 since, const WmUuid& camera, const WmUuid& firstResource)
    {
        int lists = -1;
        waitFor([&]()
            {
                lists = 0;
                for (const ReceivedTransaction& item: watcher.host().received())
                {
                    bool ok = false;
                    const auto envelope = WmUbjson::deserialized(item.data, WmAbstractTransaction(), &ok);
                    if (ok && envelope.command == ApiCommand::saveCamera
                        && WmUbjson::deserialized(item.data, WmTransaction<ApiCameraData>()).params.id == camera)
                    {
                        return true;
                    }
                    if (!ok || envelope.command != ApiCommand::setResourceParam || envelope.persistentInfo.timestamp < since)
                        continue;
                    const auto param = WmUbjson::deserialized(item.data, WmTransaction<ApiResourceParamWithRefData>()).params;
                    if (param.resourceId == firstResource && param.name == QLatin1String("flood0"))
                        ++lists;
                }
                lists = -1;
                return false;
            }, 4 * kReplicationMs);
        return lists;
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

    std::vector<AdminChange> rest;
    std::vector<AdminChange> client;
    for (int i = 0; i < 2; ++i)
    {
        layoutBurst();
        rest.push_back(adminRestChange(*adminClient, cameras.front()));
        layoutBurst();
        client.push_back(adminClientChange(*adminClient, cameras.front()));
    }
    // The flood went on throughout.
    const int appliedBefore = flood.applied();
    EXPECT_TRUE(waitFor([&]() { return flood.applied() > appliedBefore; }, 60000));
    flood.stop();
    const std::vector<HttpAnswer> refusals = flood.refusals();

    std::cout << "the administrator's changes under op's flood, ms (op's lists begun meanwhile): REST";
    for (const AdminChange& change: rest)
        std::cout << ' ' << change.ms << " (" << change.listsBefore << ')';
    std::cout << "; client";
    for (const AdminChange& change: client)
        std::cout << ' ' << change.ms << " (" << change.listsBefore << ')';
    std::cout << "; op's lists applied " << flood.applied() << ", refused 503 " << refusals.size() << std::endl;
    // Applied, and before op's next list: of those that began after it was sent, only one
    // may have begun before it was read and taken its place ahead of it.
    for (const std::vector<AdminChange>* changes: {&rest, &client})
    {
        for (const AdminChange& change: *changes)
        {
            EXPECT_GE(change.ms, 0);
            EXPECT_GE(change.listsBefore, 0);
            EXPECT_LE(change.listsBefore, 1);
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

// op's client sends far more changes at once than op may have waiting: the rest wait,
// unread, for their turn (none is dropped), and all run in the order they were sent.
TEST_F(AttackFairnessTest, aClientsChangesBeyondItsUsersQueueWaitAndRunInOrder)
{
    constexpr int kChanges = 12 * kQueuedPerUser;
    const std::unique_ptr<HostilePeer> client = opClient(a());
    ASSERT_TRUE(client);
    std::vector<WmUuid> sent;
    for (int i = 0; i < kChanges; ++i)
    {
        const ApiCameraData camera = clusterCamera(QStringLiteral("op burst %1").arg(i));
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera);
        tran.peerID = client->self().id;
        ASSERT_TRUE(client->send(tran));
        sent.push_back(camera.id);
    }
    std::map<WmUuid, qint32> sequences;
    ASSERT_TRUE(waitFor([&]()
        {
            sequences.clear();
            for (const ApiTransactionData& row: a().transactionLog())
            {
                if (row.tran.command == ApiCommand::saveCamera)
                    sequences[row.tranGuid] = row.tran.persistentInfo.sequence;
            }
            return std::all_of(sent.begin(), sent.end(), [&](const WmUuid& id) { return sequences.count(id) > 0; });
        }, 4 * kReplicationMs)) << logs();
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_LT(sequences[sent[i - 1]], sequences[sent[i]]) << i;
    EXPECT_FALSE(a().log().contains("Dropped")) << logs();
}

} // namespace
} // namespace test
