// The server core's entry: parses the command line (command_line.h), starts the server
// (stream_hub_server.h), serves until SIGINT, SIGTERM or SIGHUP and stops it in order.
// When the server asks for a restart (its database is replaced) it stops it the same way,
// writes "restarting" and runs the program again in this process (process_restart.h),
// unless a stop signal came meanwhile.
// Answers the process's exit status: 0 after a clean stop or --help, 1 when the server
// cannot start, 2 for a bad command line; every failure is one line on standard error. Call once, from
// the process's main thread, before any other thread exists.
#pragma once

#include <QtCore/QObject>

#include <functional>
#include <memory>

extern "C" int streamHubMain(int argc, char** argv);

namespace streamhub {

// The same, with an object made once the server serves, on the main thread, and destroyed
// there before the server stops (test servers that do more than serve).
using Companion = std::function<std::unique_ptr<QObject>()>;
int streamHubMainWith(int argc, char** argv, const Companion& companion);

} // namespace streamhub
