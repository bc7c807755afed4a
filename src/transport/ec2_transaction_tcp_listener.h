// WmTransactionTcpProcessor: the accepting side of the transaction-connection handshake
// on "ec2/events". It serves one accepted connection in the listener's worker threads:
// a server peer's first GET gets 204 (or 403) after the arbitration, its second GET on
// the same connection 200 with the multipart stream; a client peer's only GET gets the
// 200 at once. Between a server peer's two GETs the connection waits without a thread
// (parked in the listener, for the transport's keep-alive time); the arbitration slot of
// a first stage whose second never comes is given back when the connection ends. On success the socket leaves the processor for a transport of the
// process's connection host (hand-over in handOverSocket, the one place where an
// accepted socket changes owner). A POST or PUT with direction "outgoing" hands a second
// socket to an established connection.
//
// Identity is the authenticated principal: a handshake that declares the server peer
// type must be authenticated as that very server (a login with its server record's key,
// its "guid" equal to that record's id) or as an administrator; any other user may open
// only a client connection, under a "guid" that is no server's id (neither a stored
// server's, an alive one's, nor this server's own) nor a client id that another user
// holds (client_id_owners.h); both stages must come from the same principal, and the
// peer type is the first stage's. Every arbitration
// slot taken here is given back on every path that ends without a transport holding it.
// A stream (from its first stage on) and a second socket are each one of their user's
// long-lived connections: one over the listener's maxTransactionConnectionsPerUser of the
// kind is refused with 429.
//
// Every request of a handshake must prove what it says (its query items and the headers this
// processor reads: the HTTP layer's request proof), or it is refused: the listener refuses
// one changed on the way, this processor one that carries no proof (an older build's).
//
// Refusals that are failures (another system, credentials, allowedPeers, an identity the
// login may not take, a request that does not prove what it says, this server's read-only
// database or pending restart) go to the
// connection host's list of refused peers, which says each once per peer and reason at
// warning level and shows them in the active-connections report; a login by a server key
// this server does not know is none, for the peer falls back to the administrator's login.
// A refusal before the login proved the declared id (failed credentials, an identity the
// login may not take) is listed as that caller's claim, apart from the proved peers.
//
// Answers: a 204 or 200 carries the proof of this server and of what it says (the HTTP
// layer's answer proof); a refusal carries none. The 200 that hands the socket over gives
// the transport the final request's secret, which keys the link's proof of every part.
//
// Ownership: the listener makes one per connection (handlerInstance) and owns it; the
// processor keeps no socket after a successful hand-over. Threading: one worker thread at
// a time (run, and parkedConnectionClosed when a half-open handshake ends while parked).
#pragma once

#include "common/api/api_peer_data.h"
#include "common/http/wm_tcp_connection_processor.h"

namespace ec2 {

extern const char* const TRANSACTION_EVENTS_PATH;    // "ec2/events"

class WmTransactionTcpProcessor: public WmTCPConnectionProcessor
{
public:
    WmTransactionTcpProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner);
    ~WmTransactionTcpProcessor() override;

    void run() override;
    bool isTakeSockOwnership() const override { return true; }

protected:
    void parkedConnectionClosed() override;
    // A refused login is the peer's refusal for the connection host's list (incoming_refusals.h).
    void authenticationFailed(const zr_http::Request& request, Wm::AuthResult result) override;

private:
    struct Handshake;
    bool reserveSlot(bool isSecondChannel);
    bool serveSecondChannel(Handshake* handshake);
    void serveFirstStage(Handshake* handshake);
    void serveSecondStage();
    void dropHalfOpen();
    void serveFinalStage(Handshake* handshake);
    void addIdentityHeaders();
    bool isSystemNameAccepted() const;
    // The request logged in without proving what it says (a peer of an older build): a
    // handshake takes nothing from it. (One whose proof is wrong never reaches the processor.)
    bool isProofMissing() const;
    // Clients always; a server when the allowed set is empty or names it. The peer type is
    // the one the first request declared, whatever a later one says.
    static bool isPeerAllowed(const ApiPeerData& peer);
    // 403; a handshake's refusal names its reason (peer_link_failure.h) for the peer's report,
    // and a refusal that is a failure (not the arbitration's) goes to the host's list.
    void refuse(const char* reason = nullptr);
    bool handOverSocket(Handshake* handshake, const QByteArray& contentEncoding);

    // A server peer's first stage, answered 204, until its second request comes.
    std::unique_ptr<Handshake> m_halfOpen;
    // The login may connect as the id the handshake declares (the refusals after that check
    // are a proved peer's).
    bool m_claimProved = false;
};

} // namespace ec2
