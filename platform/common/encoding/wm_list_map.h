// WmListMap: an ordered list of (key, value) pairs that keeps duplicates, as URL query
// items and request parameters come. Lookups scan from the front and take the first
// match. A value type; no locking.
#pragma once

#include <utility>
#include <vector>

template<class Key, class Value>
class WmListMap
{
public:
    using value_type = std::pair<Key, Value>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    // Appends; an existing pair of the same key stays in front.
    void insert(const Key& key, const Value& value) { m_items.emplace_back(key, value); }

    const_iterator find(const Key& key) const
    {
        for (auto it = m_items.begin(); it != m_items.end(); ++it)
        {
            if (it->first == key)
                return it;
        }
        return m_items.end();
    }

    bool contains(const Key& key) const { return find(key) != m_items.end(); }

    Value value(const Key& key, const Value& defaultValue = Value()) const
    {
        const auto it = find(key);
        return it == m_items.end() ? defaultValue : it->second;
    }

    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }
    int size() const { return int(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    void clear() { m_items.clear(); }

    bool operator==(const WmListMap& other) const { return m_items == other.m_items; }

private:
    std::vector<value_type> m_items;
};
