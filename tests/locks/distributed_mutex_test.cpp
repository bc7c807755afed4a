// Cluster-wide locks between in-process managers joined by a stand-in bus: claims,
// answers, deferral, time-outs, peers found and lost, and the registry of names.
#include "locks/distributed_mutex.h"
#include "locks/distributed_mutex_manager.h"
#include "lock_test_network.h"
#include "scheduled_lock_network.h"

#include "common/encoding/wm_ubjson_serialization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <utility>

namespace {

namespace ApiCommand = ec2::ApiCommand;
using ec2::ApiLockData;
using ec2::WmDistributedMutex;
using ec2::WmDistributedMutexManager;

// Ids in a known Qt order: kA < kB < kC.
const WmUuid kA = WmUuid::fromString(QStringLiteral("{00000001-0000-4000-8000-000000000000}"));
const WmUuid kB = WmUuid::fromString(QStringLiteral("{00000002-0000-4000-8000-000000000000}"));
const WmUuid kC = WmUuid::fromString(QStringLiteral("{00000003-0000-4000-8000-000000000000}"));
const WmUuid kClient = WmUuid::fromString(QStringLiteral("{00000009-0000-4000-8000-000000000000}"));

// A request of the peer's claim, made by its run.
ApiLockData requestFrom(const WmUuid& peer, qint64 timestamp, const QByteArray& userData = QByteArray())
{
    ApiLockData data;
    data.name = QStringLiteral("x");
    data.peer = peer;
    data.timestamp = timestamp;
    data.userData = userData;
    data.peerRuntimeId = test::LockTestNetwork::runOf(peer);
    data.claimRuntimeId = data.peerRuntimeId;
    return data;
}

// The peer's answer, from its run, to A's claim with that timestamp.
ApiLockData answerFrom(const WmUuid& peer, qint64 timestamp, const QByteArray& userData = QByteArray())
{
    ApiLockData data = requestFrom(peer, timestamp, userData);
    data.claimRuntimeId = test::LockTestNetwork::runOf(kA);
    return data;
}

class DistributedMutexTest: public ::testing::Test
{
protected:
    void SetUp() override { test::ensureCoreApplication(); }

    void TearDown() override
    {
        m_mutexes.clear();
        test::processEventsUntil([] { return true; }, 0);
    }

    // A mutex that records what it emitted.
    struct Claim
    {
        std::unique_ptr<WmDistributedMutex> mutex;
        int lockedCount = 0;
        int timeoutCount = 0;
        QSet<WmUuid> failedPeers;
    };

    Claim* claim(WmDistributedMutexManager* manager, const QString& name)
    {
        m_mutexes.push_back(std::make_unique<Claim>());
        Claim* c = m_mutexes.back().get();
        c->mutex.reset(manager->createMutex(name));
        QObject::connect(c->mutex.get(), &WmDistributedMutex::locked, [c] { ++c->lockedCount; });
        QObject::connect(c->mutex.get(), &WmDistributedMutex::lockTimeout,
            [c](const QSet<WmUuid>& failed) { ++c->timeoutCount; c->failedPeers = failed; });
        return c;
    }

    static void settle() { test::processEventsUntil([] { return false; }, 100); }

    std::vector<const test::SentLockTransaction*> sentBy(const WmUuid& from, ApiCommand::Value command) const
    {
        std::vector<const test::SentLockTransaction*> result;
        for (const auto& sent: m_network.sent)
        {
            if (sent.from == from && sent.command == command)
                result.push_back(&sent);
        }
        return result;
    }

    test::LockTestNetwork m_network;
    std::vector<std::unique_ptr<Claim>> m_mutexes;
};

TEST_F(DistributedMutexTest, WithoutAliveServersTheLockIsTakenBeforeLockAsyncReturns)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(1000);
    EXPECT_EQ(1, c->lockedCount);
    EXPECT_TRUE(c->mutex->isLocked());
    EXPECT_TRUE(c->mutex->isLocking());
    c->mutex->unlock();
    EXPECT_FALSE(c->mutex->isLocked());
    EXPECT_FALSE(c->mutex->isLocking());
}

TEST_F(DistributedMutexTest, EqualTimestampsGoToTheSmallerPeerIdFirstThenToTheOther)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    WmDistributedMutexManager* b = m_network.addServer(kB);
    Claim* onB = claim(b, QStringLiteral("x"));
    Claim* onA = claim(a, QStringLiteral("x"));
    onB->mutex->lockAsync(10000);
    onA->mutex->lockAsync(10000);
    ASSERT_TRUE(test::processEventsUntil([&] { return onA->lockedCount == 1; }));
    settle();
    EXPECT_EQ(0, onB->lockedCount);

    onA->mutex->unlock();
    ASSERT_TRUE(test::processEventsUntil([&] { return onB->lockedCount == 1; }));
    EXPECT_EQ(0, onA->timeoutCount + onB->timeoutCount);
}

