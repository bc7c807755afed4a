// A real server catching up with server peers of this test process: each is a HostilePeer
// that declares the server type, logs in with the administrator's credentials and answers
// the server's sync request as the test makes it: never, slowly, after another peer's
// sync, or again after a gap in what it sent live. The server runs with a small
// syncTimeoutMs, so that a sync that hears nothing from its peer for that long is cut.
#include "cluster_server.h"
#include "hostile_peer.h"
#include "transport_attack_fixture.h"

#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace test {
namespace {

using namespace ec2;

constexpr int kSyncTimeoutMs = 1500;
// Between two parts of a slow answer: well inside the time-out.
constexpr int kTrickleMs = kSyncTimeoutMs / 6;
// Generous bounds for what must happen at all; no test measures how fast.
constexpr int kSettleMs = 20000;
// The server's warning when it cuts a sync whose answer never began.
constexpr char kNotBegun[] = "did not begin its answer";

// One server peer of this process and the database its changes are stamped with.
struct SyncPeer
{
    std::unique_ptr<HostilePeer> peer;
    WmUuid database = WmUuid::createUuid();

    int syncRequests() const { return peer->receivedCount(ApiCommand::tranSyncRequest); }
    bool connected() const { return peer->isConnected(); }

    bool beginAnswer() { return peer->send(WmTransaction<WmTranStateResponse>(ApiCommand::tranSyncResponse)); }
    bool endAnswer() { return peer->send(WmTransaction<ApiTranSyncDoneData>(ApiCommand::tranSyncDone)); }
    // Its change number `sequence`: a camera of that name, as a part of its sync answer
    // (marked as a replay, the way a server sends its log) or as a live change.
    enum class Sent { replayed, live };
    bool sendChange(qint32 sequence, const ApiCameraData& camera, Sent how = Sent::replayed)
    {
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera);
        tran.peerID = peer->self().id;
        tran.persistentInfo.dbID = database;
        tran.persistentInfo.sequence = sequence;
        tran.persistentInfo.timestamp = QDateTime::currentMSecsSinceEpoch();
        WmTransactionTransportHeader header;
        if (how == Sent::replayed)
            header.flags |= Wm::ProxyToClientsOnly;
        return peer->send(tran, header);
    }
    // Something that is no part of a sync answer: its own alive announcement.
    bool sendAlive() { return peer->send(WmTransaction<ApiPeerAliveData>(ApiCommand::peerAliveInfo,
        ApiPeerAliveData(peer->self(), true))); }
};

class LogSyncTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // A peer that declares the server type names the system it belongs to.
        m_savedSystemName = WmCommonModule::instance()->systemName();
        WmCommonModule::instance()->setSystemName(kClusterSystemName);
        const QString config = m_root.filePath(QStringLiteral("streamhub.ini"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("syncTimeoutMs=") + QByteArray::number(kSyncTimeoutMs) + '\n');
        file.close();
        m_server = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("a"));
        m_server->setExtraArguments({QStringLiteral("--config"), config});
        ASSERT_TRUE(m_server->start({})) << m_server->log().toStdString();
    }

    void TearDown() override
    {
        m_peers.clear();
        if (m_server)
            m_server->stop();
        WmCommonModule::instance()->setSystemName(m_savedSystemName);
    }

    // A new server peer connected to the server, once the server asked it for its log.
    SyncPeer& connectPeer()
    {
        SyncPeer& result = m_peers.emplace_back();
        result.peer = std::make_unique<HostilePeer>(
            ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::server),
            QStringLiteral("admin"), kClusterPassword);
        EXPECT_TRUE(result.peer->connect(m_server->url())) << log();
        return result;
    }

    // Sends the changes one by one with a pause before each, checking `meanwhile` before
    // every send; false as soon as it fails.
    bool trickle(SyncPeer& peer, qint32 firstSequence, const std::vector<ApiCameraData>& cameras,
        const std::function<bool()>& meanwhile = {})
    {
        qint32 sequence = firstSequence;
        for (const ApiCameraData& camera: cameras)
        {
            QThread::msleep(kTrickleMs);
            if ((meanwhile && !meanwhile()) || !peer.sendChange(sequence++, camera))
                return false;
        }
        return true;
    }

    bool hasAll(const std::vector<ApiCameraData>& cameras)
    {
        return std::all_of(cameras.begin(), cameras.end(),
            [&](const ApiCameraData& camera) { return m_server->hasCamera(camera.id); });
    }

    static std::vector<ApiCameraData> cameras(const QString& prefix, int count)
    {
        std::vector<ApiCameraData> result;
        for (int i = 0; i < count; ++i)
            result.push_back(clusterCamera(QStringLiteral("%1-%2").arg(prefix).arg(i)));
        return result;
    }

    std::string log() const { return m_server ? m_server->log().right(8000).toStdString() : std::string(); }
    bool logged(const char* text) const { return m_server->log().contains(text); }

    QTemporaryDir m_root;
    QString m_savedSystemName;
    std::unique_ptr<ClusterServer> m_server;
    std::deque<SyncPeer> m_peers; // stable references: tests hold several
};

