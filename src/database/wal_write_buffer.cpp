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
sqlite3_file* realFile(sqlite3_file* file) { return logFile(file)->real; }

// Every method but a write writes out what is gathered first, so SQLite and the platform
// see the file as it would be unbuffered.
template<class Call>
int flushThen(sqlite3_file* file, Call call)
{
    if (const int result = logFile(file)->flush(); result != SQLITE_OK)
        return result;
    return call(realFile(file));
}

int logClose(sqlite3_file* file)
{
    LogFile* log = logFile(file);
    const int flushed = log->flush();
    const int closed = log->real->pMethods ? log->real->pMethods->xClose(log->real) : SQLITE_OK;
    log->~LogFile();
    return flushed != SQLITE_OK ? flushed : closed;
}

int logRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xRead(real, data, amount, offset); });
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    return logFile(file)->write(data, amount, offset);
}

int logTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xTruncate(real, size); });
}

int logSync(sqlite3_file* file, int flags)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xSync(real, flags); });
}

int logFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xFileSize(real, size); });
}

int logLock(sqlite3_file* file, int level)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xLock(real, level); });
}

int logUnlock(sqlite3_file* file, int level)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xUnlock(real, level); });
}

int logCheckReservedLock(sqlite3_file* file, int* out)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xCheckReservedLock(real, out); });
}

int logFileControl(sqlite3_file* file, int op, void* argument)
{
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xFileControl(real, op, argument); });
}

int logSectorSize(sqlite3_file* file)
{
    return realFile(file)->pMethods->xSectorSize(realFile(file));
}

int logDeviceCharacteristics(sqlite3_file* file)
{
    return realFile(file)->pMethods->xDeviceCharacteristics(realFile(file));
}

// A log file is never mapped into shared memory or into the address space by SQLite; these
// pass the calls on for completeness.
int logShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
{
    sqlite3_file* real = realFile(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmMap(real, region, size, extend, out) : SQLITE_IOERR;
}

int logShmLock(sqlite3_file* file, int offset, int count, int flags)
{
    sqlite3_file* real = realFile(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmLock(real, offset, count, flags) : SQLITE_IOERR;
}

void logShmBarrier(sqlite3_file* file)
{
    sqlite3_file* real = realFile(file);
    if (real->pMethods->iVersion >= 2)
        real->pMethods->xShmBarrier(real);
}

int logShmUnmap(sqlite3_file* file, int deleteFlag)
{
    sqlite3_file* real = realFile(file);
    return real->pMethods->iVersion >= 2 ? real->pMethods->xShmUnmap(real, deleteFlag) : SQLITE_OK;
}

int logFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    *out = nullptr;
    if (realFile(file)->pMethods->iVersion < 3)
        return SQLITE_OK;
    return flushThen(file, [&](sqlite3_file* real) { return real->pMethods->xFetch(real, offset, amount, out); });
}

int logUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    sqlite3_file* real = realFile(file);
    return real->pMethods->iVersion >= 3 ? real->pMethods->xUnfetch(real, offset, page) : SQLITE_OK;
}

const sqlite3_io_methods kLogMethods = {
    3,
    logClose,
    logRead,
    logWrite,
    logTruncate,
    logSync,
    logFileSize,
    logLock,
    logUnlock,
    logCheckReservedLock,
    logFileControl,
    logSectorSize,
    logDeviceCharacteristics,
    logShmMap,
    logShmLock,
    logShmBarrier,
    logShmUnmap,
    logFetch,
    logUnfetch,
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

// The rest is the platform's.
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) { return s_base->xDelete(s_base, name, syncDir); }
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return s_base->xAccess(s_base, name, flags, out); }
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return s_base->xFullPathname(s_base, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return s_base->xDlOpen(s_base, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { s_base->xDlError(s_base, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return s_base->xDlSym(s_base, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { s_base->xDlClose(s_base, handle); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) { return s_base->xRandomness(s_base, size, out); }
int vfsSleep(sqlite3_vfs*, int microseconds) { return s_base->xSleep(s_base, microseconds); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return s_base->xCurrentTime(s_base, out); }
int vfsLastError(sqlite3_vfs*, int size, char* out) { return s_base->xGetLastError(s_base, size, out); }
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return s_base->xCurrentTimeInt64(s_base, out); }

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
    s_vfs.xDelete = vfsDelete;
    s_vfs.xAccess = vfsAccess;
    s_vfs.xFullPathname = vfsFullPathname;
    s_vfs.xDlOpen = vfsDlOpen;
    s_vfs.xDlError = vfsDlError;
    s_vfs.xDlSym = vfsDlSym;
    s_vfs.xDlClose = vfsDlClose;
    s_vfs.xRandomness = vfsRandomness;
    s_vfs.xSleep = vfsSleep;
    s_vfs.xCurrentTime = vfsCurrentTime;
    s_vfs.xGetLastError = vfsLastError;
    s_vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    return sqlite3_vfs_register(&s_vfs, 1) == SQLITE_OK;
}

} // namespace

bool WmWalWriteBuffer::install()
{
    static const bool installed = registerOnce();
    return installed;
}

} // namespace ec2