TEST_F(DistributedMutexTest, ARequestWhileHeldIsAnsweredAtUnlockWithTheRequestersTimestamp)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addServer(kB);
    Claim* onA = claim(a, QStringLiteral("x"));
    onA->mutex->lockAsync(10000);
    ASSERT_TRUE(test::processEventsUntil([&] { return onA->lockedCount == 1; }));

    ApiLockData request;
    request.name = QStringLiteral("x");
    request.peer = kB;
    request.timestamp = 77;
    a->at_gotLockRequest(request);
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockResponse).empty());

    onA->mutex->unlock();
    const auto answers = sentBy(kA, ApiCommand::lockResponse);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(77, answers[0]->params.timestamp);
    EXPECT_EQ(kA, answers[0]->params.peer);
    EXPECT_EQ(QSet<WmUuid>{kB}, answers[0]->dstPeers);
}

class RefusingHandler: public ec2::WmMutexUserDataHandler
{
public:
    QByteArray getUserData(const QString&) const override { return QByteArray(); }
    bool checkUserData(const QString&, const QByteArray& data) const override { return data != "refused"; }
};

// An answer names the claim it answers by its timestamp and run, and comes from a run of
// another peer; every other answer is not meant for the claim and counts for nothing.
TEST_F(DistributedMutexTest, OnlyAnAnswerNamingTheClaimCountsAndItsUserDataIsChecked)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    RefusingHandler handler;
    a->setUserDataHandler(&handler);
    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(10000);
    const qint64 claimTimestamp = sentBy(kA, ApiCommand::lockRequest).back()->params.timestamp;
    EXPECT_EQ(0, c->lockedCount);

    const struct
    {
        const char* name;
        std::function<void(ApiLockData*)> change; // of B's answer to the claim
    } ignored[] = {
        {"no claim of its own (the largest value)",
            [](ApiLockData* a) { a->timestamp = std::numeric_limits<qint64>::max(); }},
        {"a later claim's", [&](ApiLockData* a) { a->timestamp = claimTimestamp + 1; }},
        {"an earlier claim's", [&](ApiLockData* a) { a->timestamp = claimTimestamp - 1; }},
        {"no answering peer", [](ApiLockData* a) { a->peer = WmUuid(); }},
        {"this server as the answering peer", [](ApiLockData* a) { *a = answerFrom(kA, a->timestamp, "refused"); }},
        {"a claim of an earlier run of this server", [](ApiLockData* a) { a->claimRuntimeId = WmUuid::createUuid(); }},
        {"a claim of no run (a peer of an earlier version)", [](ApiLockData* a) { a->claimRuntimeId = WmUuid(); }},
        {"no run of the answering peer", [](ApiLockData* a) { a->peerRuntimeId = WmUuid(); }},
    };
    for (const auto& item: ignored)
    {
        ApiLockData answer = answerFrom(kB, claimTimestamp, "refused");
        item.change(&answer);
        a->at_gotLockResponse(answer);
        EXPECT_EQ(0, c->lockedCount) << item.name;
    }
    ApiLockData otherName = answerFrom(kB, claimTimestamp);
    otherName.name = QStringLiteral("y");
    c->mutex->at_gotLockResponse(otherName);
    EXPECT_EQ(0, c->lockedCount) << "another name";
    EXPECT_TRUE(c->mutex->checkUserData()) << "an answer not counted adds no entry";

    a->at_gotLockResponse(answerFrom(kB, claimTimestamp, "refused"));
    EXPECT_EQ(1, c->lockedCount);
    EXPECT_FALSE(c->mutex->checkUserData()) << "the answering peer's user data is the holder's to check";
    a->setUserDataHandler(nullptr);
    EXPECT_TRUE(c->mutex->checkUserData());
}

TEST_F(DistributedMutexTest, AnAnswerReachingAMutexBeforeItsClaimIsNotCountedForTheClaim)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    Claim* c = claim(a, QStringLiteral("x"));
    a->at_gotLockResponse(answerFrom(kB, 3)); // left over from an earlier claim on the name
    EXPECT_FALSE(c->mutex->isLocking());
    c->mutex->lockAsync(10000);
    EXPECT_EQ(0, c->lockedCount);
}

TEST_F(DistributedMutexTest, ALateAnswerToAClaimThatGaveUpIsNoPermissionForTheNextClaim)
{
    // B held the name through A's first claim and answers it only when it releases, by
    // which time A claims again (and B may claim again too).
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    Claim* first = claim(a, QStringLiteral("x"));
    first->mutex->lockAsync(10000);
    const qint64 firstTimestamp = sentBy(kA, ApiCommand::lockRequest).back()->params.timestamp;
    first->mutex->unlock();
    Claim* second = claim(a, QStringLiteral("x"));
    second->mutex->lockAsync(10000);
    const qint64 secondTimestamp = sentBy(kA, ApiCommand::lockRequest).back()->params.timestamp;
    ASSERT_LT(firstTimestamp, secondTimestamp);

    ApiLockData answer = answerFrom(kB, firstTimestamp);
    a->at_gotLockResponse(answer);
    EXPECT_EQ(0, second->lockedCount);
    EXPECT_FALSE(second->mutex->isLocked());

    answer.timestamp = secondTimestamp; // B's answer to this claim
    a->at_gotLockResponse(answer);
    EXPECT_EQ(1, second->lockedCount);
}

