// What one large read costs the server in memory, against the size of its answer. A plain
// program that prints a table; run by hand, never by CI.
//
// 1. The real `streamhub` on 127.0.0.1 with an ephemeral port and a temporary data
//    directory, filled by the administrator with large resource parameters (--megabytes
//    of values, default 64, in parameters of 45000 bytes over as many cameras as the bound
//    of parameters per resource asks) and a plain user `op`.
// 2. Each read runs against a server just started over that directory (so that no read
//    inherits what another left in the allocator), after one small warm-up read and once
//    its resident memory has settled (the start reads the whole configuration too): the
//    server's peak resident memory above what it held right before (Linux: VmHWM after
//    resetting it through /proc/PID/clear_refs, less VmRSS before), the answer's bytes,
//    and their ratio. The server runs with a fixed mmap threshold of the C library, so
//    that freed large blocks leave the process and each figure starts from the same floor.
//
// Reads: getFullInfo in JSON as the administrator and as `op` (whose answer leaves the
// credentials and settings out), and as `op` in indented JSON ("extraFormatting"), UBJSON,
// XML and CSV; every resource parameter in JSON and XML as `op`; and four getFullInfo of
// `op` at once in JSON and in XML (peak over the four answers together).
// Options: --megabytes N. STREAMHUB_BENCH_BINARY names another server binary to measure.
#include "support/bench_options.h"
#include "support/server_process.h"

#include "common/api/api_records.h"
#include "common/encoding/wm_json.h"
#include "common/http/http_digest.h"
#include "common/http/wm_http_client.h"
#include "common/identity/wm_app_info.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace ec2;

namespace {

const QString kPassword = QStringLiteral("bench-admin-7Q");
const QString kOperator = QStringLiteral("op");
const QString kOperatorPassword = QStringLiteral("op-bench-3X");
constexpr int kValueBytes = 45000;
constexpr int kParamsPerCamera = 900;  // under the default bound of parameters per resource
constexpr int kParamsPerRequest = 100; // each request well under the default body bound

qint64 kilobytes(const QByteArray& statusLine)
{
    return statusLine.trimmed().split(' ').value(0).toLongLong();
}

std::unique_ptr<WmHttpClient> client(const QString& user, const QString& password)
{
    auto http = std::make_unique<WmHttpClient>();
    http->setUserName(user);
    http->setUserPassword(password);
    return http;
}

bool post(WmHttpClient& http, const QString& baseUrl, const QString& command, const QByteArray& json)
{
    return http.doPost(QUrl(baseUrl + QStringLiteral("/ec2/") + command), "application/json", json)
        && http.statusCode() == 200;
}

bool fill(const QString& baseUrl, int megabytes)
{
    auto admin = client(QStringLiteral("admin"), kPassword);
    ApiUserData op;
    op.id = WmUuid::createUuid();
    op.name = kOperator;
    op.realm = WmAppInfo::realm();
    op.digest = zr_http::digest::ha1(kOperator.toUtf8(), op.realm.toUtf8(), kOperatorPassword.toUtf8());
    op.hash = "md5$5a17$" + QCryptographicHash::hash("5a17" + kOperatorPassword.toUtf8(), QCryptographicHash::Md5).toHex();
    if (!post(*admin, baseUrl, QStringLiteral("saveUser"), QJson::serialized(op)))
        return false;
    const int params = int(qint64(megabytes) * 1024 * 1024 / kValueBytes);
    ApiCameraData camera;
    ApiResourceParamWithRefDataList batch;
    for (int i = 0; i < params; ++i)
    {
        if (i % kParamsPerCamera == 0)
        {
            camera = ApiCameraData();
            camera.id = WmUuid::createUuid();
            camera.parentId = WmUuid::createUuid();
            camera.typeId = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));
            camera.name = QStringLiteral("camera %1").arg(i / kParamsPerCamera);
            camera.physicalId = camera.name;
            if (!post(*admin, baseUrl, QStringLiteral("saveCamera"), QJson::serialized(camera)))
                return false;
        }
        ApiResourceParamWithRefData param;
        param.resourceId = camera.id;
        param.name = QStringLiteral("blob%1").arg(i);
        param.value = QString(kValueBytes, QLatin1Char('x'));
        batch.push_back(param);
        if (int(batch.size()) == kParamsPerRequest || i + 1 == params)
        {
            if (!post(*admin, baseUrl, QStringLiteral("setResourceParams"), QJson::serialized(batch)))
                return false;
            batch.clear();
        }
    }
    return true;
}

struct Read
{
    const char* what;
    QString user;
    QString password;
    QString path;
    int atOnce;
};

