// How long the message bus takes to drop many alive peers at once: every peer routed
// through one neighbour that goes (the cascade), every peer timing out on one tick, and
// one death report per peer. Each should grow linearly with the number of peers.
#include "bus/transaction_message_bus.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace ec2 {

// The bus's private route table, for this program only.
struct WmTransactionMessageBusProbe
{
    WmTransactionMessageBus& bus;

    void addRoute(const WmUuid& peer, const WmUuid& via, int distance, qint64 ageMs)
    {
        bus.addAlivePeerInfo(ApiPeerData(peer, WmUuid::createUuid(), Wm::PeerType::server), via, distance);
        auto it = bus.m_alivePeers.find(peer);
        if (it != bus.m_alivePeers.end() && it->routes.contains(via))
            it->routes[via].lastRecvTime = bus.m_routeClock.elapsed() - ageMs;
    }
    void removeAlivePeer(const WmUuid& peer) { bus.removeAlivePeer(peer, false, false); }
    void expire() { bus.removePeersWithTimeout(bus.checkAlivePeerRouteTimeout()); }
    int alive() const { return bus.m_alivePeers.size(); }
};

} // namespace ec2

using namespace ec2;

namespace {

struct Table
{
    explicit Table(int peers, qint64 ageMs = 0):
        bus(std::make_unique<WmTransactionMessageBus>(Wm::PeerType::server)),
        probe{*bus}
    {
        probe.addRoute(neighbour, neighbour, 0, 0);
        for (int i = 1; i < peers; ++i) // the neighbour counts: a full table at most
        {
            ids.push_back(WmUuid::createUuid());
            probe.addRoute(ids.back(), neighbour, 1, ageMs);
        }
    }

    const WmUuid neighbour = WmUuid::createUuid();
    std::unique_ptr<WmTransactionMessageBus> bus;
    WmTransactionMessageBusProbe probe;
    std::vector<WmUuid> ids;
};

// Times the step alone: the table is made and destroyed outside the clock.
template<class Step>
void run(benchmark::State& state, qint64 ageMs, Step step)
{
    for (auto _: state)
    {
        state.PauseTiming();
        auto table = std::make_unique<Table>(int(state.range(0)), ageMs);
        state.ResumeTiming();
        step(*table);
        benchmark::DoNotOptimize(table->probe.alive());
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

void neighbourGoes(benchmark::State& state)
{
    run(state, 0, [](Table& table) { table.probe.removeAlivePeer(table.neighbour); });
}

void everyPeerTimesOut(benchmark::State& state)
{
    run(state, WmTransactionMessageBus::kRouteTimeoutMs + 1000, [](Table& table) { table.probe.expire(); });
}

void oneDeathReportPerPeer(benchmark::State& state)
{
    run(state, 0, [](Table& table)
        {
            for (const WmUuid& id: table.ids)
                table.probe.removeAlivePeer(id);
        });
}

} // namespace

BENCHMARK(neighbourGoes)->RangeMultiplier(2)->Range(2500, 20000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(everyPeerTimesOut)->RangeMultiplier(2)->Range(2500, 20000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(oneDeathReportPerPeer)->RangeMultiplier(2)->Range(2500, 20000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