TEST_F(DistributedMutexTest, APeerFoundDuringAClaimIsAskedAndALostOneStopsBlocking)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(10000);
    settle();
    EXPECT_EQ(0, c->lockedCount);

    m_network.addSilentPeer(kC, Wm::PeerType::server);
    m_network.findPeer(kC);
    settle();
    bool askedC = false;
    for (const auto* sent: sentBy(kA, ApiCommand::lockRequest))
        askedC = askedC || sent->dstPeers == QSet<WmUuid>{kC};
    EXPECT_TRUE(askedC);

    m_network.losePeer(kB);
    settle();
    EXPECT_EQ(0, c->lockedCount) << "C still has not answered";
    m_network.losePeer(kC);
    ASSERT_TRUE(test::processEventsUntil([&] { return c->lockedCount == 1; }));
}

TEST_F(DistributedMutexTest, TimeOutReleasesListsSilentPeersOfEveryTypeAndUnregisters)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addServer(kB);
    m_network.addSilentPeer(kC, Wm::PeerType::server);
    m_network.addSilentPeer(kClient, Wm::PeerType::desktopClient);
    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(200);
    ASSERT_TRUE(test::processEventsUntil([&] { return c->timeoutCount == 1; }));
    EXPECT_EQ(0, c->lockedCount);
    EXPECT_EQ((QSet<WmUuid>{kC, kClient}), c->failedPeers);
    EXPECT_FALSE(c->mutex->isLocking());
    EXPECT_FALSE(c->mutex->isLocked());

    // The name is free again: a request for it is answered by the manager at once.
    m_network.sent.clear();
    ApiLockData request;
    request.name = QStringLiteral("x");
    request.peer = kB;
    request.timestamp = 40;
    a->at_gotLockRequest(request);
    ASSERT_EQ(1u, sentBy(kA, ApiCommand::lockResponse).size());
    settle();
    EXPECT_EQ(1, c->timeoutCount);
}

TEST_F(DistributedMutexTest, DeletingAHolderAnswersEveryDeferredRequest)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    WmDistributedMutexManager* b = m_network.addServer(kB);
    WmDistributedMutexManager* c = m_network.addServer(kC);
    Claim* onA = claim(a, QStringLiteral("x"));
    onA->mutex->lockAsync(10000);
    ASSERT_TRUE(test::processEventsUntil([&] { return onA->lockedCount == 1; }));
    Claim* onB = claim(b, QStringLiteral("x"));
    Claim* onC = claim(c, QStringLiteral("x"));
    onB->mutex->lockAsync(10000);
    onC->mutex->lockAsync(10000);
    settle();
    EXPECT_EQ(0, onB->lockedCount + onC->lockedCount);

    onA->mutex.reset();
    ASSERT_TRUE(test::processEventsUntil([&] { return onB->lockedCount + onC->lockedCount == 1; }));
    settle();
    Claim* holder = onB->lockedCount ? onB : onC;
    Claim* waiter = onB->lockedCount ? onC : onB;
    EXPECT_EQ(0, waiter->lockedCount);
    holder->mutex->unlock();
    ASSERT_TRUE(test::processEventsUntil([&] { return waiter->lockedCount == 1; }));
}

TEST_F(DistributedMutexTest, RequestsDeferredPastAPeersCapAreRefusedAndOtherPeersStillQueue)
{
    constexpr int kCap = WmDistributedMutex::kMaxClaimsPerPeer;
    WmDistributedMutexManager* a = m_network.addServer(kA);
    Claim* onA = claim(a, QStringLiteral("x"));
    onA->mutex->lockAsync(10000);
    ASSERT_EQ(1, onA->lockedCount);
    for (int i = 0; i < kCap + 3; ++i)
        a->at_gotLockRequest(requestFrom(kB, 100 + i));
    a->at_gotLockRequest(requestFrom(kC, 100));
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockResponse).empty());

    onA->mutex->unlock();
    std::map<WmUuid, int> answers;
    for (const auto* sent: sentBy(kA, ApiCommand::lockResponse))
        ++answers[*sent->dstPeers.begin()];
    EXPECT_EQ(kCap, answers[kB]) << "the first ones, in arrival order";
    EXPECT_EQ(1, answers[kC]);
}

