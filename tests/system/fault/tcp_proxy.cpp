/*
 * Forwards TCP connections on one thread that runs an io_context, and can cut or stall them on
 * command. Each accepted connection becomes a session of two sockets and two independent
 * directions; a direction alternates between one read and the write of what it read, so it holds
 * at most one buffer of bytes. Sessions and the mode belong to that thread: calls that change the
 * mode post their work to it and wait, while values read elsewhere are atomic or fixed before the
 * thread starts. A stalled direction parks itself and goes on when the mode returns to open.
 */
#include "tcp_proxy.h"

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace test::fault {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Session;
using SessionPtr = std::shared_ptr<Session>;

// One way of a forwarded connection: what was read and waits to be written, and whether it
// waits for the link to heal.
struct Direction
{
    tcp::socket* from = nullptr;
    tcp::socket* to = nullptr;
    std::array<char, 16384> buffer{};
    // Bytes at the start of the buffer still to be written. It returns to 0 only after the whole
    // write, and only then does the next read reuse the buffer.
    std::size_t pending = 0;
    bool ended = false;  // the sender closed its end; passed on once the pending bytes went
    bool parked = false; // stalled by a black hole
    bool done = false;
};

} // namespace

struct TcpProxy::Private
{
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::set<SessionPtr> sessions; // the proxy's thread only
    Mode mode = Mode::open;        // the proxy's thread only
    // A copy of the mode for mode(), which reads it without going through the proxy's thread.
    std::atomic<Mode> publishedMode{Mode::open};
    std::atomic<quint16> target{0};
    std::atomic<int> accepted{0};
    quint16 port = 0;
    std::thread thread;

    void accept();
    void connect(const SessionPtr& session);
    void read(const SessionPtr& session, Direction& way);
    void deliver(const SessionPtr& session, Direction& way);
    void close(const SessionPtr& session, bool reset);
    void setMode(Mode value);
    // Runs the function on the proxy's thread and waits for it.
    void runAndWait(std::function<void()> function);
};

namespace {

// The directions point at the session's own sockets, so a session must stay where it was made and
// is shared by pointer. Each pending operation holds that pointer, which keeps the sockets and
// buffers alive after the session has left the set.
struct Session
{
    explicit Session(tcp::socket accepted): client(std::move(accepted)), server(client.get_executor())
    {
        up.from = &client;
        up.to = &server;
        down.from = &server;
        down.to = &client;
    }

