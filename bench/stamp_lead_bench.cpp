// How far the log stamps of a loaded system run ahead of real time, and whether newest
// wins: three real servers on 127.0.0.1 joined by --peer (B to A, C to A and B), each
// taking saveCamera from several writer connections at a paced total rate. Most saves
// make a new camera; a share saves one of a small pool of shared cameras, from any
// server, so changes of one object conflict. A plain program that prints figures; run by
// hand, never by CI.
//
// Figures:
// 1. The rate the servers answered at, and failures.
// 2. The stamps' lead over real time: for each save, its stamp (from A's getTransactionLog
//    once the three logs agree) against the wall clock of this process (the servers' clocks
//    on the same machine) at the request and at its answer. The commit lies between the
//    two, so stamp − answer is a lower bound of the lead at commit and stamp − request an
//    upper bound: p50, p99 and max of both, per window of the run too, and the slope of
//    the lead over the run (a clock that borrows milliseconds grows it under load).
// 3. The shared cameras: whether the three servers keep the same winner, and how many
//    answered saves were made strictly later in real time (their request after the
//    winner's answer, by more than a millisecond) and still lost.
//
// Options: --seconds S (default 20), --rate R (changes/s over the three servers, default
// 3000), --writers N (connections per server, default 8), --shared N (pool of shared
// cameras, default 200), --conflicts P (share of saves to the pool, default 0.2),
// --window S (seconds per row of the lead table, default 5).
#include "support/admin_client.h"
#include "support/bench_database.h"
#include "support/bench_options.h"
#include "support/server_process.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "common/encoding/wm_json.h"
#include "transaction/transaction.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace ec2;

namespace {

const QString kPassword = QStringLiteral("bench-stamp-secret");
const QString kSystem = QStringLiteral("stamp-lead-bench");
const WmUuid kCameraType = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));

struct Options
{
    double seconds = 20;
    double rate = 3000;
    int writers = 8;
    int shared = 200;
    double conflicts = 0.2;
    double window = 5;
};

bool parseOptions(int argc, char** argv, Options* options)
{
    return parseBenchOptions(argc, argv,
               {{"--seconds", &options->seconds}, {"--rate", &options->rate}, {"--writers", &options->writers},
                   {"--shared", &options->shared}, {"--conflicts", &options->conflicts},
                   {"--window", &options->window}})
        && options->seconds > 0 && options->rate > 0 && options->writers > 0 && options->shared > 0
        && options->conflicts >= 0 && options->conflicts <= 1 && options->window > 0;
}

// Wall-clock milliseconds since the epoch, with the fraction.
double wallMs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

// One answered save.
struct Save
{
    WmUuid camera;
    QString name;
    double sentMs = 0;
    double answeredMs = 0;
};

