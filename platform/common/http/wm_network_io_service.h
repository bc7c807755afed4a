// WmNetworkIoService: the process-wide network I/O threads of the common library. All
// asynchronous socket, timer and HTTP client completions run here. Created on first use
// with one thread per core the process may run on (4 to 16), each with an event loop of
// its own; a strand, and the sockets and timers bound to it, stay on the thread it was
// given when created (strands are dealt out in turn). Lives until the process exits (its
// threads are joined at exit). Any thread may use it.
//
// Completion handlers run on these threads and must not block for long: a handler that
// waits holds up every other socket of its thread, and one that waits for another
// network completion can wait for itself.
#pragma once

#include <functional>
#include <memory>

class WmNetworkIoService
{
public:
    static WmNetworkIoService* instance();

    int threadCount() const;
    // True when the calling thread is one of the service's threads.
    bool isNetworkThread() const;
    // Runs the function once on one of the threads.
    void post(std::function<void()> function);

    ~WmNetworkIoService();

private:
    friend struct WmNetworkIoServiceAccess;
    WmNetworkIoService();
    struct Private;
    std::unique_ptr<Private> d;
};
