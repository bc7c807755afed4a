// clientTransportCredentials: what the transaction connections of a client process (a
// desktop, mobile or video-wall client) log in with: the user name and password of the
// URL the client connected to its server with, or, on a video-wall client, only the
// video wall's id (sent in place of credentials). The connection factory of a client
// installs it as the transports' credentials source. Reads the process-wide client
// settings under their own mutex; any thread. The result holds a secret: never logged.
#pragma once

#include "transaction_transport.h"

namespace ec2 {

WmTransportCredentials clientTransportCredentials(const ApiPeerData& localPeer);

} // namespace ec2
