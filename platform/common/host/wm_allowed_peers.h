// WmAllowedPeers: the server peers whose transaction connections this server accepts, as
// the host configured them; an empty set means every peer. Clients are not restricted by
// it. Process-wide: the host sets it at start-up, the handshake reads it from any thread.
#pragma once

#include "common/identity/wm_uuid.h"

#include <QtCore/QSet>

class WmAllowedPeers
{
public:
    static QSet<WmUuid> get();
    static void set(const QSet<WmUuid>& peers);
    // Whether a server peer with the id may connect: the set is empty or names it.
    static bool admits(const WmUuid& peerId);
};
