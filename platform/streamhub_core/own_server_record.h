// The server's own record among the servers of the system (id, name, URL, auth key, system
// name, version): what a start wants it to say, and whether the stored one must be saved
// again. Once the record has reached a peer, this server logs in there with its id and the
// record's auth key; the administrator's credentials serve only a first contact.
//
// Pure functions over records apart from the system's random source; any thread. A key is
// never logged.
#pragma once

#include "common/api/api_media_server_data.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QString>

#include <optional>

namespace streamhub {

// What the server says of itself.
struct OwnServerIdentity
{
    WmUuid id;          // the module id (DIR/server-id)
    WmUuid typeId;      // the server resource type; null when the database has none
    QString name;
    QString url;        // where it serves: "http://HOST:PORT"
    QString systemName;
    QString version;
};

// The host's name and the port the server listens on ("vm:7001"), so that servers of one
// machine are told apart; "streamhub" in place of a host without a name.
QString defaultServerName(quint16 port);

// A new auth key: 256 bits from the kernel's random source as 64 hex digits; empty when
// the source fails (then no key is better than a guessable one).
QString generateServerAuthKey();

// The record to save, or nothing when `stored` (null: the database has none) already says
// all the identity says and has a key. A stored key is kept, a missing one made; what the
// server does not say of itself (network addresses, system information, flags, parent)
// stays as stored. The record's key is empty only when the random source failed: such a
// record is not to be saved.
std::optional<ec2::ApiStreamHubData> ownRecordToSave(const ec2::ApiStreamHubData* stored,
    const OwnServerIdentity& identity);

} // namespace streamhub
