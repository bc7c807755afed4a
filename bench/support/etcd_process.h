// EtcdProcess: a single-node etcd (the Debian package's `etcd`) in a child process for the
// comparison benchmark: client and peer URLs on 127.0.0.1 with free ports, a data
// directory of its own, default durability; stopped by SIGTERM (SIGKILL after 30 s). One
// thread drives one process.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/types.h>

namespace bench {

class EtcdProcess
{
public:
    EtcdProcess(const QString& outputDir, const QString& binary);
    ~EtcdProcess();

    EtcdProcess(const EtcdProcess&) = delete;
    EtcdProcess& operator=(const EtcdProcess&) = delete;

    // The program's path on PATH (or the usual Debian place); empty when it is not installed.
    static QString findBinary();

    // Starts etcd over the data directory and waits until "/version" answers; false when it
    // ended first or did not answer in time.
    bool start(const QString& dataDir);
    void stop();

    // "http://127.0.0.1:PORT" of the client endpoint.
    QString baseUrl() const { return m_baseUrl; }
    pid_t pid() const { return m_pid; }
    QByteArray standardError() const;
    // A line of /proc/PID/status without its name, e.g. "123456 kB" for "VmRSS".
    QByteArray status(const char* name) const;

private:
    bool waitUntilServing();

    const QString m_dir;
    const QString m_binary;
    pid_t m_pid = -1;
    QString m_baseUrl;
};

// A TCP port of 127.0.0.1 that nothing listens on right now; 0 when none could be had.
int freeLocalPort();

} // namespace bench
