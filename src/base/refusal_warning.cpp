/*
 * Counts refusals and folds those that come within one interval into the next line written.
 */
#include "refusal_warning.h"

#include "common/log/wm_log.h"

#include <utility>

namespace ec2 {

WmRefusalWarning::WmRefusalWarning(QString reason, int channel, int intervalMs):
    m_reason(std::move(reason)),
    m_channel(channel),
    m_intervalMs(intervalMs)
{
}

void WmRefusalWarning::refused(const WmUuid& id)
{
    ++m_refusals;
    ++m_unwritten;
    // The timer is invalid until the first line, so the first refusal writes at once. With 1000
    // ms, refusals at 0, 300, 700 and 1200 ms give two lines, counting 1 and 3.
    if (m_lastLine.isValid() && m_lastLine.elapsed() < m_intervalMs)
        return;
    m_lastLine.restart();
    WM_LOG(m_channel, WmLog::Warning, QStringLiteral("%1: refused %2 (%3 refused since the last line)")
        .arg(m_reason, id.toString()).arg(m_unwritten));
    m_unwritten = 0;
}

} // namespace ec2
