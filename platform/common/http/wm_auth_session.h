// WmAuthSession: who a request authenticated as, on which connection, from where. A
// value copied out of the connection that served the request (for audit records and
// access checks); any thread.
#pragma once

#include "common/wm_uuid.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

struct WmAuthSession
{
    WmUuid id;              // one per accepted connection
    WmUuid userId;          // null when the path needs no authentication
    QString userName;
    QString userHost;       // the peer's address
    QString userAgent;
    bool isAdmin = false;

    bool isAuthenticated() const { return !userName.isEmpty(); }
};

Q_DECLARE_METATYPE(WmAuthSession)
