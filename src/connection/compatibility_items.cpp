/*
 * Builds the list of version pairs declared to work together: each item is a version, a component
 * name and a second version, appended table by table.
 */
#include "compatibility_items.h"

namespace ec2 {
namespace {

struct Pair
{
    const char* first;
    const char* second;
};

constexpr Pair kAndroid[] = {
    {"2.0", "2.1"}, {"2.1", "2.0"}, {"2.1", "1.6"}, {"1.6", "2.0"},
    {"1.6", "2.1"}, {"1.6", "1.4"}, {"1.6", "1.5"}, {"1.6", "1.6"},
};
constexpr Pair kStreamHub[] = {
    {"2.0", "2.1"}, {"2.0", "1.6"}, {"2.1", "2.0"}, {"2.1", "1.6"}, {"1.6", "2.0"}, {"1.6", "2.1"},
};
// Every iOS client version works with every one of these, in this order both ways.
constexpr const char* kIosVersions[] = {"2.0", "2.1", "2.2", "2.3", "2.4", "1.5", "1.6"};
constexpr Pair kClient[] = {
    {"2.0", "1.6"}, {"2.1", "2.0"}, {"2.1", "1.6"}, {"1.6", "2.0"},
};

// Taking the array by reference lets n be deduced, so a table can gain a row without a count to
// adjust.
template<std::size_t n>
void append(WmCompatibilityItemList* items, const char* component, const Pair (&pairs)[n])
{
    for (const Pair& pair: pairs)
        items->emplace_back(QLatin1String(pair.first), QLatin1String(component), QLatin1String(pair.second));
}

} // namespace

WmCompatibilityItemList localCompatibilityItems()
{
    WmCompatibilityItemList items;
    append(&items, "android", kAndroid);
    append(&items, "StreamHub", kStreamHub);
    // Seven versions give 7 x 7 = 49 items, each version paired with itself too; with 8, 6 and 4
    // from the tables that makes 67.
    for (const char* first: kIosVersions)
    {
        for (const char* second: kIosVersions)
            items.emplace_back(QLatin1String(first), QStringLiteral("iOSClient"), QLatin1String(second));
    }
    append(&items, "Client", kClient);
    return items;
}

} // namespace ec2
