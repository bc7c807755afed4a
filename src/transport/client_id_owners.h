// WmClientIdOwners: which user a client peer id belongs to. The user that first opens a
// client connection under an id keeps it: another user who is not an administrator is
// refused that id, so that it cannot take the place of someone else's client (the
// connection arbitration keeps one connection per id, and the transaction routes go by
// it). An administrator may connect under any id without taking it over.
//
// The ids are the peers' choice: each user holds at most maxIdsPerUser of them, and a
// user's id used least recently is dropped first, so that a user who floods ids forgets
// only its own. What is kept lives as long as the process.
//
// Ownership: one process-wide table (instance()), or one of a test's own. Threading: any
// thread; claim() takes the table's own mutex, which stands alone.
#pragma once

#include "common/identity/wm_uuid.h"

#include <list>
#include <mutex>
#include <unordered_map>

namespace ec2 {

class WmClientIdOwners
{
public:
    static constexpr int kDefaultMaxIdsPerUser = 256;

    explicit WmClientIdOwners(int maxIdsPerUser = kDefaultMaxIdsPerUser);

    static WmClientIdOwners& instance();

    // Whether the user may connect under the client id; an id nobody holds becomes the
    // user's. An administrator is let in under any id and takes a free one.
    bool claim(const WmUuid& clientId, const WmUuid& userId, bool isAdmin);

private:
    struct Owner
    {
        WmUuid userId;
        std::list<WmUuid>::iterator position; // in the user's ids, most recent last
    };

    void touchLocked(const Owner& owner);
    void bindLocked(const WmUuid& clientId, const WmUuid& userId);

    const int m_maxIdsPerUser;
    std::mutex m_mutex;
    std::unordered_map<WmUuid, Owner> m_owners;
    std::unordered_map<WmUuid, std::list<WmUuid>> m_idsByUser;
};

} // namespace ec2
