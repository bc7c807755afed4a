#include "distributed_mutex.h"

#include "distributed_mutex_manager.h"

#include <algorithm>
#include <utility>

namespace ec2 {

namespace {

bool isServer(const ApiPeerAliveData& data)
{
    return data.peer.peerType == Wm::PeerType::server;
}

} // namespace

bool LockRuntimeInfo::operator<(const LockRuntimeInfo& other) const
{
    if (timestamp != other.timestamp)
        return timestamp < other.timestamp;
    return WmUuidQtLess()(peer, other.peer);
}

WmDistributedMutex::WmDistributedMutex(WmDistributedMutexManager* owner, const QString& name):
    m_name(name),
    m_timer(new QTimer()),
    m_context(owner->m_context)
{
    connect(owner, &WmDistributedMutexManager::peerFound, this, &WmDistributedMutex::at_newPeerFound,
        Qt::DirectConnection);
    connect(owner, &WmDistributedMutexManager::peerLost, this, &WmDistributedMutex::at_peerLost,
        Qt::DirectConnection);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &WmDistributedMutex::at_timeout);
}

WmDistributedMutex::~WmDistributedMutex()
{
    // Deleted here, in its own thread, rather than by a later event that may never come.
    QTimer* timer = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        timer = m_timer;
        m_timer = nullptr;
    }
    unlock();
    delete timer;
}

void WmDistributedMutex::lockAsync(int timeoutMs)
{
    QMutexLocker registry(&m_context->mutex);
    QMutexLocker lock(&m_mutex);
    if (m_claimed)
        return; // one claim per object
    m_claimed = true;
    const bool registered = m_context->isRegistered(m_name, this);
    const bool first = m_context->isFirst(m_name, this);
    registry.unlock();
    if (!registered)
        return; // released before its claim: nothing to claim any more
    if (m_timer)
        m_timer->start(std::max(timeoutMs, 0));
    // An earlier mutex of the name still claims or holds it: this one claims once that is
    // released, so that this server never lets a peer through while one of its own holds it.
    m_waitingForTurn = !first;
    if (first)
        beginClaim();
}

void WmDistributedMutex::beginClaim()
{
    m_selfLock.name = m_name;
    m_selfLock.peer = m_context->bus->localPeerId();
    m_selfLock.timestamp = m_context->newTimestamp();
    m_selfLock.userData = m_context->userData(m_name);
    m_selfLock.peerRuntimeId = m_context->bus->localRuntimeId();
    m_selfLock.claimRuntimeId = m_selfLock.peerRuntimeId;
    sendTransaction(m_selfLock, ApiCommand::lockRequest, WmUuid());
    m_lockEntries.emplace(m_selfLock, 0);
    // Requests deferred while there was no claim are weighed against it now: one that comes
    // first is answered at once, or its sender and this peer would wait for each other.
    const QList<ApiLockData> deferred = std::exchange(m_delayedResponses, {});
    m_claimsByPeer.clear(); // deferred counts only: there were no entries before the claim
    for (const ApiLockData& request: deferred)
        handleRequest(request);
    checkForLocked();
}

void WmDistributedMutex::startWaitingClaim()
{
    QMutexLocker lock(&m_mutex);
    if (!m_waitingForTurn)
        return;
    m_waitingForTurn = false;
    beginClaim();
}

void WmDistributedMutex::unlock()
{
    m_context->releaseMutex(m_name, this);
    {
        QMutexLocker lock(&m_mutex);
        dropTimer();
        for (const ApiLockData& request: m_delayedResponses)
            sendAnswer(request);
        m_delayedResponses.clear();
        m_selfLock.peer = WmUuid();
        m_locked = false;
        m_waitingForTurn = false;
        m_answeredPeers.clear();
        m_peerRuns.clear();
        m_lockEntries.clear();
        m_claimsByPeer.clear();
    }
    // Only now, with every deferred request answered, may the next mutex of the name claim.
    m_context->startWaitingClaim(m_name);
}

bool WmDistributedMutex::isLocking() const
{
    QMutexLocker lock(&m_mutex);
    return m_waitingForTurn || !m_lockEntries.empty();
}

bool WmDistributedMutex::isLocked() const
{
    QMutexLocker lock(&m_mutex);
    return m_locked;
}

