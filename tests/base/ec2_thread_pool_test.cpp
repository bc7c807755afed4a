#include "base/ec2_thread_pool.h"

#include <gtest/gtest.h>

#include <QtCore/QThread>

#include <atomic>
#include <thread>
#include <vector>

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
    EXPECT_GT(refused, 0);
}

TEST(Ec2ThreadPool, RunWithoutPoolIsCanceled)
{
    bool ran = false;
    const auto future = WmConcurrent::run(Ec2ThreadPool::instance(), 0, [&] { ran = true; });
    EXPECT_TRUE(future.isCanceled());
    EXPECT_FALSE(ran);
}

TEST(Ec2ThreadPool, PostsRacingTheDestructionRunOrAreRefused)
{
    // Posters keep going while pools come and go: every task is run by a live pool or
    // refused at once; none is handed to a pool being destroyed, none is lost.
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i)
    {
        posters.emplace_back(
            [&]
            {
                while (!stop)
                {
                    ++posted;
                    if (Ec2ThreadPool::run([&] { ++ran; }).isCanceled())
                        ++refused;
                }
            });
    }
    for (int round = 0; round < 50; ++round)
    {
        Ec2ThreadPool pool;
        QThread::msleep(1);
    }
    stop = true;
    for (std::thread& poster: posters)
        poster.join();
    EXPECT_EQ(ran + refused, posted);
    EXPECT_GT(ran, 0);
    EXPECT_GT(refused, 0);
}
