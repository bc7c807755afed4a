/*
 * Keeps idle sockets and the current Digest challenge in one map entry per key, under one mutex. A
 * request takes a socket and an authorization count, then puts the socket back or offers the new
 * challenge it was sent. Sockets to be dropped are gathered in a local list under the lock and
 * closed after it is released. Expiry is checked both when a socket is taken and by a timed sweep,
 * which the first put starts and which re-arms itself while any socket remains idle.
 */
#include "http_connection_pool.h"

#include "wm_io_strand.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace zr_http {

namespace {

using Sockets = std::vector<std::shared_ptr<WmStreamSocket>>;

// Must be called with the pool's mutex free; the callers pass a local list that no other thread
// can see.
void closeAll(Sockets* sockets)
{
    for (const auto& socket: *sockets)
        socket->close();
    sockets->clear();
}

} // namespace

struct HttpConnectionPool::Private
{
    struct Idle
    {
        std::shared_ptr<WmStreamSocket> socket;
        // Pool clock time of the put, in milliseconds; the age is measured from here.
        qint64 sinceMs = 0;
    };
    struct Entry
    {
        // put() appends under the mutex with a clock that never goes back, so the order holds
        // without sorting.
        std::vector<Idle> idle;     // oldest first
        DigestChallenge challenge;
        // The last count handed out on the challenge's nonce; 0 means none yet, so the first
        // request gets 1.
        quint32 nonceCount = 0;
        // Stamped by entryLocked() and nextAuthorization(); the smallest value is evicted first.
        qint64 usedMs = 0;
    };

    Settings settings;
    QElapsedTimer clock;
    std::shared_ptr<WmIoStrand> strand = WmIoStrand::create();

    mutable std::mutex mutex;
    std::map<Key, Entry> entries;
    // True from the put that starts a sweep until a sweep finds nothing idle. It keeps a second
    // timer chain from starting beside the first.
    bool sweepArmed = false;

    qint64 nowMs() const { return clock.elapsed(); }

    // The key's entry, made room for when new: the least recently used key goes, its idle
    // connections into *closed.
    Entry& entryLocked(const Key& key, Sockets* closed)
    {
        auto it = entries.find(key);
        if (it == entries.end())
        {
            // Eviction comes before the insertion, so the new entry cannot be its own victim. With
            // maxKeys 2 and entries used at 100 and 300, the one from 100 goes, along with its
            // challenge and count.
            while (!entries.empty() && int(entries.size()) >= settings.maxKeys)
            {
                const auto oldest = std::min_element(entries.begin(), entries.end(),
                    [](const auto& a, const auto& b) { return a.second.usedMs < b.second.usedMs; });
                for (Idle& idle: oldest->second.idle)
                    closed->push_back(std::move(idle.socket));
                entries.erase(oldest);
            }
            it = entries.emplace(key, Entry()).first;
        }
        it->second.usedMs = nowMs();
        return it->second;
    }

    // Idle connections past their time go into *closed; true when some stay.
    bool expireLocked(Sockets* closed)
    {
        const qint64 now = nowMs();
        bool remaining = false;
        for (auto& [key, entry]: entries)
        {
            auto& idle = entry.idle;
            // As the oldest come first, the first fresh item ends the expired run. With a timeout
            // of 5000 at time 12000, items from 6500 and 7000 go (ages 5500 and 5000) and one from
            // 9000 stays.
            const auto fresh = std::find_if(idle.begin(), idle.end(),
                [&](const Idle& item) { return now - item.sinceMs < settings.idleTimeoutMs; });
            for (auto it = idle.begin(); it != fresh; ++it)
                closed->push_back(std::move(it->socket));
            idle.erase(idle.begin(), fresh);
            remaining = remaining || !idle.empty();
        }
        return remaining;
    }
};

HttpConnectionPool::HttpConnectionPool(const Settings& settings): d(std::make_unique<Private>())
{
    d->settings = settings;
    // A limit of 0 is allowed and means that nothing is kept: put() then closes what it is given.
    d->settings.maxIdlePerKey = std::max(0, settings.maxIdlePerKey);
    // At least one key, so that entryLocked() always has room for the entry it returns.
    d->settings.maxKeys = std::max(1, settings.maxKeys);
    d->settings.idleTimeoutMs = std::max(1, settings.idleTimeoutMs);
    d->clock.start();
}

std::shared_ptr<HttpConnectionPool> HttpConnectionPool::create()
{
    return create(Settings());
}

std::shared_ptr<HttpConnectionPool> HttpConnectionPool::create(const Settings& settings)
{
    // The constructor is private, which rules out std::make_shared. Shared ownership is required,
    // since armSweep() relies on weak_from_this().
    return std::shared_ptr<HttpConnectionPool>(new HttpConnectionPool(settings));
}

