/*
 * Drives one TCP descriptor in two ways: blocking calls that try a non-blocking system call and
 * poll() when it would wait, and asynchronous calls that run through Asio on the socket's strand.
 * Reads and sends turn to the TLS functions of Private first when a session is active.
 * Asynchronous steps hold Private weakly and deliver through runGuarded() with the generation
 * taken at the call. The fd member tells whether the socket is open (-1 when closed), while the
 * Asio object that owns the descriptor is closed on the strand.
 */
#include "wm_stream_socket.h"

#include "detail/stream_socket_p.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace wm_socket_detail;

namespace {

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    // The flags already set are kept. A failed F_GETFL returns -1, which must not be written back
    // as flags.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A family other than IPv4 and IPv6 gives an empty address and leaves the port at its default.
WmSocketAddress addressOf(const sockaddr_storage& storage)
{
    WmSocketAddress result;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET)
    {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        result.port = ntohs(in->sin_port);
    }
    else if (storage.ss_family == AF_INET6)
    {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        result.port = ntohs(in6->sin6_port);
    }
    result.address = QString::fromLatin1(text);
    return result;
}

} // namespace

namespace wm_socket_detail {

int errorOf(const boost::system::error_code& error)
{
    if (!error)
        return 0;
    if (error == asio::error::operation_aborted)
        return ECANCELED;
    // Only system-category values are errno numbers. Asio's end-of-file, for example, has the
    // value 2 in its own category and would otherwise read as ENOENT.
    if (error.category() == boost::system::system_category())
        return error.value();
    return EIO;
}

// Turns a fixed deadline into the argument of poll(). With a timeout of 5000 ms, 1200 ms after the
// start it gives 3800, and 300 ms past the deadline it gives 0. The clamp matters: a negative
// value would make poll() wait for ever, which is meant only for a timeout of 0 or less.
int pollTimeout(int timeoutMs, Clock::time_point deadline)
{
    if (timeoutMs <= 0)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Returns 1 when the caller should try its operation again, 0 when the time is up and -1 on an
// error left in errno. An error or hang-up on the descriptor also counts as 1, and the next system
// call reports it.
int pollFor(int fd, short events, int timeoutMs, Clock::time_point deadline)
{
    pollfd item{fd, events, 0};
    const int ready = ::poll(&item, 1, pollTimeout(timeoutMs, deadline));
    if (ready < 0 && errno == EINTR)
        return 1;   // the caller tries again and looks anew
    return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
}

} // namespace wm_socket_detail

QString wmSystemErrorText(int error)
{
    // The TLS codes are not errno values, so they are matched before the system is asked for a
    // text.
    switch (error)
    {
        case WmTlsError::notTls: return QStringLiteral("the peer speaks plain text, not TLS");
        case WmTlsError::handshakeFailed: return QStringLiteral("TLS handshake failed");
        case WmTlsError::certificateRejected: return QStringLiteral("the peer's certificate was not accepted");
        default: break;
    }
    char buffer[256] = {};
    // This strerror_r may return a static string and leave the buffer empty, so its return value
    // is used, not the buffer.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof(buffer)));
}

bool wmIsTlsError(int error)
{
    return error == WmTlsError::notTls || error == WmTlsError::handshakeFailed
        || error == WmTlsError::certificateRejected;
}

void WmStreamSocket::Private::adopt(int descriptor)
{
    // The blocking calls rely on this too: they expect EAGAIN and then wait in poll(), where their
    // timeout applies. On a blocking descriptor recv() itself would wait without limit.
    setNonBlocking(descriptor);
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    WmSocketAddress local;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) == 0)
        local = addressOf(storage);
    // The call above has overwritten the length with the size of the local address, so it is set
    // back to the full room.
    length = sizeof(storage);
    WmSocketAddress remote;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) == 0)
        remote = addressOf(storage);
    {
        // Kept after close, so that late log lines can still name the peer.
        std::lock_guard<std::mutex> lock(addressMutex);
        localAddress = local;
        remoteAddress = remote;
    }
    // Set last, so that a thread that sees the socket open also finds its addresses filled in.
    fd = descriptor;
}

