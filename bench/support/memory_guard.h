// MemoryGuard: keeps a benchmark within the memory it may take on a shared machine. A
// thread of its own adds up, ten times a second, the resident memory of this process and
// of the children it is told of (the server, helper processes); past the cap it says so,
// kills those children and ends this process. A benchmark that floods a server can then
// show that the server grows without taking the machine with it.
//
// Ownership: the benchmark owns one for its run. Threading: watch() and forget() from any
// thread; the check runs on the guard's own thread.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace bench {

class MemoryGuard
{
public:
    explicit MemoryGuard(long long capMb);
    ~MemoryGuard();

    MemoryGuard(const MemoryGuard&) = delete;
    MemoryGuard& operator=(const MemoryGuard&) = delete;

    void watch(pid_t pid);
    void forget(pid_t pid);
    // The most the watched processes and this one held together so far, in MB.
    long long peakMb() const { return m_peakKb / 1024; }

private:
    void run();

    const long long m_capKb;
    mutable std::mutex m_mutex;
    std::vector<pid_t> m_watched;
    std::atomic<long long> m_peakKb{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace bench
