/*
 * Keeps one closed state under a mutex, either final or with a deadline on the steady clock. No
 * timer runs: isOpen, reason and closeFor first call reopenIfDue, which ends a closing whose
 * deadline has passed.
 */
#include "change_gate.h"

#include "common/log/wm_log.h"

namespace ec2 {

void WmChangeGate::close(const QString& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed && m_forGood)
        return;
    m_closed = true;
    m_forGood = true;
    m_reason = reason;
}

void WmChangeGate::closeFor(const QString& reason, std::chrono::milliseconds bound, const QString& reopenNote)
{
    // Called before locking, since it takes the same non-recursive mutex. Without it an expired
    // closing would still count as closed and the new one would be ignored.
    reopenIfDue();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return;
    m_closed = true;
    m_forGood = false;
    m_reopenAt = Clock::now() + bound;
    m_reason = reason;
    m_reopenNote = reopenNote;
}

bool WmChangeGate::reopenIfDue()
{
    QString note;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With a bound of 5000 ms the gate is still closed at 4999 ms and opens at the first look
        // from 5000 ms on.
        if (!m_closed || m_forGood || Clock::now() < m_reopenAt)
            return false;
        m_closed = false;
        m_reason.clear();
        std::swap(note, m_reopenNote);
    }
    WM_LOG(WmLog::MainChannel, WmLog::Warning,
        QStringLiteral("Changes are taken again: %1; the changes made here from now on are kept when this server "
            "takes the restored data").arg(note));
    return true;
}

bool WmChangeGate::isOpen()
{
    reopenIfDue();
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_closed;
}

QString WmChangeGate::reason()
{
    reopenIfDue();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed ? m_reason : QString();
}

} // namespace ec2
