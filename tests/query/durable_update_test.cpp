// Local updates are written ahead to the commit journal, over a real database: nothing of a
// batch is seen by a reader, answered or sent before its flush; the updates queued during
// one flush share the next; a failed flush stops the server before anything of the batch
// that waited for it is seen, answered or sent.
#include "query_processor_fixture.h"

#include "support/test_gate.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace ec2;
using test::Completion;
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

    // Camera n as another connection sees it.
    bool isCommitted(int n)
    {
        WmDbReadConnections::Lease lease(&manager->readConnections());
        QSqlQuery query(lease.connection()->database);
        return query.exec(QStringLiteral("SELECT count(*) FROM vms_resource WHERE guid = ")
                   + guidToSqlString(test::numberedCamera(n).id))
            && query.next() && query.value(0).toInt() == 1;
    }
};

} // namespace

TEST_F(DurableUpdateTest, NothingOfABatchIsSeenAnsweredOrSentBeforeItIsOnDisk)
{
    test::Gate gate;
    std::atomic<int> flushes{0};
    holdFirstJournalFlush(&gate, &flushes);

    Completion first;
    Completion second;
    saveCamera(1, first);
    ASSERT_TRUE(gate.waitEntered(1));
    // Queued behind the batch whose flush is held.
    saveCamera(2, second);
    EXPECT_FALSE(isCommitted(1)) << "a reader saw a change that is not on disk";
    EXPECT_EQ(first.calls(), 0);
    EXPECT_EQ(second.calls(), 0);
    EXPECT_TRUE(bus->sent().empty()) << "nothing sent before it is on disk";

    gate.release();
    EXPECT_EQ(first.code(), ErrorCode::ok);
    EXPECT_EQ(second.code(), ErrorCode::ok);
    // Read your writes: once answered, a reader sees it.
    EXPECT_TRUE(isCommitted(1));
    EXPECT_TRUE(isCommitted(2));
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].params<ApiCameraData>().id, test::numberedCamera(1).id);
    EXPECT_EQ(sent[1].params<ApiCameraData>().id, test::numberedCamera(2).id);
    EXPECT_LT(sent[0].envelope.persistentInfo.sequence, sent[1].envelope.persistentInfo.sequence)
        << "sent in log order";
    EXPECT_EQ(flushes.load(), 2);
}

TEST_F(DurableUpdateTest, UpdatesQueuedDuringAFlushShareTheNextOne)
{
    test::Gate gate;
    std::atomic<int> flushes{0};
    holdFirstJournalFlush(&gate, &flushes);

    Completion first;
    saveCamera(0, first);
    ASSERT_TRUE(gate.waitEntered(1));
    // The first batch holds the update mutex through its flush: these wait for the next batch.
    constexpr int kQueued = 6;
    std::vector<Completion> queued;
    for (int n = 1; n <= kQueued; ++n)
    {
        queued.emplace_back();
        saveCamera(n, queued.back());
    }
    ASSERT_TRUE(waitQueued(kQueued));
    gate.release();
    EXPECT_EQ(first.code(), ErrorCode::ok);
    for (const Completion& completion: queued)
        EXPECT_EQ(completion.code(), ErrorCode::ok);
    EXPECT_EQ(flushes.load(), 2) << "one flush for every update that waited for the first";
    const auto sent = bus->sent();
    ASSERT_EQ(sent.size(), size_t(kQueued + 1));
    for (int n = 0; n <= kQueued; ++n)
    {
        EXPECT_EQ(sent[n].params<ApiCameraData>().id, test::numberedCamera(n).id);
        EXPECT_EQ(sent[n].envelope.persistentInfo.sequence, n + 1) << "sent in log order";
    }
}

TEST_F(DurableUpdateTest, AFailedFlushStopsTheServerBeforeAnythingOfItsBatchIsSeenAnsweredOrSent)
{
    WmCommitJournal& journal = manager->journal();
    struct Seen
    {
        int stops = 0;
        int answeredBefore = -1;
        size_t sentBefore = 0;
        bool committedBefore = true;
        QString path;
    };
    auto seen = std::make_shared<Seen>();
    Completion failed;
    std::atomic<int> flushes{0};
    journal.setSyncFunction([&flushes](int) { flushes.fetch_add(1); return false; });
    // In a server this stops the process; here it records what had left by then.
    journal.setFailureAction(
        [this, seen, failed](const QString& path, const QString&)
        {
            ++seen->stops;
            seen->path = path;
            seen->answeredBefore = failed.calls();
            seen->sentBefore = bus->sent().size();
            seen->committedBefore = isCommitted(1);
        });

    saveCamera(1, failed);
    EXPECT_EQ(failed.code(), ErrorCode::dbError) << "not answered as kept";
    EXPECT_EQ(seen->stops, 1);
    EXPECT_TRUE(seen->path.contains(QStringLiteral("ecs.sqlite-commits"))) << seen->path.toStdString();
    EXPECT_EQ(seen->answeredBefore, 0);
    EXPECT_EQ(seen->sentBefore, 0u);
    EXPECT_FALSE(seen->committedBefore);
    EXPECT_FALSE(isCommitted(1));

    // Nothing is kept from then on either: the flush is never tried again.
    Completion later;
    saveCamera(2, later);
    EXPECT_EQ(later.code(), ErrorCode::dbError);
    EXPECT_FALSE(isCommitted(2));
    EXPECT_TRUE(bus->sent().empty());
    EXPECT_EQ(seen->stops, 1);
    EXPECT_EQ(flushes.load(), 1);
}
