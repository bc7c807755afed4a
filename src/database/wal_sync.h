// WmWalSync: makes the commits of the server database durable apart from the commits
// themselves. The writer commits with synchronous=NORMAL (SQLite writes the log frames but
// does not flush them), so a commit costs no disk flush while it holds the update mutex and
// the database lock; each commit is then noted here (noteCommit), and whoever must not go
// on before its commits are on disk (send, answer, notify, serve to a peer's catch-up)
// waits for its ticket (waitDurable). One fdatasync of the write-ahead log covers every
// commit noted before it began: a waiter whose commit no running sync covers runs one, the
// others that come meanwhile wait for it (so the syncs of batches committed back to back
// are shared, and none runs under the writer's locks). Up to kMaxSyncs run at once: a
// commit made while a sync runs is flushed at once by a sync of its own, not after that one
// ended, which would add the rest of it to the commit's wait. A sync that began later
// covers everything an earlier one does, whichever ends first.
// A failed sync is final: the kernel may have dropped the pages it could not write, so a
// later sync that succeeds proves nothing. Every waiter then hears false, and the failure
// action runs once: by default it logs and stops the process, so nothing that is not on
// disk is ever answered or sent.
// After a successful sync the durable listener (the transaction log's watermark) hears the
// highest ticket it covered, before any waiter of that sync is woken; it hears only rising
// tickets, one call at a time.
//
// Ownership: owned by the database manager beside the writer's connection. Holds a file
// descriptor of its own on the "-wal" file, opened on the first sync and again whenever
// the file at that path is another one (the database was closed and opened again); a sync
// still running on the old descriptor keeps it open until it ends.
//
// Threading: any thread. noteCommit is called under the database lock (so tickets follow
// commit order); waitDurable from any thread holding neither the update mutex nor the
// database lock (the sync would otherwise stall every writer). m_mutex guards the state,
// m_fileMutex the descriptor (taken alone), m_listenerMutex the listener's calls (taken
// without m_mutex); the syncs themselves run without any of them.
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
    using DurableListener = std::function<void(quint64 ticket)>;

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

    // For tests: the flush, the action of a failure (the default stops the process), and
    // the listener told of each new durable ticket.
    void setSyncFunction(SyncFunction function);
    void setFailureAction(FailureAction action);
    void setDurableListener(DurableListener listener);
    // A failed sync as the process sees it after the failure action returned, for a test
    // that goes on with another database: the next sync runs again.
    void resetFailure();

    // Observation for tests and benchmarks: the syncs run (successful ones).
    quint64 syncCount() const { return m_syncs.load(); }

private:
    struct OpenFile;
    // The flush of the log file as it is at the path now; false with *error on failure.
    bool syncFile(QString* error);
    // The descriptor of the log file at the path now (opened again if that is another file).
    std::shared_ptr<const OpenFile> currentFile(const QString& fileName, QString* error);
    // Tells the listener of a ticket made durable, unless it heard a later one already.
    void tellListener(quint64 ticket);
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
    DurableListener m_durableListener;
    std::mutex m_fileMutex;
    std::shared_ptr<const OpenFile> m_file;
    std::mutex m_listenerMutex;
    quint64 m_heard = 0;          // the last ticket the listener heard
};

} // namespace ec2
