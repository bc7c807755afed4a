#include "distributed_mutex_manager.h"

#include "distributed_mutex.h"

#include "bus/peer_trust.h"

#include <QtCore/QMetaType>

#include <algorithm>
#include <limits>

namespace ec2 {

namespace {

QMutex instanceMutex;
std::unique_ptr<WmDistributedMutexManager> staticInstance;

} // namespace

namespace {

// The largest signed value marks an answer without a claim; the clock stops below it
// rather than wrap (a peer may send any value).
constexpr qint64 kClockCeiling = std::numeric_limits<qint64>::max() - 1;

} // namespace

qint64 WmDistributedMutexContext::newTimestamp()
{
    qint64 current = timestamp.load();
    for (;;)
    {
        const qint64 next = current < kClockCeiling ? current + 1 : kClockCeiling;
        if (timestamp.compare_exchange_weak(current, next))
            return next;
    }
}

void WmDistributedMutexContext::raiseTimestamp(qint64 value)
{
    value = std::min(value, kClockCeiling);
    qint64 current = timestamp.load();
    while (current < value && !timestamp.compare_exchange_weak(current, value))
    {
    }
}

QByteArray WmDistributedMutexContext::userData(const QString& name) const
{
    const WmMutexUserDataHandler* userDataHandler = handler.load();
    return userDataHandler ? userDataHandler->getUserData(name) : QByteArray();
}

void WmDistributedMutexContext::registerMutex(const QString& name, WmDistributedMutex* registered)
{
    QMutexLocker lock(&mutex);
    mutexList[name].push_back(registered);
}

bool WmDistributedMutexContext::isRegistered(const QString& name, const WmDistributedMutex* candidate) const
{
    const auto it = mutexList.find(name);
    return it != mutexList.end() && std::find(it->second.begin(), it->second.end(), candidate) != it->second.end();
}

bool WmDistributedMutexContext::isFirst(const QString& name, const WmDistributedMutex* candidate) const
{
    const auto it = mutexList.find(name);
    return it != mutexList.end() && it->second.front() == candidate;
}

void WmDistributedMutexContext::releaseMutex(const QString& name, const WmDistributedMutex* released)
{
    QMutexLocker lock(&mutex);
    const auto it = mutexList.find(name);
    if (it == mutexList.end())
        return;
    std::vector<WmDistributedMutex*>& queue = it->second;
    queue.erase(std::remove(queue.begin(), queue.end(), released), queue.end());
    if (queue.empty())
        mutexList.erase(it);
}

void WmDistributedMutexContext::startWaitingClaim(const QString& name)
{
    // Under the registry lock: a registered mutex is not freed before its release takes it.
    QMutexLocker lock(&mutex);
    const auto it = mutexList.find(name);
    if (it != mutexList.end())
        it->second.front()->startWaitingClaim();
}

bool WmDistributedMutexContext::noteRequest(const WmUuid& peer, const WmUuid& run)
{
    QMutexLocker lock(&heardMutex);
    const qint64 now = heardClock.elapsed();
    auto it = heard.find(peer);
    if (it == heard.end())
    {
        if (heard.size() >= kMaxHeardPeers)
            return false;
        it = heard.insert(peer, {});
    }
    for (HeardRun& known: *it)
    {
        if (known.run == run)
        {
            known.heardAtMs = now;
            return true;
        }
    }
    if (it->size() >= kMaxHeardRunsPerPeer)
        return false;
    it->push_back({run, now});
    return true;
}

void WmDistributedMutexContext::forgetRun(const WmUuid& peer, const WmUuid& run)
{
    QMutexLocker lock(&heardMutex);
    const auto it = heard.find(peer);
    if (it == heard.end())
        return;
    // A lost run naming none stands for every run of the peer; a request naming none
    // (a peer that sends no runs) goes with any lost run.
    it->erase(std::remove_if(it->begin(), it->end(),
        [&](const HeardRun& known) { return run.isNull() || known.run.isNull() || known.run == run; }), it->end());
    if (it->empty())
        heard.erase(it);
}

QSet<WmUuid> WmDistributedMutexContext::heardServers() const
{
    QMutexLocker lock(&heardMutex);
    const qint64 now = heardClock.elapsed();
    QSet<WmUuid> result;
    for (auto it = heard.begin(); it != heard.end();)
    {
        it->erase(std::remove_if(it->begin(), it->end(),
            [&](const HeardRun& known) { return now - known.heardAtMs > kHeardRunLifetimeMs; }), it->end());
        if (it->empty())
        {
            it = heard.erase(it);
            continue;
        }
        result.insert(it.key());
        ++it;
    }
    return result;
}

WmDistributedMutexManager::WmDistributedMutexManager():
    WmDistributedMutexManager(std::make_shared<WmMessageBusMutexAdapter>())
{
}

WmDistributedMutexManager::WmDistributedMutexManager(std::shared_ptr<WmDistributedMutexBus> bus):
    m_context(std::make_shared<WmDistributedMutexContext>(std::move(bus)))
{
    qRegisterMetaType<ApiLockData>("ec2::ApiLockData");
    qRegisterMetaType<ApiPeerAliveData>("ec2::ApiPeerAliveData");
    WmDistributedMutexBus* source = m_context->bus.get();
    connect(source, &WmDistributedMutexBus::gotLockRequest, this, &WmDistributedMutexManager::at_gotLockRequest);
    connect(source, &WmDistributedMutexBus::gotLockResponse, this, &WmDistributedMutexManager::at_gotLockResponse);
    connect(source, &WmDistributedMutexBus::peerFound, this, &WmDistributedMutexManager::at_peerFound);
    connect(source, &WmDistributedMutexBus::peerLost, this, &WmDistributedMutexManager::at_peerLost);
}

WmDistributedMutexManager::~WmDistributedMutexManager()
{
    // The adapter may outlive this object (mutexes share it): no signal reaches it after this.
    disconnect(m_context->bus.get(), nullptr, this, nullptr);
}

WmDistributedMutexManager* WmDistributedMutexManager::instance()
{
    QMutexLocker lock(&instanceMutex);
    return staticInstance.get();
}

void WmDistributedMutexManager::initStaticInstance(WmDistributedMutexManager* manager)
{
    std::unique_ptr<WmDistributedMutexManager> previous;
    {
        QMutexLocker lock(&instanceMutex);
        previous = std::move(staticInstance);
        staticInstance.reset(manager);
    }
    // Deleted outside the lock: its destruction may ask for the instance.
}

WmDistributedMutex* WmDistributedMutexManager::createMutex(const QString& name)
{
    auto* mutex = new WmDistributedMutex(this, name);
    m_context->registerMutex(name, mutex);
    return mutex;
}

void WmDistributedMutexManager::releaseMutex(const QString& name, const WmDistributedMutex* mutex)
{
    m_context->releaseMutex(name, mutex);
}

qint64 WmDistributedMutexManager::newTimestamp()
{
    return m_context->newTimestamp();
}

void WmDistributedMutexManager::setUserDataHandler(WmMutexUserDataHandler* handler)
{
    m_context->handler.store(handler);
}

WmMutexUserDataHandler* WmDistributedMutexManager::userDataHandler() const
{
    return m_context->userDataHandler();
}

void WmDistributedMutexManager::at_gotLockRequest(const ApiLockData& request)
{
    QMutexLocker lock(&m_context->mutex);
    // A request that names nobody would be answered to every peer, where any claimant of
    // the name might count the answer; a timestamp out of range would drive the clock to
    // its ceiling, where claims no longer get timestamps of their own.
    if (request.peer.isNull() || !isSaneLockTimestamp(request.timestamp, m_context->bus->syncTime()))
    {
        m_context->refusedRequests.refused(request.peer);
        return;
    }
    // A server heard claiming is waited for by every claim here, whatever the bus lists.
    if (!m_context->noteRequest(request.peer, request.peerRuntimeId))
    {
        m_context->refusedRequests.refused(request.peer);
        return;
    }
    m_context->raiseTimestamp(request.timestamp);
    const auto it = m_context->mutexList.find(request.name);
    if (it != m_context->mutexList.end())
    {
        it->second.front()->at_gotLockRequest(request);
        return;
    }
    // Nobody here claims the name: it never waits for this peer.
    const WmUuid localPeerId = m_context->bus->localPeerId();
    WmTransaction<ApiLockData> answer(ApiCommand::lockResponse);
    answer.peerID = localPeerId;
    answer.params.name = request.name;
    answer.params.peer = localPeerId;
    answer.params.timestamp = request.timestamp;
    answer.params.userData = m_context->userData(request.name);
    answer.params.peerRuntimeId = m_context->bus->localRuntimeId();
    answer.params.claimRuntimeId = request.claimRuntimeId;
    m_context->bus->sendLockTransaction(answer, {request.peer});
}

void WmDistributedMutexManager::at_peerFound(const ApiPeerAliveData& data)
{
    emit peerFound(data);
}

void WmDistributedMutexManager::at_peerLost(const ApiPeerAliveData& data)
{
    m_context->forgetRun(data.peer.id, data.peer.instanceId);
    emit peerLost(data);
}

void WmDistributedMutexManager::at_gotLockResponse(const ApiLockData& answer)
{
    QMutexLocker lock(&m_context->mutex);
    const auto it = m_context->mutexList.find(answer.name);
    if (it != m_context->mutexList.end())
        it->second.front()->at_gotLockResponse(answer);
}

} // namespace ec2