bool WmDistributedMutex::checkUserData() const
{
    QMutexLocker lock(&m_mutex);
    const WmMutexUserDataHandler* handler = m_context->userDataHandler();
    if (!handler)
        return true;
    for (const auto& entry: m_lockEntries)
    {
        if (!handler->checkUserData(entry.first.name, entry.first.userData))
            return false;
    }
    return true;
}

void WmDistributedMutex::at_gotLockRequest(const ApiLockData& lockInfo)
{
    QMutexLocker lock(&m_mutex);
    handleRequest(lockInfo);
}

void WmDistributedMutex::handleRequest(const ApiLockData& lockInfo)
{
    // Its answer would go to every peer, where another claimant might count it.
    if (lockInfo.peer.isNull())
        return;
    const LockRuntimeInfo request(lockInfo);
    // Without a claim of its own (not made yet, or given up and about to be released) the
    // request waits for the release, which answers it.
    const bool hasPriority = !m_locked && !m_selfLock.peer.isNull() && request < m_selfLock;
    if (!hasPriority)
    {
        // Refused past a cap: the requester gets no answer from this peer and times out.
        if (!mayStoreClaimOf(lockInfo.peer))
            return;
        m_delayedResponses.append(lockInfo);
        ++m_claimsByPeer[lockInfo.peer].deferred;
        return;
    }
    // Let through before this claim: that run's answer is awaited and no other run's counts.
    if (!noteGrant(lockInfo.peer, lockInfo.peerRuntimeId))
        return;
    // The answer is owed whether or not the entry can be kept.
    if (m_lockEntries.count(request) > 0 || mayStoreClaimOf(request.peer))
        addEntry(request);
    sendAnswer(lockInfo);
}

void WmDistributedMutex::sendAnswer(const ApiLockData& request)
{
    // The answer names the claim it answers by the claim's timestamp and run, whether it
    // goes at once or at the release, and the run of this server that gives it.
    LockRuntimeInfo answer(request);
    answer.peer = m_context->bus->localPeerId();
    answer.peerRuntimeId = m_context->bus->localRuntimeId();
    sendTransaction(answer, ApiCommand::lockResponse, request.peer);
}

WmDistributedMutex::PeerRuns* WmDistributedMutex::peerRuns(const WmUuid& peer)
{
    auto it = m_peerRuns.find(peer);
    if (it != m_peerRuns.end())
        return &*it;
    if (m_peerRuns.size() >= kMaxClaimingPeers)
    {
        m_claimsFull.refused(peer);
        return nullptr;
    }
    return &*m_peerRuns.insert(peer, PeerRuns());
}

bool WmDistributedMutex::noteGrant(const WmUuid& peer, const WmUuid& run)
{
    PeerRuns* runs = peerRuns(peer);
    if (!runs)
        return false;
    const bool known = std::any_of(runs->granted.begin(), runs->granted.end(),
        [&](const std::pair<WmUuid, bool>& granted) { return granted.first == run; });
    if (!known)
    {
        if (runs->granted.size() >= kMaxGrantedRunsPerPeer)
        {
            m_claimsFull.refused(peer);
            return false;
        }
        runs->granted.emplace_back(run, false);
    }
    dropAnswerOfOtherRun(peer, run);
    return true;
}

bool WmDistributedMutex::mayCount(const WmUuid& peer, const WmUuid& run) const
{
    if (run.isNull())
        return false;
    const auto it = m_peerRuns.constFind(peer);
    if (it == m_peerRuns.cend())
        return true;
    if (!it->found.isNull() && it->found != run)
        return false;
    return std::none_of(it->granted.begin(), it->granted.end(),
        [&](const std::pair<WmUuid, bool>& granted) { return !granted.second && granted.first != run; });
}

void WmDistributedMutex::dropAnswerOfOtherRun(const WmUuid& peer, const WmUuid& run)
{
    const auto answered = m_answeredPeers.find(peer);
    if (answered == m_answeredPeers.end() || *answered == run)
        return;
    // That run's permission says nothing of the run that stands for the peer now, which
    // may not even know of this claim: it is asked.
    m_answeredPeers.erase(answered);
    if (!m_selfLock.peer.isNull())
        sendTransaction(m_selfLock, ApiCommand::lockRequest, peer);
}

