// The commit path of local updates, per change: saveCamera through the server query
// processor (as the REST update handler runs it: the completion taken in the thread that
// answers the batch, the caller waiting for it) from 16 and 64 threads on a durable file
// database in a temporary directory. A plain program that prints one table; run by hand.
//
// For each thread count it prints changes per second and, per change or per batch:
// - the update mutex: the share of the time it is held (sampled every 20 us by a thread
//   that tries it), and from that the time it is held per batch (one batch per commit);
//   and the time it is held per change, as the batcher counts it (its leaders time it);
// - changes per commit and per flush of the disk (fdatasync and fsync calls, counted and
//   timed by wrapping them in this program: SQLite's calls come here first); how long a
//   flush of the write-ahead log takes, and how often the database file is flushed (by
//   the checkpoints, after their copies) and how long that takes: a log flush waits for
//   the disk behind it;
// - the time a change waits for its answer, from the caller's side (median and 99th
//   percentile);
// - statements run on the writer's connection (traced) and statements compiled (prepare
//   calls, wrapped like the flushes);
// - write calls and the bytes they wrote (every file: the log and the checkpoints' copies
//   into the database), the bytes written to the write-ahead log among them, and the log
//   file's size at the end (KiB);
// - context switches of the whole process per change (the hand-offs between the caller,
//   the committing thread and back), and the process's CPU time per change (user and
//   system: less swayed than the clock by what else the machine runs).
// Options: --seconds S (each phase, default 3), --threads N (one phase of N threads; by
// default one of 16 and one of 64), --passive-pages N (the log's growth after which the
// background checkpointer copies it into the file; default its own).
#include "support/bench_database.h"
#include "support/bench_waiter.h"
#include "support/bench_options.h"
#include "support/bench_percentile.h"

#include "base/ec2_thread_pool.h"
#include "bus/transaction_message_bus_base.h"
#include "query/server_query_processor.h"
#include "transaction/transaction.h"

#include <QtCore/QFileInfo>
#include <QtSql/QSqlDriver>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ec2;

namespace {

std::atomic<quint64> s_flushes{0};
std::atomic<quint64> s_walFlushNs{0};
std::atomic<quint64> s_fileFlushes{0}; // of the database file (the checkpoints' copies)
std::atomic<quint64> s_fileFlushNs{0};
std::atomic<quint64> s_writes{0};
std::atomic<quint64> s_writtenBytes{0};
std::atomic<quint64> s_walBytes{0};
// Per descriptor: 0 not looked at yet, 1 the write-ahead log, 2 another file; looked at on
// its first write, forgotten when it is closed.
std::atomic<char> s_isWal[4096];

bool isWal(int fd)
{
    if (fd < 0 || fd >= 4096)
        return false;
    char kind = s_isWal[fd].load();
    if (kind == 0)
    {
        char target[512];
        const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        kind = length > 4 && std::string(target, static_cast<size_t>(length)).rfind("-wal") == size_t(length) - 4 ? 1 : 2;
        s_isWal[fd].store(kind);
    }
    return kind == 1;
}

void countWrite(int fd, ssize_t written)
{
    s_writes.fetch_add(1);
    if (written <= 0)
        return;
    s_writtenBytes.fetch_add(static_cast<quint64>(written));
    if (isWal(fd))
        s_walBytes.fetch_add(static_cast<quint64>(written));
}
std::atomic<quint64> s_prepares{0};
std::atomic<quint64> s_statements{0};

template<class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int timedFlush(int (*real)(int), int fd)
{
    const auto began = std::chrono::steady_clock::now();
    const int result = real(fd);
    const auto took = static_cast<quint64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
    s_flushes.fetch_add(1);
    if (isWal(fd))
    {
        s_walFlushNs.fetch_add(took);
        return result;
    }
    s_fileFlushes.fetch_add(1);
    s_fileFlushNs.fetch_add(took);
    return result;
}

} // namespace

// The calls SQLite (and Qt's driver) make are counted here, then passed on.
extern "C" {

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < 4096)
        s_isWal[fd].store(0); // the number may name another file next
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    return timedFlush(real, fd);
}

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    return timedFlush(real, fd);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const ssize_t written = real(fd, buffer, count, offset);
    countWrite(fd, written);
    return written;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t written = real(fd, buffer, count, offset);
    countWrite(fd, written);
    return written;
}

int sqlite3_prepare16_v2(sqlite3* db, const void* sql, int bytes, sqlite3_stmt** statement, const void** tail)
{
    static const auto real =
        next<int (*)(sqlite3*, const void*, int, sqlite3_stmt**, const void**)>("sqlite3_prepare16_v2");
    s_prepares.fetch_add(1);
    return real(db, sql, bytes, statement, tail);
}

