// How the real server shares itself under two floods, with its default settings. A plain
// program that prints figures; run by hand, never by CI.
//
// 1. Slots held without a login: --connections connections (default 6000) send POST heads
//    that announce a 10 MB body, then one byte of it a second whatever the answer, and
//    each one the server closes is opened again. Printed each second: the server's open
//    descriptors and threads, and the administrator's GET requests on new connections
//    meanwhile (answered, failed, p50 and max of the answered).
// 2. The administrator's latency under a write flood: its saveCamera on new connections,
//    first alone, then while "op" (a user who is no administrator) keeps --flood
//    connections (default 12) posting setResourceParams lists of the longest length one
//    update of op may carry (10000 items over 100 cameras): p50 and max, and op's lists
//    applied and refused with 503.
//
// Options: --connections N, --seconds S (each phase, default 20), --flood N.
#include "support/bench_options.h"
#include "support/server_process.h"

#include "common/api/api_records.h"
#include "common/encoding/wm_json.h"
#include "common/http/http_digest.h"
#include "common/http/wm_http_client.h"
#include "common/identity/wm_app_info.h"
#include "transaction/transaction.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

    // "answered A, failed F, p50 X ms, max Y ms" of what came since the last call.
    std::string takeSummary()
    {
        std::vector<qint64> values;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            values.swap(m_values);
        }
        const auto failed = std::count(values.begin(), values.end(), qint64(-1));
        values.erase(std::remove(values.begin(), values.end(), qint64(-1)), values.end());
        std::sort(values.begin(), values.end());
        char text[160];
        std::snprintf(text, sizeof(text), "answered %zu, failed %lld, p50 %lld ms, max %lld ms", values.size(),
            static_cast<long long>(failed), values.empty() ? -1LL : static_cast<long long>(values[values.size() / 2]),
            values.empty() ? -1LL : static_cast<long long>(values.back()));
        return text;
    }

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

// The administrator's saveCamera, one after another on new connections, for the time.
std::string adminSaves(const QString& baseUrl, double seconds)
{
    Samples samples;
    const QUrl url(baseUrl + QStringLiteral("/ec2/saveCamera"));
    const auto end = Clock::now() + std::chrono::milliseconds(qint64(seconds * 1000));
    while (Clock::now() < end)
    {
        samples.add(timedRequest(QStringLiteral("admin"), kPassword, "POST", url,
            QJson::serialized(camera(QStringLiteral("admin")))));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return samples.takeSummary();
}

bool floodPhase(const bench::ServerProcess& server, const Options& options)
{
    const QString base = server.baseUrl();
    if (timedRequest(QStringLiteral("admin"), kPassword, "POST", QUrl(base + QStringLiteral("/ec2/saveUser")),
        QJson::serialized(opUser())) < 0)
    {
        return false;
    }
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
    std::printf("phase 2: the administrator's saveCamera on new connections\n");
    std::printf("  alone: %s\n", adminSaves(base, options.seconds / 2).c_str());
    std::fflush(stdout);

    const QUrl floodUrl(base + QStringLiteral("/ec2/setResourceParams"));
    const QByteArray body = QJson::serialized(params);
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
    const std::string flooded = adminSaves(base, options.seconds);
    stop = true;
    for (std::thread& thread: flood)
        thread.join();
    std::printf("  while op keeps %d lists of %d items in flight: %s; op's lists applied %d, refused 503 %d\n",
        options.flood, kFloodItems, flooded.c_str(), applied.load(), refused.load());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseBenchOptions(argc, argv, {{"--connections", &options.connections}, {"--seconds", &options.seconds},
        {"--flood", &options.flood}}) || options.connections < 0 || options.seconds <= 0 || options.flood < 0)
    {
        std::fprintf(stderr, "usage: %s [--connections N] [--seconds S] [--flood N]\n", argv[0]);
        return 2;
    }
    // The attackers hold thousands of sockets.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    QTemporaryDir root;
    bench::ServerProcess server(root.path(), QStringLiteral(STREAMHUB_BINARY), kPassword);
    if (!server.start(root.filePath(QStringLiteral("data"))))
    {
        std::fprintf(stderr, "the server did not start: %s\n", server.standardError().constData());
        return 1;
    }
    slotsPhase(server, options);
    if (!floodPhase(server, options))
    {
        std::fprintf(stderr, "the flood could not be set up: %s\n", server.standardError().right(2000).constData());
        return 1;
    }
    server.stop();
    return 0;
}
