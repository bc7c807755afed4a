#include "stand_in_http_server.h"

#include <QtCore/QMutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace test {

struct StandInHttpServer::Private
{
    Responder responder;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    mutable QMutex mutex;
    std::vector<std::thread> connectionThreads;
    std::vector<int> connections;
    QList<StandInRequest> requests;

    // Waits for readability, waking up now and then to see whether the server stops.
    bool waitReadable(int fd)
    {
        while (!stopping)
        {
            pollfd item{fd, POLLIN, 0};
            const int result = ::poll(&item, 1, 50);
            if (result > 0)
                return true;
            if (result < 0)
                return false;
        }
        return false;
    }

    bool readRequest(int fd, StandInRequest* request)
    {
        QByteArray data;
        char buffer[4096];
        int headerEnd = -1;
        while ((headerEnd = data.indexOf("\r\n\r\n")) < 0)
        {
            if (!waitReadable(fd))
                return false;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            data.append(buffer, int(n));
        }
        const QList<QByteArray> lines = data.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request->method = requestLine.value(0);
        request->target = requestLine.value(1);
        qint64 contentLength = 0;
        for (int i = 1; i < lines.size(); ++i)
        {
            const int colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request->headers.emplace(name, value);
            if (name == "content-length")
                contentLength = value.toLongLong();
        }
        request->body = data.mid(headerEnd + 4);
        while (request->body.size() < contentLength)
        {
            if (!waitReadable(fd))
                return false;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            request->body.append(buffer, int(n));
        }
        return true;
    }

    void serve(int fd)
    {
        StandInRequest request;
        if (readRequest(fd, &request))
        {
            {
                QMutexLocker lock(&mutex);
                requests.append(request);
            }
            const QByteArray answer = responder(request);
            if (answer.isEmpty())
            {
                while (!stopping)
                    ::usleep(20000); // held open, never answered
            }
            for (qint64 sent = 0; sent < answer.size();)
            {
                const ssize_t n = ::send(fd, answer.constData() + sent, size_t(answer.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    void acceptLoop()
    {
        while (waitReadable(listener))
        {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            QMutexLocker lock(&mutex);
            connections.push_back(fd);
            connectionThreads.emplace_back([this, fd]() { serve(fd); });
        }
    }
};

StandInHttpServer::StandInHttpServer(Responder responder):
    d(std::make_unique<Private>())
{
    d->responder = std::move(responder);
    d->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (d->listener < 0 || ::bind(d->listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(d->listener, 64) != 0
        || ::getsockname(d->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return;
    }
    d->port = ntohs(address.sin_port);
    d->acceptThread = std::thread([this]() { d->acceptLoop(); });
}

StandInHttpServer::~StandInHttpServer()
{
    stop();
}

QUrl StandInHttpServer::url() const
{
    return d->port ? QUrl(QStringLiteral("http://127.0.0.1:%1").arg(d->port)) : QUrl();
}

QList<StandInRequest> StandInHttpServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

void StandInHttpServer::stop()
{
    d->stopping = true;
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    std::vector<std::thread> threads;
    std::vector<int> connections;
    {
        QMutexLocker lock(&d->mutex);
        threads.swap(d->connectionThreads);
        connections.swap(d->connections);
    }
    for (std::thread& thread: threads)
        thread.join();
    for (int fd: connections)
        ::close(fd);
    if (d->listener >= 0)
        ::close(d->listener);
    d->listener = -1;
}

QByteArray StandInHttpServer::response(int status, const QByteArray& body, const QByteArray& contentType,
    const QByteArray& extraHeaders)
{
    QByteArray result = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    if (!contentType.isEmpty())
        result += "Content-Type: " + contentType + "\r\n";
    result += extraHeaders;
    result += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return result;
}

} // namespace test
