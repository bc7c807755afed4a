/*
 * Keeps the last accepted report of each peer together with the local monotonic reading at its
 * arrival. That reading serves twice: the report methods add the time elapsed since then to the
 * reported time, and forgetOldest picks the entry with the smallest one when store needs room. All
 * readings passed in must therefore come from the same monotonic clock.
 */
#include "peer_system_times.h"

#include "clock_arithmetic.h"

#include "common/log/wm_log.h"

namespace ec2 {

bool PeerSystemTimes::store(const ApiPeerSystemTimeData& data, qint64 monotonicNow)
{
    if (data.peerID.isNull() || !isPlausibleTimeMs(data.systemTime))
        return false;
    // Only an id not yet in the table needs room; a repeated report replaces its own entry and
    // pushes nobody out.
    if (m_times.size() >= size_t(kMaxPeers) && !m_times.count(data.peerID))
        forgetOldest();
    m_times[data.peerID] = TimeSyncInfo(monotonicNow, data.systemTime, TimePriorityKey::fromValue(data.timePriorityKey));
    return true;
}

void PeerSystemTimes::forgetOldest()
{
    // A real server reports again within 10 minutes and has its place back.
    auto oldest = m_times.end();
    for (auto it = m_times.begin(); it != m_times.end(); ++it)
    {
        if (it->first != m_keptPeer
            && (oldest == m_times.end() || it->second.monotonicClockValue < oldest->second.monotonicClockValue))
        {
            oldest = it;
        }
    }
    if (oldest == m_times.end())
        return;
    WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral("%1 peers' system times known: forgetting that of "
        "peer %2, heard longest ago").arg(m_times.size()).arg(oldest->first.toString()));
    m_times.erase(oldest);
}

ApiPeerSystemTimeDataList PeerSystemTimes::reportsAt(qint64 monotonicNow) const
{
    ApiPeerSystemTimeDataList result;
    for (const auto& [peerId, info]: m_times)
    {
        ApiPeerSystemTimeData data;
        data.peerID = peerId;
        data.timePriorityKey = info.timePriorityKey.toUInt64();
        data.systemTime = info.syncTimeAt(monotonicNow);
        result.push_back(data);
    }
    return result;
}

WmPeerTimeInfoList PeerSystemTimes::timeInfoAt(qint64 monotonicNow) const
{
    WmPeerTimeInfoList result;
    for (const auto& [peerId, info]: m_times)
        result.append(WmPeerTimeInfo(peerId, info.syncTimeAt(monotonicNow)));
    return result;
}

bool PeerSystemTimes::serversTieWithoutInternetTime() const
{
    quint16 highest = 0;
    int withHighest = 0;
    for (const auto& entry: m_times)
    {
        const quint16 flags = entry.second.timePriorityKey.flags;
        if (flags > highest)
        {
            highest = flags;
            // The count restarts at 0 because the next test counts this entry as well. Flags
            // 0x1003, 0x1003 and 0x1001 end with a count of 2, a tie; an empty table ends with 0
            // and is none.
            withHighest = 0;
        }
        if (flags == highest)
            ++withHighest;
    }
    return withHighest >= 2 && !(highest & TimePriorityKey::peerSyncedWithInternet);
}

} // namespace ec2
