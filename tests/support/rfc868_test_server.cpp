/*
 * Accepts loopback connections one at a time on a background thread and sends each client a 32-bit
 * count of seconds, or nothing in failing mode. The constructors fix the mode in const members
 * before the thread starts, so it reads them without a lock; the stop flag and the connection
 * counter change later and are atomic.
 */
#include "rfc868_test_server.h"

#include <QtCore/QDateTime>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

Rfc868TestServer::Rfc868TestServer(quint32 secondsSince1900, bool fail): m_seconds(secondsSince1900), m_fail(fail)
{
    listenAndServe();
}

Rfc868TestServer::Rfc868TestServer(std::chrono::milliseconds ahead): m_runs(true), m_ahead(ahead)
{
    listenAndServe();
}

void Rfc868TestServer::listenAndServe()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_fd, 8) != 0)
        return;
    // The bind asked for port 0, so the port the system picked must be read back before address()
    // can name it.
    socklen_t length = sizeof(address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

Rfc868TestServer::~Rfc868TestServer()
{
    // Shutting the listener down makes a blocked accept() fail, so serve() returns and the join
    // can end.
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_fd);
}

QString Rfc868TestServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

quint32 Rfc868TestServer::secondsSince1900(qint64 msecsSinceEpoch)
{
    // Part seconds are dropped: 1500 ms gives 1 + 2208988800 = 2208988801.
    return quint32(msecsSinceEpoch / 1000 + 2208988800LL);
}

void Rfc868TestServer::serve()
{
    while (!m_stop)
    {
        const int client = ::accept(m_fd, nullptr, nullptr);
        // A signal (a server process of the test ending) or a client that gave up must not
        // end the serving: every later request would wait for its timeout.
        if (client < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (client < 0)
            return;
        ++m_connections;
        if (!m_fail)
        {
            const quint32 value = htonl(m_runs
                ? secondsSince1900(QDateTime::currentMSecsSinceEpoch() + qint64(m_ahead.count())) : m_seconds);
            (void) ::send(client, &value, sizeof(value), MSG_NOSIGNAL);
        }
        ::close(client);
    }
}

} // namespace test
