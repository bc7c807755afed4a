/*
 * Stands between two servers on loopback as a TCP relay that can alter the HTTP passing through.
 * Each accepted connection gets a second one to the target port and two threads, one per
 * direction, which cut the bytes into messages so that heads can be edited and a multipart answer
 * replaced or stalled. Settings live under one mutex. The target and the stall flag are read when
 * a connection is accepted, the edits and the replacement stream at each message head, so a new
 * target needs dropConnections() to reach a caller that is already connected.
 */
#include "relaying_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace test {
namespace {

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const QByteArray& data)
{
    qint64 done = 0;
    while (done < data.size())
    {
        const ssize_t sent = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += sent;
    }
    return true;
}

// Where one HTTP message of a direction ends: the head, then so many body bytes, or every
// byte to the end (a stream, or a body of unknown length).
struct Framer
{
    enum class State { head, body, rest, stalled };
    State state = State::head;
    QByteArray buffer;
    // Counts the body bytes still to pass on; in the rest state a negative value means that
    // whatever arrives is read and dropped.
    qint64 bodyLeft = 0;
};

} // namespace

struct RelayingPeer::Private: std::enable_shared_from_this<Private>
{
    int listenFd = -1;
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    // Guards the fields below, which the test's thread and the relay's threads share.
    mutable std::mutex mutex;
    quint16 target = 0;
    HeadEdit headEdit;
    HeadEdit requestEdit;
    QByteArray streamInPlace;
    bool stallStreams = false;
    QList<QByteArray> requestHeads;
    // Descriptors stay listed and open until the destructor, even after their connection ended:
    // closing one earlier would let its number be reused, and dropConnections() would then shut a
    // stranger's socket.
    std::vector<int> sockets;
    std::vector<std::thread> threads;

    void acceptLoop()
    {
        while (!stopping)
        {
            pollfd entry{listenFd, POLLIN, 0};
            // The 50 ms limit lets the loop notice stopping without a connection coming in.
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            const int client = ::accept(listenFd, nullptr, nullptr);
            if (client < 0)
                continue;
            quint16 to = 0;
            bool stall = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                to = target;
                stall = stallStreams;
            }
            // Target 0 means nobody is behind the relay: the caller is accepted and closed at
            // once.
            const int server = to ? connectTo(to, stall) : -1;
            if (server < 0)
            {
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            sockets.push_back(client);
            sockets.push_back(server);
            threads.emplace_back([this, client, server]() { pass(client, server, /*answers*/ false); });
            threads.emplace_back([this, client, server, stall]() { pass(server, client, /*answers*/ true, stall); });
        }
    }

