// The real `streamhub` against a single-node etcd (Debian's `etcd-server`) on the same
// machine, driven by the same keep-alive client. A plain program that prints a table; run
// by hand (bench/etcd_compare.sh installs etcd when it is missing), never by CI.
//
// Each row pairs a streamhub phase with an etcd phase of the same shape; the rows are run
// in rounds (three by default), the order of the pair alternating from round to round, and
// the table prints the median of each figure and the median of the per-round ratios, with
// their lowest and highest (one run's spread, against which to read a small difference):
// - saveCamera (JSON, a new camera each time) vs PUT of the same JSON through etcd's JSON
//   gateway, at 1, 16 and 64 connections;
// - one camera by id (getCameras of a server that owns only it) vs a serializable range GET
//   of one key, at 16 connections;
// - an authenticated getCurrentTime vs GET /version, at 64 connections;
// - streamhub's read of one camera from 4 connections while 16 connections save, against
//   the same read alone; and etcd's serializable GET while 16 connections PUT, against it
//   alone, in the same round: both servers and the clients share the machine's cores, so
//   etcd's ratio tells how much of the fall is the machine's;
// - the SQLite floor: saveCamera applied straight to a durable file database in this
//   process, one change per transaction (as the server's lone update does).
// Then both are filled to the same number of writes (--updates, default 100000, or what
// the timed phases wrote to either, if more) and their resident memory is printed.
// Options: --seconds S (each phase, default 3), --rounds N (default 3), --updates N,
// --load-only 1 (only the read under writers, for a profile; the writers' rate is printed
// too), --load-writers N (its writers, default 16), --load-readers N (its readers, 0 to 4,
// default 4; 0, with --load-only 1, times the writers alone on each side in turn and prints
// their rate, latency, and the server's CPU time and bytes sent to storage per write: the
// commit path without readers sharing the cores).
#include "support/bench_database.h"
#include "support/bench_options.h"
#include "support/bench_percentile.h"
#include "support/bench_row.h"
#include "support/child_process.h"
#include "support/etcd_process.h"
#include "support/server_process.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "common/encoding/wm_json.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ec2;

namespace {

using Clock = std::chrono::steady_clock;

const QString kPassword = QStringLiteral("bench-etcd-pw");
constexpr int kMaxConnections = 64;
constexpr int kLoadReaders = 4;
constexpr int kLoadWriters = 16;

struct Options
{
    double seconds = 3.0;
    int rounds = 3;
    int updates = 100000;
    int loadOnly = 0; // 1: only the read under writers, and no fill (to profile the server)
    int loadWriters = 16; // the writers of that phase (at most 64)
    int loadReaders = kLoadReaders; // its readers; 0: the writers alone (with --load-only 1)
};

bool parseOptions(int argc, char** argv, Options* options)
{
    return parseBenchOptions(argc, argv,
               {{"--seconds", &options->seconds}, {"--rounds", &options->rounds}, {"--updates", &options->updates},
                   {"--load-only", &options->loadOnly}, {"--load-writers", &options->loadWriters},
                   {"--load-readers", &options->loadReaders}})
        && options->seconds > 0 && options->rounds > 0 && options->updates >= 0 && options->loadWriters > 0
        && options->loadWriters <= kMaxConnections && options->loadReaders >= 0 && options->loadReaders <= kLoadReaders
        && (options->loadReaders > 0 || options->loadOnly);
}

struct Figures
{
    qint64 requests = 0;
    qint64 failures = 0;
    int firstFailureStatus = -1;
    double seconds = 0;
    std::vector<qint64> latenciesUs;

