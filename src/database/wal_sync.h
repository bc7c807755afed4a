// WmWalSync: flushes the write-ahead log of the server database. The writer commits with
// synchronous=NORMAL (SQLite writes the log frames but does not flush them): the commits
// of changes are made durable by the commit journal before SQLite takes them
// (WmCommitJournal), and the log is flushed here only for what the journal does not
// carry (the start-up's commits, the log's sequence markers, the clock's settings: each
// waits for its own ticket before its lock is let go) and before a journal file is begun
// anew (everything it held must then be durable in SQLite itself). Each commit is noted
// here (noteCommit); one fdatasync of the write-ahead log covers every commit noted before
// it began: a waiter whose commit no running sync covers runs one, the others that come
// meanwhile wait for it. Up to kMaxSyncs run at once. A sync that began later covers
// everything an earlier one does, whichever ends first.
// A failed sync is final: the kernel may have dropped the pages it could not write, so a
// later sync that succeeds proves nothing. Every waiter then hears false, and the failure
// action runs once: by default the deliberate stop of the process (stopForFailedFlush),
// so nothing that is not on disk is ever answered or sent.
//
// Ownership: owned by the database manager beside the writer's connection. Holds a file
// descriptor of its own on the "-wal" file, opened on the first sync and again whenever
// the file at that path is another one (the database was closed and opened again); a sync
// still running on the old descriptor keeps it open until it ends.
//
// Threading: any thread. noteCommit is called under the database lock (so tickets follow
// commit order); waitDurable from any thread (under the database lock it stalls every
// writer for the flush: the commits named above, which are few). m_mutex guards the state,
// m_fileMutex the descriptor (taken alone); the syncs themselves run without either.
#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ec2 {

class WmWalSync
{
public:
    // Syncs at once at most: a third would cover only what was committed while the second
    // began, and each costs the disk a flush.
    static constexpr int kMaxSyncs = 2;

    // Flushes the file's data to disk; true on success. The default is fdatasync.
    // Called from up to kMaxSyncs threads at once.
    using SyncFunction = std::function<bool(int fd)>;
    using FailureAction = std::function<void(const QString& reason)>;

    WmWalSync();
    ~WmWalSync();

    WmWalSync(const WmWalSync&) = delete;
    WmWalSync& operator=(const WmWalSync&) = delete;

    // The database file whose write-ahead log ("<file>-wal") is synced from now on; syncs
    // it once at once, so that what an earlier run committed and never flushed is on disk
    // before this run serves any of it. False (and the failure action ran) when that failed.
    bool open(const QString& dbFileName);
    // Closes the descriptor; commits noted later are made durable after the next open().
    void close();

    // A commit returned: its ticket (tickets grow by one per commit).
    quint64 noteCommit();
    // The ticket of the last commit noted: waiting for it covers every commit made so far.
    quint64 lastNoted() const { return m_noted.load(std::memory_order_acquire); }
    // Returns once every commit noted up to `ticket` is on disk (true), or a sync failed
    // (false, now or before). Runs the sync itself when no running one covers the ticket
    // and fewer than kMaxSyncs run.
    bool waitDurable(quint64 ticket);
    // The same for every commit noted so far.
    bool waitDurable() { return waitDurable(lastNoted()); }

    bool hasFailed() const;
    quint64 durableTicket() const;

    // For tests: the flush, and the action of a failure (the default stops the process).
    void setSyncFunction(SyncFunction function);
    void setFailureAction(FailureAction action);

    // Observation for tests and benchmarks: the syncs run (successful ones).
    quint64 syncCount() const { return m_syncs.load(); }

private:
    struct OpenFile;
    // The flush of the log file as it is at the path now; false with *error on failure.
    bool syncFile(QString* error);
    // The descriptor of the log file at the path now (opened again if that is another file).
    std::shared_ptr<const OpenFile> currentFile(const QString& fileName, QString* error);
    static void stopProcess(const QString& reason);

    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    QString m_walFileName;        // empty: not open
    int m_syncing = 0;            // syncs running
    quint64 m_syncingUpTo = 0;    // the highest ticket a running (or the last) sync covers
    bool m_failed = false;
    quint64 m_durable = 0;
    std::atomic<quint64> m_noted{0};
    std::atomic<quint64> m_syncs{0};
    SyncFunction m_syncFunction;
    FailureAction m_failureAction;
    std::mutex m_fileMutex;
    std::shared_ptr<const OpenFile> m_file;
};

} // namespace ec2
