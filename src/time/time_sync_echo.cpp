/*
 * Writes and strictly parses the four-field echo; unlike TimeSyncInfo::fromString, the parser
 * accepts no missing, extra or non-numeric field.
 */
#include "time_sync_echo.h"

#include "clock_arithmetic.h"

#include <QtCore/QList>

namespace ec2 {

QByteArray TimeSyncEcho::toString() const
{
    return QByteArray::number(answerMonotonic) + '_' + QByteArray::number(syncTime) + '_'
        + QByteArray::number(qint64(key.toUInt64())) + '_' + QByteArray::number(roundTripMs);
}

bool TimeSyncEcho::fromString(const QByteArray& text)
{
    const QList<QByteArray> fields = text.split('_');
    if (fields.size() != 4)
        return false;
    bool ok[4] = {};
    const qint64 monotonic = fields[0].toLongLong(&ok[0]);
    const qint64 time = fields[1].toLongLong(&ok[1]);
    const qint64 keyValue = fields[2].toLongLong(&ok[2]);
    const qint64 roundTrip = fields[3].toLongLong(&ok[3]);
    // The round trip is checked as a signed 64-bit number, before the cast to 32 bits: 4294967297
    // is refused here, where the cast would have turned it into 1.
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || monotonic < 0 || !isPlausibleTimeMs(time) || roundTrip < 0
        || roundTrip > kMaxRoundTripMs)
    {
        return false;
    }
    answerMonotonic = monotonic;
    syncTime = time;
    key.fromUInt64(quint64(keyValue));
    roundTripMs = quint32(roundTrip);
    return true;
}

} // namespace ec2
