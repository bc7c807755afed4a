// Ec2DirectConnection: a server's connection to its own database, the one in-process
// connection the factory makes at the first "file" connect. Constructing it opens (and
// creates or migrates) the database in the directory of the URL, with the transaction
// log that it owns, and installs its notification dispatcher as the bus's handler;
// whether the database opened is initialized(). Once it is, the connection makes and owns
// the statistics reporter. Everything else is BaseEc2Connection's over the server query
// processor.
//
// Ownership: shared by the factory, the host and the REST update handlers; the last
// share destroys it, which removes its dispatcher from the bus (when the bus still
// exists) and deletes the transaction log. Construction belongs to the factory (under
// its mutex); the operations may be called from any thread.
#pragma once

#include "base_ec2_connection.h"
#include "query/server_query_processor.h"

#include <QtCore/QUrl>

#include <memory>

namespace ec2 {

class Ec2StaticticsReporter;
class WmTransactionLog;

class Ec2DirectConnection: public BaseEc2Connection<ServerQueryProcessor>
{
public:
    Ec2DirectConnection(ServerQueryProcessor* queryProcessor, const ResourceContext& resourceContext,
        const WmConnectionInfo& connectionInfo, const QUrl& dbUrl);
    ~Ec2DirectConnection() override;

    WmConnectionInfo connectionInfo() const override { return m_connectionInfo; }
    QString authInfo() const override { return QString(); }

    bool initialized() const { return m_initialized; }
    // Null when the database did not open.
    Ec2StaticticsReporter* getStaticticsReporter() const { return m_staticticsReporter.get(); }

private:
    std::unique_ptr<WmTransactionLog> m_transactionLog;
    std::unique_ptr<Ec2StaticticsReporter> m_staticticsReporter;
    const WmConnectionInfo m_connectionInfo;
    bool m_initialized = false;
};

using Ec2DirectConnectionPtr = std::shared_ptr<Ec2DirectConnection>;

} // namespace ec2
