#include "wal_checkpointer.h"

#include "db_query.h"

#include "common/log/wm_log.h"

#include <QtCore/QFile>
#include <QtCore/QReadWriteLock>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>

#include <sqlite3.h>

#include <algorithm>

namespace ec2 {

WmWalCheckpointer::Pause::Pause(WmWalCheckpointer* checkpointer):
    m_checkpointer(checkpointer),
    m_fileName(checkpointer->fileName())
{
    {
        std::lock_guard<std::mutex> lock(checkpointer->m_mutex);
        m_writerLock = checkpointer->m_writerLock;
    }
    checkpointer->stop();
}

WmWalCheckpointer::Pause::~Pause()
{
    if (!m_fileName.isEmpty())
        m_checkpointer->start(m_fileName, m_writerLock);
}

WmWalCheckpointer::~WmWalCheckpointer()
{
    stop();
}

bool WmWalCheckpointer::attachWriter(QSqlDatabase& writer)
{
    sqlite3* const db = db::sqliteHandle(writer);
    if (!db)
    {
        WM_WARNING(QStringLiteral("WmWalCheckpointer: no SQLite handle; commits keep checkpointing themselves"));
        return false;
    }
    // The hook takes the place of SQLite's own automatic checkpoint on this connection.
    sqlite3_wal_hook(db, &WmWalCheckpointer::walHook, this);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writer = db;
    }
    m_writerLimitPending.store(true);
    applyWriterLimits();
    return true;
}

void WmWalCheckpointer::applyWriterLimits()
{
    if (!m_writerLimitPending.exchange(false))
        return;
    sqlite3* db = nullptr;
    Limits limits;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        db = m_writer;
        limits = m_limits;
    }
    if (!db)
        return;
    int pageSize = 0;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
    {
        pageSize = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    if (pageSize <= 0)
        return;
    // A log that starts over is written over from its beginning: the file keeps its size,
    // so a flush has no new blocks or file size to write (an emptied file would be grown
    // again, block by block, by every commit). Only a log that grew past this (a reader
    // held it back) is cut back to it, by the first commit after it starts over.
    const int keptFrames = std::max(limits.passivePages, limits.truncatePages - limits.passivePages);
    const qint64 bytes = 32 + qint64(keptFrames) * (pageSize + 24);
    const QByteArray pragma = "PRAGMA journal_size_limit = " + QByteArray::number(bytes);
    if (sqlite3_exec(db, pragma.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        WM_WARNING(QStringLiteral("WmWalCheckpointer: can't limit the log's size: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
}

int WmWalCheckpointer::walHook(void* context, sqlite3* db, const char* name, int pages)
{
    return static_cast<WmWalCheckpointer*>(context)->onCommit(db, name, pages);
}

int WmWalCheckpointer::onCommit(sqlite3* db, const char* name, int pages)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_fileName.isEmpty() || m_stopping)
    {
        // Nobody checkpoints in the background now: do what SQLite would have done.
        const int threshold = inlinePassivePagesLocked();
        lock.unlock();
        if (pages >= threshold)
        {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            m_inlineCheckpoints.fetch_add(1);
        }
        return SQLITE_OK;
    }
    if (pages < m_walPages)
        m_nextAt = m_limits.passivePages; // the log started over from its beginning
    m_walPages = pages;
    const bool due = pages >= m_nextAt;
    lock.unlock();
    if (due)
        m_wake.notify_one();
    return SQLITE_OK;
}

void WmWalCheckpointer::start(const QString& fileName, QReadWriteLock* writerLock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable() || fileName.isEmpty())
        return;
    m_fileName = fileName;
    m_writerLock = writerLock;
    m_stopping = false;
    m_walPages = 0;
    m_nextAt = m_limits.passivePages;
    m_thread = std::thread([this, fileName]() { run(fileName); });
}

void WmWalCheckpointer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable())
            return;
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thread = std::thread();
    m_fileName.clear();
    m_stopping = false;
}

bool WmWalCheckpointer::isRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_fileName.isEmpty() && !m_stopping;
}

QString WmWalCheckpointer::fileName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileName;
}

void WmWalCheckpointer::setLimits(const Limits& limits)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limits = limits;
    m_limits.passivePages = std::max(1, m_limits.passivePages);
    m_limits.truncatePages = std::max(m_limits.passivePages, m_limits.truncatePages);
    m_nextAt = std::min(m_nextAt, m_limits.passivePages);
    m_writerLimitPending.store(true); // the writer takes it at its next transaction
}

