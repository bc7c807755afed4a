/*
 * Checks the log that keeps the latest runtime data of each peer instance, keyed by peer and
 * instance id, with the data's version standing in for a sequence. Tests save transactions, then
 * look at the log through contains, getTransactionsState and getTransactionsAfter, which must
 * agree with each other. Asking and storing follow different rules: contains compares versions,
 * while a save replaces what is stored even with a lower version. Other tests cover clearing, the
 * cap on peer instances and changes that arrive from the runtime information manager.
 */
#include "database/runtime_transaction_log.h"

#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ec2;

namespace {

ApiRuntimeData runtimeData(const WmUuid& peer, const WmUuid& instance, qint32 version)
{
    ApiRuntimeData data;
    data.peer = ApiPeerData(peer, instance, Wm::PeerType::server);
    data.version = version;
    return data;
}

WmTransaction<ApiRuntimeData> tran(const ApiRuntimeData& data)
{
    return WmTransaction<ApiRuntimeData>(ApiCommand::runtimeInfoChanged, data);
}

// Collects in updates what the log emits, so a test can check both that a signal came and that
// none did.
class RuntimeLogTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A functor connected without a context object is called directly in the emitting thread,
        // so updates is already filled when the call that emitted returns.
        QObject::connect(&log, &WmRuntimeTransactionLog::runtimeDataUpdated,
            [this](const WmTransaction<ApiRuntimeData>& t) { updates.push_back(t); });
    }

    WmRuntimeTransactionLog log;
    std::vector<WmTransaction<ApiRuntimeData>> updates;
    WmUuid peer = WmUuid::createUuid();
    WmUuid instanceA = WmUuid::createUuid();
    WmUuid instanceB = WmUuid::createUuid();
};

} // namespace

TEST_F(RuntimeLogTest, ContainsComparesVersions)
{
    // A stored value of -1 means that nothing is saved for the key before the question is asked.
    struct Case { qint32 stored; qint32 received; bool contained; };
    const Case cases[] = {
        {-1, 0, true},   // never seen: only a version of 0 or less is contained
        {-1, -3, true},
        {-1, 1, false},
        {5, 5, true},    // equal: outdated
        {5, 6, false},   // one higher: new
        {5, 4, true},
    };
    for (const Case& c: cases)
    {
        // A new log for each case, since a version stored by an earlier case would change the
        // answer.
        WmRuntimeTransactionLog fresh;
        if (c.stored >= 0)
            fresh.saveTransaction(tran(runtimeData(peer, instanceA, c.stored)));
        EXPECT_EQ(fresh.contains(tran(runtimeData(peer, instanceA, c.received))), c.contained)
            << "stored " << c.stored << " received " << c.received;
    }
}

TEST_F(RuntimeLogTest, LowerVersionReplacesStoredData)
{
    ApiRuntimeData newer = runtimeData(peer, instanceA, 7);
    newer.serverTimePriority = 70;
    ApiRuntimeData older = runtimeData(peer, instanceA, 3);
    older.serverTimePriority = 30;
    EXPECT_EQ(log.saveTransaction(tran(newer)), ErrorCode::ok);
    EXPECT_EQ(log.saveTransaction(tran(older)), ErrorCode::ok);

    // The state reads 3, not 7: the last save counts, not the highest version.
    EXPECT_EQ(log.getTransactionsState(), (WmTranState{{{peer, instanceA}, 3}}));
    QList<WmTransaction<ApiRuntimeData>> after;
    log.getTransactionsAfter({}, after);
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].params, older);
}

