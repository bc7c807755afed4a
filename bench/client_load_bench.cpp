// What the library's client costs per request, against the bare HTTP client of the
// server's load benchmark in the same run. A plain program that prints a table; run by
// hand, never by CI.
//
// 1. The real `streamhub` on 127.0.0.1 with an ephemeral port and a temporary data
//    directory, filled with cameras of one parent server (the saves that follow are
//    cameras of another server).
// 2. getCameras by that parent's id (UBJSON answer) and saveCamera (a new camera each
//    time, the UBJSON transaction) with 1 and 16 requests in flight, --requests of each:
//    - bare: blocking keep-alive clients with Digest credentials (the load benchmark's
//      client), one thread per request in flight, each sending its next request once the
//      answer to the last has arrived; the answer is not decoded;
//    - library: a remote connection of the library (connectAsync, then its query
//      processor), each completion starting the next request, the answer decoded.
// 3. Rate, latency percentiles and time per request; the library's time per request over
//    the bare client's, against the target of at most 1.3x.
//
// Options: --requests N (each phase, default 10000), --cameras N (of the parent, default 100).
#include "support/bench_database.h"
#include "support/bench_options.h"
#include "support/bench_percentile.h"
#include "support/bench_row.h"
#include "support/server_process.h"

#include "query/client_query_processor.h"
#include "connection/ec2_connection_factory.h"
#include "connection/remote_ec2_connection.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_ubjson.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ec2;

namespace {

using Clock = std::chrono::steady_clock;

// The verdict lines compare against this constant, but the summary rows in run() carry the bound
// again as the text "<= 1.3x", so a new target has to be changed in both places.
constexpr double kTargetRatio = 1.3;
const QString kPassword = QStringLiteral("bench-client-pw");

struct Options
{
    int requests = 10000;
    int cameras = 100;
};

// Zero requests are refused because a phase would then have no rate or percentile to show. Zero
// cameras are allowed: fill() then sends nothing and each library read expects an empty list.
bool parseOptions(int argc, char** argv, Options* options)
{
    return parseBenchOptions(argc, argv, {{"--requests", &options->requests}, {"--cameras", &options->cameras}})
        && options->requests > 0 && options->cameras >= 0;
}

// Failed requests are kept apart: they add to `failures` alone and leave no latency, so rates and
// percentiles describe successful requests. Both runners sort `latenciesUs` before they return it
// for percentileMs().
struct Figures
{
    qint64 requests = 0;
    qint64 failures = 0;
    double seconds = 0;
    std::vector<qint64> latenciesUs;

    double rate() const { return seconds > 0 ? requests / seconds : 0; }
    // Wall time shared out over the successes, not the latency. With 16 in flight, 10000 requests
    // in 2 s give 200 us per request, although each one may have waited about 3.2 ms.
    double usPerRequest() const { return requests > 0 ? seconds * 1e6 / double(requests) : 0; }
    double percentileMs(double p) const { return benchPercentile(latenciesUs, p) / 1000.0; }
};

qint64 microsecondsSince(Clock::time_point begin)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
}

// One blocking request on the client: true when answered 200.
using BareRequest = std::function<bool(WmHttpClient& client)>;

// `total` requests from `connections` threads, each on its own kept client of `clients`.
Figures runBare(std::vector<std::unique_ptr<WmHttpClient>>& clients, int connections, int total,
    const BareRequest& request)
{
    // fetch_sub returns the value before the subtraction. With a total of 3, the takers that see
    // 3, 2 and 1 each send a request, and a thread that sees 0 or less stops, so exactly `total`
    // requests go out however the threads interleave.
    std::atomic<int> tickets{total};
    // Sized before the threads start and never resized, so each thread can write to its own
    // element without a lock.
    std::vector<Figures> perThread(static_cast<size_t>(connections));
    std::vector<std::thread> threads;
    const Clock::time_point begin = Clock::now();
    for (size_t i = 0; i < size_t(connections); ++i)
    {
        // The index is captured by value because the loop goes on changing it. The references stay
        // valid because the threads are joined before this function returns. `clients` must hold
        // at least `connections` entries.
        threads.emplace_back(
            [&, i]()
            {
                while (tickets.fetch_sub(1) > 0)
                {
                    const Clock::time_point start = Clock::now();
                    const bool ok = request(*clients[i]);
                    // A failure has used up its ticket and is not retried, so successes and
                    // failures together make up `total`.
                    if (!ok)
                    {
                        ++perThread[i].failures;
                        continue;
                    }
                    ++perThread[i].requests;
                    perThread[i].latenciesUs.push_back(microsecondsSince(start));
                }
            });
    }
    // The per-thread figures may be read only after these joins. The elapsed time is taken after
    // them too, so it runs until the slowest thread has finished.
    for (std::thread& thread: threads)
        thread.join();
    Figures sum;
    sum.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (const Figures& figures: perThread)
    {
        sum.requests += figures.requests;
        sum.failures += figures.failures;
        sum.latenciesUs.insert(sum.latenciesUs.end(), figures.latenciesUs.begin(), figures.latenciesUs.end());
    }
    std::sort(sum.latenciesUs.begin(), sum.latenciesUs.end());
    return sum;
}

