// The files of the database directory: the database file and its SQLite companions, made
// readable by the owner only, removed or copied aside together. Free functions of no state;
// any thread (the caller keeps the database closed, or holds its lock, as each one says).
#pragma once

#include <QtCore/QString>

namespace ec2 {

// The database file and its SQLite companions: "", "-shm", "-wal".
extern const char* const DB_POSTFIX_LIST[3];

// A missing file counts as removed.
bool removeFile(const QString& path);
// The database and every copy of it hold password digests and peers' keys: mode 0600,
// whatever the process's umask. Makes an empty file of that mode where there is none (an
// empty file is a new SQLite database, whose -wal and -shm take its mode); true when a
// file is there.
bool createOwnerOnlyFile(const QString& path);
bool setOwnerOnly(const QString& path);
// The database file and its companions; stops at the first failure.
bool removeDbFile(const QString& dbFileName);
// Copies the database and its existing companions to "<name up to its last '.'>.corrupted.sqlite"
// (with the same suffixes, mode 0600), replacing an older copy.
bool createCorruptedDbBackup(const QString& dbFileName);

} // namespace ec2
