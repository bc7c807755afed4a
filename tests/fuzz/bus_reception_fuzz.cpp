// The libFuzzer target for the reception of a server's message bus, fed the bodies a peer
// POSTs to "ec2/forward_events": each goes the road of such a POST, through the bus as
// connection host (gotTransactionFromRemotePeer: the connection and its principal), the
// transport's reading (base64 records, the frame split or the JSON frame, the header's
// ranges) and the bus's receive rules for the decoded transaction, which apply it to a
// real SQLite database, run a client's change as its user's (on the thread pool, as on a
// server), answer it, forward it or drop it.
//
// A database in a temporary directory serves 64 inputs in turn; each input gets a new
// bus (server) and one accepted connection, made and adopted by the bus as the listener's
// handshake has it made and adopted. The connection streams into one end of a socket pair;
// this side reads and drops what arrives at the other. The bus's thread runs its event
// loop, as on a server (without the periodic tick: no peer is dialled), and takes what the
// transport emits queued; after each POST this thread waits until the bus, the clients'
// changes and the thread pool have nothing left to do, so that an input runs the same way
// every time.
//
// Input: a control byte (bit 0 the peer is a desktop client, bit 1 it asked for JSON,
// bit 2 for base64 records, bit 3 a client logs in as the administrator), then records
// (fuzz::Records), one POST each: a byte (bit 0: the base64 header) and the body.
// Built only with clang and TRELLIS_BUILD_FUZZ; run:
//     bus_reception_fuzz -detect_leaks=0 CORPUS_DIR
// Seeds: TRELLIS_FUZZ_WRITE_SEEDS=DIR bus_reception_fuzz (see fuzz_support.h).
#include "fuzz_samples.h"
#include "fuzz_support.h"

#include "base/ec2_thread_pool.h"
#include "bus/client_change_runner.h"
#include "database/db_manager.h"
#include "transaction/json_transaction_serializer.h"
#include "database/transaction_log.h"
#include "bus/transaction_message_bus.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/byte_stream/sized_data_decoder.h"
#include "common/http/wm_stream_socket.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace ec2 {

// What the harness does with the bus that a server's start does otherwise.
struct WmTransactionMessageBusProbe
{
    WmTransactionMessageBus& bus;

    // The bus's thread and its event loop, without the tick.
    void startThread() { bus.m_thread.start(); }

    // Returns once the bus has handled what was posted to it, the clients' changes it
    // handed over have run (their completions on the pool included), and what those
    // posted back has been handled in turn. The runner's stop waits for every change it
    // took; a new runner takes the next ones, as at the bus's own stop.
    void settle()
    {
        handlePosted();
        std::unique_ptr<WmClientChangeRunner> finished;
        {
            QMutexLocker lock(&bus.m_mutex);
            finished = std::exchange(bus.m_clientChanges, std::make_unique<WmClientChangeRunner>());
        }
        finished->stop();
        Ec2ThreadPool::instance()->waitForDone();
        handlePosted();
    }

private:
    void handlePosted() { QMetaObject::invokeMethod(&bus, []() {}, Qt::BlockingQueuedConnection); }
};

} // namespace ec2

using namespace ec2;

namespace {

enum Control: uint8_t
{
    clientPeer = 1,
    jsonPeer = 2,
    base64Peer = 4,
    asAdministrator = 8,
};
constexpr uint8_t kBase64Post = 1;
constexpr qint64 kMaxTransactionBytes = 64 * 1024;
const WmUuid kConnection = WmUuid::fromString(QStringLiteral("{5e4e0000-0000-4000-8000-0000000000c0}"));
const char kBase64Header[] = "X-Zr-base64-encoding-required";

// On tmpfs where there is one: every stamped transaction is written.
QString temporaryDirectoryTemplate()
{
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    return base + QStringLiteral("/trellis-bus-fuzz-XXXXXX");
}

const QString kDatabaseFile = QStringLiteral("ecs.sqlite");

// The file of a new database, made once: a copy of it opens in a fraction of the time a
// new schema takes to build.
const QByteArray& pristineDatabase()
{
    static const QByteArray bytes = []
    {
        QTemporaryDir directory(temporaryDirectoryTemplate());
        {
            WmDbManager manager;
            WmTransactionLog log(&manager);
            if (!directory.isValid() || !manager.init(nullptr, QUrl::fromLocalFile(directory.path())))
                std::abort();
        }
        QFile file(directory.filePath(kDatabaseFile));
        if (!file.open(QIODevice::ReadOnly))
            std::abort();
        return file.readAll();
    }();
    return bytes;
}

bool copyPristineDatabase(const QTemporaryDir& directory)
{
    QFile file(directory.filePath(kDatabaseFile));
    return directory.isValid() && file.open(QIODevice::WriteOnly) && file.write(pristineDatabase()) >= 0;
}

struct Database
{
    Database()
    {
        if (!copied || !manager.init(nullptr, QUrl::fromLocalFile(directory.path())))
            std::abort();
    }

