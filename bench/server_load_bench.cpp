// Load figures of the running server program, against the bare database apply in the same
// run. A plain program that prints a table; run by hand, never by CI.
//
// 1. Floor: saveCamera applied straight to a durable file database (write-ahead log,
//    default synchronous level) in this process, one change per database transaction;
//    measured again right before each timed update phase, whose ratio is to that figure,
//    since a shared disk drifts.
// 2. The real `streamhub` on 127.0.0.1 with an ephemeral port and a temporary data
//    directory (on the same file system as the floor's).
// 3. Filled with new cameras to the camera count, GET /ec2/getCameras (JSON) from a few
//    connections.
// 4. POST /ec2/saveCamera (JSON, a new camera each time) from 1, 16 and 64 keep-alive
//    connections with Digest credentials, for a time each: rate, ratio to the floor,
//    latency.
// 5. Updates topped up to the total, then the server's resident memory.
//
// Each connection is a blocking client in a thread of its own that sends its next request
// as soon as the answer to the last one has arrived; latency is the wall time of one
// request, Digest included (the clients answer the first challenge once, then reuse the
// nonce). Options: --seconds S (each timed phase, default 5), --updates N (total, default
// 100000), --cameras N (for the read, default 10000).
#include "support/bench_database.h"
#include "support/bench_options.h"
#include "support/bench_percentile.h"
#include "support/server_process.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "common/encoding/wm_json.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace ec2;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 0.5;        // of the floor's rate, at 16 connections
constexpr double kTargetP99Ms = 20.0;       // at 16 connections
constexpr int kReadConnections = 4;
constexpr int kFillConnections = 16;
const QString kPassword = QStringLiteral("bench-load-pw");

struct Options
{
    double seconds = 5.0;
    int updates = 100000;
    int cameras = 10000;
};

bool parseOptions(int argc, char** argv, Options* options)
{
    return parseBenchOptions(argc, argv,
               {{"--seconds", &options->seconds}, {"--updates", &options->updates}, {"--cameras", &options->cameras}})
        && options->seconds > 0 && options->updates >= 0 && options->cameras >= 0;
}

// What one phase measured.
struct Figures
{
    qint64 requests = 0;    // answered with 200
    qint64 failures = 0;
    int firstFailureStatus = -1;
    qint64 bodyBytes = 0;   // of the last answer
    double seconds = 0;
    std::vector<qint64> latenciesUs;

    double rate() const { return seconds > 0 ? requests / seconds : 0; }
    double percentileMs(double p) const { return benchPercentile(latenciesUs, p) / 1000.0; }
    double maxMs() const { return latenciesUs.empty() ? 0 : latenciesUs.back() / 1000.0; }

    void add(const Figures& other)
    {
        requests += other.requests;
        failures += other.failures;
        if (firstFailureStatus < 0)
            firstFailureStatus = other.firstFailureStatus;
        bodyBytes = std::max(bodyBytes, other.bodyBytes);
        latenciesUs.insert(latenciesUs.end(), other.latenciesUs.begin(), other.latenciesUs.end());
    }
};

// When a phase ends: after its time, or once its budget of requests is taken.
class Stop
{
public:
    static Stop after(double seconds) { return Stop(seconds, std::numeric_limits<qint64>::max()); }
    static Stop afterRequests(qint64 budget) { return Stop(0, budget); }

    void start()
    {
        m_deadline = m_seconds > 0
            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_seconds))
            : Clock::time_point::max();
    }
    bool takeTicket() { return Clock::now() < m_deadline && m_budget.fetch_sub(1) > 0; }

private:
    Stop(double seconds, qint64 budget): m_seconds(seconds), m_budget(budget) {}

    const double m_seconds;     // 0: no time limit
    std::atomic<qint64> m_budget;
    Clock::time_point m_deadline;
};

// One request on the connection: its HTTP status (0 without an answer) and body size.
using Request = std::function<int(WmHttpClient& client, qint64* bodyBytes)>;

// Runs the request from `connections` threads, each on its own kept client, until `stop`.
Figures runPhase(std::vector<std::unique_ptr<WmHttpClient>>& clients, int connections, Stop& stop,
    const Request& request)
{
    std::vector<Figures> perThread(static_cast<size_t>(connections));
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < connections; ++i)
    {
        threads.emplace_back(
            [&, i]()
            {
                while (!go)
                    std::this_thread::yield();
                Figures& figures = perThread[size_t(i)];
                while (stop.takeTicket())
                {
                    const Clock::time_point begin = Clock::now();
                    qint64 bytes = 0;
                    const int status = request(*clients[size_t(i)], &bytes);
                    const Clock::time_point end = Clock::now();
                    if (status != 200)
                    {
                        if (figures.firstFailureStatus < 0)
                            figures.firstFailureStatus = status;
                        ++figures.failures;
                        continue;
                    }
                    ++figures.requests;
                    figures.bodyBytes = bytes;
                    figures.latenciesUs.push_back(
                        std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count());
                }
            });
    }
    const Clock::time_point begin = Clock::now();
    stop.start();
    go = true;
    for (std::thread& thread: threads)
        thread.join();
    Figures total;
    total.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (const Figures& figures: perThread)
        total.add(figures);
    std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
    return total;
}

