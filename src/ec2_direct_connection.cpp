#include "ec2_direct_connection.h"

#include "database/db_manager.h"
#include "transaction/transaction_log.h"

namespace ec2 {

Ec2DirectConnection::Ec2DirectConnection(ServerQueryProcessor* queryProcessor,
    const ResourceContext& resourceContext, const WmConnectionInfo& connectionInfo, const QUrl& dbUrl):
    BaseEc2Connection<ServerQueryProcessor>(queryProcessor, resourceContext),
    m_transactionLog(std::make_unique<WmTransactionLog>(WmDbManager::instance())),
    m_connectionInfo(connectionInfo)
{
    m_initialized = WmDbManager::instance()->init(resourceContext.resFactory, dbUrl);
    // The handler is set whether or not the database opened; a failed connection is
    // dropped at once by the factory, which removes it again.
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
        bus->setHandler(notificationManager());
    // The statistics reporter of an initialised database is made here once it exists.
}

Ec2DirectConnection::~Ec2DirectConnection()
{
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
        bus->removeHandler(notificationManager());
}

} // namespace ec2