WmWalCheckpointer::Limits WmWalCheckpointer::limits() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limits;
}

int WmWalCheckpointer::inlinePassivePages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return inlinePassivePagesLocked();
}

void WmWalCheckpointer::run(QString fileName)
{
    sqlite3* db = nullptr;
    // A connection of its own: a checkpoint never needs the writer's connection or its lock.
    if (sqlite3_open_v2(QFile::encodeName(fileName).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    {
        WM_WARNING(QStringLiteral("WmWalCheckpointer: can't open %1: %2")
            .arg(fileName, QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory")));
        sqlite3_close(db);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileName.clear(); // commits checkpoint themselves again
        return;
    }

    // A connection learns that the file is in write-ahead-log mode, and opens the log, only
    // when it first reads: before that a checkpoint would be a no-op.
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
    {
        WM_WARNING(QStringLiteral("WmWalCheckpointer: can't read %1: %2")
            .arg(fileName, QString::fromUtf8(sqlite3_errmsg(db))));
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_wake.wait(lock, [this]() { return m_stopping || m_walPages >= m_nextAt; });
        if (m_stopping)
            break;
        const bool truncateNow = m_walPages >= m_limits.truncatePages;
        const int walPages = m_walPages;
        lock.unlock();
        const int left = truncateNow ? truncate(db) : checkpoint(db, false);
        lock.lock();
        if (m_walPages == walPages && left >= 0)
            m_walPages = left; // no commit came meanwhile: the log is as the checkpoint left it
        // Again once another passivePages have been written past what is in the log now,
        // or from its beginning when it started over meanwhile (the commit hook also resets
        // this when it sees the log start over).
        m_nextAt = m_walPages < walPages ? m_limits.passivePages
            : (left < 0 ? walPages : left) + m_limits.passivePages;
    }
    lock.unlock();
    sqlite3_close(db);
}

int WmWalCheckpointer::truncate(sqlite3* db)
{
    QReadWriteLock* writerLock = nullptr;
    int busyTimeout = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writerLock = m_writerLock;
        busyTimeout = static_cast<int>(m_limits.busyTimeout.count());
    }
    if (!writerLock)
    {
        sqlite3_busy_timeout(db, busyTimeout);
        return checkpoint(db, true);
    }
    // The bulk of the log is copied first with the writer going on, and again what it
    // committed during each copy, until that is little: held off, the writer then waits only
    // for the copy of a few frames and the flushes, not for what it wrote during a long copy.
    copyWhileTheWriterGoesOn(db);
    // The writer would win every race for SQLite's write lock: hold it off by its own lock,
    // which it lets this thread take first, in short tries, since whoever stops this thread
    // may hold that lock.
    m_truncateWaiting.store(true);
    const auto letWriterGo = [this]()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_truncateWaiting.store(false);
            }
            m_truncateDone.notify_all();
        };
    for (;;)
    {
        if (writerLock->tryLockForWrite(20))
            break;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopping)
        {
            lock.unlock();
            letWriterGo();
            return -1;
        }
    }
    sqlite3_busy_timeout(db, busyTimeout); // the readers only: the writer is held off
    const int left = checkpoint(db, true);
    sqlite3_busy_timeout(db, 0);
    writerLock->unlock();
    letWriterGo();
    return left;
}

void WmWalCheckpointer::copyWhileTheWriterGoesOn(sqlite3* db)
{
    int before = -1;
    for (int round = 0; round < kMaxCopyRounds; ++round)
    {
        const int frames = checkpoint(db, false);
        if (frames < 0 || (before >= 0 && frames - before <= kFewFrames))
            return;
        if (frames < before)
            return; // the log started over meanwhile
        before = frames;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
    }
}

void WmWalCheckpointer::letTruncateGoFirst()
{
    if (!m_truncateWaiting.load())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_truncateDone.wait_for(lock, kMaxWriterYield, [this]() { return !m_truncateWaiting.load(); });
}

int WmWalCheckpointer::checkpoint(sqlite3* db, bool restart)
{
    int logFrames = -1;
    int copiedFrames = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr,
        restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    {
        WM_WARNING(QStringLiteral("WmWalCheckpointer: checkpoint failed: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
        return -1;
    }
    if (logFrames < 0)
        return -1; // not in write-ahead-log mode (yet): nothing was done
    m_checkpoints.fetch_add(1);
    if (!restart || rc != SQLITE_OK)
        return logFrames;
    m_truncates.fetch_add(1);
    return 0; // the next commit writes the log from its beginning

}

} // namespace ec2
