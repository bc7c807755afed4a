// WmHttpTransactionReceiver: the server side of a transaction connection's POST channel,
// "ec2/forward_events". It serves one accepted TCP connection in its own thread: before
// each request it waits for the connection's flow control (more than 15 transactions
// waiting for the host hold the sender's next POST in TCP), then hands the POSTed body to
// the connection host, which finds the transaction connection by "X-Zr-Connection-Guid".
// A POST is taken only from the principal that opened that connection (403 otherwise,
// and the connection is left alone). 15000 ms without a request, a refused request or the
// end of the TCP connection take the transaction connection down with it (Error).
//
// WmRestTransactionReceiver is the same door as a REST handler for hosts that want one:
// one POST at a time, no flow control; GET is 400, a POST without the connection header
// 403, a connection of another principal 403, an unknown one 404. The library does not
// register it.
//
// Ownership: the listener makes one receiver per connection (handlerInstance) and owns
// it; a REST pool owns the REST receiver. Threading: the receiver's own thread; it blocks
// in socket reads and in the flow-control wait. The REST receiver runs in the calling
// connection's thread.
#pragma once

#include "common/http/wm_rest_request_handler.h"
#include "common/http/wm_tcp_connection_processor.h"

namespace ec2 {

extern const char* const INCOMING_TRANSACTIONS_PATH; // "ec2/forward_events"

class WmHttpTransactionReceiver: public WmTCPConnectionProcessor
{
public:
    WmHttpTransactionReceiver(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner);
    ~WmHttpTransactionReceiver() override;

    void run() override;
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
};

} // namespace ec2
