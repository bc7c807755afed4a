// The bench programs' child processes: spawning a program with its output in files,
// asking whether it still runs, stopping it, and reading its memory figures, CPU time and
// bytes written to storage.
// Any thread; one thread drives one child.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

// Starts arguments[0] with the arguments and the environment ("NAME=value" each), its
// standard output and error written to the given files; the child's pid, or -1.
pid_t spawnChild(std::vector<std::string> arguments, std::vector<std::string> environment,
    const std::string& stdoutPath, const std::string& stderrPath);
// The current process's environment ("NAME=value" each) without the variable of that
// name; the whole of it for a null name.
std::vector<std::string> environmentWithout(const char* name);
// Whether the child has ended (it is then reaped and *pid set to -1).
bool childEnded(pid_t* pid);
// SIGTERM, then SIGKILL after 30 s; *pid is -1 afterwards. Nothing for a pid of -1.
void stopChild(pid_t* pid);
// A line of /proc/PID/status without its name, e.g. "123456 kB" for "VmRSS".
QByteArray processStatus(pid_t pid, const char* name);
// The CPU time the process has taken so far (user and system, all its threads), in
// microseconds; -1 when it cannot be read.
qint64 processCpuUs(pid_t pid);
// The bytes the process has sent to storage so far ("write_bytes" of /proc/PID/io: the file
// pages it dirtied, each counted whole, which is what the disk is asked to write); -1 when
// it cannot be read.
qint64 processWriteBytes(pid_t pid);

} // namespace bench