// Sockets given the same strand have their handlers serialised with one another; without one, the
// socket gets a strand of its own.
WmStreamSocket::WmStreamSocket(std::shared_ptr<WmIoStrand> strand):
    d(std::make_shared<Private>(strand ? std::move(strand) : WmIoStrand::create()))
{
}

std::shared_ptr<WmStreamSocket> WmStreamSocket::create(std::shared_ptr<WmIoStrand> strand)
{
    return std::shared_ptr<WmStreamSocket>(new WmStreamSocket(std::move(strand)));
}

// Takes over the descriptor, also on failure, when it is closed here. The result is never null: a
// failed one is not open and carries the reason in lastError().
std::shared_ptr<WmStreamSocket> WmStreamSocket::fromDescriptor(int fd, std::shared_ptr<WmIoStrand> strand)
{
    auto socket = create(std::move(strand));
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    boost::system::error_code error;
    // Asio needs the protocol along with the descriptor, hence the getsockname() before it. If
    // that failed, the zeroed family counts as IPv4.
    socket->d->socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
    if (error)
    {
        ::close(fd);
        socket->d->lastError = errorOf(error);
        return socket;
    }
    socket->d->adopt(fd);
    return socket;
}

// Does not wait for the strand: the task queued by close() holds Private, which therefore outlives
// this object until the descriptor is closed.
WmStreamSocket::~WmStreamSocket()
{
    d->cancel();
    close();
}

std::shared_ptr<WmIoStrand> WmStreamSocket::strand() const { return d->strand; }

// A null strand is ignored. Completions already bound stay on the strand they were bound to, so
// this is for a socket with no operation pending.
void WmStreamSocket::rebindStrand(std::shared_ptr<WmIoStrand> strand)
{
    if (strand)
        d->strand = std::move(strand);
}

// For the plain blocking calls, 0 or less means no limit. They read the value once at their start,
// so a change does not affect a call in progress.
void WmStreamSocket::setRecvTimeout(int ms) { d->recvTimeoutMs = ms; }
int WmStreamSocket::recvTimeout() const { return d->recvTimeoutMs; }
void WmStreamSocket::setSendTimeout(int ms) { d->sendTimeoutMs = ms; }
int WmStreamSocket::sendTimeout() const { return d->sendTimeoutMs; }

bool WmStreamSocket::setNoDelay(bool value)
{
    const int fd = d->fd;
    const int flag = value ? 1 : 0;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag)) != 0)
    {
        d->lastError = fd < 0 ? EBADF : errno;
        return false;
    }
    return true;
}

bool WmStreamSocket::connect(const QString& host, quint16 port, int timeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray hostName = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(hostName.constData(), service.constData(), &hints, &found) != 0 || !found)
    {
        d->lastError = EHOSTUNREACH;
        return false;
    }
    // The name lookup is over by now and does not count. All candidates share this deadline: with
    // 3000 ms, a first address that fails after 2000 ms leaves 1000 ms for the rest.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int error = ECONNREFUSED;
    for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next)
    {
        // Each candidate gets a fresh socket, as the family may differ and a failed one is not
        // reused. When all fail, the error of the last one tried is reported.
        const int fd = ::socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
        {
            error = errno;
            continue;
        }
        int result = ::connect(fd, candidate->ai_addr, candidate->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS)
        {
            pollfd item{fd, POLLOUT, 0};
            result = ::poll(&item, 1, pollTimeout(timeoutMs, deadline));
            if (result == 0)
            {
                // poll() sets no errno when the time is up; it is set here because the common
                // failure branch below reads it.
                errno = ETIMEDOUT;
                result = -1;
            }
            else if (result > 0)
            {
                // Writable means only that the attempt has ended. SO_ERROR says how, with 0 for
                // connected.
                int soError = 0;
                socklen_t length = sizeof(soError);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
                errno = soError;
                result = soError == 0 ? 0 : -1;
            }
        }
        if (result != 0)
        {
            // Saved before close(), which may change errno.
            error = errno;
            ::close(fd);
            continue;
        }
        // Copied out first, since the candidate lies in the list that is freed next.
        const int family = candidate->ai_family;
        ::freeaddrinfo(found);
        boost::system::error_code assignError;
        d->socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, assignError);
        if (assignError)
        {
            ::close(fd);
            d->lastError = errorOf(assignError);
            return false;
        }
        d->adopt(fd);
        return true;
    }
    ::freeaddrinfo(found);
    d->lastError = error;
    return false;
}

