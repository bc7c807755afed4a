// WmNetworkIoService: the process-wide network I/O threads of the common library. All
// asynchronous socket, timer and HTTP client completions run here. Created on first use
// with a small fixed pool of threads; lives until the process exits (its threads are
// joined at exit). Any thread may use it.
//
// Completion handlers run on these threads and must not block for long: a handler that
// waits for another network completion can starve the pool.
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
