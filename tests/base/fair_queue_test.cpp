// The queue of users' turns: which item comes next after a script of pushes, pushes to
// the front, pops, pops that skip a key and removals.
#include "base/fair_queue.h"

#include <gtest/gtest.h>

#include <QtCore/QStringList>

using ec2::WmFairQueue;

namespace {

// Each token of the script, the item's key being its first letter:
//   a1    push a1;          ^a1   push a1 to the front;
//   -     pop (written out); -!a  pop the next item whose key is not a (written out);
//   ~a1   take a1 out (written out as [a1]);
//   ?     peek at the next item; =  look at the front, which fixes it (neither written).
// The rest of the queue is popped and written out at the end.
QString play(const QString& script)
{
    WmFairQueue<QChar, QString> queue;
    QStringList out;
    for (const QString& token: script.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {
        if (token == QLatin1String("-"))
        {
            out << queue.pop();
        }
        else if (token.startsWith(QLatin1String("-!")))
        {
            QChar key;
            QString item;
            if (queue.popFor([&](const QChar& k) { return k != token.at(2); }, &key, &item))
                out << item;
        }
        else if (token == QLatin1String("?"))
        {
            queue.peek();
        }
        else if (token == QLatin1String("="))
        {
            queue.front();
        }
        else if (token.startsWith(QLatin1Char('~')))
        {
            for (const QString& taken: queue.takeIf([&](const QString& item) { return item == token.mid(1); }))
                out << QLatin1Char('[') + taken + QLatin1Char(']');
        }
        else if (token.startsWith(QLatin1Char('^')))
        {
            queue.pushFront(token.at(1), token.mid(1));
        }
        else
        {
            queue.push(token.at(0), token);
        }
    }
    while (!queue.empty())
        out << queue.pop();
    EXPECT_EQ(0, queue.size());
    return out.join(QLatin1Char(' '));
}

struct Case
{
    const char* name;
    const char* script;
    const char* expected;
};

const Case kCases[] = {
    {"one key keeps its order", "a1 a2 a3", "a1 a2 a3"},
    {"keys take turns", "a1 a2 a3 b1 c1", "a1 b1 c1 a2 a3"},
    {"a key that comes after another had its turn goes first", "a1 a2 - b1 b2", "a1 b1 a2 b2"},
    {"a key that comes joins the round under way", "a1 a2 b1 b2 - c1", "a1 b1 c1 a2 b2"},
    {"rounds go on while keys come and go", "a1 a2 a3 - b1 - - c1", "a1 b1 a2 c1 a3"},
    {"a push to the front has the next turn", "a1 b1 b2 ^b0", "b0 a1 b1 b2"},
    {"items given back keep the order they were taken in", "a1 a2 b1 - - ^b1 ^a1", "a1 b1 a1 b1 a2"},
    {"a pop may skip a key", "a1 a2 b1 -!a", "b1 a1 a2"},
    {"a pop that skips every key takes nothing", "a1 -!a", "a1"},
    {"items taken out leave the rest in turn", "a1 a2 b1 b2 ~a2 ~b1", "[a2] [b1] a1 b2"},
    {"a key emptied by a removal leaves the turns", "a1 b1 c1 ~b1 b2", "[b1] a1 c1 b2"},
    // A key that comes while the only other one is served goes before that one's next,
    // however often someone looked at the queue meanwhile, unless the front was fixed.
    {"a peek fixes no turn", "a1 a2 - ? b1", "a1 b1 a2"},
    {"a pop that takes nothing fixes no turn", "a1 a2 - -!a b1", "a1 b1 a2"},
    {"the front stays the next one once looked at", "a1 a2 - = b1", "a1 a2 b1"},
};

TEST(WmFairQueue, ServesKeysInTurn)
{
    for (const Case& c: kCases)
        EXPECT_EQ(play(QLatin1String(c.script)), QLatin1String(c.expected)) << c.name;
}

TEST(WmFairQueue, CountsItemsPerKey)
{
    WmFairQueue<QChar, int> queue;
    EXPECT_TRUE(queue.empty());
    for (int i = 0; i < 3; ++i)
        queue.push(QLatin1Char('a'), i);
    queue.push(QLatin1Char('b'), 9);
    EXPECT_EQ(4, queue.size());
    EXPECT_EQ(3, queue.countOf(QLatin1Char('a')));
    EXPECT_EQ(1, queue.countOf(QLatin1Char('b')));
    EXPECT_EQ(0, queue.countOf(QLatin1Char('c')));
    EXPECT_EQ(QLatin1Char('a'), queue.frontKey());
    EXPECT_EQ(0, queue.front());
    EXPECT_EQ(0, queue.pop());
    EXPECT_EQ(QLatin1Char('b'), queue.frontKey());
    EXPECT_EQ(2, queue.countOf(QLatin1Char('a')));
    EXPECT_EQ(3u, queue.takeAll().size());
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(0, queue.countOf(QLatin1Char('a')));
}

} // namespace
