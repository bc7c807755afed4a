// Keep-alive: the empty parts sent to a server peer, the read timeout, and the watch for
// the closure of an accepted socket this side only writes to.
#include "transaction_transport.h"

#include "transaction_transport_internal.h"

#include "common/http/wm_stream_socket.h"

#include <QtCore/QMutexLocker>

#include <cerrno>

namespace ec2 {

using detail::logTransport;

void WmTransactionTransport::startSendKeepAliveTimerNonSafe()
{
    if (m_remotePeer.peerType != Wm::PeerType::server || m_destroying)
        return;
    m_keepAliveTimerId = TimerManager::instance()->addTimer(
        [this](TimerManager::TimerId id) { sendHttpKeepAlive(id); }, keepAliveIntervalMs());
}

void WmTransactionTransport::sendHttpKeepAlive(quint64 timerId)
{
    QMutexLocker lock(&m_mutex);
    if (timerId != m_keepAliveTimerId || m_destroying)
        return; // a stale tick
    m_keepAliveTimerId = 0;
    if (m_state == Closed || m_state == Error)
        return;
    if (m_state == ReadyForStreaming && m_dataToSend.empty())
    {
        m_dataToSend.push_back(DataToSend()); // an empty part or POST body, without a prefix
        serializeAndSendNextDataBuffer();
    }
    startSendKeepAliveTimerNonSafe();
}

void WmTransactionTransport::startAcceptedConnectionNonSafe()
{
    if (m_acceptedStarted)
        return;
    m_acceptedStarted = true;
    startSendKeepAliveTimerNonSafe();
    // On a bidirectional connection the reading of the peer's requests watches the socket:
    // a second read of it would take bytes from the requests.
    if (!m_outgoingDataSocket || m_outgoingDataSocket == m_incomingDataSocket)
        return;
    m_closureProbePending = true;
    m_outgoingDataSocket->readSomeAsync(&m_closureProbeBuffer,
        [this](int error, qint64 bytes) { monitorConnectionForClosure(error, bytes); });
}

bool WmTransactionTransport::isHttpKeepAliveTimeout() const
{
    QMutexLocker lock(&m_mutex);
    return m_readTimer.isValid() && m_readTimer.elapsed() > keepAliveTimeoutMs();
}

void WmTransactionTransport::monitorConnectionForClosure(int error, qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_closureProbePending = false;
    const QString address = m_outgoingDataSocket ? m_outgoingDataSocket->remoteAddress().toString() : QString();
    if ((error == 0 || error == ETIMEDOUT) && bytes > 0)
    {
        m_closureProbeBuffer.clear();
        if (!m_outgoingDataSocket || m_state == Closed || m_state == Error)
            return;
        m_closureProbePending = true;
        m_outgoingDataSocket->readSomeAsync(&m_closureProbeBuffer,
            [this](int e, qint64 b) { monitorConnectionForClosure(e, b); });
        return;
    }
    if (error == 0)
    {
        // The end of the stream: the peer closed it, as one that stops does.
        logTransport(WmLog::Info, QStringLiteral("transaction connection %1 received from %2 has been closed")
            .arg(m_connectionGuid.toString(), address));
    }
    else if (error == ETIMEDOUT)
    {
        logTransport(WmLog::Warning, QStringLiteral("transaction connection %1 received from %2 has been closed")
            .arg(m_connectionGuid.toString(), address));
    }
    else
    {
        logTransport(WmLog::Warning, QStringLiteral("transaction connection %1 received from %2 has been closed by remote peer")
            .arg(m_connectionGuid.toString(), address));
    }
    setStateNoLock(Error);
}

} // namespace ec2