void WmDistributedMutex::at_gotLockResponse(const ApiLockData& lockInfo)
{
    QMutexLocker lock(&m_mutex);
    // An answer names the claim it answers by that claim's timestamp and run, and comes
    // from a run of another peer. Any other answer is not meant for this claim: one that
    // meets no pending claim, one to a claim of this server that gave up while its requests
    // still travelled (answered late, by a peer that may hold the name by now), one to a
    // claim of an earlier run of this server (whose clock counted from 1 too), one to
    // another claimant, one of a run that no longer stands for the peer (mayCount).
    // Counted, it would let two servers hold the name. This run's claims get timestamps of
    // their own, one above the other (the clock only counts up, and never from a timestamp
    // out of range).
    if (m_selfLock.peer.isNull() || lockInfo.name != m_name || lockInfo.timestamp != m_selfLock.timestamp
        || lockInfo.claimRuntimeId.isNull() || lockInfo.claimRuntimeId != m_selfLock.claimRuntimeId
        || lockInfo.peer.isNull() || lockInfo.peer == m_selfLock.peer || !mayCount(lockInfo.peer, lockInfo.peerRuntimeId))
    {
        return;
    }
    if (!m_answeredPeers.contains(lockInfo.peer) && m_answeredPeers.size() >= kMaxClaimingPeers)
    {
        // Only the answers of awaited servers count for the claim: the others make room
        // (a server found later is asked again). Refused only when servers fill it all.
        const QSet<WmUuid> awaited = awaitedServers();
        for (auto it = m_answeredPeers.begin(); it != m_answeredPeers.end();)
            it = awaited.contains(it.key()) ? std::next(it) : m_answeredPeers.erase(it);
        if (m_answeredPeers.size() >= kMaxClaimingPeers)
        {
            m_claimsFull.refused(lockInfo.peer);
            return;
        }
    }
    const LockRuntimeInfo entry(lockInfo);
    if (m_lockEntries.count(entry) > 0 || mayStoreClaimOf(entry.peer))
        addEntry(entry);
    m_answeredPeers.insert(lockInfo.peer, lockInfo.peerRuntimeId);
    checkForLocked();
}

void WmDistributedMutex::at_newPeerFound(const ApiPeerAliveData& data)
{
    if (!isServer(data))
        return;
    QMutexLocker lock(&m_mutex);
    if (m_selfLock.peer.isNull())
        return;
    // Found (again) under a run: only that run's answer counts from now on.
    const WmUuid& run = data.peer.instanceId;
    if (!run.isNull())
    {
        if (PeerRuns* runs = peerRuns(data.peer.id))
            runs->found = run;
        const auto answered = m_answeredPeers.constFind(data.peer.id);
        if (answered != m_answeredPeers.cend() && *answered != run)
            m_answeredPeers.remove(data.peer.id);
    }
    sendTransaction(m_selfLock, ApiCommand::lockRequest, data.peer.id);
}

void WmDistributedMutex::at_peerLost(const ApiPeerAliveData& data)
{
    if (!isServer(data))
        return;
    QMutexLocker lock(&m_mutex);
    m_answeredPeers.remove(data.peer.id);
    const auto runs = m_peerRuns.find(data.peer.id);
    if (runs != m_peerRuns.end())
    {
        // A run that went took the claim it was let through with it (all runs, when the
        // bus names none).
        for (auto& granted: runs->granted)
        {
            if (data.peer.instanceId.isNull() || granted.first == data.peer.instanceId)
                granted.second = true;
        }
    }
    const auto claims = m_claimsByPeer.find(data.peer.id);
    if (claims != m_claimsByPeer.end())
    {
        // Its deferred requests stay: they are answered at the release, as any other.
        LockRuntimeInfo key;
        key.peer = data.peer.id;
        for (const qint64 timestamp: claims->entries)
        {
            key.timestamp = timestamp;
            m_lockEntries.erase(key);
        }
        claims->entries.clear();
        if (claims->deferred == 0)
            m_claimsByPeer.erase(claims);
    }
    queueCheckForLocked();
}

