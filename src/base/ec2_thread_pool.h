// Ec2ThreadPool: the library's one thread pool (read queries, completions of server
// updates, connection results, REST query tasks). Owned by the connection factory; at
// most one exists at a time, reachable through instance(). Idle threads never expire.
// Destruction refuses new tasks, clears instance() and then runs every queued task to
// its end.
//
// Post with Ec2ThreadPool::run(task) from any thread: it reads the instance and posts
// under one lock that the destruction also takes, so a task is either queued on a live
// pool (and runs before the pool is gone) or refused with a canceled future, never
// handed to a pool being destroyed. WmConcurrent::run(Ec2ThreadPool::instance(), 0, task)
// is only safe where the pool is known to outlive the call (the pool's own tasks).
#pragma once

#include "common/concurrency/wm_concurrent.h"

#include <functional>

namespace ec2 {

class Ec2ThreadPool: public WmThreadPool
{
public:
    Ec2ThreadPool();
    ~Ec2ThreadPool() override;

    static Ec2ThreadPool* instance();

    // Posts the task at priority 0 on the current pool; canceled when there is none or it
    // is stopping.
    static WmConcurrent::Future run(std::function<void()> task);
};

} // namespace ec2
