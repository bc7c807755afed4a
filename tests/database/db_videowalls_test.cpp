/*
 * Saves walls through the transaction path, reads them back and compares them whole, then counts
 * table rows to find leftovers that a read would not show. Test walls come from makeWall, which
 * gives new ids on each call, so two walls share a computer or an item only where a test copies
 * the id over. Matrices come back in no fixed order, so both sides of a comparison go through
 * normalized first. The row counts assume that the database holds only what the test itself saved.
 */
#include "database_fixture.h"

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

// The four snap values run from n to n + 3 and so differ within an item; two of them swapped on
// the way through the database would show in a comparison.
ApiVideowallItemData makeItem(const WmUuid& pc, const WmUuid& layout, int n)
{
    ApiVideowallItemData item;
    item.guid = WmUuid::createUuid();
    item.pcGuid = pc;
    item.layoutGuid = layout;
    item.name = QStringLiteral("item %1").arg(n);
    item.snapLeft = n;
    item.snapTop = n + 1;
    item.snapRight = n + 2;
    item.snapBottom = n + 3;
    return item;
}

// Screens of one computer stand side by side: index 0 starts at 0 and index 1 at 1920. Two calls
// with the same computer and index give equal screens, which the duplicate test builds on.
ApiVideowallScreenData makeScreen(const WmUuid& pc, int index)
{
    ApiVideowallScreenData screen;
    screen.pcGuid = pc;
    screen.pcIndex = index;
    screen.desktopLeft = index * 1920;
    screen.desktopTop = 0;
    screen.desktopWidth = 1920;
    screen.desktopHeight = 1080;
    screen.layoutLeft = index;
    screen.layoutTop = 1;
    screen.layoutWidth = 2;
    screen.layoutHeight = 3;
    return screen;
}

// A wall driven by one computer with two screens and two items, and two matrices of one
// and two items.
ApiVideowallData makeWall(const QString& name)
{
    ApiVideowallData wall;
    wall.id = WmUuid::createUuid();
    wall.typeId = WmUuid::fromArbitraryData("Videowall-");
    wall.name = name;
    wall.autorun = true;
    const WmUuid pc = WmUuid::createUuid();
    for (int i = 0; i < 2; ++i)
    {
        wall.items.push_back(makeItem(pc, WmUuid::createUuid(), i));
        wall.screens.push_back(makeScreen(pc, i));
        ApiVideowallMatrixData matrix;
        matrix.id = WmUuid::createUuid();
        matrix.name = QStringLiteral("matrix %1").arg(i);
        // The new item is already in wall.items here, so matrix 0 refers to item 0 and matrix 1 to
        // items 0 and 1. That makes three matrix item rows per wall, the number the row counts
        // below expect.
        for (const ApiVideowallItemData& item: wall.items)
        {
            ApiVideowallMatrixItemData matrixItem;
            matrixItem.itemGuid = item.guid;
            matrixItem.layoutGuid = WmUuid::createUuid();
            matrix.items.push_back(matrixItem);
        }
        wall.matrices.push_back(matrix);
    }
    return wall;
}