    double rate() const { return seconds > 0 ? requests / seconds : 0; }
    double percentileMs(double p) const { return benchPercentile(latenciesUs, p) / 1000.0; }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// "lowest-highest" of the per-round values: how far one run's rounds spread, beside their median.
std::string range(const std::vector<double>& values)
{
    if (values.empty())
        return "-";
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.2f-%.2f", *lowest, *highest);
    return text;
}

// One request on a kept client: its HTTP status (0 without an answer).
using Request = std::function<int(WmHttpClient& client)>;

// Runs `request` from each client in its own thread until the deadline, or until `budget`
// requests were taken when it is not negative.
Figures runPhase(const std::vector<WmHttpClient*>& clients, double seconds, const Request& request,
    qint64 budget = -1)
{
    std::vector<Figures> perThread(clients.size());
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    std::atomic<qint64> tickets{budget < 0 ? std::numeric_limits<qint64>::max() : budget};
    const Clock::time_point deadline = seconds > 0
        ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
        : Clock::time_point::max();
    for (size_t i = 0; i < clients.size(); ++i)
    {
        threads.emplace_back(
            [&, i]()
            {
                while (!go)
                    std::this_thread::yield();
                Figures& figures = perThread[i];
                while (Clock::now() < deadline && tickets.fetch_sub(1) > 0)
                {
                    const Clock::time_point begin = Clock::now();
                    const int status = request(*clients[i]);
                    const Clock::time_point end = Clock::now();
                    if (status != 200)
                    {
                        if (figures.firstFailureStatus < 0)
                            figures.firstFailureStatus = status;
                        ++figures.failures;
                        continue;
                    }
                    ++figures.requests;
                    figures.latenciesUs.push_back(
                        std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count());
                }
            });
    }
    const Clock::time_point begin = Clock::now();
    go = true;
    for (std::thread& thread: threads)
        thread.join();
    Figures total;
    total.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (const Figures& figures: perThread)
    {
        total.requests += figures.requests;
        total.failures += figures.failures;
        if (total.firstFailureStatus < 0)
            total.firstFailureStatus = figures.firstFailureStatus;
        total.latenciesUs.insert(total.latenciesUs.end(), figures.latenciesUs.begin(), figures.latenciesUs.end());
    }
    std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
    return total;
}

// The medians of one figure over the rounds.
struct Row
{
    std::string name;
    std::vector<double> ours, theirs, ratio, ourP50, ourP99, theirP50, theirP99;
    qint64 failures = 0;
    int firstFailureStatus = -1;

    void add(const Figures& a, const Figures& b)
    {
        ours.push_back(a.rate());
        theirs.push_back(b.rate());
        ratio.push_back(b.rate() > 0 ? a.rate() / b.rate() : 0);
        ourP50.push_back(a.percentileMs(0.5));
        ourP99.push_back(a.percentileMs(0.99));
        theirP50.push_back(b.percentileMs(0.5));
        theirP99.push_back(b.percentileMs(0.99));
        failures += a.failures + b.failures;
        if (firstFailureStatus < 0)
            firstFailureStatus = a.failures ? a.firstFailureStatus : b.firstFailureStatus;
    }

    void print(const char* note = "") const
    {
        std::printf("%-52s %9.0f %9.0f %6.2f %11s %7.2f %7.2f %7.2f %7.2f%s", name.c_str(), median(ours), median(theirs),
            median(ratio), range(ratio).c_str(), median(ourP50), median(ourP99), median(theirP50), median(theirP99),
            note);
        if (failures)
            std::printf("  (%lld failed, first status %d)", failures, firstFailureStatus);
        std::printf("\n");
    }
};

class CompareBench
{
public:
    explicit CompareBench(const Options& options): m_options(options) {}

