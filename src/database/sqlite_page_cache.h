// WmSqlitePageCache: SQLite's own page cache, with one key kept off its top. When a b-tree
// splits or merges pages it may swap two pages' numbers, and it parks one of them for a
// moment under the number of the lock-byte page (the page at 1 GiB, which never holds
// data). The default cache remembers the largest number it has seen until it is next
// truncated, and the truncate at the end of every write transaction walks its whole table
// when that number lies far above the database's size: so after such a swap, a commit costs
// time in proportion to the cache, and a writer could not keep a large one. Here the parked
// page goes under number 0 instead, which no page of a database has; everything else is the
// default cache's own.
//
// Ownership: install() makes it SQLite's page cache for the life of the process, over the
// default it wraps. Each cache it creates owns the default's cache beneath it.
//
// Threading: install() from any thread, before SQLite first runs in the process (SQLite
// takes a page cache only then); it does nothing once SQLite has. The caches are used as
// SQLite uses the default's: under the locks SQLite holds for them.
#pragma once

#include <QtCore/QtGlobal>

namespace ec2 {

class WmSqlitePageCache
{
public:
    // True once this is SQLite's page cache (also when it was before); false when SQLite
    // already ran with another.
    static bool install();

    // Pages parked under number 0 so far in the process: each one a commit's walk saved.
    static quint64 parkedSwaps();
};

} // namespace ec2
