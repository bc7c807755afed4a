#include "wm_network_io_service.h"

#include "detail/asio_context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// One thread per core this process may run on, at least a few: handlers are short, so
// a thread serves many sockets, and a core of its own keeps a busy one from waiting on
// the others.
int threadCountForThisMachine()
{
    constexpr int kMinThreads = 4;
    constexpr int kMaxThreads = 16;
    int cores = int(std::thread::hardware_concurrency());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        cores = CPU_COUNT(&allowed);
    return std::clamp(cores, kMinThreads, kMaxThreads);
}

} // namespace

// One Asio context per thread: a socket's readiness, its completion handlers and its
// strand's work all run on the thread whose poller saw it, without a wake-up of another
// thread per event. Strands (and the sockets and timers bound to them) are spread over
// the lanes in turn.
struct WmNetworkIoService::Private
{
    // A context whose services shut down apart from its destruction: a lane's queued
    // work may hold sockets of another lane, so every lane shuts down before any goes.
    class Context: public boost::asio::io_context
    {
    public:
        // Other threads post to it: locking stays on.
        Context(): boost::asio::io_context(1) {}
        void shutDown() { shutdown(); }
    };

    struct Lane
    {
        Context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        // Its timer service opens the context's poller now: the descriptors each lane
        // needs are taken at start, not by the first socket that lands on it under load.
        boost::asio::steady_timer poller{io};
        std::thread thread;
    };

    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<std::thread::id> threadIds;
    std::atomic<unsigned> nextLane{0};

    boost::asio::io_context& nextContext()
    {
        return lanes[nextLane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]->io;
    }
};

WmNetworkIoService::WmNetworkIoService(): d(new Private)
{
    const int count = threadCountForThisMachine();
    for (int i = 0; i < count; ++i)
        d->lanes.push_back(std::make_unique<Private::Lane>());
    for (const auto& lane: d->lanes)
        lane->thread = std::thread([io = &lane->io]() { io->run(); });
    for (const auto& lane: d->lanes)
        d->threadIds.push_back(lane->thread.get_id());
}

WmNetworkIoService::~WmNetworkIoService()
{
    for (const auto& lane: d->lanes)
    {
        lane->work.reset();
        lane->io.stop();
    }
    for (const auto& lane: d->lanes)
        lane->thread.join();
    for (const auto& lane: d->lanes)
        lane->io.shutDown();
}

WmNetworkIoService* WmNetworkIoService::instance()
{
    static WmNetworkIoService service;
    return &service;
}

int WmNetworkIoService::threadCount() const
{
    return int(d->lanes.size());
}

bool WmNetworkIoService::isNetworkThread() const
{
    const auto self = std::this_thread::get_id();
    return std::find(d->threadIds.begin(), d->threadIds.end(), self) != d->threadIds.end();
}

void WmNetworkIoService::post(std::function<void()> function)
{
    boost::asio::post(d->nextContext(), std::move(function));
}

struct WmNetworkIoServiceAccess
{
    static boost::asio::io_context& nextContext() { return WmNetworkIoService::instance()->d->nextContext(); }
};

namespace wm_net_detail {

boost::asio::io_context& nextIoContext()
{
    return WmNetworkIoServiceAccess::nextContext();
}

boost::asio::io_context& ioContextOf(Strand& strand)
{
    return strand.get_inner_executor().context();
}

} // namespace wm_net_detail
