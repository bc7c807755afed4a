// WmDbAuthProvider: where the HTTP authentication of the server finds who may log in. A
// user logs in with its name (ASCII case ignored) against its stored Digest hash, with
// its administrator flag and whether it is enabled; a user without a stored digest (an
// LDAP account) cannot log in here. A server peer logs in with its server id's text as
// name and its server record's auth key as password; peers are administrators, since a
// server of the system holds and replicates the whole configuration anyway.
//
// It also gives the credentials with which this server logs in at its peers' transaction
// endpoints: its own server id and auth key, and the built-in administrator's name and
// stored digest for the retry after a refused key.
//
// Answers from a cache of login names that is dropped whenever the database manager's
// credentials generation moves, which every committed change to users, servers or base
// rows does before it is answered: a changed password or a disabled user takes effect at
// once, and a login reads the database (on a read connection, beside the writer) only
// after such a change. Knows nobody while the database is not open. Thread-safe: called
// from the connection threads concurrently (m_mutex guards the cache); never logs a
// digest or key.
#pragma once

#include "transport/transaction_transport.h"

#include "common/api/api_user_data.h"
#include "common/http/wm_auth_provider.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>

namespace ec2 {

class WmDbAuthProvider: public WmAuthProvider
{
public:
    bool findUser(const QString& userName, WmAuthUserInfo* info) const override;

    // What this server's transports authenticate with; only hasDatabase without a database.
    static WmTransportCredentials transportCredentials(const ApiPeerData& localPeer);

    // The user a login name names among the users that match it ignoring case: the one
    // spelled exactly so, else the only one; among several, the built-in administrator, else
    // nobody (null). Never chosen by the order of the ids.
    static const ApiUserData* chooseUser(const ApiUserDataList& users, const QString& userName,
        const WmUuid& builtInAdminId);

    // Most names remembered; past it the cache starts afresh (unknown names are remembered
    // too, so a flood of them costs memory only up to this).
    static constexpr int kMaxCachedNames = 4096;

private:
    struct CachedLogin
    {
        bool found = false;
        WmAuthUserInfo info;
    };

    static bool findServer(const QString& userName, WmAuthUserInfo* info);
    static bool readUser(const QString& userName, WmAuthUserInfo* info);

    mutable QMutex m_mutex;
    mutable quint64 m_generation = 0; // the credentials generation the cache was filled in
    mutable QHash<QString, CachedLogin> m_cache;
};

} // namespace ec2