int sqlite3_prepare16_v3(sqlite3* db, const void* sql, int bytes, unsigned int flags, sqlite3_stmt** statement,
    const void** tail)
{
    static const auto real = next<int (*)(sqlite3*, const void*, int, unsigned int, sqlite3_stmt**,
        const void**)>("sqlite3_prepare16_v3");
    s_prepares.fetch_add(1);
    return real(db, sql, bytes, flags, statement, tail);
}

int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail)
{
    static const auto real =
        next<int (*)(sqlite3*, const char*, int, sqlite3_stmt**, const char**)>("sqlite3_prepare_v2");
    s_prepares.fetch_add(1);
    return real(db, sql, bytes, statement, tail);
}

int sqlite3_prepare_v3(sqlite3* db, const char* sql, int bytes, unsigned int flags, sqlite3_stmt** statement,
    const char** tail)
{
    static const auto real = next<int (*)(sqlite3*, const char*, int, unsigned int, sqlite3_stmt**,
        const char**)>("sqlite3_prepare_v3");
    s_prepares.fetch_add(1);
    return real(db, sql, bytes, flags, statement, tail);
}

} // extern "C"

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    double seconds = 3.0;
    int threads = 0; // 0: 16, then 64
    int passivePages = 0; // 0: the checkpointer's default
};

// A bus without peers that still takes every send, as a connected bus does.
class BenchBus: public WmTransactionMessageBusBase
{
public:
    QSet<WmUuid> aliveClientPeers() const override { return {}; }

protected:
    void sendTransactionImpl(const WmBusTransaction& tran, const QSet<WmUuid>&) override { m_bytes += tran.ubjson().size(); }

private:
    std::atomic<qint64> m_bytes{0};
};

// Reaches the update mutex to sample it.
class MutexProbe: public ServerQueryProcessor
{
public:
    static QMutex& mutex() { return updateMutex(); }
};

// Counts the top-level statements run on the writer's connection (not the trigger bodies).
int traceStatement(unsigned, void*, void*, void* text)
{
    const char* sql = static_cast<const char*>(text);
    if (!sql || sql[0] != '-' || sql[1] != '-')
        s_statements.fetch_add(1);
    return 0;
}