// `total` requests through the library with `inFlight` running at a time: each completion
// starts the next. start(done) starts one request whose handler calls done(ok). The
// state is shared with the handlers, which may still be returning after the wait ends.
Figures runLibrary(int inFlight, int total, const std::function<void(std::function<void(bool)>)>& start)
{
    struct State
    {
        // Guards `figures`, `issued` and `completed`. `total` and `start` are set before the first
        // request is issued and do not change afterwards.
        std::mutex mutex;
        std::condition_variable finished;
        Figures figures;
        int issued = 0;
        int completed = 0;
        int total = 0;
        std::function<void(std::function<void(bool)>)> start;

        // Claims a request under the lock, then releases the lock before calling start(). A
        // completion that arrived inside that call would lock the same non-recursive mutex and
        // deadlock if it were still held. start() has to lead to exactly one done() per call,
        // since the final wait counts completions and has no timeout.
        static void issueNext(const std::shared_ptr<State>& state)
        {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->issued >= state->total)
                    return;
                ++state->issued;
            }
            const Clock::time_point begin = Clock::now();
            state->start(
                [state, begin](bool ok)
                {
                    // Read before the next request is issued, so that the cost of starting it does
                    // not count towards this one.
                    const qint64 latency = microsecondsSince(begin);
                    // Must stay above the lock below, because issueNext() takes the same mutex.
                    issueNext(state);
                    std::lock_guard<std::mutex> lock(state->mutex);
                    ++(ok ? state->figures.requests : state->figures.failures);
                    if (ok)
                        state->figures.latenciesUs.push_back(latency);
                    // `issued` stops at `total`, so `completed` reaches `total` only when the last
                    // outstanding request has been answered, in whatever order the answers come.
                    if (++state->completed >= state->total)
                        state->finished.notify_all();
                });
        }
    };
    const auto state = std::make_shared<State>();
    state->total = total;
    state->start = start;
    const Clock::time_point begin = Clock::now();
    // If there are fewer requests than slots, the surplus calls return at the limit: with a total
    // of 10 and 16 in flight, ten start a request and six do nothing.
    for (int i = 0; i < inFlight; ++i)
        State::issueNext(state);
    std::unique_lock<std::mutex> lock(state->mutex);
    // The condition is tested before sleeping, so a phase that has already finished by now is not
    // waited for in vain. The lock stays held while the figures are copied out.
    state->finished.wait(lock, [&]() { return state->completed >= total; });
    Figures figures = state->figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(figures.latenciesUs.begin(), figures.latenciesUs.end());
    return figures;
}

// The column widths repeat those in printRow(), so change the two formats together.
void printHeader()
{
    std::printf("%-40s %9s %8s %8s %10s %9s %7s\n", "", "rate/s", "p50 ms", "p99 ms", "us/request", "x bare",
        "failed");
}

// A `bareUsPerRequest` of 0 means there is nothing to compare with and prints "-", which is how
// the bare rows call it. Otherwise 260 us against a bare 200 us prints 1.30.
void printRow(const std::string& name, const Figures& figures, double bareUsPerRequest)
{
    const std::string ratio = bareUsPerRequest > 0
        ? QByteArray::number(figures.usPerRequest() / bareUsPerRequest, 'f', 2).toStdString()
        : std::string("-");
    std::printf("%-40s %9.0f %8.2f %8.2f %10.1f %9s %7lld\n", name.c_str(), figures.rate(), figures.percentileMs(0.5),
        figures.percentileMs(0.99), figures.usPerRequest(), ratio.c_str(), figures.failures);
    // Shows each row as soon as its phase ends, even when the output goes to a pipe or a file and
    // would be buffered.
    std::fflush(stdout);
}

class ClientBench
{
public:
    explicit ClientBench(const Options& options): m_options(options) {}

