// WmTransactionTcpProcessor: the accepting side of the transaction-connection handshake
// on "ec2/events". It serves one accepted connection in the listener's connection thread:
// a server peer's first GET gets 204 (or 403) after the arbitration, its second GET on
// the same connection 200 with the multipart stream; a client peer's only GET gets the
// 200 at once. On success the socket leaves the processor for a transport of the
// process's connection host (hand-over in handOverSocket, the one place where an
// accepted socket changes owner). A POST or PUT with direction "outgoing" hands a second
// socket to an established connection.
//
// Identity is the authenticated principal: a handshake that declares the server peer
// type must be authenticated as that very server (a login with its server record's key,
// its "guid" equal to that record's id) or as an administrator; any other user may open
// only a client connection, under a "guid" that is no server's id (neither a stored
// server's, an alive one's, nor this server's own); both stages must come from the same
// principal. Every arbitration
// slot taken here is given back on every path that ends without a transport holding it.
//
// Ownership: the listener makes one per connection (handlerInstance) and owns it; the
// processor keeps no socket after a successful hand-over. Threading: its own thread.
#pragma once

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

private:
    struct Handshake;
    bool serveSecondChannel(Handshake* handshake);
    bool serveFirstStage(Handshake* handshake);
    void serveFinalStage(Handshake* handshake);
    void addIdentityHeaders();
    bool isSystemNameAccepted() const;
    void refuse();
    bool handOverSocket(Handshake* handshake, const QByteArray& contentEncoding);
};

} // namespace ec2