// The peak above the floor, in bytes, and the answers' bytes; false when a read failed.
bool measure(bench::ServerProcess& server, const QString& dataDir, const Read& read, qint64* peak, qint64* answered)
{
    if (!server.start(dataDir))
        return false;
    auto warm = client(read.user, read.password);
    if (!warm->doGet(QUrl(server.baseUrl() + QStringLiteral("/ec2/getCurrentTime"))) || warm->statusCode() != 200)
    {
        std::fprintf(stderr, "the warm-up read was answered %d\n", warm->statusCode());
        return false;
    }
    // The start's own work (its reads of the whole configuration) ends first.
    for (int i = 0; i < 40; ++i)
    {
        const qint64 before = kilobytes(server.status("VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (std::abs(kilobytes(server.status("VmRSS")) - before) < 256)
            break;
    }
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(server.pid()));
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
    {
        std::fprintf(stderr, "the server's peak memory cannot be reset: %s\n", qPrintable(clearRefs.errorString()));
        return false;
    }
    clearRefs.close();
    const qint64 floorKb = kilobytes(server.status("VmRSS"));
    std::vector<qint64> sizes(size_t(read.atOnce), -1);
    std::vector<int> statuses(size_t(read.atOnce), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < read.atOnce; ++i)
    {
        threads.emplace_back([&, i]
            {
                auto http = client(read.user, read.password);
                if (http->doGet(QUrl(server.baseUrl() + read.path)) && http->statusCode() == 200)
                    sizes[size_t(i)] = http->body().size();
                else
                    statuses[size_t(i)] = http->statusCode();
            });
    }
    for (std::thread& thread: threads)
        thread.join();
    *peak = (kilobytes(server.status("VmHWM")) - floorKb) * 1024;
    *answered = 0;
    for (const qint64 size: sizes)
    {
        if (size < 0)
        {
            std::fprintf(stderr, "a read was answered %d\n", statuses[size_t(&size - sizes.data())]);
            return false;
        }
        *answered += size;
    }
    server.stop();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int megabytes = 64;
    if (!parseBenchOptions(argc, argv, {{"--megabytes", &megabytes}}) || megabytes <= 0)
    {
        std::fprintf(stderr, "usage: %s [--megabytes N]\n", argv[0]);
        return 2;
    }
    // Freed large blocks go back to the system at once: each figure starts from one floor.
    setenv("MALLOC_MMAP_THRESHOLD_", "65536", 1);
    const char* other = std::getenv("STREAMHUB_BENCH_BINARY");
    const QString binary = other ? QString::fromLocal8Bit(other) : QStringLiteral(STREAMHUB_BINARY);
    QTemporaryDir root;
    const QString dataDir = root.filePath(QStringLiteral("data"));
    QDir().mkpath(root.filePath(QStringLiteral("out")));
    bench::ServerProcess server(root.filePath(QStringLiteral("out")), binary, kPassword);
    if (!server.start(dataDir) || !fill(server.baseUrl(), megabytes))
    {
        std::fprintf(stderr, "the server did not start or take the data:\n%s\n", server.standardError().constData());
        return 1;
    }
    server.stop();

    const Read reads[] = {
        {"getFullInfo, JSON, administrator", QStringLiteral("admin"), kPassword, QStringLiteral("/ec2/getFullInfo"), 1},
        {"getFullInfo, JSON, op", kOperator, kOperatorPassword, QStringLiteral("/ec2/getFullInfo"), 1},
        {"getFullInfo, indented JSON, op", kOperator, kOperatorPassword,
            QStringLiteral("/ec2/getFullInfo?extraFormatting"), 1},
        {"getFullInfo, UBJSON, op", kOperator, kOperatorPassword, QStringLiteral("/ec2/getFullInfo?format=ubjson"), 1},
        {"getFullInfo, XML, op", kOperator, kOperatorPassword, QStringLiteral("/ec2/getFullInfo?format=xml"), 1},
        {"getFullInfo, CSV, op", kOperator, kOperatorPassword, QStringLiteral("/ec2/getFullInfo?format=csv"), 1},
        {"getResourceParams (all), JSON, op", kOperator, kOperatorPassword, QStringLiteral("/ec2/getResourceParams"), 1},
        {"getResourceParams (all), XML, op", kOperator, kOperatorPassword,
            QStringLiteral("/ec2/getResourceParams?format=xml"), 1},
        {"4 x getFullInfo at once, JSON, op", kOperator, kOperatorPassword, QStringLiteral("/ec2/getFullInfo"), 4},
        {"4 x getFullInfo at once, XML, op", kOperator, kOperatorPassword,
            QStringLiteral("/ec2/getFullInfo?format=xml"), 4},
    };
    std::printf("%d MB of parameter values; peak resident memory of the server above its floor, per read\n\n",
        megabytes);
    std::printf("%-38s %14s %14s %8s\n", "read", "answer (MB)", "peak (MB)", "peak/answer");
    for (const Read& read: reads)
    {
        qint64 peak = 0;
        qint64 answered = 0;
        if (!measure(server, dataDir, read, &peak, &answered))
        {
            std::fprintf(stderr, "%s failed:\n%s\n", read.what, server.standardError().constData());
            return 1;
        }
        std::printf("%-38s %14.1f %14.1f %8.2f\n", read.what, answered / 1048576.0, peak / 1048576.0,
            answered > 0 ? double(peak) / double(answered) : 0.0);
    }
    return 0;
}
