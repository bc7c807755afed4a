/*
 * Fetches the time in a detached worker thread: getTimeAsync reads the server list, and the worker
 * asks one server after another until a time above 0 arrives, then reports it through the
 * completion. Worker and fetcher share a state block with a mutex, a stop flag and a count of
 * running completions; the worker co-owns it and so may outlive the fetcher. pleaseStop sets the
 * flag and waits for the count to reach zero.
 */
#include "internet_time_fetcher.h"

#include "common/http/wm_stream_socket.h"

#include <QtCore/QWaitCondition>

#include <cerrno>
#include <thread>

namespace ec2 {

namespace {

constexpr quint16 kTimeProtocolPort = 37;
constexpr qint64 kSecondsFrom1900To1970 = 2208988800LL;

// One server: 4 bytes, big-endian seconds since 1900; errno value on failure.
qint64 askServer(const QString& server, int timeoutMs, int* error)
{
    QString host = server.trimmed();
    quint16 port = kTimeProtocolPort;
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    // Only a single colon, not in first place, separates a port: "host:3700" gives port 3700,
    // while a name with several colons, such as an IPv6 literal, is passed on whole with port 37.
    if (colon > 0 && host.indexOf(QLatin1Char(':')) == colon)
    {
        bool ok = false;
        const uint parsed = host.mid(colon + 1).toUInt(&ok);
        if (!ok || parsed == 0 || parsed > 65535)
        {
            *error = EINVAL;
            return 0;
        }
        port = quint16(parsed);
        host = host.left(colon);
    }
    std::shared_ptr<WmStreamSocket> socket = WmStreamSocket::create();
    socket->setRecvTimeout(timeoutMs);
    if (!socket->connect(host, port, timeoutMs))
    {
        *error = socket->lastError() ? socket->lastError() : EHOSTUNREACH;
        return 0;
    }
    unsigned char bytes[4];
    qint64 received = 0;
    // TCP may deliver the four bytes in pieces, so reading goes on until all have come; a server
    // that closes early makes recv return 0, reported as ECONNRESET.
    while (received < 4)
    {
        const qint64 n = socket->recv(reinterpret_cast<char*>(bytes) + received, 4 - received);
        if (n <= 0)
        {
            *error = n == 0 ? ECONNRESET : (socket->lastError() ? socket->lastError() : EIO);
            return 0;
        }
        received += n;
    }
    const quint32 seconds = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | bytes[3];
    return Rfc868TimeFetcher::toMSecsSinceEpoch(seconds);
}

} // namespace

struct Rfc868TimeFetcher::Shared
{
    QMutex mutex;
    QWaitCondition idle;
    bool stopped = false;
    int completing = 0; // completions running
};

Rfc868TimeFetcher::Rfc868TimeFetcher(std::function<QStringList()> servers, int timeoutMs):
    m_servers(std::move(servers)),
    m_timeoutMs(timeoutMs),
    m_shared(std::make_shared<Shared>())
{
}

Rfc868TimeFetcher::~Rfc868TimeFetcher()
{
    pleaseStop();
}

qint64 Rfc868TimeFetcher::toMSecsSinceEpoch(quint32 secondsSince1900)
{
    // 2208988800 gives 0. A counter that wrapped round to 0 is taken as 4294967296, which gives
    // 2085978496000 ms, in February 2036.
    qint64 seconds = qint64(secondsSince1900);
    if (seconds < kSecondsFrom1900To1970)
        seconds += qint64(1) << 32;
    return (seconds - kSecondsFrom1900To1970) * 1000;
}

bool Rfc868TimeFetcher::getTimeAsync(Completion completion)
{
    const QStringList servers = m_servers ? m_servers() : QStringList();
    {
        QMutexLocker lock(&m_shared->mutex);
        if (m_shared->stopped || servers.isEmpty())
            return false;
    }
    // Detached: a name lookup cannot be interrupted, so stopping does not wait for it;
    // the shared state tells the worker whether its completion may still run.
    std::thread(
        [shared = m_shared, servers, timeoutMs = m_timeoutMs, completion = std::move(completion)]()
        {
            qint64 time = 0;
            int error = 0;
            for (const QString& server: servers)
            {
                time = askServer(server, timeoutMs, &error);
                if (time > 0)
                    break;
            }
            // Flag and count change under one mutex, so pleaseStop either comes first and the
            // completion is skipped, or finds the count raised and waits. A completion must
            // therefore not call pleaseStop itself.
            QMutexLocker lock(&shared->mutex);
            if (shared->stopped)
                return;
            ++shared->completing;
            lock.unlock();
            completion(time, time > 0 ? 0 : error);
            lock.relock();
            --shared->completing;
            shared->idle.wakeAll();
        })
        .detach();
    return true;
}

void Rfc868TimeFetcher::pleaseStop()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->stopped = true;
    while (m_shared->completing > 0)
        m_shared->idle.wait(&m_shared->mutex);
}

} // namespace ec2
