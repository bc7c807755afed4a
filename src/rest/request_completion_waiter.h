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

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace ec2 {

// The completion of one request alone, for a request thread that waits for nothing else:
// the completion wakes this one waiter, not every request of the handler. Co-owned by the
// request thread and its completion; a second completion is ignored. Any thread.
template<class Result>
class SingleRequestCompletion
{
public:
    // Stores the result and wakes the waiter; false, and nothing stored, when it had
    // finished already.
    bool complete(Result result)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_finished)
                return false;
            m_result = std::move(result);
            m_finished = true;
        }
        m_cond.notify_one();
        return true;
    }

    // Blocks without a time limit until completed; the result is the caller's then.
    Result& wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this]() { return m_finished; });
        return m_result;
    }

    // Whether it completed by the deadline.
    template<class TimePoint>
    bool waitUntil(const TimePoint& deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_until(lock, deadline, [this]() { return m_finished; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_finished = false;
    Result m_result{};
};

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
