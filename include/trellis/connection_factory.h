// getConnectionFactory: the library's one entry. A host program calls it once, owns the
// factory it returns (one per process at a time), sets its resource context, then
// connects. The factory and the connections it makes say which thread may call what.
#pragma once

#include "export.h"

#include "common/api/abstract_ec_connection.h"
#include "common/api/api_globals.h"

// A new factory for a peer of that type, owned by the caller.
extern "C" TRELLIS_EXPORT ec2::AbstractECConnectionFactory* getConnectionFactory(Wm::PeerType peerType);
