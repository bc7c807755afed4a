// TestTransportHost: a stand-in for the message bus in the transport tests. It owns the
// transports of one in-process peer in a thread with an event loop, adopts accepted
// connections, makes outgoing ones, drives their states the way the bus does (Connected
// -> ReadyForStreaming and listening, Error -> close, Closed -> delete), checks the
// keep-alive of server links on a tick when it is a server itself, opens a lost outgoing
// connection again when told to, and records every transaction a transport delivered
// (also one whose delivery the host took after it dropped the closed transport). Its
// listener is a real one on 127.0.0.1 with Digest authentication over a small fixed
// user table.
#pragma once

#include "transport/ec2_transaction_tcp_listener.h"
#include "transport/http_transaction_receiver.h"
#include "transport/transaction_connection_host.h"
#include "transport/transaction_transport.h"

#include "common/http/wm_auth_provider.h"
#include "common/http/wm_universal_tcp_listener.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace test {

// Users and servers that the test listeners know (name -> password, admin flag, id).
class TransportAuthProvider: public WmAuthProvider
{
public:
    struct Account
    {
        WmUuid id;
        QString password;
        bool isAdmin = false;
        bool isServer = false;
    };

    void addUser(const QString& name, const QString& password, bool isAdmin, const WmUuid& id = WmUuid::createUuid());
    // A server logs in with its id's text (lower case) and its key.
    void addServer(const WmUuid& serverId, const QString& authKey);
    bool findUser(const QString& userName, WmAuthUserInfo* info) const override;

private:
    QMap<QString, Account> m_accounts;
};

struct ReceivedTransaction
{
    Wm::SerializationFormat format;
    QByteArray data;
    ec2::WmTransactionTransportHeader header;
    WmUuid fromPeer;
};

class TestTransportHost: public ec2::WmTransactionConnectionHost
{
public:
    // addHandlers registers further endpoints on the listener before it starts.
    explicit TestTransportHost(const ec2::ApiPeerData& localPeer,
        std::shared_ptr<WmAuthProvider> authProvider = nullptr,
        const std::function<void(WmUniversalTcpListener*)>& addHandlers = {});
    ~TestTransportHost() override;

    // The listener with the transaction endpoints, bound to this host.
    QUrl eventsUrl() const;
    WmUniversalTcpListener* listener() const { return m_listener.get(); }
    quint16 port() const;

    // Starts an outgoing connection to a peer's "ec2/events" URL (with the identity items).
    void connectTo(const QUrl& eventsUrl);
    // The same with exactly these handshake query items: none is added but the "isClient"
    // that a local peer that is no server always declares.
    void connectTo(const QUrl& eventsUrl, const QUrlQuery& items);
    // The identity items of connectTo: "guid", "runtime-guid", "system-identity-time".
    static QUrlQuery identityItems(const ec2::ApiPeerData& peer, qint64 systemIdentityTime = 0);

    // Tests' controls and views.
    void setDeclineAdoption(bool value) { m_declineAdoption = value; }
    // As the bus does with its peers' URLs: on each tick, a URL given to connectTo with no
    // outgoing transport left (the last one deleted) is connected to again.
    void setReconnect(bool value);
    // While set, received transactions are not reported processed (the bus is "behind").
    void setHoldProcessing(bool value);
    int heldCount() const;
    std::vector<ReceivedTransaction> received() const;
    void clearReceived();
    ec2::WmTransactionTransport* established(const WmUuid& peerId) const;
    int establishedCount() const;
    int transportCount() const;
    std::vector<ec2::WmTransactionTransport::State> statesSeen(const WmUuid& peerId) const;
    // Why the last established transport with the peer ended (its endReason), once closed.
    ec2::WmPeerLinkFailure endReason(const WmUuid& peerId) const;
    // The transports' peerIdDiscovered ("discovered") and remotePeerUnauthorized
    // ("unauthorized") signals, in the order emitted.
    std::vector<std::pair<QString, WmUuid>> peerEvents() const;