TEST_F(DistributedMutexTest, EntriesPastAPeersCapAreRefusedButAnsweredAndALostPeerTakesItsOwn)
{
    constexpr int kCap = WmDistributedMutex::kMaxClaimsPerPeer;
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    m_network.addSilentPeer(kC, Wm::PeerType::server);
    RefusingHandler handler;
    a->setUserDataHandler(&handler);
    ApiLockData raise = requestFrom(kB, 1000);
    raise.name = QStringLiteral("other");
    a->at_gotLockRequest(raise); // the claim below comes after timestamp 1000
    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(10000);
    m_network.sent.clear();

    // Claims before this one (lower timestamps) are answered at once and kept as entries.
    for (int i = 0; i < kCap; ++i)
        a->at_gotLockRequest(requestFrom(kC, 500 - i, "fine"));
    a->at_gotLockRequest(requestFrom(kC, 100, "refused"));
    EXPECT_EQ(size_t(kCap + 1), sentBy(kA, ApiCommand::lockResponse).size()) << "every one is answered";
    EXPECT_TRUE(c->mutex->checkUserData()) << "the one past the cap is not kept";

    a->at_gotLockRequest(requestFrom(kB, 500, "refused"));
    EXPECT_FALSE(c->mutex->checkUserData()) << "another peer has its own cap";
    m_network.losePeer(kB);
    settle();
    EXPECT_TRUE(c->mutex->checkUserData()) << "a lost peer's entries go";
    EXPECT_TRUE(c->mutex->isLocking());
    a->setUserDataHandler(nullptr);
}

TEST_F(DistributedMutexTest, RequestsFromPeersPastTheCapInPeersAreRefused)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    Claim* onA = claim(a, QStringLiteral("x"));
    onA->mutex->lockAsync(10000);
    for (int i = 0; i < WmDistributedMutex::kMaxClaimingPeers + 2; ++i)
        a->at_gotLockRequest(requestFrom(WmUuid::createUuid(), 100));
    onA->mutex->unlock();
    EXPECT_EQ(size_t(WmDistributedMutex::kMaxClaimingPeers), sentBy(kA, ApiCommand::lockResponse).size());
}

TEST_F(DistributedMutexTest, AnswersOfMadeUpPeersMakeRoomForTheServersOnesAtTheCap)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(10000);
    const qint64 claimTimestamp = sentBy(kA, ApiCommand::lockRequest).back()->params.timestamp;
    for (int i = 0; i < WmDistributedMutex::kMaxClaimingPeers; ++i)
        a->at_gotLockResponse(answerFrom(WmUuid::createUuid(), claimTimestamp));
    EXPECT_EQ(0, c->lockedCount);
    a->at_gotLockResponse(answerFrom(kB, claimTimestamp));
    EXPECT_EQ(1, c->lockedCount);
}

TEST_F(DistributedMutexTest, ThreeServersNeverHoldOneNameTogether)
{
    std::vector<WmDistributedMutexManager*> managers = {
        m_network.addServer(kA), m_network.addServer(kB), m_network.addServer(kC)};
    for (int round = 0; round < 3; ++round)
    {
        std::vector<Claim*> claims;
        for (WmDistributedMutexManager* manager: managers)
            claims.push_back(claim(manager, QStringLiteral("shared")));
        for (Claim* c: claims)
            c->mutex->lockAsync(10000);
        for (size_t done = 0; done < claims.size(); ++done)
        {
            Claim* holder = nullptr;
            ASSERT_TRUE(test::processEventsUntil(
                [&]
                {
                    for (Claim* c: claims)
                    {
                        if (c->mutex->isLocked())
                            holder = c;
                    }
                    return holder != nullptr;
                }));
            settle();
            int holders = 0;
            for (Claim* c: claims)
                holders += c->mutex->isLocked() ? 1 : 0;
            EXPECT_EQ(1, holders);
            holder->mutex->unlock();
            EXPECT_EQ(1, holder->lockedCount);
        }
        for (Claim* c: claims)
            EXPECT_EQ(1, c->lockedCount);
    }
}

TEST_F(DistributedMutexTest, ManagerClockIsLamportAndNeverOverflows)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    EXPECT_EQ(2, a->newTimestamp());
    ApiLockData request;
    request.name = QStringLiteral("nobody");
    request.peer = kB;
    request.timestamp = 10;
    a->at_gotLockRequest(request);
    EXPECT_EQ(11, a->newTimestamp());
    request.timestamp = 5; // a lower value does not move it back
    a->at_gotLockRequest(request);
    EXPECT_EQ(12, a->newTimestamp());

    // Beyond what the synchronised clock allows a stamp, or not positive: refused, the
    // clock stays and nobody is answered.
    m_network.sent.clear();
    for (const qint64 outOfRange: {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max() - 1,
        test::ScheduledLockNetwork::kSyncTime + 2 * 24 * 3600 * 1000LL, qint64(0), qint64(-1),
        std::numeric_limits<qint64>::min()})
    {
        request.timestamp = outOfRange;
        a->at_gotLockRequest(request);
    }
    EXPECT_TRUE(m_network.sent.empty());
    EXPECT_EQ(13, a->newTimestamp());
}

