// linux_exception: where the process's crash handler leaves its crash files and the name
// pattern they follow, for the crash reporter that uploads them. The host that installs
// the handler sets both once at start-up; until then the directory is empty and the
// reporter finds nothing. Any thread.
#pragma once

#include <QtCore/QString>

namespace linux_exception {

// Crash files are named "<binary>_<seconds since the epoch>_<pid>.crash".
void setCrashDirectory(const QString& directory, const QString& binaryName);
QString getCrashDirectory();
// "<binary>_*.crash": a name filter of QDir.
QString getCrashPattern();

} // namespace linux_exception
