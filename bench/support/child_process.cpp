#include "child_process.h"

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

std::vector<char*> pointers(std::vector<std::string>& items)
{
    std::vector<char*> result;
    for (std::string& item: items)
        result.push_back(item.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

pid_t spawnChild(std::vector<std::string> arguments, std::vector<std::string> environment,
    const std::string& stdoutPath, const std::string& stderrPath)
{
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

std::vector<std::string> environmentWithout(const char* name)
{
    const std::string prefix = name ? std::string(name) + '=' : std::string();
    std::vector<std::string> result;
    for (char** item = environ; *item; ++item)
    {
        if (prefix.empty() || std::strncmp(*item, prefix.c_str(), prefix.size()) != 0)
            result.emplace_back(*item);
    }
    return result;
}

bool childEnded(pid_t* pid)
{
    if (*pid <= 0)
        return true;
    if (::waitpid(*pid, nullptr, WNOHANG) != *pid)
        return false;
    *pid = -1;
    return true;
}

void stopChild(pid_t* pid)
{
    if (*pid <= 0)
        return;
    ::kill(*pid, SIGTERM);
    for (int i = 0; i < 3000; ++i)
    {
        if (childEnded(pid))
            return;
        QThread::msleep(10);
    }
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    *pid = -1;
}

namespace {

// The value of the "name:" line of a /proc file of the process, empty when there is none.
QByteArray procLine(pid_t pid, const char* file, const char* name)
{
    QFile proc(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!proc.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line: proc.readAll().split('\n'))
    {
        if (line.startsWith(QByteArray(name) + ':'))
            return line.mid(int(std::strlen(name)) + 1).simplified();
    }
    return {};
}

} // namespace

QByteArray processStatus(pid_t pid, const char* name)
{
    return procLine(pid, "status", name);
}

qint64 processWriteBytes(pid_t pid)
{
    bool ok = false;
    const qint64 bytes = procLine(pid, "io", "write_bytes").toLongLong(&ok);
    return ok ? bytes : -1;
}

qint64 processCpuUs(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong(); // utime, stime
    return ticks * 1000000 / ::sysconf(_SC_CLK_TCK);
}

} // namespace bench
