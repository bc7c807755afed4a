// WmHttpTransactionReceiver: the server side of a transaction connection's POST channel,
// "ec2/forward_events". It serves one accepted TCP connection in its own thread: before
// each request it waits for the connection's flow control (more than 15 transactions
// waiting for the host hold the sender's next POST in TCP), then hands the POSTed body to
// the connection host, which finds the transaction connection by "X-Zr-Connection-Guid".
// A POST is taken only from the principal that opened that connection (403 otherwise,
// and the connection is left alone). 15000 ms without a request, a refused request or the
// end of the TCP connection take the transaction connection down with it (Error).
//
// Ownership: the listener makes one per connection (handlerInstance) and owns it.
// Threading: its own thread; it blocks in socket reads and in the flow-control wait.
#pragma once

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

} // namespace ec2
