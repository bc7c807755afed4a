#include "transaction_connection_host.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#include <atomic>

namespace ec2 {
namespace {

struct ListenerHosts
{
    QMutex mutex;
    QHash<const WmUniversalTcpListener*, WmTransactionConnectionHost*> hosts;
};

ListenerHosts& listenerHosts()
{
    static ListenerHosts instance;
    return instance;
}

std::atomic<WmTransactionConnectionHost*> s_instance{nullptr};

} // namespace

WmTransactionConnectionHost::WmTransactionConnectionHost()
{
    WmTransactionConnectionHost* expected = nullptr;
    s_instance.compare_exchange_strong(expected, this);
}

WmTransactionConnectionHost::~WmTransactionConnectionHost()
{
    WmTransactionConnectionHost* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
}

WmTransactionConnectionHost* WmTransactionConnectionHost::instance()
{
    return s_instance.load();
}

WmTransactionConnectionHost* WmTransactionConnectionHost::hostFor(const WmUniversalTcpListener* listener)
{
    ListenerHosts& registry = listenerHosts();
    QMutexLocker lock(&registry.mutex);
    if (WmTransactionConnectionHost* host = registry.hosts.value(listener))
        return host;
    return instance();
}

void WmTransactionConnectionHost::bindListener(const WmUniversalTcpListener* listener, WmTransactionConnectionHost* host)
{
    ListenerHosts& registry = listenerHosts();
    QMutexLocker lock(&registry.mutex);
    if (host)
        registry.hosts.insert(listener, host);
    else
        registry.hosts.remove(listener);
}

} // namespace ec2