// Applies changes to the database for that long, numbering them on from *n.
Figures measureFloor(bench::BenchDatabase& database, int* n, double seconds)
{
    Figures figures;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point deadline = begin + std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds));
    for (Clock::time_point now = begin; now < deadline; )
    {
        const bool ok = database.applySaveCamera(++*n);
        const Clock::time_point end = Clock::now();
        if (!ok)
        {
            ++figures.failures;
            break;
        }
        ++figures.requests;
        figures.latenciesUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(end - now).count());
        now = end;
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(figures.latenciesUs.begin(), figures.latenciesUs.end());
    return figures;
}

void printHeader()
{
    std::printf("%-36s %9s %8s %8s %8s %8s %9s %7s\n", "", "rate/s", "x floor", "p50 ms", "p99 ms", "max ms",
        "requests", "failed");
}

// The ratio column stays empty without a floor rate.
void printRow(const std::string& name, const Figures& figures, double floorRate)
{
    const std::string ratio = floorRate > 0 ? QByteArray::number(figures.rate() / floorRate, 'f', 2).toStdString()
                                            : std::string("-");
    std::printf("%-36s %9.0f %8s %8.2f %8.2f %8.2f %9lld %7lld", name.c_str(), figures.rate(), ratio.c_str(),
        figures.percentileMs(0.5), figures.percentileMs(0.99), figures.maxMs(), figures.requests, figures.failures);
    if (figures.failures > 0)
        std::printf("  (first failure: status %d)", figures.firstFailureStatus);
    std::printf("\n");
    std::fflush(stdout);
}

class LoadBench
{
public:
    explicit LoadBench(const Options& options): m_options(options) {}

    int run()
    {
        std::printf("streamhub load: %.1f s a timed phase, %d updates in all, read of %d cameras\n",
            m_options.seconds, m_options.updates, m_options.cameras);
        QFile loadAverage(QStringLiteral("/proc/loadavg"));
        if (loadAverage.open(QIODevice::ReadOnly))
            std::printf("load average at start: %s", loadAverage.readAll().constData());
        std::printf("\n");
        printHeader();
        if (!m_floorDatabase.isOpen() || !measureFloor())
        {
            std::fprintf(stderr, "the floor's database did not open or apply\n");
            return 1;
        }
        if (!m_root.isValid() || !startServer())
            return 1;
        const QByteArray baseRss = m_server->status("VmRSS");

        // The read first, so that it sees the camera count exactly.
        postUpTo(m_options.cameras, "fill to ");
        readCameras();

        Figures at16;
        double floorAt16 = 0;
        for (const int connections: {1, 16, 64})
        {
            if (!measureFloor())
                return 1;
            Stop stop = Stop::after(m_options.seconds);
            const Figures figures = runPhase(m_clients, connections, stop, saveCameraRequest());
            m_updates += figures.requests;
            printRow("saveCamera, " + std::to_string(connections) + " connection" + (connections > 1 ? "s" : ""),
                figures, m_floorRate);
            if (connections == 16)
            {
                at16 = figures;
                floorAt16 = m_floorRate;
            }
        }
        postUpTo(m_options.updates, "up to ");

        std::printf("\nserver memory: at start VmRSS %s; after %lld updates VmRSS %s, VmHWM %s\n",
            baseRss.constData(), m_updates, m_server->status("VmRSS").constData(),
            m_server->status("VmHWM").constData());
        printTargets(at16, floorAt16);
        m_clients.clear();
        m_server->stop();
        return 0;
    }

private:
    // The floor for the next phases; false when a change failed.
    bool measureFloor()
    {
        const Figures floor = ::measureFloor(m_floorDatabase, &m_floorNumber, m_options.seconds);
        if (floor.failures > 0 || floor.requests == 0)
            return false;
        m_floorRate = floor.rate();
        printRow("database apply floor (in process)", floor, m_floorRate);
        return true;
    }

    // New cameras from the fill connections until `total` updates were made in all.
    void postUpTo(qint64 total, const char* name)
    {
        if (m_updates >= total)
            return;
        Stop stop = Stop::afterRequests(total - m_updates);
        const Figures figures = runPhase(m_clients, kFillConnections, stop, saveCameraRequest());
        m_updates += figures.requests;
        printRow(name + std::to_string(total) + ", " + std::to_string(kFillConnections) + " connections", figures,
            m_floorRate);
    }

