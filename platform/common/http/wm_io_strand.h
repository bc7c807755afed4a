// WmIoStrand: a serialised lane on the network I/O threads. Functions posted to one
// strand, and the completions of the sockets and timers bound to it, never run
// concurrently and run in the order they were queued. Shared ownership: queued work
// keeps the strand alive. Any thread may post or start and cancel timers.
#pragma once

#include <QtCore/QtGlobal>

#include <functional>
#include <memory>

class WmIoStrand: public std::enable_shared_from_this<WmIoStrand>
{
public:
    static std::shared_ptr<WmIoStrand> create();
    ~WmIoStrand();

    void post(std::function<void()> function);
    // Runs at once when the caller already runs in this strand, else posts.
    void dispatch(std::function<void()> function);
    bool runningInThisThread() const;

    // One-shot timer whose function runs in the strand after delayMs. Returns its id
    // (never 0). After cancelTimer returns, the function does not start any more; one
    // that is already running finishes.
    quint64 startTimer(int delayMs, std::function<void()> function);
    void cancelTimer(quint64 id);
    void cancelAllTimers();

    struct Private;
    Private* d_func() const { return d.get(); }

private:
    WmIoStrand();
    std::unique_ptr<Private> d;
};
