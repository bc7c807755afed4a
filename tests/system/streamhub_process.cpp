/*
 * Runs a program as a child process and watches it by polling. start() prepares arguments and
 * environment, forks, and ties standard input to a pipe and both outputs to files in the output
 * directory. The output is read afresh from those files on each call, and waitUntilServing() finds
 * the server's address in it. Only isRunning() reaps the child; the waits and signal() depend on
 * the m_exited and m_status it leaves.
 */
#include "streamhub_process.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#include <vector>

namespace test {
namespace {

QByteArray readFile(const QString& path)
{
    // A file that is missing or cannot be opened reads as empty, so polling before the child has
    // created its output simply finds nothing yet.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

StreamHubProcess::StreamHubProcess(QString outputDir, QString program):
    m_outputDir(std::move(outputDir)),
    m_program(program.isEmpty() ? QStringLiteral(STREAMHUB_BINARY) : std::move(program))
{
    QDir().mkpath(m_outputDir);
}

StreamHubProcess::~StreamHubProcess()
{
    if (m_pid > 0 && isRunning())
    {
        // SIGKILL cannot be caught or ignored, and the wait after it reaps the child so that no
        // zombie is left.
        kill();
        waitForExit(10000);
    }
    closeInput();
}

bool StreamHubProcess::start(const QStringList& arguments, const QMap<QString, QString>& environment)
{
    const QByteArray stdoutPath = QFile::encodeName(QDir(m_outputDir).filePath(QStringLiteral("stdout")));
    const QByteArray stderrPath = QFile::encodeName(QDir(m_outputDir).filePath(QStringLiteral("stderr")));
    std::vector<QByteArray> argumentBytes{QFile::encodeName(m_program)};
    for (const QString& argument: arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    // The child's whole environment, made before fork: after it only exec is safe.
    QMap<QByteArray, QByteArray> variables;
    for (char** item = environ; *item; ++item)
    {
        const QByteArray text(*item);
        const int equals = text.indexOf('=');
        // Splits at the first equals sign: A=b=c gives the name A and the value b=c. An entry with
        // no name before the sign is dropped.
        if (equals > 0)
            variables.insert(text.left(equals), text.mid(equals + 1));
    }
    for (auto it = environment.begin(); it != environment.end(); ++it)
    {
        if (it.value().isEmpty())
            variables.remove(it.key().toLocal8Bit());
        else
            variables.insert(it.key().toLocal8Bit(), it.value().toLocal8Bit());
    }
    std::vector<QByteArray> environmentBytes;
    for (auto it = variables.begin(); it != variables.end(); ++it)
        environmentBytes.push_back(it.key() + '=' + it.value());
    // The pointers lead into argumentBytes, which must stay alive and unchanged until the exec.
    // execve() needs the null pointer as the end mark.
    std::vector<char*> argv;
    for (QByteArray& item: argumentBytes)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (QByteArray& item: environmentBytes)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    m_exited = false;
    m_url = QUrl();
    closeInput();
    // Both ends close on exec: no other child inherits them, and the child keeps only the
    // read end, as its standard input.
    int input[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0)
        return false;
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0)
    {
        ::close(input[0]);
        ::close(input[1]);
        return false;
    }
    if (m_pid == 0)
    {
        // The server dies with the test, even one that crashed or was killed (a server left
        // over would hold its port and data, and load the machine). The signal comes when
        // the forking thread ends: the test thread, which lives as long as the test.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);
        const int out = ::open(stdoutPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(stderrPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            ::_exit(127);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(input[0]);
    // The parent keeps no read end, so a write after the child's end fails with EPIPE instead of
    // filling the pipe.
    m_input = input[1];
    // True means only that the fork worked: a child that cannot open its files or run the program
    // exits with 127, which waitForExit() reports.
    return true;
}

bool StreamHubProcess::writeLine(const QByteArray& line)
{
    if (m_input < 0)
        return false;
    // A child that is gone must fail the write, not stop the test with SIGPIPE.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t previous;
    // A SIGPIPE from write() goes to the writing thread, so blocking it in this thread is enough.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    const QByteArray bytes = line + '\n';
    qint64 written = 0;
    while (written < bytes.size())
    {
        const ssize_t result = ::write(m_input, bytes.constData() + written, size_t(bytes.size() - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        written += result;
    }
    if (written < bytes.size() && errno == EPIPE)
    {
        // The blocked signal is still pending and would strike once the old mask is back, so it is
        // taken off first. The zero timeout means no waiting.
        const timespec now{0, 0};
        ::sigtimedwait(&pipeSet, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written == bytes.size();
}

int StreamHubProcess::outputLineCount(const QByteArray& line) const
{
    // split() gives at least one item even for empty output, so end() - 1 is valid. Output of a,
    // newline, b counts 1 for a and 0 for b.
    const QList<QByteArray> lines = standardOutput().split('\n');
    // The last item is an unfinished line, or empty after a newline.
    return int(std::count(lines.begin(), lines.end() - 1, line));
}

void StreamHubProcess::closeInput()
{
    if (m_input >= 0)
        ::close(m_input);
    m_input = -1;
}

bool StreamHubProcess::waitUntilServing(int timeoutMs)
{
    // Both lines must end in a newline before this matches, so an address cut short in mid-write
    // is not taken.
    static const QRegularExpression listening(QStringLiteral("^listening on (https?://\\S+)\\n[^\\n]+\\n"),
        QRegularExpression::MultilineOption);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs)
    {
        const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(standardOutput()));
        if (match.hasMatch())
        {
            m_url = QUrl(match.captured(1));
            return true;
        }
        if (!isRunning())
            return false;
        QThread::msleep(10);
    }
    return false;
}

int StreamHubProcess::waitForExit(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (isRunning())
    {
        if (timer.elapsed() > timeoutMs)
            return -1;
        QThread::msleep(10);
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

int StreamHubProcess::run(const QStringList& arguments, const QMap<QString, QString>& environment)
{
    if (!start(arguments, environment))
        return -1;
    return waitForExit();
}

void StreamHubProcess::terminate() { signal(SIGTERM); }
void StreamHubProcess::interrupt() { signal(SIGINT); }
void StreamHubProcess::kill() { signal(SIGKILL); }

void StreamHubProcess::signal(int number)
{
    // An ended child keeps its pid until it is reaped, so while m_exited is false the number
    // cannot have passed to another process.
    if (m_pid > 0 && !m_exited)
        ::kill(m_pid, number);
}

bool StreamHubProcess::isRunning()
{
    if (m_pid <= 0 || m_exited)
        return false;
    // WNOHANG makes this return 0 at once while the child runs. The status can be collected only
    // once, so m_exited stops later calls from asking again.
    const pid_t result = ::waitpid(m_pid, &m_status, WNOHANG);
    if (result == m_pid)
        m_exited = true;
    return !m_exited;
}

QByteArray StreamHubProcess::standardOutput() const
{
    return readFile(QDir(m_outputDir).filePath(QStringLiteral("stdout")));
}

QByteArray StreamHubProcess::standardError() const
{
    return readFile(QDir(m_outputDir).filePath(QStringLiteral("stderr")));
}

} // namespace test
