/*
 * Connects the distributed mutexes to the process-wide message bus. The bus's lock and peer
 * signals are chained straight to the adapter's own signals, while queries and sends look the bus
 * up again on each call. With no bus, the peer queries return empty sets and a send is dropped
 * without notice.
 */
#include "distributed_mutex_bus.h"

#include "bus/transaction_message_bus.h"

#include "common/concurrency/wm_sync_time.h"
#include "common/identity/wm_common_module.h"

namespace ec2 {

namespace {

template<class Map>
QSet<WmUuid> keys(const Map& map)
{
    QSet<WmUuid> result;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        result.insert(it.key());
    return result;
}

} // namespace

// Milliseconds since the epoch; the manager passes this to isSaneLockTimestamp before a request
// may raise its clock.
qint64 WmDistributedMutexBus::syncTime() const
{
    return WmSyncTime::currentMSecsSinceEpoch();
}

WmMessageBusMutexAdapter::WmMessageBusMutexAdapter()
{
    WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    // The signals are connected only here, so an adapter built without a bus relays nothing, even
    // if a bus appears later.
    if (!bus)
        return;
    connect(bus, &WmTransactionMessageBus::gotLockRequest, this, &WmDistributedMutexBus::gotLockRequest);
    connect(bus, &WmTransactionMessageBus::gotLockResponse, this, &WmDistributedMutexBus::gotLockResponse);
    connect(bus, &WmTransactionMessageBus::peerFound, this, &WmDistributedMutexBus::peerFound);
    connect(bus, &WmTransactionMessageBus::peerLost, this, &WmDistributedMutexBus::peerLost);
}

WmUuid WmMessageBusMutexAdapter::localPeerId() const
{
    return WmCommonModule::instance()->moduleGUID();
}

WmUuid WmMessageBusMutexAdapter::localRuntimeId() const
{
    return WmCommonModule::instance()->runningInstanceGUID();
}

QSet<WmUuid> WmMessageBusMutexAdapter::aliveServerPeers() const
{
    const WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    // The bus keys its peers by id; the values are dropped.
    return bus ? keys(bus->aliveServerPeers()) : QSet<WmUuid>();
}

QSet<WmUuid> WmMessageBusMutexAdapter::alivePeers() const
{
    const WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    return bus ? keys(bus->alivePeers()) : QSet<WmUuid>();
}

void WmMessageBusMutexAdapter::sendLockTransaction(const WmTransaction<ApiLockData>& tran,
    const QSet<WmUuid>& dstPeers)
{
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
        bus->sendTransaction(tran, dstPeers);
}

} // namespace ec2