TEST_F(DistributedMutexTest, ARequestForAnUnclaimedNameIsAnsweredAtOnceToTheRequesterOnly)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    ApiLockData request;
    request.name = QStringLiteral("free");
    request.peer = kB;
    request.timestamp = 33;
    a->at_gotLockRequest(request);
    const auto answers = sentBy(kA, ApiCommand::lockResponse);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(QStringLiteral("free"), answers[0]->params.name);
    EXPECT_EQ(kA, answers[0]->params.peer);
    EXPECT_EQ(33, answers[0]->params.timestamp);
    EXPECT_EQ(QSet<WmUuid>{kB}, answers[0]->dstPeers);
}

TEST_F(DistributedMutexTest, ReleasingAnOldMutexKeepsTheNewerOneRegistered)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    Claim* first = claim(a, QStringLiteral("x"));
    Claim* second = claim(a, QStringLiteral("x"));
    second->mutex->lockAsync(10000);
    first->mutex.reset(); // unlock() of the older object must not unregister the newer

    const auto requests = sentBy(kA, ApiCommand::lockRequest);
    ASSERT_EQ(1u, requests.size()) << "the newer claims once the older is gone";
    a->at_gotLockResponse(answerFrom(kB, requests[0]->params.timestamp));
    EXPECT_EQ(1, second->lockedCount);
    EXPECT_EQ(0, first->lockedCount);
}

TEST_F(DistributedMutexTest, ASecondMutexForAHeldNameLetsNoPeerThroughUntilTheFirstIsReleased)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    Claim* first = claim(a, QStringLiteral("x"));
    first->mutex->lockAsync(10000);
    ApiLockData answer = answerFrom(kB, sentBy(kA, ApiCommand::lockRequest).back()->params.timestamp);
    a->at_gotLockResponse(answer);
    ASSERT_EQ(1, first->lockedCount);

    Claim* second = claim(a, QStringLiteral("x"));
    second->mutex->lockAsync(10000);
    EXPECT_TRUE(second->mutex->isLocking());
    m_network.sent.clear();
    ApiLockData request;
    request.name = QStringLiteral("x");
    request.peer = kB;
    request.timestamp = 1; // earlier than any claim the second mutex could make
    a->at_gotLockRequest(request);
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockResponse).empty()) << "B would hold x while A does";
    a->at_gotLockResponse(answer);
    EXPECT_EQ(0, second->lockedCount) << "two holders of x on one server";
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockRequest).empty()) << "no claim before the first is released";

    first->mutex->unlock();
    const auto answers = sentBy(kA, ApiCommand::lockResponse);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(1, answers[0]->params.timestamp);
    EXPECT_EQ(QSet<WmUuid>{kB}, answers[0]->dstPeers);
    const auto requests = sentBy(kA, ApiCommand::lockRequest);
    ASSERT_EQ(1u, requests.size()) << "the second claims once the first is released";
    answer.timestamp = requests[0]->params.timestamp;
    a->at_gotLockResponse(answer);
    EXPECT_EQ(1, second->lockedCount);
}

TEST_F(DistributedMutexTest, ASecondMutexForAHeldNameTimesOutNamingThisServerWhileTheFirstHolds)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    Claim* first = claim(a, QStringLiteral("x"));
    first->mutex->lockAsync(10000);
    ASSERT_EQ(1, first->lockedCount);
    Claim* second = claim(a, QStringLiteral("x"));
    second->mutex->lockAsync(200);
    EXPECT_EQ(0, second->lockedCount) << "no other server, yet the first holds x";
    ASSERT_TRUE(test::processEventsUntil([&] { return second->timeoutCount == 1; }));
    EXPECT_EQ(QSet<WmUuid>{kA}, second->failedPeers);
    EXPECT_FALSE(second->mutex->isLocking());
    EXPECT_TRUE(first->mutex->isLocked());

    first->mutex->unlock();
    Claim* third = claim(a, QStringLiteral("x"));
    third->mutex->lockAsync(10000);
    EXPECT_EQ(1, third->lockedCount);
    EXPECT_EQ(0, second->lockedCount);
}

TEST_F(DistributedMutexTest, ARequestDeferredBeforeTheClaimIsAnsweredWhenTheClaimComesAfterIt)
{
    // Deferred until the release, B's earlier claim and this one would wait for each other.
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    Claim* c = claim(a, QStringLiteral("x"));
    ApiLockData request;
    request.name = QStringLiteral("x");
    request.peer = kB;
    request.timestamp = 5;
    a->at_gotLockRequest(request);
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockResponse).empty()) << "no claim yet to weigh it against";

    c->mutex->lockAsync(10000);
    const auto requests = sentBy(kA, ApiCommand::lockRequest);
    ASSERT_EQ(1u, requests.size());
    ASSERT_GT(requests[0]->params.timestamp, 5);
    const auto answers = sentBy(kA, ApiCommand::lockResponse);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(QSet<WmUuid>{kB}, answers[0]->dstPeers);
    EXPECT_EQ(kA, answers[0]->params.peer);
    EXPECT_EQ(5, answers[0]->params.timestamp) << "an answer names the claim it answers";
}

