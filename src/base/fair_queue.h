// WmFairQueue: items queued per key (a user) and served in rounds, so that one key's many
// items never stand before another key's first one. In each round every key with items
// has one turn, in the order the keys came; a key that had its turn waits for the next
// round, and a key that comes meanwhile (it had no items) joins the round under way,
// ahead of the keys served already. Each key's items keep their order. What is bounded
// per key is the owner's choice (countOf). A plain container over copyable keys with
// qHash: its owner guards it.
#pragma once

#include <QtCore/QHash>

#include <deque>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

namespace ec2 {

template<class Key, class Item>
class WmFairQueue
{
public:
    WmFairQueue() = default;
    // The round's mark points into its own list.
    WmFairQueue(const WmFairQueue&) = delete;
    WmFairQueue& operator=(const WmFairQueue&) = delete;

    bool empty() const { return m_turns.empty(); }
    int size() const { return m_size; }
    // The items of that key waiting now.
    int countOf(const Key& key) const
    {
        const auto it = m_queues.constFind(key);
        return it == m_queues.constEnd() ? 0 : int(it->items.size());
    }

    // Behind the key's other items; a key new to the queue has its turn in this round.
    void push(const Key& key, Item item)
    {
        auto it = m_queues.find(key);
        if (it == m_queues.end())
        {
            it = m_queues.insert(key, Queue());
            it->turn = m_turns.insert(m_nextRound, key);
        }
        it->items.push_back(std::move(item));
        ++m_size;
    }
    // Before the key's other items, and the key has the first turn: for an item taken out
    // and given back unserved.
    void pushFront(const Key& key, Item item)
    {
        auto it = m_queues.find(key);
        if (it == m_queues.end())
        {
            it = m_queues.insert(key, Queue());
            it->turn = m_turns.insert(m_turns.begin(), key);
        }
        else
        {
            if (it->turn == m_nextRound)
                ++m_nextRound;
            m_turns.splice(m_turns.begin(), m_turns, it->turn);
        }
        it->items.push_front(std::move(item));
        ++m_size;
    }

    // The next item and its key, not on an empty queue. From now until it is taken it
    // stays the next one: a key that comes meanwhile waits behind it.
    const Key& frontKey()
    {
        settleRound();
        return m_turns.front();
    }
    const Item& front() { return m_queues.find(frontKey())->items.front(); }
    // The item pop() would take now, not on an empty queue; a look that decides nothing:
    // a key that comes before the pop still joins the round under way, and may go first.
    const Item& peek() const { return m_queues.constFind(m_turns.front())->items.front(); }
    // Takes the next item; its key's next turn is in the next round.
    Item pop()
    {
        settleRound();
        return takeFrom(m_turns.begin());
    }
    // The same for the first key in turn order that `accepts` takes (a key whose earlier
    // item is still being served, say, waits for a later turn); false when none, and then
    // the round stands as it was.
    template<class KeyPredicate>
    bool popFor(KeyPredicate accepts, Key* key, Item* item)
    {
        const Turn round = m_nextRound;
        settleRound();
        for (auto turn = m_turns.begin(); turn != m_turns.end(); ++turn)
        {
            if (!accepts(*turn))
                continue;
            *key = *turn;
            *item = takeFrom(turn);
            return true;
        }
        m_nextRound = round;
        return false;
    }

    // Takes out every item the predicate picks, key by key in turn order.
    template<class Predicate>
    std::vector<Item> takeIf(Predicate picks)
    {
        std::vector<Item> taken;
        for (auto key = m_turns.begin(); key != m_turns.end();)
        {
            const auto it = m_queues.find(*key);
            std::deque<Item>& items = it->items;
            for (auto item = items.begin(); item != items.end();)
            {
                if (!picks(*item))
                {
                    ++item;
                    continue;
                }
                taken.push_back(std::move(*item));
                item = items.erase(item);
                --m_size;
            }
            if (!items.empty())
            {
                ++key;
                continue;
            }
            m_queues.erase(it);
            key = eraseTurn(key);
        }
        return taken;
    }

    std::vector<Item> takeAll()
    {
        return takeIf([](const Item&) { return true; });
    }

private:
    using Turn = typename std::list<Key>::iterator;

    struct Queue
    {
        std::deque<Item> items;
        Turn turn;
    };

    // Once every key of the round had its turn, the next round begins.
    void settleRound()
    {
        if (m_turns.begin() == m_nextRound)
            m_nextRound = m_turns.end();
    }

    Turn eraseTurn(Turn turn)
    {
        if (turn == m_nextRound)
            ++m_nextRound;
        return m_turns.erase(turn);
    }

    Item takeFrom(Turn turn)
    {
        const Key key = *turn;
        eraseTurn(turn);
        const auto it = m_queues.find(key);
        Item item = std::move(it->items.front());
        it->items.pop_front();
        --m_size;
        if (it->items.empty())
        {
            m_queues.erase(it);
            return item;
        }
        it->turn = m_turns.insert(m_turns.end(), key);
        if (m_nextRound == m_turns.end())
            m_nextRound = it->turn;
        return item;
    }

    QHash<Key, Queue> m_queues;     // keys with items only
    // Each key of m_queues once: those yet to have their turn in this round, then (from
    // m_nextRound) those that had it, in the order of their next turns.
    std::list<Key> m_turns;
    Turn m_nextRound = m_turns.end();
    int m_size = 0;
};

} // namespace ec2
