// ServerProcess: the real server program in a child process for benchmarks: started on
// 127.0.0.1 with an ephemeral port over a data directory, the administrator's password
// given in its environment, its output in files of a directory of its own, stopped by
// SIGTERM (SIGKILL after 30 s). One thread drives one process.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/types.h>

namespace bench {

class ServerProcess
{
public:
    ServerProcess(const QString& outputDir, const QString& binary, const QString& adminPassword);
    ~ServerProcess();

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the program and waits until it serves; false when it ended first. The extra
    // arguments follow the data directory and the listening address.
    bool start(const QString& dataDir, const QStringList& extraArguments = {});
    void stop();

    // "http://127.0.0.1:PORT" ("https://" when it serves TLS).
    QString baseUrl() const { return m_baseUrl; }
    pid_t pid() const { return m_pid; }
    QByteArray standardError() const { return readFile(QStringLiteral("/stderr")); }
    // A line of /proc/PID/status without its name, e.g. "123456 kB" for "VmRSS".
    QByteArray status(const char* name) const;

private:
    QByteArray readFile(const QString& name) const;
    bool waitUntilServing();

    const QString m_dir;
    const QString m_binary;
    const QString m_adminPassword;
    pid_t m_pid = -1;
    QString m_baseUrl;
};

} // namespace bench
