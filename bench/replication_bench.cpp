// Replication figures of three real servers on 127.0.0.1 joined by --peer (B to A, C to A
// and B). A plain program that prints a table; run by hand, never by CI.
//
// 1. Latency: saveCamera on A, one at a time; the time from A's answer until the camera
//    is readable on B and on C (polled): p50, p99, max.
// 2. Throughput: saveCamera on A from 16 keep-alive connections for a time; A's rate,
//    and the rate at which B's and C's logs reach A's (changes over the time until
//    their logs hold as many rows as A's).
// 3. Catch-up: B stopped while A takes N changes, then started: the time until B's log
//    holds as many rows as A's, and that rate against the bare SQLite apply of N changes
//    in this process (the floor).
// 4. Resident memory of each server at the end.
//
// Options: --seconds S (throughput phase, default 5), --samples N (latency, default 300),
// --catchup N (default 100000).
#include "support/admin_client.h"
#include "support/bench_database.h"
#include "support/server_process.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "common/encoding/wm_json.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace ec2;

namespace {

const QString kPassword = QStringLiteral("bench-admin-secret");
const QString kSystem = QStringLiteral("replication-bench");
const WmUuid kCameraType = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));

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

// Milliseconds until the condition holds (polled), or -1 after the limit.
template<class Condition>
double waitMs(Condition condition, double limitMs = 600000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
        if (timer.elapsed() > limitMs)
            return -1;
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    int samples = 300;
    int catchup = 100000;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--samples"))
            samples = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--catchup"))
            catchup = std::atoi(argv[i + 1]);
    }

    QTemporaryDir root;
    auto server = [&](const char* name)
        {
            return std::make_unique<bench::ServerProcess>(root.filePath(QLatin1String(name)), QStringLiteral(STREAMHUB_BINARY),
                kPassword);
        };
    QDir(root.path()).mkpath(QStringLiteral("a"));
    QDir(root.path()).mkpath(QStringLiteral("b"));
    QDir(root.path()).mkpath(QStringLiteral("c"));
    auto a = server("a");
    auto b = server("b");
    auto c = server("c");
    const QStringList system{QStringLiteral("--system-name"), kSystem};
    if (!a->start(root.filePath(QStringLiteral("a/data")), system)
        || !b->start(root.filePath(QStringLiteral("b/data")), system + QStringList{QStringLiteral("--peer"), a->baseUrl()})
        || !c->start(root.filePath(QStringLiteral("c/data")),
            system + QStringList{QStringLiteral("--peer"), a->baseUrl(), QStringLiteral("--peer"), b->baseUrl()}))
    {
        std::fprintf(stderr, "the servers did not start\n");
        return 1;
    }
    Client onA(a->baseUrl());
    Client onB(b->baseUrl());
    Client onC(c->baseUrl());
    const WmUuid serverId = WmUuid::createUuid();
    waitMs([&]() { return onB.logRows() == onA.logRows() && onC.logRows() == onA.logRows(); }, 30000);

    // 1. Latency.
    std::vector<double> toB, toC;
    int n = 0;
    for (int i = 0; i < samples; ++i)
    {
        const ApiCameraData camera = bench::makeCamera(++n, serverId, kCameraType);
        if (!onA.saveCamera(camera))
            continue;
        QElapsedTimer since;
        since.start();
        bool onBDone = false, onCDone = false;
        while (!(onBDone && onCDone) && since.elapsed() < 30000)
        {
            if (!onBDone && onB.hasCamera(camera.id))
            {
                onBDone = true;
                toB.push_back(since.nsecsElapsed() / 1e6);
            }
            if (!onCDone && onC.hasCamera(camera.id))
            {
                onCDone = true;
                toC.push_back(since.nsecsElapsed() / 1e6);
            }
        }
    }
    std::printf("%-40s %8s %8s %8s\n", "replication latency (polled)", "p50 ms", "p99 ms", "max ms");
    std::printf("%-40s %8.2f %8.2f %8.2f\n", "A -> B", percentile(toB, 0.5), percentile(toB, 0.99), percentile(toB, 1));
    std::printf("%-40s %8.2f %8.2f %8.2f\n", "A -> C", percentile(toC, 0.5), percentile(toC, 0.99), percentile(toC, 1));

    // 2. Throughput at 16 connections.
    std::atomic<int> next{n};
    std::atomic<int> saved{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    QElapsedTimer phase;
    phase.start();
    for (int i = 0; i < 16; ++i)
    {
        writers.emplace_back([&]()
            {
                Client client(a->baseUrl());
                while (!stop)
                {
                    if (client.saveCamera(bench::makeCamera(++next, serverId, kCameraType)))
                        ++saved;
                }
            });
    }
    QThread::msleep(qint64(seconds * 1000));
    stop = true;
    for (std::thread& writer: writers)
        writer.join();
    const double writeSeconds = phase.nsecsElapsed() / 1e9;
    const int rows = onA.logRows();
    const double bMs = waitMs([&]() { return onB.logRows() >= rows; });
    const double cMs = waitMs([&]() { return onC.logRows() >= rows; });
    const double bSeconds = std::max(writeSeconds, phase.nsecsElapsed() / 1e9 - (cMs > 0 ? cMs / 1e3 : 0));
    std::printf("\n%-40s %10s\n", "throughput, 16 connections on A", "changes/s");
    std::printf("%-40s %10.0f\n", "A answered", saved / writeSeconds);
    std::printf("%-40s %10.0f\n", "B caught up", bMs < 0 ? 0.0 : saved / (writeSeconds + bMs / 1e3));
    std::printf("%-40s %10.0f\n", "C caught up", cMs < 0 ? 0.0 : saved / (bSeconds + cMs / 1e3));

    // 3. Catch-up after an absence.
    b->stop();
    {
        std::atomic<int> left{catchup};
        std::vector<std::thread> fill;
        for (int i = 0; i < 16; ++i)
        {
            fill.emplace_back([&]()
                {
                    Client client(a->baseUrl());
                    while (left.fetch_sub(1) > 0)
                        client.saveCamera(bench::makeCamera(++next, serverId, kCameraType));
                });
        }
        for (std::thread& thread: fill)
            thread.join();
    }
    const int target = onA.logRows();
    QElapsedTimer catchUp;
    catchUp.start();
    if (!b->start(root.filePath(QStringLiteral("b/data")),
        system + QStringList{QStringLiteral("--peer"), a->baseUrl(), QStringLiteral("--peer"), c->baseUrl()}))
    {
        std::fprintf(stderr, "B did not start again\n");
        return 1;
    }
    Client onB2(b->baseUrl());
    waitMs([&]() { return onB2.logRows() >= target; });
    const double catchUpSeconds = catchUp.nsecsElapsed() / 1e9;

    bench::BenchDatabase floorDatabase;
    QElapsedTimer floorTimer;
    floorTimer.start();
    for (int i = 0; i < catchup; ++i)
        floorDatabase.applySaveCamera(i);
    const double floorSeconds = floorTimer.nsecsElapsed() / 1e9;
    std::printf("\n%-40s %10s %10s %8s\n", "catch-up", "changes", "seconds", "x floor");
    std::printf("%-40s %10d %10.2f %8.2f\n", "B after an absence", catchup, catchUpSeconds,
        floorSeconds / catchUpSeconds);
    std::printf("%-40s %10d %10.2f\n", "floor: bare SQLite apply", catchup, floorSeconds);

    std::printf("\n%-40s %12s %12s %12s\n", "resident memory", "A", "B", "C");
    std::printf("%-40s %12s %12s %12s\n", "VmRSS", a->status("VmRSS").constData(), b->status("VmRSS").constData(),
        c->status("VmRSS").constData());
    a->stop();
    b->stop();
    c->stop();
    return 0;
}