// Returns the bytes read, 0 when the peer has closed its side, or -1 with lastError set. It does
// not wait for the buffer to fill.
qint64 WmStreamSocket::recv(char* buffer, qint64 size)
{
    const int fd = d->fd;
    if (fd < 0)
    {
        d->lastError = EBADF;
        return -1;
    }
    if (Private::TlsSession* tls = d->activeTls())
        return d->tlsRecv(*tls, buffer, size);
    const int timeoutMs = d->recvTimeoutMs;
    // One deadline for the whole call, so interrupted or fruitless wake-ups do not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const ssize_t bytes = ::recv(fd, buffer, size_t(size), 0);
        if (bytes >= 0)
            return bytes;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            d->lastError = errno;
            return -1;
        }
        pollfd item{fd, POLLIN, 0};
        const int ready = ::poll(&item, 1, pollTimeout(timeoutMs, deadline));
        if (ready == 0)
        {
            d->lastError = ETIMEDOUT;
            return -1;
        }
        if (ready < 0 && errno != EINTR)
        {
            d->lastError = errno;
            return -1;
        }
    }
}

// Returns true once the system has taken every byte, at once for a size of 0. After a false return
// part of the data may have gone out, and how much is not reported.
bool WmStreamSocket::sendAll(const char* data, qint64 size)
{
    const int fd = d->fd;
    if (fd < 0)
    {
        d->lastError = EBADF;
        return false;
    }
    if (Private::TlsSession* tls = d->activeTls())
        return d->tlsSendAll(*tls, data, size);
    const int timeoutMs = d->sendTimeoutMs;
    // With a timeout of 5000 ms a transfer may last a minute, as long as no single wait for room
    // takes 5000 ms.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0)
    {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; with it the call fails with EPIPE.
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent > 0)
        {
            data += sent;
            size -= sent;
            // The timeout bounds a stall, not the whole transfer.
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            d->lastError = errno;
            return false;
        }
        pollfd item{fd, POLLOUT, 0};
        const int ready = ::poll(&item, 1, pollTimeout(timeoutMs, deadline));
        if (ready == 0)
        {
            d->lastError = ETIMEDOUT;
            return false;
        }
        if (ready < 0 && errno != EINTR)
        {
            d->lastError = errno;
            return false;
        }
    }
    return true;
}

