// WmWalWriteBuffer: an SQLite file system (VFS) over the platform's own that gathers the
// writes of a commit to the write-ahead log into one. SQLite writes each frame of the log
// with two calls (its 24-byte header, then the page), a dozen frames per change; here the
// frames of one commit go to the file in one write, made when the commit frame's page has
// been handed over (the commit frame is the one whose header gives the database's size,
// as the log's file format defines it). So every frame is in the file before SQLite
// publishes the commit to other connections (it does so after its last frame write
// returned), and a failed write fails the commit, as it would unbuffered.
// Anything else SQLite does with the log file (a read, a sync, a truncate, its size, a
// lock, its close) first writes out what is gathered, and so does a write that does not
// follow the gathered ones (a checksum rewritten in place goes straight to the file).
// Files other than write-ahead logs pass straight through.
//
// Ownership: install() registers it once per process as SQLite's default file system,
// wrapping the default of then; it stays for the life of the process. Each open file holds
// its own buffer.
//
// Threading: install() from any thread, before the connections it should serve open.
// A file is used by the one connection that opened it, as SQLite uses its files.
#pragma once

namespace ec2 {

class WmWalWriteBuffer
{
public:
    // True once registered (also when it was before); false if SQLite has no default to wrap.
    static bool install();

    // Bytes gathered at most before they are written out anyway: the platform's file writes
    // less than 128 KiB in one call.
    static constexpr int kCapacity = 64 * 1024;
};

} // namespace ec2
