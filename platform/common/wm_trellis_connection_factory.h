// WmTrellisConnectionFactory: what a client program tells the library about itself
// process-wide: the id of the video wall it shows, which every read it sends to its
// server carries. Set by the host (a video-wall client) at start-up; read from any
// thread under a mutex of its own, never together with another lock.
#pragma once

#include "wm_uuid.h"

class WmTrellisConnectionFactory
{
public:
    // Null unless this process is a video-wall client.
    static WmUuid videowallGuid();
    static void setVideowallGuid(const WmUuid& id);
};
