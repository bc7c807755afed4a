/*
 * Saves layouts through transactions and checks that the same records come back, with their items
 * in order. The helpers build layouts whose fields differ from each other, so that a column read
 * into the wrong field is noticed. The tests then cover replacing the items of a stored layout and
 * a list of layouts of which one fails. Each write runs as one unit: when the lambda passed to it
 * returns an error, nothing of it may remain.
 */
#include "database_fixture.h"

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

// The number shapes the position, so items differ and their order can be checked. For 1 the item
// spans left 1, top 1.25, right 2 and bottom 2.5, has flags 1 and no display info.
ApiLayoutItemData makeItem(int n)
{
    ApiLayoutItemData item;
    item.id = WmUuid::createUuid();
    item.resourceId = WmUuid::createUuid();
    item.left = n;
    item.top = n + 0.25;
    item.right = n + 1;
    item.bottom = n + 1.5;
    item.rotation = 90;
    item.flags = n;
    item.zoomLeft = 0.1;
    item.zoomTop = 0.2;
    item.zoomRight = 0.3;
    item.zoomBottom = 0.4;
    item.zoomTargetId = WmUuid::createUuid();
    item.contrastParams = "contrast";
    item.dewarpingParams = "{\"enabled\": true}";
    item.displayInfo = n % 2 == 0;
    return item;
}

// Gives almost every field a value of its own, for instance width 3 and height 2, since equal
// values would hide a mix-up. Zero items is allowed.
ApiLayoutData makeLayout(const QString& name, const WmUuid& owner, int itemCount)
{
    ApiLayoutData layout;
    layout.id = WmUuid::createUuid();
    layout.parentId = owner;
    layout.typeId = WmUuid::fromArbitraryData("Layout-");
    layout.name = name;
    layout.url = QStringLiteral("layout://") + name;
    layout.editable = true;
    layout.verticalSpacing = 0.05;
    layout.locked = true;
    layout.cellAspectRatio = 16.0 / 9.0;
    layout.backgroundWidth = 3;
    layout.backgroundImageFilename = QStringLiteral("background.png");
    layout.backgroundHeight = 2;
    layout.horizontalSpacing = 0.1;
    layout.backgroundOpacity = 0.7;
    for (int i = 0; i < itemCount; ++i)
        layout.items.push_back(makeItem(i));
    return layout;
}

class LayoutsTest: public DatabaseTest
{
protected:
    // Goes through the transaction path and not straight to saveLayout, in a write of its own.
    ErrorCode save(const ApiLayoutData& layout)
    {
        return write([&](WmDbManager& db) { return db.executeTransactionInternal(
            WmTransaction<ApiLayoutData>(ApiCommand::saveLayout, layout)); });
    }

    // Only the expected side is sorted, so the reading itself has to return the layouts in the
    // order of their ids.
    static ApiLayoutDataList sortedById(ApiLayoutDataList layouts)
    {
        std::sort(layouts.begin(), layouts.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return layouts;
    }
};

} // namespace

TEST_F(LayoutsTest, EmptyDatabaseReadsNoLayouts)
{
    EXPECT_TRUE(readAll<ApiLayoutDataList>().empty());
}

TEST_F(LayoutsTest, SavedLayoutsReadBackWithTheirItemsInOrder)
{
    const WmUuid user = WmUuid::createUuid();
    // Uneven item counts, with an empty layout in between, show that the items are handed to the
    // right layout. The third one has no owner.
    const ApiLayoutDataList layouts{makeLayout(QStringLiteral("a"), user, 3), makeLayout(QStringLiteral("b"), user, 0),
        makeLayout(QStringLiteral("c"), WmUuid(), 5)};
    ASSERT_EQ(write([&](WmDbManager& db) { return db.executeTransactionInternal(
        WmTransaction<ApiLayoutDataList>(ApiCommand::saveLayouts, layouts)); }), ErrorCode::ok);

    EXPECT_EQ(readAll<ApiLayoutDataList>(), sortedById(layouts));
}

TEST_F(LayoutsTest, ASaveReplacesTheItemsAsAWhole)
{
    struct Case
    {
        const char* name;
        int firstItems;
        // A negative number means that the items are saved again as they are.
        int secondItems;
    };
    const Case cases[] = {
        {"no items deletes every stored item", 4, 0},
        {"the same items again leave one row each", 3, -1},
        {"fewer items", 5, 2},
        {"items on a layout that had none", 0, 3},
    };
    for (const Case& c: cases)
    {
        ApiLayoutData layout = makeLayout(QLatin1String(c.name), WmUuid::createUuid(), c.firstItems);
        ASSERT_EQ(save(layout), ErrorCode::ok) << c.name;
        // The layout keeps its id but gets items with new ids, so none of the old rows can match a
        // new item.
        if (c.secondItems >= 0)
            layout.items = makeLayout(QString(), WmUuid(), c.secondItems).items;
        layout.name = QStringLiteral("renamed");
        layout.locked = false;
        ASSERT_EQ(save(layout), ErrorCode::ok) << c.name;

        const ApiLayoutDataList stored = readAll<ApiLayoutDataList>();
        ASSERT_EQ(stored.size(), 1u) << c.name;
        EXPECT_EQ(stored[0], layout) << c.name;
        // Counts the whole table, which works because one layout is stored at a time. Going from 5
        // to 2 items must leave 2 rows, not 7.
        EXPECT_EQ(count(QStringLiteral("vms_layoutitem")), int(layout.items.size())) << c.name;
        EXPECT_EQ(count(QStringLiteral("vms_resource")), 1) << c.name << ": the base row is updated in place";

        // Leaves the tables empty for the next case, whose counts start from zero.
        ASSERT_EQ(write([&](WmDbManager& db) { return db.removeLayout(layout.id); }), ErrorCode::ok);
    }
}

TEST_F(LayoutsTest, AListStopsAtTheFirstFailureAndIsRolledBack)
{
    const ApiLayoutData stored = makeLayout(QStringLiteral("stored"), WmUuid(), 1);
    ASSERT_EQ(save(stored), ErrorCode::ok);
    // Fails only for an item with flags -1, so the test chooses where the list breaks.
    ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral(
        "CREATE TRIGGER injected_fault BEFORE INSERT ON vms_layoutitem WHEN NEW.flags = -1 "
        "BEGIN SELECT RAISE(ABORT, 'injected fault'); END")));

    ApiLayoutData changed = stored;
    changed.name = QStringLiteral("changed");
    ApiLayoutData failing = makeLayout(QStringLiteral("failing"), WmUuid(), 2);
    // The second item fails, so the changed layout and the first item of this one have already
    // been written and must be undone.
    failing.items[1].flags = -1;
    const ApiLayoutData never = makeLayout(QStringLiteral("never"), WmUuid(), 1);
    EXPECT_EQ(write([&](WmDbManager& db) { return db.executeTransactionInternal(
        WmTransaction<ApiLayoutDataList>(ApiCommand::saveLayouts, {changed, failing, never})); }), ErrorCode::dbError);

    // The stored layout has its old name again, and neither of the other two exists.
    EXPECT_EQ(readAll<ApiLayoutDataList>(), ApiLayoutDataList{stored});
}