// One server, B, alive and silent until the test answers for it. The first call of
// alivePeers (the time-out deciding whom to blame) runs the given hook.
class RacingBus: public ec2::WmDistributedMutexBus
{
public:
    WmUuid localPeerId() const override { return kA; }
    WmUuid localRuntimeId() const override { return test::LockTestNetwork::runOf(kA); }
    QSet<WmUuid> aliveServerPeers() const override { return {kB}; }
    QSet<WmUuid> alivePeers() const override
    {
        if (onAlivePeers)
            std::exchange(onAlivePeers, nullptr)();
        return {kB};
    }
    void sendLockTransaction(const ec2::WmTransaction<ApiLockData>& tran, const QSet<WmUuid>&) override
    {
        if (tran.command == ApiCommand::lockRequest)
            requestTimestamp = tran.params.timestamp;
    }

    mutable std::function<void()> onAlivePeers;
    std::atomic<qint64> requestTimestamp{0};
};

TEST_F(DistributedMutexTest, AnAnswerFromTheManagersThreadDuringTheTimeOutTakesNoLockThatIsReleased)
{
    auto bus = std::make_shared<RacingBus>();
    WmDistributedMutexManager manager(bus);
    std::unique_ptr<WmDistributedMutex> mutex(manager.createMutex(QStringLiteral("x")));
    std::atomic<int> locked{0};
    std::atomic<int> timeouts{0};
    QObject::connect(mutex.get(), &WmDistributedMutex::locked, [&] { ++locked; });
    QObject::connect(mutex.get(), &WmDistributedMutex::lockTimeout, [&] { ++timeouts; });
    std::thread managerThread;
    bus->onAlivePeers = [&]
        {
            // B's answer arrives in the manager's thread while the time-out runs: it takes
            // the registry's lock and waits for the mutex's.
            managerThread = std::thread([&]
                {
                    manager.at_gotLockResponse(answerFrom(kB, bus->requestTimestamp));
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
    mutex->lockAsync(50);
    const bool timedOut = test::processEventsUntil([&] { return timeouts == 1; });
    if (managerThread.joinable())
        managerThread.join();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(0, locked) << "locked() for a claim its time-out gave up";
    EXPECT_FALSE(mutex->isLocked());
    EXPECT_FALSE(mutex->isLocking());
}

TEST_F(DistributedMutexTest, AMutexOutlivingItsManagerStillReleasesSafely)
{
    auto bus = std::make_shared<test::LockTestBus>(&m_network, kA);
    auto manager = std::make_unique<WmDistributedMutexManager>(bus);
    std::unique_ptr<WmDistributedMutex> mutex(manager->createMutex(QStringLiteral("x")));
    mutex->lockAsync(1000);
    EXPECT_TRUE(mutex->isLocked());
    manager.reset();
    mutex->unlock();
    mutex.reset();
    SUCCEED();
}

TEST_F(DistributedMutexTest, ProcessWideInstance)
{
    WmDistributedMutexManager::initStaticInstance(
        new WmDistributedMutexManager(std::make_shared<test::LockTestBus>(&m_network, kA)));
    ASSERT_NE(nullptr, WmDistributedMutexManager::instance());
    std::unique_ptr<WmDistributedMutex> mutex(WmDistributedMutexManager::instance()->createMutex(QStringLiteral("y")));
    WmDistributedMutexManager::initStaticInstance(nullptr);
    EXPECT_EQ(nullptr, WmDistributedMutexManager::instance());
    mutex.reset(); // its release after the manager went does nothing harmful
}

// A request that names no requester would be answered to every peer, where another
// claimant of the name might take the answer for its own: neither a mutex nor the
// manager answers it, and it leaves the clock alone.
TEST_F(DistributedMutexTest, ARequestThatNamesNoRequesterIsRefused)
{
    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    ApiLockData anonymous = requestFrom(WmUuid(), 1000);
    anonymous.name = QStringLiteral("nobody's");
    a->at_gotLockRequest(anonymous);
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockResponse).empty()) << "the manager answered every peer";
    EXPECT_EQ(2, a->newTimestamp());

    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(10000);
    c->mutex->at_gotLockRequest(requestFrom(WmUuid(), 1)); // before the claim: would be answered at once
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockResponse).empty()) << "the mutex answered every peer";
    c->mutex->unlock();
    EXPECT_TRUE(sentBy(kA, ApiCommand::lockResponse).empty()) << "the mutex deferred it to its release";
}

// Steps of a schedule on test::ScheduledLockNetwork, with no more than one holder of the
// name after each.
struct Step
{
    enum Kind { claim, giveUp, deliver, crash, lose, find, runQueued } kind;
    int server = -1;
    int to = -1; // deliver: the other end of the link; lose, find: the peer the server's bus reports
};

