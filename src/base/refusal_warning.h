// WmRefusalWarning: the warning written when input from a peer is refused for a reason a
// flood repeats thousands of times a second (a table at its cap, a number out of range).
// The log gets at most one line per interval; the line names the last refused id and
// counts the refusals it stands for.
//
// Ownership: a member of the refusing object. Threading: none of its own; the owner calls
// it under the lock that guards what it refuses to change.
#pragma once

#include "common/identity/wm_uuid.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>

namespace ec2 {

class WmRefusalWarning
{
public:
    // The reason as the line starts with it, the log channel, and the shortest time
    // between two lines.
    WmRefusalWarning(QString reason, int channel, int intervalMs);

    // One refusal: writes the line when the interval has passed since the last one.
    void refused(const WmUuid& id);
    // Refusals so far, written or not.
    qint64 refusals() const { return m_refusals; }

private:
    const QString m_reason;
    const int m_channel;
    const int m_intervalMs;
    QElapsedTimer m_lastLine;
    qint64 m_refusals = 0;
    qint64 m_unwritten = 0;
};

} // namespace ec2
