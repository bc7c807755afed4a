// Cluster-wide locks between real server processes joined by --peer on 127.0.0.1: at most
// one server holds a lock name at a time, a waiting server gets it once the holder
// unlocks or dies, and the lock transactions cross a server that takes no lock itself.
// The servers are lock_peer programs, which take and release locks on command lines.
#include "cluster_server.h"

#include "common/identity/wm_uuid.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace test {
namespace {

const QString kSystemName = QStringLiteral("lock-test-system");
// Long enough that no claim times out by accident on a loaded machine: a claim that
// should have been granted shows as a missing "locked", never as a "timeout".
constexpr int kLockTimeoutMs = 120000;
constexpr int kWaitMs = 60000;
// How long a waiting server is watched to show that it does not get a held lock.
constexpr int kHeldBackMs = 3000;

// The lock tests' waits are long: a loaded machine is slow, and a missed lock shows as a
// missing line rather than as a wait cut short.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs)
{
    return test::waitFor(condition, timeoutMs);
}

// True when the condition holds at every look over the whole period.
bool holdsThroughout(const std::function<bool()>& condition, int periodMs = kHeldBackMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < periodMs)
    {
        if (!condition())
            return false;
        QThread::msleep(50);
    }
    return condition();
}

// One server of the system: a lock peer, or the plain server program.
class Peer: public ClusterServer
{
public:
    Peer(const QString& root, const QString& name, bool takesLocks): ClusterServer(root, name)
    {
        if (takesLocks)
            setProgram(QStringLiteral(LOCK_PEER_BINARY));
    }

    ~Peer() { stop(); }

    bool start(const std::vector<Peer*>& peers)
    {
        return ClusterServer::start(std::vector<ClusterServer*>(peers.begin(), peers.end()), kSystemName);
    }

    bool command(const QString& line) { return process().writeLine(line.toLocal8Bit()); }
    bool lock(const QString& name, int timeoutMs = kLockTimeoutMs)
    {
        return command(QStringLiteral("lock %1 %2").arg(name).arg(timeoutMs));
    }
    bool unlock(const QString& name)
    {
        const int before = count(QStringLiteral("unlocked ") + name);
        return command(QStringLiteral("unlock ") + name)
            && waitFor([&]() { return count(QStringLiteral("unlocked ") + name) > before; });
    }

    // How many times the peer reported the line, e.g. "locked NAME".
    int count(const QString& line) const { return process().outputLineCount(line.toLocal8Bit()); }
    int lockedCount(const QString& name) const { return count(QStringLiteral("locked ") + name); }
    int timeoutCount(const QString& name) const { return count(QStringLiteral("timeout ") + name); }

    // Waits until the peer's bus sees exactly the given servers alive.
    bool waitUntilSees(const std::vector<Peer*>& servers)
    {
        QStringList ids;
        for (const Peer* server: servers)
            ids.append(server->id().toString());
        std::sort(ids.begin(), ids.end());
        ids.prepend(QStringLiteral("servers"));
        const QString expected = ids.join(QLatin1Char(' '));
        return waitFor([&]() { return command(QStringLiteral("servers")) && waitFor([&]() { return count(expected) > 0; }, 200); });
    }

    QString output() const { return QString::fromLocal8Bit(process().standardOutput()); }
    QString logText() const { return QString::fromLocal8Bit(log()); }
};

class DistributedLockTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }

    // Every server still running stops cleanly, locks held or awaited included.
    void TearDown() override
    {
        for (auto it = m_peers.rbegin(); it != m_peers.rend(); ++it)
            EXPECT_EQ(0, (*it)->stop()) << (*it)->logText().toStdString();
    }

    Peer& add(const char* name, bool takesLocks = true)
    {
        m_peers.push_back(std::make_unique<Peer>(m_root.path(), QLatin1String(name), takesLocks));
        return *m_peers.back();
    }

    // Two lock peers, B started with A as its peer, each seeing the other alive.
    void startPair()
    {
        m_a = &add("a");
        m_b = &add("b");
        ASSERT_TRUE(m_a->start({})) << m_a->logText().toStdString();
        ASSERT_TRUE(m_b->start({m_a})) << m_b->logText().toStdString();
        ASSERT_TRUE(m_a->waitUntilSees({m_b})) << m_a->output().toStdString();
        ASSERT_TRUE(m_b->waitUntilSees({m_a})) << m_b->output().toStdString();
    }

    std::string outputs() const
    {
        std::string result;
        for (const auto& peer: m_peers)
            result += "--- output:\n" + peer->output().toStdString() + "--- log:\n" + peer->logText().toStdString();
        return result;
    }

    // A holds the name; B asks for it and waits until A lets it go.
    void checkWaiterGetsTheLockOnlyAfterUnlock(Peer& a, Peer& b, const QString& name)
    {
        ASSERT_TRUE(a.lock(name));
        ASSERT_TRUE(waitFor([&]() { return a.lockedCount(name) == 1; })) << outputs();
        ASSERT_TRUE(b.lock(name));
        EXPECT_TRUE(holdsThroughout([&]() { return b.lockedCount(name) == 0; })) << outputs();
        ASSERT_TRUE(a.unlock(name));
        EXPECT_TRUE(waitFor([&]() { return b.lockedCount(name) == 1; })) << outputs();
        EXPECT_EQ(0, a.timeoutCount(name) + b.timeoutCount(name));
    }

    QTemporaryDir m_root;
    std::vector<std::unique_ptr<Peer>> m_peers;
    Peer* m_a = nullptr;
    Peer* m_b = nullptr;
};

TEST_F(DistributedLockTest, aHeldLockPassesToTheWaitingServerOnlyAtUnlockAndBack)
{
    startPair();
    const QString name = QStringLiteral("CAMERA_UPD_gate");
    checkWaiterGetsTheLockOnlyAfterUnlock(*m_a, *m_b, name);

    // A claims the name again with a new mutex: now it waits for B.
    ASSERT_TRUE(m_a->lock(name));
    EXPECT_TRUE(holdsThroughout([&]() { return m_a->lockedCount(name) == 1; })) << outputs();
    ASSERT_TRUE(m_b->unlock(name));
    EXPECT_TRUE(waitFor([&]() { return m_a->lockedCount(name) == 2; })) << outputs();

    // Another name is not held back by this one.
    const QString other = QStringLiteral("CAMERA_UPD_door");
    ASSERT_TRUE(m_b->lock(other));
    EXPECT_TRUE(waitFor([&]() { return m_b->lockedCount(other) == 1; })) << outputs();
    EXPECT_EQ(0, m_a->timeoutCount(name) + m_b->timeoutCount(name));
}

TEST_F(DistributedLockTest, ofTwoServersClaimingAtOnceExactlyOneHoldsUntilItUnlocks)
{
    startPair();
    const QString name = QStringLiteral("contended");
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE(round);
        const int aBefore = m_a->lockedCount(name);
        const int bBefore = m_b->lockedCount(name);
        const auto aHolds = [&]() { return m_a->lockedCount(name) > aBefore; };
        const auto bHolds = [&]() { return m_b->lockedCount(name) > bBefore; };
        ASSERT_TRUE(m_a->lock(name));
        ASSERT_TRUE(m_b->lock(name));
        ASSERT_TRUE(waitFor([&]() { return aHolds() || bHolds(); })) << outputs();
        EXPECT_TRUE(holdsThroughout([&]() { return aHolds() != bHolds(); })) << outputs();

        Peer& holder = aHolds() ? *m_a : *m_b;
        Peer& waiter = aHolds() ? *m_b : *m_a;
        ASSERT_TRUE(holder.unlock(name));
        EXPECT_TRUE(waitFor([&]() { return aHolds() && bHolds(); })) << outputs();
        ASSERT_TRUE(waiter.unlock(name));
    }
    EXPECT_EQ(0, m_a->timeoutCount(name) + m_b->timeoutCount(name));
}

