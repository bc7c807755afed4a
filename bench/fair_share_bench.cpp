// How the real server shares itself under floods, with its default settings. A plain
// program that prints figures; run by hand, never by CI. Each figure comes with the load
// average of the machine at the time: compare figures of one run.
//
// 1. Slots held without a login: --connections connections (default 6000) from 127.0.0.2
//    send POST heads that announce a 10 MB body, then one byte of it a second whatever
//    the answer, and each one the server closes is opened again. Printed each second:
//    the server's open descriptors and threads, and the administrator's GET requests on
//    new connections meanwhile (answered, failed, p50 and max of the answered).
// 2. The administrator's latency under a REST write flood: its saveCamera on new
//    connections, first alone, then while "op" (a user who is no administrator) keeps
//    --flood connections (default 12) posting setResourceParams lists of the longest
//    length one update of op may carry (10000 items over 100 cameras): p50 and max, and
//    op's lists applied and refused with 503.
// 3. The same under a flood over client connections: op re-saves --cameras cameras
//    (default 5000, about 1.4 KB each, 7 MB) over --clients transaction connections
//    (default 8) as saveCameras lists of --list cameras each (default 625: each
//    connection its share), each connection sending one every 1000 / --rate ms (default
//    10 a second). The administrator saves a camera through REST on new connections and
//    over a client connection of its own (until the server shows it), the two in turn, so
//    that both paths meet the same flood: the worst wait of each is printed.
//
// 4. Connections without a login from --attackers processes (default 3) of this program,
//    each opening connections from 127.0.0.2 as fast as it can and keeping --open of them
//    (default 4000): half request heads (plain HTTP), then, on a server that serves TLS,
//    a replayed ClientHello. Meanwhile the administrator (who logged in from 127.0.0.1
//    before) makes a GET on a new connection every 300 ms: answered, failed, p50 and max,
//    the time of a bare TCP connect, and the server's CPU time over the phase.
// 5. Streams that never read: op opens --stalled client transaction connections (default
//    32, the most one user may hold) through a relay of this program that stops reading
//    each stream after its head, through a 4 KiB receive buffer; then the administrator
//    changes --changed-mb MB (default 120) of a camera's parameters, 6 MB a change, which
//    every one of op's streams is sent. Printed: the server's VmRSS before, with the
//    streams open, as the changes go, its highest (VmHWM), the streams the server closed
//    as not reading (its activeConnections), and VmRSS once op's streams are gone.
//
// The administrator's change waits at most for the one change of op's that is applied
// when it comes: the bound printed for phases 2 and 3 is the administrator's alone
// figure plus twice op's longest change measured alone, and each phase says whether its
// maximum held within it.
//
// The program, the servers and the attackers hold at most --max-mb MB together (default
// 2048): past it the run stops there and says so (bench/support/memory_guard.h); what the
// client connections receive is let go of as it comes.
//
// Options: --connections N, --seconds S (each phase, default 20), --flood N, --clients N,
// --cameras N, --list N, --rate N, --attackers N, --open N, --stalled N, --changed-mb N,
// --phase N (0: all, else only that one), --max-mb N.
#include "support/bench_options.h"
#include "support/child_process.h"
#include "support/connection_flood.h"
#include "support/memory_guard.h"
#include "support/server_process.h"

#include "hostile_peer.h"
#include "relaying_peer.h"
#include "unread_stream.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

#include "common/api/api_records.h"
#include "common/encoding/wm_json.h"
#include "common/http/http_digest.h"
#include "common/http/wm_http_client.h"
#include "common/http/wm_tls_context.h"
#include "common/identity/wm_app_info.h"
#include "transaction/transaction.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ec2;

namespace {

using Clock = std::chrono::steady_clock;

const QString kPassword = QStringLiteral("bench-fair-share-pw");
const QString kOpPassword = QStringLiteral("bench-op-pw");
const WmUuid kCameraType = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));
constexpr int kFloodCameras = 100;
constexpr int kFloodItems = 10000;   // the default bound of one update of a user who is no administrator

struct Options
{
    int connections = 6000;
    double seconds = 20.0;
    int flood = 12;
    int clients = 8;
    int cameras = 5000;
    int list = 625;
    int rate = 10;
    int attackers = 3;
    int open = 4000;
    int stalled = 32;
    int changedMb = 120;
    int phase = 0;
    int maxMb = 2048;
};

