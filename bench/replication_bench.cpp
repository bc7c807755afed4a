// Replication figures of real servers on 127.0.0.1 joined by --peer. A plain program that
// prints a table and its speed-table rows; run by hand, never by CI.
//
// 1. Latency: saveCamera on A, one at a time; the time from A's answer until the camera
//    is readable on B and on C: p50, p99, max. Once in a chain (B joined to A, C only to
//    B: one hop and two hops) and once in the mesh of the later phases (B to A, C to A
//    and B). Each sample's camera has a parent of its own, so that one thread per server
//    polls that parent's cameras alone, back to back on a keep-alive connection. Beside
//    them: one poll's round trip (how finely a sample is seen) and A's own answer (a
//    commit, which each hop repeats before it passes the change on).
// 2. Throughput: saveCamera on A from 16 keep-alive connections for a time; A's rate,
//    and the rate at which B's and C's logs reach A's (changes over the time until
//    their logs hold as many rows as A's).
// 3. Catch-up: B stopped while A takes N changes, then started: the time until B's log
//    holds as many rows as A's, and that rate against the bare SQLite apply of N changes
//    in this process (the floor).
// 4. Resident memory of each server at the end.
//
// Options: --seconds S (throughput phase, default 5), --samples N (latency, default 300),
// --catchup N (default 100000), --binary PATH (the server program; default the one built
// beside this, e.g. to compare an older build in the same run).
#include "support/admin_client.h"
#include "support/bench_database.h"
#include "support/bench_row.h"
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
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

    // Whether a camera of that parent is readable here: a list of one or none.
    bool hasCameraOf(const WmUuid& parentId)
    {
        return get(QStringLiteral("/ec2/getCameras?format=csv&id=") + parentId.toString()).count('\n') > 1;
    }
};

// A thread with a client of one server of its own: given a parent id and a start, it polls
// until a camera of that parent is readable there and keeps the milliseconds since the start.
class Poller
{
public:
    explicit Poller(const QString& baseUrl): m_thread([this, baseUrl]() { run(baseUrl); }) {}

    ~Poller()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void start(const WmUuid& parentId, const QElapsedTimer& since)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_parentId = parentId;
        m_since = since;
        m_result = -2;
        m_wake.notify_all();
    }

    // Milliseconds, or -1 when the camera did not come within 30 s.
    double wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this]() { return m_result != -2; });
        return m_result;
    }

    // The milliseconds of each poll, after wait(): how finely a sample is seen.
    std::vector<double> pollTimes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pollTimes;
    }

