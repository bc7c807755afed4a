/*
 * Keeps a process-wide map from listener to connection host, so that several hosts can serve
 * different listeners in one process. A listener without a binding gets the singleton host.
 */
#include "transaction_connection_host.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace ec2 {
namespace {

// The pointers are not owned, and the mutex covers the lookup only: a host must be unbound and no
// longer in use before it is destroyed.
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

} // namespace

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
