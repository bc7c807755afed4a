/*
 * Appends each batch of pending changes as one checksummed record to one of two files, and reads
 * such records back at a start. open and read pass each file through readFile and parse, and
 * following keeps what comes after the database's last commit. After begin, add gathers entries in
 * m_pending and commitPending hands them to writeRecord, which changes files when a round is full,
 * writes and syncs. The generations found while reading decide the next round's number, so open
 * has to come before begin. A failure sets m_failed, which lasts until the next open.
 */
#include "commit_journal.h"

#include "commit_journal_format.h"
#include "db_files.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ec2 {

namespace cj = commit_journal;

namespace {

// Zeros are written ahead of the records in steps of this much, so that a record's flush
// writes over blocks the file already has and changes none of its metadata.
constexpr qint64 kAllocationStep = 1ll << 20;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A short write moves the pointer, size and offset on together and the loop goes on with the rest;
// an interrupted call is simply repeated. The explicit offset leaves the descriptor's own file
// position alone.
bool writeAll(int fd, const char* data, qint64 size, qint64 offset)
{
    while (size > 0)
    {
        const ssize_t written = ::pwrite(fd, data, static_cast<size_t>(size), offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

// Lays out the magic, the generation at byte 8, the database id at byte 16 and then a checksum of
// everything before it, padded with zeros to the full header size. readFile reads the fields at
// these same places, so the two must change together.
QByteArray header(quint64 generation, const WmUuid& dbId)
{
    QByteArray bytes(cj::kMagic, sizeof(cj::kMagic));
    cj::append<quint64>(&bytes, generation);
    bytes.append(dbId.toRfc4122());
    cj::append<quint32>(&bytes, cj::crc(0, bytes.constData(), bytes.size()));
    bytes.append(cj::kHeaderBytes - bytes.size(), '\0');
    return bytes;
}

} // namespace

WmCommitJournal::WmCommitJournal():
    m_sync([](int fd) { return ::fdatasync(fd) == 0; }),
    m_failureAction([](const QString& path, const QString& error) { stopForFailedFlush(path, error); })
{
}

WmCommitJournal::~WmCommitJournal()
{
    close();
}

QStringList WmCommitJournal::fileNames(const QString& dbFileName)
{
    return {dbFileName + QLatin1String("-commits.0"), dbFileName + QLatin1String("-commits.1")};
}

bool WmCommitJournal::open(const QString& dbFileName, const WmUuid& dbId, quint64 lastCommitted,
    std::vector<Commit>* toApply, QString* error)
{
    close();
    m_dbId = dbId;
    m_failed = false;
    const QStringList names = fileNames(dbFileName);
    bool created = false;
    std::vector<Commit> commits;
    for (int i = 0; i < 2; ++i)
    {
        File& file = m_files[i];
        file.path = names[i];
        const QByteArray path = QFile::encodeName(file.path);
        // Has to be asked before the open below, which creates a missing file and would hide that
        // it was new.
        created = created || ::access(path.constData(), F_OK) != 0;
        file.fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (file.fd < 0)
        {
            *error = QStringLiteral("cannot open %1: %2").arg(file.path, errnoText(errno));
            close();
            return false;
        }
        QString warning;
        if (!readFile(&file, dbId, &commits, &warning))
        {
            *error = warning;
            close();
            return false;
        }
        if (!warning.isEmpty())
            *error = warning;
    }
    // A new file's name is on disk only once its directory is.
    if (created && !syncDirectory(QFileInfo(dbFileName).absolutePath(), error))
    {
        close();
        return false;
    }
    // Runs once both files are read, because a gap in the numbers can be judged only over their
    // combined commits.
    if (!following(std::move(commits), lastCommitted, m_files[0].path, toApply, error))
    {
        close();
        return false;
    }
    return true;
}

bool WmCommitJournal::read(const QString& dbFileName, const WmUuid& dbId, quint64 lastCommitted,
    std::vector<Commit>* after, QString* error)
{
    std::vector<Commit> commits;
    for (const QString& name: fileNames(dbFileName))
    {
        File file;
        file.path = name;
        file.fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0 && errno == ENOENT)
            continue;
        if (file.fd < 0)
        {
            *error = QStringLiteral("cannot open %1: %2").arg(name, errnoText(errno));
            return false;
        }
        QString warning;
        const bool read = readFile(&file, dbId, &commits, &warning);
        ::close(file.fd);
        if (!read)
        {
            *error = warning;
            return false;
        }
        if (!warning.isEmpty())
            *error = warning;
    }
    return following(std::move(commits), lastCommitted, fileNames(dbFileName).front(), after, error);
}

bool WmCommitJournal::following(std::vector<Commit> commits, quint64 lastCommitted, const QString& path,
    std::vector<Commit>* after, QString* error)
{
    // The files are written in turns, so either one may hold the newer commits and the reading
    // order says nothing about the commit order.
    std::sort(commits.begin(), commits.end(), [](const Commit& a, const Commit& b) { return a.number < b.number; });
    // With lastCommitted 41 and commits 40, 41, 42 and 43, the first two are skipped and 42 and 43
    // are handed on. With 40, 41 and 43 the call fails, since 43 arrives while 42 is expected. A
    // second copy of 42 would be skipped, as 43 is expected by then.
    quint64 expected = lastCommitted + 1;
    for (Commit& commit: commits)
    {
        if (commit.number < expected)
            continue; // the database has it
        if (commit.number != expected)
        {
            *error = QStringLiteral("the commit journal %1 holds commit %2 but not %3, which the database lacks "
                "too: the journal does not continue the database").arg(path).arg(commit.number).arg(expected);
            return false;
        }
        after->push_back(std::move(commit));
        ++expected;
    }
    return true;
}

// Appends the file's commits up to the first record that does not check. Such a record is the
// normal end of a round and gives true; false is kept for a file that cannot be examined or a
// checked record that cannot be parsed.
bool WmCommitJournal::readFile(File* file, const WmUuid& dbId, std::vector<Commit>* commits, QString* warning)
{
    struct stat info{};
    if (::fstat(file->fd, &info) != 0)
    {
        *warning = QStringLiteral("cannot read %1: %2").arg(file->path, errnoText(errno));
        return false;
    }
    // Bytes the file already has count as allocated, so later records overwrite them without zeros
    // being written first.
    file->allocated = info.st_size;
    file->generation = 0;
    QFile reader;
    // The reader closes only its duplicate, so file->fd stays usable. The two share a file
    // position, which does not matter to the writing side because it passes explicit offsets.
    if (info.st_size < cj::kHeaderBytes || !reader.open(::dup(file->fd), QIODevice::ReadOnly,
            QFileDevice::AutoCloseHandle))
    {
        return true; // new, or never begun: holds nothing
    }
    const QByteArray head = reader.read(cj::kHeaderBytes);
    const quint32 headCrc = cj::read<quint32>(head.constData() + cj::kHeaderCheckedBytes);
    if (head.size() < cj::kHeaderBytes || std::memcmp(head.constData(), cj::kMagic, sizeof(cj::kMagic)) != 0
        || cj::crc(0, head.constData(), cj::kHeaderCheckedBytes) != headCrc)
    {
        return true; // a round whose header never reached the disk: none of its records did either
    }
    const quint64 generation = cj::read<quint64>(head.constData() + 8);
    // Kept even when the file turns out to belong to another database, so that the next round
    // still gets a higher generation than the one found here.
    file->generation = generation;
    if (WmUuid::fromRfc4122(head.mid(16, 16)) != dbId)
    {
        *warning = QStringLiteral("%1 is the commit journal of another database: not applied").arg(file->path);
        return true;
    }
    for (;;)
    {
        const QByteArray recordHead = reader.read(cj::kRecordHeaderBytes);
        if (recordHead.size() < cj::kRecordHeaderBytes)
            return true;
        const quint32 length = cj::read<quint32>(recordHead.constData());
        // In the zeros written ahead of the records the length reads as 0, which is below the
        // trailer's size and ends the loop. The upper bounds keep a torn or stale length from
        // causing a huge or short read.
        if (length < cj::kTrailerBytes || length > cj::kMaxPayloadBytes || length > reader.bytesAvailable())
            return true;
        const QByteArray payload = reader.read(length);
        if (cj::recordCrc(generation, payload.constData(), payload.size())
            != cj::read<quint32>(recordHead.constData() + 4))
        {
            return true; // the end of this round: torn, or left from an earlier one
        }
        Commit commit;
        // The checksum proves the record was written whole, so stopping quietly here would drop a
        // real commit; the reading fails instead.
        if (!parse(payload, &commit))
        {
            *warning = QStringLiteral("%1 holds a record that checks but does not parse").arg(file->path);
            return false;
        }
        commits->push_back(std::move(commit));
    }
}

// The payload is a run of entries followed by a trailer with the entry count (4 bytes) and the
// commit number (8 bytes). An entry is a delivery byte, a flags byte, 16 bytes of user id, a
// 4-byte length and the transaction. One entry with a transaction of 100 bytes thus gives 22 + 100
// + 12 = 134 bytes. The trailer is read first because its count drives the loop.
bool WmCommitJournal::parse(const QByteArray& payload, Commit* commit)
{
    if (payload.size() < cj::kTrailerBytes)
        return false;
    const char* const end = payload.constData() + payload.size() - cj::kTrailerBytes;
    const quint32 count = cj::read<quint32>(end);
    commit->number = cj::read<quint64>(end + 4);
    const char* at = payload.constData();
    for (quint32 i = 0; i < count; ++i)
    {
        if (end - at < cj::kEntryHeaderBytes)
            return false;
        Entry entry;
        entry.delivery = static_cast<WmTranDeliveryInformation>(static_cast<quint8>(at[0]));
        const quint8 flags = static_cast<quint8>(at[1]);
        entry.hasAuthor = flags & cj::kHasAuthor;
        entry.author.isAdmin = flags & cj::kAuthorIsAdmin;
        entry.author.userId = WmUuid::fromRfc4122(QByteArray::fromRawData(at + 2, 16));
        const quint32 length = cj::read<quint32>(at + 18);
        at += cj::kEntryHeaderBytes;
        // The remaining size cannot be negative after the check above, so widening it to unsigned
        // is exact and even the largest 32-bit length compares correctly.
        if (static_cast<quint64>(end - at) < length)
            return false;
        // Makes a deep copy, so the entry stays valid after the payload buffer is gone.
        entry.transaction = QByteArray(at, static_cast<qsizetype>(length));
        at += length;
        commit->entries.push_back(std::move(entry));
    }
    // Bytes left between the last counted entry and the trailer mean that the count and the
    // contents disagree.
    return at == end;
}

bool WmCommitJournal::begin(quint64 lastCommitted, QString* error)
{
    m_lastNumber = lastCommitted;
    discardPending();
    m_writing = beginRound(0, error);
    return m_writing;
}

bool WmCommitJournal::beginRound(int index, QString* error)
{
    File& file = m_files[index];
    // One above both files, so a new round never shares a generation with records still lying in
    // either file: with 7 and 8 the next is 9. The generation goes into each record's checksum,
    // which makes the old records behind the new ones fail it.
    const quint64 generation = std::max(m_files[0].generation, m_files[1].generation) + 1;
    const QByteArray head = header(generation, m_dbId);
    if (!ensureAllocated(&file, cj::kHeaderBytes, error) || !writeAll(file.fd, head.constData(), head.size(), 0))
    {
        if (error->isEmpty())
            *error = QStringLiteral("cannot write %1: %2").arg(file.path, errnoText(errno));
        return false;
    }
    file.generation = generation;
    m_active = index;
    m_position = cj::kHeaderBytes;
    // The header is flushed with the round's first record: a round whose header is not on
    // disk has no record that checks.
    return true;
}

// Also forgets the generations and allocated sizes, which the next open takes from the files
// again. Entries not yet committed are dropped.
void WmCommitJournal::close()
{
    for (File& file: m_files)
    {
        if (file.fd >= 0)
            ::close(file.fd);
        file = File();
    }
    m_writing = false;
    discardPending();
}

// Only fills memory, in the byte order that parse expects; nothing reaches the file before
// commitPending. Without an author the id field is 16 zero bytes and the cleared flag tells the
// reader that there was none.
void WmCommitJournal::add(WmTranDeliveryInformation delivery, const WmChangeAuthor* author,
    const QByteArray& transaction)
{
    const quint8 flags = (author ? cj::kHasAuthor : 0) | (author && author->isAdmin ? cj::kAuthorIsAdmin : 0);
    m_pending.append(static_cast<char>(static_cast<quint8>(delivery)));
    m_pending.append(static_cast<char>(flags));
    m_pending.append(author ? author->userId.toRfc4122() : QByteArray(16, '\0'));
    cj::append<quint32>(&m_pending, static_cast<quint32>(transaction.size()));
    m_pending.append(transaction);
    ++m_pendingEntries;
}

// Bytes and count must go back together, since the count is written to the trailer and parse
// refuses a payload that does not match it.
void WmCommitJournal::rollbackTo(Mark mark)
{
    m_pending.truncate(mark.bytes);
    m_pendingEntries = mark.entries;
}

void WmCommitJournal::discardPending()
{
    m_pending.clear();
    m_pendingEntries = 0;
}

// The number moves on only after the record is written and synced, so a failed commit uses up
// none. With nothing pending it still writes a record, with a count of 0, and takes a number.
bool WmCommitJournal::commitPending()
{
    if (m_failed || !m_writing)
        return false;
    QByteArray trailer;
    cj::append<quint32>(&trailer, m_pendingEntries);
    cj::append<quint64>(&trailer, m_lastNumber + 1);
    if (!writeRecord(trailer))
        return false;
    ++m_lastNumber;
    discardPending();
    return true;
}

bool WmCommitJournal::writeRecord(const QByteArray& trailer)
{
    const qint64 payloadBytes = m_pending.size() + trailer.size();
    const qint64 recordBytes = cj::kRecordHeaderBytes + payloadBytes;
    // readFile takes a length above this limit for the end of the round, so a larger record would
    // be lost at the next start together with those after it.
    if (payloadBytes > cj::kMaxPayloadBytes)
        return fail(m_files[m_active].path, QStringLiteral("a commit of %1 bytes is larger than a record may be")
            .arg(payloadBytes));
    QString error;
    // With the default limit of 33554432 and a position of 33554000, a record of 432 bytes still
    // fits exactly, while one of 500 changes files. A round without records is never left, so a
    // record larger than the limit goes whole into a fresh round instead of changing files again.
    if (m_position > cj::kHeaderBytes && m_position + recordBytes > m_fileBytes)
    {
        // The other file's records go: the database must hold them durably first.
        const int next = 1 - m_active;
        if (!m_cover || !m_cover())
            return fail(m_files[next].path, QStringLiteral("the database's log could not be flushed before the "
                "commit journal was begun anew"));
        if (!beginRound(next, &error))
            return fail(m_files[next].path, error);
    }
    File& file = m_files[m_active];
    if (!ensureAllocated(&file, m_position + recordBytes, &error))
        return fail(file.path, error);

    // Continuing the checksum over the trailer gives the value readFile computes over the joined
    // payload in one go. It covers the generation too, so it can be computed only after a possible
    // change of file.
    quint32 crcValue = cj::recordCrc(file.generation, m_pending.constData(), m_pending.size());
    crcValue = cj::crc(crcValue, trailer.constData(), trailer.size());
    char recordHead[cj::kRecordHeaderBytes];
    qToLittleEndian(static_cast<quint32>(payloadBytes), recordHead);
    qToLittleEndian(crcValue, recordHead + 4);
    // The three parts go out in one call without being joined in a buffer first; they point into
    // m_pending and trailer, which must stay unchanged until the loop ends.
    iovec parts[3] = {{recordHead, sizeof(recordHead)}, {m_pending.data(), static_cast<size_t>(m_pending.size())},
        {const_cast<char*>(trailer.constData()), static_cast<size_t>(trailer.size())}};
    qint64 offset = m_position;
    qint64 left = recordBytes;
    int first = 0;
    while (left > 0)
    {
        const ssize_t written = ::pwritev(file.fd, parts + first, 3 - first, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(file.path, errnoText(written < 0 ? errno : EIO));
        offset += written;
        left -= written;
        // Past what was written: a short write leaves the rest of its part.
        size_t done = static_cast<size_t>(written);
        // With parts of 8, 122 and 12 bytes and 50 written, the first part is passed over, 42
        // bytes are taken off the second and the next call starts with its remaining 80.
        while (first < 3 && done >= parts[first].iov_len)
            done -= parts[first++].iov_len;
        // After the last byte first is 3 and there is no part left to adjust.
        if (first < 3)
        {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    // The position moves on only after a successful sync, so m_position marks the end of the last
    // record known to be on disk.
    if (!m_sync(file.fd))
        return fail(file.path, errnoText(errno ? errno : EIO));
    m_position += recordBytes;
    ++m_flushes;
    m_bytesWritten += static_cast<quint64>(recordBytes);
    return true;
}

bool WmCommitJournal::ensureAllocated(File* file, qint64 end, QString* error)
{
    if (end <= file->allocated)
        return true;
    // Grows by at least one step: from 1 MiB, a record ending just past it takes the file to 2
    // MiB. If the record ends at 3.5 MiB, that is the target, and the loop writes pieces of 1, 1
    // and 0.5 MiB. No sync happens here; the one after the record covers the zeros as well.
    const qint64 target = std::max(end, file->allocated + kAllocationStep);
    static const QByteArray zeros(static_cast<int>(kAllocationStep), '\0');
    for (qint64 at = file->allocated; at < target; at += kAllocationStep)
    {
        if (!writeAll(file->fd, zeros.constData(), std::min(kAllocationStep, target - at), at))
        {
            *error = QStringLiteral("cannot write %1: %2").arg(file->path, errnoText(errno));
            return false;
        }
    }
    file->allocated = target;
    return true;
}

bool WmCommitJournal::fail(const QString& path, const QString& error)
{
    // The state is settled before the action runs, because the action may end the process or, when
    // replaced, return. In the second case m_failed makes each later commitPending refuse at once.
    // The result is always false, so callers can return it directly.
    m_failed = true;
    discardPending();
    if (m_failureAction)
        m_failureAction(path, error);
    return false;
}

} // namespace ec2
