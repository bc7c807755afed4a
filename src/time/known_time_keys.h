// KnownTimeKeys: the priority key each server last stated as its own, heard from that server
// itself (its proved time answers; its runtime information and system-time reports, which
// the bus takes only about a server on the route they came by). A key carries the seed of the server that made it, so a time that
// any peer states under a key is checked against what its maker said: no sequence above the
// maker's, no flag the maker does not have (internet time, the primary choice). Servers name
// themselves, so the table is bounded; a system holds far fewer servers than kMaxServers.
//
// A value type without locking: the time synchronisation manager's mutex guards it.
#pragma once

#include "time_priority_key.h"

#include "common/identity/wm_uuid.h"

#include <map>

namespace ec2 {

class KnownTimeKeys
{
public:
    static constexpr size_t kMaxServers = 1024;

    // `key` as `serverId` reported it of itself (its runtime information or system-time
    // report): it replaces what was noted, the key may have gone down. Only a key with that
    // server's seed is its own; a new server beyond the bound is not noted.
    void noteOwnKey(const WmUuid& serverId, const TimePriorityKey& key);
    // `key` as `serverId` stated it in a proved answer: the key of the time it runs on, which
    // may lag its own key, so it only raises what was noted.
    void noteAnsweredKey(const WmUuid& serverId, const TimePriorityKey& key);
    // Whether the maker of `key` stated a key of its own at least as high, with every flag of
    // it: the key is one its maker has, or had before it moved up.
    bool makerVouchesFor(const TimePriorityKey& key) const;

private:
    bool isOwnNewKey(const WmUuid& serverId, const TimePriorityKey& key) const;

    std::map<quint32, TimePriorityKey> m_ownKeys; // by seed
};

} // namespace ec2