TEST_F(RuntimeLogTest, ContainsState)
{
    log.saveTransaction(tran(runtimeData(peer, instanceA, 4)));
    const WmUuid other = WmUuid::createUuid();
    EXPECT_TRUE(log.contains(WmTranState{}));
    EXPECT_TRUE(log.contains(WmTranState{{{peer, instanceA}, 4}}));
    EXPECT_FALSE(log.contains(WmTranState{{{peer, instanceA}, 5}}));
    // A key the log has never seen counts as version 0, so asking for 0 is covered and asking for
    // 1, as below, is not.
    EXPECT_TRUE(log.contains(WmTranState{{{other, instanceB}, 0}}));
    // Every entry must be covered: 1 is within the stored 4, but the unknown key at 1 makes the
    // whole answer false.
    EXPECT_FALSE(log.contains(WmTranState{{{peer, instanceA}, 1}, {{other, instanceB}, 1}}));
}

TEST_F(RuntimeLogTest, TransactionsAfterAState)
{
    const WmUuid peer2 = WmUuid::createUuid();
    log.saveTransaction(tran(runtimeData(peer, instanceA, 2)));
    log.saveTransaction(tran(runtimeData(peer2, instanceB, 1)));
    log.saveTransaction(tran(runtimeData(peer2, instanceA, 0))); // version 0: nothing to hand out

    QList<WmTransaction<ApiRuntimeData>> all;
    EXPECT_EQ(log.getTransactionsAfter({}, all), ErrorCode::ok);
    // An empty state counts as 0 for every key, and only versions above that are handed out, so
    // two of the three saved entries come back.
    ASSERT_EQ(all.size(), 2);
    // The peer ids are random, so the test compares the two keys instead of expecting a certain
    // peer first.
    EXPECT_LT(WmTranStateKey(all[0].params.peer.id, all[0].params.peer.instanceId),
        WmTranStateKey(all[1].params.peer.id, all[1].params.peer.instanceId)) << "key order";
    for (const auto& t: all)
    {
        EXPECT_EQ(t.command, ApiCommand::runtimeInfoChanged);
        EXPECT_TRUE(t.persistentInfo.isNull());
        EXPECT_FALSE(t.isLocal);
    }

    QList<WmTransaction<ApiRuntimeData>> none;
    EXPECT_EQ(log.getTransactionsAfter(log.getTransactionsState(), none), ErrorCode::ok);
    EXPECT_TRUE(none.isEmpty());

    QList<WmTransaction<ApiRuntimeData>> behind;
    // The first key is at 1 against a stored 2, so it is handed out; the second is level at 1. The
    // third is not in the state at all, but its version 0 is not above the assumed 0.
    log.getTransactionsAfter(WmTranState{{{peer, instanceA}, 1}, {{peer2, instanceB}, 1}}, behind);
    ASSERT_EQ(behind.size(), 1);
    EXPECT_EQ(behind[0].params.peer.id, peer);
}

