// RestExample: the example request of every REST row and the requests that prepare a new
// server for them, as the reference prints them. Run in the reference's order on a server
// prepared by the set-up requests, every example gets the status written beside it: the
// examples name the objects by fixed ids that the set-up or an earlier example creates,
// and the real resource-type ids of every database. A POST's example body is JSON text;
// one placeholder, kDumpPlaceholder, stands for the `data` of a dumpDatabase answer and
// that example runs last. Constants; any thread.
#pragma once

#include "transaction/transaction.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

namespace ec2 {

struct RestExample
{
    QByteArray method;  // "GET" or "POST"
    QString pathAndQuery; // "ec2/getCameras?id=..."
    QByteArray body;    // POST only: JSON
    int status = 200;
};

inline constexpr char kDumpPlaceholder[] = "<data of GET /ec2/dumpDatabase>";

// The requests the examples need first, in order.
const std::vector<RestExample>& restSetupRequests();
// The example of the row of this command.
RestExample restExample(ApiCommand::Value command);

} // namespace ec2
