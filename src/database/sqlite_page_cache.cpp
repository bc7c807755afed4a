#include "sqlite_page_cache.h"

#include <sqlite3.h>

#include <atomic>
#include <new>

namespace ec2 {

namespace {

// Where SQLite's locks lie in a database file. The page that holds this byte never holds
// data, and the b-tree parks a swapped page under its number.
constexpr unsigned kPendingByte = 0x40000000;

sqlite3_pcache_methods2 s_base; // the default cache it wraps
sqlite3_pcache_methods2 s_methods;
std::atomic<quint64> s_parked{0};

struct Cache
{
    sqlite3_pcache* inner;
    unsigned parkingKey; // the b-tree's temporary number for this page size
};

Cache* cache(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

// Only a swap's rekeys park a page: a fetch of the lock-byte page itself keeps its number.
unsigned parkedKey(const Cache* c, unsigned key) { return key == c->parkingKey ? 0u : key; }

sqlite3_pcache* create(int pageSize, int extraSize, int purgeable)
{
    sqlite3_pcache* inner = s_base.xCreate(pageSize, extraSize, purgeable);
    if (!inner)
        return nullptr;
    auto* created = new (std::nothrow) Cache{inner, kPendingByte / static_cast<unsigned>(pageSize) + 1};
    if (!created)
        s_base.xDestroy(inner);
    return reinterpret_cast<sqlite3_pcache*>(created);
}

// A method that the default cache serves as it is, on the cache beneath.
template<auto Method>
struct Inner;
template<class Result, class... Args, Result (*sqlite3_pcache_methods2::*Method)(sqlite3_pcache*, Args...)>
struct Inner<Method>
{
    static Result call(sqlite3_pcache* p, Args... args) { return (s_base.*Method)(cache(p)->inner, args...); }
};

void rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned oldKey, unsigned newKey)
{
    const Cache* c = cache(p);
    if (newKey == c->parkingKey)
        s_parked.fetch_add(1, std::memory_order_relaxed);
    s_base.xRekey(c->inner, page, parkedKey(c, oldKey), parkedKey(c, newKey));
}

void destroy(sqlite3_pcache* p)
{
    s_base.xDestroy(cache(p)->inner);
    delete cache(p);
}

bool installOnce()
{
    // Both calls are refused once SQLite has initialised.
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &s_base) != SQLITE_OK || !s_base.xCreate)
        return false;
    s_methods = s_base; // its version, its argument, its set-up and shut-down
    s_methods.xCreate = create;
    s_methods.xCachesize = Inner<&sqlite3_pcache_methods2::xCachesize>::call;
    s_methods.xPagecount = Inner<&sqlite3_pcache_methods2::xPagecount>::call;
    s_methods.xFetch = Inner<&sqlite3_pcache_methods2::xFetch>::call;
    s_methods.xUnpin = Inner<&sqlite3_pcache_methods2::xUnpin>::call;
    s_methods.xRekey = rekey;
    s_methods.xTruncate = Inner<&sqlite3_pcache_methods2::xTruncate>::call;
    s_methods.xDestroy = destroy;
    s_methods.xShrink = Inner<&sqlite3_pcache_methods2::xShrink>::call;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &s_methods) == SQLITE_OK;
}

} // namespace

bool WmSqlitePageCache::install()
{
    static const bool installed = installOnce();
    return installed;
}

quint64 WmSqlitePageCache::parkedSwaps()
{
    return s_parked.load(std::memory_order_relaxed);
}

} // namespace ec2