    int run()
    {
        const QString etcdBinary = bench::EtcdProcess::findBinary();
        if (etcdBinary.isEmpty())
        {
            std::fprintf(stderr, "etcd is not installed: apt-get install etcd-server (bench/etcd_compare.sh does)\n");
            return 2;
        }
        if (!m_root.isValid() || !m_floorDatabase.isOpen() || !startStreamhub() || !startEtcd(etcdBinary))
            return 1;

        QFile loadAverage(QStringLiteral("/proc/loadavg"));
        if (loadAverage.open(QIODevice::ReadOnly))
            std::printf("load average at start: %s", loadAverage.readAll().constData());
        std::printf("%d rounds of %.1f s phases; streamhub at %s (pid %d), etcd at %s\n\n", m_options.rounds,
            m_options.seconds, qPrintable(m_streamhub->baseUrl()), int(m_streamhub->pid()),
            qPrintable(m_etcd->baseUrl()));

        struct Pair
        {
            std::string name;
            int connections;
            Request ours;
            Request theirs;
        };
        const std::vector<Pair> pairs{
            {"saveCamera vs PUT, 1 connection", 1, saveCamera(), put()},
            {"saveCamera vs PUT, 16 connections", 16, saveCamera(), put()},
            {"saveCamera vs PUT, 64 connections", 64, saveCamera(), put()},
            {"one camera by id vs serializable GET, 16 connections", 16, cameraById(), serializableGet()},
            {"auth. getCurrentTime vs /version, 64 connections", 64, currentTime(), version()},
        };
        std::vector<Row> rows(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i)
            rows[i].name = pairs[i].name;
        Row underLoad;
        underLoad.name = "read by id under " + std::to_string(m_options.loadWriters) + " writers vs alone (streamhub)";
        Row theirUnderLoad;
        theirUnderLoad.name = "serializable GET under " + std::to_string(m_options.loadWriters)
            + " writers vs alone (etcd)";
        std::vector<double> floorRates;

        for (int round = 0; round < m_options.rounds; ++round)
        {
            if (!m_options.loadOnly)
                floorRates.push_back(measureFloor());
            for (size_t i = 0; i < pairs.size() && !m_options.loadOnly; ++i)
            {
                const Pair& pair = pairs[i];
                Figures ours, theirs;
                inTurns(round,
                    [&](bool ourTurn)
                    {
                        if (ourTurn)
                            ours = runPhase(clients(m_ourClients, 0, pair.connections), m_options.seconds, pair.ours);
                        else
                            theirs = runPhase(clients(m_theirClients, 0, pair.connections), m_options.seconds,
                                pair.theirs);
                    });
                rows[i].add(ours, theirs);
            }
            if (m_options.loadReaders == 0)
            {
                inTurns(round,
                    [&](bool ourTurn)
                    {
                        if (ourTurn)
                            printWritersAlone("streamhub", m_streamhub->pid(), clients(m_ourClients, kLoadReaders,
                                m_options.loadWriters), saveCamera());
                        else
                            printWritersAlone("etcd", m_etcd->pid(), clients(m_theirClients, 0, m_options.loadWriters),
                                put());
                    });
                std::printf("round %d of %d done\n", round + 1, m_options.rounds);
                std::fflush(stdout);
                continue;
            }
            inTurns(round,
                [&](bool ourTurn)
                {
                    const ReadsUnderWriters figures = ourTurn
                        ? readsUnderWriters(m_ourClients, cameraById(), saveCamera())
                        : readsUnderWriters(m_theirClients, serializableGet(), put());
                    (ourTurn ? underLoad : theirUnderLoad).add(figures.loaded, figures.alone);
                    if (m_options.loadOnly)
                    {
                        std::printf("%s writers meanwhile: %.0f/s\n", ourTurn ? "streamhub" : "etcd",
                            figures.written.rate());
                    }
                });
            std::printf("round %d of %d done\n", round + 1, m_options.rounds);
            std::fflush(stdout);
        }

        if (m_options.loadReaders == 0)
            return 0; // the writers' figures were printed each round
        std::printf("\n%-52s %9s %9s %6s %11s %7s %7s %7s %7s\n", "median of the rounds", "ours/s", "etcd/s", "ratio",
            "ratios", "p50 ms", "p99 ms", "e p50", "e p99");
        for (const Row& row: rows)
            row.print();
        for (const Row* row: {&underLoad, &theirUnderLoad})
            row->print("   (second column: alone)");
        if (m_options.loadOnly)
            return 0;
        std::printf("%-52s %9.0f\n", "SQLite FULL floor, one change per commit (in process)", median(floorRates));
        std::printf("WAL pages (of %d bytes) per saveCamera: %.1f alone, %.1f in a commit of 16\n",
            m_floorDatabase.pageSize(), m_floorDatabase.walPagesPerSave(&m_floorNumber, 50, 1),
            m_floorDatabase.walPagesPerSave(&m_floorNumber, 6, 16));

        fillAndCompareMemory();
        printTargets(rows, underLoad);
        m_ourClients.clear();
        m_theirClients.clear();
        m_streamhub->stop();
        m_etcd->stop();
        return 0;
    }

private:
    // Runs each side once, ours first in even rounds: the order alternates from round to
    // round, so that neither side always runs on a warmer disk.
    static void inTurns(int round, const std::function<void(bool ourTurn)>& run)
    {
        for (int turn = 0; turn < 2; ++turn)
            run((turn == 0) == (round % 2 == 0));
    }

