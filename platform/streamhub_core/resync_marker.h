// The resync marker DIR/resync-pending: written when this server met a peer whose database
// was restored later, taken by the next start, which moves the database aside and takes
// the system's data from the peers. Beside the restored peer's id it carries what the
// server needs to get back into its system on an empty database: its own server record
// (with the auth key its peers know it by) and the administrator's account (the
// credentials it logged in to its peers with when they did not know its key yet).
//
// The marker stays until the start that takes the system's data has replayed the changes
// made here after the restore and is about to serve: a start that fails on the way (a
// settings typo, TLS, the port, the database) leaves it, and the next start takes the
// moved-aside database again. Once the database is moved aside the marker says so
// (databaseMovedAside), so that a later start tells the moved-aside data from a database a
// failed start began. Every change of these files is synced to the directory before the
// start goes on, so that a crash or a power loss cannot reorder them.
//
// The marker holds secrets (a key, a password hash and digest): written with mode 0600,
// never logged. Free functions over files; the one start-up thread (and the main loop,
// which writes the marker before the restart).
#pragma once

#include "common/api/api_media_server_data.h"
#include "common/api/api_user_data.h"
#include "common/encoding/wm_fields.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QString>

namespace streamhub {

struct ResyncCarry
{
    WmUuid restoredPeerId;
    ec2::ApiStreamHubData ownServer;        // null id: none was stored
    ec2::ApiUserData administrator;         // null id: none was stored
    // A start moved the database aside (its copy holds this server's data); absent in a
    // marker written before the restart.
    bool databaseMovedAside = false;
};
WM_DECLARE_FIELDS(ResyncCarry, (restoredPeerId)(ownServer)(administrator)(databaseMovedAside))

extern const char* const kResyncMarkerFile;         // "resync-pending"
extern const char* const kReplacedDatabaseSuffix;   // ".before-resync"

// Writes the marker (mode 0600), replacing an older one at once: a crash leaves the one or
// the other. False and *error when it cannot.
bool writeResyncMarker(const QString& path, const ResyncCarry& carry, QString* error);
// Removes the marker for good. False and *error when it cannot.
bool removeResyncMarker(const QString& path, QString* error);

// The marker's carry; false when the file cannot be read or carries nothing (a marker of
// an older version holds the peer's id alone), *carry then left as it was.
bool readResyncMarker(const QString& path, ResyncCarry* carry);

// Moves the database file and its companions (-wal, -shm, -journal) to the same names with
// ".before-resync" inserted after the database's name, replacing an earlier such copy, so
// that the old data never come back. *movedTo gets the new name of the database file.
bool moveDatabaseAside(const QString& database, QString* movedTo, QString* error);

// Removes the database file and its companions (what a start that failed had begun).
bool removeDatabaseFiles(const QString& database, QString* error);

} // namespace streamhub
