// WmUniversalTcpListener's counts and bounds: admission of a new connection at the
// bounds, leases, user slots, the budget of bodies in memory and the descriptor limit.
#include "wm_universal_tcp_listener.h"
#include "wm_universal_tcp_listener_internal.h"

#include "detail/tcp_connection_processor_p.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Bodies up to this size pass the budget of bodies in memory whatever it holds.
constexpr qint64 kAlwaysAllowedBody = 64 * 1024;

} // namespace

int WmUniversalTcpListener::connectionCount() const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return d->counted;
}

int WmUniversalTcpListener::unauthenticatedConnectionCount() const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return d->unauthenticated;
}

int WmUniversalTcpListener::strangerConnectionCount() const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return d->unauthenticatedStrangers;
}

int WmUniversalTcpListener::idleConnectionCount() const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return int(std::count_if(d->connections.begin(), d->connections.end(), [](const auto& connection) {
        return connection->state == Private::Connection::State::waiting && !connection->stateful
            && connection->keptAlive && connection->idle;
    }));
}

namespace {

QByteArray userSlotKey(const QByteArray& kind, const WmUuid& userId)
{
    return kind + '/' + userId.toByteArray();
}

} // namespace

int WmUniversalTcpListener::userSlotCount(const QByteArray& kind, const WmUuid& userId) const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return d->userSlots.value(userSlotKey(kind, userId));
}

bool WmUniversalTcpListener::reserveUserSlot(WmConnectionLease* lease, const QByteArray& kind, const WmUuid& userId)
{
    const QByteArray key = userSlotKey(kind, userId);
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    if (!lease->counted)
        return false;   // closed already
    if (!lease->slot.isEmpty())
        return true;
    const auto it = d->userSlots.constFind(key);
    const int held = it == d->userSlots.constEnd() ? 0 : *it;
    if (held >= std::max(1, d->settings.maxTransactionConnectionsPerUser))
        return false;
    d->userSlots.insert(key, held + 1);
    lease->slot = key;
    return true;
}

WmConnectionLease::~WmConnectionLease()
{
    if (!counted && !lingering)
        return;
    if (const auto owner = listener.lock())
    {
        std::lock_guard<std::mutex> lock(owner->connectionsMutex);
        owner->release(this);
    }
}

int WmUniversalTcpListener::workerThreadCount() const
{
    return d->workers ? d->workers->threadCount() : 0;
}

qint64 WmUniversalTcpListener::inlineRequestCount() const
{
    return d->inlineServed;
}

int WmUniversalTcpListener::inlineThreadCount() const
{
    return d->inlineBusy;
}

qint64 WmUniversalTcpListener::bodyBytesInMemory() const
{
    return d->bodyBytes;
}

qint64 WmUniversalTcpListener::raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
}

bool WmUniversalTcpListener::reserveBodyBytes(qint64 more, qint64 total)
{
    if (total <= kAlwaysAllowedBody)
    {
        d->bodyBytes += more;
        return true;
    }
    qint64 current = d->bodyBytes;
    do
    {
        if (current + more > d->settings.maxBodyBytesInMemory)
            return false;
    } while (!d->bodyBytes.compare_exchange_weak(current, current + more));
    return true;
}

void WmUniversalTcpListener::rememberLogin(const QString& address)
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    d->knownAddresses.add(address);
}

void WmUniversalTcpListener::releaseBodyBytes(qint64 bytes)
{
    d->bodyBytes -= bytes;
}

