// WmTransactionConnectionKeeper: the server's connection host until the message bus owns
// the transports. It adopts the transaction connections that peers open to this server,
// drives their states as the bus will (Connected -> ReadyForStreaming and reading, Error
// -> close, Closed -> delete), drops server links whose keep-alive has stopped, and
// reports them for "ec2/activeConnections". It applies nothing: every received
// transaction is counted processed at once, and it sends nothing but keep-alives. It makes
// no outgoing connection.
//
// Ownership: the connection factory owns it (servers only) and deletes it before the
// bus; it owns the transports. Threading: a thread of its own with an event loop, where
// the transports live; the host operations are called from the listener's threads and
// take m_mutex (recursive), released before any blocking wait.
#pragma once

#include "transaction/transaction_connection_host.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QThread>

namespace ec2 {

class WmTransactionConnectionKeeper: public WmTransactionConnectionHost
{
public:
    // The local peer is this server: the process's module and running-instance ids.
    WmTransactionConnectionKeeper();
    ~WmTransactionConnectionKeeper() override;

    ApiPeerData localPeer() const override;
    bool gotConnectionFromRemotePeer(const WmUuid& connectionGuid, std::shared_ptr<WmStreamSocket> socket,
        ConnectionType::Type connectionType, const ApiPeerData& remotePeer, qint64 remoteSystemIdentityTime,
        const zr_http::Request& request, const QByteArray& contentEncoding, const WmUuid& principalId,
        std::function<void()> beforeDestroyCallback) override;
    bool moveConnectionToReadyForStreaming(const WmUuid& connectionGuid) override;
    void gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid& connectionGuid,
        std::shared_ptr<WmStreamSocket> socket, const WmUuid& principalId, const zr_http::Request& request,
        const QByteArray& requestBytes) override;
    PostResult gotTransactionFromRemotePeer(const WmUuid& connectionGuid, const WmUuid& principalId,
        const zr_http::Request& request, const QByteArray& body) override;
    void waitForNewTransactionsReady(const WmUuid& connectionGuid) override;
    void connectionFailure(const WmUuid& connectionGuid) override;
    QList<WmTransportConnectionInfo> connectionsInfo() const override;

private:
    WmTransactionTransport* findByGuid(const WmUuid& guid, bool connectingToo) const;
    bool isKnown(WmTransactionTransport* transport) const;
    void at_stateChanged(WmTransactionTransport* transport);
    void at_gotTransaction(WmTransactionTransport* transport);
    void checkKeepAlive();

    mutable QRecursiveMutex m_mutex;
    QThread m_thread;
    QObject* m_context = nullptr; // lives in m_thread: queued calls and the tick
    QMap<WmUuid, WmTransactionTransport*> m_connections;
    QList<WmTransactionTransport*> m_connectingConnections;
};

} // namespace ec2
