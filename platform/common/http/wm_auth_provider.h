// WmAuthProvider: where the HTTP authentication finds its users. The library implements
// it over its user and server records: a user's stored digest, and for a server peer its
// server id text as name with its auth key as password (digest made with the realm).
// Called from the listener's worker threads concurrently: implementations are thread-safe.
#pragma once

#include "common/http/wm_auth_session.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

struct WmAuthUserInfo
{
    WmUuid userId;
    QString userName;
    // Lower-case hex MD5 of "name:realm:password" with the realm of WmAppInfo::realm().
    QByteArray digest;
    bool isAdmin = false;
    // A known user that may not log in (for example a disabled account).
    bool isEnabled = true;
    // Set only by the provider's lookup of server records.
    WmPrincipalKind principalKind = WmPrincipalKind::user;
};

class WmAuthProvider
{
public:
    virtual ~WmAuthProvider() = default;
    // False for an unknown name. Never logs the digest.
    virtual bool findUser(const QString& userName, WmAuthUserInfo* info) const = 0;
};
