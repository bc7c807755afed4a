// The later change wins whatever the servers' own clocks say: three real servers whose
// operating-system clocks lie hours apart (each reads its clock shifted by a test-only
// offset) take the clock of the one chosen as primary time server, the slowest, so the two
// others run ahead of the system's time on their own clocks. Two of them change one camera
// a little apart in real time while the links between them stall (neither sees the other's
// change before making its own): once the links carry again, every server keeps the later
// change, in every order of the servers, and again after the server furthest ahead restarts
// (its first stamps come before any peer tells it the time).
#include "fault/fault_checker.h"
#include "fault/fault_cluster.h"
#include "support/test_support.h"

#include "common/api/api_data.h"
#include "common/encoding/wm_json.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <thread>

using namespace ec2;

namespace test::fault {
namespace {

constexpr qint64 kHourMs = 3600LL * 1000;
// The primary's clock, then two ahead of it by two and four hours.
const qint64 kClockOffsetsMs[] = {-2 * kHourMs, 0, 2 * kHourMs};
// Between the two changes of a round: well beyond what the clocks may differ.
constexpr int kApartMs = 3 * int(kClockAgreementMs);

class StampOrderTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_cluster = std::make_unique<FaultCluster>(m_root.path(), 3);
        for (int i = 0; i < 3; ++i)
        {
            m_cluster->server(i).setEnvironment({{QStringLiteral("TRELLIS_TEST_CLOCK_OFFSET_MS"),
                QString::number(kClockOffsetsMs[i])}, {QStringLiteral("TRELLIS_INTERNET_TIME_SERVERS"), QString()}});
        }
        ASSERT_TRUE(m_cluster->start()) << logs();
    }

    std::string logs()
    {
        std::string text;
        for (int i = 0; i < 3; ++i)
            text += m_cluster->server(i).log().right(4000).toStdString() + "\n-----\n";
        return text;
    }

    // The server's synchronised time minus the test's clock, with half the request's length
    // as its uncertainty; false without an answer.
    bool offsetOf(int server, qint64* offset, qint64* uncertainty)
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const HttpAnswer answer = m_cluster->server(server).request("GET", QStringLiteral("ec2/getCurrentTime"));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        bool ok = false;
        const ApiTimeData time = QJson::deserialized<ApiTimeData>(answer.body, ApiTimeData(), &ok);
        *offset = time.value - (before + after) / 2;
        *uncertainty = (after - before) / 2 + 1;
        return answer.status == 200 && ok;
    }

    // Every server shows the primary's clock.
    bool onThePrimarysClock()
    {
        for (int i = 0; i < 3; ++i)
        {
            qint64 offset = 0;
            qint64 uncertainty = 0;
            if (!offsetOf(i, &offset, &uncertainty)
                || std::abs(offset - kClockOffsetsMs[0]) > kClockAgreementMs + uncertainty)
            {
                return false;
            }
        }
        return true;
    }

    // The camera's name once every server holds one and the same; empty when they do not
    // agree within the time.
    QString agreedName(const WmUuid& id)
    {
        QString name;
        waitFor([&]()
            {
                name.clear();
                for (int i = 0; i < 3; ++i)
                {
                    QString held;
                    for (const ApiCameraData& camera: m_cluster->server(i).cameras())
                    {
                        if (camera.id == id)
                            held = camera.name;
                    }
                    if (held.isEmpty() || (i > 0 && held != name))
                        return false;
                    name = held;
                }
                return true;
            });
        return name;
    }

    // `first` changes a camera, `second` changes it kApartMs later; neither sees the
    // other's change before making its own. The name every server keeps.
    QString keptOfTwoChanges(int first, int second)
    {
        ApiCameraData camera = clusterCamera(QStringLiteral("one camera"));
        for (TcpProxy* link: {&m_cluster->link(0, 1), &m_cluster->link(0, 2), &m_cluster->link(1, 2)})
            link->blackhole();
        camera.name = QStringLiteral("first, on %1").arg(FaultCluster::name(first));
        EXPECT_TRUE(m_cluster->server(first).saveCamera(camera));
        std::this_thread::sleep_for(std::chrono::milliseconds(kApartMs));
        camera.name = QStringLiteral("second, on %1").arg(FaultCluster::name(second));
        EXPECT_TRUE(m_cluster->server(second).saveCamera(camera));
        m_cluster->healLinks();
        return agreedName(camera.id);
    }

    void expectTheLaterChangeKeptInEveryOrder(const char* when)
    {
        for (int first = 0; first < 3; ++first)
        {
            for (int second = 0; second < 3; ++second)
            {
                if (first == second)
                    continue;
                EXPECT_EQ(QStringLiteral("second, on %1").arg(FaultCluster::name(second)),
                    keptOfTwoChanges(first, second))
                    << when << ": " << FaultCluster::name(first).toStdString() << " then "
                    << FaultCluster::name(second).toStdString();
            }
        }
    }

    QTemporaryDir m_root;
    std::unique_ptr<FaultCluster> m_cluster;
};

TEST_F(StampOrderTest, theLaterChangeWinsOnServersWhoseClocksRanAheadAlsoAfterARestart)
{
    ApiIdData primary;
    primary.id = m_cluster->server(0).id();
    ASSERT_EQ(200, m_cluster->server(0).request("POST", QStringLiteral("ec2/forcePrimaryTimeServer"),
        QJson::serialized(primary)).status);
    ASSERT_TRUE(waitFor([&]() { return onThePrimarysClock(); }, 60000)) << logs();
    expectTheLaterChangeKeptInEveryOrder("hours ahead");

    // Restarted, the server furthest ahead stamps its start-up and its first changes in the
    // system's time, kept in its database, before a peer tells it the time again.
    ASSERT_EQ(0, m_cluster->server(2).stop());
    ASSERT_TRUE(m_cluster->restart(2)) << logs();
    ASSERT_TRUE(waitFor([&]() { return onThePrimarysClock(); }, 60000)) << logs();
    for (const int other: {0, 1})
    {
        EXPECT_EQ(QStringLiteral("second, on %1").arg(FaultCluster::name(other)), keptOfTwoChanges(2, other))
            << "after the restart: c then " << FaultCluster::name(other).toStdString();
    }
}

} // namespace
} // namespace test::fault
