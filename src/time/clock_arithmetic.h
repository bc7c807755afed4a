// Range checks and overflow-free arithmetic for clock values: times in ms since the epoch,
// differences between two clocks, elapsed times. Whatever a peer reports of a clock is
// checked with isPlausibleTimeMs before it is kept, and the sums saturate, so that no
// value, checked or not, can make one wrap. Pure functions; any thread.
#pragma once

#include <QtCore/QtGlobal>

#include <limits>

namespace ec2 {

// The last millisecond of the year 9999 (UTC): no clock here is taken to read later. Such
// a time plus any elapsed time, round trip or offset of two plausible times stays far
// inside 64 bits (it is below 2^48).
constexpr qint64 kMaxPlausibleTimeMs = 253402300799999;

// A time in ms since the epoch that a clock could read: not before the epoch, not after
// the year 9999.
constexpr bool isPlausibleTimeMs(qint64 ms)
{
    return ms >= 0 && ms <= kMaxPlausibleTimeMs;
}

// A difference between two plausible times (one clock minus another).
constexpr bool isPlausibleOffsetMs(qint64 ms)
{
    return ms >= -kMaxPlausibleTimeMs && ms <= kMaxPlausibleTimeMs;
}

// a + b and a - b, held at the limits of 64 bits instead of wrapping.
inline qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

inline qint64 saturatingSub(qint64 a, qint64 b)
{
    qint64 difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

} // namespace ec2
