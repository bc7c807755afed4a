// WmWalCheckpointer: moves the checkpoints of the server database's write-ahead log off the
// commit path. SQLite's own automatic checkpoint runs inside the commit that crosses its
// threshold, so one writer in many pays for copying the log into the file (and for its
// fsyncs). Attached to the writer's connection, this replaces it: after each commit SQLite
// reports the log's size, and a thread of its own, on a connection of its own, runs a
// PASSIVE checkpoint once the log has grown past passivePages (it never waits for the
// writer or a reader). Under a steady load a PASSIVE checkpoint rarely finishes (the
// writer appends while it copies), and only a finished one lets the log start over; so
// when the log grows past truncatePages, it copies what it can with PASSIVE ones (again
// what was committed during each copy, until that is little), then runs a RESTART
// checkpoint while it holds the writer's lock (the writer waits, once in that many pages,
// for the copy of what it wrote during the last copy, and the flushes) and waits at most
// busyTimeout for the readers, so that the next commit writes the log from its beginning
// and the log stays bounded. The file keeps its size (up to truncatePages - passivePages pages, the
// writer's journal_size_limit, beyond which the first commit of a new round cuts it back):
// a log written over in place costs a flush no file growth.
// While the thread is not running (before start, while paused, after stop) the writer's
// commits checkpoint as SQLite would have (after kInlinePassivePages, or passivePages when
// that is fewer): the log never grows unchecked, and no one commit copies much.
//
// Ownership: owned by the database manager, beside the connections it serves. Owns its
// thread and its connection; a Pause lives on the stack.
//
// Threading: start, stop and Pause from the thread that owns the database (they wait for
// the thread, which never blocks on the writer's lock while asked to stop, so they may be
// called with that lock held); the commit hook runs in the writer's thread under the
// database lock and only reads and signals; letTruncateGoFirst runs in the writer's thread
// before it takes that lock. m_mutex guards the shared state; the checkpoint itself runs
// without it. The thread takes the writer's lock with no other lock held.
#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class QReadWriteLock;
class QSqlDatabase;
struct sqlite3;

namespace ec2 {

class WmWalCheckpointer
{
public:
    struct Limits
    {
        // Fewer, larger copies than SQLite's 1000 pages at a time: a checkpoint copies a
        // page once however often the commits since the last one changed it (an index's
        // upper pages, the tables' last leaves), and it ends in a flush of the database
        // file, whose pages meet the log's own flushes at the disk. Not much larger: the
        // flush of a larger copy holds the disk long enough to delay the log's flushes, and
        // the answers waiting for them, behind it.
        int passivePages = 8000;
        // The log never grows much past this (64 MiB of 1 KiB pages). Each RESTART holds the
        // writer for a few milliseconds (the last copy's flushes): rare enough that few
        // changes wait for one, a small log for what it costs a reader to look a page up.
        int truncatePages = 64000;
        std::chrono::milliseconds busyTimeout{200}; // the readers, while the writer waits
    };

    // SQLite's own threshold: where the writer's commits checkpoint while the thread is not
    // running, unless passivePages is fewer.
    static constexpr int kInlinePassivePages = 1000;

    // Stops the thread for its lifetime and starts it again over the same file, when it ran.
    class Pause
    {
    public:
        explicit Pause(WmWalCheckpointer* checkpointer);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        WmWalCheckpointer* m_checkpointer;
        QString m_fileName;
        QReadWriteLock* m_writerLock = nullptr;
    };

    WmWalCheckpointer() = default;
    ~WmWalCheckpointer();

    WmWalCheckpointer(const WmWalCheckpointer&) = delete;
    WmWalCheckpointer& operator=(const WmWalCheckpointer&) = delete;

    // Replaces the automatic checkpoint of the writer's (open) connection by this object's
    // commit hook. False (and SQLite keeps its own) when the driver exposes no handle.
    bool attachWriter(QSqlDatabase& writer);

    // Checkpoints `fileName` from a thread of its own from now on; a RESTART checkpoint
    // holds `writerLock` for writing (the writer's database lock).
    void start(const QString& fileName, QReadWriteLock* writerLock);
    // Wakes the thread and waits for it; its connection is closed when this returns.
    void stop();
    bool isRunning() const;

    // Called by the writer with its lock held, in a transaction: the size the log is cut
    // back to follows the limits (setLimits leaves that to the writer's own thread).
    void applyWriterLimits();

    // Called by the writer before it takes its lock for a transaction: while a RESTART
    // waits for that lock, the writer lets it go first (the lock itself favours a thread
    // that releases and takes it again, so a busy writer would hold it off for as long as
    // it keeps writing). Waits at most kMaxWriterYield.
    void letTruncateGoFirst();

    void setLimits(const Limits& limits);
    Limits limits() const;

    // Observation for tests and benchmarks: checkpoints run by the thread, the RESTART
    // ones among them that let the log start over, and those run inside a commit because the thread was not running.
    quint64 checkpointCount() const { return m_checkpoints.load(); }
    quint64 truncateCount() const { return m_truncates.load(); }
    quint64 inlineCheckpointCount() const { return m_inlineCheckpoints.load(); }
    // The log's pages past which a commit checkpoints while the thread is not running.
    int inlinePassivePages() const;

private:
    static int walHook(void* context, sqlite3* db, const char* name, int pages);
    int onCommit(sqlite3* db, const char* name, int pages);
    // inlinePassivePages() with m_mutex held.
    int inlinePassivePagesLocked() const { return std::min(m_limits.passivePages, kInlinePassivePages); }
    void run(QString fileName);
    // One checkpoint; answers the log's frame count after it, or -1 when it failed.
    int checkpoint(sqlite3* db, bool restart);
    // The RESTART one, with the writer held off; -1 when asked to stop meanwhile.
    int truncate(sqlite3* db);
    // PASSIVE checkpoints while the writer goes on, until one round's commits are few
    // (kFewFrames) or after kMaxCopyRounds.
    void copyWhileTheWriterGoesOn(sqlite3* db);
    static constexpr int kFewFrames = 512;
    static constexpr int kMaxCopyRounds = 6;
    QString fileName() const;

    // Longest a writer waits for a RESTART to go first: the RESTART waits up to
    // busyTimeout for the readers, and a writer that holds the lock elsewhere must not
    // wait for a RESTART that waits for it for longer than this.
    static constexpr std::chrono::seconds kMaxWriterYield{2};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_truncateDone;
    std::atomic<bool> m_truncateWaiting{false}; // set while a RESTART wants or holds the writer's lock
    sqlite3* m_writer = nullptr;                 // the attached writer's connection
    std::atomic<bool> m_writerLimitPending{false};
    std::thread m_thread;
    QString m_fileName;      // the running thread's file, empty when it does not run
    QReadWriteLock* m_writerLock = nullptr;
    bool m_stopping = false;
    int m_walPages = 0;      // the log's size as the last commit reported it
    int m_nextAt = 0;        // the size at which the thread checkpoints next
    Limits m_limits;
    std::atomic<quint64> m_checkpoints{0};
    std::atomic<quint64> m_truncates{0};
    std::atomic<quint64> m_inlineCheckpoints{0};
};

} // namespace ec2
