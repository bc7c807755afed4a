// The fault tests' TCP proxy between a client socket and an echo server of the test:
// it forwards both ways, follows a new target, cuts a link and stalls one until healed.
#include "fault/tcp_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test::fault {
namespace {

// Runs a proxy between real sockets on the loopback interface and judges it by what clients get
// back. Each test builds the echo server first, then a proxy aimed at its port, then clients of
// the proxy's port, so destruction runs the other way round and the server goes last. Text that
// returns unchanged has crossed the proxy in both directions, while the server's accept count
// shows which target a connection reached, if any. The echo server works on its own threads; the
// clients block in the test's thread, with time limits on their reads.
sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Every connection gets back what it sends. Its threads end with it.
class EchoServer
{
public:
    EchoServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        // Binding to port 0 made the system pick a free port, which has to be read back from the
        // socket. The length must hold the buffer's size going in.
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this]() { accept(); });
    }

    ~EchoServer()
    {
        // The acceptor is joined first, so no connection or echo thread can be added afterwards.
        // Shutdown then wakes echo threads blocked in read, and the descriptors are closed only
        // after those threads are joined, as a number closed earlier could be reused under a
        // running thread.
        m_stop = true;
        m_acceptor.join();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int connection: m_connections)
                ::shutdown(connection, SHUT_RDWR);
        }
        for (std::thread& echo: m_echoes)
            echo.join();
        for (int connection: m_connections)
            ::close(connection);
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    int accepted() const { return m_accepted; }

private:
    void accept()
    {
        while (!m_stop)
        {
            // The 50 ms limit lets the loop see the stop flag even when nobody connects.
            pollfd wait{m_listener, POLLIN, 0};
            if (::poll(&wait, 1, 50) != 1)
                continue;
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            // Counted before the echo thread exists, so a client that has its echo can rely on the
            // count including it.
            ++m_accepted;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.push_back(connection);
            // The descriptor is captured by value, as the vector may move its elements when it
            // grows.
            m_echoes.emplace_back(
                [connection]()
                {
                    char buffer[4096];
                    ssize_t size = 0;
                    while ((size = ::read(connection, buffer, sizeof buffer)) > 0)
                        ::write(connection, buffer, size_t(size));
                });
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::mutex m_mutex;
    std::vector<int> m_connections;
    std::vector<std::thread> m_echoes;
    std::thread m_acceptor;
};

// A blocking client socket of the test.
class Client
{
public:
    explicit Client(quint16 port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        m_connected = ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_socket); }

    bool connected() const { return m_connected; }
    bool send(const QByteArray& bytes) { return ::write(m_socket, bytes.constData(), size_t(bytes.size())) == bytes.size(); }

    // What arrives within the time, up to `size` bytes.
    QByteArray receive(int size, int timeoutMs = 5000)
    {
        QByteArray result;
        while (result.size() < size)
        {
            pollfd wait{m_socket, POLLIN, 0};
            if (::poll(&wait, 1, timeoutMs) != 1)
                break;
            char buffer[4096];
            const ssize_t got = ::read(m_socket, buffer, sizeof buffer);
            if (got <= 0)
                break;
            result.append(buffer, int(got));
        }
        return result;
    }

    // The far end closed or reset the connection within the time.
    bool ended(int timeoutMs = 5000)
    {
        pollfd wait{m_socket, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1)
            return false;
        char byte = 0;
        // Zero means an orderly close and a negative result an error such as a reset. A waiting
        // data byte is consumed and gives false.
        return ::read(m_socket, &byte, 1) <= 0;
    }

private:
    int m_socket = -1;
    bool m_connected = false;
};

TEST(TcpProxyTest, forwardsBothWaysAndSendsLaterConnectionsToANewTarget)
{
    EchoServer first;
    EchoServer second;
    TcpProxy proxy(first.port());
    Client early(proxy.port());
    ASSERT_TRUE(early.connected());
    // The round trip proves this link reached the first server before the target changes.
    ASSERT_TRUE(early.send("ping"));
    EXPECT_EQ(QByteArray("ping"), early.receive(4));

    proxy.setTarget(second.port());
    Client late(proxy.port());
    ASSERT_TRUE(late.send("pong"));
    EXPECT_EQ(QByteArray("pong"), late.receive(4));
    EXPECT_EQ(1, first.accepted());
    EXPECT_EQ(1, second.accepted());
    // The live connection keeps its target.
    ASSERT_TRUE(early.send("again"));
    EXPECT_EQ(QByteArray("again"), early.receive(5));
    EXPECT_EQ(2, proxy.connectionCount());
}

TEST(TcpProxyTest, aPartitionCutsLiveConnectionsAndRefusesNewOnesUntilHealed)
{
    EchoServer echo;
    TcpProxy proxy(echo.port());
    Client live(proxy.port());
    ASSERT_TRUE(live.send("ping"));
    ASSERT_EQ(QByteArray("ping"), live.receive(4));

    proxy.partition();
    EXPECT_EQ(TcpProxy::Mode::partitioned, proxy.mode());
    EXPECT_TRUE(live.ended());
    Client refused(proxy.port());
    // Whether the connect itself succeeded is not asked, only that the link ends without
    // delivering a byte.
    EXPECT_TRUE(refused.ended());
    EXPECT_EQ(1, echo.accepted());

    proxy.heal();
    Client after(proxy.port());
    ASSERT_TRUE(after.send("back"));
    EXPECT_EQ(QByteArray("back"), after.receive(4));
}

TEST(TcpProxyTest, aBlackHoleCarriesNothingEitherWayUntilHealedThenWhatWaited)
{
    EchoServer echo;
    TcpProxy proxy(echo.port());
    Client live(proxy.port());
    ASSERT_TRUE(live.send("ping"));
    ASSERT_EQ(QByteArray("ping"), live.receive(4));

    proxy.blackhole();
    ASSERT_TRUE(live.send("held"));
    Client stalled(proxy.port());
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send("late"));
    // Silence can only be shown by waiting it out, hence 300 ms instead of the default five
    // seconds.
    EXPECT_TRUE(live.receive(4, 300).isEmpty());
    EXPECT_TRUE(stalled.receive(4, 300).isEmpty());
    // The new connection has not reached the target.
    EXPECT_EQ(1, echo.accepted());

    proxy.heal();
    // Nothing is sent again after healing, so these bytes are the ones written during the stall.
    EXPECT_EQ(QByteArray("held"), live.receive(4));
    EXPECT_EQ(QByteArray("late"), stalled.receive(4));
    EXPECT_EQ(2, echo.accepted());
}

} // namespace
} // namespace test::fault
