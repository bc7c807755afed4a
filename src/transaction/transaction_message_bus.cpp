#include "transaction_message_bus.h"

#include "common/wm_common_module.h"
#include "common/wm_log.h"
#include "common/wm_url_helper.h"

#include <QtCore/QMutexLocker>

#include <limits>

namespace ec2 {

WmTransactionMessageBus::WmTransactionMessageBus(Wm::PeerType peerType):
    m_peerType(peerType)
{
    m_thread.setObjectName(QStringLiteral("WmTransactionMessageBus"));
}

WmTransactionMessageBus::~WmTransactionMessageBus()
{
    stop();
}

WmTransactionMessageBus* WmTransactionMessageBus::instance()
{
    return dynamic_cast<WmTransactionMessageBus*>(WmTransactionMessageBusBase::instance());
}

void WmTransactionMessageBus::start()
{
    QMutexLocker lock(&m_mutex);
    if (!m_thread.isRunning())
        m_thread.start();
}

void WmTransactionMessageBus::stop()
{
    // Not under the bus mutex: work in the bus thread may need it to finish.
    m_thread.quit();
    m_thread.wait();
}

bool WmTransactionMessageBus::isStarted() const
{
    return m_thread.isRunning();
}

void WmTransactionMessageBus::setHandler(ECConnectionNotificationManager* handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = handler;
}

void WmTransactionMessageBus::removeHandler(ECConnectionNotificationManager* handler)
{
    QMutexLocker lock(&m_mutex);
    if (m_handler == handler)
        m_handler = nullptr;
}

ECConnectionNotificationManager* WmTransactionMessageBus::handler() const
{
    QMutexLocker lock(&m_mutex);
    return m_handler;
}

void WmTransactionMessageBus::addConnectionToPeer(const QUrl& url)
{
    QMutexLocker lock(&m_mutex);
    if (m_peerUrls.contains(url))
        return;
    m_peerUrls.append(url);
    WM_LOG(WmLog::TransactionChannel, WmLog::Info, QStringLiteral("WmTransactionMessageBus: peer %1 added")
        .arg(WmUrlHelper::toLogString(url)));
}

void WmTransactionMessageBus::removeConnectionFromPeer(const QUrl& url)
{
    QMutexLocker lock(&m_mutex);
    if (m_peerUrls.removeAll(url) > 0)
    {
        WM_LOG(WmLog::TransactionChannel, WmLog::Info, QStringLiteral("WmTransactionMessageBus: peer %1 removed")
            .arg(WmUrlHelper::toLogString(url)));
    }
}

QList<QUrl> WmTransactionMessageBus::peerUrls() const
{
    QMutexLocker lock(&m_mutex);
    return m_peerUrls;
}

WmUuid WmTransactionMessageBus::routeToPeerVia(const WmUuid& /*peerId*/, int* distance) const
{
    QMutexLocker lock(&m_mutex);
    if (distance)
        *distance = std::numeric_limits<int>::max();
    return WmUuid();
}

QSet<WmUuid> WmTransactionMessageBus::aliveClientPeers() const
{
    QMutexLocker lock(&m_mutex);
    return QSet<WmUuid>();
}

WmTransactionMessageBus::AlivePeersMap WmTransactionMessageBus::alivePeers() const
{
    QMutexLocker lock(&m_mutex);
    return AlivePeersMap();
}

WmTransactionMessageBus::AlivePeersMap WmTransactionMessageBus::aliveServerPeers() const
{
    QMutexLocker lock(&m_mutex);
    return AlivePeersMap();
}

ApiPeerData WmTransactionMessageBus::localPeer() const
{
    return ApiPeerData(WmCommonModule::instance()->moduleGUID(), WmCommonModule::instance()->runningInstanceGUID(),
        m_peerType, Wm::SerializationFormat::ubjson);
}

void WmTransactionMessageBus::waitForDirectCallsDone()
{
    QMutexLocker lock(&m_directCallMutex);
    while (m_directCalls > 0)
        m_directCallsDone.wait(&m_directCallMutex);
}

void WmTransactionMessageBus::sendTransactionImpl(const WmBusTransaction& /*tran*/, const QSet<WmUuid>& /*dstPeers*/)
{
    QMutexLocker lock(&m_mutex);
    // No established connection: nothing is sent.
}

} // namespace ec2