    struct ReadsUnderWriters
    {
        Figures alone;
        Figures loaded;
        Figures written;
    };

    // A side's reads from its first clients alone, then while its writers (the clients
    // after the readers) write.
    ReadsUnderWriters readsUnderWriters(std::vector<std::unique_ptr<WmHttpClient>>& all, const Request& read,
        const Request& write)
    {
        ReadsUnderWriters result;
        result.alone = runPhase(clients(all, 0, m_options.loadReaders), m_options.seconds, read);
        std::thread writers(
            [&]()
            {
                result.written = runPhase(clients(all, kLoadReaders, m_options.loadWriters), m_options.seconds, write);
            });
        result.loaded = runPhase(clients(all, 0, m_options.loadReaders), m_options.seconds, read);
        writers.join();
        return result;
    }

    static std::vector<WmHttpClient*> clients(std::vector<std::unique_ptr<WmHttpClient>>& all, int first, int count)
    {
        std::vector<WmHttpClient*> result;
        for (int i = first; i < first + count; ++i)
            result.push_back(all[size_t(i)].get());
        return result;
    }

    // The writers alone on one side: their rate and latency, and the server's CPU and bytes
    // sent to storage per write (what is dirtied during the phase: a page the phase dirtied
    // and the disk has not taken yet counts too).
    void printWritersAlone(const char* side, pid_t pid, const std::vector<WmHttpClient*>& writerClients,
        const Request& request)
    {
        const qint64 cpuBefore = bench::processCpuUs(pid);
        const qint64 bytesBefore = bench::processWriteBytes(pid);
        const Figures writers = runPhase(writerClients, m_options.seconds, request);
        const double cpuUs = double(bench::processCpuUs(pid) - cpuBefore);
        const qint64 bytesAfter = bench::processWriteBytes(pid);
        const double perWrite = writers.requests > 0 ? 1.0 / double(writers.requests) : 0.0;
        const QByteArray bytes = bytesBefore < 0 || bytesAfter < 0
            ? QByteArray("?") : QByteArray::number(double(bytesAfter - bytesBefore) * perWrite / 1000.0, 'f', 1);
        std::printf("writers alone, %-9s %.0f/s, p50 %.2f ms, p99 %.2f ms, server CPU %.0f us, %s KB to storage"
            " a write\n", side, writers.rate(), writers.percentileMs(0.5), writers.percentileMs(0.99),
            cpuUs * perWrite, bytes.constData());
    }

    double measureFloor()
    {
        const Clock::time_point deadline = Clock::now()
            + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_options.seconds));
        const Clock::time_point begin = Clock::now();
        qint64 applied = 0;
        while (Clock::now() < deadline && m_floorDatabase.applySaveCamera(++m_floorNumber))
            ++applied;
        return applied / std::chrono::duration<double>(Clock::now() - begin).count();
    }

    bool startStreamhub()
    {
        m_streamhub = std::make_unique<bench::ServerProcess>(m_root.path(), QStringLiteral(STREAMHUB_BINARY), kPassword);
        if (!m_streamhub->start(m_root.filePath(QStringLiteral("streamhub-data"))))
        {
            std::fprintf(stderr, "streamhub did not start:\n%s\n", m_streamhub->standardError().constData());
            return false;
        }
        for (int i = 0; i < kMaxConnections + kLoadReaders; ++i)
        {
            auto client = std::make_unique<WmHttpClient>();
            client->setUserName(QStringLiteral("admin"));
            client->setUserPassword(kPassword);
            // Answers its first challenge and opens its connection before anything is timed.
            if (!client->doGet(ourUrl(QStringLiteral("ec2/getResourceTypes"))) || client->statusCode() != 200)
            {
                std::fprintf(stderr, "getResourceTypes failed: status %d\n", client->statusCode());
                return false;
            }
            if (i == 0)
            {
                bool ok = false;
                for (const ApiResourceTypeData& type:
                    QJson::deserialized<ApiResourceTypeDataList>(client->body(), {}, &ok))
                {
                    if (type.name == QLatin1String("Camera"))
                        m_cameraType = type.id;
                }
            }
            m_ourClients.push_back(std::move(client));
        }
        if (m_cameraType.isNull())
        {
            std::fprintf(stderr, "no resource type \"Camera\"\n");
            return false;
        }
        // The camera the reads ask for: the only one of its server.
        ApiCameraData one = bench::makeCamera(0, m_lonelyServer, m_cameraType);
        m_oneCameraBody = QJson::serialized(one);
        WmHttpClient& first = *m_ourClients.front();
        return first.doPost(ourUrl(QStringLiteral("ec2/saveCamera")), "application/json", m_oneCameraBody)
            && first.statusCode() == 200;
    }