// The administrator's client of one server.
class Client: public bench::AdminClient
{
public:
    explicit Client(const QString& baseUrl): AdminClient(baseUrl, kPassword) {}
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Least-squares slope of y over x.
double slope(const std::vector<std::pair<double, double>>& points)
{
    if (points.size() < 2)
        return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y]: points)
    {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double n = double(points.size());
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

void printLeadRow(const char* label, const std::vector<double>& low, const std::vector<double>& high)
{
    std::printf("%-28s %8zu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", label, low.size(), percentile(low, 0.5),
        percentile(low, 0.99), percentile(low, 1), percentile(high, 0.5), percentile(high, 0.99),
        percentile(high, 1));
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
    {
        std::fprintf(stderr, "usage: %s [--seconds S] [--rate R] [--writers N] [--shared N] [--conflicts P] "
            "[--window S]\n", argv[0]);
        return 2;
    }

    QTemporaryDir root;
    std::array<std::unique_ptr<bench::ServerProcess>, 3> servers;
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i)
    {
        QDir(root.path()).mkpath(QLatin1String(names[i]));
        servers[i] = std::make_unique<bench::ServerProcess>(root.filePath(QLatin1String(names[i])),
            QStringLiteral(STREAMHUB_BINARY), kPassword);
    }
    const QStringList system{QStringLiteral("--system-name"), kSystem};
    auto& a = servers[0];
    auto& b = servers[1];
    auto& c = servers[2];
    if (!a->start(root.filePath(QStringLiteral("a/data")), system)
        || !b->start(root.filePath(QStringLiteral("b/data")), system + QStringList{QStringLiteral("--peer"), a->baseUrl()})
        || !c->start(root.filePath(QStringLiteral("c/data")),
            system + QStringList{QStringLiteral("--peer"), a->baseUrl(), QStringLiteral("--peer"), b->baseUrl()}))
    {
        std::fprintf(stderr, "the servers did not start\n");
        return 1;
    }
    std::array<std::unique_ptr<Client>, 3> readers;
    for (int i = 0; i < 3; ++i)
        readers[i] = std::make_unique<Client>(servers[i]->baseUrl());
    const auto logsAgree =
        [&]()
        {
            const int rows = readers[0]->logRows();
            return rows > 0 && readers[1]->logRows() == rows && readers[2]->logRows() == rows;
        };
    QElapsedTimer settle;
    settle.start();
    while (!logsAgree() && settle.elapsed() < 60000)
        QThread::msleep(100);

    // The shared cameras exist everywhere before the load starts.
    const WmUuid parent = WmUuid::createUuid();
    std::vector<ApiCameraData> pool;
    for (int i = 0; i < options.shared; ++i)
    {
        pool.push_back(bench::makeCamera(i, parent, kCameraType));
        readers[0]->saveCamera(pool.back());
    }
    settle.restart();
    while (!logsAgree() && settle.elapsed() < 60000)
        QThread::msleep(100);

    // The load: every writer paced to its share of the rate.
    const int writerCount = 3 * options.writers;
    const double intervalMs = 1000.0 * writerCount / options.rate;
    std::vector<std::vector<Save>> saves(static_cast<size_t>(writerCount));
    std::atomic<qint64> failures{0};
    const double startMs = wallMs();
    const double endMs = startMs + options.seconds * 1000;
    std::vector<std::thread> threads;
    for (int w = 0; w < writerCount; ++w)
    {
        threads.emplace_back([&, w]()
            {
                const int server = w % 3;
                Client client(servers[size_t(server)]->baseUrl());
                std::mt19937 random(unsigned(w) * 7919u + 17u);
                std::uniform_real_distribution<double> share(0, 1);
                std::uniform_int_distribution<int> pick(0, options.shared - 1);
                std::vector<Save>& mine = saves[size_t(w)];
                // Writers start spread over one interval.
                double nextMs = startMs + intervalMs * w / writerCount;
                for (int n = 0;; ++n)
                {
                    const double now = wallMs();
                    if (now >= endMs)
                        break;
                    if (nextMs > now)
                        std::this_thread::sleep_for(std::chrono::microseconds(qint64((nextMs - now) * 1000)));
                    nextMs += intervalMs;
                    ApiCameraData camera = share(random) < options.conflicts
                        ? pool[size_t(pick(random))] : bench::makeCamera(n, parent, kCameraType);
                    camera.name = QStringLiteral("w%1-%2").arg(w).arg(n);
                    Save save{camera.id, camera.name, wallMs(), 0};
                    if (!client.saveCamera(camera))
                    {
                        ++failures;
                        continue;
                    }
                    save.answeredMs = wallMs();
                    mine.push_back(save);
                }
            });
    }
    for (std::thread& thread: threads)
        thread.join();
    const double loadSeconds = (wallMs() - startMs) / 1000;
    qint64 answered = 0;
    for (const auto& mine: saves)
        answered += qint64(mine.size());
    std::printf("%-44s %10.0f\n", "target rate, changes/s", options.rate);
    std::printf("%-44s %10.0f\n", "answered rate, changes/s", answered / loadSeconds);
    std::printf("%-44s %10lld\n", "failed saves", static_cast<long long>(failures.load()));

    settle.restart();
    while (!logsAgree() && settle.elapsed() < 300000)
        QThread::msleep(200);
    std::printf("%-44s %10.1f\n", "seconds until the three logs agree", settle.elapsed() / 1000.0);

    // The saves by name; the stamps by camera from A's log.
    QHash<QString, const Save*> byName;
    QHash<WmUuid, const Save*> byNewCamera;
    QHash<WmUuid, std::vector<const Save*>> bySharedCamera;
    QSet<WmUuid> sharedIds;
    for (const ApiCameraData& camera: pool)
        sharedIds.insert(camera.id);
    for (const auto& mine: saves)
    {
        for (const Save& save: mine)
        {
            byName.insert(save.name, &save);
            if (sharedIds.contains(save.camera))
                bySharedCamera[save.camera].push_back(&save);
            else
                byNewCamera.insert(save.camera, &save);
        }
    }
    std::array<QHash<WmUuid, QString>, 3> winners;
    for (int i = 0; i < 3; ++i)
    {
        for (const ApiCameraData& camera: readers[size_t(i)]->cameras())
        {
            if (sharedIds.contains(camera.id))
                winners[size_t(i)].insert(camera.id, camera.name);
        }
    }

    std::vector<double> low, high;
    std::vector<std::pair<double, double>> lowOverTime;
    const int windows = std::max(1, int(std::ceil(options.seconds / options.window)));
    std::vector<std::vector<double>> windowLow(static_cast<size_t>(windows)), windowHigh(static_cast<size_t>(windows));
    for (const ApiTransactionData& row: readers[0]->transactionLog())
    {
        if (row.tran.command != ApiCommand::saveCamera)
            continue;
        const Save* save = byNewCamera.value(row.tranGuid);
        if (!save && sharedIds.contains(row.tranGuid))
            save = byName.value(winners[0].value(row.tranGuid));
        if (!save)
            continue;
        const double stamp = double(row.tran.persistentInfo.timestamp);
        // A stamp is a whole millisecond: the lead is what lies beyond the millisecond of
        // the moment it is compared with.
        const double lower = stamp - std::floor(save->answeredMs);
        const double upper = stamp - std::floor(save->sentMs);
        low.push_back(lower);
        high.push_back(upper);
        const double at = (save->sentMs - startMs) / 1000;
        lowOverTime.emplace_back(at, lower);
        const size_t window = size_t(std::clamp(int(at / options.window), 0, windows - 1));
        windowLow[window].push_back(lower);
        windowHigh[window].push_back(upper);
    }
    std::printf("\n%-28s %8s %9s %9s %9s %9s %9s %9s\n", "lead of the stamp, ms", "saves", "-answer", "p99",
        "max", "-request", "p99", "max");
    std::printf("%-28s %8s %9s %9s %9s %9s %9s %9s\n", "", "", "p50", "", "", "p50", "", "");
    printLeadRow("whole run", low, high);
    for (int i = 0; i < windows; ++i)
    {
        const QByteArray label = QStringLiteral("from %1 s").arg(i * options.window).toUtf8();
        printLeadRow(label.constData(), windowLow[size_t(i)], windowHigh[size_t(i)]);
    }
    std::printf("%-44s %10.2f\n", "growth of the lead (stamp - answer), ms/s", slope(lowOverTime));
    std::printf("%-44s %10s\n", "target: max lead at commit, ms", "< 50");

    int agreed = 0;
    int overtaken = 0;
    double worstMarginMs = 0;
    for (const ApiCameraData& camera: pool)
    {
        const QString name = winners[0].value(camera.id);
        agreed += name == winners[1].value(camera.id) && name == winners[2].value(camera.id);
        const Save* winner = byName.value(name);
        if (!winner)
            continue; // no save of the load reached it
        for (const Save* save: bySharedCamera.value(camera.id))
        {
            const double margin = save->sentMs - winner->answeredMs;
            if (margin > 1)
            {
                ++overtaken;
                worstMarginMs = std::max(worstMarginMs, margin);
            }
        }
    }
    std::printf("\n%-44s %10d\n", "shared cameras", options.shared);
    std::printf("%-44s %10d\n", "  with the same winner on A, B and C", agreed);
    std::printf("%-44s %10d\n", "  saves lost to a save answered before them", overtaken);
    std::printf("%-44s %10.1f\n", "  the widest such gap, ms", worstMarginMs);

    for (auto& server: servers)
        server->stop();
    return 0;
}