// A peer that stops answering its sync request, before its answer begins or after a few
// parts of it: the server ends the connection, and takes what did arrive. Talk that is no
// part of the answer (its alive announcements, a live change) does not keep the sync going.
struct SilentCase
{
    const char* name;
    int partsSent; // -1: the answer never begins
    bool chatty;
};
void PrintTo(const SilentCase& value, std::ostream* os) { *os << value.name; }

class SilentSyncTest: public LogSyncTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentSyncTest, endsTheConnection)
{
    const SilentCase& param = GetParam();
    SyncPeer& peer = connectPeer();
    ASSERT_TRUE(waitFor([&]() { return peer.syncRequests() == 1; }, kSettleMs)) << log();
    const std::vector<ApiCameraData> sent = cameras(QStringLiteral("before-silence"), std::max(param.partsSent, 0));
    if (param.partsSent >= 0)
    {
        ASSERT_TRUE(peer.beginAnswer());
        ASSERT_TRUE(trickle(peer, 1, sent));
    }
    qint32 liveSequence = std::max(param.partsSent, 0);
    QElapsedTimer waited;
    waited.start();
    while (peer.connected() && waited.elapsed() < kSettleMs)
    {
        if (param.chatty)
        {
            peer.sendAlive();
            ++liveSequence;
            peer.sendChange(liveSequence, clusterCamera(QStringLiteral("live-%1").arg(liveSequence)),
                SyncPeer::Sent::live);
        }
        QThread::msleep(kTrickleMs);
    }
    EXPECT_FALSE(peer.connected()) << log();
    EXPECT_TRUE(logged(param.partsSent < 0 ? kNotBegun : "sent nothing more for")) << log();
    EXPECT_TRUE(hasAll(sent)) << log();

    // Nothing of the cut sync stays behind: the next server peer is asked at once.
    SyncPeer& again = connectPeer();
    EXPECT_TRUE(waitFor([&]() { return again.syncRequests() == 1; }, kSettleMs)) << log();
}

