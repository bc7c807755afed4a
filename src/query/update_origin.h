// UpdateOrigin: on whose behalf a local update runs, for the turns that the group commit
// gives its users (update_batcher.h), and by when it must have started; and how much work
// an update brings (updateItemCount). A value type and a pure function; any thread.
#pragma once

#include "common/encoding/wm_fields.h"
#include "common/identity/wm_uuid.h"

#include <chrono>

namespace ec2 {

struct UpdateOrigin
{
    using Clock = std::chrono::steady_clock;

    // The user who asked for it (a REST request's, a client connection's); null for the
    // server's own work (its managers, the host, a connecting client's information).
    WmUuid userId;
    // Still queued after this, it is answered `busy` without running (once someone asks,
    // see WmUpdateBatcher::expireOverdue). The server's own work waits as long as it takes.
    Clock::time_point startBy = Clock::time_point::max();
};

// The transactions an update of these params becomes: a list is split into one per item.
template<class T>
int updateItemCount(const T& params)
{
    if constexpr (wmIsSequence<T>)
        return int(params.size());
    else
        return 1;
}

} // namespace ec2
