// TimeSyncEcho: what a server that asked a peer for its time tells that peer back about
// the exchange, in its next request: "at the reading <answerMonotonic> of your clock,
// which you stated in your answer, my time was <syncTime> under <key>, known within half
// of <roundTripMs>". It is anchored on the peer's own clock reading, so it does not age on
// its way: however late the request arrives, the peer corrects by the round trip that the
// asker measured, as the asker did for the answer. Each answer anchors one echo, and the
// time counts only under the rules of TimeSynchronizationManager (a key its maker is known
// to have, a bounded step). The text form is the value of the "ZR-TIME-SYNC-ECHO" request
// header. A plain value without locking; any thread.
#pragma once

#include "time_priority_key.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

namespace ec2 {

struct TimeSyncEcho
{
    // The longest round trip an echo may carry: an exchange slower than this is worth no
    // statement about a clock (see TimeSynchronizationManager).
    static constexpr quint32 kMaxRoundTripMs = 10000;

    // "<answerMonotonic>_<syncTime>_<key as a signed 64-bit decimal>_<roundTripMs>".
    QByteArray toString() const;
    // All four fields, each a decimal number in range: a reading of a monotonic clock
    // (not negative), a time a clock could read (isPlausibleTimeMs) and a round trip up to
    // kMaxRoundTripMs. False, with the echo unchanged, for anything else.
    bool fromString(const QByteArray& text);

    qint64 answerMonotonic = 0; // the answering peer's monotonic clock, ms, as it stated it
    qint64 syncTime = 0;        // the asker's synchronised time at that reading
    TimePriorityKey key;        // of the asker's time
    quint32 roundTripMs = 0;    // of the exchange, as the asker measured it
};

} // namespace ec2
