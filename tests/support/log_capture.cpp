/*
 * Sends the process-wide WmLog output to a temporary file and reads that file again from its start
 * at each query.
 */
#include "support/log_capture.h"

#include "common/log/wm_log.h"

#include <QtCore/QFile>

namespace test {

LogCapture::LogCapture():
    m_path(m_dir.filePath(QStringLiteral("log.txt")))
{
    WmLog::setOutputFile(m_path);
}

LogCapture::~LogCapture()
{
    // This body runs before m_dir is destroyed, so the log leaves the file before its folder goes.
    WmLog::setOutputFile(QString());
}

QStringList LogCapture::linesAt(int channel, int level) const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray prefix = QByteArray::number(channel) + ':' + QByteArray::number(level);
    QStringList result;
    for (const QByteArray& line: file.readAll().split('\n'))
    {
        const QList<QByteArray> parts = line.split(' ');
        // Date, time and "channel:level" are parts 0 to 2; joining the rest with spaces gives back
        // a text that has spaces of its own.
        if (parts.size() > 3 && parts[2] == prefix)
            result.append(QString::fromUtf8(parts.mid(3).join(' ')));
    }
    return result;
}

QStringList LogCapture::lines() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList result;
    for (const QByteArray& line: file.readAll().split('\n'))
    {
        if (line.isEmpty())
            continue;
        // "yyyy-MM-dd hh:mm:ss.zzz c:l text"
        const QList<QByteArray> parts = line.split(' ');
        result.append(QString::fromUtf8(parts.mid(3).join(' ')));
    }
    return result;
}

} // namespace test