// Makes room for a new connection: over the bound, the connection closing longest after
// a refusal goes, else the longest idle kept-alive connection; over the bound of
// connections nobody has logged in on, the one of them closing longest after a refusal
// goes, else the one that has waited longest for its head. A stranger's connection makes
// room among strangers' only (of which there are at most maxStrangers); one from a known
// address among strangers' first, then among its own kind.
bool WmUniversalTcpListener::Private::admit(const ConnectionPtr& connection, std::vector<ConnectionPtr>* evicted,
    std::vector<std::shared_ptr<WmStreamSocket>>* ended)
{
    const QString address = connection->socket->remoteAddress().address;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    const bool known = knownAddresses.contains(address);
    if (counted >= maxConnections && !evictLingering(/*unauthenticatedOnly*/ false, ended))
    {
        const ConnectionPtr victim = oldestWaiting(/*keptAliveIdleOnly*/ true, /*unauthenticatedOnly*/ false);
        if (!victim)
            return false;
        forget(victim);
        evicted->push_back(victim);
    }
    if (!known && (unauthenticatedStrangers >= maxStrangers || unauthenticated >= maxUnauthenticated)
        && !evictLingering(true, ended, /*strangersOnly*/ true) && !evictWaiting(&waitingStrangers, evicted))
    {
        return false;
    }
    if (known && unauthenticated >= maxUnauthenticated && !evictLingering(true, ended, /*strangersOnly*/ true)
        && !evictWaiting(&waitingStrangers, evicted) && !evictLingering(true, ended)
        && !evictWaiting(&waitingKnown, evicted))
    {
        return false;
    }
    connection->lease = std::make_shared<WmConnectionLease>(weak_from_this());
    connection->lease->known = known;
    {
        std::lock_guard<std::mutex> processorLock(connection->processor->d->socketMutex);
        connection->processor->d->lease = connection->lease;
    }
    ++counted;
    ++unauthenticated;
    if (!known)
        ++unauthenticatedStrangers;
    connection->state = Connection::State::waiting;
    connection->position = connections.insert(connections.end(), connection);
    enterWaitOrder(connection);
    return true;
}

bool WmUniversalTcpListener::Private::evictWaiting(std::list<Connection*>* order, std::vector<ConnectionPtr>* evicted)
{
    if (order->empty())
        return false;
    // The connection's own entry of `connections` holds it while it is listed.
    const ConnectionPtr victim = *order->front()->position;
    forget(victim);
    evicted->push_back(victim);
    return true;
}

void WmUniversalTcpListener::Private::enterWaitOrder(const ConnectionPtr& connection)
{
    leaveWaitOrder(connection.get());
    if (connection->stateful || !connection->lease || connection->lease->authenticated)
        return;
    connection->waitOrder = connection->lease->known ? &waitingKnown : &waitingStrangers;
    connection->waitPosition = connection->waitOrder->insert(connection->waitOrder->end(), connection.get());
}

void WmUniversalTcpListener::Private::leaveWaitOrder(Connection* connection)
{
    if (!connection->waitOrder)
        return;
    connection->waitOrder->erase(connection->waitPosition);
    connection->waitOrder = nullptr;
}

WmUniversalTcpListener::Private::ConnectionPtr WmUniversalTcpListener::Private::oldestWaiting(
    bool keptAliveIdleOnly, bool unauthenticatedOnly) const
{
    ConnectionPtr result;
    for (const auto& connection: connections)
    {
        if (connection->state != Connection::State::waiting || connection->stateful)
            continue;
        if (keptAliveIdleOnly && !(connection->keptAlive && connection->idle))
            continue;
        if (unauthenticatedOnly && connection->lease->authenticated)
            continue;
        if (!result || connection->waitingSince < result->waitingSince)
            result = connection;
    }
    return result;
}

// Under connectionsMutex. A connection that a processor took has handed its lease on
// (the caller has taken it out): it keeps counting.
void WmUniversalTcpListener::Private::forget(const ConnectionPtr& connection)
{
    if (connection->state == Connection::State::closed)
        return;
    connection->state = Connection::State::closed;
    if (connection->stateful && connection->processor)
    {
        connection->tellOwed = true;
        ++owedTells;
    }
    cancelDeadlineTimer(connection);
    leaveWaitOrder(connection.get());
    if (connection->handshakeSlot)
    {
        connection->handshakeSlot = false;
        --strangerHandshakes;
    }
    // The last reference may be the list's: the caller holds its own.
    const ConnectionPtr keep = connection;
    connections.erase(connection->position);
    if (connection->lease)
        release(connection->lease.get());
}

// Under connectionsMutex; once per lease.
void WmUniversalTcpListener::Private::release(WmConnectionLease* lease)
{
    stopLingering(lease);
    if (!lease->counted.exchange(false))
        return;
    --counted;
    if (!lease->authenticated)
    {
        --unauthenticated;
        if (!lease->known)
            --unauthenticatedStrangers;
    }
    if (lease->slot.isEmpty())
        return;
    const auto it = userSlots.find(lease->slot);
    if (it != userSlots.end() && --*it <= 0)
        userSlots.erase(it);
}

// Under connectionsMutex.
void WmUniversalTcpListener::Private::markAuthenticated(WmConnectionLease* lease)
{
    if (!lease || !lease->counted || lease->authenticated)
        return;
    lease->authenticated = true;
    --unauthenticated;
    if (!lease->known)
        --unauthenticatedStrangers;
}

