// The checks of a fault round: which final values lose an answered write, and which
// differences between two servers' states show; then the same checks over two real servers
// kept apart, so that what the round reads from a server cannot hide a difference.
#include "fault/fault_checker.h"
#include "fault/fault_cluster.h"

#include "common/http/wm_http_client.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <thread>

namespace test::fault {
namespace {

// Writes to one object "x": value, sent, answered (-1: no answer).
WriteRecord write(const char* value, qint64 sentMs, qint64 answeredMs)
{
    // The object is the same in all the writes made here, so the cases below differ only in
    // values, times and the final value.
    return WriteRecord{QStringLiteral("x"), QLatin1String(value), sentMs, answeredMs};
}

struct LostCase
{
    const char* name;
    std::vector<WriteRecord> writes;
    const char* finalValue; // nullptr: the object is gone
    bool lost;
};

// Each case gives a history and the value found at the end. The gap between v1's answer and v2's
// sending decides whether v1 may remain: with 10 and 200 it counts as lost, with 10 and 11 it does
// not, because so small a gap does not prove the order.
TEST(FaultCheckerTest, anAnsweredWriteIsLostOnlyToAWriteThatEndedBeforeItWasSent)
{
    const LostCase cases[] = {
        {"the last answered write stays", {write("v1", 0, 10), write("v2", 20, 30)}, "v2", false},
        {"an overlapping write may win", {write("v1", 0, 25), write("v2", 20, 30)}, "v1", false},
        {"a write answered before the last was sent may not win", {write("v1", 0, 10), write("v2", 200, 210)}, "v1",
            true},
        {"one answered within the clocks' agreement before it may", {write("v1", 0, 10), write("v2", 11, 30)}, "v1",
            false},
        {"an unanswered write may win whenever it was sent", {write("v1", 0, -1), write("v2", 20, 30)}, "v1", false},
        {"an unanswered later write may win", {write("v1", 0, 10), write("v2", 20, -1)}, "v2", false},
        {"nothing answered, nothing to lose", {write("v1", 0, -1)}, nullptr, false},
        {"an answered write's object may not go", {write("v1", 0, 10)}, nullptr, true},
        {"a value nobody wrote", {write("v1", 0, 10)}, "v9", true},
    };
    for (const LostCase& c: cases)
    {
        // Without a final value the map stays empty, which is how an object that is gone looks to
        // the check.
        QMap<QString, QString> values;
        if (c.finalValue)
            values.insert(QStringLiteral("x"), QLatin1String(c.finalValue));
        int checked = 0;
        const QStringList lost = lostWrites(c.writes, values, &checked);
        EXPECT_EQ(c.lost, !lost.isEmpty()) << c.name << ": " << lost.join(QLatin1Char('\n')).toStdString();
        // One object gives at most one line, however many of its writes were answered.
        EXPECT_LE(lost.size(), 1) << c.name;
    }
}

TEST(FaultCheckerTest, writesToOtherObjectsDoNotCount)
{
    // The write to y is sent at 20, after the one to x was answered at 10, yet it must not count
    // as a later write that x has lost.
    const std::vector<WriteRecord> writes{{QStringLiteral("x"), QStringLiteral("v1"), 0, 10},
        {QStringLiteral("y"), QStringLiteral("v2"), 20, 30}};
    int checked = 0;
    EXPECT_TRUE(lostWrites(writes, {{QStringLiteral("x"), QStringLiteral("v1")},
        {QStringLiteral("y"), QStringLiteral("v2")}}, &checked).isEmpty());
    // One answered write on each of two objects makes two checked, which shows that neither was
    // skipped.
    EXPECT_EQ(2, checked);
}

TEST(FaultCheckerTest, statesInAnotherOrderAreEqualAndADifferenceIsNamed)
{
    const ServerState a{normalisedJson(R"({"cameras":[{"id":"1"},{"id":"2"}],"users":[]})"),
        normalisedJson(R"([{"tranGuid":"t1"},{"tranGuid":"t2"}])")};
    // Both the members of the object and the elements of the arrays change places, and the log's
    // entries do too.
    const ServerState sameInOtherOrder{normalisedJson(R"({"users":[],"cameras":[{"id":"2"},{"id":"1"}]})"),
        normalisedJson(R"([{"tranGuid":"t2"},{"tranGuid":"t1"}])")};
    EXPECT_TRUE(stateDifferences(QStringLiteral("a"), a, QStringLiteral("b"), sameInOtherOrder).isEmpty());

    // The log is taken over from a, so the only difference is in the cameras: 1 is on both sides,
    // 2 only on a and 3 only on b. The expected list fixes the order of the lines as well.
    const ServerState other{normalisedJson(R"({"cameras":[{"id":"1"},{"id":"3"}],"users":[]})"), a.log};
    const QStringList differences = stateDifferences(QStringLiteral("a"), a, QStringLiteral("b"), other);
    EXPECT_EQ((QStringList{QStringLiteral(R"(tables.cameras only on a: {"id":"2"})"),
        QStringLiteral(R"(tables.cameras only on b: {"id":"3"})")}), differences);
}

// The differences between the two servers of the cluster, waiting up to the time for none.
QStringList differencesAfter(FaultCluster& cluster, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QStringList differences;
    do
    {
        ServerState a;
        ServerState b;
        // A server that does not answer counts as a difference, so an empty result means that both
        // states were read and matched in the same pass.
        if (!cluster.state(0, &a) || !cluster.state(1, &b))
            differences = QStringList{QStringLiteral("no answer")};
        else
            differences = stateDifferences(QStringLiteral("a"), a, QStringLiteral("b"), b);
        if (differences.isEmpty())
            break;
        // The time is checked after the pause, so a time-out of 0 still makes one comparison. On a
        // time-out the caller gets the differences of the last pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (timer.elapsed() < timeoutMs);
    return differences;
}

std::string lines(const QStringList& list)
{
    return list.join(QLatin1Char('\n')).toStdString();
}

QMap<QString, QString> objectValues(FaultCluster& cluster, int server)
{
    WmHttpClient http;
    http.setUserName(QStringLiteral("admin"));
    http.setUserPassword(kClusterPassword);
    QMap<QString, QString> values;
    // A failed read is recorded but does not end the test, because a fatal assertion cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(readObjectValues(http, cluster.url(server), &values)) << FaultCluster::name(server).toStdString();
    return values;
}

// The steps build on each other: equal servers, a write while the link is cut, the checks on each
// side, then the heal and the same checks again.
TEST(FaultCheckerTest, onRealServersAWriteThatDidNotReachAServerIsLostThereAndTheServersDiffer)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    FaultCluster cluster(root.path(), 2);
    ASSERT_TRUE(cluster.start());
    // The servers must agree before the cut, or a difference found later could not be put down to
    // the write.
    const QStringList before = differencesAfter(cluster, 30000);
    ASSERT_TRUE(before.isEmpty()) << lines(before);

    // A write answered by a while the link to b is cut reaches a only.
    cluster.link(0, 1).partition();
    const FaultObject camera = FaultObject::camera();
    WmHttpClient http;
    http.setUserName(QStringLiteral("admin"));
    http.setUserPassword(kClusterPassword);
    ASSERT_TRUE(http.doPost(QUrl(cluster.url(0).toString() + QLatin1Char('/') + camera.changePath()),
        "application/json", camera.changeBody(QStringLiteral("a0-1"))));
    // The history below calls this write answered, which holds only with a 200.
    ASSERT_EQ(200, http.statusCode());
    // The times are made up; with a single write in the history, there is no other for them to be
    // compared with.
    const std::vector<WriteRecord> history{{camera.key(), QStringLiteral("a0-1"), 0, 10}};
    int checked = 0;
    const QStringList lostOnA = lostWrites(history, objectValues(cluster, 0), &checked);
    EXPECT_TRUE(lostOnA.isEmpty()) << lines(lostOnA);
    const QStringList lostOnB = lostWrites(history, objectValues(cluster, 1), &checked);
    // Fatal, since the next line takes the first element of the list.
    ASSERT_EQ(1, lostOnB.size());
    EXPECT_TRUE(lostOnB.first().contains(QStringLiteral("gone"))) << lostOnB.first().toStdString();
    // A history in which a later write was answered, that no server holds: a lost it.
    std::vector<WriteRecord> wrongHistory = history;
    // Sent at 200, well after a0-1 was answered at 10, so the a0-1 that a still holds cannot have
    // replaced it.
    wrongHistory.push_back({camera.key(), QStringLiteral("a0-2"), 200, 210});
    EXPECT_EQ(1, lostWrites(wrongHistory, objectValues(cluster, 0), &checked).size());

    // No waiting: the link is still cut, and the difference is what is wanted here.
    const QStringList apart = differencesAfter(cluster, 0);
    // The start of a line names the table and the side, so a match on the wrong server does not
    // pass.
    const auto shows = [&](const QString& start, const QString& text)
    {
        return std::any_of(apart.begin(), apart.end(),
            [&](const QString& line) { return line.startsWith(start) && line.contains(text); });
    };
    // The camera, and its transaction (the log keeps no values).
    EXPECT_TRUE(shows(QStringLiteral("tables.cameras only on a: "), QStringLiteral("a0-1")))
        << lines(apart);
    EXPECT_TRUE(shows(QStringLiteral("log only on a: "), QString())) << lines(apart);

    // Healed, the same checks find nothing.
    cluster.link(0, 1).heal();
    // The write has to travel to b after the heal, so this waits up to 30 seconds for the states
    // to match.
    const QStringList after = differencesAfter(cluster, 30000);
    EXPECT_TRUE(after.isEmpty()) << lines(after);
    // The same history that showed a loss on b before the heal must show none now.
    const QStringList lostAfter = lostWrites(history, objectValues(cluster, 1), &checked);
    EXPECT_TRUE(lostAfter.isEmpty()) << lines(lostAfter);
}

} // namespace
} // namespace test::fault
