#include "memory_guard.h"

#include "child_process.h"

#include <QtCore/QList>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace bench {

namespace {

long long residentKb(pid_t pid)
{
    return processStatus(pid, "VmRSS").trimmed().split(' ').value(0).toLongLong();
}

} // namespace

MemoryGuard::MemoryGuard(long long capMb): m_capKb(capMb * 1024)
{
    m_thread = std::thread([this]() { run(); });
}

MemoryGuard::~MemoryGuard()
{
    m_stop = true;
    m_thread.join();
}

void MemoryGuard::watch(pid_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watched.push_back(pid);
}

void MemoryGuard::forget(pid_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), pid), m_watched.end());
}

void MemoryGuard::run()
{
    while (!m_stop)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> lock(m_mutex);
        long long totalKb = residentKb(::getpid());
        for (const pid_t pid: m_watched)
            totalKb += residentKb(pid);
        m_peakKb = std::max(m_peakKb.load(), totalKb);
        if (totalKb <= m_capKb)
            continue;
        std::printf("memory cap reached: %lld MB held by this program and its children (cap %lld MB); "
            "stopped\n", totalKb / 1024, m_capKb / 1024);
        for (const pid_t pid: m_watched)
            std::printf("  pid %d held %lld MB\n", int(pid), residentKb(pid) / 1024);
        std::fflush(stdout);
        for (const pid_t pid: m_watched)
            ::kill(pid, SIGKILL);
        std::_Exit(3);
    }
}

} // namespace bench
