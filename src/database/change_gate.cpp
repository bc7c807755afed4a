#include "change_gate.h"

namespace ec2 {

void WmChangeGate::close(const QString& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return;
    m_closed = true;
    m_reason = reason;
}

bool WmChangeGate::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_closed;
}

QString WmChangeGate::reason() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reason;
}

} // namespace ec2
