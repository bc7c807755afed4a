// The files of the database directory: the database file and its SQLite companions, made
// readable by the owner only, removed or copied aside together. Free functions of no state;
// any thread (the caller keeps the database closed, or holds its lock, as each one says).
#pragma once

#include <QtCore/QString>

namespace ec2 {

// The database file and its companions: SQLite's "-shm" and "-wal", and the two files of
// the commit journal (WmCommitJournal), which belong to this file and no other.
extern const char* const DB_POSTFIX_LIST[5];

// The exit status of a server stopped by a failed flush (EX_IOERR).
constexpr int kExitFailedFlush = 74;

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

// Flushes a directory, so that the names made, renamed or removed in it are on disk.
bool syncDirectory(const QString& path, QString* error);

// The deliberate stop of a server whose data could not be flushed to disk: a failed flush
// is final (the kernel may already have dropped what it could not write, so a later flush
// that succeeds proves nothing). One critical line names the file and the error; the
// process exits at once with kExitFailedFlush, leaves no crash file, and answers, sends
// and commits nothing more.
[[noreturn]] void stopForFailedFlush(const QString& path, const QString& error);

} // namespace ec2
