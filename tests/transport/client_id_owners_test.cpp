#include "transport/client_id_owners.h"

#include <gtest/gtest.h>

using namespace ec2;

namespace {

const WmUuid kOperator = WmUuid::createUuid();
const WmUuid kViewer = WmUuid::createUuid();
const WmUuid kAdministrator = WmUuid::createUuid();

TEST(ClientIdOwners, AnIdStaysWithTheUserThatFirstUsedIt)
{
    WmClientIdOwners owners;
    const WmUuid client = WmUuid::createUuid();
    EXPECT_TRUE(owners.claim(client, kOperator, false));
    EXPECT_TRUE(owners.claim(client, kOperator, false));
    EXPECT_FALSE(owners.claim(client, kViewer, false));
    // An administrator gets in without taking it over.
    EXPECT_TRUE(owners.claim(client, kAdministrator, true));
    EXPECT_FALSE(owners.claim(client, kViewer, false));
    EXPECT_TRUE(owners.claim(client, kOperator, false));

    const WmUuid adminsClient = WmUuid::createUuid();
    EXPECT_TRUE(owners.claim(adminsClient, kAdministrator, true));
    EXPECT_FALSE(owners.claim(adminsClient, kOperator, false));
    // Nobody without a user id holds an id.
    EXPECT_FALSE(owners.claim(WmUuid::createUuid(), WmUuid(), false));
}

// A user who floods ids forgets its own least recently used ones, never another user's.
TEST(ClientIdOwners, AFloodOfIdsDropsOnlyTheUsersOwnOldest)
{
    constexpr int kBound = 4;
    WmClientIdOwners owners(kBound);
    const WmUuid viewersClient = WmUuid::createUuid();
    ASSERT_TRUE(owners.claim(viewersClient, kViewer, false));

    std::vector<WmUuid> flood;
    for (int i = 0; i < kBound; ++i)
    {
        flood.push_back(WmUuid::createUuid());
        ASSERT_TRUE(owners.claim(flood.back(), kOperator, false));
    }
    // The first is used again, so the second is the least recent and goes for the next.
    ASSERT_TRUE(owners.claim(flood[0], kOperator, false));
    ASSERT_TRUE(owners.claim(WmUuid::createUuid(), kOperator, false));
    EXPECT_FALSE(owners.claim(flood[0], kViewer, false));
    EXPECT_TRUE(owners.claim(flood[1], kViewer, false));
    EXPECT_FALSE(owners.claim(flood[1], kOperator, false));

    for (int i = 0; i < 10 * kBound; ++i)
        ASSERT_TRUE(owners.claim(WmUuid::createUuid(), kOperator, false));
    EXPECT_FALSE(owners.claim(viewersClient, kOperator, false));
    EXPECT_TRUE(owners.claim(viewersClient, kViewer, false));
    EXPECT_TRUE(owners.claim(flood[1], kViewer, false));
}

} // namespace
