/*
 * Checks that the manager turns concurrent edits of its local entry into one unbroken run of
 * versions. Threads or direct calls edit the entry through changeLocalItem and updateLocalItem,
 * lambdas connected to runtimeInfoAdded and runtimeInfoChanged record what was announced, and
 * localInfo shows what was stored under the module GUID. An edit whose callback returns false must
 * leave the store, the version and the signals untouched.
 */
#include "common/host/wm_runtime_info_manager.h"

#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Threads that each change the local entry from what is stored (a counter kept in its
// key) lose no change, and a direct listener sees the changes in version order.
TEST(WmRuntimeInfoManager, LocalChangesMadeAtOnceAllHoldAndArriveInVersionOrder)
{
    WmRuntimeInfoManager manager;
    std::vector<qint32> versions;
    std::vector<quint64> counts;
    // The vectors have no lock. A lambda connected without a context object runs directly in the
    // emitting thread, so recording relies on the manager holding back the next change until this
    // one has been announced.
    const auto record = [&](const WmPeerRuntimeInfo& info)
        {
            versions.push_back(info.data.version); // changes are made one at a time
            counts.push_back(info.data.serverTimePriority);
        };
    QObject::connect(&manager, &WmRuntimeInfoManager::runtimeInfoAdded, record);
    QObject::connect(&manager, &WmRuntimeInfoManager::runtimeInfoChanged, record);

    constexpr int kThreads = 8;
    constexpr int kChanges = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&]()
            {
                for (int i = 0; i < kChanges; ++i)
                {
                    manager.changeLocalItem([](WmPeerRuntimeInfo* info)
                        {
                            ++info->data.serverTimePriority;
                            return true;
                        });
                }
            });
    }
    for (std::thread& thread: threads)
        thread.join();

    const WmPeerRuntimeInfo local = manager.localInfo();
    EXPECT_EQ(WmCommonModule::instance()->moduleGUID(), local.uuid);
    // 8 threads with 200 changes make 1600; an increment built on an outdated copy would leave a
    // smaller number.
    EXPECT_EQ(quint64(kThreads * kChanges), local.data.serverTimePriority);
    EXPECT_EQ(kThreads * kChanges, local.data.version);
    ASSERT_EQ(size_t(kThreads * kChanges), versions.size());
    for (size_t i = 0; i < versions.size(); ++i)
    {
        EXPECT_EQ(qint32(i + 1), versions[i]);
        EXPECT_EQ(quint64(i + 1), counts[i]);
    }
}

TEST(WmRuntimeInfoManager, ALocalChangeThatChangesNothingStoresAndEmitsNothing)
{
    WmRuntimeInfoManager manager;
    int emitted = 0;
    QObject::connect(&manager, &WmRuntimeInfoManager::runtimeInfoAdded, [&]() { ++emitted; });
    QObject::connect(&manager, &WmRuntimeInfoManager::runtimeInfoChanged, [&]() { ++emitted; });
    EXPECT_FALSE(manager.changeLocalItem([](WmPeerRuntimeInfo*) { return false; }));
    EXPECT_FALSE(manager.hasItem(WmCommonModule::instance()->moduleGUID()));

    WmPeerRuntimeInfo first;
    first.data.serverTimePriority = 7;
    manager.updateLocalItem(first);
    EXPECT_FALSE(manager.changeLocalItem([](WmPeerRuntimeInfo*) { return false; }));
    // The one store gave version 1, and the declined edit after it did not raise it.
    EXPECT_EQ(1, manager.localInfo().data.version);
    EXPECT_EQ(1, emitted);
}
