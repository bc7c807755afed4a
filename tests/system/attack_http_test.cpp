// The real server under a denial-of-service attack from outside (from 127.0.0.2, an
// address nobody has logged in from): thousands of idle and slow (one header line every
// few seconds) connections while every request of a legitimate client is answered, and no
// thread serves them; connections without a login that hold every slot strangers may hold
// with slow bodies while the administrator, who logged in from its address before, is
// served on new connections; and parallel large uploads while the server's memory, read
// from /proc, stays within the budget of bodies in memory and a body that fits it is
// served afterwards. What the attacks cost the administrator in time is the benchmark's to
// measure (bench/fair_share_bench): the assertions here hold on a loaded machine.

#include "support/test_support.h"
#include "system_fixture.h"

#include "common/http/wm_universal_tcp_listener.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A value of /proc/PID/status ("VmRSS", "VmHWM" in KiB, "Threads").
qint64 procStatus(pid_t pid, const QByteArray& key)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line: file.readAll().split('\n'))
    {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int openDescriptors(pid_t pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// Attacker connections on plain non-blocking sockets, driven by a thread of their own.
// Slow heads: half of them idle (they send nothing), half slow (a request line, then one
// header line every `lineIntervalMs`, never ending the head). Slow bodies: each sends a
// whole POST head that announces a 10 MB body, then one byte of it every
// `lineIntervalMs`, whatever the server answers. They open over a few seconds, so that
// the server's deadlines do not close them all at once, and each one the server closes
// is opened again.
class Attack
{
public:
    enum class Kind { slowHeads, slowBodies };

    // The attacker's address: not the one the test's clients log in from.
    static constexpr const char* kAddress = "127.0.0.2";

    Attack(quint16 port, int connections, int lineIntervalMs, Kind kind = Kind::slowHeads):
        m_port(port), m_lineIntervalMs(lineIntervalMs), m_kind(kind), m_slots(size_t(connections))
    {
        for (size_t i = 0; i < m_slots.size(); ++i)
            m_slots[i].slow = kind == Kind::slowBodies || i % 2 == 1;
        m_thread = std::thread([this]() { run(); });
    }

    ~Attack()
    {
        m_stop = true;
        m_thread.join();
        for (Slot& slot: m_slots)
        {
            if (slot.fd >= 0)
                ::close(slot.fd);
        }
    }

    int reopened() const { return m_reopened; }

private:
    static constexpr size_t kOpenedPerTick = 50;

    struct Slot
    {
        int fd = -1;
        bool slow = false;
        bool started = false;       // the request line is sent
        bool answered = false;      // the server ended its side (slow bodies go on sending)
        Clock::time_point nextLine;
    };

    void open(Slot* slot)
    {
        slot->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        slot->started = false;
        slot->answered = false;
        slot->nextLine = Clock::now() + std::chrono::milliseconds(50);
        if (slot->fd < 0)
            return;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, kAddress, &source.sin_addr);
        ::bind(slot->fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(slot->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }

    void run()
    {
        std::vector<pollfd> items;
        char sink[4096];
        size_t opened = 0;
        while (!m_stop)
        {
            for (const size_t end = std::min(m_slots.size(), opened + kOpenedPerTick); opened < end; ++opened)
                open(&m_slots[opened]);
            items.assign(opened, pollfd{});
            for (size_t i = 0; i < opened; ++i)
                items[i] = {m_slots[i].fd, short(m_slots[i].answered ? 0 : POLLIN), 0};
            ::poll(items.data(), items.size(), 100);
            const auto now = Clock::now();
            for (size_t i = 0; i < opened; ++i)
            {
                Slot& slot = m_slots[i];
                bool closed = slot.fd < 0 || (items[i].revents & POLLERR)
                    || (slot.answered && (items[i].revents & POLLHUP));
                if (!closed && !slot.answered && (items[i].revents & (POLLIN | POLLHUP)))
                {
                    const ssize_t bytes = ::recv(slot.fd, sink, sizeof(sink), 0);
                    // A slow body is sent on after the answer, until the server cuts it.
                    slot.answered = bytes == 0 && m_kind == Kind::slowBodies;
                    closed = (bytes == 0 && !slot.answered) || (bytes < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (!closed && slot.slow && now >= slot.nextLine)
                {
                    const QByteArray line = slot.started ? nextLine() : opening();
                    const ssize_t sent = ::send(slot.fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL);
                    if (sent > 0)
                        slot.started = true;
                    closed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN;
                    slot.nextLine = now + std::chrono::milliseconds(m_lineIntervalMs);
                }
                if (closed)
                {
                    if (slot.fd >= 0)
                        ::close(slot.fd);
                    open(&slot);
                    ++m_reopened;
                }
            }
        }
    }

    QByteArray opening() const
    {
        return m_kind == Kind::slowHeads ? QByteArray("GET /ec2/getCurrentTime HTTP/1.1\r\nHost: x\r\n")
            : QByteArray("POST /ec2/saveCamera HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: 10000000\r\n\r\n");
    }

    QByteArray nextLine() const
    {
        return m_kind == Kind::slowHeads ? QByteArray("X-Slow: 1\r\n") : QByteArray("{");
    }

    const quint16 m_port;
    const int m_lineIntervalMs;
    const Kind m_kind;
    std::vector<Slot> m_slots;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reopened{0};
};

class AttackHttpTest: public test::SystemTest
{
protected:
    void SetUp() override
    {
        // The test holds thousands of sockets too.
        ASSERT_GT(WmUniversalTcpListener::raiseDescriptorLimit(), 4500);
        test::SystemTest::SetUp();
    }

    // A request on a connection of its own, as a new client makes it: the milliseconds
    // until the answer, or -1 without a 200.
    qint64 timedRequest()
    {
        WmHttpClient client;
        client.setUserName(QStringLiteral("admin"));
        client.setUserPassword(test::kAdminPassword);
        const auto started = Clock::now();
        if (!client.doGet(url(QStringLiteral("ec2/getCurrentTime"))) || client.statusCode() != 200)
            return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    }
};

TEST_F(AttackHttpTest, idleAndSlowConnectionsDenyNoService)
{
    const pid_t pid = server().pid();
    const qint64 rssBefore = procStatus(pid, "VmRSS");
    const qint64 threadsBefore = procStatus(pid, "Threads");
    const int descriptorsBefore = openDescriptors(pid);
    {
        Attack attack(quint16(url(QString()).port()), 2000, /*lineIntervalMs*/ 2000);
        // The attacker's connections are open at the server (give or take the few that
        // its deadlines have just closed).
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (openDescriptors(pid) - descriptorsBefore < 1900 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int descriptors = openDescriptors(pid) - descriptorsBefore;
        ASSERT_GE(descriptors, 1900);
        const qint64 threads = procStatus(pid, "Threads");
        const qint64 rss = procStatus(pid, "VmRSS");

        std::vector<qint64> times;
        for (int i = 0; i < 9; ++i)
        {
            times.push_back(timedRequest());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::cout << "with 2000 attacker connections: connections at the server " << descriptors << ", threads "
            << threadsBefore << " -> " << threads << ", VmRSS " << rssBefore << " -> " << rss << " KiB; answers in ms:";
        for (const qint64 time: times)
            std::cout << ' ' << time;
        std::cout << "; attacker connections reopened " << attack.reopened() << std::endl;

        EXPECT_EQ(times.end(), std::find(times.begin(), times.end(), -1));
        // No thread per connection.
        EXPECT_LT(threads, threadsBefore + 100);
    }
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCurrentTime")).status);
}

// Without a login, connections send POST heads that announce a 10 MB body and then a byte
// a second, whatever the answer: each gets its 401 and ends in a closing of its own,
// whose slot gives way to a new connection. The attacker holds every slot strangers may
// hold of those of connections nobody has logged in on (a lower bound here than by
// default, so that a few hundred connections do), yet every request of the administrator,
// who logged in from its address before, on a new connection is served: a stranger's
// connection never takes the place of one from there. No thread serves the attacker, and
// the descriptors stay within the bounds.
TEST_F(AttackHttpTest, slowBodiesWithoutALoginDenyNoService)
{
    constexpr int kUnauthenticated = 200;
    constexpr int kStrangers = kUnauthenticated - kUnauthenticated / 4;
    constexpr int kLingering = 300;
    ASSERT_EQ(0, stopServer());
    const QString config = QDir(dataDir()).filePath(QStringLiteral("../slow-bodies.ini"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("maxUnauthenticatedConnections=" + QByteArray::number(kUnauthenticated)
        + "\nmaxLingeringConnections=" + QByteArray::number(kLingering) + '\n');
    file.close();
    ASSERT_TRUE(startServer({QStringLiteral("--config"), config})) << server().standardError().toStdString();
    const pid_t pid = server().pid();
    ASSERT_GE(timedRequest(), 0);
    const qint64 threadsBefore = procStatus(pid, "Threads");
    const int descriptorsBefore = openDescriptors(pid);
    {
        Attack attack(quint16(url(QString()).port()), 3 * kUnauthenticated, /*lineIntervalMs*/ 1000,
            Attack::Kind::slowBodies);
        // Every slot strangers may hold is taken, and more are refused (the count moves as
        // they are cut and come again: the look that found them all counts).
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        int held = 0;
        while ((attack.reopened() < 2 * kUnauthenticated || (held = openDescriptors(pid) - descriptorsBefore) < kStrangers)
            && Clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(held, kStrangers);

        std::vector<qint64> times;
        int descriptors = 0;
        qint64 threads = 0;
        for (int i = 0; i < 15; ++i)
        {
            times.push_back(timedRequest());
            descriptors = std::max(descriptors, openDescriptors(pid) - descriptorsBefore);
            threads = std::max(threads, procStatus(pid, "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::cout << "slow bodies without a login: connections at the server up to " << descriptors
            << ", threads " << threadsBefore << " -> " << threads << "; answers in ms:";
        for (const qint64 time: times)
            std::cout << ' ' << time;
        std::cout << "; attacker connections reopened " << attack.reopened() << std::endl;

        EXPECT_EQ(times.end(), std::find(times.begin(), times.end(), -1));
        // The slots of connections without a login, those closing beyond them, and a few
        // of the administrator's.
        EXPECT_LE(descriptors, kUnauthenticated + kLingering + 16);
        // Nothing of the attack runs on a thread: the 401 comes from the thread that read
        // the head.
        EXPECT_LT(threads, threadsBefore + 16);
    }
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCurrentTime")).status);
}

TEST_F(AttackHttpTest, parallelLargeBodiesStayWithinTheBudget)
{
    // A measure of the server's memory: under AddressSanitizer the quarantine keeps freed
    // bodies and the slowed uploads race the other tests, so it runs in the plain build.
    if (test::kUnderAddressSanitizer)
        GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
    ASSERT_EQ(0, stopServer());
    const QString config = QDir(dataDir()).filePath(QStringLiteral("../budget.ini"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("maxBodyBytesInMemory=134217728\n");
    file.close();
    ASSERT_TRUE(startServer({QStringLiteral("--config"), config})) << server().standardError().toStdString();
    const pid_t pid = server().pid();
    const qint64 peakBefore = procStatus(pid, "VmHWM");

    // 16 uploads of 48 MiB at once to a path that takes any body: 768 MiB asked for,
    // 128 MiB allowed in memory.
    const QByteArray body(48 * 1024 * 1024, 'u');
    std::vector<int> statuses(16, 0);
    std::vector<std::thread> uploads;
    for (size_t i = 0; i < statuses.size(); ++i)
    {
        uploads.emplace_back([&, i]()
            {
                WmHttpClient client;
                client.setUserName(QStringLiteral("admin"));
                client.setUserPassword(test::kAdminPassword);
                // Logged in first, so that the upload carries its credentials.
                if (!client.doGet(url(QStringLiteral("ec2/getCurrentTime"))) || client.statusCode() != 200)
                    return;
                // A refused upload may end in a reset while it is still being sent.
                statuses[i] = client.doPost(url(QStringLiteral("ec2/noSuchCommand")), "application/octet-stream", body)
                    ? client.statusCode() : -1;
            });
    }
    for (std::thread& upload: uploads)
        upload.join();
    const qint64 peakAfter = procStatus(pid, "VmHWM");
    std::cout << "16 parallel 48 MiB bodies, budget 128 MiB: VmHWM " << peakBefore << " -> " << peakAfter
        << " KiB; statuses:";
    for (const int status: statuses)
        std::cout << ' ' << status;
    std::cout << std::endl;

    // Each was served (404: nobody takes that path) or refused before it was read (503, or
    // cut while still sending), however many of them a loaded machine let overlap; and the
    // memory stayed within the budget and the bodies read at a time.
    for (const int status: statuses)
        EXPECT_TRUE(status == 404 || status == 503 || status == -1) << status;
    EXPECT_LT(peakAfter - peakBefore, 320 * 1024);
    // What the uploads held is given back (once each has ended at the server): a body that
    // fits the budget is read whole.
    EXPECT_TRUE(test::waitFor([&]()
        {
            WmHttpClient client;
            client.setUserName(QStringLiteral("admin"));
            client.setUserPassword(test::kAdminPassword);
            return client.doGet(url(QStringLiteral("ec2/getCurrentTime")))
                && client.doPost(url(QStringLiteral("ec2/noSuchCommand")), "application/octet-stream", body)
                && client.statusCode() == 404;
        }));
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCurrentTime")).status);
}

} // namespace
