// Local updates are flushed to disk apart from their commit, over a real database: the next
// batch commits while one is being flushed, and nothing of a batch is answered or sent
// before its flush; the leader goes on committing queued batches while every other
// committer waits for a flush; a failed flush stops the server before anything of the
// batch that waited for it is answered or sent.
#include "query_processor_fixture.h"

#include "support/test_gate.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace ec2;
using test::Completion;
using test::HeldUpdates;
using test::QueryProcessorTest;

namespace {

class DurableUpdateTest: public QueryProcessorTest
{
protected:
    void saveCamera(int n, const Completion& completion)
    {
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, test::numberedCamera(n));
        processor.processUpdateAsync(tran, handler(completion), ServerQueryProcessor::HandlerThread::committer);
    }

    // Camera n as another connection sees it: committed, whether flushed or not.
    bool isCommitted(int n)
    {
        WmDbReadConnections::Lease lease(&manager->readConnections());
        QSqlQuery query(lease.connection()->database);
        return query.exec(QStringLiteral("SELECT count(*) FROM vms_resource WHERE guid = ")
                   + guidToSqlString(test::numberedCamera(n).id))
            && query.next() && query.value(0).toInt() == 1;
    }

    // One update a batch for the test's life.
    struct OneUpdateABatch
    {
        OneUpdateABatch(): saved(ServerQueryProcessor::batcher().limits())
        {
            WmUpdateBatcher::Limits limits = saved;
            limits.maxMembers = 1;
            ServerQueryProcessor::batcher().setLimits(limits);
        }
        ~OneUpdateABatch() { ServerQueryProcessor::batcher().setLimits(saved); }
        const WmUpdateBatcher::Limits saved;
    };

    bool waitCommitted(int n)
    {
        for (int i = 0; i < 3000; ++i)
        {
            if (isCommitted(n))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

} // namespace

TEST_F(DurableUpdateTest, TheNextBatchCommitsWhileOneIsFlushedAndNeitherIsAnsweredOrSentBefore)
{
    test::Gate gate;
    std::atomic<int> flushes{0};
    holdFirstFlush(&gate, &flushes);

    Completion first;
    Completion second;
    saveCamera(1, first);
    ASSERT_TRUE(gate.waitEntered(1));
    // The update mutex is free while the first batch is flushed: the second commits.
    saveCamera(2, second);
    ASSERT_TRUE(waitCommitted(2));
    EXPECT_EQ(first.calls(), 0);
    EXPECT_EQ(second.calls(), 0);
    EXPECT_TRUE(bus->sent().empty()) << "nothing sent before it is on disk";

    gate.release();
    EXPECT_EQ(first.code(), ErrorCode::ok);
    EXPECT_EQ(second.code(), ErrorCode::ok);
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].params<ApiCameraData>().id, test::numberedCamera(1).id);
    EXPECT_EQ(sent[1].params<ApiCameraData>().id, test::numberedCamera(2).id);
    EXPECT_LT(sent[0].envelope.persistentInfo.sequence, sent[1].envelope.persistentInfo.sequence)
        << "sent in log order";
    EXPECT_EQ(flushes.load(), 2);
}

TEST_F(DurableUpdateTest, TheLeaderCommitsEveryQueuedBatchWhileTheOtherCommittersWaitForAFlush)
{
    const OneUpdateABatch oneUpdateABatch;
    test::Gate gate;
    std::atomic<int> flushes{0};
    holdFirstFlush(&gate, &flushes);

    Completion first;
    saveCamera(0, first);
    ASSERT_TRUE(gate.waitEntered(1));
    // More batches than there are other committers to wait for their flushes.
    constexpr int kQueued = 6;
    std::vector<Completion> queued;
    {
        const HeldUpdates held;
        for (int n = 1; n <= kQueued; ++n)
        {
            queued.emplace_back();
            saveCamera(n, queued.back());
        }
        EXPECT_TRUE(waitQueued(kQueued));
    }
    // No assertion returns while the flush is held: a committer still waits in the gate.
    int committed = 0;
    while (committed < kQueued && waitCommitted(committed + 1))
        ++committed;
    EXPECT_EQ(committed, kQueued) << "the batches after the first " << committed << " waited for a committer";
    EXPECT_EQ(first.calls(), 0);
    for (const Completion& completion: queued)
        EXPECT_EQ(completion.calls(), 0);
    EXPECT_TRUE(bus->sent().empty()) << "nothing sent before it is on disk";

    gate.release();
    EXPECT_EQ(first.code(), ErrorCode::ok);
    for (const Completion& completion: queued)
        EXPECT_EQ(completion.code(), ErrorCode::ok);
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), size_t(kQueued + 1));
    for (int n = 0; n <= kQueued; ++n)
    {
        EXPECT_EQ(sent[n].params<ApiCameraData>().id, test::numberedCamera(n).id);
        EXPECT_EQ(sent[n].envelope.persistentInfo.sequence, n + 1) << "sent in log order";
    }
}

TEST_F(DurableUpdateTest, AFailedFlushStopsTheServerBeforeAnythingOfItsBatchIsAnsweredOrSent)
{
    WmWalSync& sync = manager->walSync();
    struct Seen
    {
        int stops = 0;
        int answeredBefore = -1;
        size_t sentBefore = 0;
    };
    auto seen = std::make_shared<Seen>();
    Completion failed;
    sync.setSyncFunction([](int) { return false; });
    // In a server this stops the process; here it records what had left by then.
    sync.setFailureAction(
        [this, seen, failed](const QString&)
        {
            ++seen->stops;
            seen->answeredBefore = failed.calls();
            seen->sentBefore = bus->sent().size();
        });

    saveCamera(1, failed);
    EXPECT_EQ(failed.code(), ErrorCode::dbError) << "not answered as kept";
    EXPECT_EQ(seen->stops, 1);
    EXPECT_EQ(seen->answeredBefore, 0);
    EXPECT_EQ(seen->sentBefore, 0u);

    // Nothing is kept from then on either: the flush is never tried again.
    Completion later;
    saveCamera(2, later);
    EXPECT_EQ(later.code(), ErrorCode::dbError);
    EXPECT_TRUE(bus->sent().empty());
    EXPECT_EQ(seen->stops, 1);
}