    bool startEtcd(const QString& binary)
    {
        m_etcd = std::make_unique<bench::EtcdProcess>(m_root.path(), binary);
        if (!m_etcd->start(m_root.filePath(QStringLiteral("etcd-data"))))
        {
            std::fprintf(stderr, "etcd did not start:\n%s\n", m_etcd->standardError().constData());
            return false;
        }
        for (int i = 0; i < kMaxConnections + kLoadReaders; ++i)
        {
            auto client = std::make_unique<WmHttpClient>();
            if (!client->doGet(theirUrl(QStringLiteral("version"))) || client->statusCode() != 200)
                return false;
            m_theirClients.push_back(std::move(client));
        }
        WmHttpClient& first = *m_theirClients.front();
        return first.doPost(theirUrl(QStringLiteral("v3/kv/put")), "application/json",
                   putBody("cameras/one", m_oneCameraBody))
            && first.statusCode() == 200;
    }

    QUrl ourUrl(const QString& path) const { return QUrl(m_streamhub->baseUrl() + QLatin1Char('/') + path); }
    QUrl theirUrl(const QString& path) const { return QUrl(m_etcd->baseUrl() + QLatin1Char('/') + path); }

    static QByteArray putBody(const QByteArray& key, const QByteArray& value)
    {
        return QByteArray("{\"key\":\"" + key.toBase64() + "\",\"value\":\"" + value.toBase64() + "\"}");
    }

    Request saveCamera()
    {
        return [this, target = ourUrl(QStringLiteral("ec2/saveCamera"))](WmHttpClient& client)
            {
                const QByteArray body =
                    QJson::serialized(bench::makeCamera(++m_cameraNumber, m_parentId, m_cameraType));
                return client.doPost(target, "application/json", body) ? client.statusCode() : 0;
            };
    }

    Request put()
    {
        return [this, target = theirUrl(QStringLiteral("v3/kv/put"))](WmHttpClient& client)
            {
                // The same JSON as the camera saved on the other side.
                const ApiCameraData camera = bench::makeCamera(++m_keyNumber, m_parentId, m_cameraType);
                const QByteArray body = putBody("cameras/" + camera.id.toString().toLatin1(), QJson::serialized(camera));
                return client.doPost(target, "application/json", body) ? client.statusCode() : 0;
            };
    }

    Request cameraById()
    {
        return [target = ourUrl(QStringLiteral("ec2/getCameras?id=") + m_lonelyServer.toString())](WmHttpClient& client)
            {
                return client.doGet(target) && client.body().size() > 2 ? client.statusCode() : 0;
            };
    }

    Request serializableGet()
    {
        return [target = theirUrl(QStringLiteral("v3/kv/range")),
                   body = QByteArray("{\"key\":\"" + QByteArray("cameras/one").toBase64()
                       + "\",\"serializable\":true}")](
                   WmHttpClient& client)
            {
                return client.doPost(target, "application/json", body) && client.body().contains("\"kvs\"")
                    ? client.statusCode() : 0;
            };
    }

    Request currentTime()
    {
        return [target = ourUrl(QStringLiteral("ec2/getCurrentTime"))](WmHttpClient& client)
            {
                return client.doGet(target) ? client.statusCode() : 0;
            };
    }

    Request version()
    {
        return [target = theirUrl(QStringLiteral("version"))](WmHttpClient& client)
            {
                return client.doGet(target) ? client.statusCode() : 0;
            };
    }

