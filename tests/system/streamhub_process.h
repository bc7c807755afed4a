// The real server program in a child process: started on 127.0.0.1 with an ephemeral port
// and a data directory, its standard output and error in files of a directory of its
// own, stopped by a signal. Its standard input is a pipe the test may write lines to. One
// test thread drives one process.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <sys/types.h>

namespace test {

class StreamHubProcess
{
public:
    // `program` defaults to the server program; another one must take the same command line.
    explicit StreamHubProcess(QString outputDir, QString program = QString());
    ~StreamHubProcess();

    StreamHubProcess(const StreamHubProcess&) = delete;
    StreamHubProcess& operator=(const StreamHubProcess&) = delete;

    // Starts `streamhub` with the arguments (program name not included) and extra
    // environment; an empty value removes the variable.
    bool start(const QStringList& arguments, const QMap<QString, QString>& environment = {});
    // Waits for "listening on http(s)://HOST:PORT" and the login line the program prints after
    // it, so that a caller reads the whole start-up output; false when the process ended
    // first or nothing came in time.
    bool waitUntilServing(int timeoutMs = 30000);
    // Waits for the end of the process; its exit code, or -1 (killed by a signal, still
    // running after the timeout).
    int waitForExit(int timeoutMs = 30000);
    // Starts and waits for the end: the exit code.
    int run(const QStringList& arguments, const QMap<QString, QString>& environment = {});

    // One line (a newline is added) to the process's standard input; false when it is gone.
    bool writeLine(const QByteArray& line);
    // How many whole lines of the standard output so far equal `line`.
    int outputLineCount(const QByteArray& line) const;

    void terminate();   // SIGTERM
    void interrupt();   // SIGINT
    void kill();        // SIGKILL
    bool isRunning();

    QUrl url() const { return m_url; }
    QByteArray standardOutput() const;
    QByteArray standardError() const;
    pid_t pid() const { return m_pid; }

private:
    void signal(int number);
    void closeInput();

    const QString m_outputDir;
    const QString m_program;
    int m_input = -1; // the write end of the child's standard input
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_exited = false;
    QUrl m_url;
};

} // namespace test
