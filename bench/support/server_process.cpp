#include "server_process.h"

#include "child_process.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <string>
#include <vector>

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
    std::vector<std::string> environment = environmentWithout("STREAMHUB_ADMIN_PASSWORD");
    environment.push_back("STREAMHUB_ADMIN_PASSWORD=" + m_adminPassword.toStdString());
    m_pid = spawnChild(std::move(arguments), std::move(environment), out, err);
    if (m_pid < 0)
        return false;
    return waitUntilServing();
}

void ServerProcess::stop()
{
    stopChild(&m_pid);
}

QByteArray ServerProcess::status(const char* name) const
{
    return processStatus(m_pid, name);
}

QByteArray ServerProcess::readFile(const QString& name) const
{
    QFile file(m_dir + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool ServerProcess::waitUntilServing()
{
    static const QRegularExpression listening(QStringLiteral("^listening on (https?://\\S+)$"),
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
        if (childEnded(&m_pid))
            return false;
        QThread::msleep(10);
    }
    return false;
}

} // namespace bench
