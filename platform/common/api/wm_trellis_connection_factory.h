// WmTrellisConnectionFactory: what a client program tells the library about itself
// process-wide: the id of the video wall it shows, which every read it sends to its
// server carries, and the URL of the server it is connected to, whose user name and
// password its transaction connections log in with. Set by the host (or by the library
// once a connection to a server succeeds); read from any thread under a mutex of its
// own, never together with another lock. The URL holds a secret: never log it whole.
#pragma once

#include "common/identity/wm_uuid.h"

#include <QtCore/QUrl>

class WmTrellisConnectionFactory
{
public:
    // Null unless this process is a video-wall client.
    static WmUuid videowallGuid();
    static void setVideowallGuid(const WmUuid& id);
    // Empty until a client has connected.
    static QUrl url();
    static void setUrl(const QUrl& url);
};
