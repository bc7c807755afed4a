// The two transaction endpoints of the server's listener: "ec2/events" (the handshake of
// a peer's transaction connection, WmTransactionTcpProcessor) and "ec2/forward_events"
// (one transaction per POST, WmHttpTransactionReceiver). Until peers exchange
// transactions they answer every authenticated request with 501 and keep nothing; a
// server peer is refused with 403 while the database is read-only. Each processor serves
// one accepted connection in its own thread.
#pragma once

#include "common/http/wm_tcp_connection_processor.h"

namespace ec2 {

extern const char* const INCOMING_TRANSACTIONS_PATH; // "ec2/forward_events"
extern const char* const TRANSACTION_EVENTS_PATH;    // "ec2/events"

class WmTransactionTcpProcessor: public WmTCPConnectionProcessor
{
public:
    using WmTCPConnectionProcessor::WmTCPConnectionProcessor;
    void run() override;
};

class WmHttpTransactionReceiver: public WmTCPConnectionProcessor
{
public:
    using WmTCPConnectionProcessor::WmTCPConnectionProcessor;
    void run() override;
};

} // namespace ec2
