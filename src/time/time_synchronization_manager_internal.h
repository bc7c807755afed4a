// Helpers shared by the source files of TimeSynchronizationManager: its log lines and the
// periods and limits that more than one of them reads. Private to them; not a public header.
#pragma once

#include "common/log/wm_log.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <cstdlib>
#include <limits>

namespace ec2 {

namespace {

constexpr int kManualSelectionCheckPeriodMs = 600000;
constexpr int kSystemTimeCheckPeriodMs = 10000;
constexpr qint64 kInternetErrorMs = 20000;
constexpr qint64 kUnsetBase = std::numeric_limits<qint64>::min();
// At most this much of a value a peer sent goes into a log line.
constexpr int kMaxLoggedValueBytes = 100;

const QString kLogPrefix = QStringLiteral("TimeSynchronizationManager. ");

inline void log(int level, const QString& text)
{
    WM_LOG(WmLog::MainChannel, level, kLogPrefix + text);
}

inline QString isoDate(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs).toString(Qt::ISODateWithMs);
}

inline QString hex(quint64 value)
{
    return QString::number(value, 16);
}

inline qint64 distance(qint64 a, qint64 b)
{
    // Both come from clocks in ms since the epoch; far from overflow, but a peer's value
    // is whatever it sent.
    const qint64 d = qint64(quint64(a) - quint64(b));
    return d == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max() : std::abs(d);
}

} // namespace

} // namespace ec2
