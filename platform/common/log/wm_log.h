// WmLog: the process-wide leveled logger. Lines go to numbered channels (0 main,
// 3 transactions and connections); a line of level n is written when its channel's
// level is at least n. Any thread may log; configuration is meant for start-up.
// Never pass a secret (password, digest, hash, auth key) in a line.
#pragma once

#include <QtCore/QString>

namespace WmLog {

enum Channel
{
    MainChannel = 0,
    TransactionChannel = 3,
    ChannelCount = 8,
};

enum Level
{
    Always = 0,
    Fatal = 1,
    Critical = 2,
    Error = 3,
    Warning = 4,
    Info = 5,
    Debug = 6,
    Verbose = 7,
};

void setLevel(int channel, int level);
int level(int channel);
inline bool enabled(int channel, int lineLevel) { return level(channel) >= lineLevel; }

// Writes one line unconditionally; use WM_LOG to skip building texts nobody reads.
void write(int channel, int lineLevel, const QString& text);

// Sends lines to a file in place of standard error (empty path: back to stderr).
bool setOutputFile(const QString& path);

// The level of a name ("error", "warning", "info", "debug", "verbose", any case) or of a
// number from 0 to 7; false for anything else.
bool levelFromText(const QString& text, int* level);

// Levels from a text such as "info", "4" or "0:debug,3:6": one level for every channel, or
// channel:level pairs. Nothing is changed and *error (when given) says why, in one line,
// when any part of the text is not understood.
bool configure(const QString& text, QString* error = nullptr);
// Whether configure() would take the text; changes nothing.
bool isValidLevelText(const QString& text, QString* error = nullptr);

} // namespace WmLog

#define WM_LOG(channel, level, text) \
    do { if (WmLog::enabled((channel), (level))) WmLog::write((channel), (level), (text)); } while (0)

#define WM_WARNING(text) WM_LOG(WmLog::MainChannel, WmLog::Warning, (text))