INSTANTIATE_TEST_SUITE_P(Peers, SilentSyncTest,
    ::testing::Values(
        SilentCase{"neverBegins", -1, false},
        SilentCase{"neverBeginsButChats", -1, true},
        SilentCase{"stopsAfterTwoParts", 2, false},
        SilentCase{"stopsAfterTwoPartsButChats", 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A catch-up that takes several times the time-out but whose parts keep coming is never
// cut: the server takes every change on the one connection it asked once.
TEST_F(LogSyncTest, aLongAnswerThatKeepsComingIsNotCut)
{
    SyncPeer& peer = connectPeer();
    ASSERT_TRUE(waitFor([&]() { return peer.syncRequests() == 1; }, kSettleMs)) << log();
    const std::vector<ApiCameraData> sent = cameras(QStringLiteral("slow"), 24); // 4 time-outs long
    ASSERT_TRUE(peer.beginAnswer());
    ASSERT_TRUE(trickle(peer, 1, sent, [&]() { return peer.connected(); })) << log();
    ASSERT_TRUE(peer.endAnswer());
    EXPECT_TRUE(waitFor([&]() { return hasAll(sent); }, kSettleMs)) << log();
    EXPECT_TRUE(peer.connected()) << log();
    EXPECT_EQ(1, peer.syncRequests());
    EXPECT_FALSE(logged("Sync with peer")) << log();
}

// Two server peers meet the server one after the other: the second one's sync waits
// until the first one's has ended, by its done marker or by its time-out, and then runs.
struct DeferredCase
{
    const char* name;
    bool firstEnds; // else the first goes silent and is cut
};
void PrintTo(const DeferredCase& value, std::ostream* os) { *os << value.name; }

class DeferredSyncTest: public LogSyncTest, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(DeferredSyncTest, theSecondSyncStartsAfterTheFirstEnds)
{
    SyncPeer& first = connectPeer();
    ASSERT_TRUE(waitFor([&]() { return first.syncRequests() == 1; }, kSettleMs)) << log();
    SyncPeer& second = connectPeer();
    const auto secondWaits = [&]() { return second.syncRequests() == 0; };

    const std::vector<ApiCameraData> fromFirst = cameras(QStringLiteral("first"), 8);
    if (GetParam().firstEnds)
    {
        ASSERT_TRUE(first.beginAnswer());
        EXPECT_TRUE(trickle(first, 1, fromFirst, secondWaits)) << "the second sync began during the first";
        EXPECT_TRUE(secondWaits());
        ASSERT_TRUE(first.endAnswer());
    }
    else
    {
        // The server says it cuts the first before it asks the second.
        bool inOrder = true;
        ASSERT_TRUE(waitFor([&]()
            {
                inOrder = inOrder && (secondWaits() || logged(kNotBegun));
                return !first.connected();
            }, kSettleMs)) << log();
        EXPECT_TRUE(inOrder) << "the second sync began during the first";
    }
    ASSERT_TRUE(waitFor([&]() { return second.syncRequests() == 1; }, kSettleMs)) << log();

    const std::vector<ApiCameraData> fromSecond = cameras(QStringLiteral("second"), 2);
    ASSERT_TRUE(second.beginAnswer());
    ASSERT_TRUE(trickle(second, 1, fromSecond));
    ASSERT_TRUE(second.endAnswer());
    EXPECT_TRUE(waitFor([&]() { return hasAll(fromSecond); }, kSettleMs)) << log();
    if (GetParam().firstEnds)
    {
        EXPECT_TRUE(hasAll(fromFirst));
        EXPECT_TRUE(first.connected());
    }
    EXPECT_TRUE(second.connected()) << log();
}

INSTANTIATE_TEST_SUITE_P(FirstSync, DeferredSyncTest,
    ::testing::Values(DeferredCase{"ends", true}, DeferredCase{"timesOut", false}),
    [](const auto& info) { return std::string(info.param.name); });

// After the sync, a live change whose sequence skips one is not taken: the server asks
// for a new sync from what it has, and the peer's answer fills the gap.
TEST_F(LogSyncTest, aGapAfterTheSyncBringsANewSyncThatFillsIt)
{
    SyncPeer& peer = connectPeer();
    ASSERT_TRUE(waitFor([&]() { return peer.syncRequests() == 1; }, kSettleMs)) << log();
    ASSERT_TRUE(peer.beginAnswer());
    ASSERT_TRUE(peer.endAnswer());

    const std::vector<ApiCameraData> changes = cameras(QStringLiteral("live"), 3);
    ASSERT_TRUE(peer.sendChange(1, changes[0], SyncPeer::Sent::live));
    ASSERT_TRUE(peer.sendChange(3, changes[2], SyncPeer::Sent::live));
    ASSERT_TRUE(waitFor([&]() { return peer.syncRequests() == 2; }, kSettleMs)) << log();
    EXPECT_TRUE(m_server->hasCamera(changes[0].id));
    EXPECT_FALSE(m_server->hasCamera(changes[2].id)) << "a change past a gap was taken";

    // The new request starts after the one change the server has of that database.
    const auto requests = peer.peer->received<ApiSyncRequestData>(ApiCommand::tranSyncRequest);
    ASSERT_EQ(2u, requests.size());
    const WmTranState& state = requests.back().params.persistentState;
    const auto mine = state.find(WmTranStateKey(peer.peer->self().id, peer.database));
    ASSERT_NE(state.end(), mine);
    EXPECT_EQ(1, mine->second);

    ASSERT_TRUE(peer.beginAnswer());
    ASSERT_TRUE(peer.sendChange(2, changes[1]));
    ASSERT_TRUE(peer.sendChange(3, changes[2]));
    ASSERT_TRUE(peer.endAnswer());
    EXPECT_TRUE(waitFor([&]() { return hasAll(changes); }, kSettleMs)) << log();
    EXPECT_TRUE(peer.connected());
    EXPECT_EQ(2, peer.syncRequests());
}

} // namespace
} // namespace test