// The run's memory guard: every process the benchmark starts is watched.
bench::MemoryGuard* g_memory = nullptr;

// The machine's load average over the last minute, as /proc/loadavg has it.
std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return file.readAll().split(' ').value(0).toStdString();
}

struct Summary
{
    size_t answered = 0;
    long long failed = 0;
    qint64 p50 = -1;
    qint64 max = -1;
    std::string load;   // the load average when it was taken

    std::string text() const
    {
        char line[200];
        std::snprintf(line, sizeof(line), "answered %zu, failed %lld, p50 %lld ms, max %lld ms (load %s)", answered,
            failed, static_cast<long long>(p50), static_cast<long long>(max), load.c_str());
        return line;
    }
};

// Latencies of requests, in ms; -1 for a failed one.
class Samples
{
public:
    void add(qint64 ms)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(ms);
    }

    // What came since the last call.
    Summary take()
    {
        std::vector<qint64> values;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            values.swap(m_values);
        }
        Summary summary;
        summary.failed = std::count(values.begin(), values.end(), qint64(-1));
        values.erase(std::remove(values.begin(), values.end(), qint64(-1)), values.end());
        std::sort(values.begin(), values.end());
        summary.answered = values.size();
        summary.p50 = values.empty() ? -1 : values[values.size() / 2];
        summary.max = values.empty() ? -1 : values.back();
        summary.load = loadAverage();
        return summary;
    }

    std::string takeSummary() { return take().text(); }

private:
    std::mutex m_mutex;
    std::vector<qint64> m_values;
};

// One request of the user on a connection of its own: its latency, -1 unless 200.
qint64 timedRequest(const QString& user, const QString& password, const QByteArray& method, const QUrl& url,
    const QByteArray& body = {})
{
    WmHttpClient http;
    http.setUserName(user);
    http.setUserPassword(password);
    QElapsedTimer timer;
    timer.start();
    const bool done = method == "GET" ? http.doGet(url) : http.doPost(url, "application/json", body);
    return done && http.statusCode() == 200 ? timer.elapsed() : -1;
}

// The attackers of phase 1, in one thread: connections opened in steps, each sending its
// head once connected and a byte a second after it; the ones the server ends are opened
// again.
class SlowBodies
{
public:
    SlowBodies(quint16 port, int connections): m_port(port), m_connections(connections)
    {
        m_thread = std::thread([this]() { run(); });
    }

    ~SlowBodies()
    {
        m_stop = true;
        m_thread.join();
    }

    int reopened() const { return m_reopened; }

private:
    int open(int epoll)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // From elsewhere than the administrator.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        return fd;
    }

    void run()
    {
        static const QByteArray head("POST /ec2/saveCamera HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: 10000000\r\n\r\n");
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> open;
        auto lastByte = Clock::now();
        std::vector<epoll_event> events(1024);
        while (!m_stop)
        {
            for (int i = 0; i < 200 && int(open.size()) < m_connections; ++i)
                open.push_back(this->open(epoll));
            const int ready = ::epoll_wait(epoll, events.data(), int(events.size()), 50);
            for (int i = 0; i < ready; ++i)
            {
                const int fd = events[size_t(i)].data.fd;
                if (events[size_t(i)].events & (EPOLLERR | EPOLLHUP))
                {
                    reopen(epoll, &open, fd);
                    continue;
                }
                if (events[size_t(i)].events & EPOLLOUT)
                {
                    ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
                    epoll_event event{};
                    event.events = EPOLLRDHUP;
                    event.data.fd = fd;
                    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
                }
            }
            if (Clock::now() - lastByte < std::chrono::seconds(1))
                continue;
            lastByte = Clock::now();
            for (const int fd: std::vector<int>(open))
            {
                // Sent on after the answer and the server's end of sending, until it cuts.
                if (fd >= 0 && ::send(fd, "{", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != ENOTCONN)
                    reopen(epoll, &open, fd);
            }
        }
        for (const int fd: open)
        {
            if (fd >= 0)
                ::close(fd);
        }
        ::close(epoll);
    }

    void reopen(int epoll, std::vector<int>* open, int fd)
    {
        const auto it = std::find(open->begin(), open->end(), fd);
        if (it == open->end())
            return;
        ::close(fd);
        *it = this->open(epoll);
        ++m_reopened;
    }

    const quint16 m_port;
    const int m_connections;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reopened{0};
};

QByteArray procStatus(const bench::ServerProcess& server, const char* name)
{
    return server.status(name).trimmed();
}