void WmDistributedMutex::at_timeout()
{
    QSet<WmUuid> failedPeers;
    {
        QMutexLocker lock(&m_mutex);
        // Acquired, released, or a time-out delivered after either: nothing to report.
        if (m_locked || !m_timer)
            return;
        if (m_waitingForTurn)
        {
            // This server's own earlier claim on the name held it the whole time.
            failedPeers.insert(m_context->bus->localPeerId());
            m_waitingForTurn = false;
        }
        else if (m_selfLock.peer.isNull())
        {
            return;
        }
        else
        {
            failedPeers = m_context->bus->alivePeers() + awaitedServers();
            for (auto it = m_answeredPeers.cbegin(); it != m_answeredPeers.cend(); ++it)
                failedPeers.remove(it.key());
        }
        // Given up here, under the lock: an answer handled before unlock() below has
        // unregistered the name finds no claim and cannot take the lock any more.
        m_selfLock.peer = WmUuid();
        dropTimer();
    }
    unlock();
    emit lockTimeout(failedPeers);
}

void WmDistributedMutex::sendTransaction(const LockRuntimeInfo& entry, ApiCommand::Value command,
    const WmUuid& dstPeer)
{
    WmTransaction<ApiLockData> tran(command);
    tran.peerID = m_context->bus->localPeerId();
    tran.params.name = m_name;
    tran.params.peer = entry.peer;
    tran.params.timestamp = entry.timestamp;
    tran.params.userData = m_context->userData(entry.name.isEmpty() ? m_name : entry.name);
    tran.params.peerRuntimeId = entry.peerRuntimeId;
    tran.params.claimRuntimeId = entry.claimRuntimeId;
    QSet<WmUuid> destination;
    if (!dstPeer.isNull())
        destination.insert(dstPeer);
    m_context->bus->sendLockTransaction(tran, destination);
}

QSet<WmUuid> WmDistributedMutex::awaitedServers() const
{
    // The alive servers, and those heard claiming whose run the bus has not reported lost
    // (it may list an earlier run of theirs, or none for a moment), and those whose claim
    // this claim let through before it.
    QSet<WmUuid> servers = m_context->bus->aliveServerPeers() + m_context->heardServers();
    for (auto it = m_peerRuns.cbegin(); it != m_peerRuns.cend(); ++it)
    {
        if (std::any_of(it->granted.begin(), it->granted.end(),
            [](const std::pair<WmUuid, bool>& granted) { return !granted.second; }))
        {
            servers.insert(it.key());
        }
    }
    servers.remove(m_selfLock.peer);
    return servers;
}

void WmDistributedMutex::checkForLocked()
{
    if (m_selfLock.peer.isNull())
        return;
    for (const WmUuid& server: awaitedServers())
    {
        if (!m_answeredPeers.contains(server))
            return;
    }
    dropTimer();
    if (m_locked)
        return;
    m_locked = true;
    emit locked();
}

void WmDistributedMutex::queueCheckForLocked()
{
    // Each check asks the bus for every alive server: a thousand peers lost at once cost
    // one check, not a thousand.
    if (m_checkQueued || m_selfLock.peer.isNull())
        return;
    m_checkQueued = true;
    QMetaObject::invokeMethod(this, [this]()
        {
            QMutexLocker lock(&m_mutex);
            m_checkQueued = false;
            checkForLocked();
        }, Qt::QueuedConnection);
}

bool WmDistributedMutex::mayStoreClaimOf(const WmUuid& peer)
{
    const auto it = m_claimsByPeer.constFind(peer);
    const bool full = it == m_claimsByPeer.cend()
        ? m_claimsByPeer.size() >= kMaxClaimingPeers
        : it->deferred + int(it->entries.size()) >= kMaxClaimsPerPeer;
    if (full)
        m_claimsFull.refused(peer);
    return !full;
}

void WmDistributedMutex::addEntry(const LockRuntimeInfo& entry)
{
    if (m_lockEntries.emplace(entry, 0).second)
        m_claimsByPeer[entry.peer].entries.push_back(entry.timestamp);
}

void WmDistributedMutex::dropTimer()
{
    if (!m_timer)
        return;
    m_timer->deleteLater(); // the timer belongs to the creating thread
    m_timer = nullptr;
}

} // namespace ec2
