// bench::Waiter: waits for one completion at a time, as a REST handler's request thread
// waits for its update. The waiting thread owns it; done() may come from any thread.
#pragma once

#include "common/api/ec2_error_code.h"

#include <condition_variable>
#include <mutex>

namespace bench {

class Waiter
{
public:
    void done(ec2::ErrorCode errorCode)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errorCode = errorCode;
            m_done = true;
        }
        m_cond.notify_one();
    }

    // The code of the completion that came, once it came; ready for the next one.
    ec2::ErrorCode wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_done; });
        m_done = false;
        return m_errorCode;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    ec2::ErrorCode m_errorCode = ec2::ErrorCode::ok;
};

} // namespace bench
