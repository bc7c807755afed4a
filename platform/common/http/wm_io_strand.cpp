/*
 * Runs functions one at a time on a strand of a shared io context, at once or after a delay.
 * Posted functions hold the object alive until they have run, whereas pending timers hold it
 * weakly and are cancelled by its destructor. The timer map, under its own mutex, decides whether
 * a timer that has expired may still call its function.
 */
#include "wm_io_strand.h"

#include "detail/asio_context.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <mutex>

struct WmIoStrand::Private
{
    wm_net_detail::Strand strand{wm_net_detail::nextIoContext().get_executor()};
    std::mutex timersMutex;
    std::map<quint64, std::unique_ptr<boost::asio::steady_timer>> timers;
    quint64 lastTimerId = 0;
};

WmIoStrand::WmIoStrand(): d(new Private) {}

WmIoStrand::~WmIoStrand()
{
    cancelAllTimers();
}

std::shared_ptr<WmIoStrand> WmIoStrand::create()
{
    return std::shared_ptr<WmIoStrand>(new WmIoStrand());
}

void WmIoStrand::post(std::function<void()> function)
{
    boost::asio::post(d->strand, [self = shared_from_this(), function = std::move(function)]() { function(); });
}

void WmIoStrand::dispatch(std::function<void()> function)
{
    // On the strand the function runs inside this call, ahead of work already queued; from
    // elsewhere it waits its turn.
    if (runningInThisThread())
    {
        function();
        return;
    }
    post(std::move(function));
}

bool WmIoStrand::runningInThisThread() const
{
    return d->strand.running_in_this_thread();
}

quint64 WmIoStrand::startTimer(int delayMs, std::function<void()> function)
{
    // Held until the timer is in the map: with a delay of 0 the handler could otherwise run first,
    // find no entry and drop the function.
    std::lock_guard<std::mutex> lock(d->timersMutex);
    const quint64 id = ++d->lastTimerId;
    auto timer = std::make_unique<boost::asio::steady_timer>(wm_net_detail::ioContextOf(d->strand));
    timer->expires_after(std::chrono::milliseconds(std::max(0, delayMs)));
    std::weak_ptr<WmIoStrand> weakSelf = shared_from_this();
    timer->async_wait(boost::asio::bind_executor(d->strand,
        [weakSelf, id, function = std::move(function)](const boost::system::error_code& error)
        {
            const auto self = weakSelf.lock();
            if (!self || error)
                return;
            {
                // A timer that was cancelled after it had fired is gone from the map.
                std::lock_guard<std::mutex> lock(self->d->timersMutex);
                if (self->d->timers.erase(id) == 0)
                    return;
            }
            // Called with the mutex released, so the function may itself start or cancel timers.
            function();
        }));
    d->timers.emplace(id, std::move(timer));
    return id;
}

void WmIoStrand::cancelTimer(quint64 id)
{
    std::lock_guard<std::mutex> lock(d->timersMutex);
    const auto it = d->timers.find(id);
    if (it == d->timers.end())
        return;
    // cancel() cannot recall a handler already queued as expired; erasing the entry is what stops
    // that one.
    it->second->cancel();
    d->timers.erase(it);
}

void WmIoStrand::cancelAllTimers()
{
    std::lock_guard<std::mutex> lock(d->timersMutex);
    for (auto& timer: d->timers)
        timer.second->cancel();
    d->timers.clear();
}

namespace wm_net_detail {

Strand& asioStrand(WmIoStrand* strand)
{
    return strand->d_func()->strand;
}

} // namespace wm_net_detail
