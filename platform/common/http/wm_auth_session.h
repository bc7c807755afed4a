// WmAuthSession: who a request authenticated as, on which connection, from where. A
// value copied out of the connection that served the request (for audit records and
// access checks); any thread.
#pragma once

#include "common/identity/wm_uuid.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

// Which table a login came from: a user record, or a server record's id and auth key. Only
// the latter makes a server: a user whose name reads like an id is still a user.
enum class WmPrincipalKind
{
    user,
    server,
};

struct WmAuthSession
{
    WmUuid id;              // one per accepted connection
    WmUuid userId;          // null when the path needs no authentication
    QString userName;
    QString userHost;       // the peer's address
    QString userAgent;
    bool isAdmin = false;
    WmPrincipalKind principalKind = WmPrincipalKind::user;

    bool isAuthenticated() const { return !userName.isEmpty(); }
    bool isServer() const { return isAuthenticated() && principalKind == WmPrincipalKind::server; }
};

Q_DECLARE_METATYPE(WmAuthSession)
