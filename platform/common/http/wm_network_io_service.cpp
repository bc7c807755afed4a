#include "wm_network_io_service.h"

#include "detail/asio_context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Enough for parallel transfers; handlers are short, so a few threads serve many sockets.
constexpr int kThreadCount = 4;

} // namespace

struct WmNetworkIoService::Private
{
    boost::asio::io_context io{kThreadCount};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    std::vector<std::thread::id> threadIds;
};

WmNetworkIoService::WmNetworkIoService(): d(new Private)
{
    for (int i = 0; i < kThreadCount; ++i)
        d->threads.emplace_back([io = &d->io]() { io->run(); });
    for (const std::thread& thread: d->threads)
        d->threadIds.push_back(thread.get_id());
}

WmNetworkIoService::~WmNetworkIoService()
{
    d->work.reset();
    d->io.stop();
    for (std::thread& thread: d->threads)
        thread.join();
}

WmNetworkIoService* WmNetworkIoService::instance()
{
    static WmNetworkIoService service;
    return &service;
}

int WmNetworkIoService::threadCount() const
{
    return int(d->threads.size());
}

bool WmNetworkIoService::isNetworkThread() const
{
    const auto self = std::this_thread::get_id();
    return std::find(d->threadIds.begin(), d->threadIds.end(), self) != d->threadIds.end();
}

void WmNetworkIoService::post(std::function<void()> function)
{
    boost::asio::post(d->io, std::move(function));
}

struct WmNetworkIoServiceAccess
{
    static boost::asio::io_context& io() { return WmNetworkIoService::instance()->d->io; }
};

namespace wm_net_detail {

boost::asio::io_context& ioContext()
{
    return WmNetworkIoServiceAccess::io();
}

} // namespace wm_net_detail
