/*
 * Keeps two linked tables under one mutex: the owner of each id, and each user's ids in order of
 * use. claim() binds a free id or refreshes one its user already holds.
 */
#include "client_id_owners.h"

#include <algorithm>

namespace ec2 {

// At least 1, because bindLocked() takes front() of a full list, which must not be empty.
WmClientIdOwners::WmClientIdOwners(int maxIdsPerUser):
    m_maxIdsPerUser(std::max(1, maxIdsPerUser))
{
}

WmClientIdOwners& WmClientIdOwners::instance()
{
    static WmClientIdOwners owners;
    return owners;
}

bool WmClientIdOwners::claim(const WmUuid& clientId, const WmUuid& userId, bool isAdmin)
{
    // A null user is never recorded as an owner.
    if (userId.isNull())
        return isAdmin;
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto owner = m_owners.find(clientId);
    if (owner == m_owners.end())
    {
        bindLocked(clientId, userId);
        return true;
    }
    if (owner->second.userId != userId)
        return isAdmin;
    touchLocked(owner->second);
    return true;
}

void WmClientIdOwners::touchLocked(const Owner& owner)
{
    std::list<WmUuid>& ids = m_idsByUser[owner.userId];
    // Moving the node by splice keeps the stored position valid.
    ids.splice(ids.end(), ids, owner.position);
}

void WmClientIdOwners::bindLocked(const WmUuid& clientId, const WmUuid& userId)
{
    std::list<WmUuid>& ids = m_idsByUser[userId];
    if (int(ids.size()) >= m_maxIdsPerUser)
    {
        m_owners.erase(ids.front());
        ids.pop_front();
    }
    m_owners.emplace(clientId, Owner{userId, ids.insert(ids.end(), clientId)});
}

} // namespace ec2
