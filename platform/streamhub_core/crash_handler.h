// The server process's crash handler: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) it writes one small crash file into the crash directory, named
// "<binary>_<seconds since the epoch>_<pid>.crash" (mode 0600, never over an existing
// file or through a link), holding the signal, the version, the time and a glibc
// backtrace; then the signal's default action ends the process as it would have without
// the handler. It calls only async-signal-safe functions (and glibc's backtrace, loaded
// beforehand); everything it needs is prepared when it is installed. On the installing
// thread it runs on an alternate stack, so that a stack overflow there still gets its file. The directory and pattern are published through linux_exception for
// the crash reporter.
//
// Install once per process, from one thread, before the threads whose crashes matter.
#pragma once

#include <QtCore/QString>

namespace streamhub {

// Makes the directory (0700) when missing and installs the handler; false and *error
// when the directory cannot be used.
bool installCrashHandler(const QString& crashDirectory, const QString& binaryName, QString* error);

} // namespace streamhub
