// WmCommitJournal: the commit point of the server database. Every database transaction that
// applies changes appends them, encoded, as one record to a journal file and flushes it
// (one fdatasync for the whole batch of changes) before SQLite commits them; SQLite itself
// commits without flushing (synchronous=NORMAL). So a change is on disk before any reader,
// peer or client can see it, and a power cut takes back at most commits that nobody saw:
// what SQLite lost of them is applied again from the journal at the next start, in commit
// order, before the server serves (the database records the number of its last commit in
// the same transaction, so the start knows which records it lacks). The byte format is
// commit_journal_format.h.
// The two files are written in turns; a file is begun anew only after the database's own
// state covers every record it holds (the cover function: a flush of SQLite's write-ahead
// log, which with the checkpoints' own flushes makes everything committed before it
// durable in SQLite), so no record is lost before SQLite has what it says.
// A failed write or flush is final (the kernel may have dropped what it could not write):
// the failure action runs, by default the deliberate stop of the process
// (stopForFailedFlush), so nothing that is not on disk is ever committed.
//
// Ownership: owned by the database manager beside the writer's connection; owns its two
// file descriptors.
//
// Threading: everything but the constructor runs under the database lock for writing (the
// pending entries belong to the one open database transaction), or before the database
// serves (open, recovery, begin).
#pragma once

#include "transaction/transaction.h"

#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <array>
#include <functional>
#include <vector>

namespace ec2 {

class WmCommitJournal
{
public:
    // What a file holds at most before the other one is begun: about 16,000 changes of 2 KB.
    static constexpr qint64 kDefaultFileBytes = 32ll << 20;

    struct Entry
    {
        WmTranDeliveryInformation delivery = tdiLocal;
        bool hasAuthor = false;
        WmChangeAuthor author;
        QByteArray transaction;
    };

    struct Commit
    {
        quint64 number = 0;
        std::vector<Entry> entries;
    };

    // Where the pending entries of the open transaction stand (a savepoint of them).
    struct Mark
    {
        qsizetype bytes = 0;
        quint32 entries = 0;
    };

    using CoverFunction = std::function<bool()>;
    using SyncFunction = std::function<bool(int fd)>;
    using FailureAction = std::function<void(const QString& path, const QString& error)>;

    WmCommitJournal();
    ~WmCommitJournal();

    WmCommitJournal(const WmCommitJournal&) = delete;
    WmCommitJournal& operator=(const WmCommitJournal&) = delete;

    // The journal files of a database file.
    static QStringList fileNames(const QString& dbFileName);

    // Opens (creating when missing) the files of `dbFileName` for the database whose
    // instance id is `dbId`, and reads the commits they hold after `lastCommitted` (the
    // database's own last commit), in order: what the start must apply again. A record of
    // another database is not read (and said in *error's warning line, not a failure).
    // False and *error when the files cannot be used, or what they hold after
    // `lastCommitted` does not follow it without a gap.
    bool open(const QString& dbFileName, const WmUuid& dbId, quint64 lastCommitted,
        std::vector<Commit>* toApply, QString* error);
    // The same reading alone, of files that may be missing (they hold nothing then), which
    // it neither makes nor changes: the journal of a database moved aside.
    static bool read(const QString& dbFileName, const WmUuid& dbId, quint64 lastCommitted,
        std::vector<Commit>* after, QString* error);
    // From now on appends, beginning a new round in the first file. The database must hold
    // every commit the files name, durably, and `lastCommitted` is its last.
    bool begin(quint64 lastCommitted, QString* error);
    void close();
    bool isOpen() const { return m_files[0].fd >= 0; }
    // Between begin() and close(): the commits of changes go through it.
    bool isWriting() const { return m_writing; }

    // --- the open database transaction -----------------------------------------------------
    void add(WmTranDeliveryInformation delivery, const WmChangeAuthor* author, const QByteArray& transaction);
    Mark mark() const { return {m_pending.size(), m_pendingEntries}; }
    void rollbackTo(Mark mark);
    void discardPending();
    bool hasPending() const { return m_pendingEntries > 0; }
    // The number the next commit gets (one more than the last one written).
    quint64 nextNumber() const { return m_lastNumber + 1; }
    // Writes the pending entries as commit nextNumber() and flushes them; true once on
    // disk. On failure the failure action has run (and, where the process goes on, every
    // later commit fails too).
    bool commitPending();
    // The database did not commit what the last record holds (a failing disk): the failure
    // action runs, as for a failed flush, since a start would apply the record again.
    void failAfterRecord(const QString& path, const QString& error) { fail(path, error); }

    // The entries of a record's payload (commit_journal_format.h).
    static bool parse(const QByteArray& payload, Commit* commit);

    // For tests: the flush, the failure action (the default stops the process), the cover
    // (required before the second file is written), the size of a file's round.
    void setSyncFunction(SyncFunction function) { m_sync = std::move(function); }
    void setFailureAction(FailureAction action) { m_failureAction = std::move(action); }
    void setCoverFunction(CoverFunction cover) { m_cover = std::move(cover); }
    void setFileBytes(qint64 bytes) { m_fileBytes = bytes; }
    // Observation for tests and benchmarks.
    quint64 flushCount() const { return m_flushes; }
    quint64 bytesWritten() const { return m_bytesWritten; }

private:
    struct File
    {
        QString path;
        int fd = -1;
        qint64 allocated = 0; // bytes written at least once (zeros ahead of the records)
        quint64 generation = 0;
    };

    static bool readFile(File* file, const WmUuid& dbId, std::vector<Commit>* commits, QString* warning);
    // The commits after `lastCommitted`, in order, from what the files held; false and
    // *error when they do not follow it without a gap.
    static bool following(std::vector<Commit> commits, quint64 lastCommitted, const QString& path,
        std::vector<Commit>* after, QString* error);
    bool beginRound(int index, QString* error);
    bool writeRecord(const QByteArray& trailer);
    bool ensureAllocated(File* file, qint64 end, QString* error);
    bool fail(const QString& path, const QString& error);

    std::array<File, 2> m_files;
    WmUuid m_dbId;
    int m_active = 0;
    qint64 m_position = 0;
    quint64 m_lastNumber = 0;
    bool m_failed = false;
    bool m_writing = false;
    QByteArray m_pending;
    quint32 m_pendingEntries = 0;
    qint64 m_fileBytes = kDefaultFileBytes;
    SyncFunction m_sync;
    FailureAction m_failureAction;
    CoverFunction m_cover;
    quint64 m_flushes = 0;
    quint64 m_bytesWritten = 0;
};

} // namespace ec2