// Sends what fits now and does not wait for room. If 60000 of 100000 bytes are taken before the
// buffer is full, it returns 60000 and the caller goes on from there. 0 means no room at present,
// not a closed connection; an error gives -1 even after some bytes were sent.
qint64 WmStreamSocket::sendSome(const char* data, qint64 size)
{
    const int fd = d->fd;
    if (fd < 0)
    {
        d->lastError = EBADF;
        return -1;
    }
    if (Private::TlsSession* tls = d->activeTls())
        return d->tlsSendSome(*tls, data, size);
    qint64 total = 0;
    while (total < size)
    {
        const ssize_t sent = ::send(fd, data + total, size_t(size - total), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
        {
            total += sent;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            d->lastError = errno;
            return -1;
        }
        break;
    }
    return total;
}

void WmStreamSocket::connectAsync(const QString& host, quint16 port, ConnectHandler handler)
{
    // Taken at the call and not when the strand gets to it, so runGuarded() is told the state the
    // caller started from.
    const quint64 generation = d->generation;
    std::weak_ptr<Private> weak = d;
    asio::dispatch(d->asioStrand(),
        [weak, generation, host, port, handler = std::move(handler)]() mutable
        {
            // When the socket is gone, the handler is destroyed without being called. The same
            // holds for the later steps and for plain reads and sends.
            const auto d = weak.lock();
            if (!d)
                return;
            // Captured by its own completion below, because destroying a resolver cancels its
            // lookup.
            auto resolver = std::make_shared<tcp::resolver>(wm_net_detail::ioContextOf(d->asioStrand()));
            resolver->async_resolve(host.toStdString(), std::to_string(port), asio::bind_executor(d->asioStrand(),
                [weak, generation, resolver, handler = std::move(handler)](
                    const boost::system::error_code& error, tcp::resolver::results_type results) mutable
                {
                    const auto d = weak.lock();
                    if (!d)
                        return;
                    if (error)
                    {
                        // As in connect(), every lookup failure is reported as EHOSTUNREACH;
                        // resolver codes are not errno values.
                        d->runGuarded(generation, [&]() { handler(EHOSTUNREACH); });
                        return;
                    }
                    asio::async_connect(d->socket, results, asio::bind_executor(d->asioStrand(),
                        [weak, generation, handler = std::move(handler)](
                            const boost::system::error_code& error, const tcp::endpoint&)
                        {
                            const auto d = weak.lock();
                            if (!d)
                                return;
                            // Done before the handler is called, so that it finds the socket open
                            // with its addresses known.
                            if (!error)
                                d->adopt(d->socket.native_handle());
                            const int code = errorOf(error);
                            // A cancelled operation's error is kept by nobody.
                            d->runGuarded(generation,
                                [&]()
                                {
                                    if (code)
                                        d->lastError = code;
                                    handler(code);
                                });
                        }));
                }));
        });
}

// The caller's buffer must stay alive while the read is pending. Data arrives in a separate chunk
// and is appended only inside runGuarded(), just before the handler.
void WmStreamSocket::readSomeAsync(QByteArray* buffer, IoHandler handler)
{
    if (d->activeTls())
    {
        Private::tlsReadAsync(d, buffer, std::move(handler));
        return;
    }
    const quint64 generation = d->generation;
    std::weak_ptr<Private> weak = d;
    // Worked out at the call, while the caller still has the buffer to itself. A capacity of 8192
    // holding 5000 bytes gives 3192, or kMinReadRoom if that is larger.
    const int room = std::max(kMinReadRoom, int(buffer->capacity() - buffer->size()));
    asio::dispatch(d->asioStrand(),
        [weak, generation, buffer, room, handler = std::move(handler)]() mutable
        {
            const auto d = weak.lock();
            if (!d)
                return;
            auto chunk = d->takeReadChunk(room);
            d->socket.async_read_some(asio::buffer(chunk->data(), size_t(room)), asio::bind_executor(d->asioStrand(),
                [weak, generation, buffer, chunk, handler = std::move(handler)](
                    const boost::system::error_code& error, std::size_t bytes) mutable
                {
                    const auto d = weak.lock();
                    if (!d)
                        return;
                    const bool closed = error == asio::error::eof;
                    // The peer's close is no error: the handler gets code 0 with 0 bytes, matching
                    // the 0 returned by recv().
                    const int code = closed ? 0 : errorOf(error);
                    d->runGuarded(generation,
                        [&]()
                        {
                            if (code)
                                d->lastError = code;
                            if (!code && bytes > 0)
                                buffer->append(chunk->data(), int(bytes));
                            chunk.reset();  // free for a read the handler starts
                            handler(code, code ? 0 : qint64(bytes));
                        });
                }));
        });
}

void WmStreamSocket::sendAsync(const QByteArray& data, IoHandler handler)
{
    if (d->activeTls())
    {
        Private::tlsSendAsync(d, data, std::move(handler));
        return;
    }
    const quint64 generation = d->generation;
    std::weak_ptr<Private> weak = d;
    asio::dispatch(d->asioStrand(),
        [weak, generation, data, handler = std::move(handler)]() mutable
        {
            const auto d = weak.lock();
            if (!d)
                return;
            // Asio's buffer only points at the bytes. The completion shares the payload, which
            // keeps them in place until the write ends.
            auto payload = std::make_shared<QByteArray>(std::move(data));
            // Completes when all bytes are written or an error occurs, with the count written so
            // far. It may take several writes, so a second send must wait for this handler or
            // their bytes could mix.
            asio::async_write(d->socket, asio::buffer(payload->constData(), size_t(payload->size())),
                asio::bind_executor(d->asioStrand(),
                    [weak, generation, payload, handler = std::move(handler)](
                        const boost::system::error_code& error, std::size_t bytes)
                    {
                        const auto d = weak.lock();
                        if (!d)
                            return;
                        const int code = errorOf(error);
                        d->runGuarded(generation,
                            [&]()
                            {
                                if (code)
                                    d->lastError = code;
                                handler(code, qint64(bytes));
                            });
                    }));
        });
}

void WmStreamSocket::cancelAsyncIO()
{
    // Takes effect at once on the calling thread. The Asio object is touched only by the task
    // queued below, since it may not be used from two threads at a time.
    d->cancel();
    asio::dispatch(d->asioStrand(),
        [d = d]()
        {
            boost::system::error_code ignored;
            d->socket.cancel(ignored);
        });
}

// Ends both directions but keeps the descriptor, so isOpen() stays true. A thread waiting in
// poll() on it wakes up.
void WmStreamSocket::shutdown()
{
    const int fd = d->fd;
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void WmStreamSocket::shutdownSend()
{
    const int fd = d->fd;
    if (fd < 0)
        return;
    // The TLS closing message must go before the sending side is shut, as nothing can be sent
    // afterwards. Receiving stays possible.
    if (Private::TlsSession* tls = d->activeTls())
        tls->sendCloseNotify();
    ::shutdown(fd, SHUT_WR);
}

void WmStreamSocket::close()
{
    // The exchange lets one caller see the descriptor, so repeated or concurrent calls shut it
    // down once. The shutdown wakes threads blocked on it without waiting for the strand's turn.
    const int fd = d->fd.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    std::shared_ptr<void> held;
    {
        std::lock_guard<std::mutex> lock(d->heldMutex);
        std::swap(held, d->held);
    }
    // The Asio object belongs to the strand; it closes the descriptor there, and what
    // was held until then goes after it.
    asio::dispatch(d->asioStrand(),
        [d = d, held = std::move(held)]() mutable
        {
            boost::system::error_code ignored;
            d->socket.close(ignored);
            held.reset();
        });
}

void WmStreamSocket::holdUntilClosed(std::shared_ptr<void> object)
{
    {
        std::lock_guard<std::mutex> lock(d->heldMutex);
        // close() clears the descriptor before it takes what is held: seen open here,
        // the object is still taken by that close.
        if (d->fd >= 0)
        {
            // Only one object is held: a later call replaces the one before.
            d->held = std::move(object);
            return;
        }
    }
    // Already closed: the object is let go here, outside the lock, so that its destructor does not
    // run under heldMutex.
    object.reset();
}

bool WmStreamSocket::isOpen() const { return d->fd >= 0; }

bool WmStreamSocket::isIdleUsable() const
{
    const int fd = d->fd;
    if (fd < 0)
        return false;
    if (Private::TlsSession* tls = d->activeTls())
        return d->tlsIdleUsable(*tls);
    pollfd item{fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&item, 1, 0);
    // An idle connection should have nothing to report. Unread data, the peer's close, an error or
    // a failed poll() each make it unusable; the zero timeout keeps the check from waiting.
    return ready == 0;
}

// The kernel gives microseconds and the division rounds down, so 1500 becomes 1 and 400 becomes 0.
// On false, *rttMs is left unchanged.
bool WmStreamSocket::roundTripTimeMs(quint32* rttMs) const
{
    const int fd = d->fd;
    if (fd < 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    *rttMs = quint32(info.tcpi_rtt / 1000);
    return true;
}
int WmStreamSocket::lastError() const { return d->lastError; }

QString WmStreamSocket::lastErrorText() const
{
    const int error = d->lastError;
    {
        std::lock_guard<std::mutex> lock(d->errorTextMutex);
        // The detailed text counts only while its code is still the last error; after a newer,
        // different error the general text is used instead.
        if (d->errorTextCode == error && !d->errorText.isEmpty())
            return d->errorText;
    }
    return wmSystemErrorText(error);
}

// Returns a copy taken under the lock, since adopt() may be writing the address on another thread.
WmSocketAddress WmStreamSocket::localAddress() const
{
    std::lock_guard<std::mutex> lock(d->addressMutex);
    return d->localAddress;
}

WmSocketAddress WmStreamSocket::remoteAddress() const
{
    std::lock_guard<std::mutex> lock(d->addressMutex);
    return d->remoteAddress;
}
