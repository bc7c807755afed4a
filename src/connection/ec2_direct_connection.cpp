#include "ec2_direct_connection.h"

#include "database/db_manager.h"
#include "reporting/ec2_statictics_reporter.h"
#include "database/transaction_log.h"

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
    if (m_initialized)
        m_staticticsReporter = std::make_unique<Ec2StaticticsReporter>(WmDbManager::instance(), queryProcessor);
}

Ec2DirectConnection::~Ec2DirectConnection()
{
    // Its timer and upload stop before the database and the log go.
    m_staticticsReporter.reset();
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
        bus->removeHandler(notificationManager());
}

} // namespace ec2
