// LogCapture: while it lives, WmLog lines go to a temporary file that the test reads
// back; the previous output (standard error) returns when it is destroyed. One at a time,
// on the test's thread.
#pragma once

#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace test {

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    // The lines written so far, without their time and level prefix.
    QStringList lines() const;
    // The texts of the lines written so far at that channel and level.
    QStringList linesAt(int channel, int level) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace test