    int run()
    {
        std::printf("library client against the bare HTTP client: %d requests a phase, %d cameras of one parent\n\n",
            m_options.requests, m_options.cameras);
        // The order matters: startServer() creates the clients and finds the camera type that
        // fill() uses, and connect() needs the address of the running server.
        if (!m_root.isValid() || !startServer() || !fill() || !connect())
            return 1;
        printHeader();
        struct Ratio
        {
            std::string name;
            double library = 0; // microseconds per request
            double bare = 0;
        };
        std::vector<Ratio> ratios;
        // The larger count must not exceed the 16 clients made in startServer(), because runBare()
        // indexes them by thread. With the default options the first round saves 20000 cameras of
        // the other parent, so the second round works on a fuller database.
        for (const int inFlight: {1, 16})
        {
            const std::string suffix = ", " + std::to_string(inFlight) + " in flight";
            const Figures bareRead = runBare(m_clients, inFlight, m_options.requests, bareGetCameras());
            printRow("bare getCameras by id" + suffix, bareRead, 0);
            const Figures libraryRead = runLibrary(inFlight, m_options.requests, libraryGetCameras());
            printRow("library getCameras by id" + suffix, libraryRead, bareRead.usPerRequest());
            ratios.push_back({"getCameras" + suffix, libraryRead.usPerRequest(), bareRead.usPerRequest()});

            const Figures bareSave = runBare(m_clients, inFlight, m_options.requests, bareSaveCamera());
            printRow("bare saveCamera" + suffix, bareSave, 0);
            const Figures librarySave = runLibrary(inFlight, m_options.requests, librarySaveCamera());
            printRow("library saveCamera" + suffix, librarySave, bareSave.usPerRequest());
            ratios.push_back({"saveCamera" + suffix, librarySave.usPerRequest(), bareSave.usPerRequest()});
        }
        std::printf("\ntarget: the library's time per request at most %.1fx the bare client's\n", kTargetRatio);
        for (const Ratio& ratio: ratios)
        {
            // When no bare request succeeded, -1 stands for "no ratio" and is reported as MISSED.
            // The comparison uses the unrounded value: 1.304 prints as 1.30x and still misses.
            const double x = ratio.bare > 0 ? ratio.library / ratio.bare : -1;
            std::printf("  %-36s %.2fx  %s\n", ratio.name.c_str(), x, x >= 0 && x <= kTargetRatio ? "met" : "MISSED");
        }
        std::printf("\n");
        for (const Ratio& ratio: ratios)
        {
            // The ratios hold microseconds, hence the division by 1000 to get milliseconds.
            printBenchRow("library client vs bare client, " + ratio.name + " (time per request)",
                benchMillis(ratio.library / 1000), benchMillis(ratio.bare / 1000),
                ratio.bare > 0 ? ratio.library / ratio.bare : -1, "<= 1.3x");
        }
        // Clients go before the server they talk to, and the connection before the factory that
        // made it.
        m_connection.reset();
        m_factory.reset();
        m_clients.clear();
        m_server->stop();
        return 0;
    }

private:
    // Besides starting the process, this logs in the clients used by the bare phases and looks up
    // the camera type's id, without which no camera can be made.
    bool startServer()
    {
        m_server = std::make_unique<bench::ServerProcess>(m_root.path(), QStringLiteral(STREAMHUB_BINARY), kPassword);
        if (!m_server->start(m_root.filePath(QStringLiteral("data"))))
        {
            std::fprintf(stderr, "the server did not start:\n%s\n", m_server->standardError().constData());
            return false;
        }
        for (int i = 0; i < 16; ++i)
        {
            auto client = std::make_unique<WmHttpClient>();
            client->setUserName(QStringLiteral("admin"));
            client->setUserPassword(kPassword);
            // Answers each client's first challenge and opens its connection before timing.
            if (!client->doGet(url(QStringLiteral("ec2/getResourceTypes"))) || client->statusCode() != 200)
            {
                std::fprintf(stderr, "getResourceTypes failed: status %d\n", client->statusCode());
                return false;
            }
            m_clients.push_back(std::move(client));
        }
        bool ok = false;
        // Reads the answer still held by the first client, so it has to happen before fill() sends
        // anything else through that client. `ok` is set by the decoding, before the first
        // iteration.
        for (const ApiResourceTypeData& type:
            QJson::deserialized<ApiResourceTypeDataList>(m_clients.front()->body(), {}, &ok))
        {
            if (type.name == QLatin1String("Camera"))
                m_cameraType = type.id;
        }
        return ok && !m_cameraType.isNull();
    }

    // Even one failure stops the run: its camera number is spent and not reused, so the parent
    // would hold fewer cameras than the library reads expect. This must be the first use of
    // newCameraTransaction(), whose counter decides the parent.
    bool fill()
    {
        const Figures figures = runBare(m_clients, 16, m_options.cameras, bareSaveCamera());
        return figures.failures == 0;
    }

