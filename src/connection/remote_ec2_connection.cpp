/*
 * Ties a client connection to the process-wide transaction bus. Starting registers the
 * notification manager as the bus's handler, derives the event URL from the query processor's URL
 * and adds it as a peer. Stopping takes both back, using the URL kept in m_peerUrl, which m_mutex
 * guards.
 */
#include "remote_ec2_connection.h"

#include "time/time_synchronization_manager.h"

namespace ec2 {

RemoteEC2Connection::RemoteEC2Connection(const FixedUrlClientQueryProcessorPtr& queryProcessor,
    const ResourceContext& resourceContext, const WmConnectionInfo& connectionInfo):
    BaseEc2Connection<FixedUrlClientQueryProcessor>(queryProcessor.get(), resourceContext),
    m_fixedUrlProcessor(queryProcessor),
    m_connectionInfo(connectionInfo)
{
}

RemoteEC2Connection::~RemoteEC2Connection()
{
    // The bus must not keep the handler of a connection that is going away; it may itself be gone
    // by now.
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
        bus->removeHandler(notificationManager());
}

QString RemoteEC2Connection::authInfo() const
{
    return m_fixedUrlProcessor->url().password(QUrl::FullyDecoded);
}

void RemoteEC2Connection::startReceivingNotifications()
{
    WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    // Set before the peer is added, so that transactions from the new connection find a handler.
    bus->setHandler(notificationManager());
    BaseEc2Connection<FixedUrlClientQueryProcessor>::startReceivingNotifications();

    // Host, port and credentials stay those of the login; only the scheme, path, query and
    // fragment are replaced.
    QUrl url = m_fixedUrlProcessor->url();
    url.setScheme(m_connectionInfo.sslAllowed ? QStringLiteral("https") : QStringLiteral("http"));
    url.setPath(QStringLiteral("/ec2/events"));
    url.setQuery(QString());
    url.setFragment(QString());
    {
        QMutexLocker lock(&m_mutex);
        m_peerUrl = url;
    }
    bus->addConnectionToPeer(url);
}

void RemoteEC2Connection::stopReceivingNotifications()
{
    BaseEc2Connection<FixedUrlClientQueryProcessor>::stopReceivingNotifications();
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
    {
        // This has to be the URL that the start gave the bus, so m_peerUrl is cleared only
        // afterwards. peerUrl locks m_mutex itself and so must not be called with it held.
        bus->removeConnectionFromPeer(peerUrl());
        bus->removeHandler(notificationManager());
    }
    {
        QMutexLocker lock(&m_mutex);
        m_peerUrl = QUrl();
    }
    if (TimeSynchronizationManager* timeSynchronization = TimeSynchronizationManager::instance())
        timeSynchronization->forgetSynchronizedTime();
}

QUrl RemoteEC2Connection::peerUrl() const
{
    QMutexLocker lock(&m_mutex);
    return m_peerUrl;
}

} // namespace ec2
