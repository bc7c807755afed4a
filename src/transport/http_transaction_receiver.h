// WmHttpTransactionReceiver: the server side of a transaction connection's POST channel,
// "ec2/forward_events". Each POST's body goes to the connection host, which finds the
// transaction connection by "X-Zr-Connection-Guid". A POST is taken only from the
// principal that opened that connection (403 otherwise, and the connection is left
// alone), and only when it proves what it says (the HTTP layer's request proof, which
// binds its connection GUID, content type, base64 flag and body): one without a proof (an
// older build's) is refused with 403 as well, and listed among the refused peers. A channel is one of its user's long-lived connections: one over the listener's
// maxTransactionConnectionsPerUser channels of that user is refused with 429. 15000 ms
// without a request (the transport's keep-alive timeout), a refused request or the end of
// the TCP connection take the transaction connection down with it (Error). A channel
// closed by the peer before that silence (as a peer that stops closes it) is said at info
// level, the rest at warning level.
//
// Between POSTs the channel holds no thread: after each answer it parks, and the listener
// reads the next request head on the I/O threads and runs the receiver again with it.
// Flow control: before it reads the body of a POST the receiver waits, in its worker,
// until the host has taken in what came before (more than 15 transactions waiting for
// the host hold the POST's body in TCP). Only a channel whose bus is behind waits so;
// an idle one holds nothing.
//
// WmRestTransactionReceiver is the same door as a REST handler for hosts that want one:
// one POST at a time, no flow control; GET is 400, a POST without the connection header
// or without its proof 403, a connection of another principal 403, an unknown one 404. The library does not
// register it.
//
// Ownership: the listener makes one receiver per connection (handlerInstance) and owns
// it; a REST pool owns the REST receiver. Threading: a listener's worker thread at a
// time (run, and parkedConnectionClosed when the channel ends while parked); it blocks
// in the flow-control wait and in reads of a body. The REST receiver runs in the calling
// connection's thread.
#pragma once

#include "common/http/wm_rest_request_handler.h"
#include "common/http/wm_tcp_connection_processor.h"

#include <QtCore/QElapsedTimer>

namespace ec2 {

extern const char* const INCOMING_TRANSACTIONS_PATH; // "ec2/forward_events"

class WmHttpTransactionReceiver: public WmTCPConnectionProcessor
{
public:
    WmHttpTransactionReceiver(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner);
    ~WmHttpTransactionReceiver() override;

    void run() override;

protected:
    void parkedConnectionClosed() override;
    // A server's login by a key not known yet is followed by its administrator's: said at debug level.
    void authenticationFailed(const zr_http::Request& request, Wm::AuthResult result) override;

private:
    enum class Outcome
    {
        served,     // answered, and the channel stays
        parked,     // the listener waits for the next head already (after a 401)
        ended,
    };
    // Serves one POST.
    Outcome serveRequest();
    // The transaction connection goes down with its channel.
    void endChannel(bool closedByPeer = false);

    bool m_started = false;
    QElapsedTimer m_sinceRequest; // since the last request's head
    WmUuid m_connectionGuid;    // known once a POST of it has been taken
};

class WmRestTransactionReceiver: public WmRestRequestHandler
{
    Q_OBJECT

public:
    int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner) override;
    int executePost(const QString& path, const WmRequestParamList& params, const QByteArray& body,
        const QByteArray& srcBodyContentType, QByteArray& result, QByteArray& resultContentType,
        WmRestConnectionProcessor* owner) override;
    // A peer's POST channel may send its requests as PUT.
    bool servesPut() const override { return true; }
};

} // namespace ec2
