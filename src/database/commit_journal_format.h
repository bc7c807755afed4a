// The byte format of the commit journal's files (WmCommitJournal): what a later build, a
// repair tool or a test reads them by. Little-endian integers throughout; CRC-32 is zlib's
// (the IEEE polynomial).
//
// Two files beside the database, "<database>-commits.0" and "<database>-commits.1", are
// written in turns: each from its start, in rounds (generations). A file is
//
//   offset  size  field
//   0       8     magic "trcjrnl1"
//   8       8     generation: the round this file was last begun in
//   16      16    the database's instance id (RFC 4122 bytes): records of another database
//                 are never replayed into this one
//   32      4     CRC-32 of bytes 0..31
//   36      28    zero
//   64            records, one after the other, up to the first that does not check
//
// and a record, one commit of the database (the changes applied in one SQLite transaction):
//
//   0       4     payload length L (1 .. kMaxPayloadBytes)
//   4       4     CRC-32 of the generation (8 bytes) followed by the payload: a record left
//                 from an earlier round of the file, or torn by a crash, does not check
//   8       L     payload:
//                   entries, one after the other:
//                     0   1   delivery (WmTranDeliveryInformation: 0 local, 1 peer, 2 REST)
//                     1   1   author flags: bit 0 the change has an author, bit 1 an administrator
//                     2   16  the author's user id (zero without an author)
//                     18  4   transaction length B
//                     22  B   the transaction as its log row holds it (UBJSON)
//                   then the trailer:
//                     0   4   entry count
//                     4   8   commit number: one more than the commit before it
//
// Ownership and threading: constants and pure functions over the caller's bytes; any thread.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtEndian>
#include <QtCore/QtGlobal>

#include <zlib.h>

namespace ec2::commit_journal {

constexpr char kMagic[8] = {'t', 'r', 'c', 'j', 'r', 'n', 'l', '1'};
constexpr int kHeaderBytes = 64;
constexpr int kHeaderCheckedBytes = 32;
constexpr int kRecordHeaderBytes = 8;
constexpr int kEntryHeaderBytes = 22;
constexpr int kTrailerBytes = 12;
// One commit carries at most a batch of changes, each within what a change may carry.
constexpr quint32 kMaxPayloadBytes = 1u << 30;

enum AuthorFlag: quint8
{
    kHasAuthor = 1,
    kAuthorIsAdmin = 2,
};

inline quint32 crc(quint32 seed, const char* data, qsizetype size)
{
    return static_cast<quint32>(::crc32(seed, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// A record's check value: its file's generation, then its payload.
inline quint32 recordCrc(quint64 generation, const char* payload, qsizetype size)
{
    char round[8];
    qToLittleEndian(generation, round);
    return crc(crc(0, round, sizeof(round)), payload, size);
}

template<class Int>
void append(QByteArray* out, Int value)
{
    char bytes[sizeof(Int)];
    qToLittleEndian(value, bytes);
    out->append(bytes, sizeof(Int));
}

template<class Int>
Int read(const char* at)
{
    return qFromLittleEndian<Int>(at);
}

} // namespace ec2::commit_journal