    bool startServer()
    {
        m_server = std::make_unique<bench::ServerProcess>(m_root.path(), QStringLiteral(STREAMHUB_BINARY), kPassword);
        if (!m_server->start(m_root.filePath(QStringLiteral("data"))))
        {
            std::fprintf(stderr, "the server did not start:\n%s\n", m_server->standardError().constData());
            return false;
        }
        for (int i = 0; i < 64; ++i)
        {
            auto client = std::make_unique<WmHttpClient>();
            client->setUserName(QStringLiteral("admin"));
            client->setUserPassword(kPassword);
            m_clients.push_back(std::move(client));
        }
        // The resource type of cameras; the same request answers each client's first
        // challenge and opens its connection before anything is timed.
        for (const std::unique_ptr<WmHttpClient>& client: m_clients)
        {
            if (!client->doGet(url(QStringLiteral("ec2/getResourceTypes"))) || client->statusCode() != 200)
            {
                std::fprintf(stderr, "getResourceTypes failed: status %d\n", client->statusCode());
                return false;
            }
        }
        bool ok = false;
        const auto types = QJson::deserialized<ApiResourceTypeDataList>(m_clients.front()->body(), {}, &ok);
        for (const ApiResourceTypeData& type: types)
        {
            if (type.name == QLatin1String("Camera"))
                m_cameraType = type.id;
        }
        if (!ok || m_cameraType.isNull())
        {
            std::fprintf(stderr, "no resource type \"Camera\"\n");
            return false;
        }
        return true;
    }

    QUrl url(const QString& pathAndQuery) const { return QUrl(m_server->baseUrl() + QLatin1Char('/') + pathAndQuery); }

    Request saveCameraRequest()
    {
        return
            [this, target = url(QStringLiteral("ec2/saveCamera"))](WmHttpClient& client, qint64*)
            {
                const QByteArray body =
                    QJson::serialized(bench::makeCamera(++m_cameraNumber, m_parentId, m_cameraType));
                if (!client.doPost(target, "application/json", body))
                    return 0;
                return client.statusCode();
            };
    }

    void readCameras()
    {
        const QUrl target = url(QStringLiteral("ec2/getCameras"));
        // One read outside the timing, to check the answer holds every camera.
        WmHttpClient& first = *m_clients.front();
        bool ok = first.doGet(target) && first.statusCode() == 200;
        const auto cameras = QJson::deserialized<ApiCameraDataList>(first.body(), {}, &ok);
        if (!ok)
            std::printf("getCameras did not answer a camera list (status %d)\n", first.statusCode());

        Stop stop = Stop::after(m_options.seconds);
        const Figures figures = runPhase(m_clients, kReadConnections, stop,
            [target](WmHttpClient& client, qint64* bytes)
            {
                if (!client.doGet(target))
                    return 0;
                *bytes = client.body().size();
                return client.statusCode();
            });
        printRow("getCameras, " + std::to_string(kReadConnections) + " connections", figures, 0);
        std::printf("%-36s %zu cameras, JSON body %.2f MB\n", "", cameras.size(), figures.bodyBytes / 1e6);
    }

    static void printTargets(const Figures& at16, double floorRate)
    {
        const double ratio = floorRate > 0 ? at16.rate() / floorRate : 0;
        const double p99 = at16.percentileMs(0.99);
        std::printf("\ntargets at 16 connections:\n");
        std::printf("  rate >= %.1fx the floor (%.0f/s): %.0f/s = %.2fx  %s\n", kTargetRatio,
            kTargetRatio * floorRate, at16.rate(), ratio, ratio >= kTargetRatio ? "met" : "MISSED");
        std::printf("  p99 < %.0f ms: %.2f ms  %s\n", kTargetP99Ms, p99, p99 < kTargetP99Ms ? "met" : "MISSED");
    }

    const Options m_options;
    bench::BenchDatabase m_floorDatabase;
    int m_floorNumber = 0;
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/server_load_bench-XXXXXX")};
    std::unique_ptr<bench::ServerProcess> m_server;
    std::vector<std::unique_ptr<WmHttpClient>> m_clients;
    WmUuid m_cameraType;
    const WmUuid m_parentId = WmUuid::createUuid();
    std::atomic<int> m_cameraNumber{0};
    qint64 m_updates = 0;
    double m_floorRate = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
    {
        std::fprintf(stderr, "usage: %s [--seconds S] [--updates N] [--cameras N]\n", argv[0]);
        return 2;
    }
    return LoadBench(options).run();
}
