// The rank of time sources and the header form of a peer's clock statement.
#include "time/time_priority_key.h"

#include <gtest/gtest.h>

#include <QtCore/QList>

#include <limits>

namespace {

using ec2::TimePriorityKey;
using ec2::TimeSyncInfo;

TimePriorityKey key(quint16 sequence, quint16 flags, quint32 seed)
{
    TimePriorityKey result;
    result.sequence = sequence;
    result.flags = flags;
    result.seed = seed;
    return result;
}

TEST(TimePriorityKey, SixtyFourBitFormPlacesSequenceFlagsAndSeed)
{
    const TimePriorityKey k = key(0x1234, 0x1009, 0xdeadbeef);
    EXPECT_EQ(0x12341009deadbeefULL, k.toUInt64());
    EXPECT_EQ(k, TimePriorityKey::fromValue(k.toUInt64()));
    EXPECT_EQ(0u, TimePriorityKey().toUInt64());
}

TEST(TimePriorityKey, SeedIsCrc32OfTheModuleIdText)
{
    // zlib crc32 of "123456789" is the check value of CRC-32.
    EXPECT_EQ(0xcbf43926u, TimePriorityKey::seedOf("123456789"));
    EXPECT_EQ(0u, TimePriorityKey::seedOf(QByteArray()));
}

TEST(TimePriorityKey, Order)
{
    struct Case
    {
        const char* what;
        TimePriorityKey lower;
        TimePriorityKey higher;
    };
    const Case cases[] = {
        {"a server outranks a client whatever the sequence", key(65535, 0x000f, 9), key(0, 0x1000, 0)},
        {"internet time outranks a higher sequence", key(900, 0x1003, 9), key(1, 0x1008, 0)},
        {"the primary flag comes after the sequence", key(4, 0x1007, 0), key(5, 0x1003, 0)},
        {"equal sequences: the whole flag set", key(4, 0x1003, 9), key(4, 0x1007, 0)},
        {"equal flags and sequence: the seed", key(4, 0x1003, 1), key(4, 0x1003, 2)},
        {"the numeric order is not the key order", key(0xffff, 0x0000, 0), key(0, 0x1000, 0)},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.lower < c.higher);
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_TRUE(c.higher > c.lower);
        EXPECT_TRUE(c.lower <= c.higher);
        EXPECT_FALSE(c.higher <= c.lower);
        EXPECT_NE(c.lower, c.higher);
    }
    const TimePriorityKey k = key(3, 0x1003, 7);
    EXPECT_FALSE(k < k);
    EXPECT_TRUE(k <= k);
    EXPECT_EQ(k, key(3, 0x1003, 7));
}

TEST(TimeSyncInfo, TextForm)
{
    EXPECT_EQ("1000_5000_7", TimeSyncInfo(1000, 5000, key(0, 0, 7)).toString());

    // A sequence of 0x8000 or more prints as a negative number and reads back the same.
    const TimeSyncInfo info(-5, 1700000000123, key(0x8001, 0x0003, 7));
    const QByteArray text = info.toString();
    EXPECT_TRUE(text.startsWith("-5_1700000000123_-"));
    TimeSyncInfo parsed;
    EXPECT_TRUE(parsed.fromString(text));
    EXPECT_EQ(info.monotonicClockValue, parsed.monotonicClockValue);
    EXPECT_EQ(info.syncTime, parsed.syncTime);
    EXPECT_EQ(info.timePriorityKey, parsed.timePriorityKey);
}

TEST(TimeSyncInfo, MalformedHeaderValuesReadAsWhatTheyParseTo)
{
    struct Case
    {
        const char* text;
        qint64 monotonic;
        qint64 syncTime;
        quint64 key;
    };
    // Every case starts from (11, 22, 33): fields that never came keep those.
    const Case cases[] = {
        {"", 11, 22, 33},
        {"12", 12, 22, 33},
        {"1__3", 1, 0, 3},
        {"a_b_c", 0, 0, 0},
        {"1_2_3_4_5", 1, 2, 3},
        {"1_2_", 1, 2, 33},
        {"1__", 1, 0, 33},
        {"_", 0, 22, 33},
        {"99999999999999999999_2_3", 0, 2, 3},
        {"1_2_-1", 1, 2, ~0ULL},
        {"1_2_3x", 1, 2, 0},
        {"\xff\xfe_\x01_3", 0, 0, 3},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.text);
        TimeSyncInfo info(11, 22, TimePriorityKey::fromValue(33));
        EXPECT_TRUE(info.fromString(c.text));
        EXPECT_EQ(c.monotonic, info.monotonicClockValue);
        EXPECT_EQ(c.syncTime, info.syncTime);
        EXPECT_EQ(c.key, info.timePriorityKey.toUInt64());
    }
}

// A time field no clock could read makes the whole value unreadable: nothing of it is
// taken, so no sum with it can be made.
TEST(TimeSyncInfo, ATimeNoClockCouldReadRefusesTheValue)
{
    struct Case
    {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"1_9223372036854775807_3", false},
        {"1_9223372036854775797_3", false},
        {"1_-9223372036854775808_3", false},
        {"1_-1_3", false},
        {"1_253402300800000_3", false},
        {"1_253402300799999_3", true},
        {"1_0_3", true},
        {"1_1800000000000_3", true},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.text);
        TimeSyncInfo info(11, 22, TimePriorityKey::fromValue(33));
        EXPECT_EQ(c.ok, info.fromString(c.text));
        if (c.ok)
        {
            EXPECT_EQ(1, info.monotonicClockValue);
            EXPECT_EQ(QByteArray(c.text).split('_')[1].toLongLong(), info.syncTime);
            continue;
        }
        EXPECT_EQ(11, info.monotonicClockValue);
        EXPECT_EQ(22, info.syncTime);
        EXPECT_EQ(33u, info.timePriorityKey.toUInt64());
    }
}

// The time a statement gives at a later reading of its owner's monotonic clock; a sum
// that would leave 64 bits stops at the limit instead of wrapping.
TEST(TimeSyncInfo, TimeAtALaterReading)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    EXPECT_EQ(1050, TimeSyncInfo(100, 1000, {}).syncTimeAt(150));
    EXPECT_EQ(950, TimeSyncInfo(100, 1000, {}).syncTimeAt(50));
    EXPECT_EQ(kMax, TimeSyncInfo(0, kMax - 1, {}).syncTimeAt(5));
    EXPECT_EQ(kMin, TimeSyncInfo(0, kMin + 1, {}).syncTimeAt(-5));
    EXPECT_EQ(kMax, TimeSyncInfo(kMin, 0, {}).syncTimeAt(kMax));
}

} // namespace