int openDescriptors(const bench::ServerProcess& server)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(server.pid())).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

void slotsPhase(const bench::ServerProcess& server, const Options& options)
{
    const QUrl url(server.baseUrl() + QStringLiteral("/ec2/getCurrentTime"));
    std::printf("phase 1: %d connections without a login, slow POST bodies\n", options.connections);
    std::printf("  before: descriptors %d, threads %s\n", openDescriptors(server), procStatus(server, "Threads").constData());
    Samples samples;
    std::atomic<bool> stop{false};
    std::thread admin([&]()
        {
            while (!stop)
            {
                samples.add(timedRequest(QStringLiteral("admin"), kPassword, "GET", url));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    {
        SlowBodies attack(quint16(QUrl(server.baseUrl()).port()), options.connections);
        for (int second = 1; second <= int(options.seconds); ++second)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::printf("  %2d s: descriptors %d, threads %s, attacker reopened %d; admin %s\n", second,
                openDescriptors(server), procStatus(server, "Threads").constData(), attack.reopened(),
                samples.takeSummary().c_str());
            std::fflush(stdout);
        }
    }
    stop = true;
    admin.join();
}

ApiUserData opUser()
{
    ApiUserData user;
    user.id = WmUuid::createUuid();
    user.name = QStringLiteral("op");
    user.realm = WmAppInfo::realm();
    user.digest = zr_http::digest::ha1(user.name.toUtf8(), user.realm.toUtf8(), kOpPassword.toUtf8());
    const QByteArray salt("5a17");
    user.hash = "md5$" + salt + '$' + QCryptographicHash::hash(salt + kOpPassword.toUtf8(), QCryptographicHash::Md5).toHex();
    return user;
}

ApiCameraData camera(const QString& name)
{
    ApiCameraData result;
    result.id = WmUuid::createUuid();
    result.parentId = WmUuid::createUuid();
    result.name = name;
    result.typeId = kCameraType;
    result.physicalId = QStringLiteral("mac-") + result.id.toString();
    return result;
}

// A camera of about 1.4 KB as it travels, as sites with long names and notes have them.
ApiCameraData largeCamera(int n)
{
    ApiCameraData result = camera(QStringLiteral("op camera %1 ").arg(n) + QString(300, QLatin1Char('n')));
    result.vendor = QString(300, QLatin1Char('v'));
    result.model = QString(300, QLatin1Char('m'));
    result.groupName = QString(300, QLatin1Char('g'));
    return result;
}

// Runs `step` again and again, 100 ms after it ended, for the time.
template<class Step>
void repeatFor(double seconds, Step step)
{
    const auto end = Clock::now() + std::chrono::milliseconds(qint64(seconds * 1000));
    while (Clock::now() < end)
    {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One of the administrator's saveCamera on a new connection: its latency, -1 unless 200.
qint64 adminRestSave(const QString& baseUrl)
{
    return timedRequest(QStringLiteral("admin"), kPassword, "POST", QUrl(baseUrl + QStringLiteral("/ec2/saveCamera")),
        QJson::serialized(camera(QStringLiteral("admin"))));
}

// The administrator's saveCamera, one after another on new connections, for the time.
Summary adminSaves(const QString& baseUrl, double seconds)
{
    Samples samples;
    repeatFor(seconds, [&]() { samples.add(adminRestSave(baseUrl)); });
    return samples.take();
}

Summary adminAlone(const QString& base, const Options& options)
{
    const Summary alone = adminSaves(base, options.seconds / 4);
    std::printf("  the administrator alone: %s\n", alone.text().c_str());
    std::fflush(stdout);
    return alone;
}

// The longest of a few runs of one of op's changes through REST with nothing else running.
Summary opAlone(const QUrl& url, const QByteArray& body)
{
    Samples samples;
    for (int i = 0; i < 3; ++i)
        samples.add(timedRequest(QStringLiteral("op"), kOpPassword, "POST", url, body));
    return samples.take();
}

// The administrator's maximum under the flood against what its change may wait for: its
// own time alone and op's one change under way (twice that, for the commit that follows).
void printBound(const Summary& adminAlone, const Summary& opChange, const Summary& flooded)
{
    const qint64 bound = adminAlone.max + 2 * opChange.max;
    std::printf("  bound (alone max + 2 x op's change alone): %lld ms; under the flood: max %lld ms, failed %lld: %s\n",
        static_cast<long long>(bound), static_cast<long long>(flooded.max), flooded.failed,
        flooded.failed == 0 && flooded.max >= 0 && flooded.max <= bound ? "held" : "NOT HELD");
    std::fflush(stdout);
}

bool restFloodPhase(const bench::ServerProcess& server, const Options& options)
{
    const QString base = server.baseUrl();
    ApiCameraDataList cameras;
    ApiResourceParamWithRefDataList params;
    for (int i = 0; i < kFloodCameras; ++i)
    {
        cameras.push_back(camera(QStringLiteral("op %1").arg(i)));
        for (int n = 0; n < kFloodItems / kFloodCameras; ++n)
        {
            ApiResourceParamWithRefData param;
            param.resourceId = cameras.back().id;
            param.name = QStringLiteral("flood%1").arg(n);
            param.value = QStringLiteral("value %1").arg(n);
            params.push_back(param);
        }
    }
    if (timedRequest(QStringLiteral("admin"), kPassword, "POST", QUrl(base + QStringLiteral("/ec2/saveCameras")),
        QJson::serialized(cameras)) < 0)
    {
        return false;
    }
    const QUrl floodUrl(base + QStringLiteral("/ec2/setResourceParams"));
    const QByteArray body = QJson::serialized(params);
    std::printf("phase 2: the administrator's saveCamera on new connections, op's REST flood\n");
    const Summary alone = adminAlone(base, options);
    const Summary opChange = opAlone(floodUrl, body);
    std::printf("  op's list of %d items alone: %s\n", kFloodItems, opChange.text().c_str());
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::atomic<int> applied{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < options.flood; ++i)
    {
        flood.emplace_back([&]()
            {
                WmHttpClient http;
                http.setUserName(QStringLiteral("op"));
                http.setUserPassword(kOpPassword);
                while (!stop)
                {
                    if (!http.doPost(floodUrl, "application/json", body))
                        continue;
                    if (http.statusCode() == 200)
                        ++applied;
                    else if (http.statusCode() == 503)
                        ++refused;
                }
            });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Summary flooded = adminSaves(base, options.seconds);
    stop = true;
    for (std::thread& thread: flood)
        thread.join();
    std::printf("  while op keeps %d lists of %d items in flight: %s; op's lists applied %d, refused 503 %d\n",
        options.flood, kFloodItems, flooded.text().c_str(), applied.load(), refused.load());
    printBound(alone, opChange, flooded);
    return true;
}

// The saveCameras of that many client connections of op's, in the background: each
// sends its list at the rate (no faster than the server reads them), with a new name
// each time. What the server sends back to them is let go of at once.
class ClientFlood
{
public:
    ClientFlood(const QUrl& server, const std::vector<ApiCameraDataList>& shares, int rate)
    {
        for (size_t i = 0; i < shares.size(); ++i)
        {
            auto client = std::make_unique<test::HostilePeer>(
                ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient),
                QStringLiteral("op"), kOpPassword);
            if (!client->connect(server))
                continue;
            m_clients.push_back(std::move(client));
        }
        m_shares = shares;
        m_rate = rate;
    }

    // Connected, they send nothing until then.
    void start()
    {
        for (size_t i = 0; i < m_clients.size(); ++i)
            m_threads.emplace_back([this, i]() { run(*m_clients[i], m_shares[i], m_rate); });
    }

    ~ClientFlood() { stop(); }

    void stop()
    {
        m_stop = true;
        for (std::thread& thread: m_threads)
        {
            if (thread.joinable())
                thread.join();
        }
    }

    int connected() const { return int(m_clients.size()); }
    int sent() const { return m_sent; }
    std::vector<test::HostilePeer*> peers() const
    {
        std::vector<test::HostilePeer*> result;
        for (const auto& client: m_clients)
            result.push_back(client.get());
        return result;
    }

private:
    void run(test::HostilePeer& client, ApiCameraDataList share, int rate)
    {
        const auto pause = std::chrono::milliseconds(1000 / std::max(1, rate));
        for (int round = 1; !m_stop; ++round)
        {
            const auto next = Clock::now() + pause;
            for (ApiCameraData& item: share)
                item.name = QStringLiteral("op round %1 ").arg(round) + QString(300, QLatin1Char('n'));
            WmTransaction<ApiCameraDataList> tran(ApiCommand::saveCameras, share);
            tran.peerID = client.self().id;
            if (client.send(tran))
                ++m_sent;
            // No faster than the server reads: what it has not read yet waits here, once.
            while (!m_stop)
            {
                client.host().clearReceived();
                const WmTransactionTransport* transport = client.host().established(client.server().id);
                if (!transport || !transport->hasUnsendData())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<std::unique_ptr<test::HostilePeer>> m_clients;
    std::vector<ApiCameraDataList> m_shares;
    int m_rate = 1;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
};

// Lets go of what the client connections receive, every 20 ms: each change of the flood
// comes to every one of them, faster than a phase could keep.
class ReceivedDrain
{
public:
    explicit ReceivedDrain(std::vector<test::HostilePeer*> peers): m_peers(std::move(peers))
    {
        m_thread = std::thread([this]()
            {
                while (!m_stop)
                {
                    for (test::HostilePeer* peer: m_peers)
                        peer->host().clearReceived();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
    }

    ~ReceivedDrain()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    const std::vector<test::HostilePeer*> m_peers;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One of the administrator's cameras sent over its client connection: the time until the
// server shows it (its parent id is its own, so the read is short), -1 when it does not.
qint64 adminClientSave(const QString& base, test::HostilePeer& client, WmHttpClient& http)
{
    const ApiCameraData saved = camera(QStringLiteral("admin client"));
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, saved);
    tran.peerID = client.self().id;
    const QUrl read(base + QStringLiteral("/ec2/getCameras?id=") + saved.parentId.toString());
    QElapsedTimer timer;
    timer.start();
    if (!client.send(tran))
        return -1;
    while (timer.elapsed() < 120000)
    {
        client.host().clearReceived();
        if (http.doGet(read) && http.statusCode() == 200 && !QJson::deserialized<ApiCameraDataList>(http.body()).empty())
            return timer.elapsed();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void logInAsAdmin(WmHttpClient* http)
{
    http->setUserName(QStringLiteral("admin"));
    http->setUserPassword(kPassword);
}

// The administrator's cameras over its client connection, one after another, for the time.
Summary adminClientSaves(const QString& base, test::HostilePeer& client, double seconds)
{
    Samples samples;
    WmHttpClient http;
    logInAsAdmin(&http);
    repeatFor(seconds, [&]() { samples.add(adminClientSave(base, client, http)); });
    return samples.take();
}

// The administrator's saveCamera through REST (on a new connection) and over its client
// connection in turn, for the time: both paths meet the same flood at the same moments.
void adminSavesOnBothPaths(const QString& base, test::HostilePeer& client, double seconds, Summary* rest,
    Summary* overClient)
{
    Samples restSamples;
    Samples clientSamples;
    WmHttpClient http;
    logInAsAdmin(&http);
    repeatFor(seconds, [&]()
        {
            restSamples.add(adminRestSave(base));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            clientSamples.add(adminClientSave(base, client, http));
        });
    *rest = restSamples.take();
    *overClient = clientSamples.take();
}

bool clientFloodPhase(const bench::ServerProcess& server, const Options& options)
{
    const QString base = server.baseUrl();
    ApiCameraDataList all;
    for (int n = 0; n < options.cameras; ++n)
        all.push_back(largeCamera(n));
    for (int n = 0; n < options.cameras; n += 1000)
    {
        const ApiCameraDataList part(all.begin() + n, all.begin() + std::min(options.cameras, n + 1000));
        if (timedRequest(QStringLiteral("admin"), kPassword, "POST", QUrl(base + QStringLiteral("/ec2/saveCameras")),
            QJson::serialized(part)) < 0)
        {
            return false;
        }
    }
    // Each connection its own cameras, one after another (lists longer than a share overlap).
    std::vector<ApiCameraDataList> shares(size_t(options.clients));
    for (size_t i = 0; i < shares.size(); ++i)
    {
        for (int n = 0; n < options.list; ++n)
            shares[i].push_back(all[(i * size_t(options.list) + size_t(n)) % all.size()]);
    }
    const QByteArray oneList = QJson::serialized(shares.front());
    std::printf("phase 3: the administrator's changes, op's flood over %d client connections (saveCameras of %zu "
        "cameras, %d KB, %d a second each)\n", options.clients, shares.front().size(), oneList.size() / 1024,
        options.rate);
    // Every connection is there for the figures alone too: a change goes to each of them.
    ClientFlood flood(QUrl(base), shares, options.rate);
    test::HostilePeer adminClient(ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient),
        QStringLiteral("admin"), kPassword);
    if (flood.connected() == 0 || !adminClient.connect(QUrl(base)))
        return false;
    std::vector<test::HostilePeer*> receivers = flood.peers();
    receivers.push_back(&adminClient);
    const ReceivedDrain drain(receivers);
    const Summary alone = adminAlone(base, options);
    const Summary clientAlone = adminClientSaves(base, adminClient, options.seconds / 4);
    std::printf("  the administrator's camera over its client connection alone: %s\n", clientAlone.text().c_str());
    const Summary opChange = opAlone(QUrl(base + QStringLiteral("/ec2/saveCameras")), oneList);
    std::printf("  op's saveCameras alone (through REST): %s\n", opChange.text().c_str());
    std::fflush(stdout);

    flood.start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Summary rest;
    Summary client;
    adminSavesOnBothPaths(base, adminClient, options.seconds, &rest, &client);
    std::printf("  while op floods over %d connections, the two paths in turn: REST %s; client connection %s; "
        "server VmRSS %s; op's lists sent %d\n", flood.connected(), rest.text().c_str(), client.text().c_str(),
        server.status("VmRSS").trimmed().constData(), flood.sent());
    flood.stop();
    std::printf("  REST:");
    printBound(alone, opChange, rest);
    std::printf("  client connection:");
    printBound(clientAlone, opChange, client);
    return true;
}

// A bare TCP connect to the server from 127.0.0.1: its milliseconds, -1 when it fails.
qint64 timedConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QElapsedTimer timer;
    timer.start();
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const qint64 took = timer.elapsed();
    ::close(fd);
    return connected ? took : -1;
}

// The attacker processes of phase 4: this program again, each flooding the port.
class Attackers
{
public:
    Attackers(const char* program, const char* kind, quint16 port, const Options& options,
        const QString& outputDir)
    {
        for (int i = 0; i < options.attackers; ++i)
        {
            const std::string out = QString(outputDir + QStringLiteral("/attacker%1").arg(i)).toStdString();
            m_pids.push_back(bench::spawnChild({program, "--attack", kind, "--port", std::to_string(port), "--open",
                std::to_string(options.open)}, bench::environmentWithout(nullptr), out, out + ".err"));
            g_memory->watch(m_pids.back());
            m_outputs.push_back(out);
        }
    }

    ~Attackers() { stop(); }

    // Stops them; what they said (their counts), one line each.
    std::string stop()
    {
        std::string said;
        for (size_t i = 0; i < m_pids.size(); ++i)
        {
            g_memory->forget(m_pids[i]);
            bench::stopChild(&m_pids[i]);
            QFile file(QString::fromStdString(m_outputs[i]));
            if (file.open(QIODevice::ReadOnly))
                said += file.readAll().trimmed().toStdString() + "; ";
        }
        return said;
    }

private:
    std::vector<pid_t> m_pids;
    std::vector<std::string> m_outputs;
};

// What one attacker process does: floods until it is stopped (SIGTERM).
std::atomic<bool> g_attackStop{false};

int attack(const QByteArray& kind, quint16 port, int open)
{
    std::signal(SIGTERM, [](int) { g_attackStop = true; });
    const QByteArray payload = kind == "tls" ? bench::makeClientHello(QStringLiteral("127.0.0.1")) : bench::halfRequestHead();
    if (payload.isEmpty())
        return 1;
    const bench::ConnectionFloodCounts counts =
        bench::runConnectionFlood(QStringLiteral("127.0.0.2"), port, payload, open, g_attackStop);
    std::printf("opened %lld, failed %lld\n", counts.opened, counts.failed);
    return 0;
}

// The administrator's GET on a new connection every 300 ms, and a bare connect beside it,
// while the attackers run.
void connectionFloodPhase(const char* program, const char* kind, const bench::ServerProcess& server,
    const Options& options, const QString& outputDir)
{
    const QUrl url(server.baseUrl() + QStringLiteral("/ec2/getCurrentTime"));
    const quint16 port = quint16(url.port());
    // The administrator has logged in from its address before.
    timedRequest(QStringLiteral("admin"), kPassword, "GET", url);
    std::printf("phase 4: %d processes open connections without a login (%s) from 127.0.0.2, %d each\n",
        options.attackers, kind, options.open);
    Samples requests;
    Samples connects;
    const qint64 cpuBefore = bench::processCpuUs(server.pid());
    std::string attacked;
    {
        Attackers attackers(program, kind, port, options, outputDir);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto end = Clock::now() + std::chrono::milliseconds(qint64(options.seconds * 1000));
        while (Clock::now() < end)
        {
            connects.add(timedConnect(port));
            requests.add(timedRequest(QStringLiteral("admin"), kPassword, "GET", url));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        attacked = attackers.stop();
    }
    const qint64 cpu = (bench::processCpuUs(server.pid()) - cpuBefore) / 1000;
    std::printf("  the attackers: %s\n", attacked.c_str());
    std::printf("  the administrator's GET on new connections: %s\n", requests.takeSummary().c_str());
    std::printf("  a bare connect: %s\n", connects.takeSummary().c_str());
    std::printf("  the server's CPU time over %.0f s: %lld ms\n", options.seconds + 2, static_cast<long long>(cpu));
    std::fflush(stdout);
}

// Phase 4 over TLS: a server of its own with a certificate of a test authority, which the
// administrator's client trusts.
bool tlsFloodPhase(const char* program, const Options& options, const QString& root)
{
    test::TestCertificateAuthority authority(root + QStringLiteral("/ca"), QStringLiteral("bench"));
    const test::TestCertificate certificate =
        authority.issue(QStringLiteral("server"), {QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1")});
    const QString config = root + QStringLiteral("/tls.ini");
    QFile file(config);
    if (!authority.isValid() || !file.open(QIODevice::WriteOnly))
        return false;
    file.write(QStringLiteral("sslCertificateFile=%1\nsslPrivateKeyFile=%2\n")
        .arg(certificate.certificateFile, certificate.keyFile).toUtf8());
    file.close();
    WmTlsContext::Trust trust;
    trust.caFile = authority.caFile();
    if (!WmTlsContext::setClientTrust(trust, nullptr))
        return false;
    QDir(root).mkpath(QStringLiteral("tls-out"));
    bench::ServerProcess server(root + QStringLiteral("/tls-out"), QStringLiteral(STREAMHUB_BINARY), kPassword);
    if (!server.start(root + QStringLiteral("/tls-data"), {QStringLiteral("--config"), config}))
        return false;
    g_memory->watch(server.pid());
    connectionFloodPhase(program, "tls", server, options, root);
    g_memory->forget(server.pid());
    return true;
}

// The streams the server lists as closed because they did not read.
int closedAsNotReading(const QString& base)
{
    WmHttpClient http;
    http.setUserName(QStringLiteral("admin"));
    http.setUserPassword(kPassword);
    if (!http.doGet(QUrl(base + QStringLiteral("/ec2/activeConnections"))) || http.statusCode() != 200)
        return -1;
    const QByteArray body = http.body();
    return body.count("\"notReading\"");
}

bool stalledStreamsPhase(const bench::ServerProcess& server, const Options& options)
{
    const QString base = server.baseUrl();
    const auto rss = [&server]() { return server.status("VmRSS").trimmed(); };
    std::printf("phase 5: %d client streams of op's that are never read (4 KiB receive buffers), the administrator "
        "changes %d MB\n", options.stalled, options.changedMb);
    std::printf("  before: VmRSS %s\n", rss().constData());
    test::RelayingPeer relay(quint16(QUrl(base).port()));
    relay.setStallStreams(true);
    std::vector<std::unique_ptr<test::UnreadStream>> streams;
    for (int i = 0; i < options.stalled; ++i)
    {
        auto stream = std::make_unique<test::UnreadStream>();
        if (stream->open(relay.url(), WmUuid::createUuid(), QStringLiteral("op"), kOpPassword) == 200)
            streams.push_back(std::move(stream));
    }
    std::printf("  %zu streams open: VmRSS %s\n", streams.size(), rss().constData());
    std::fflush(stdout);
    const ApiCameraData bulky = camera(QStringLiteral("bulky"));
    if (timedRequest(QStringLiteral("admin"), kPassword, "POST", QUrl(base + QStringLiteral("/ec2/saveCamera")),
        QJson::serialized(bulky)) < 0)
    {
        return false;
    }
    // 100 parameters of 60000 bytes: 6 MB a change, under what one change may carry.
    constexpr int kParams = 100;
    constexpr int kValueBytes = 60000;
    const int changes = std::max(1, int(qint64(options.changedMb) * 1000000 / (kParams * kValueBytes)));
    const QUrl url(base + QStringLiteral("/ec2/setResourceParams"));
    for (int change = 1; change <= changes; ++change)
    {
        ApiResourceParamWithRefDataList params;
        for (int n = 0; n < kParams; ++n)
        {
            ApiResourceParamWithRefData param;
            param.resourceId = bulky.id;
            param.name = QStringLiteral("bulk%1").arg(n);
            param.value = QString(kValueBytes, QLatin1Char(char('a' + change % 26)));
            params.push_back(param);
        }
        if (timedRequest(QStringLiteral("admin"), kPassword, "POST", url, QJson::serialized(params)) < 0)
            return false;
        if (change % 5 == 0 || change == changes)
        {
            std::printf("  changed %d MB: VmRSS %s\n", change * kParams * kValueBytes / 1000000, rss().constData());
            std::fflush(stdout);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  all changed: VmRSS %s, the highest VmHWM %s; streams the server closed as not reading: %d\n",
        rss().constData(), server.status("VmHWM").trimmed().constData(), closedAsNotReading(base));
    streams.clear();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("  op's streams gone, 5 s later: VmRSS %s\n", rss().constData());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // An attacker process of phase 4: "--attack plain|tls --port P --open N".
    if (argc == 7 && std::strcmp(argv[1], "--attack") == 0)
        return attack(argv[2], quint16(std::atoi(argv[4])), std::atoi(argv[6]));
    Options options;
    if (!parseBenchOptions(argc, argv, {{"--connections", &options.connections}, {"--seconds", &options.seconds},
        {"--flood", &options.flood}, {"--clients", &options.clients}, {"--cameras", &options.cameras},
        {"--list", &options.list}, {"--rate", &options.rate}, {"--attackers", &options.attackers},
        {"--open", &options.open}, {"--stalled", &options.stalled}, {"--changed-mb", &options.changedMb},
        {"--phase", &options.phase}, {"--max-mb", &options.maxMb}})
        || options.connections < 0 || options.seconds <= 0 || options.flood < 0 || options.clients < 1
        || options.cameras < 1 || options.list < 1 || options.rate < 1 || options.attackers < 1 || options.open < 1
        || options.stalled < 0 || options.changedMb < 1 || options.phase < 0 || options.phase > 5 || options.maxMb < 64)
    {
        std::fprintf(stderr, "usage: %s [--connections N] [--seconds S] [--flood N] [--clients N] [--cameras N] "
            "[--list N] [--rate N] [--attackers N] [--open N] [--stalled N] [--changed-mb N] [--phase 0-5] "
            "[--max-mb N]\n", argv[0]);
        return 2;
    }
    test::ensureCoreApplication();
    // The attackers hold thousands of sockets.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    bench::MemoryGuard memory(options.maxMb);
    g_memory = &memory;
    QTemporaryDir root;
    bench::ServerProcess server(root.path(), QStringLiteral(STREAMHUB_BINARY), kPassword);
    if (!server.start(root.filePath(QStringLiteral("data"))))
    {
        std::fprintf(stderr, "the server did not start: %s\n", server.standardError().constData());
        return 1;
    }
    memory.watch(server.pid());
    const auto runs = [&options](int phase) { return options.phase == 0 || options.phase == phase; };
    if (runs(1))
        slotsPhase(server, options);
    const bool opSaved = timedRequest(QStringLiteral("admin"), kPassword, "POST",
        QUrl(server.baseUrl() + QStringLiteral("/ec2/saveUser")), QJson::serialized(opUser())) >= 0;
    if (!opSaved || (runs(2) && !restFloodPhase(server, options)) || (runs(3) && !clientFloodPhase(server, options)))
    {
        std::fprintf(stderr, "the flood could not be set up: %s\n", server.standardError().right(2000).constData());
        return 1;
    }
    if (runs(4))
        connectionFloodPhase(argv[0], "plain", server, options, root.path());
    if (runs(5) && !stalledStreamsPhase(server, options))
    {
        std::fprintf(stderr, "the stalled streams could not be set up: %s\n", server.standardError().right(2000).constData());
        return 1;
    }
    memory.forget(server.pid());
    server.stop();
    if (runs(4) && !tlsFloodPhase(argv[0], options, root.path()))
    {
        std::fprintf(stderr, "the TLS server could not be set up\n");
        return 1;
    }
    std::printf("the most memory held at once: %lld MB\n", memory.peakMb());
    return 0;
}
