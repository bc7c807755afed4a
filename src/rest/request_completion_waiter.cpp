/*
 * Sleeps until the caller's flag, read under the mutex, turns true.
 */
#include "request_completion_waiter.h"

namespace ec2 {

void RequestCompletionWaiter::wait(const bool* finished)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [finished]() { return *finished; });
}

} // namespace ec2
