// TimePriorityKey and TimeSyncInfo: the rank of a time source and one peer's statement of
// its clock, with their 64-bit and text forms. The text form of a TimeSyncInfo is the
// value of the "ZR-TIME-SYNC-DATA" header that peers exchange. Plain values without
// locking, copied freely; any thread.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

namespace ec2 {

struct TimePriorityKey
{
    enum Flag: quint16
    {
        peerStarted = 0x0001,
        peerHasMonotonicClock = 0x0002,
        peerIsPrimaryTimeServer = 0x0004,
        peerSyncedWithInternet = 0x0008,
        peerIsServer = 0x1000,
    };

    // Counter of time changes the peer made itself; wraps modulo 65536.
    quint16 sequence = 0;
    quint16 flags = 0;
    // CRC-32 of the text form of the module id of the peer that made the key.
    quint32 seed = 0;

    quint64 toUInt64() const;
    void fromUInt64(quint64 value);
    static TimePriorityKey fromValue(quint64 value);
    // The seed of a peer: CRC-32 (zlib, initial 0) of its module id's text form.
    static quint32 seedOf(const QByteArray& moduleIdText);

    bool hasFlag(Flag flag) const { return (flags & flag) != 0; }
    void setFlag(Flag flag, bool on = true) { flags = on ? quint16(flags | flag) : quint16(flags & ~flag); }
};

// Servers outrank clients, internet time outranks none, then the sequence, the whole flag
// set and the seed decide.
bool operator<(const TimePriorityKey& a, const TimePriorityKey& b);
bool operator==(const TimePriorityKey& a, const TimePriorityKey& b);
inline bool operator!=(const TimePriorityKey& a, const TimePriorityKey& b) { return !(a == b); }
inline bool operator>(const TimePriorityKey& a, const TimePriorityKey& b) { return b < a; }
inline bool operator<=(const TimePriorityKey& a, const TimePriorityKey& b) { return !(b < a); }

struct TimeSyncInfo
{
    TimeSyncInfo() = default;
    TimeSyncInfo(qint64 monotonicClockValue, qint64 syncTime, const TimePriorityKey& timePriorityKey):
        monotonicClockValue(monotonicClockValue), syncTime(syncTime), timePriorityKey(timePriorityKey)
    {
    }

    // "<monotonic>_<syncTime>_<key as a signed 64-bit decimal>".
    QByteArray toString() const;
    // Reads what it can: missing fields stay as they were, a field that is not a 64-bit
    // decimal reads as 0, fields after the third are ignored. A malformed value thus
    // carries the zero key, which ranks below every started peer's key. False, with
    // nothing read, when the time is one no clock could read (isPlausibleTimeMs): a peer
    // that sends it states nothing about its clock.
    bool fromString(const QByteArray& text);
    // The time this statement gives at a later reading of its owner's monotonic clock.
    qint64 syncTimeAt(qint64 monotonicNow) const;

    qint64 monotonicClockValue = 0; // the owner's monotonic clock, ms
    qint64 syncTime = 0;            // ms since the epoch at that reading
    TimePriorityKey timePriorityKey;
};

} // namespace ec2