HttpConnectionPool::~HttpConnectionPool()
{
    // Timers are cancelled first, then the remaining sockets are closed.
    d->strand->cancelAllTimers();
    clear();
}

std::shared_ptr<WmStreamSocket> HttpConnectionPool::take(const Key& key)
{
    Sockets dead;
    std::shared_ptr<WmStreamSocket> found;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        const auto it = d->entries.find(key);
        if (it == d->entries.end())
            return nullptr;
        auto& idle = it->second.idle;
        const qint64 now = d->nowMs();
        // Goes from the newest to the oldest and discards the unusable ones on the way. If the
        // newest has timed out, so have all the others, and the list ends up empty.
        while (!idle.empty() && !found)
        {
            Private::Idle item = std::move(idle.back());
            idle.pop_back();
            // A connection the server closed (or wrote to) meanwhile is of no use.
            if (now - item.sinceMs < d->settings.idleTimeoutMs && item.socket->isIdleUsable())
                found = std::move(item.socket);
            else
                dead.push_back(std::move(item.socket));
        }
    }
    closeAll(&dead);
    return found;
}

void HttpConnectionPool::put(const Key& key, std::shared_ptr<WmStreamSocket> socket)
{
    if (!socket)
        return;
    Sockets closed;
    bool startSweep = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        Private::Entry& entry = d->entryLocked(key, &closed);
        if (int(entry.idle.size()) < d->settings.maxIdlePerKey)
        {
            entry.idle.push_back(Private::Idle{std::move(socket), d->nowMs()});
            // Decided and marked under the same lock, so of several concurrent puts just one
            // starts the timer.
            startSweep = !d->sweepArmed;
            d->sweepArmed = true;
        }
        else
        {
            closed.push_back(std::move(socket));
        }
    }
    closeAll(&closed);
    if (startSweep)
        armSweep();
}

void HttpConnectionPool::armSweep()
{
    // Half the timeout bounds how late a sweep notices: with 5000 it runs about every 2500, so an
    // unused socket is closed at an age of roughly 7500 at the latest. take() checks the age
    // itself and does not depend on this.
    d->strand->startTimer(std::max(1, d->settings.idleTimeoutMs / 2),
        [weak = weak_from_this()]()
        {
            if (const auto self = weak.lock())
                self->sweep();
        });
}

// Closes what has been idle too long, and comes back while anything stays idle; a put
// after that arms it again.
void HttpConnectionPool::sweep()
{
    Sockets expired;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        again = d->expireLocked(&expired);
        // Set before the lock is released: a put that comes before the re-arm below sees the flag
        // and starts no second timer.
        d->sweepArmed = again;
    }
    closeAll(&expired);
    if (again)
        armSweep();
}

bool HttpConnectionPool::nextAuthorization(const Key& key, DigestChallenge* challenge, quint32* nonceCount)
{
    // Challenge and count are copied under one lock, so the pair belongs together and two requests
    // never get the same count on a nonce.
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto it = d->entries.find(key);
    if (it == d->entries.end() || it->second.challenge.nonce.isEmpty())
        return false;
    Private::Entry& entry = it->second;
    // Counts never wrap on one nonce: past the last one, the server is asked for a new one.
    if (entry.nonceCount == std::numeric_limits<quint32>::max())
        return false;
    entry.usedMs = d->nowMs();
    *challenge = entry.challenge;
    *nonceCount = ++entry.nonceCount;
    return true;
}

void HttpConnectionPool::offerChallenge(const Key& key, const DigestChallenge& challenge,
    const QByteArray& usedNonce)
{
    Sockets closed;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        Private::Entry& entry = d->entryLocked(key, &closed);
        const bool exhausted = entry.nonceCount == std::numeric_limits<quint32>::max();
        // If two requests used nonce A and the first refusal brought B, the second still names A,
        // which no longer matches, so B and its count stay. With no challenge stored and none
        // used, both nonces are empty and the new one is taken. A used-up count lets any challenge
        // in.
        if (entry.challenge.nonce == usedNonce || exhausted)
        {
            entry.challenge = challenge;
            // The next request then sends count 1 on the new nonce.
            entry.nonceCount = 0;
        }
    }
    closeAll(&closed);
}

int HttpConnectionPool::idleCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    int count = 0;
    for (const auto& [key, entry]: d->entries)
        count += int(entry.idle.size());
    return count;
}

void HttpConnectionPool::clear()
{
    Sockets closed;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (auto& [key, entry]: d->entries)
        {
            for (Private::Idle& idle: entry.idle)
                closed.push_back(std::move(idle.socket));
        }
        // sweepArmed is left as it is: a sweep still pending finds nothing idle and resets it.
        d->entries.clear();
    }
    closeAll(&closed);
}

} // namespace zr_http
