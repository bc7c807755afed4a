// Ec2ThreadPool: the library's one thread pool (read queries, completions of server
// updates, connection results, REST query tasks). Owned by the connection factory; at
// most one exists at a time, reachable through instance(). Idle threads never expire.
// Destruction refuses new tasks, clears instance() and then runs every queued task to
// its end. Post with WmConcurrent::run(Ec2ThreadPool::instance(), 0, task) from any thread.
#pragma once

#include "common/wm_concurrent.h"

namespace ec2 {

class Ec2ThreadPool: public WmThreadPool
{
public:
    Ec2ThreadPool();
    ~Ec2ThreadPool() override;

    static Ec2ThreadPool* instance();
};

} // namespace ec2