    static int connectTo(quint16 to, bool smallReceiveBuffer)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (smallReceiveBuffer)
        {
            // Set before connect(), so that the small window holds from the start and a stalled
            // sender soon finds its way blocked.
            const int bytes = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(to);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // One direction until either end closes; then both ends are shut, which ends the other.
    void pass(int from, int to, bool answers, bool stall = false)
    {
        Framer framer;
        char chunk[16384];
        for (;;)
        {
            const ssize_t got = ::recv(from, chunk, sizeof(chunk), 0);
            if (got <= 0 || stopping)
                break;
            framer.buffer.append(chunk, int(got));
            if (!forward(&framer, to, answers, stall))
                break;
            if (framer.state == Framer::State::stalled)
            {
                // The source is left unread here, so what it sends backs up, while the opposite
                // direction keeps running in its own thread.
                waitForHangUp(to);
                break;
            }
        }
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    // Reads nothing more until the dialler's end closes (or the relay stops).
    void waitForHangUp(int dialler)
    {
        while (!stopping)
        {
            pollfd entry{dialler, POLLRDHUP, 0};
            if (::poll(&entry, 1, 50) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                return;
        }
    }

    // Consumes the buffer as far as it can; true asks for more bytes, false means a write failed.
    // One read may hold several messages or a part of one: with a head stating length 5 and 3 body
    // bytes, the head and the 3 go out and bodyLeft stays 2, then the next read's first 2 bytes
    // finish the message and the rest is taken as a new head.
    bool forward(Framer* framer, int to, bool answers, bool stall)
    {
        for (;;)
        {
            switch (framer->state)
            {
                case Framer::State::stalled:
                    return true;
                case Framer::State::rest:
                {
                    const QByteArray bytes = std::exchange(framer->buffer, QByteArray());
                    return framer->bodyLeft < 0 || writeAll(to, bytes); // bodyLeft < 0: dropped
                }
                case Framer::State::body:
                {
                    const qint64 take = std::min<qint64>(framer->bodyLeft, framer->buffer.size());
                    if (take > 0 && !writeAll(to, framer->buffer.left(int(take))))
                        return false;
                    framer->buffer.remove(0, int(take));
                    framer->bodyLeft -= take;
                    if (framer->bodyLeft > 0)
                        return true;
                    framer->state = Framer::State::head;
                    break;
                }
                case Framer::State::head:
                {
                    // An unfinished head waits in the buffer, so an edit is given whole heads
                    // only.
                    const int end = framer->buffer.indexOf("\r\n\r\n");
                    if (end < 0)
                        return true;
                    QByteArray head = framer->buffer.left(end + 4);
                    framer->buffer.remove(0, end + 4);
                    if (!startMessage(framer, head, to, answers, stall))
                        return false;
                    break;
                }
            }
        }
    }

    bool startMessage(Framer* framer, QByteArray head, int to, bool answers, bool stall)
    {
        const QByteArray length = headerOf(head, "Content-Length");
        // The length comes from the head as received, before any edit. A missing one converts to
        // 0, which for a request means no body.
        framer->bodyLeft = length.toLongLong();
        framer->state = Framer::State::body;
        if (!answers)
        {
            HeadEdit edit;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Recorded before the edit, so requestHeads() shows what the caller sent and not
                // what the target got.
                requestHeads.append(head);
                edit = requestEdit;
            }
            // The edit runs on a copy outside the lock, on a relay thread, so several connections
            // may call it at once.
            return writeAll(to, edit ? edit(head) : head);
        }
        // In "HTTP/1.1 200 OK" the status code is the three characters from index 9.
        const int status = head.mid(9, 3).toInt();
        HeadEdit edit;
        QByteArray inPlace;
        {
            std::lock_guard<std::mutex> lock(mutex);
            edit = headEdit;
            inPlace = streamInPlace;
        }
        if (edit)
            head = edit(head);
        if (!writeAll(to, head))
            return false;
        const bool stream = status == 200 && headerOf(head, "Content-Type").startsWith("multipart/");
        if (stream && stall)
        {
            framer->state = Framer::State::stalled;
            framer->buffer.clear();
            return true;
        }
        if (stream && !inPlace.isEmpty())
        {
            framer->state = Framer::State::rest;
            framer->bodyLeft = -1;
            // Bytes of the genuine stream that came along with the head must go too, or they would
            // count as part of it.
            framer->buffer.clear();
            return writeAll(to, inPlace);
        }
        // Without a length the body runs until the connection closes, except for 1xx, 204 and 304,
        // which have none and are followed by another head.
        if (stream || (length.isEmpty() && status != 204 && status != 304 && status >= 200))
            framer->state = Framer::State::rest;
        return true;
    }
};

RelayingPeer::RelayingPeer(quint16 targetPort): d(std::make_shared<Private>())
{
    d->target = targetPort;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(d->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(d->listenFd, 64);
    // The port was bound as 0, so the system chose a free one, and getsockname() tells which.
    socklen_t size = sizeof(address);
    ::getsockname(d->listenFd, reinterpret_cast<sockaddr*>(&address), &size);
    d->port = ntohs(address.sin_port);
    d->acceptThread = std::thread([p = d.get()]() { p->acceptLoop(); });
}

// The order matters. Joining the accept thread first ensures that no socket or thread is added
// later; shutting the sockets wakes threads blocked in recv(). They are joined outside the lock
// because they take it themselves in startMessage(), and descriptors are closed once no thread
// uses them.
RelayingPeer::~RelayingPeer()
{
    d->stopping = true;
    d->acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (const int fd: d->sockets)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(d->threads);
    }
    for (std::thread& thread: threads)
        thread.join();
    for (const int fd: d->sockets)
        ::close(fd);
    ::close(d->listenFd);
}

quint16 RelayingPeer::port() const
{
    return d->port;
}

QUrl RelayingPeer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(d->port));
}

void RelayingPeer::setTarget(quint16 port)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->target = port;
}

// Applies to answers, from the next head on, open connections included; an empty function passes
// heads unchanged.
void RelayingPeer::setHeadEdit(HeadEdit edit)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->headEdit = std::move(edit);
}

void RelayingPeer::setRequestEdit(HeadEdit edit)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->requestEdit = std::move(edit);
}

void RelayingPeer::setStreamInPlace(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->streamInPlace = bytes;
}

void RelayingPeer::setStallStreams(bool stall)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->stallStreams = stall;
}

// Only shuts the sockets, which ends both pass() loops of a connection; it doesn't wait for them.
void RelayingPeer::dropConnections()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    for (const int fd: d->sockets)
        ::shutdown(fd, SHUT_RDWR);
}

// Heads of all connections in order of arrival, never cleared, so a size noted earlier marks where
// later ones begin.
QList<QByteArray> RelayingPeer::requestHeads() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requestHeads;
}

QByteArray headerOf(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line: head.split('\n'))
    {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray withoutHeader(const QByteArray& head, const QByteArray& name)
{
    QList<QByteArray> lines;
    for (const QByteArray& raw: head.trimmed().split('\n'))
    {
        const QByteArray line = raw.trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) != 0)
            lines.append(line);
    }
    return lines.join("\r\n") + "\r\n\r\n";
}

// Leaves exactly one such header: the first match is replaced in place, further ones are dropped,
// and without a match it is added at the end.
QByteArray withHeader(const QByteArray& head, const QByteArray& name, const QByteArray& value)
{
    QList<QByteArray> lines;
    bool replaced = false;
    for (const QByteArray& raw: head.trimmed().split('\n'))
    {
        const QByteArray line = raw.trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
        {
            if (!replaced)
                lines.append(name + ": " + value);
            replaced = true;
            continue;
        }
        lines.append(line);
    }
    if (!replaced)
        lines.append(name + ": " + value);
    return lines.join("\r\n") + "\r\n\r\n";
}

} // namespace test
