// Throughput of one transaction connection over loopback: a server's accepting transport
// streams 100000 saveCamera transactions to one client peer, which reads and splits the
// multipart stream as the originating side does; once for a UBJSON peer and once for a
// JSON peer. The floor is plain loopback TCP carrying the same number of bytes. The
// producer keeps at most one batch queued, so memory stays flat; RSS is printed before
// and after each run.
#include "support/bench_database.h"
#include "support/bench_row.h"

#include "transport/ec2_transaction_tcp_listener.h"
#include "transport/http_transaction_receiver.h"
#include "transaction/json_transaction_serializer.h"
#include "transaction/ubjson_transaction_serializer.h"
#include "transport/transaction_connection_host.h"
#include "transport/transaction_stream_parser.h"
#include "transport/transaction_transport.h"

#include "common/http/async_http_client.h"
#include "common/http/http_digest.h"
#include "common/http/wm_digest_authenticator.h"
#include "common/http/wm_stream_socket.h"
#include "common/http/wm_universal_tcp_listener.h"
#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

using namespace ec2;

namespace {

// main builds one list of transactions and passes it to streamRun once per kind of peer; the byte
// count that comes back sizes the floorSeconds transfer, so both rates divide the same bytes.
// Inside streamRun the calling thread queues batches on the host's transport while a reader thread
// receives and parses them. The order there is fixed: bind the host, start the listener, shake
// hands, wait for the host's ready flag, then send. Summary rows are printed after the last run,
// from figures kept in a vector.
constexpr int kTransactions = 100000;
constexpr int kBatch = 5000; // at most this many queued: about 2 MB of saveCamera

// Resident memory of this process, or -1 when the status file cannot be opened or has no such
// line. The label is six characters long, so "VmRSS:   5120 kB" is cut to "5120 kB" and gives
// 5120.
long rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of 0, so the text is read whole and then split, with no test
    // for the end of the file.
    for (const QByteArray& line: status.readAll().split('\n'))
    {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// The one user of the bench's listener.
class BenchAuth: public WmAuthProvider
{
public:
    // The name and password hashed here have to match those streamRun gives its client, and the
    // realm is part of the hash too: a change on one side only makes the handshake fail. Any other
    // name is turned down before info is touched.
    bool findUser(const QString& userName, WmAuthUserInfo* info) const override
    {
        if (userName != QLatin1String("bench"))
            return false;
        info->userId = m_id;
        info->userName = userName;
        info->digest = zr_http::digest::ha1("bench", WmAppInfo::realm().toUtf8(), "bench");
        return true;
    }

private:
    // Made once per object, so repeated lookups of the user report the same id.
    const WmUuid m_id = WmUuid::createUuid();
};

// Takes the one accepted connection and starts it streaming at once.
class BenchHost: public WmTransactionConnectionHost
{
public:
    // The second id is new on each call, while the first stays the module GUID that main sets
    // before any run.
    ApiPeerData localPeer() const override
    {
        return ApiPeerData(WmCommonModule::instance()->moduleGUID(), WmUuid::createUuid(), Wm::PeerType::server);
    }
    // Takes over the socket and builds the transport around it, but does not start it: that waits
    // for moveConnectionToReadyForStreaming. A second call would replace the transport, so one
    // host serves one connection.
    bool gotConnectionFromRemotePeer(const WmUuid& guid, std::shared_ptr<WmStreamSocket> socket,
        ConnectionType::Type type, const ApiPeerData& remotePeer, qint64, const zr_http::Request& request,
        const QByteArray& contentEncoding, const WmUuid&, const QByteArray& linkSecret, std::function<void()>) override
    {
        QMutexLocker lock(&mutex);
        transport = std::make_unique<WmTransactionTransport>(guid, localPeer(), remotePeer, std::move(socket), type,
            request, contentEncoding, linkSecret);
        return true;
    }
    // Needs the transport from gotConnectionFromRemotePeer, which it uses without a null check.
    // The flag is set last: a thread that sees it true also sees the finished transport and both
    // state changes.
    bool moveConnectionToReadyForStreaming(const WmUuid&) override
    {
        QMutexLocker lock(&mutex);
        transport->setState(WmTransactionTransport::Connected);
        transport->setState(WmTransactionTransport::ReadyForStreaming);
        ready = true;
        return true;
    }
    void gotIncomingTransactionsConnectionFromRemotePeer(const WmUuid&, std::shared_ptr<WmStreamSocket>, const WmUuid&,
        const zr_http::Request&, const QByteArray&) override {}
    // The bench's client only receives, so a posted transaction belongs to no connection known
    // here.
    PostResult gotTransactionFromRemotePeer(const WmUuid&, const WmUuid&, const zr_http::Request&, const QByteArray&) override
    {
        return PostResult::unknownConnection;
    }
    void waitForNewTransactionsReady(const WmUuid&) override {}
    void connectionFailure(const WmUuid&, bool) override {}
    QList<WmTransportConnectionInfo> connectionsInfo() const override { return {}; }

    // Held while the transport is created, while its state changes and while a batch is queued,
    // since the listener's callbacks and the sending loop run in different threads.
    QMutex mutex;
    std::unique_ptr<WmTransactionTransport> transport;
    std::atomic<bool> ready{false};
};

// The zeros are also the result of a refused handshake, which main has to cope with when it
// divides.
struct Figures
{
    double seconds = 0;
    double queueingSeconds = 0; // spent encoding and queueing, the writes included when they start at once
    qint64 bytes = 0;
    long rssBefore = 0;
    long rssAfter = 0;
};

// The list must not be empty, because the sending loop takes its index modulo the list's size.
Figures streamRun(Wm::SerializationFormat format, bool base64, const std::vector<WmTransaction<ApiCameraData>>& transactions)
{
    // Declared before the listener, so at the end of the scope the listener is destroyed first and
    // never outlives the host bound to it.
    BenchHost host;
    WmUniversalTcpListener listener;
    listener.addHandler<WmTransactionTcpProcessor>("HTTP", QLatin1String(TRANSACTION_EVENTS_PATH));
    listener.setAuthenticator(std::make_shared<WmDigestAuthenticator>(std::make_shared<BenchAuth>()));
    WmTransactionConnectionHost::bindListener(&listener, &host);
    // Port 0 lets the system pick a free port; the URL below takes the real one from the listener
    // after it has started.
    listener.bind(QStringLiteral("127.0.0.1"), 0);
    listener.start();

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(listener.port());
    url.setPath(QStringLiteral("/ec2/events/ConnectingStage2"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("guid"), WmUuid::createUuid().toString());
    query.addQueryItem(QStringLiteral("isClient"), QString());
    query.addQueryItem(QStringLiteral("format"), format == Wm::SerializationFormat::json ? QStringLiteral("json")
        : QStringLiteral("ubjson"));
    url.setQuery(query);

    auto client = zr_http::AsyncHttpClient::create();
    client->setUserName(QStringLiteral("bench"));
    client->setUserPassword(QStringLiteral("bench"));
    // Asks the server for base64 records. The reader's parser is set from the same flag, and the
    // two must agree or the stream cannot be split.
    if (base64)
        client->addAdditionalHeader("X-Zr-base64-encoding-required", "true");
    // Carries the socket and the body bytes already read from the client's callback to this
    // thread. It can be set only once, which fits a single response.
    std::promise<std::pair<std::shared_ptr<WmStreamSocket>, QByteArray>> streamPromise;
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
        [&streamPromise](zr_http::AsyncHttpClientPtr c)
        {
            // The client may have read past the response headers. Those bytes are the start of the
            // stream, and without them the parser would begin in the middle of a part.
            const QByteArray first = c->fetchMessageBodyBuffer();
            // A status other than 200 gives a null socket, which the check below reports as a
            // refusal.
            streamPromise.set_value({c->response()->statusCode == 200 ? c->takeSocket() : nullptr, first});
        });
    // Sent only after the callback is connected, so a quick response cannot be missed.
    client->doGet(url);
    // No structured binding: before C++20 a lambda (the reader's) may not capture one.
    const auto stream = streamPromise.get_future().get();
    const std::shared_ptr<WmStreamSocket>& socket = stream.first;
    const QByteArray& firstBytes = stream.second;
    Figures figures;
    if (!socket)
    {
        std::fprintf(stderr, "handshake refused\n");
        return figures;
    }
    // The response can reach the client before the host has finished its side; until the flag is
    // set, host.transport may still be null.
    while (!host.ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<int> received{0};
    std::atomic<qint64> bytes{0};
    std::thread reader([&]()
        {
            WmTransactionStreamParser parser(WmTransactionTransport::maxTransactionBytes(), {},
                [&received](const QByteArray& body) { if (!body.isEmpty()) ++received; return true; });
            parser.setContentType(WmTransactionTransport::TUNNEL_CONTENT_TYPE);
            parser.setBase64(base64);
            // Fed first to keep the stream in order. These bytes are parsed but not added to the
            // byte count, which covers only what recv returns.
            parser.processData(firstBytes);
            char buffer[65536];
            // Bounds the wait on a stalled stream: recv then returns no data, the loop ends, and
            // the join below does not hang.
            socket->setRecvTimeout(10000);
            while (received < kTransactions)
            {
                const qint64 n = socket->recv(buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                bytes += n;
                // fromRawData wraps the buffer without copying, and the next recv overwrites it,
                // so whatever the parser keeps after this call must be its own copy.
                parser.processData(QByteArray::fromRawData(buffer, int(n)));
            }
        });

    figures.rssBefore = rssKiB();
    QElapsedTimer timer;
    timer.start();
    WmTransactionTransportHeader header({host.localPeer().id});
    QElapsedTimer queueing;
    qint64 queueingNs = 0;
    for (int sent = 0; sent < kTransactions;)
    {
        {
            // Started before the lock is taken, so time spent waiting for the mutex counts as
            // queueing.
            queueing.restart();
            QMutexLocker lock(&host.mutex);
            // With main's 1000 transactions the list is sent 100 times over, in 20 batches. The
            // second batch starts at sent = 5000, which is index 0 again.
            for (int i = 0; i < kBatch && sent < kTransactions; ++i, ++sent)
                host.transport->sendTransaction(transactions[size_t(sent % transactions.size())], header);
            queueingNs += queueing.nsecsElapsed();
        }
        // The queue has to drain before the next batch, which is what bounds memory. The mutex is
        // already released here, so the wait does not block the host's callbacks.
        while (host.transport->hasUnsendData())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The clock stops after the reader is done, so the time includes receiving and parsing the
    // last transaction, not just writing it.
    reader.join();
    figures.seconds = timer.nsecsElapsed() / 1e9;
    figures.bytes = bytes;
    figures.queueingSeconds = queueingNs / 1e9;
    // Read before the teardown, so the connection's buffers still count.
    figures.rssAfter = rssKiB();
    if (received != kTransactions)
        std::fprintf(stderr, "only %d of %d transactions arrived\n", received.load(), kTransactions);

    // The client goes first, then the listener stops, and only then are the host unbound and its
    // transport dropped, since requests use both.
    client->pleaseStopSync();
    socket->close();
    listener.stop();
    WmTransactionConnectionHost::bindListener(&listener, nullptr);
    host.transport.reset();
    return figures;
}

// The same number of bytes over plain loopback TCP, in 64 KiB writes.
double floorSeconds(qint64 totalBytes)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The port in address was 0, so bind chose one; getsockname writes it back into address, where
    // the sender finds it.
    socklen_t length = sizeof(address);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(server, 1);
    // Started after listen, so the connect cannot come too early.
    std::thread sender([&]()
        {
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            std::vector<char> chunk(65536, 'x');
            // A write may take less than was offered, so only n is subtracted. With full writes,
            // 150000 bytes go out as 65536, 65536 and 18928.
            for (qint64 left = totalBytes; left > 0;)
            {
                const ssize_t n = ::write(out, chunk.data(), size_t(std::min<qint64>(left, qint64(chunk.size()))));
                if (n <= 0)
                    break;
                left -= n;
            }
            ::close(out);
        });
    // Accepting before the timer starts keeps connection setup out of the measured time.
    const int in = ::accept(server, nullptr, nullptr);
    QElapsedTimer timer;
    timer.start();
    std::vector<char> buffer(65536);
    for (qint64 got = 0; got < totalBytes;)
    {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        got += n;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    // The sender uses address and totalBytes by reference, so it must end before this function
    // returns.
    sender.join();
    ::close(in);
    ::close(server);
    return seconds;
}

std::string megabytesPerSecond(double mbps)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MB/s", mbps);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    WmCommonModule::instance()->setModuleGUID(WmUuid::createUuid());
    std::vector<WmTransaction<ApiCameraData>> transactions;
    // Stamped transactions, as the bus sends them: their UBJSON bytes come from the
    // serializer's cache, and only the transport header is encoded per send.
    WmJsonTransactionSerializer jsonSerializer;
    WmUbjsonTransactionSerializer ubjsonSerializer;
    const WmUuid serverId = WmUuid::createUuid();
    const WmUuid dbId = WmUuid::createUuid();
    for (int i = 0; i < 1000; ++i)
    {
        // Each transaction gets its own sequence under one dbID: i = 0 has sequence 1 and i = 999
        // has sequence 1000, with timestamps rising by one.
        WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, bench::makeCamera(i, serverId));
        tran.persistentInfo.dbID = dbId;
        tran.persistentInfo.sequence = i + 1;
        tran.persistentInfo.timestamp = 1420070400000 + i;
        transactions.push_back(tran);
    }

    std::printf("transport_bench: %d saveCamera transactions, one connection over loopback\n", kTransactions);
    std::printf("%-10s %12s %10s %10s %12s %10s %12s %12s %10s\n", "peer", "tran/s", "MB/s", "floor MB/s", "vs floor",
        "MiB sent", "RSS before", "RSS after", "queueing");
    struct Run
    {
        const char* name;
        Wm::SerializationFormat format;
        bool base64;
    };
    struct RowFigures
    {
        const char* name;
        double perSecond;
        double mbps;
        double floorMbps;
    };
    std::vector<RowFigures> rows;
    // Servers stream to each other in base64 records; clients get plain parts.
    for (const Run& run: {Run{"UBJSON", Wm::SerializationFormat::ubjson, false},
        Run{"UBJSON-b64", Wm::SerializationFormat::ubjson, true}, Run{"JSON", Wm::SerializationFormat::json, false}})
    {
        const char* name = run.name;
        // The whole name must match: "UBJSON" does not also select "UBJSON-b64", and an unknown
        // name runs nothing.
        if (argc > 1 && QByteArray(argv[1]) != name)
            continue; // one run only, named on the command line (for profiling)
        const Figures figures = streamRun(run.format, run.base64, transactions);
        const double floor = floorSeconds(figures.bytes);
        // MB is 1e6 bytes here, while the sent column uses MiB: 50000000 bytes in 0.5 s is 100.0
        // MB/s and 47.7 MiB. If the floor took 0.2 s, its rate is 250.0 MB/s and the ratio 0.40x.
        const double mbps = figures.bytes / 1e6 / figures.seconds;
        const double floorMbps = figures.bytes / 1e6 / floor;
        std::printf("%-10s %12.0f %10.1f %10.1f %11.2fx %10.1f %9ld KiB %9ld KiB %10.2f\n", name,
            kTransactions / figures.seconds, mbps, floorMbps, mbps / floorMbps, figures.bytes / 1048576.0,
            figures.rssBefore, figures.rssAfter, figures.queueingSeconds / figures.seconds);
        // A run without a connection has 0 seconds; the test records a rate of 0 in place of an
        // infinite one.
        rows.push_back({name, figures.seconds > 0 ? kTransactions / figures.seconds : 0, mbps, floorMbps});
    }
    for (const RowFigures& row: rows)
    {
        // Building a std::string compares the characters, not the pointers. UBJSON-b64 matches
        // neither test, so it appears in the table but has no target row.
        if (row.name == std::string("UBJSON"))
        {
            printBenchRow("transport, UBJSON peer vs loopback socket", megabytesPerSecond(row.mbps),
                megabytesPerSecond(row.floorMbps), row.floorMbps > 0 ? row.mbps / row.floorMbps : -1, ">= 0.3x");
        }
        if (row.name == std::string("JSON"))
        {
            // As kTransactions is also 100000, reaching 1.0x means finishing within one second; a
            // run of 0.8 s gives 125000/s and 1.25x.
            constexpr double kJsonTarget = 100000;
            printBenchRow("transport, JSON peer", benchRate(row.perSecond), "100,000/s", row.perSecond / kJsonTarget,
                ">= 1.0x");
        }
    }
    return 0;
}
