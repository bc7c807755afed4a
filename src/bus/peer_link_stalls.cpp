/*
 * Keeps one item per peer whose links ended by stalling or not reading, and logs those endings.
 * linkEnded() creates or updates the item and stops its recovery clock, linkUp() starts that
 * clock, and expire() removes the item once the clock has run long enough or, with no clock
 * running, once the last such ending is old. There is no timer here, so a recovery is noticed only
 * when expire() is called.
 */
#include "peer_link_stalls.h"

#include "common/log/wm_log.h"
#include "common/log/wm_url_helper.h"

#include <algorithm>

namespace ec2 {

bool WmPeerLinkStalls::isStall(const WmPeerLinkFailure& reason)
{
    return reason.kind == WmPeerLinkFailure::Kind::stalled || reason.kind == WmPeerLinkFailure::Kind::notReading;
}

QString WmPeerLinkStalls::peerText(const Entry& entry)
{
    const QString url = WmUrlHelper::toLogString(entry.url);
    return url.isEmpty() ? entry.peerId.toString() : QStringLiteral("%1 (%2)").arg(entry.peerId.toString(), url);
}

void WmPeerLinkStalls::linkEnded(const WmUuid& peerId, const QUrl& url, bool isIncoming,
    const WmPeerLinkFailure& reason)
{
    auto it = m_items.find(peerId);
    if (!isStall(reason))
    {
        // The count and lastEnded stay: after three stalls and an ordinary close, the next stall
        // is the fourth in a row, unless the entry was removed in between.
        if (it != m_items.end())
            it->upSince.invalidate();
        return;
    }
    if (it == m_items.end())
    {
        // Before the insert, so the map stays within kMaxEntries and the new item, whose
        // endedOrder is still 0, cannot be picked as the oldest.
        makeRoom();
        it = m_items.insert(peerId, Item());
        it->entry.peerId = peerId;
    }
    Item& item = *it;
    item.entry.url = QUrl(url.toString(QUrl::RemovePassword));
    item.entry.isIncoming = isIncoming;
    item.entry.failure = reason;
    ++item.entry.endings;
    item.lastEnded.restart();
    item.endedOrder = ++m_endings;
    item.upSince.invalidate();
    // Compared with the previous ending's kind only: stalled, notReading, stalled warns three
    // times.
    const bool news = reason.kind != item.warnedKind;
    item.warnedKind = reason.kind;
    if (news)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("The link with peer %1 ended: %2; while its links "
            "end so the peer is not in step (repeats are logged at debug level)")
            .arg(peerText(item.entry), describe(reason)));
        return;
    }
    WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("The link with peer %1 ended again: %2 (%3 in a row)")
        .arg(peerText(item.entry), describe(reason)).arg(item.entry.endings));
}

void WmPeerLinkStalls::linkUp(const WmUuid& peerId)
{
    const auto it = m_items.find(peerId);
    // Another link coming up while one streams starts the recovery time anew.
    if (it != m_items.end())
        it->upSince.restart();
}

void WmPeerLinkStalls::expire(qint64 recoveryMs)
{
    for (auto it = m_items.begin(); it != m_items.end();)
    {
        if (it->upSince.isValid() && it->upSince.elapsed() >= recoveryMs)
        {
            WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("The link with peer %1 streams again; %2 in a "
                "row had ended: %3").arg(peerText(it->entry)).arg(it->entry.endings).arg(describe(it->entry.failure)));
            // erase() returns the next item, so the loop must not advance again.
            it = m_items.erase(it);
            continue;
        }
        if (!it->upSince.isValid() && it->lastEnded.elapsed() > kExpiryMs)
        {
            it = m_items.erase(it);
            continue;
        }
        ++it;
    }
}

void WmPeerLinkStalls::makeRoom()
{
    if (m_items.size() < kMaxEntries)
        return;
    // endedOrder comes from a growing counter, so no two items tie.
    const auto oldest = std::min_element(m_items.begin(), m_items.end(),
        [](const Item& a, const Item& b) { return a.endedOrder < b.endedOrder; });
    m_items.erase(oldest);
}

const WmPeerLinkStalls::Entry* WmPeerLinkStalls::find(const WmUuid& peerId) const
{
    const auto it = m_items.constFind(peerId);
    // Points into the map: do not keep it across calls that may remove the entry.
    return it == m_items.cend() ? nullptr : &it->entry;
}

std::vector<WmPeerLinkStalls::Entry> WmPeerLinkStalls::entries() const
{
    std::vector<Entry> result;
    for (const Item& item: m_items)
        result.push_back(item.entry);
    return result;
}

WmPeerLinkFailure WmPeerLinkStalls::reported(const Entry& entry)
{
    // Works on a copy, so the stored detail does not gain another suffix with each report.
    WmPeerLinkFailure failure = entry.failure;
    failure.detail = QStringLiteral("%1; %2 in a row").arg(failure.detail).arg(entry.endings);
    return failure;
}

} // namespace ec2