private:
    void run(const QString& baseUrl)
    {
        Client client(baseUrl);
        client.hasCameraOf(WmUuid::createUuid()); // connected and authenticated before the first sample
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_wake.wait(lock, [this]() { return m_stop || !m_parentId.isNull(); });
            if (m_stop)
                return;
            const WmUuid parentId = m_parentId;
            const QElapsedTimer since = m_since;
            m_parentId = WmUuid();
            lock.unlock();
            double result = -1;
            std::vector<double> pollTimes;
            while (since.elapsed() < 30000)
            {
                QElapsedTimer poll;
                poll.start();
                const bool found = client.hasCameraOf(parentId);
                pollTimes.push_back(poll.nsecsElapsed() / 1e6);
                if (found)
                {
                    result = since.nsecsElapsed() / 1e6;
                    break;
                }
            }
            lock.lock();
            m_pollTimes.insert(m_pollTimes.end(), pollTimes.begin(), pollTimes.end());
            m_result = result;
            m_wake.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    WmUuid m_parentId;
    QElapsedTimer m_since;
    double m_result = 0;
    std::vector<double> m_pollTimes;
    std::thread m_thread;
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

struct Latencies
{
    std::vector<double> answer; // A's own commit as its client sees it: what a hop repeats
    std::vector<double> toB;
    std::vector<double> toC;
    std::vector<double> polls; // one poll's round trip, B's and C's
};

// saveCamera on A, one at a time, each with a parent of its own; the time from A's answer
// until B and C read it.
Latencies measureLatency(const QString& a, const QString& b, const QString& c, int samples, int* n)
{
    Client onA(a);
    Poller pollB(b);
    Poller pollC(c);
    Latencies result;
    for (int i = 0; i < samples; ++i)
    {
        const WmUuid parentId = WmUuid::createUuid();
        const ApiCameraData camera = bench::makeCamera(++*n, parentId, kCameraType);
        QElapsedTimer since;
        since.start();
        if (!onA.saveCamera(camera))
            continue;
        result.answer.push_back(since.nsecsElapsed() / 1e6);
        since.start();
        pollB.start(parentId, since);
        pollC.start(parentId, since);
        if (const double ms = pollB.wait(); ms >= 0)
            result.toB.push_back(ms);
        if (const double ms = pollC.wait(); ms >= 0)
            result.toC.push_back(ms);
    }
    for (Poller* poller: {&pollB, &pollC})
    {
        const std::vector<double> polls = poller->pollTimes();
        result.polls.insert(result.polls.end(), polls.begin(), polls.end());
    }
    return result;
}

void printLatencyLine(const char* name, const std::vector<double>& values)
{
    std::printf("%-40s %8.2f %8.2f %8.2f %8zu\n", name, percentile(values, 0.5), percentile(values, 0.99),
        percentile(values, 1), values.size());
}

std::string thousands(int n)
{
    std::string text = benchRate(n);
    return text.substr(0, text.size() - 2);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    int samples = 300;
    int catchup = 100000;
    QString binary = QStringLiteral(STREAMHUB_BINARY);
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--samples"))
            samples = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--catchup"))
            catchup = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--binary"))
            binary = QString::fromLocal8Bit(argv[i + 1]);
    }

    QTemporaryDir root;
    auto server = [&](const char* name)
        {
            QDir(root.path()).mkpath(QLatin1String(name));
            return std::make_unique<bench::ServerProcess>(root.filePath(QLatin1String(name)), binary, kPassword);
        };
    const QStringList system{QStringLiteral("--system-name"), kSystem};
    int n = 0;

    // 1. Latency in a chain: A <- B <- C.
    Latencies chain;
    {
        auto a = server("chain-a");
        auto b = server("chain-b");
        auto c = server("chain-c");
        if (!a->start(root.filePath(QStringLiteral("chain-a/data")), system)
            || !b->start(root.filePath(QStringLiteral("chain-b/data")), system + QStringList{QStringLiteral("--peer"), a->baseUrl()})
            || !c->start(root.filePath(QStringLiteral("chain-c/data")), system + QStringList{QStringLiteral("--peer"), b->baseUrl()}))
        {
            std::fprintf(stderr, "the chain's servers did not start\n");
            return 1;
        }
        Client onA(a->baseUrl());
        Client onB(b->baseUrl());
        Client onC(c->baseUrl());
        waitMs([&]() { return onB.logRows() == onA.logRows() && onC.logRows() == onA.logRows(); }, 30000);
        chain = measureLatency(a->baseUrl(), b->baseUrl(), c->baseUrl(), samples, &n);
    }

    auto a = server("a");
    auto b = server("b");
    auto c = server("c");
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

    // 1. Latency in the mesh.
    const Latencies mesh = measureLatency(a->baseUrl(), b->baseUrl(), c->baseUrl(), samples, &n);
    std::printf("%-40s %8s %8s %8s %8s\n", "replication latency", "p50 ms", "p99 ms", "max ms", "samples");
    printLatencyLine("chain: saveCamera answered on A", chain.answer);
    printLatencyLine("chain: A -> B (one hop)", chain.toB);
    printLatencyLine("chain: A -> C through B (two hops)", chain.toC);
    printLatencyLine("mesh: A -> B", mesh.toB);
    printLatencyLine("mesh: A -> C", mesh.toC);
    printLatencyLine("one poll (chain and mesh)", [&]()
        {
            std::vector<double> polls = chain.polls;
            polls.insert(polls.end(), mesh.polls.begin(), mesh.polls.end());
            return polls;
        }());
    printBenchRow("replication, one hop p50", benchMillis(percentile(chain.toB, 0.5)), "2.00 ms",
        chain.toB.empty() ? -1 : percentile(chain.toB, 0.5) / 2.0, "<= 1.0x");
    printBenchRow("replication, two hops p50", benchMillis(percentile(chain.toC, 0.5)), "4.00 ms",
        chain.toC.empty() ? -1 : percentile(chain.toC, 0.5) / 4.0, "<= 1.0x");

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
    printBenchRow("catch-up of " + thousands(catchup) + " changes vs SQLite apply floor",
        benchRate(catchup / catchUpSeconds), benchRate(catchup / floorSeconds), floorSeconds / catchUpSeconds,
        ">= 1.0x");

    std::printf("\n%-40s %12s %12s %12s\n", "resident memory", "A", "B", "C");
    std::printf("%-40s %12s %12s %12s\n", "VmRSS", a->status("VmRSS").constData(), b->status("VmRSS").constData(),
        c->status("VmRSS").constData());
    a->stop();
    b->stop();
    c->stop();
    return 0;
}