// A processor that parked with state of its own hears once that its connection ended
// while it waited: in a worker (it may block a little on its own locks), or here once
// the workers have stopped. forget() owes it the call, so that stop() waits for it.
void WmUniversalTcpListener::Private::tellParkedEnd(const ConnectionPtr& connection)
{
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (!connection->tellOwed)
            return;
        connection->tellOwed = false;
    }
    const auto tell = [self = shared_from_this(), connection]()
        {
            connection->processor->parkedConnectionClosed();
            self->endOwedTell();
        };
    if (!workers || !workers->post(tell))
        tell();
}

// Under connectionsMutex: the connection ended in the hands of a worker, which tells
// its processor itself if at all (finish). Dropped here rather than never owed: a thread
// that closed the connection just before, and has not told yet, must not tell a processor
// the worker is taking away.
void WmUniversalTcpListener::Private::dropOwedTell(Connection* connection)
{
    if (!std::exchange(connection->tellOwed, false))
        return;
    if (--owedTells == 0)
        tellsOver.notify_all();
}

void WmUniversalTcpListener::Private::endOwedTell()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (--owedTells == 0)
        tellsOver.notify_all();
}

int WmUniversalTcpListener::lingeringConnectionCount() const
{
    std::lock_guard<std::mutex> lock(d->connectionsMutex);
    return int(d->lingering.size());
}

void WmUniversalTcpListener::lingerAndClose(const std::shared_ptr<WmStreamSocket>& socket,
    std::shared_ptr<WmConnectionLease> lease, const QByteArray& pending)
{
    d->lingerAndClose(socket, std::move(lease), pending);
}

// Under connectionsMutex.
void WmUniversalTcpListener::Private::stopLingering(WmConnectionLease* lease)
{
    if (!lease->lingering.exchange(false))
        return;
    lingering.erase(lease->lingerPosition);
}

bool WmUniversalTcpListener::Private::evictLingering(bool unauthenticatedOnly,
    std::vector<std::shared_ptr<WmStreamSocket>>* ended, bool strangersOnly)
{
    const auto victim = std::find_if(lingering.begin(), lingering.end(),
        [unauthenticatedOnly, strangersOnly](const WmConnectionLease* lease)
        {
            return lease->counted && !(unauthenticatedOnly && lease->authenticated)
                && !(strangersOnly && (lease->authenticated || lease->known));
        });
    if (victim == lingering.end())
        return false;
    WmConnectionLease* const lease = *victim;
    // The socket still holds the lease, which no longer counts: its end takes no lock here.
    if (auto socket = lease->socket.lock())
        ended->push_back(std::move(socket));
    release(lease);
    return true;
}

void WmUniversalTcpListener::Private::lingerAndClose(const std::shared_ptr<WmStreamSocket>& socket,
    std::shared_ptr<WmConnectionLease> lease, const QByteArray& pending)
{
    if (!socket)
        return;
    if (!lease)
    {
        // A place in the list alone, let go of when the socket closes.
        lease = std::make_shared<WmConnectionLease>(weak_from_this(), /*isCounted*/ false);
        socket->holdUntilClosed(lease);
    }
    std::vector<std::shared_ptr<WmStreamSocket>> ended;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        while (!lingering.empty() && int(lingering.size()) >= std::max(1, settings.maxLingeringConnections))
        {
            WmConnectionLease* const oldest = lingering.front();
            if (auto oldestSocket = oldest->socket.lock())
                ended.push_back(std::move(oldestSocket));
            release(oldest);
        }
        lease->socket = socket;
        lease->lingering = true;
        lease->lingerPosition = lingering.insert(lingering.end(), lease.get());
    }
    for (const auto& oldest: ended)
        oldest->shutdown();
    lease.reset();  // a socket closed meanwhile has let go of it already: it unlists itself here

    const int timeoutMs = std::max(1, settings.lingerTimeoutMs);
    // The whole closing ends by the deadline, however slowly the peer reads or trickles
    // (weak: the socket owns its strand and so this timer).
    std::weak_ptr<WmStreamSocket> weakSocket = socket;
    socket->strand()->startTimer(timeoutMs,
        [weakSocket]()
        {
            if (const auto lingering = weakSocket.lock())
                lingering->close();
        });
    if (pending.isEmpty())
    {
        wmLingeringClose(socket, timeoutMs);
        return;
    }
    socket->sendAsync(pending,
        [socket, timeoutMs](int error, qint64)
        {
            if (error)
                socket->close();
            else
                wmLingeringClose(socket, timeoutMs);
        });
}
