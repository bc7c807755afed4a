// DataDirectoryLock: one process's hold on a data directory, an flock on DIR/streamhub.lock
// kept from acquire() to release() (or the end of the object or process). Two processes
// on one directory would number transactions from the same server and database ids, so a
// second one must not start. The file holds the holder's pid, so that the refused start
// can name it; a start that is refused leaves the file as it found it.
//
// Owned by the server; acquire() and release() belong to one thread.
#pragma once

#include <QtCore/QString>

namespace streamhub {

extern const char* const kDataDirectoryLockFile;   // "streamhub.lock"

class DataDirectoryLock
{
public:
    DataDirectoryLock() = default;
    ~DataDirectoryLock();

    DataDirectoryLock(const DataDirectoryLock&) = delete;
    DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;

    // Takes the lock of the existing directory `dataDir`. False and a one-line *error when
    // another process holds it ("the data directory DIR is in use by process PID") or the
    // lock file cannot be made.
    bool acquire(const QString& dataDir, QString* error);
    // Removes the lock file and lets the lock go; nothing when not held.
    void release();
    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    QString m_path;
};

} // namespace streamhub
