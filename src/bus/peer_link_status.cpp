/*
 * Counts the failed attempts for one peer URL since the last connection and logs each, choosing
 * the level by whether its kind differs from the one last warned about. linkUp() clears the count,
 * the failure and the warned kind together, so the next failure warns again.
 */
#include "peer_link_status.h"

#include "common/log/wm_log.h"
#include "common/log/wm_url_helper.h"

namespace ec2 {

QString WmPeerLinkStatus::peerText(const WmUuid& peerId) const
{
    const QString url = WmUrlHelper::toLogString(m_url);
    return peerId.isNull() ? url : QStringLiteral("%1 (%2)").arg(url, peerId.toString());
}

void WmPeerLinkStatus::attemptFailed(const WmPeerLinkFailure& failure, const WmUuid& peerId)
{
    if (!failure.isFailure())
        return;
    ++m_failedAttempts;
    m_lastFailure = failure;
    // Only the last warned kind is remembered, so two kinds that alternate warn every time.
    const bool news = failure.kind != m_warnedKind;
    const int level = news ? WmLog::Warning : WmLog::Debug;
    if (news)
        m_warnedKind = failure.kind;
    WM_LOG(WmLog::MainChannel, level, QStringLiteral("Cannot connect to peer %1: %2%3")
        .arg(peerText(peerId), describe(failure),
            news ? QStringLiteral("; retrying (repeats are logged at debug level)") : QStringLiteral(" (attempt %1)").arg(m_failedAttempts)));
}

void WmPeerLinkStatus::linkUp(const WmUuid& peerId)
{
    // With no failures before it, a connection is not logged.
    if (m_failedAttempts > 0)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("Connected to peer %1 after %2 failed attempts")
            .arg(peerText(peerId)).arg(m_failedAttempts));
    }
    m_failedAttempts = 0;
    m_lastFailure = WmPeerLinkFailure();
    m_warnedKind = WmPeerLinkFailure::Kind::none;
}

} // namespace ec2