void runSchedule(test::ScheduledLockNetwork* network, const std::vector<Step>& steps, bool giveUpByDeletion = false)
{
    for (size_t i = 0; i < steps.size(); ++i)
    {
        const Step& step = steps[i];
        bool done = true;
        switch (step.kind)
        {
            case Step::claim: done = network->claim(step.server); break;
            case Step::giveUp:
                done = giveUpByDeletion ? network->release(step.server) : network->giveUp(step.server);
                break;
            case Step::deliver: done = network->deliver(step.server, step.to); break;
            case Step::crash: done = network->crash(step.server); break;
            case Step::lose: done = network->lose(step.server, step.to); break;
            case Step::find: done = network->find(step.server, step.to); break;
            case Step::runQueued: network->runQueued(); break;
        }
        ASSERT_TRUE(done) << "step " << i;
        ASSERT_LE(network->holders(), 1) << "two servers hold the name after step " << i;
    }
    // Whatever still travels arrives; the holder releases, the other gets the name.
    const auto check = [&] { ASSERT_LE(network->holders(), 1) << "two servers hold the name"; };
    network->deliverAll(check);
    ASSERT_EQ(1, network->holders());
    const int holder = network->holds(0) ? 0 : 1;
    ASSERT_TRUE(network->release(holder));
    network->deliverAll(check);
    EXPECT_TRUE(network->holds(1 - holder));
}

// Both servers give a claim up while its request still travels, and claim again. Each
// answers the other's given-up claim late, when its own new claim has the timestamp the
// other's new claim has too: an answer that counted for any claim with a timestamp at
// least its own let both hold the name.
TEST_F(DistributedMutexTest, ALateAnswerToAClaimGivenUpIsNoPermissionForTheServersNextClaim)
{
    const std::vector<Step> steps = {
        {Step::claim, 0}, {Step::giveUp, 0},                      // A's first claim (2) gives up
        {Step::claim, 1}, {Step::giveUp, 1}, {Step::claim, 1},    // B's (2) too; B claims again (3)
        {Step::deliver, 0, 1},                                    // B answers A's first claim at once
        {Step::claim, 0},                                         // A claims again (3)
        {Step::deliver, 1, 0},                                    // A answers B's first claim at once
        {Step::deliver, 1, 0},                                    // and defers B's second
        {Step::deliver, 1, 0},                                    // B's late answer reaches A
        {Step::deliver, 0, 1},                                    // A's second request reaches B
        {Step::deliver, 0, 1},                                    // A's late answer reaches B
    };
    for (const bool byDeletion: {false, true})
    {
        SCOPED_TRACE(byDeletion ? "given up by deleting the mutex" : "given up by its time-out");
        test::ScheduledLockNetwork network(2);
        runSchedule(&network, steps, byDeletion);
    }
}

// A request stamped at the clock's ceiling, from a server of the system, would raise every
// clock to it, and every later claim would get the same timestamp: an answer to one claim
// would then name the next as well. It is refused, and claims keep timestamps of their own.
TEST_F(DistributedMutexTest, ARequestAtTheClocksCeilingLeavesEveryClaimATimestampOfItsOwn)
{
    // A (0) gives its claim up just before B (1), whose claim comes after, answers it;
    // A's manager answers B while A has no claim, then A claims again.
    const std::vector<Step> steps = {
        {Step::claim, 0}, {Step::claim, 1}, {Step::giveUp, 0},
        {Step::deliver, 0, 1},                                    // B answers A's given-up claim at once
        {Step::deliver, 1, 0},                                    // A, without a claim, answers B
        {Step::claim, 0},
        {Step::deliver, 1, 0},                                    // B's answer reaches A's new claim
        {Step::deliver, 0, 1},                                    // A's answer reaches B
    };
    const WmUuid rogue = WmUuid::fromString(QStringLiteral("{000000ff-0000-4000-8000-000000000000}"));
    for (const bool byDeletion: {false, true})
    {
        SCOPED_TRACE(byDeletion ? "given up by deleting the mutex" : "given up by its time-out");
        test::ScheduledLockNetwork network(2);
        ApiLockData ceiling = requestFrom(rogue, std::numeric_limits<qint64>::max() - 1);
        ceiling.name = QStringLiteral("elsewhere");
        for (int server = 0; server < network.size(); ++server)
            network.receive(server, ApiCommand::lockRequest, ceiling);
        runSchedule(&network, steps, byDeletion);
    }
}

