// The checks of a fault round: which final values lose an answered write, and which
// differences between two servers' states show.
#include "fault/fault_checker.h"

#include <gtest/gtest.h>

namespace test::fault {
namespace {

// Writes to one object "x": value, sent, answered (-1: no answer).
WriteRecord write(const char* value, qint64 sentMs, qint64 answeredMs)
{
    return WriteRecord{QStringLiteral("x"), QLatin1String(value), sentMs, answeredMs};
}

struct LostCase
{
    const char* name;
    std::vector<WriteRecord> writes;
    const char* finalValue; // nullptr: the object is gone
    bool lost;
};

TEST(FaultCheckerTest, anAnsweredWriteIsLostOnlyToAWriteThatEndedBeforeItWasSent)
{
    const LostCase cases[] = {
        {"the last answered write stays", {write("v1", 0, 10), write("v2", 20, 30)}, "v2", false},
        {"an overlapping write may win", {write("v1", 0, 25), write("v2", 20, 30)}, "v1", false},
        {"a write answered before the last was sent may not win", {write("v1", 0, 10), write("v2", 20, 30)}, "v1",
            true},
        {"an unanswered write may win whenever it was sent", {write("v1", 0, -1), write("v2", 20, 30)}, "v1", false},
        {"an unanswered later write may win", {write("v1", 0, 10), write("v2", 20, -1)}, "v2", false},
        {"nothing answered, nothing to lose", {write("v1", 0, -1)}, nullptr, false},
        {"an answered write's object may not go", {write("v1", 0, 10)}, nullptr, true},
        {"a value nobody wrote", {write("v1", 0, 10)}, "v9", true},
    };
    for (const LostCase& c: cases)
    {
        QMap<QString, QString> values;
        if (c.finalValue)
            values.insert(QStringLiteral("x"), QLatin1String(c.finalValue));
        int checked = 0;
        const QStringList lost = lostWrites(c.writes, values, &checked);
        EXPECT_EQ(c.lost, !lost.isEmpty()) << c.name << ": " << lost.join(QLatin1Char('\n')).toStdString();
        EXPECT_LE(lost.size(), 1) << c.name;
    }
}

TEST(FaultCheckerTest, writesToOtherObjectsDoNotCount)
{
    const std::vector<WriteRecord> writes{{QStringLiteral("x"), QStringLiteral("v1"), 0, 10},
        {QStringLiteral("y"), QStringLiteral("v2"), 20, 30}};
    int checked = 0;
    EXPECT_TRUE(lostWrites(writes, {{QStringLiteral("x"), QStringLiteral("v1")},
        {QStringLiteral("y"), QStringLiteral("v2")}}, &checked).isEmpty());
    EXPECT_EQ(2, checked);
}

TEST(FaultCheckerTest, statesInAnotherOrderAreEqualAndADifferenceIsNamed)
{
    const ServerState a{normalisedJson(R"({"cameras":[{"id":"1"},{"id":"2"}],"users":[]})"),
        normalisedJson(R"([{"tranGuid":"t1"},{"tranGuid":"t2"}])")};
    const ServerState sameInOtherOrder{normalisedJson(R"({"users":[],"cameras":[{"id":"2"},{"id":"1"}]})"),
        normalisedJson(R"([{"tranGuid":"t2"},{"tranGuid":"t1"}])")};
    EXPECT_TRUE(stateDifferences(QStringLiteral("a"), a, QStringLiteral("b"), sameInOtherOrder).isEmpty());

    const ServerState other{normalisedJson(R"({"cameras":[{"id":"1"},{"id":"3"}],"users":[]})"), a.log};
    const QStringList differences = stateDifferences(QStringLiteral("a"), a, QStringLiteral("b"), other);
    EXPECT_EQ((QStringList{QStringLiteral(R"(tables.cameras only on a: {"id":"2"})"),
        QStringLiteral(R"(tables.cameras only on b: {"id":"3"})")}), differences);
}

} // namespace
} // namespace test::fault