    // Sends under the host mutex, as the bus does.
    template<class T>
    bool sendTo(const WmUuid& peerId, const ec2::WmTransaction<T>& tran, ec2::WmTransactionTransportHeader header = {})
    {
        QMutexLocker lock(&m_mutex);
        ec2::WmTransactionTransport* transport = m_connections.value(peerId);
        if (!transport)
            return false;
        header.processedPeers.insert(m_localPeer.id);
        transport->sendTransaction(tran, header);
        return true;
    }

    // WmTransactionConnectionHost
    ec2::ApiPeerData localPeer() const override { return m_localPeer; }
    bool gotConnectionFromRemotePeer(const WmUuid& connectionGuid, std::shared_ptr<WmStreamSocket> socket,
        ec2::ConnectionType::Type connectionType, const ec2::ApiPeerData& remotePeer, qint64 remoteSystemIdentityTime,
        const zr_http::Request& request, const QByteArray& contentEncoding, const WmUuid& principalId,
        const QByteArray& linkSecret, std::function<void()> beforeDestroyCallback) override;
    bool moveConnectionToReadyForStreaming(const WmUuid& connectionGuid) override;
    void gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid& connectionGuid,
        std::shared_ptr<WmStreamSocket> socket, const WmUuid& principalId, const zr_http::Request& request,
        const QByteArray& requestBytes) override;
    PostResult gotTransactionFromRemotePeer(const WmUuid& connectionGuid, const WmUuid& principalId,
        const zr_http::Request& request, const QByteArray& body) override;
    void waitForNewTransactionsReady(const WmUuid& connectionGuid) override;
    void connectionFailure(const WmUuid& connectionGuid, bool closedByPeer) override;
    QList<ec2::WmTransportConnectionInfo> connectionsInfo() const override;

private:
    void adopt(ec2::WmTransactionTransport* transport);
    // In the host's thread.
    void startOutgoing(const QUrl& url);
    ec2::WmTransactionTransport* findByGuid(const WmUuid& guid, bool connectingToo) const;
    void at_stateChanged(ec2::WmTransactionTransport* transport, ec2::WmTransactionTransport::State emitted);
    void at_gotTransaction(ec2::WmTransactionTransport* transport, Wm::SerializationFormat format,
        const QByteArray& data, const ec2::WmTransactionTransportHeader& header);
    void tick();

    const ec2::ApiPeerData m_localPeer;
    mutable QRecursiveMutex m_mutex;
    QThread m_thread;
    QObject* m_threadContext = nullptr;
    std::unique_ptr<WmUniversalTcpListener> m_listener;
    QMap<WmUuid, ec2::WmTransactionTransport*> m_connections;
    QList<ec2::WmTransactionTransport*> m_connectingConnections;
    QMap<WmUuid, std::vector<ec2::WmTransactionTransport::State>> m_statesSeen;
    QMap<WmUuid, ec2::WmPeerLinkFailure> m_endReasons;
    std::vector<ReceivedTransaction> m_received;
    std::vector<std::pair<QString, WmUuid>> m_peerEvents;
    std::vector<ec2::WmTransactionTransport*> m_held;
    bool m_holdProcessing = false;
    bool m_declineAdoption = false;
    bool m_reconnect = false;
    QList<QUrl> m_dialedUrls;
    // Outgoing transports not deleted yet, and the URL each was made to.
    QMap<ec2::WmTransactionTransport*, QUrl> m_outgoingUrls;
};

// Polls until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace test

namespace ec2 {

// What the transport tests reach inside a transport (its friend).
struct WmTransactionTransportProbe
{
    // Whether no thread holds its mutex; the mutex is not recursive, so its holder's try fails too.
    static bool isMutexFree(WmTransactionTransport* transport);
    // The link's proof of the next POST body (or request on a socket of its own) that the
    // originating transport would send, over those of its headers: what a test that writes
    // the peer's requests itself sends. The transport's own count moves on with it.
    static QByteArray nextLinkProof(WmTransactionTransport* transport, const zr_http::HttpHeaders& covered,
        const QByteArray& body);
};

} // namespace ec2