// S1 (1) claims; S0 (0) answers and ends (kill -9) before S1 reads the answer, starts
// again under a new run and is found again; the old answer then reaches S1. The new run
// claims with the same timestamp (its clock started again) and wins the tie on its id. The
// old answer must not count for S1: it came from a run that no longer stands for S0.
TEST_F(DistributedMutexTest, AnAnswerOfARunThatEndedCountsForNothingOnceTheServerIsFoundAgain)
{
    const std::vector<Step> steps = {
        {Step::claim, 1},                                         // S1 claims (2)
        {Step::deliver, 1, 0},                                    // S0, without a claim, answers at once
        {Step::crash, 0},                                         // before S1 reads the answer
        {Step::lose, 1, 0}, {Step::find, 1, 0},                   // S1's bus finds S0's new run
        {Step::deliver, 0, 1},                                    // the old answer reaches S1
        {Step::claim, 0},                                         // S0's new run claims (2) too
        {Step::deliver, 0, 1},                                    // S1 lets it through: it comes first
        {Step::deliver, 1, 0},                                    // S1's request again: deferred
        {Step::deliver, 1, 0},                                    // S1's answer: S0 holds the name
    };
    test::ScheduledLockNetwork network(2);
    runSchedule(&network, steps);
}

// S0 claims; S1 answers; S0 ends and starts again, and its new run claims with the same
// timestamp; S1's answer to the ended run's claim reaches the new run, which must not take
// it for its own claim's. S1 claims meanwhile and lets the new run's claim through; its
// bus reports the ended run lost but the new run is still waited for.
TEST_F(DistributedMutexTest, AnAnswerToTheClaimOfARunThatEndedCountsForNothingInTheNextRun)
{
    const std::vector<Step> steps = {
        {Step::claim, 0},                                         // S0 claims (2)
        {Step::deliver, 0, 1},                                    // S1, without a claim, answers
        {Step::crash, 0},
        {Step::claim, 1},                                         // S1 claims (3)
        {Step::claim, 0},                                         // S0's new run claims (2)
        {Step::deliver, 1, 0},                                    // the answer to the ended claim
        {Step::deliver, 0, 1},                                    // S1 lets the new claim through
        {Step::lose, 1, 0}, {Step::runQueued},                    // S1's bus loses the ended run
        {Step::find, 1, 0},
    };
    test::ScheduledLockNetwork network(2);
    runSchedule(&network, steps);
}

// S1 answered the new run of S0 at once (it had no claim) while its bus still listed the
// ended run; the bus then reports that run lost, and S1 claims before it finds the new
// one. S1 must wait for the run it heard claiming, which holds the name.
TEST_F(DistributedMutexTest, AServerHeardClaimingIsWaitedForWhileTheBusListsNoRunOfIt)
{
    const std::vector<Step> steps = {
        {Step::crash, 0},
        {Step::claim, 0},                                         // the new run claims (2)
        {Step::deliver, 0, 1},                                    // S1 answers it at once
        {Step::lose, 1, 0}, {Step::runQueued},                    // S1's bus loses the ended run
        {Step::claim, 1},                                         // before it finds the new one
        {Step::deliver, 1, 0},                                    // S0 holds the name
        {Step::deliver, 1, 0},                                    // S1's request: deferred
        {Step::find, 1, 0},
    };
    test::ScheduledLockNetwork network(2);
    runSchedule(&network, steps);
}

// A peer of the earlier version sends the record without the runs (they are new fields at
// its end): it decodes here with null runs, and this version's record decodes there. Its
// requests are answered as ever; its answers name no claim run and count for no claim.
struct EarlierLockData: ec2::ApiData
{
    QString name;
    WmUuid peer;
    qint64 timestamp = 0;
    QByteArray userData;
};
WM_DECLARE_FIELDS_DERIVED(EarlierLockData, ec2::ApiData, (name)(peer)(timestamp)(userData))

TEST_F(DistributedMutexTest, APeerOfTheEarlierVersionIsAnsweredButItsAnswersCountForNothing)
{
    EarlierLockData earlier;
    earlier.name = QStringLiteral("x");
    earlier.peer = kB;
    earlier.timestamp = 7;
    earlier.userData = "data";
    bool ok = false;
    const ApiLockData here = WmUbjson::deserialized(WmUbjson::serialized(earlier), ApiLockData(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(7, here.timestamp);
    EXPECT_TRUE(here.peerRuntimeId.isNull() && here.claimRuntimeId.isNull());
    const EarlierLockData there =
        WmUbjson::deserialized(WmUbjson::serialized(answerFrom(kB, 7, "data")), EarlierLockData(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(there != EarlierLockData());
    EXPECT_EQ(kB, there.peer);
    EXPECT_EQ(QByteArray("data"), there.userData);

    WmDistributedMutexManager* a = m_network.addServer(kA);
    m_network.addSilentPeer(kB, Wm::PeerType::server);
    a->at_gotLockRequest(here); // a name nobody here claims
    ASSERT_EQ(1u, sentBy(kA, ApiCommand::lockResponse).size());
    Claim* c = claim(a, QStringLiteral("x"));
    c->mutex->lockAsync(10000);
    ApiLockData answer = here;
    answer.timestamp = sentBy(kA, ApiCommand::lockRequest).back()->params.timestamp;
    a->at_gotLockResponse(answer);
    EXPECT_EQ(0, c->lockedCount);
}

} // namespace
