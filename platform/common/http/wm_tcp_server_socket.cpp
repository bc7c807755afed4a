/*
 * Accepts TCP connections on a non-blocking listening socket paired with an eventfd that
 * interrupts the wait. bind() must succeed before accept() can deliver anything; until then
 * accept() returns null with EBADF. accept() first tries to take a queued connection and sleeps in
 * poll() on both descriptors only when none is there. wake() sets a flag and makes the eventfd
 * readable, so sleeping threads come back round the loop and see the flag.
 */
#include "wm_tcp_server_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

struct WmTcpServerSocket::Private
{
    int fd = -1;
    // Nothing reads this eventfd, so after one write it stays readable and a single wake() reaches
    // every thread in poll().
    int wakeFd = -1;
    std::atomic<int> lastError{0};
    std::atomic<bool> woken{false};
    WmSocketAddress local;
};

WmTcpServerSocket::WmTcpServerSocket(): d(new Private)
{
    d->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WmTcpServerSocket::~WmTcpServerSocket()
{
    close();
    if (d->wakeFd >= 0)
        ::close(d->wakeFd);
}

bool WmTcpServerSocket::bind(const QString& host, quint16 port, int backlog)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    const QByteArray address = host.isEmpty() ? QByteArray("0.0.0.0") : host.toLatin1();
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.constData(), &in->sin_addr) == 1)
    {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    else if (::inet_pton(AF_INET6, address.constData(), &in6->sin6_addr) == 1)
    {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    }
    else
    {
        d->lastError = EINVAL;
        return false;
    }

    // Non-blocking because several threads may see the same connection in poll(): one takes it,
    // the others get EAGAIN and wait again instead of blocking where wake() cannot reach them.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        d->lastError = errno;
        return false;
    }
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, backlog) != 0)
    {
        // Saved before ::close(), which may overwrite errno.
        d->lastError = errno;
        ::close(fd);
        return false;
    }
    // Asked of the kernel because with port 0 the real port is known only after binding.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    char text[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET6)
    {
        const auto* b6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &b6->sin6_addr, text, sizeof(text));
        d->local.port = ntohs(b6->sin6_port);
    }
    else
    {
        const auto* b4 = reinterpret_cast<const sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &b4->sin_addr, text, sizeof(text));
        d->local.port = ntohs(b4->sin_port);
    }
    d->local.address = QString::fromLatin1(text);
    d->fd = fd;
    return true;
}

WmSocketAddress WmTcpServerSocket::localAddress() const { return d->local; }

std::shared_ptr<WmStreamSocket> WmTcpServerSocket::accept()
{
    for (;;)
    {
        if (d->fd < 0)
        {
            d->lastError = EBADF;
            return nullptr;
        }
        // A wake stays set: it ends every accept under way and to come.
        if (d->woken)
        {
            d->lastError = EINTR;
            return nullptr;
        }
        // Taken at once while connections wait: the wait below only when none does.
        const int client = ::accept4(d->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0)
            return WmStreamSocket::fromDescriptor(client);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            // No timeout. Which descriptor became ready is not examined, since the next round
            // checks both the flag and the queue.
            pollfd items[2] = {{d->fd, POLLIN, 0}, {d->wakeFd, POLLIN, 0}};
            if (::poll(items, 2, -1) < 0 && errno != EINTR)
            {
                d->lastError = errno;
                return nullptr;
            }
            continue;
        }
        // A connection that went away before it was taken, or a transient shortage:
        // keep listening.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EMFILE || errno == ENFILE
            || errno == ENOBUFS || errno == ENOMEM)
        {
            // Out of descriptors, the connection stays queued and the retry would fail at once; 10
            // ms of sleep keeps the loop from spinning.
            if (errno == EMFILE || errno == ENFILE)
                ::usleep(10000);
            continue;
        }
        d->lastError = errno;
        return nullptr;
    }
}

void WmTcpServerSocket::wake()
{
    // Set before the write, so a thread roused by the eventfd finds the flag already true.
    d->woken = true;
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(d->wakeFd, &one, sizeof(one));
}

void WmTcpServerSocket::close()
{
    if (d->fd >= 0)
    {
        ::close(d->fd);
        // Makes a second close(), such as the destructor's, do nothing.
        d->fd = -1;
    }
}

int WmTcpServerSocket::lastError() const { return d->lastError; }
