// RemoteEC2Connection: a client's connection to one server. Every operation that
// BaseEc2Connection offers goes to that server through the connection's
// FixedUrlClientQueryProcessor (reads as GET, changes as POST). Between
// startReceivingNotifications and stopReceivingNotifications the connection's
// notification dispatcher is the bus's handler and the bus keeps a transaction connection
// to the server's "/ec2/events" (scheme "https" when the server said it serves SSL), so
// that the changes others make arrive as the managers' signals once the bus carries
// transactions.
//
// Ownership: made by the connection factory and handed to the host as a shared pointer;
// it shares its fixed-URL processor. Dropping the last share stops its running requests
// (no handler of theirs is called afterwards). The host drops its remote connections
// before the factory. Threading: any thread; answers complete in the network I/O thread
// of the request (a request that cannot start: on Ec2ThreadPool).
#pragma once

#include "base_ec2_connection.h"
#include "query/client_query_processor.h"

#include <QtCore/QMutex>
#include <QtCore/QUrl>

namespace ec2 {

class RemoteEC2Connection: public BaseEc2Connection<FixedUrlClientQueryProcessor>
{
public:
    RemoteEC2Connection(const FixedUrlClientQueryProcessorPtr& queryProcessor, const ResourceContext& resourceContext,
        const WmConnectionInfo& connectionInfo);
    ~RemoteEC2Connection() override;

    WmConnectionInfo connectionInfo() const override { return m_connectionInfo; }
    // The login's password (the connection info's URL carries none), handed back to the
    // host on purpose.
    QString authInfo() const override;

    void startReceivingNotifications() override;
    void stopReceivingNotifications() override;

    // The server's transaction endpoint while notifications are started, with the login's
    // credentials (secret); empty otherwise.
    QUrl peerUrl() const;

private:
    const FixedUrlClientQueryProcessorPtr m_fixedUrlProcessor;
    const WmConnectionInfo m_connectionInfo;
    mutable QMutex m_mutex;
    QUrl m_peerUrl;
};

} // namespace ec2