sqlite3* writerHandle(WmDbManager& manager)
{
    const QVariant handle = manager.getTransaction()->database().driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

struct Counters
{
    quint64 flushes, walFlushNs, fileFlushes, fileFlushNs;
    quint64 writes, writtenBytes, walBytes, prepares, statements, commits, members, heldNs;
    long switches;
    double cpuUs;

    static Counters now(const WmUpdateBatcher& batcher)
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return {s_flushes.load(), s_walFlushNs.load(), s_fileFlushes.load(), s_fileFlushNs.load(), s_writes.load(),
            s_writtenBytes.load(), s_walBytes.load(), s_prepares.load(), s_statements.load(), batcher.commitCount(),
            batcher.batchedMemberCount(), batcher.mutexHeldNanoseconds(),
            usage.ru_nvcsw + usage.ru_nivcsw,
            (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec};
    }
};

bool runPhase(int threads, double seconds, int passivePages)
{
    bench::BenchDatabase database;
    if (!database.isOpen())
    {
        std::fprintf(stderr, "the database did not open\n");
        return false;
    }
    if (passivePages > 0)
    {
        WmWalCheckpointer::Limits limits = database.manager().checkpointer().limits();
        limits.passivePages = passivePages;
        database.manager().checkpointer().setLimits(limits);
    }
    Ec2ThreadPool pool;
    BenchBus bus;
    ServerQueryProcessor processor;
    WmUpdateBatcher& batcher = ServerQueryProcessor::batcher();
    sqlite3* const writer = writerHandle(database.manager());
    if (writer)
        sqlite3_trace_v2(writer, SQLITE_TRACE_STMT, &traceStatement, nullptr);
    const QString walFile = database.manager().dbFileName() + QStringLiteral("-wal");

    // A short warm-up: the statements are compiled, the tables have pages.
    std::atomic<int> number{0};
    for (int i = 0; i < 64; ++i)
    {
        bench::Waiter waiter;
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, bench::makeCamera(++number, database.serverId()));
        processor.processUpdateAsync(tran, [&waiter](ErrorCode code) { waiter.done(code); },
            ServerQueryProcessor::HandlerThread::committer);
        waiter.wait();
    }

    std::atomic<bool> stop{false};
    std::atomic<quint64> changes{0};
    std::atomic<quint64> failures{0};
    std::mutex latenciesMutex;
    std::vector<quint64> latencies; // ns, every request's
    quint64 held = 0;
    quint64 samples = 0;
    const Counters before = Counters::now(batcher);
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back(
            [&]()
            {
                bench::Waiter waiter;
                std::vector<quint64> waited;
                while (!stop.load())
                {
                    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera,
                        bench::makeCamera(++number, database.serverId()));
                    const auto began = Clock::now();
                    processor.processUpdateAsync(tran, [&waiter](ErrorCode code) { waiter.done(code); },
                        ServerQueryProcessor::HandlerThread::committer);
                    const bool ok = waiter.wait() == ErrorCode::ok;
                    waited.push_back(static_cast<quint64>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count()));
                    (ok ? changes : failures).fetch_add(1);
                }
                std::lock_guard<std::mutex> lock(latenciesMutex);
                latencies.insert(latencies.end(), waited.begin(), waited.end());
            });
    }
    const auto until = started + std::chrono::duration<double>(seconds);
    while (Clock::now() < until)
    {
        QMutex& mutex = MutexProbe::mutex();
        if (mutex.tryLock())
            mutex.unlock();
        else
            ++held;
        ++samples;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    stop = true;
    for (std::thread& worker: workers)
        worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const Counters after = Counters::now(batcher);
    const qint64 walSize = QFileInfo(walFile).size();
    if (writer)
        sqlite3_trace_v2(writer, 0, nullptr, nullptr);
    batcher.waitUntilIdle();

    const double n = double(std::max<quint64>(1, changes.load()));
    const quint64 commits = std::max<quint64>(1, after.commits - before.commits);
    const quint64 flushes = after.flushes - before.flushes;
    std::sort(latencies.begin(), latencies.end());
    const quint64 fileFlushes = after.fileFlushes - before.fileFlushes;
    const quint64 walFlushes = flushes - fileFlushes;
    const double busy = samples ? double(held) / double(samples) : 0;
    std::printf("%7d %9.0f %8.1f %8.0f%% %9.3f %9.1f %10.1f %9.0f %9.1f %9.1f %7.0f %7.0f %10.1f %9.2f %9.1f %11.0f "
                "%10.0f %10.1f %8.1f %9lld %6llu\n",
        threads, changes.load() / elapsed, double(after.members - before.members) / double(commits), busy * 100,
        busy * elapsed * 1000.0 / double(commits), double(after.heldNs - before.heldNs) / 1000.0 / n,
        flushes ? changes.load() / double(flushes) : 0.0,
        walFlushes ? double(after.walFlushNs - before.walFlushNs) / 1000.0 / double(walFlushes) : 0.0,
        fileFlushes / elapsed,
        fileFlushes ? double(after.fileFlushNs - before.fileFlushNs) / 1e6 / double(fileFlushes) : 0.0,
        benchPercentile(latencies, 0.5) / 1000.0, benchPercentile(latencies, 0.99) / 1000.0,
        (after.statements - before.statements) / n, (after.prepares - before.prepares) / n,
        (after.writes - before.writes) / n, (after.writtenBytes - before.writtenBytes) / n,
        (after.walBytes - before.walBytes) / n, (after.switches - before.switches) / n,
        (after.cpuUs - before.cpuUs) / n, static_cast<long long>(walSize / 1024), static_cast<unsigned long long>(failures.load()));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseBenchOptions(argc, argv,
            {{"--seconds", &options.seconds}, {"--threads", &options.threads},
                {"--passive-pages", &options.passivePages}})
        || options.seconds <= 0 || options.passivePages < 0)
    {
        std::fprintf(stderr, "usage: %s [--seconds S] [--threads N] [--passive-pages N]\n", argv[0]);
        return 2;
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("commit path, saveCamera per change (%ld cores, load average %.2f %.2f %.2f at the start)\n",
        sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    std::printf("%7s %9s %8s %9s %9s %9s %10s %9s %9s %9s %7s %7s %10s %9s %9s %11s %10s %10s %8s %9s %6s\n", "threads",
        "changes/s", "per-commit", "mutex", "ms/batch", "us/change", "per-fsync", "log us", "file/s", "file ms",
        "p50 us", "p99 us", "statements", "prepares", "writes", "bytes", "WAL bytes", "switches", "cpu us", "WAL KiB",
        "failed");
    const std::vector<int> phases = options.threads > 0 ? std::vector<int>{options.threads} : std::vector<int>{16, 64};
    for (const int threads: phases)
    {
        if (!runPhase(threads, options.seconds, options.passivePages))
            return 1;
    }
    return 0;
}