TEST_F(RuntimeLogTest, ClearOldRuntimeDataKeepsTheCurrentInstance)
{
    const ApiRuntimeData b = runtimeData(peer, instanceB, 9);
    log.saveTransaction(tran(runtimeData(peer, instanceA, 1)));
    log.saveTransaction(tran(b));

    log.clearOldRuntimeData({peer, instanceB});
    EXPECT_EQ(log.getTransactionsState(), (WmTranState{{{peer, instanceB}, 9}}));
    // The single update carries the surviving instance's data, after the other instance was
    // removed. The two saves before it emitted nothing, or the size would be larger.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].params, b);
    EXPECT_EQ(updates[0].command, ApiCommand::runtimeInfoChanged);

    log.clearOldRuntimeData({peer, instanceB});
    EXPECT_EQ(updates.size(), 1u) << "nothing removed, nothing emitted";

    log.saveTransaction(tran(runtimeData(peer, instanceA, 1)));
    log.clearOldRuntimeData({peer, WmUuid::createUuid()});
    EXPECT_TRUE(log.getTransactionsState().empty()) << "an unknown instance removes every other";
    // Both stored instances went, so no data of the peer was left to announce and the count stays
    // at 1.
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(RuntimeLogTest, ClearRuntimeDataOfOnePeer)
{
    const WmUuid other = WmUuid::createUuid();
    log.saveTransaction(tran(runtimeData(peer, instanceA, 1)));
    log.saveTransaction(tran(runtimeData(peer, instanceB, 2)));
    log.saveTransaction(tran(runtimeData(other, instanceA, 3)));

    // Without an instance id the call drops both instances of the peer, while the other peer keeps
    // its entry although it shares instanceA.
    log.clearRuntimeData(peer);
    EXPECT_EQ(log.getTransactionsState(), (WmTranState{{{other, instanceA}, 3}}));
    QList<WmTransaction<ApiRuntimeData>> after;
    log.getTransactionsAfter({}, after);
    ASSERT_EQ(after.size(), 1) << "data and state stay in step";

    log.clearRuntimeData();
    EXPECT_TRUE(log.getTransactionsState().empty());
}

TEST_F(RuntimeLogTest, PastTheCapANewPeerInstanceIsRefusedAndTheKnownOnesStay)
{
    log.saveTransaction(tran(runtimeData(peer, instanceA, 1)));
    // Starts at 1 because the save above took the first place; the loop then fills the log to
    // exactly kMaxPeerInstances.
    for (int i = 1; i < WmRuntimeTransactionLog::kMaxPeerInstances; ++i)
        ASSERT_EQ(ErrorCode::ok, log.saveTransaction(tran(runtimeData(WmUuid::createUuid(), instanceA, 1))));
    struct Case
    {
        const char* name;
        ApiRuntimeData data;
        bool stored;
    };
    // The log is full throughout. Replacing a known key needs no new place, and this process's own
    // entry is let in as one more than the cap.
    const Case cases[] = {
        {"a new peer", runtimeData(WmUuid::createUuid(), instanceA, 1), false},
        {"another instance of a known peer", runtimeData(peer, instanceB, 1), false},
        {"a known instance, newer", runtimeData(peer, instanceA, 2), true},
        {"this process's own", runtimeData(WmCommonModule::instance()->moduleGUID(), instanceA, 1), true},
    };
    for (const Case& c: cases)
    {
        EXPECT_EQ(c.stored ? ErrorCode::ok : ErrorCode::failure, log.saveTransaction(tran(c.data))) << c.name;
        // A stored version counts as contained because it is equal; a refused key stays unknown,
        // and its version 1 is above 0.
        EXPECT_EQ(c.stored, log.contains(tran(c.data))) << c.name;
    }
    // The runtime-information manager's changes pass the same cap.
    const ApiRuntimeData viaManager = runtimeData(WmUuid::createUuid(), instanceA, 1);
    // The slot is called directly, and the refusal is visible only through contains.
    log.at_runtimeInfoChanged(WmPeerRuntimeInfo(viaManager));
    EXPECT_FALSE(log.contains(tran(viaManager)));

    log.clearRuntimeData(WmCommonModule::instance()->moduleGUID()); // it went past the cap
    // Removing the own entry leaves the log exactly full, so this second removal is what frees a
    // place for the save below.
    log.clearRuntimeData(peer);
    EXPECT_EQ(ErrorCode::ok, log.saveTransaction(tran(runtimeData(peer, instanceB, 1)))) << "room again";
}

TEST(RuntimeLogManager, FollowsTheRuntimeInformationManager)
{
    // The test never connects the two objects, so the log has to find the manager by itself; the
    // manager is created first.
    WmRuntimeInfoManager manager;
    WmRuntimeTransactionLog log;
    const WmUuid peer = WmUuid::createUuid();
    const WmUuid instance = WmUuid::createUuid();

    manager.updateItem(WmPeerRuntimeInfo(runtimeData(peer, instance, 4)));
    EXPECT_EQ(log.getTransactionsState(), (WmTranState{{{peer, instance}, 4}}));
    manager.updateItem(WmPeerRuntimeInfo(runtimeData(peer, instance, 2)));
    EXPECT_EQ(log.getTransactionsState(), (WmTranState{{{peer, instance}, 2}})) << "the manager's change always stores";
}