// The order of matrices within one wall is not kept; everything else is.
ApiVideowallData normalized(ApiVideowallData wall)
{
    // Ids are random, so this order means nothing in itself; it only has to be the same for the
    // expected and the stored wall.
    std::sort(wall.matrices.begin(), wall.matrices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return wall;
}

// Sorts inside each wall as well as the walls themselves, so the order of saving does not matter
// to a comparison.
ApiVideowallDataList normalized(ApiVideowallDataList walls)
{
    for (ApiVideowallData& wall: walls)
        wall = normalized(wall);
    std::sort(walls.begin(), walls.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return walls;
}

class VideowallsTest: public DatabaseTest
{
protected:
    ErrorCode save(const ApiVideowallData& wall)
    {
        return write([&](WmDbManager& db) { return db.executeTransactionInternal(
            WmTransaction<ApiVideowallData>(ApiCommand::saveVideowall, wall)); });
    }

    // The result is already normalized, so the expected value must be normalized too, even when it
    // holds a single wall.
    ApiVideowallDataList stored() { return normalized(readAll<ApiVideowallDataList>()); }
};

} // namespace

TEST_F(VideowallsTest, EmptyDatabaseReadsNoWalls)
{
    EXPECT_TRUE(readAll<ApiVideowallDataList>().empty());
}

TEST_F(VideowallsTest, SavedWallsReadBackWhole)
{
    ApiVideowallDataList walls;
    for (int i = 0; i < 5; ++i)
    {
        walls.push_back(makeWall(QStringLiteral("wall %1").arg(i)));
        ASSERT_EQ(save(walls.back()), ErrorCode::ok);
    }
    // A wall with no items, screens or matrices must still be read back, with its lists empty.
    ApiVideowallData bare;
    bare.id = WmUuid::createUuid();
    bare.name = QStringLiteral("bare");
    walls.push_back(bare);
    ASSERT_EQ(save(bare), ErrorCode::ok);

    // Five walls with two matrices each: matrix ids sort unlike their walls' ids.
    EXPECT_EQ(stored(), normalized(walls));
}

TEST_F(VideowallsTest, ASaveRebuildsItemsScreensAndMatrices)
{
    ApiVideowallData wall = makeWall(QStringLiteral("w"));
    ASSERT_EQ(save(wall), ErrorCode::ok);

    struct Case
    {
        const char* name;
        void (*change)(ApiVideowallData*);
        int screens;
        int pcLinks;
        int matrixItems;
    };
    // The cases build on each other, so their order matters. The wall starts with 2 screens, 1
    // computer link and 3 matrix items; dropping a screen leaves 1, 1, 3, clearing the matrices 1,
    // 1, 0, and clearing the screens 0, 0, 0. In that third case the items still name the
    // computer, yet no link is expected.
    const Case cases[] = {
        {"a screen dropped from the record is gone", [](ApiVideowallData* w) { w->screens.pop_back(); }, 1, 1, 3},
        {"no matrices deletes them with their items", [](ApiVideowallData* w) { w->matrices.clear(); }, 1, 1, 0},
        {"no screens: no screen and no computer link", [](ApiVideowallData* w) { w->screens.clear(); }, 0, 0, 0},
        {"no items", [](ApiVideowallData* w) { w->items.clear(); }, 0, 0, 0},
    };
    for (const Case& c: cases)
    {
        // Changes the same wall that the previous case saved, so each save replaces an existing
        // record.
        c.change(&wall);
        ASSERT_EQ(save(wall), ErrorCode::ok) << c.name;
        EXPECT_EQ(stored(), ApiVideowallDataList{normalized(wall)}) << c.name;
        EXPECT_EQ(count(QStringLiteral("vms_videowall_screen")), c.screens) << c.name;
        EXPECT_EQ(count(QStringLiteral("vms_videowall_pcs")), c.pcLinks) << c.name;
        EXPECT_EQ(count(QStringLiteral("vms_videowall_matrix_items")), c.matrixItems) << c.name;
    }
}

TEST_F(VideowallsTest, DuplicateScreensInOneSaveKeepTheLaterOne)
{
    ApiVideowallData wall = makeWall(QStringLiteral("w"));
    const WmUuid pc = wall.items[0].pcGuid;
    // Both screens have the same computer and index 0; only the width, 1920 against 1280, tells
    // which one was kept.
    wall.screens = {makeScreen(pc, 0), makeScreen(pc, 0)};
    wall.screens[1].desktopWidth = 1280;
    ASSERT_EQ(save(wall), ErrorCode::ok);
    const ApiVideowallDataList walls = stored();
    ASSERT_EQ(walls.size(), 1u);
    EXPECT_EQ(walls[0].screens, ApiVideowallScreenDataList{wall.screens[1]});
}

TEST_F(VideowallsTest, ScreensOfAComputerThatAnotherWallUsesStay)
{
    ApiVideowallData first = makeWall(QStringLiteral("first"));
    ApiVideowallData second = makeWall(QStringLiteral("second"));
    const WmUuid shared = first.items[0].pcGuid;
    // Only an item of the second wall names the shared computer; that wall's screens stay on its
    // own computer.
    second.items[0].pcGuid = shared;
    ASSERT_EQ(save(first), ErrorCode::ok);
    ASSERT_EQ(save(second), ErrorCode::ok);

    first.screens.clear();
    ASSERT_EQ(save(first), ErrorCode::ok);
    const ApiVideowallDataList walls = stored();
    ASSERT_EQ(walls.size(), 2u);
    const ApiVideowallData& storedFirst = walls[0].id == first.id ? walls[0] : walls[1];
    EXPECT_EQ(storedFirst.screens.size(), 2u) << "the shared computer is still linked to the first wall";
    // Two screens of the shared computer and two of the second wall's own.
    EXPECT_EQ(count(QStringLiteral("vms_videowall_screen")), 4);
}

TEST_F(VideowallsTest, AnItemIdOfAnotherWallFailsTheSave)
{
    const ApiVideowallData first = makeWall(QStringLiteral("first"));
    ApiVideowallData second = makeWall(QStringLiteral("second"));
    // The clash is on one item of two, so the read after the failed save also shows that nothing
    // else of the second wall stayed behind.
    second.items[1].guid = first.items[0].guid;
    ASSERT_EQ(save(first), ErrorCode::ok);
    EXPECT_EQ(save(second), ErrorCode::dbError);
    EXPECT_EQ(stored(), ApiVideowallDataList{normalized(first)});
}

TEST_F(VideowallsTest, RemovingAWallTakesEverythingOnlyItUses)
{
    const ApiVideowallData kept = makeWall(QStringLiteral("kept"));
    const ApiVideowallData removed = makeWall(QStringLiteral("removed"));
    ASSERT_EQ(save(kept), ErrorCode::ok);
    ASSERT_EQ(save(removed), ErrorCode::ok);

    ASSERT_EQ(write([&](WmDbManager& db) { return db.removeVideowall(removed.id); }), ErrorCode::ok);
    EXPECT_EQ(stored(), ApiVideowallDataList{normalized(kept)});
    EXPECT_EQ(count(QStringLiteral("vms_videowall")), 1);
    // The wall's row in the common resource table must go along with its row in vms_videowall.
    EXPECT_EQ(count(QStringLiteral("vms_resource")), 1);
    for (const char* table: {"vms_videowall_item", "vms_videowall_screen", "vms_videowall_matrix"})
        EXPECT_EQ(count(QLatin1String(table)), 2) << table;
    EXPECT_EQ(count(QStringLiteral("vms_videowall_pcs")), 1);
    // One item in the kept wall's first matrix and two in its second.
    EXPECT_EQ(count(QStringLiteral("vms_videowall_matrix_items")), 3);

    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeVideowall(removed.id); }), ErrorCode::ok)
        << "a wall that is gone removes nothing";
}
