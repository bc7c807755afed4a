// UpdateHandlerThread: where a query processor runs the handler of an update it was
// given (ServerQueryProcessor::processUpdateAsync). A value type, no state.
#pragma once

namespace ec2 {

enum class UpdateHandlerThread
{
    pool,       // posted on Ec2ThreadPool: the handler may block or take long
    committer,  // in the thread that answers the update's batch: short, and starts no update
};

} // namespace ec2