    tcp::socket client;
    tcp::socket server;
    Direction up;   // client to server
    Direction down; // server to client
    // Set when the connect starts and never cleared, so a second heal wakes parked directions
    // instead of connecting again.
    bool connecting = false;
    bool closed = false;
};

// Closes at once; a reset (no lingering) makes the far end see the link cut, not an
// orderly end.
void closeSocket(tcp::socket& socket, bool reset)
{
    boost::system::error_code ignored;
    if (reset && socket.is_open())
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

} // namespace

void TcpProxy::Private::accept()
{
    acceptor.async_accept(
        [this](const boost::system::error_code& error, tcp::socket socket)
        {
            // Closing the acceptor ends the loop here; after another error the next accept is
            // still started.
            if (error == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!error)
            {
                // Counted before the mode is looked at, so connections refused during a partition
                // count too.
                ++accepted;
                if (mode == Mode::partitioned || target == 0)
                {
                    closeSocket(socket, /*reset*/ true);
                }
                else
                {
                    auto session = std::make_shared<Session>(std::move(socket));
                    sessions.insert(session);
                    // In a black hole the connection waits, unconnected, for the heal.
                    if (mode == Mode::open)
                        connect(session);
                }
            }
            accept();
        });
}

void TcpProxy::Private::connect(const SessionPtr& session)
{
    session->connecting = true;
    // The target is read now, not at the accept: a connection accepted in a black hole with target
    // 5001 and healed after setTarget(5002) goes to 5002.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), target);
    session->server.async_connect(endpoint,
        [this, session](const boost::system::error_code& error)
        {
            // Closing a socket does not remove the handlers of its pending operations; they still
            // run, and this flag stops them. The read and write handlers check it for the same
            // reason.
            if (session->closed)
                return;
            if (error)
            {
                close(session, /*reset*/ true);
                return;
            }
            read(session, session->up);
            read(session, session->down);
        });
}

void TcpProxy::Private::read(const SessionPtr& session, Direction& way)
{
    if (session->closed)
        return;
    if (mode == Mode::blackholed)
    {
        way.parked = true;
        return;
    }
    way.from->async_read_some(asio::buffer(way.buffer),
        [this, session, &way](const boost::system::error_code& error, std::size_t size)
        {
            if (session->closed)
                return;
            // An end of file ends this direction only, and the other may still carry bytes. Any
            // other error cuts the whole session.
            if (error && error != asio::error::eof)
            {
                close(session, /*reset*/ true);
                return;
            }
            way.pending = size;
            way.ended = error == asio::error::eof;
            deliver(session, way);
        });
}

void TcpProxy::Private::deliver(const SessionPtr& session, Direction& way)
{
    if (session->closed)
        return;
    // Bytes read just before the link stalled wait with it.
    if (mode == Mode::blackholed)
    {
        way.parked = true;
        return;
    }
    if (way.pending == 0 && way.ended)
    {
        boost::system::error_code ignored;
        // A half-close: the receiver sees the end of this direction while the opposite one stays
        // open. The session closes once both have ended.
        way.to->shutdown(tcp::socket::shutdown_send, ignored);
        way.done = true;
        if (session->up.done && session->down.done)
            close(session, /*reset*/ false);
        return;
    }
    asio::async_write(*way.to, asio::buffer(way.buffer.data(), way.pending),
        [this, session, &way](const boost::system::error_code& error, std::size_t)
        {
            if (session->closed)
                return;
            if (error)
            {
                close(session, /*reset*/ true);
                return;
            }
            way.pending = 0;
            if (way.ended)
                deliver(session, way);
            else
                read(session, way);
        });
}

void TcpProxy::Private::close(const SessionPtr& session, bool reset)
{
    if (session->closed)
        return;
    session->closed = true;
    closeSocket(session->client, reset);
    closeSocket(session->server, reset);
    // The caller must hold its own pointer, not a reference to the set's element, which this
    // destroys.
    sessions.erase(session);
}

void TcpProxy::Private::setMode(Mode value)
{
    mode = value;
    publishedMode = value;
    if (value == Mode::partitioned)
    {
        // A copy, because close() takes each session out of the set being walked.
        const std::set<SessionPtr> cut = sessions;
        for (const SessionPtr& session: cut)
            close(session, /*reset*/ true);
        return;
    }
    // A black hole needs no step here: each direction finds the mode at its next read() or
    // deliver() and parks.
    if (value != Mode::open)
        return;
    const std::set<SessionPtr> waiting = sessions;
    for (const SessionPtr& session: waiting)
    {
        if (!session->connecting)
        {
            connect(session);
            continue;
        }
        for (Direction* way: {&session->up, &session->down})
        {
            if (!way->parked)
                continue;
            way->parked = false;
            // If 300 bytes were read before the stall, pending is 300 and they are written first;
            // a read would overwrite them. With nothing pending and no end seen, the direction
            // stalled before a read.
            if (way->pending > 0 || way->ended)
                deliver(session, *way);
            else
                read(session, *way);
        }
    }
}

void TcpProxy::Private::runAndWait(std::function<void()> function)
{
    std::promise<void> ran;
    // Capturing this frame by reference works because the frame waits for the function. Called on
    // the proxy's own thread, the wait would never end.
    asio::post(io, [&]() { function(); ran.set_value(); });
    ran.get_future().wait();
}

TcpProxy::TcpProxy(quint16 targetPort): d(std::make_unique<Private>())
{
    d->target = targetPort;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    d->acceptor.open(endpoint.protocol());
    d->acceptor.set_option(tcp::acceptor::reuse_address(true));
    d->acceptor.bind(endpoint);
    d->acceptor.listen();
    d->port = d->acceptor.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when it has no work.
    d->accept();
    d->thread = std::thread([d = d.get()]() { d->io.run(); });
}

TcpProxy::~TcpProxy()
{
    // Once the acceptor and every socket are closed, no operation is left and run() ends.
    d->runAndWait(
        [d = d.get()]()
        {
            boost::system::error_code ignored;
            d->acceptor.close(ignored);
            const std::set<SessionPtr> all = d->sessions;
            for (const SessionPtr& session: all)
                d->close(session, /*reset*/ true);
        });
    // The thread uses Private through a raw pointer, so it must end before the members are
    // destroyed.
    d->thread.join();
}

quint16 TcpProxy::port() const
{
    return d->port;
}

QUrl TcpProxy::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(d->port));
}

void TcpProxy::setTarget(quint16 port)
{
    d->target = port;
}

void TcpProxy::partition()
{
    d->runAndWait([d = d.get()]() { d->setMode(Mode::partitioned); });
}

void TcpProxy::blackhole()
{
    d->runAndWait([d = d.get()]() { d->setMode(Mode::blackholed); });
}

void TcpProxy::heal()
{
    d->runAndWait([d = d.get()]() { d->setMode(Mode::open); });
}

TcpProxy::Mode TcpProxy::mode() const
{
    return d->publishedMode;
}

int TcpProxy::connectionCount() const
{
    return d->accepted;
}

} // namespace test::fault
