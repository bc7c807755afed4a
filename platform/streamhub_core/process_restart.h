// The server's restart of itself: after a clean stop, the same program image runs again
// in the same process (same id, same standard streams, same environment) with the
// original arguments, its listen address pinned to the one it was serving on, so that
// peers and clients find it where it was even when it was started on port 0.
//
// A value-free unit: pure argument rewriting, and the exec. Called from the main thread
// once the server has stopped; the other threads end with the exec.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace streamhub {

// The arguments (program name first) with every listen option removed and
// "--listen HOST:PORT" appended; HOST in brackets when it is an IPv6 literal.
QStringList restartArguments(const QStringList& arguments, const QString& host, quint16 port);

// Runs the program again in this process with the arguments: returns only when it cannot,
// with the reason in *error. Every descriptor but the standard streams is closed on the
// way (the new start opens what it needs); blocked and pending signals carry over, so a
// stop signal sent meanwhile stops the new start.
bool restartProcess(const QStringList& arguments, QString* error);

} // namespace streamhub
