/*
 * Runs a small HTTP server with one accept thread and one thread per connection. Each connection
 * thread loops over reading a request, recording it, asking the responder and sending the bytes;
 * the answer itself then decides whether the connection closes, stays for another request, hangs
 * or becomes a stream. The mutex guards the lists of connections, streams and requests, which the
 * test's thread uses too. Blocking waits are cut into short slices that check the stopping flag,
 * and this is what lets stop() join every thread.
 */
#include "stand_in_http_server.h"

#include "common/http/wm_stream_socket.h"
#include "common/http/wm_tls_context.h"

#include <QtCore/QMutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace test {

namespace {

// Reads wake up this often to see whether the server stops.
constexpr int kStopCheckMs = 50;

} // namespace

struct StandInHttpServer::Private
{
    using Socket = std::shared_ptr<WmStreamSocket>;

    struct Connection
    {
        Socket socket;
        std::thread thread;
        // Set as the last act of the connection's thread, so whoever sees it true can join without
        // a real wait.
        std::atomic<bool> done{false};
    };

    Responder responder;
    StreamPredicate isStream;
    std::shared_ptr<WmTlsContext> tls;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    int accepted = 0;
    std::thread acceptThread;
    mutable QMutex mutex;
    // Each closed and joined once it has ended, so that a long test keeps few of them.
    std::list<std::unique_ptr<Connection>> connections;
    std::vector<Socket> streams;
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

    // Some bytes (over TLS, once its handshake is answered), or false at the end.
    bool receive(const Socket& socket, QByteArray* data)
    {
        char buffer[4096];
        while (!stopping)
        {
            // Relies on the receive timeout that serve() sets: a timeout only leads to another
            // look at the stopping flag, while 0 or another error ends the connection. Without the
            // timeout a silent client would block stop().
            const qint64 n = socket->recv(buffer, sizeof(buffer));
            if (n > 0)
            {
                data->append(buffer, int(n));
                return true;
            }
            if (n == 0 || socket->lastError() != ETIMEDOUT)
                return false;
        }
        return false;
    }

    bool readRequest(const Socket& socket, StandInRequest* request)
    {
        QByteArray data;
        int headerEnd = -1;
        while ((headerEnd = data.indexOf("\r\n\r\n")) < 0)
        {
            if (!receive(socket, &data))
                return false;
        }
        // Lines keep their '\r' after this split, hence the trimming below. value() gives an empty
        // array for a missing part, so a malformed request line yields empty fields.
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
            // Lower case is what StandInRequest::header() expects, as its lookup compares names
            // exactly.
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request->headers.emplace(name, value);
            if (name == "content-length")
                contentLength = value.toLongLong();
        }
        // The last read may already have brought part of the body. With 10 bytes here and a
        // Content-Length of 25, the loop waits for 15 more; without that header the length stays 0
        // and nothing more is read.
        request->body = data.mid(headerEnd + 4);
        while (request->body.size() < contentLength)
        {
            if (!receive(socket, &request->body))
                return false;
        }
        return true;
    }

    void serve(const Socket& socket, int connection)
    {
        socket->setRecvTimeout(kStopCheckMs);
        socket->setSendTimeout(10000);
        StandInRequest request;
        while (readRequest(socket, &request))
        {
            request.connection = connection;
            {
                // Recorded before the responder runs, so a client that has its answer finds the
                // request in requests(). The lock is released first, which lets the responder call
                // the server's own locking methods.
                QMutexLocker lock(&mutex);
                requests.append(request);
            }
            const QByteArray answer = responder(request);
            if (answer == closeWithoutAnswer())
                break;
            const bool stream = isStream && isStream(request);
            // An empty answer means "hang" only for an ordinary request; for a stream it just
            // means that nothing is sent before the stream opens.
            if (answer.isEmpty() && !stream)
            {
                while (!stopping)
                    ::usleep(20000); // held open, never answered
            }
            if (!socket->sendAll(answer))
                break;
            if (stream)
            {
                // The socket joins the stream list only after the answer was sent, so
                // writeToStreams() cannot get ahead of the head. A client may therefore see the
                // head shortly before openStreamCount() counts it.
                holdStream(socket);
                break;
            }
            const int headerEnd = answer.indexOf("\r\n\r\n");
            // Looks at the head alone, so a body cannot match. The leading CRLF ties the match to
            // the start of a line, and the header must be spelled with exactly one space after the
            // colon, in any case.
            if (!answer.left(headerEnd).toLower().contains("\r\nconnection: keep-alive"))
                break;
            // readRequest() adds to the header multimap, so a reused object would carry the
            // previous request's headers into the next one.
            request = StandInRequest();
        }
        // Only shut down here; the descriptor is closed after this thread is joined, so
        // dropConnections() cannot hit a number that was reused meanwhile.
        socket->shutdown();
    }

    // Until the client closes the stream (what it sends is dropped) or the server stops.
    void holdStream(const Socket& socket)
    {
        {
            QMutexLocker lock(&mutex);
            streams.push_back(socket);
        }
        QByteArray dropped;
        while (receive(socket, &dropped))
            dropped.clear();
        QMutexLocker lock(&mutex);
        streams.erase(std::remove(streams.begin(), streams.end(), socket), streams.end());
    }

    // The caller holds the mutex. Joining under it cannot deadlock, because a thread that has set
    // done no longer takes the mutex.
    void reapEndedNoLock()
    {
        for (auto it = connections.begin(); it != connections.end();)
        {
            if (!(*it)->done)
            {
                ++it;
                continue;
            }
            (*it)->thread.join();
            (*it)->socket->close();
            it = connections.erase(it);
        }
    }

    void acceptLoop()
    {
        while (waitReadable(listener))
        {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Held until the connection is in the list, so dropConnections() never sees a
            // half-built one. The new thread may start earlier, but its raw pointer stays valid:
            // moving the unique_ptr does not move the object.
            QMutexLocker lock(&mutex);
            reapEndedNoLock();
            auto connection = std::make_unique<Connection>();
            connection->socket = WmStreamSocket::fromDescriptor(fd);
            if (tls)
                connection->socket->startTls(tls);
            Connection* raw = connection.get();
            const int number = ++accepted;
            connection->thread = std::thread([this, raw, number]()
                {
                    serve(raw->socket, number);
                    raw->done = true;
                });
            connections.push_back(std::move(connection));
        }
    }
};

