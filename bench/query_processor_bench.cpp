// Local saveCamera updates through the server query processor from 1, 4 and 16 threads,
// against the bare database apply of the same change in the same run, both on a file
// database with the default durability (write-ahead log, default synchronous level) in a
// temporary directory.
// Processor: processUpdateAsync under the update mutex (stamp, encode, gate, log test,
// base row, camera row, log row, commit, bus send) in the batcher's committing thread,
// each caller waiting for its completion, posted on the thread pool (the default; the
// REST update handler takes its completion in the committing thread instead).
// Floor: the same change in a database transaction of its own, in the calling thread:
// stamp, encode, executeTransactionNoLock, commit; no mutex, no bus, no pool.
// Compare items_per_second (wall clock: commits wait on the disk).
#include "support/bench_database.h"
#include "support/bench_waiter.h"

#include "base/ec2_thread_pool.h"
#include "query/server_query_processor.h"
#include "transaction/transaction.h"
#include "bus/transaction_message_bus_base.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace ec2;

namespace {

// A bus without peers that still takes every send's bytes, as a connected bus does.
class BenchBus: public WmTransactionMessageBusBase
{
public:
    QSet<WmUuid> aliveClientPeers() const override { return {}; }
    std::atomic<qint64> bytes{0};

protected:
    void sendTransactionImpl(const WmBusTransaction& tran, const QSet<WmUuid>&) override
    {
        bytes += tran.ubjson().size();
    }
};

// One server: database, log, serializer, pool, bus and processor.
struct Server
{
    bench::BenchDatabase database;
    Ec2ThreadPool pool;
    BenchBus bus;
    ServerQueryProcessor processor;
    std::atomic<int> next{0};
};

std::unique_ptr<Server> s_server;

void BM_ProcessorSaveCamera(benchmark::State& state)
{
    if (state.thread_index() == 0)
        s_server = std::make_unique<Server>();
    bench::Waiter waiter;
    for (auto _: state)
    {
        if (!s_server->database.isOpen())
        {
            state.SkipWithError("database did not open");
            break;
        }
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera,
            bench::makeCamera(++s_server->next, s_server->database.serverId()));
        s_server->processor.processUpdateAsync(tran, [&waiter](ErrorCode errorCode) { waiter.done(errorCode); });
        if (waiter.wait() != ErrorCode::ok)
        {
            state.SkipWithError("update failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        s_server.reset();
}

void BM_DatabaseApplyFloor(benchmark::State& state)
{
    bench::BenchDatabase database;
    if (!database.isOpen())
    {
        state.SkipWithError("database did not open");
        return;
    }
    int n = 0;
    for (auto _: state)
    {
        if (!database.applySaveCamera(++n))
        {
            state.SkipWithError("change failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_DatabaseApplyFloor)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProcessorSaveCamera)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime()
    ->Threads(1)->Threads(4)->Threads(16);

BENCHMARK_MAIN();
