/*
 * Checks the command name table, the system and persistent classes of commands, and the request id
 * counter. Names and codes are converted in both directions, first for chosen cases and then for
 * the whole table. The classes are compared with code sets written out by hand. The last test
 * expects ids to start at 1, so nothing in the process may call generateRequestID before it.
 */
#include "transaction/transaction.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

#include <thread>
#include <vector>

using namespace ec2;

TEST(ApiCommand, NamesAndCodes)
{
    // A code without a name gives "unknown " and the signed number, which also covers zero and
    // negative codes.
    const struct { qint32 code; const char* name; } cases[] = {
        {501, "saveUser"}, {400, "getStreamHubs"}, {411, "getStreamHubsEx"}, {1201, "uploadUpdateResponce"},
        {1, "tranSyncRequest"}, {7, "tranSyncDone"}, {102, "openReverseConnection"}, {212, "removeResources"},
        {1404, "getDiscoveryData"}, {2007, "getSettings"}, {9010, "dumpDatabaseToFile"},
        {10000, "getTransactionLog"},
        {207, "unknown 207"}, {406, "unknown 406"}, {0, "unknown 0"}, {-3, "unknown -3"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(ApiCommand::toString(ApiCommand::Value(c.code)), QString::fromLatin1(c.name)) << c.code;
}

TEST(ApiCommand, FromString)
{
    // Matching is exact: different case, a space at either end, digits or the "unknown 207" text
    // give 0. The spelling uploadUpdateResponce is the one that is found.
    const struct { const char* name; qint32 code; } cases[] = {
        {"getStreamHubsEx", 411}, {"saveUser", 501}, {"uploadUpdateResponce", 1201},
        {"SaveUser", 0}, {" saveUser", 0}, {"saveUser ", 0}, {"", 0}, {"unknown 207", 0}, {"501", 0},
        {"uploadUpdateResponse", 0},
    };
    for (const auto& c: cases)
        EXPECT_EQ(ApiCommand::fromString(QString::fromLatin1(c.name)), c.code) << c.name;
}

TEST(ApiCommand, TableIsOneToOne)
{
    QSet<qint32> codes;
    QSet<QByteArray> names;
    for (const auto& entry: ApiCommand::COMMAND_NAMES)
    {
        // Tested before the insertion, so a repeated code or name is reported with its value
        // instead of vanishing in the set.
        EXPECT_FALSE(codes.contains(entry.code)) << entry.code;
        EXPECT_FALSE(names.contains(entry.name)) << entry.name;
        codes.insert(entry.code);
        names.insert(entry.name);
        EXPECT_EQ(ApiCommand::fromString(QString::fromLatin1(entry.name)), entry.code);
        EXPECT_EQ(ApiCommand::toString(ApiCommand::Value(entry.code)), QString::fromLatin1(entry.name));
    }
    EXPECT_EQ(codes.size(), 98);
}

TEST(ApiCommand, Classes)
{
    // Written as bare numbers, independent of the functions under test, so moving a command to
    // another class means editing these sets too.
    const QSet<qint32> system{1, 2, 3, 4, 5, 6, 7, 102, 1200, 1201, 1202, 2002, 9004};
    const QSet<qint32> persistent{200, 201, 202, 204, 208, 209, 210, 212, 301, 302, 303, 305, 306, 308, 309,
        310, 311, 401, 402, 403, 404, 407, 408, 409, 410, 501, 502, 601, 602, 603, 701, 702, 801, 802, 803,
        902, 903, 904, 1402, 1403, 1404, 4002, 9006};
    // Every named code, and codes without a name, against the two sets.
    QList<qint32> codes{0, -1, 207, 406, 99999};
    // The five codes without a name are in neither set, so both functions must answer false for
    // them.
    for (const auto& entry: ApiCommand::COMMAND_NAMES)
        codes.append(entry.code);
    for (const qint32 code: codes)
    {
        EXPECT_EQ(ApiCommand::isSystem(ApiCommand::Value(code)), system.contains(code)) << code;
        EXPECT_EQ(ApiCommand::isPersistent(ApiCommand::Value(code)), persistent.contains(code)) << code;
    }
    EXPECT_TRUE(ApiCommand::isSystem(ApiCommand::openReverseConnection));
    EXPECT_TRUE(ApiCommand::isSystem(ApiCommand::broadcastPeerSystemTime));
    EXPECT_FALSE(ApiCommand::isSystem(ApiCommand::testConnection));
    EXPECT_FALSE(ApiCommand::isSystem(ApiCommand::forcePrimaryTimeServer));
    EXPECT_TRUE(ApiCommand::isPersistent(ApiCommand::getDiscoveryData));
    EXPECT_TRUE(ApiCommand::isPersistent(ApiCommand::restoreDatabase));
    EXPECT_FALSE(ApiCommand::isPersistent(ApiCommand::getCameraBookmarkTags));
    EXPECT_FALSE(ApiCommand::isPersistent(ApiCommand::updatePersistentSequence));
    EXPECT_FALSE(ApiCommand::isPersistent(ApiCommand::runtimeInfoChanged));
}

TEST(RequestId, StartsAtOneAndIsDistinctAcrossThreads)
{
    // Nothing else in this program takes request ids.
    EXPECT_EQ(generateRequestID(), 1);
    EXPECT_EQ(generateRequestID(), 2);

    constexpr int kThreads = 8;
    constexpr int kPerThread = 1000;
    // Sized before the threads start: each thread appends to its own inner vector, and the outer
    // one does not move, so no lock is needed.
    std::vector<std::vector<qint32>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([&taken, t]
        {
            for (int i = 0; i < kPerThread; ++i)
                taken[size_t(t)].push_back(generateRequestID());
        });
    }
    // The joins must come before the vectors are read, as the threads write to them without a
    // lock.
    for (auto& thread: threads)
        thread.join();
    QSet<qint32> all;
    for (const auto& ids: taken)
    {
        for (const qint32 id: ids)
            all.insert(id);
    }
    // A repeated id would leave fewer than 8 * 1000 = 8000 elements.
    EXPECT_EQ(all.size(), kThreads * kPerThread);
    // Ids 1 and 2 were taken above, so the threads must have received exactly 3 to 8002, without a
    // gap.
    for (qint32 id = 3; id < 3 + kThreads * kPerThread; ++id)
        EXPECT_TRUE(all.contains(id)) << id;
}
