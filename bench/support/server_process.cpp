#include "server_process.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {

ServerProcess::ServerProcess(const QString& outputDir, const QString& binary, const QString& adminPassword):
    m_dir(outputDir),
    m_binary(binary),
    m_adminPassword(adminPassword)
{
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const QString& dataDir, const QStringList& extraArguments)
{
    const std::string out = QFile::encodeName(m_dir + QStringLiteral("/stdout")).toStdString();
    const std::string err = QFile::encodeName(m_dir + QStringLiteral("/stderr")).toStdString();
    std::vector<std::string> arguments{QFile::encodeName(m_binary).toStdString(), "--data-dir",
        QFile::encodeName(dataDir).toStdString(), "--listen", "127.0.0.1:0"};
    for (const QString& argument: extraArguments)
        arguments.push_back(argument.toStdString());
    std::vector<std::string> variables{"STREAMHUB_ADMIN_PASSWORD=" + m_adminPassword.toStdString()};
    for (char** item = environ; *item; ++item)
    {
        if (std::strncmp(*item, "STREAMHUB_ADMIN_PASSWORD=", 25) != 0)
            variables.emplace_back(*item);
    }
    std::vector<char*> argv;
    for (std::string& item: arguments)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& item: variables)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int result = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
    {
        m_pid = -1;
        return false;
    }
    return waitUntilServing();
}

void ServerProcess::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 3000; ++i)
    {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return;
        }
        QThread::msleep(10);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

QByteArray ServerProcess::status(const char* name) const
{
    QFile file(QStringLiteral("/proc/%1/status").arg(m_pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line: file.readAll().split('\n'))
    {
        if (line.startsWith(QByteArray(name) + ':'))
            return line.mid(int(std::strlen(name)) + 1).simplified();
    }
    return {};
}

QByteArray ServerProcess::readFile(const QString& name) const
{
    QFile file(m_dir + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool ServerProcess::waitUntilServing()
{
    static const QRegularExpression listening(QStringLiteral("^listening on (http://\\S+)$"),
        QRegularExpression::MultilineOption);
    for (int i = 0; i < 3000; ++i)
    {
        const QString output = QString::fromLocal8Bit(readFile(QStringLiteral("/stdout")));
        const QRegularExpressionMatch match = listening.match(output);
        if (match.hasMatch())
        {
            m_baseUrl = match.captured(1);
            return true;
        }
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return false;
        }
        QThread::msleep(10);
    }
    return false;
}

} // namespace bench
