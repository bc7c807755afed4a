// WmActiveConnectionsRestHandler: "ec2/activeConnections": GET answers a JSON array with
// one object per transaction connection of this server, established ones first, each
// with "type" ("incoming" when the peer opened it, else "outgoing"), "url" (never with a
// password), "remotePeerId" and "state" (the transport state's name). Read-only; the
// data come from the process's connection host.
//
// Ownership: the REST processor pool owns it. Threading: connection threads, concurrently.
#pragma once

#include "common/http/wm_rest_request_handler.h"

namespace ec2 {

class WmActiveConnectionsRestHandler: public WmRestRequestHandler
{
    Q_OBJECT

public:
    int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner) override;
};

} // namespace ec2