TEST_F(DistributedLockTest, threeServersClaimingAtOnceHoldTheLockOneAfterAnother)
{
    Peer& a = add("a");
    Peer& b = add("b");
    Peer& c = add("c");
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    ASSERT_TRUE(b.start({&a})) << b.log().toStdString();
    ASSERT_TRUE(c.start({&a, &b})) << c.log().toStdString();
    ASSERT_TRUE(a.waitUntilSees({&b, &c})) << outputs();
    ASSERT_TRUE(b.waitUntilSees({&a, &c})) << outputs();
    ASSERT_TRUE(c.waitUntilSees({&a, &b})) << outputs();

    const QString name = QStringLiteral("CAMERA_HISTORY_mac-3");
    const std::vector<Peer*> all{&a, &b, &c};
    const auto holders = [&]()
        {
            int result = 0;
            for (const Peer* peer: all)
                result += peer->lockedCount(name);
            return result;
        };
    for (Peer* peer: all)
        ASSERT_TRUE(peer->lock(name));
    std::vector<Peer*> released;
    for (int turn = 1; turn <= 3; ++turn)
    {
        SCOPED_TRACE(turn);
        // Each turn one more server has held the lock, and only the newest still holds it.
        ASSERT_TRUE(waitFor([&]() { return holders() >= turn; })) << outputs();
        EXPECT_TRUE(holdsThroughout([&]() { return holders() == turn; })) << outputs();
        const auto holder = std::find_if(all.begin(), all.end(), [&](Peer* peer)
            {
                return peer->lockedCount(name) == 1
                    && std::find(released.begin(), released.end(), peer) == released.end();
            });
        ASSERT_NE(all.end(), holder);
        ASSERT_TRUE((*holder)->unlock(name));
        released.push_back(*holder);
    }
    for (const Peer* peer: all)
        EXPECT_EQ(0, peer->timeoutCount(name));
}

TEST_F(DistributedLockTest, aClaimThatTimesOutLeavesTheHolderAloneAndMayBeMadeAgain)
{
    startPair();
    const QString name = QStringLiteral("short-claim");
    ASSERT_TRUE(m_a->lock(name));
    ASSERT_TRUE(waitFor([&]() { return m_a->lockedCount(name) == 1; })) << outputs();
    // A short time-out is meant to run out here: A holds the name throughout.
    ASSERT_TRUE(m_b->lock(name, 1000));
    ASSERT_TRUE(waitFor([&]() { return m_b->timeoutCount(name) == 1; })) << outputs();
    ASSERT_TRUE(m_b->unlock(name));
    EXPECT_EQ(0, m_b->lockedCount(name));

    // A's late answer to the claim that gave up grants nothing; a new claim waits for A again.
    ASSERT_TRUE(m_b->lock(name));
    EXPECT_TRUE(holdsThroughout([&]() { return m_b->lockedCount(name) == 0; })) << outputs();
    ASSERT_TRUE(m_a->unlock(name));
    EXPECT_TRUE(waitFor([&]() { return m_b->lockedCount(name) == 1; })) << outputs();
    EXPECT_EQ(1, m_b->timeoutCount(name));
}

TEST_F(DistributedLockTest, aHolderThatIsKilledReleasesTheWaitingServer)
{
    startPair();
    const QString name = QStringLiteral("CAMERA_INS_mac-1");
    ASSERT_TRUE(m_a->lock(name));
    ASSERT_TRUE(waitFor([&]() { return m_a->lockedCount(name) == 1; })) << outputs();
    ASSERT_TRUE(m_b->lock(name));
    ASSERT_TRUE(holdsThroughout([&]() { return m_b->lockedCount(name) == 0; })) << outputs();

    m_a->kill();
    // Well inside the claim's time-out: the lost peer releases it, not the timer.
    EXPECT_TRUE(waitFor([&]() { return m_b->lockedCount(name) == 1; })) << outputs();
    EXPECT_EQ(0, m_b->timeoutCount(name));
    EXPECT_TRUE(m_b->waitUntilSees({}));
}

TEST_F(DistributedLockTest, lockTransactionsCrossAServerThatTakesNoLocks)
{
    // A - S - B: A and B never connect; S is the plain server program.
    Peer& s = add("s", false);
    Peer& a = add("a");
    Peer& b = add("b");
    ASSERT_TRUE(s.start({})) << s.log().toStdString();
    ASSERT_TRUE(a.start({&s})) << a.log().toStdString();
    ASSERT_TRUE(b.start({&s})) << b.log().toStdString();
    ASSERT_TRUE(a.waitUntilSees({&s, &b})) << outputs();
    ASSERT_TRUE(b.waitUntilSees({&s, &a})) << outputs();
    checkWaiterGetsTheLockOnlyAfterUnlock(a, b, QStringLiteral("relayed"));
}

} // namespace
} // namespace test
