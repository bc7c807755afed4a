/*
 * Keeps one key per seed and judges by it the keys that others present: both note methods admit a
 * key through isOwnNewKey, and makerVouchesFor finds the maker by the seed inside the key.
 */
#include "known_time_keys.h"

namespace ec2 {

bool KnownTimeKeys::isOwnNewKey(const WmUuid& serverId, const TimePriorityKey& key) const
{
    if (serverId.isNull() || key.seed != TimePriorityKey::seedOf(serverId.toByteArray()))
        return false;
    return m_ownKeys.size() < kMaxServers || m_ownKeys.count(key.seed);
}

void KnownTimeKeys::noteOwnKey(const WmUuid& serverId, const TimePriorityKey& key)
{
    if (isOwnNewKey(serverId, key))
        m_ownKeys[key.seed] = key;
}

void KnownTimeKeys::noteAnsweredKey(const WmUuid& serverId, const TimePriorityKey& key)
{
    if (!isOwnNewKey(serverId, key))
        return;
    const auto [it, added] = m_ownKeys.emplace(key.seed, key);
    if (!added && it->second < key)
        it->second = key;
}

bool KnownTimeKeys::makerVouchesFor(const TimePriorityKey& key) const
{
    const auto it = m_ownKeys.find(key.seed);
    if (it == m_ownKeys.end())
        return false;
    const TimePriorityKey& own = it->second;
    // A noted key with sequence 5 and flags 0x1003 vouches for sequence 4 with 0x1001, but not for
    // flags 0x1009, whose bit 0x0008 it lacks.
    return key.sequence <= own.sequence && (key.flags & ~own.flags) == 0;
}

} // namespace ec2
