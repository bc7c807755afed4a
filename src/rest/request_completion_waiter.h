// RequestCompletionWaiter: the one mutex and wait condition of a REST handler, shared by
// every request that the handler serves at a time. A request thread waits for its own
// finished flag; the completion, in a pool thread, stores the request's result and sets
// the flag under the mutex and wakes every waiter, each of which looks at its own flag
// again. A completion that runs before its request starts waiting is not lost, and a
// second completion of the same request is ignored.
//
// The finished flags belong to request states that the completion co-owns, so they stay
// valid whatever order the two sides run in. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ec2 {

class RequestCompletionWaiter
{
public:
    // Runs `store` and sets *finished under the mutex, then wakes every waiter. False, and
    // `store` not run, when the request had finished already.
    template<class Store>
    bool complete(bool* finished, Store&& store)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (*finished)
            return false;
        store();
        *finished = true;
        m_cond.notify_all();
        return true;
    }

    // Blocks without a time limit until *finished is set.
    void wait(const bool* finished);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

} // namespace ec2
