#include "etcd_process.h"

#include "child_process.h"

#include "common/http/wm_http_client.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

int freeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

EtcdProcess::EtcdProcess(const QString& outputDir, const QString& binary):
    m_dir(outputDir),
    m_binary(binary)
{
}

EtcdProcess::~EtcdProcess()
{
    stop();
}

QString EtcdProcess::findBinary()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("etcd"));
    if (!onPath.isEmpty())
        return onPath;
    const QString debian = QStringLiteral("/usr/bin/etcd");
    return QFileInfo(debian).isExecutable() ? debian : QString();
}

bool EtcdProcess::start(const QString& dataDir)
{
    const int clientPort = freeLocalPort();
    const int peerPort = freeLocalPort();
    if (clientPort == 0 || peerPort == 0 || clientPort == peerPort)
        return false;
    m_baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(clientPort);
    const std::string client = m_baseUrl.toStdString();
    const std::string peer = QStringLiteral("http://127.0.0.1:%1").arg(peerPort).toStdString();
    const std::string err = QFile::encodeName(m_dir + QStringLiteral("/etcd.stderr")).toStdString();
    std::vector<std::string> arguments{QFile::encodeName(m_binary).toStdString(), "--name", "bench",
        "--data-dir", QFile::encodeName(dataDir).toStdString(),
        "--listen-client-urls", client, "--advertise-client-urls", client,
        "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
        "--initial-cluster", "bench=" + peer, "--log-level", "error"};
    m_pid = spawnChild(std::move(arguments), environmentWithout(nullptr), "/dev/null", err);
    if (m_pid < 0)
        return false;
    return waitUntilServing();
}

void EtcdProcess::stop()
{
    stopChild(&m_pid);
}

QByteArray EtcdProcess::standardError() const
{
    QFile file(m_dir + QStringLiteral("/etcd.stderr"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray EtcdProcess::status(const char* name) const
{
    return processStatus(m_pid, name);
}

bool EtcdProcess::waitUntilServing()
{
    for (int i = 0; i < 1500; ++i)
    {
        WmHttpClient client;
        if (client.doGet(QUrl(m_baseUrl + QStringLiteral("/version"))) && client.statusCode() == 200)
            return true;
        if (childEnded(&m_pid))
            return false;
        QThread::msleep(20);
    }
    return false;
}

} // namespace bench