    void fillAndCompareMemory()
    {
        // The same count on both sides, also when the timed phases took one past --updates.
        const qint64 target = std::max<qint64>({qint64(m_options.updates), m_cameraNumber.load(), m_keyNumber.load()});
        const qint64 ourMore = target - m_cameraNumber.load();
        const qint64 theirMore = target - m_keyNumber.load();
        const Figures ours = runPhase(clients(m_ourClients, 0, kLoadWriters), 0, saveCamera(), ourMore);
        const Figures theirs = runPhase(clients(m_theirClients, 0, kLoadWriters), 0, put(), theirMore);
        // A side whose timed phases already wrote the count needed no fill: no rate to show.
        const auto fillRate = [](const Figures& figures)
        { return figures.requests > 0 ? QByteArray::number(qRound(figures.rate())) + "/s" : QByteArray("none needed"); };
        std::printf("\nafter %lld writes each (filled at 16 connections: %s vs %s):\n",
            static_cast<long long>(target), fillRate(ours).constData(), fillRate(theirs).constData());
        std::printf("  streamhub VmRSS %s (VmHWM %s)\n", m_streamhub->status("VmRSS").constData(),
            m_streamhub->status("VmHWM").constData());
        std::printf("  etcd      VmRSS %s (VmHWM %s)\n", m_etcd->status("VmRSS").constData(),
            m_etcd->status("VmHWM").constData());
        m_ourRssKb = m_streamhub->status("VmRSS").split(' ').value(0).toLongLong();
        m_theirRssKb = m_etcd->status("VmRSS").split(' ').value(0).toLongLong();
    }

    // The speed table's rows: each ratio against the other side of the same run.
    void printTargets(const std::vector<Row>& rows, const Row& underLoad) const
    {
        const auto pair =
            [](const char* name, const Row& row, const char* target)
            {
                printBenchRow(name, benchRate(median(row.ours)), benchRate(median(row.theirs)),
                    median(row.ratio), target);
            };
        std::printf("\n");
        pair("saveCamera vs etcd PUT, 16 connections", rows[1], ">= 1.5x");
        // Against etcd's p99 in the same run: on a loaded machine both move together.
        const double theirP99 = median(rows[1].theirP99);
        printBenchRow("saveCamera at 16 connections, p99 vs etcd's", benchMillis(median(rows[1].ourP99)),
            benchMillis(theirP99), theirP99 > 0 ? median(rows[1].ourP99) / theirP99 : -1, "<= 1.0x");
        pair("saveCamera vs etcd PUT, 64 connections", rows[2], ">= 1.5x");
        pair("one camera by id vs serializable GET, 16 connections", rows[3], ">= 1.5x");
        pair("authenticated getCurrentTime vs etcd /version, 64 connections", rows[4], ">= 1.0x");
        pair("a read while 16 connections write, vs alone", underLoad, ">= 0.9x");
        printBenchRow("RSS after the fill vs etcd", std::to_string(m_ourRssKb) + " kB",
            std::to_string(m_theirRssKb) + " kB",
            m_theirRssKb > 0 ? double(m_ourRssKb) / m_theirRssKb : -1, "<= 1.0x");
    }

    const Options m_options;
    bench::BenchDatabase m_floorDatabase;
    int m_floorNumber = 0;
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/etcd_compare_bench-XXXXXX")};
    std::unique_ptr<bench::ServerProcess> m_streamhub;
    std::unique_ptr<bench::EtcdProcess> m_etcd;
    std::vector<std::unique_ptr<WmHttpClient>> m_ourClients;
    std::vector<std::unique_ptr<WmHttpClient>> m_theirClients;
    WmUuid m_cameraType;
    const WmUuid m_parentId = WmUuid::createUuid();
    const WmUuid m_lonelyServer = WmUuid::createUuid();
    QByteArray m_oneCameraBody;
    std::atomic<qint64> m_cameraNumber{0};
    std::atomic<qint64> m_keyNumber{0};
    qint64 m_ourRssKb = 0;
    qint64 m_theirRssKb = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
    {
        std::fprintf(stderr,
            "usage: %s [--seconds S] [--rounds N] [--updates N] [--load-only 1] [--load-writers N]"
            " [--load-readers N]\n", argv[0]);
        return 2;
    }
    return CompareBench(options).run();
}
