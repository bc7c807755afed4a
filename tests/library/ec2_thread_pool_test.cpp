/*
 * Checks that the global pool pointer is set only while a pool object lives, that destroying a
 * pool finishes its queued work, and that posting without a pool yields a canceled future.
 */
#include "ec2_thread_pool.h"

#include <gtest/gtest.h>

#include <QtCore/QThread>

#include <atomic>

using ec2::Ec2ThreadPool;

TEST(Ec2ThreadPool, InstanceFollowsLifetime)
{
    EXPECT_EQ(Ec2ThreadPool::instance(), nullptr);
    {
        Ec2ThreadPool pool;
        EXPECT_EQ(Ec2ThreadPool::instance(), &pool);
        EXPECT_EQ(pool.expiryTimeout(), -1);
    }
    EXPECT_EQ(Ec2ThreadPool::instance(), nullptr);
}

TEST(Ec2ThreadPool, DestructionRunsQueuedTasksAndRefusesNewOnes)
{
    // Declared outside the pool's scope because tasks still update them by reference while the
    // pool is being destroyed.
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    std::atomic<bool> instanceSeenNull{false};
    {
        Ec2ThreadPool pool;
        for (int i = 0; i < 50; ++i)
        {
            WmConcurrent::run(&pool, 0,
                [&]
                {
                    // Slows the tasks so that some are still queued when the pool's scope ends.
                    QThread::msleep(2);
                    if (!Ec2ThreadPool::instance())
                        instanceSeenNull = true;
                    // A task that posts during shutdown must be refused, not queued on a dying pool.
                    if (WmConcurrent::run(Ec2ThreadPool::instance(), 0, [] {}).isCanceled())
                        ++refused;
                    ++ran;
                });
        }
    }
    EXPECT_EQ(ran, 50);
    EXPECT_TRUE(instanceSeenNull);
    // Only a lower bound, since tasks that ran before shutdown could still post.
    EXPECT_GT(refused, 0);
}

TEST(Ec2ThreadPool, RunWithoutPoolIsCanceled)
{
    bool ran = false;
    const auto future = WmConcurrent::run(Ec2ThreadPool::instance(), 0, [&] { ran = true; });
    EXPECT_TRUE(future.isCanceled());
    EXPECT_FALSE(ran);
}
