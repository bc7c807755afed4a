// PeerSystemTimes: the operating-system times peers report (broadcastPeerSystemTime and
// the lists servers give their clients), as the time synchronisation manager keeps them:
// each with the reading of the local monotonic clock at which it arrived, so that it can
// be told advanced to any later reading. Peers choose the ids they report for, so the
// table is bounded (kMaxPeers): a new id beyond that takes the place of the report heard
// longest ago, never that of the kept id (this peer's own).
//
// A value type without locking: its owner's mutex guards it.
#pragma once

#include "time_priority_key.h"

#include "common/api/api_peer_data.h"
#include "common/concurrency/wm_peer_time_info.h"
#include "common/identity/wm_uuid.h"

#include <map>

namespace ec2 {

class PeerSystemTimes
{
public:
    // Only servers report their own time, and a system holds far fewer servers than
    // this. At about 100 bytes an entry the table, and the list every client gets in its
    // initial data, stay near 100 KiB.
    static constexpr int kMaxPeers = 1024;

    // The id whose entry is never given up for another's.
    void setKeptPeer(const WmUuid& id) { m_keptPeer = id; }

    // False, and nothing kept, for a null peer id or a time no clock reads
    // (isPlausibleTimeMs); the caller logs it.
    bool store(const ApiPeerSystemTimeData& data, qint64 monotonicNow);
    void remove(const WmUuid& peerId) { m_times.erase(peerId); }
    void clear() { m_times.clear(); }
    bool isEmpty() const { return m_times.empty(); }
    int size() const { return int(m_times.size()); }

    // Every kept time advanced to the reading, in peer-id order.
    ApiPeerSystemTimeDataList reportsAt(qint64 monotonicNow) const;
    WmPeerTimeInfoList timeInfoAt(qint64 monotonicNow) const;
    // Whether two or more peers share the highest flag set of all the reported keys, and
    // it lacks internet time: no server outranks the others.
    bool serversTieWithoutInternetTime() const;

private:
    void forgetOldest();

    WmUuid m_keptPeer;
    std::map<WmUuid, TimeSyncInfo, WmUuidQtLess> m_times;
};

} // namespace ec2
