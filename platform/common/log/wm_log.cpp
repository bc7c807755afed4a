/*
 * Filters lines by per-channel levels and writes them to one shared output, a file when one is
 * open and standard error otherwise. The levels are atomics, so the check WM_LOG makes before a
 * line takes no lock, while write and setOutputFile share the output's mutex. Level texts are
 * first parsed in full into a list of pairs, and configure applies the pairs only after that
 * succeeds.
 */
#include "wm_log.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <atomic>
#include <utility>
#include <vector>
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
    // Built on first use, so a line logged during static initialization finds it ready.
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
    // -1 is below Always, so enabled() is false for every Level on a channel outside 0 to 7.
    return (channel >= 0 && channel < ChannelCount) ? g_levels[channel].load(std::memory_order_relaxed) : -1;
}

void write(int channel, int lineLevel, const QString& text)
{
    const QByteArray line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toLatin1()
        + " " + QByteArray::number(channel) + ":" + QByteArray::number(lineLevel) + " "
        + text.toUtf8() + "\n";
    Output& out = output();
    QMutexLocker lock(&out.mutex);
    if (out.file.isOpen())
    {
        out.file.write(line);
        // Flushed line by line, so lines logged before a crash have already left the process's
        // buffer.
        out.file.flush();
        return;
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

bool setOutputFile(const QString& path)
{
    Output& out = output();
    QMutexLocker lock(&out.mutex);
    // Closed first, because a QFile must not get a new name while open. If the open below fails,
    // the file stays closed and lines go to standard error.
    out.file.close();
    if (path.isEmpty())
        return true;
    out.file.setFileName(path);
    return out.file.open(QIODevice::Append | QIODevice::WriteOnly);
}

// Fatal and Critical have no name here and can be given only as 1 and 2. *level is written only on
// success.
bool levelFromText(const QString& text, int* level)
{
    static const struct
    {
        const char* name;
        Level level;
    } kNames[] = {
        {"error", Error}, {"warning", Warning}, {"info", Info}, {"debug", Debug}, {"verbose", Verbose},
    };
    const QString name = text.trimmed().toLower();
    for (const auto& entry: kNames)
    {
        if (name == QLatin1String(entry.name))
        {
            *level = entry.level;
            return true;
        }
    }
    bool ok = false;
    const int value = name.toInt(&ok);
    if (!ok || value < Always || value > Verbose)
        return false;
    *level = value;
    return true;
}

namespace {

// (channel, level) pairs; channel -1 stands for every channel.
bool parseLevelText(const QString& text, std::vector<std::pair<int, int>>* levels, QString* error)
{
    const auto fail = [&](const QString& part)
        {
            if (error)
            {
                *error = QStringLiteral("log level '%1' is not understood: use error, warning, info, debug, "
                    "verbose or 0 to 7, for every channel or as channel:level pairs such as 0:debug,3:info")
                    .arg(part);
            }
            return false;
        };
    // Empty parts are skipped, so "info," is taken as "info", but a text with no parts at all is
    // refused.
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (items.isEmpty())
        return fail(text);
    for (const QString& item: items)
    {
        const QStringList pair = item.split(QLatin1Char(':'));
        int level = 0;
        if (pair.size() == 1)
        {
            if (!levelFromText(pair[0], &level))
                return fail(item.trimmed());
            levels->emplace_back(-1, level);
            continue;
        }
        bool ok = false;
        // Anything but two parts leaves ok false, so "0:3:5" is refused; "3:info" gives the pair
        // (3, 5).
        const int channel = pair.size() == 2 ? pair[0].trimmed().toInt(&ok) : -1;
        if (!ok || channel < 0 || channel >= ChannelCount || !levelFromText(pair[1], &level))
            return fail(item.trimmed());
        levels->emplace_back(channel, level);
    }
    return true;
}

} // namespace

bool isValidLevelText(const QString& text, QString* error)
{
    std::vector<std::pair<int, int>> levels;
    return parseLevelText(text, &levels, error);
}

bool configure(const QString& text, QString* error)
{
    std::vector<std::pair<int, int>> levels;
    if (!parseLevelText(text, &levels, error))
        return false;
    // Applied in text order, so later items win: "info,3:debug" sets every channel to 5 and then
    // channel 3 to 6, while "3:debug,info" leaves them all at 5.
    for (const auto& [channel, level]: levels)
    {
        if (channel >= 0)
        {
            setLevel(channel, level);
            continue;
        }
        for (int c = 0; c < ChannelCount; ++c)
            setLevel(c, level);
    }
    return true;
}

} // namespace WmLog