StandInHttpServer::StandInHttpServer(Responder responder, StreamPredicate isStream,
    std::shared_ptr<WmTlsContext> tls):
    d(std::make_unique<Private>())
{
    // The responder, predicate and TLS context are set before the accept thread starts, since the
    // threads read them without the lock.
    d->responder = std::move(responder);
    d->isStream = std::move(isStream);
    d->tls = std::move(tls);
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
        // Leaves the port at 0 and starts no thread: url() is then invalid, and stop() still
        // closes a listener that was opened.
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
    return d->port ? QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(d->tls ? QStringLiteral("https")
        : QStringLiteral("http")).arg(d->port)) : QUrl();
}

QList<StandInRequest> StandInHttpServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

int StandInHttpServer::openStreamCount() const
{
    QMutexLocker lock(&d->mutex);
    return int(d->streams.size());
}

int StandInHttpServer::writeToStreams(const QByteArray& bytes)
{
    QMutexLocker lock(&d->mutex);
    int written = 0;
    // Sending under the lock keeps the list stable: a stream that ends meanwhile waits in
    // holdStream() to remove itself.
    for (const auto& socket: d->streams)
        written += socket->sendAll(bytes) ? 1 : 0;
    return written;
}

void StandInHttpServer::dropConnections()
{
    QMutexLocker lock(&d->mutex);
    for (const auto& connection: d->connections)
    {
        // The shutdown ends the thread's pending read, and serve() returns by itself. Joining is
        // left to the next accept or to stop().
        if (!connection->done)
            connection->socket->shutdown();
    }
}

// May be called again, as the destructor does: no thread is joinable, the list is empty and the
// listener is -1 by then.
void StandInHttpServer::stop()
{
    d->stopping = true;
    // Joined first, so that no connection can be added after the list is taken below.
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    // Moved out under the lock but joined without it, because the connection threads need the
    // mutex to record requests and to leave the stream list.
    std::list<std::unique_ptr<Private::Connection>> connections;
    {
        QMutexLocker lock(&d->mutex);
        connections.swap(d->connections);
    }
    for (const auto& connection: connections)
    {
        connection->thread.join();
        connection->socket->close();
    }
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
    // Must consist of whole lines, each ending in CRLF, as the Content-Length line follows
    // directly.
    result += extraHeaders;
    result += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return result;
}

QByteArray StandInHttpServer::keptResponse(int status, const QByteArray& body, const QByteArray& contentType,
    const QByteArray& extraHeaders)
{
    QByteArray result = response(status, body, contentType, extraHeaders);
    // Yields the very header text that serve() looks for before it reads another request.
    result.replace("\r\nConnection: close\r\n", "\r\nConnection: keep-alive\r\n");
    return result;
}

QByteArray StandInHttpServer::closeWithoutAnswer()
{
    // The literal's size is taken at compile time, so the leading NUL does not cut it short. That
    // NUL also keeps the marker distinct from any answer that starts with a status line.
    return QByteArrayLiteral("\0close-without-answer");
}

} // namespace test