    QTemporaryDir directory{temporaryDirectoryTemplate()};
    const bool copied = copyPristineDatabase(directory); // before the manager: making the file takes one
    WmDbManager manager;
    WmTransactionLog log{&manager};
};

// A new database every so many inputs keeps small what grows with them: the log that
// each sync answer replays and the data that each client's initial data carries.
constexpr int kInputsPerDatabase = 64;
Database* g_database = nullptr;
int g_inputsOnDatabase = 0;

Database& database()
{
    if (g_database && g_inputsOnDatabase < kInputsPerDatabase)
        return *g_database;
    // At exit only the files go: the database's connections outlive Qt's registry of them.
    if (!g_database)
        std::atexit([] { QDir(g_database->directory.path()).removeRecursively(); });
    delete g_database;
    g_database = new Database();
    g_inputsOnDatabase = 0;
    return *g_database;
}

QByteArray post(bool base64, const QByteArray& body)
{
    return fuzz::record(QByteArray(1, char(base64 ? kBase64Post : 0)) + body);
}

std::vector<QByteArray> seeds()
{
    QByteArray ubjson;
    QByteArray json;
    QByteArray base64Records;
    // A client is never synchronised: its sync request ends its connection.
    QByteArray clientUbjson;
    QByteArray clientJson;
    fuzz::visitSampleTransactions([&](const auto& tran, const WmTransactionTransportHeader& header)
    {
        const QByteArray frame =
            WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header);
        const QByteArray jsonFrame = WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, header);
        ubjson += post(false, frame);
        base64Records += WmSizedData::encode(frame);
        json += post(false, jsonFrame);
        if (tran.command != ApiCommand::tranSyncRequest)
        {
            clientUbjson += post(false, frame);
            clientJson += post(false, jsonFrame);
        }
    });
    const QByteArray base64 = post(true, base64Records.left(base64Records.size() / 2).toBase64())
        + post(true, base64Records.mid(base64Records.size() / 2).toBase64()) + post(true, QByteArray());
    return {
        QByteArray(1, char(0)) + ubjson,
        QByteArray(1, char(jsonPeer)) + json,
        QByteArray(1, char(base64Peer)) + base64,
        QByteArray(1, char(clientPeer | asAdministrator)) + clientUbjson,
        QByteArray(1, char(clientPeer | jsonPeer)) + clientJson,
    };
}

// The peer's end of the socket pair: what the bus sends it is read and dropped.
class PeerEnd
{
public:
    PeerEnd()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        m_local = WmStreamSocket::fromDescriptor(fds[0]);
        m_fd = fds[1];
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~PeerEnd() { ::close(m_fd); }

    std::shared_ptr<WmStreamSocket> localEnd() const { return m_local; }

    void drain()
    {
        char buffer[65536];
        while (::read(m_fd, buffer, sizeof(buffer)) > 0)
        {
        }
    }

private:
    std::shared_ptr<WmStreamSocket> m_local;
    int m_fd = -1;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::startPeerTarget(seeds);
    new QCoreApplication(*argc, *argv); // lives as long as the process
    new Ec2ThreadPool(); // as the connection factory makes it: clients' changes complete on it
    WmTransactionTransport::setMaxTransactionBytes(kMaxTransactionBytes);
    database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    const uint8_t control = data[0];
    const ApiPeerData remote(fuzz::kRemotePeer, fuzz::kRemoteInstance,
        (control & clientPeer) ? Wm::PeerType::desktopClient : Wm::PeerType::server,
        (control & jsonPeer) ? Wm::SerializationFormat::json : Wm::SerializationFormat::ubjson);
    Database& db = database();
    ++g_inputsOnDatabase;
    const WmUuid principal = (control & clientPeer) && (control & asAdministrator)
        ? db.manager.adminUserId() : fuzz::kRemotePeer;
    zr_http::Request handshake;
    if (control & base64Peer)
        zr_http::insertHeader(&handshake.headers, kBase64Header, "true");

    PeerEnd peer;
    {
        WmTransactionMessageBus bus(Wm::PeerType::server);
        WmTransactionMessageBusProbe probe{bus};
        probe.startThread();
        // The end of the listener's handshake: it takes the peer's connected slot, the bus
        // makes the transport, the answer goes out and the bus takes it to streaming.
        WmTransactionTransport::tryAcquireConnected(remote.id, /*isOriginating*/ false);
        if (!bus.gotConnectionFromRemotePeer(kConnection, peer.localEnd(), ConnectionType::incoming, remote, 0,
                handshake, QByteArray(), principal, QByteArray(), {}))
        {
            std::abort();
        }
        bus.moveConnectionToReadyForStreaming(kConnection);
        probe.settle();

        fuzz::Records records(fuzz::bytesOf(data + 1, size - 1));
        QByteArray record;
        while (records.next(&record))
        {
            zr_http::Request request;
            request.method = "POST";
            request.requestTarget = "/ec2/forward_events/1";
            zr_http::insertHeader(&request.headers, "Content-Type",
                Wm::serializationFormatToHttpContentType(remote.dataFormat));
            zr_http::insertHeader(&request.headers, "X-Zr-Connection-Guid", kConnection.toByteArray());
            if (!record.isEmpty() && (record[0] & kBase64Post))
                zr_http::insertHeader(&request.headers, kBase64Header, "true");
            bus.gotTransactionFromRemotePeer(kConnection, principal, request, record.mid(1));
            probe.settle();
            peer.drain();
        }
    }
    return 0;
}
