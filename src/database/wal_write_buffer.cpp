#include "wal_write_buffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace ec2 {

namespace {

// The write-ahead log's layout: a 32-byte file header, then frames of a 24-byte header and
// a page; bytes 4 to 7 of a frame header hold the database's size in pages after a commit
// (a commit frame), zero in any other frame.
constexpr int kFrameHeaderSize = 24;

bool isCommitFrameHeader(const void* data, int amount)
{
    if (amount != kFrameHeaderSize)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

sqlite3_vfs* s_base = nullptr; // the default file system it wraps
sqlite3_vfs s_vfs;

// A write-ahead log opened through this file system: the platform's file (`real`, in the
// memory SQLite gave for this one, after it) and the writes gathered for it.
struct LogFile
{
    sqlite3_file base; // first: SQLite sees this
    sqlite3_file* real = nullptr;
    std::unique_ptr<char[]> buffer;
    int length = 0;              // bytes gathered
    sqlite3_int64 start = 0;     // the file offset of the first of them
    sqlite3_int64 end = 0;       // the end of what was written since the log last started over
    sqlite3_int64 commitPageAt = -1; // where the gathered commit frame's page goes

    int writeThrough(const void* data, int amount, sqlite3_int64 offset)
    {
        return real->pMethods->xWrite(real, data, amount, offset);
    }

    int flush()
    {
        if (length == 0)
            return SQLITE_OK;
        const int gathered = length;
        length = 0; // a failed write fails the commit: SQLite writes the frames again
        return writeThrough(buffer.get(), gathered, start);
    }

    bool hasBuffer()
    {
        if (!buffer)
            buffer.reset(new (std::nothrow) char[WmWalWriteBuffer::kCapacity]);
        return buffer != nullptr;
    }

    int write(const void* data, int amount, sqlite3_int64 offset)
    {
        if (offset == 0)
        {
            end = 0; // the log starts over with a new file header
            commitPageAt = -1;
        }
        const bool follows = length > 0 && offset == start + length && length + amount <= WmWalWriteBuffer::kCapacity;
        if (length > 0 && !follows)
        {
            if (const int result = flush(); result != SQLITE_OK)
                return result;
        }
        // A frame written again in place (a page rewritten, a checksum redone) goes straight
        // to the file: only the frames added at the end wait.
        const bool appends = offset >= end || follows;
        end = std::max(end, offset + amount);
        const bool completesCommit = offset == commitPageAt;
        if (completesCommit)
            commitPageAt = -1;
        if (!appends || amount > WmWalWriteBuffer::kCapacity || !hasBuffer())
            return writeThrough(data, amount, offset); // nothing is gathered now
        if (length == 0)
            start = offset;
        std::memcpy(buffer.get() + length, data, static_cast<size_t>(amount));
        length += amount;
        if (isCommitFrameHeader(data, amount))
        {
            commitPageAt = offset + amount;
            return SQLITE_OK;
        }
        // The commit frame is complete: SQLite publishes the commit once this returns.
        return completesCommit ? flush() : SQLITE_OK;
    }
};

LogFile* logFile(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

// A method of the log file: the platform's own, after what is gathered was written out, so
// SQLite and the platform see the file as they would unbuffered.
template<auto Method>
struct FlushFirst;
template<class... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct FlushFirst<Method>
{
    static int call(sqlite3_file* file, Args... args)
    {
        LogFile* log = logFile(file);
        if (const int result = log->flush(); result != SQLITE_OK)
            return result;
        return (log->real->pMethods->*Method)(log->real, args...);
    }
};

// A method that does not touch the file's bytes: the platform's own at once.
template<auto Method>
struct Direct;
template<class... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...)>
struct Direct<Method>
{
    static int call(sqlite3_file* file, Args... args)
    {
        sqlite3_file* real = logFile(file)->real;
        return (real->pMethods->*Method)(real, args...);
    }
};

int logClose(sqlite3_file* file)
{
    LogFile* log = logFile(file);
    const int flushed = log->flush();
    const int closed = log->real->pMethods ? log->real->pMethods->xClose(log->real) : SQLITE_OK;
    log->~LogFile();
    return flushed != SQLITE_OK ? flushed : closed;
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    return logFile(file)->write(data, amount, offset);
}

// Version 1: SQLite maps only the database file into shared memory and into its address
// space, never a log, so a log needs none of the later methods.
const sqlite3_io_methods kLogMethods = {
    1,
    logClose,
    FlushFirst<&sqlite3_io_methods::xRead>::call,
    logWrite,
    FlushFirst<&sqlite3_io_methods::xTruncate>::call,
    FlushFirst<&sqlite3_io_methods::xSync>::call,
    FlushFirst<&sqlite3_io_methods::xFileSize>::call,
    FlushFirst<&sqlite3_io_methods::xLock>::call,
    FlushFirst<&sqlite3_io_methods::xUnlock>::call,
    FlushFirst<&sqlite3_io_methods::xCheckReservedLock>::call,
    FlushFirst<&sqlite3_io_methods::xFileControl>::call,
    Direct<&sqlite3_io_methods::xSectorSize>::call,
    Direct<&sqlite3_io_methods::xDeviceCharacteristics>::call,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr int realFileOffset()
{
    // The platform's file follows ours, aligned for whatever it holds.
    return static_cast<int>((sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t)
        * alignof(std::max_align_t));
}

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    // Every file but a write-ahead log is the platform's own, in the same memory.
    if ((flags & SQLITE_OPEN_WAL) == 0)
        return s_base->xOpen(s_base, name, file, flags, outFlags);
    LogFile* log = new (file) LogFile;
    log->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + realFileOffset());
    log->real->pMethods = nullptr;
    const int result = s_base->xOpen(s_base, name, log->real, flags, outFlags);
    if (result != SQLITE_OK)
    {
        if (log->real->pMethods)
            log->real->pMethods->xClose(log->real);
        log->~LogFile();
        file->pMethods = nullptr;
        return result;
    }
    file->pMethods = &kLogMethods;
    return SQLITE_OK;
}

// Every other call is the platform's own.
template<auto Method>
struct Base;
template<class Result, class... Args, Result (*sqlite3_vfs::*Method)(sqlite3_vfs*, Args...)>
struct Base<Method>
{
    static Result call(sqlite3_vfs*, Args... args) { return (s_base->*Method)(s_base, args...); }
};

bool registerOnce()
{
    s_base = sqlite3_vfs_find(nullptr);
    if (!s_base || s_base->iVersion < 2)
        return false;
    s_vfs = sqlite3_vfs{};
    s_vfs.iVersion = 2;
    s_vfs.szOsFile = realFileOffset() + s_base->szOsFile;
    s_vfs.mxPathname = s_base->mxPathname;
    s_vfs.zName = "trellis-wal-buffer";
    s_vfs.xOpen = vfsOpen;
    s_vfs.xDelete = Base<&sqlite3_vfs::xDelete>::call;
    s_vfs.xAccess = Base<&sqlite3_vfs::xAccess>::call;
    s_vfs.xFullPathname = Base<&sqlite3_vfs::xFullPathname>::call;
    s_vfs.xDlOpen = Base<&sqlite3_vfs::xDlOpen>::call;
    s_vfs.xDlError = Base<&sqlite3_vfs::xDlError>::call;
    s_vfs.xDlSym = Base<&sqlite3_vfs::xDlSym>::call;
    s_vfs.xDlClose = Base<&sqlite3_vfs::xDlClose>::call;
    s_vfs.xRandomness = Base<&sqlite3_vfs::xRandomness>::call;
    s_vfs.xSleep = Base<&sqlite3_vfs::xSleep>::call;
    s_vfs.xCurrentTime = Base<&sqlite3_vfs::xCurrentTime>::call;
    s_vfs.xGetLastError = Base<&sqlite3_vfs::xGetLastError>::call;
    s_vfs.xCurrentTimeInt64 = Base<&sqlite3_vfs::xCurrentTimeInt64>::call;
    return sqlite3_vfs_register(&s_vfs, 1) == SQLITE_OK;
}

} // namespace

bool WmWalWriteBuffer::install()
{
    static const bool installed = registerOnce();
    return installed;
}

} // namespace ec2