    bool connect()
    {
        m_factory = std::make_unique<Ec2DirectConnectionFactory>(Wm::PeerType::desktopClient);
        QUrl serverUrl(m_server->baseUrl());
        serverUrl.setUserName(QStringLiteral("admin"));
        serverUrl.setPassword(kPassword);
        // Turns the asynchronous connect into a blocking call. The handler refers to this local
        // promise, so the function must not return before the handler has fulfilled it.
        std::promise<std::pair<ErrorCode, AbstractECConnectionPtr>> promise;
        auto future = promise.get_future();
        m_factory->connectAsync(serverUrl, ApiClientInfoData(), impl::makeHandler<AbstractECConnectionPtr>(
            [&promise](int, ErrorCode code, const AbstractECConnectionPtr& connection)
            { promise.set_value({code, connection}); }));
        const auto [code, connection] = future.get();
        // The phases need queryProcessor() of the remote type. The cast gives null for a null
        // connection as well as for one of another type, so a single check below covers both.
        m_connection = std::dynamic_pointer_cast<RemoteEC2Connection>(connection);
        if (code != ErrorCode::ok || !m_connection)
        {
            std::fprintf(stderr, "the library did not connect: %s\n", toString(code).toUtf8().constData());
            return false;
        }
        return true;
    }

    // Adds the slash itself, so callers pass the path without a leading one.
    QUrl url(const QString& pathAndQuery) const { return QUrl(m_server->baseUrl() + QLatin1Char('/') + pathAndQuery); }

    // A new camera of the read's parent while filling, of another server afterwards, so
    // that every read answers the same list.
    WmTransaction<ApiCameraData> newCameraTransaction()
    {
        // The atomic increment gives concurrent callers distinct numbers. With 100 cameras,
        // numbers 1 to 100 get the parent that is read and 101 onwards the other.
        const int n = ++m_cameraNumber;
        return WmTransaction<ApiCameraData>(ApiCommand::saveCamera,
            bench::makeCamera(n, n <= m_options.cameras ? m_parentId : m_otherParentId, m_cameraType));
    }

    BareRequest bareGetCameras()
    {
        // The address is built once, before the phase is timed, and copied into the closure.
        QUrl target = url(QStringLiteral("ec2/getCameras"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("id"), m_parentId.toString());
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("ubjson"));
        target.setQuery(query);
        return [target](WmHttpClient& client) { return client.doGet(target) && client.statusCode() == 200; };
    }

    BareRequest bareSaveCamera()
    {
        return
            [this, target = url(QStringLiteral("ec2/saveCamera"))](WmHttpClient& client)
            {
                // The camera is made and encoded inside the timed request; librarySaveCamera()
                // likewise makes its camera after the clock has started.
                return client.doPost(target, "application/ubjson", WmUbjson::serialized(newCameraTransaction()))
                    && client.statusCode() == 200;
            };
    }

    std::function<void(std::function<void(bool)>)> libraryGetCameras()
    {
        // A plain pointer obtained from the connection, so `m_connection` has to be held until the
        // phase is over; run() lets go of it after the last one.
        FixedUrlClientQueryProcessor* processor = m_connection->queryProcessor();
        const WmUuid parentId = m_parentId;
        const size_t expected = size_t(m_options.cameras);
        return
            [processor, parentId, expected](std::function<void(bool)> done)
            {
                processor->processQueryAsync<WmUuid, ApiCameraDataList>(ApiCommand::getCameras, parentId,
                    [done, expected](ErrorCode code, const ApiCameraDataList& cameras)
                    { done(code == ErrorCode::ok && cameras.size() == expected); });
            };
    }

    std::function<void(std::function<void(bool)>)> librarySaveCamera()
    {
        FixedUrlClientQueryProcessor* processor = m_connection->queryProcessor();
        return
            [this, processor](std::function<void(bool)> done)
            {
                // Runs in whichever thread completed the previous request, so anything
                // newCameraTransaction() changes must stay thread-safe.
                processor->processUpdateAsync(newCameraTransaction(),
                    [done](ErrorCode code) { done(code == ErrorCode::ok); });
            };
    }

    const Options m_options;
    // Members are destroyed in reverse order, so after a failed setup the connection, factory,
    // clients and server go in the same sequence as at the end of run(), and the temporary
    // directory goes after them.
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/client_load_bench-XXXXXX")};
    std::unique_ptr<bench::ServerProcess> m_server;
    std::vector<std::unique_ptr<WmHttpClient>> m_clients;
    std::unique_ptr<Ec2DirectConnectionFactory> m_factory;
    std::shared_ptr<RemoteEC2Connection> m_connection;
    WmUuid m_cameraType;
    const WmUuid m_parentId = WmUuid::createUuid();
    const WmUuid m_otherParentId = WmUuid::createUuid();
    std::atomic<int> m_cameraNumber{0};
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options))
    {
        std::fprintf(stderr, "usage: %s [--requests N] [--cameras N]\n", argv[0]);
        return 2;
    }
    // Exits with 1 when the setup failed and 0 once the phases have run, even if the target was
    // missed or requests failed; those show only in the printed table.
    return ClientBench(options).run();
}
