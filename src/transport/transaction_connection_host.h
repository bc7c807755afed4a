// WmTransactionConnectionHost: what the transaction endpoints of the listener need of the
// owner of the transports (the message bus): adopting an accepted connection, moving it
// to Connected once the handshake's final answer is out, taking the transactions POSTed
// for a connection, waiting for a connection's flow control, reporting the failure of a
// POST channel, and describing every connection for the active-connections report. The
// process-wide host registers itself (Singleton); instance() is null without one, and the
// endpoints then refuse.
//
// A listener may be bound to a host of its own (several peers in one process, in tests);
// otherwise its endpoints use the process-wide one.
//
// Threading: every operation is called from the listener's connection threads, several
// at a time; implementations serialise under their own mutex and never block while
// holding it (waitForNewTransactionsReady releases it before it blocks).
#pragma once

#include "incoming_refusals.h"
#include "transaction_transport.h"

#include "common/api/api_peer_data.h"
#include "common/http/http_types.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QList>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

class WmStreamSocket;
class WmUniversalTcpListener;

namespace ec2 {

// One entry of the active-connections report: a transaction connection, or a configured
// peer URL that has no connection of its own at the moment.
struct WmTransportConnectionInfo
{
    enum class Kind
    {
        transport,
        notConnected,       // a configured peer without a connection (state is not used)
        connectedByPeer,    // a configured peer whose own connection to this server carries the link
        refusedIncoming,    // a peer whose handshake this server refused (state is not used)
        // A connection that streams to a peer whose links keep ending stalled or unread
        // (failure says how): not in step, however it looks.
        stalledLink,
        // A peer whose last links ended stalled or unread and that has no connection now
        // (state is not used).
        endedLink,
    };

    bool isIncoming = false;
    QUrl url;
    WmUuid remotePeerId;
    WmTransactionTransport::State state = WmTransactionTransport::NotDefined;
    Kind kind = Kind::transport;
    // A configured peer's: why its last attempt failed; none since it last connected. A
    // refused incoming peer's: why it was refused. A peer whose links keep ending stalled or
    // unread: why, and how many in a row.
    WmPeerLinkFailure failure;
};

// Who asked: the authenticated principal of a request.
struct WmTransportPrincipal
{
    WmUuid id;          // user id, or the server id of a server peer
    bool isAdmin = false;
    bool isServer = false; // logged in with a server record's id and key
};

class WmTransactionConnectionHost
{
public:
    enum class PostResult
    {
        accepted,
        unknownConnection,  // no established connection with that GUID (or no host)
        forbidden,          // the connection belongs to another principal
    };

    // The first host made registers itself as the process-wide one, until it goes.
    WmTransactionConnectionHost();
    virtual ~WmTransactionConnectionHost();
    WmTransactionConnectionHost(const WmTransactionConnectionHost&) = delete;
    WmTransactionConnectionHost& operator=(const WmTransactionConnectionHost&) = delete;

    static WmTransactionConnectionHost* instance();

    // The host that serves the listener's transaction endpoints: the one bound to it, else instance().
    static WmTransactionConnectionHost* hostFor(const WmUniversalTcpListener* listener);
    // Null unbinds. Before the listener serves; the host outlives the binding.
    static void bindListener(const WmUniversalTcpListener* listener, WmTransactionConnectionHost* host);

    // The local peer: its id and instance id answer the handshake ("X-guid", "X-runtime-guid").
    virtual ApiPeerData localPeer() const = 0;
    // Whether the id is a server's of this system (this server's own included): a client may
    // not connect under it, or it would take that server's place. By default only the
    // local id; the bus also knows the stored server records and the alive servers.
    virtual bool isServerId(const WmUuid& peerId) const { return peerId == localPeer().id; }

    // Set when a peer's later database restore waits for this process's restart: the
    // host takes no connection until then.
    virtual bool isRestartPending() const { return false; }

    // Makes the accepting transport (not yet started); false when this host takes no
    // connection (no database, restart pending): the caller then gives back the slot.
    // `linkSecret` is the handshake's final request's secret, which keys the link's proof
    // between two servers (link_mac.h); a secret, never logged.
    virtual bool gotConnectionFromRemotePeer(const WmUuid& connectionGuid, std::shared_ptr<WmStreamSocket> socket,
        ConnectionType::Type connectionType, const ApiPeerData& remotePeer, qint64 remoteSystemIdentityTime,
        const zr_http::Request& request, const QByteArray& contentEncoding, const WmUuid& principalId,
        const QByteArray& linkSecret, std::function<void()> beforeDestroyCallback) = 0;
    // Sets the adopted transport with that GUID to Connected; false when none is found.
    virtual bool moveConnectionToReadyForStreaming(const WmUuid& connectionGuid) = 0;
    // A second socket on which the peer of an established connection sends.
    virtual void gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid& connectionGuid,
        std::shared_ptr<WmStreamSocket> socket, const WmUuid& principalId, const zr_http::Request& request,
        const QByteArray& requestBytes) = 0;
    virtual PostResult gotTransactionFromRemotePeer(const WmUuid& connectionGuid, const WmUuid& principalId,
        const zr_http::Request& request, const QByteArray& body) = 0;
    virtual void waitForNewTransactionsReady(const WmUuid& connectionGuid) = 0;
    // The peer's channel of that connection ended (see WmTransactionTransport::connectionFailure).
    virtual void connectionFailure(const WmUuid& connectionGuid, bool closedByPeer) = 0;
    // Established connections in ascending peer id, then those being set up, then the
    // configured peers that have no connection of their own, then the peers whose links
    // ended stalled or unread and that have none now, then the refused incoming peers.
    virtual QList<WmTransportConnectionInfo> connectionsInfo() const = 0;

    // The handshake processor records its refusals and its accepted peers here.
    WmIncomingRefusals& incomingRefusals() { return m_incomingRefusals; }
    const WmIncomingRefusals& incomingRefusals() const { return m_incomingRefusals; }

private:
    WmIncomingRefusals m_incomingRefusals;
};

} // namespace ec2
