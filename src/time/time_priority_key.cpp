/*
 * Orders time sources and converts their keys and clock statements to and from the forms peers
 * exchange. Ordering goes through rank(), not through the packed 64-bit value, whose top bits are
 * the sequence. Equality compares the packed value, which holds all three fields.
 */
#include "time_priority_key.h"

#include "clock_arithmetic.h"

#include <QtCore/QList>

#include <tuple>

#include <zlib.h>

namespace ec2 {

namespace {

constexpr quint16 kRankFlags[] = {TimePriorityKey::peerIsServer, TimePriorityKey::peerSyncedWithInternet};

auto rank(const TimePriorityKey& key)
{
    // The sequence counts only between keys equal in the first two places: a server with flags
    // 0x1001 and sequence 0 outranks a client with flags 0x0009 and sequence 9.
    return std::make_tuple(quint16(key.flags & kRankFlags[0]), quint16(key.flags & kRankFlags[1]), key.sequence,
        key.flags, key.seed);
}

qint64 readField(const QByteArray& field)
{
    bool ok = false;
    const qint64 value = field.toLongLong(&ok);
    return ok ? value : 0;
}

} // namespace

quint64 TimePriorityKey::toUInt64() const
{
    return (quint64(sequence) << 48) | (quint64(flags) << 32) | quint64(seed);
}

void TimePriorityKey::fromUInt64(quint64 value)
{
    sequence = quint16(value >> 48);
    flags = quint16(value >> 32);
    seed = quint32(value);
}

TimePriorityKey TimePriorityKey::fromValue(quint64 value)
{
    TimePriorityKey key;
    key.fromUInt64(value);
    return key;
}

quint32 TimePriorityKey::seedOf(const QByteArray& moduleIdText)
{
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(moduleIdText.constData()), uInt(moduleIdText.size())));
}

bool operator<(const TimePriorityKey& a, const TimePriorityKey& b)
{
    return rank(a) < rank(b);
}

bool operator==(const TimePriorityKey& a, const TimePriorityKey& b)
{
    return a.toUInt64() == b.toUInt64();
}

QByteArray TimeSyncInfo::toString() const
{
    // A sequence of 32768 or more sets the top bit, so the key prints as a negative number;
    // fromString casts it back to the same bits.
    return QByteArray::number(monotonicClockValue) + '_' + QByteArray::number(syncTime) + '_'
        + QByteArray::number(qint64(timePriorityKey.toUInt64()));
}

bool TimeSyncInfo::fromString(const QByteArray& text)
{
    if (text.isEmpty())
        return true;
    // A trailing '_' adds no field: split keeps an empty last part, which is dropped.
    QList<QByteArray> fields = text.split('_');
    if (text.endsWith('_'))
        fields.removeLast();
    // Checked before the first assignment, so that a refused statement leaves the object
    // unchanged.
    if (fields.size() > 1 && !isPlausibleTimeMs(readField(fields[1])))
        return false;
    if (fields.size() > 0)
        monotonicClockValue = readField(fields[0]);
    if (fields.size() > 1)
        syncTime = readField(fields[1]);
    if (fields.size() > 2)
        timePriorityKey.fromUInt64(quint64(readField(fields[2])));
    return true;
}

qint64 TimeSyncInfo::syncTimeAt(qint64 monotonicNow) const
{
    // A time of 5000 stated at reading 100 gives 5250 at reading 350.
    return saturatingAdd(syncTime, saturatingSub(monotonicNow, monotonicClockValue));
}

} // namespace ec2
