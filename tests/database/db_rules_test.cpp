/*
 * Saves business rules as transactions and reads them back whole, to check that a rule and its two
 * ordered resource lists are stored, replaced and removed together. Writes go through the
 * fixture's write(), and the reads compare complete rules, so a lost column or a changed list
 * order shows up. A rule also has an internal row id, which changes with each save while its
 * public id stays the same.
 */
#include "database_fixture.h"

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

std::vector<WmUuid> ids(int n)
{
    std::vector<WmUuid> result;
    for (int i = 0; i < n; ++i)
        result.push_back(WmUuid::createUuid());
    return result;
}

// The fields are filled with recognisable values, so that a whole-rule comparison notices one that
// is not stored. Only the list lengths vary.
ApiBusinessRuleData makeRule(int events, int actions)
{
    ApiBusinessRuleData rule;
    rule.id = WmUuid::createUuid();
    rule.eventType = 3;
    rule.eventResources = ids(events);
    rule.eventCondition = "{\"text\": \"motion\"}";
    rule.eventState = 1;
    rule.actionType = 6;
    rule.actionResources = ids(actions);
    rule.actionParams = "{\"sound\": \"doorbell.mp3\"}";
    rule.aggregationPeriod = 30;
    rule.disabled = true;
    rule.comment = QStringLiteral("a comment");
    rule.schedule = QStringLiteral("ffffff");
    rule.system = true;
    return rule;
}

class RulesTest: public DatabaseTest
{
protected:
    ErrorCode save(const ApiBusinessRuleData& rule)
    {
        return write([&](WmDbManager& db) { return db.executeTransactionInternal(
            WmTransaction<ApiBusinessRuleData>(ApiCommand::saveBusinessRule, rule)); });
    }

    ApiBusinessRuleDataList stored() { return readAll<ApiBusinessRuleDataList>(); }

    // Gives 0 when no rule has the id. The lookup expects the lock to be held by its caller.
    qint32 internalId(const WmUuid& id)
    {
        QWriteLocker lock(&manager->lock());
        return manager->getBusinessRuleInternalId(id);
    }
};

} // namespace

TEST_F(RulesTest, EmptyTableReadsNoRules)
{
    EXPECT_TRUE(stored().empty());
}

TEST_F(RulesTest, SavedRulesReadBackWithTheirListsInOrder)
{
    // Rules without links stand between rules with them, so links read for one rule must not end
    // up with its neighbour.
    ApiBusinessRuleDataList rules{makeRule(3, 2), makeRule(0, 0), makeRule(1, 5), makeRule(0, 1)};
    for (const ApiBusinessRuleData& rule: rules)
        ASSERT_EQ(save(rule), ErrorCode::ok);
    // Rules are read back in id order, not in the order they were saved.
    std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(stored(), rules);
}

TEST_F(RulesTest, ASaveReplacesBothListsAsAWhole)
{
    struct Case
    {
        const char* name;
        int events;
        int actions;
    };
    const Case cases[] = {
        {"empty lists remove every link", 0, 0},
        {"a changed action list", 2, 4},
        {"longer lists", 6, 6},
    };
    for (const Case& c: cases)
    {
        ApiBusinessRuleData rule = makeRule(2, 2);
        ASSERT_EQ(save(rule), ErrorCode::ok) << c.name;
        const qint32 firstInternalId = internalId(rule.id);
        ASSERT_NE(firstInternalId, 0) << c.name;

        // Keeps up to two of the saved events and fills up with new ones: 6 gives two old and four
        // new, 0 clears the list. The actions are all new.
        rule.eventResources.resize(std::min<size_t>(c.events, 2));
        while (rule.eventResources.size() < size_t(c.events))
            rule.eventResources.push_back(WmUuid::createUuid());
        rule.actionResources = ids(c.actions);
        rule.comment = QStringLiteral("changed");
        ASSERT_EQ(save(rule), ErrorCode::ok) << c.name;

        EXPECT_EQ(stored(), ApiBusinessRuleDataList{rule}) << c.name;
        EXPECT_NE(internalId(rule.id), firstInternalId) << c.name << ": the row is replaced";
        // Removal has to take the links along; it also leaves the tables empty for the next case.
        ASSERT_EQ(write([&](WmDbManager& db) { return db.removeBusinessRule(rule.id); }), ErrorCode::ok);
        EXPECT_EQ(count(QStringLiteral("vms_businessrule_event_resources")), 0) << c.name;
        EXPECT_EQ(count(QStringLiteral("vms_businessrule_action_resources")), 0) << c.name;
        EXPECT_TRUE(stored().empty()) << c.name;
    }
}

TEST_F(RulesTest, AResourceTwiceInOneListFailsAndLeavesTheEarlierState)
{
    const ApiBusinessRuleData rule = makeRule(1, 1);
    ASSERT_EQ(save(rule), ErrorCode::ok);
    ApiBusinessRuleData twice = rule;
    // The repeated id comes last, after valid entries, so the failure happens with part of the
    // save done. The old comment and lists must all return.
    twice.eventResources = {rule.eventResources[0], WmUuid::createUuid(), rule.eventResources[0]};
    twice.comment = QStringLiteral("changed");
    EXPECT_EQ(save(twice), ErrorCode::dbError);
    EXPECT_EQ(stored(), ApiBusinessRuleDataList{rule});
}

TEST_F(RulesTest, RemovingAMissingRuleSucceeds)
{
    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeBusinessRule(WmUuid::createUuid()); }), ErrorCode::ok);
    EXPECT_EQ(internalId(WmUuid::createUuid()), 0);
}
