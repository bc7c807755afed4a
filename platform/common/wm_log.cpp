/*
 * Writes timestamped log lines to one shared file, or to stderr while no file is open. Levels are
 * atomics, read without a lock; the output is guarded by a mutex. `write` applies no level filter,
 * so callers test the level beforehand, as QJson::logFieldError does.
 */
#include "wm_log.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <atomic>
#include <cstdio>

namespace WmLog {
namespace {

std::atomic<int> g_levels[ChannelCount] = {{Warning}, {Warning}, {Warning}, {Warning}, {Warning}, {Warning}, {Warning}, {Warning}};

struct Output
{
    QMutex mutex;
    QFile file;
};

Output& output()
{
    static Output instance;
    return instance;
}

} // namespace

void setLevel(int channel, int value)
{
    if (channel >= 0 && channel < ChannelCount)
        g_levels[channel] = value;
}

int level(int channel)
{
    // Relaxed order is enough because no other data is published through the level. An unknown
    // channel answers -1.
    return (channel >= 0 && channel < ChannelCount) ? g_levels[channel].load(std::memory_order_relaxed) : -1;
}

void write(int channel, int lineLevel, const QString& text)
{
    // The line is built before the mutex is taken, so formatting does not hold up other writers.
    const QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toLatin1()
        + " " + QByteArray::number(channel) + ":" + QByteArray::number(lineLevel) + " "
        + text.toUtf8() + "\n";
    Output& out = output();
    QMutexLocker lock(&out.mutex);
    if (out.file.isOpen())
    {
        out.file.write(line);
        out.file.flush();
        return;
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

bool setOutputFile(const QString& path)
{
    Output& out = output();
    QMutexLocker lock(&out.mutex);
    // The old file is closed first, so an empty path or a failed open leaves the output on stderr.
    out.file.close();
    if (path.isEmpty())
        return true;
    out.file.setFileName(path);
    return out.file.open(QIODevice::Append | QIODevice::WriteOnly);
}

void configure(const QString& spec)
{
    // Items apply left to right: `2,1:3` sets every channel to 2, then channel 1 to 3, whereas
    // `1:3,2` ends with 2 everywhere. Items that do not parse are skipped.
    const QStringList items = spec.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& item : items)
    {
        const QStringList pair = item.split(QLatin1Char(':'));
        bool ok = false;
        if (pair.size() == 1)
        {
            const int value = pair[0].toInt(&ok);
            for (int c = 0; ok && c < ChannelCount; ++c)
                setLevel(c, value);
        }
        else if (pair.size() == 2)
        {
            bool levelOk = false;
            const int channel = pair[0].toInt(&ok);
            const int value = pair[1].toInt(&levelOk);
            if (ok && levelOk)
                setLevel(channel, value);
        }
    }
}

} // namespace WmLog
