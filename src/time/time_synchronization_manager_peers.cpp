// Exchange with peers: the time header on transaction connections, the periodic GET of each
// connected server's time and its answer; and, in one place, every call into the message bus.
#include "time_synchronization_manager.h"

#include "time_synchronization_manager_internal.h"

#include "clock_arithmetic.h"
#include "time_sync_echo.h"
#include "rest/time_sync_rest_handler.h"
#include "bus/transaction_message_bus.h"
#include "transport/transaction_transport.h"

#include "common/http/wm_stream_socket.h"
#include "common/log/wm_log.h"
#include "common/api/wm_protocol_constants.h"

#include <QtCore/QUrl>

#include <algorithm>
#include <limits>
#include <utility>

namespace ec2 {

namespace {

constexpr int kPeerSyncPeriodMs = 600000;
// A peer that did not answer, or answered with a time ranked below this peer's, has not
// taken this peer's time (a server takes time only from a peer whose transaction
// connection it already counts, which may lag the connection this peer sees): it is asked
// again after this delay, doubled each time up to the period.
constexpr int kFirstRetryMs = 500;
// An exchange states a time within half its round trip. One that took no longer than this
// is taken at once; a slower one only when it took at most twice the shortest of the
// peer's latest exchanges (plus a little): an exchange held up on its way (a loaded
// machine, a stalled link) is asked again rather than taken with its large uncertainty.
constexpr quint32 kQuickRoundTripMs = 20;
constexpr quint32 kRoundTripSlackMs = 10;
constexpr size_t kRoundTripsKept = 8;
// An echo names one of the last few answers given to its asker, of the last minute: the
// anchor of an answer this old still maps one clock onto the other within a millisecond.
constexpr size_t kAnswersRemembered = 4;
constexpr qint64 kMaxEchoAgeMs = 60000;
// Peers this one asks for their time: one per server it opened a transaction connection
// to, each with a timer and an HTTP client. The peer on the other end names itself, so the
// table is bounded; a system holds far fewer servers than this.
constexpr size_t kMaxTimeSyncPeers = 1024;

// A value a peer sent that says nothing about its clock: logged, as far as it is short.
void warnIgnored(const QString& what, const WmUuid& peerId, const QByteArray& value, const QString& why)
{
    log(WmLog::Warning, QStringLiteral("Ignoring %1 of peer %2: \"%3\" %4")
        .arg(what, peerId.toString(), QString::fromLatin1(value.left(kMaxLoggedValueBytes)), why));
}

bool isSecure(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// The default port of the URL's scheme when it names none.
quint16 portOf(const QUrl& url)
{
    return quint16(url.port(isSecure(url) ? 443 : 80));
}

// The server an answer of the time exchange names ("X-Zr-Peer-Guid"); null when none.
WmUuid answeredBy(const zr_http::AsyncHttpClient& client)
{
    const zr_http::Response* response = client.response();
    if (!response)
        return WmUuid();
    bool ok = false;
    const WmUuid id = WmUuid::fromStringSafe(
        QString::fromLatin1(zr_http::getHeaderValue(response->headers, Wm::PEER_GUID_HEADER_NAME)), &ok);
    return ok ? id : WmUuid();
}

} // namespace

void TimeSynchronizationManager::onNewConnectionEstablished(WmTransactionTransport* transport)
{
    if (transport->isIncoming())
    {
        transport->setBeforeSendingChunkHandler(
            [this](WmTransactionTransport*, zr_http::HttpHeaders* headers)
            {
                zr_http::insertOrReplaceHeader(headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME,
                    getTimeSyncInfo().toString());
            });
        return;
    }
    // Address and credentials are read before the mutex: the transport's hooks take it
    // under the transport's own mutex.
    const QUrl url = transport->remoteAddr();
    const zr_http::AuthInfoCache::AuthorizationCacheItem auth = transport->authData();
    const WmUuid peerId = transport->remotePeer().id;
    transport->setHttpChunkExtensonHandler(
        [this](WmTransactionTransport*, const zr_http::HttpHeaders& headers) { onTransactionReceived(headers); });
    startSynchronizingTimeWithPeer(peerId, url.host(QUrl::FullyDecoded), portOf(url), auth, isSecure(url));
}

void TimeSynchronizationManager::onTransactionReceived(const zr_http::HttpHeaders& headers)
{
    // Names compared byte for byte; only the first such header counts.
    for (const auto& header: headers)
    {
        if (header.first != WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME)
            continue;
        TimeSyncInfo received;
        received.fromString(header.second);
        QMutexLocker lock(&m_mutex);
        if (received.timePriorityKey > m_usedTimeSyncInfo.timePriorityKey)
            syncTimeWithAllKnownServers();
        return;
    }
}

void TimeSynchronizationManager::startSynchronizingTimeWithPeer(const WmUuid& peerId, const QString& host,
    quint16 port, const zr_http::AuthInfoCache::AuthorizationCacheItem& auth, bool secure)
{
    QMutexLocker lock(&m_mutex);
    if (m_peersToSendTimeSyncTo.count(peerId))
        return;
    if (m_peersToSendTimeSyncTo.size() >= kMaxTimeSyncPeers)
    {
        log(WmLog::Warning, QStringLiteral("Not asking peer %1 for its time: %2 peers are asked already")
            .arg(peerId.toString()).arg(m_peersToSendTimeSyncTo.size()));
        return;
    }
    PeerContext& context = m_peersToSendTimeSyncTo[peerId];
    context.host = host;
    context.port = port;
    context.secure = secure;
    context.auth = auth;
    context.timer.reset(TimerManager::instance()->addTimer(
        task([this, peerId](TimerManager::TimerId) { synchronizeWithPeer(peerId); }), 0));
}

void TimeSynchronizationManager::stopSynchronizingTimeWithPeer(const WmUuid& peerId)
{
    TimerGuard timer;
    zr_http::AsyncHttpClientPtr client;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_peersToSendTimeSyncTo.find(peerId);
        if (it == m_peersToSendTimeSyncTo.end())
            return;
        timer = std::move(it->second.timer);
        client = std::move(it->second.client);
        m_peersToSendTimeSyncTo.erase(it);
    }
    if (client)
        client->pleaseStopSync();
}

void TimeSynchronizationManager::onPeerLost(const ApiPeerAliveData& data)
{
    stopSynchronizingTimeWithPeer(data.peer.id);
    QMutexLocker lock(&m_mutex);
    m_peerSystemTimes.remove(data.peer.id);
    m_answersGiven.erase(data.peer.id);
}

void TimeSynchronizationManager::syncTimeWithAllKnownServers()
{
    for (auto& entry: m_peersToSendTimeSyncTo)
    {
        if (entry.second.timer.get())
            TimerManager::instance()->modifyTimerDelay(entry.second.timer.get(), 0);
    }
}

void TimeSynchronizationManager::synchronizeWithPeer(const WmUuid& peerId)
{
    zr_http::AsyncHttpClientPtr previous;
    QMutexLocker lock(&m_mutex);
    const auto it = m_peersToSendTimeSyncTo.find(peerId);
    if (m_terminated || it == m_peersToSendTimeSyncTo.end())
        return;
    PeerContext& context = it->second;
    QUrl url;
    url.setScheme(context.secure ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(context.host);
    url.setPort(context.port);
    url.setPath(QLatin1Char('/') + WmTimeSyncRestHandler::PATH);

    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    connect(client.get(), &zr_http::AsyncHttpClient::responseReceived, client.get(),
        [this, peerId, loggedIn = !context.auth.isNull()](zr_http::AsyncHttpClientPtr answered)
        {
            // A time from whatever took the peer's port would move this server's clock:
            // with credentials, only an answer that proves it comes from their holder counts.
            // The proof binds the time and the answering server's id, which must be the peer
            // asked: a relay would otherwise pass on another server's answer, or this one's own.
            if (loggedIn && (answered->serverProof() != zr_http::ServerProof::valid
                || answeredBy(*answered) != peerId))
            {
                WM_LOG(WmLog::MainChannel, WmLog::Debug, QStringLiteral(
                    "Time sync answer of peer %1 does not prove the peer: ignored").arg(peerId.toString()));
                return;
            }
            timeSyncResponseReceived(peerId, answered);
        },
        Qt::DirectConnection);
    connect(client.get(), &zr_http::AsyncHttpClient::done, client.get(),
        [this, peerId](zr_http::AsyncHttpClientPtr done) { timeSyncRequestDone(peerId, done); }, Qt::DirectConnection);
    if (m_peerType == int(Wm::PeerType::server))
    {
        // Stated when the request goes out, each time it does (after a Digest challenge, on
        // a fresh connection): a time read when the request was made would reach the peer
        // late by everything before the last send. Read through the shared source, which a
        // client still sending after this manager is gone finds empty.
        client->setAdditionalHeaderSource(WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME,
            [source = m_syncTimeSource]()
            {
                QMutexLocker lock(&source->mutex);
                return source->manager ? source->manager->getTimeSyncInfo().toString() : QByteArray();
            });
    }
    if (m_peerType == int(Wm::PeerType::server))
    {
        // The last taken exchange, told back to the peer, which takes this server's time
        // from it (see answerTimeSyncRequest); read, too, as the request goes out.
        client->setAdditionalHeaderSource(WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME,
            [source = m_syncTimeSource, peerId]()
            {
                QMutexLocker lock(&source->mutex);
                return source->manager ? source->manager->timeSyncEchoFor(peerId) : QByteArray();
            });
    }
    client->addAdditionalHeader(Wm::PEER_GUID_HEADER_NAME, m_localPeerId.toByteArray());
    if (m_peerType == int(Wm::PeerType::server))
        client->setOwnServerId(m_localPeerId); // its own listener's challenge is never answered
    if (!context.auth.isNull())
        client->setAuthCacheItem(context.auth);

    // The guard's timer has fired (this is its callback): it lets go without waiting.
    const TimerManager::TimerId firedId = context.timer.release();
    if (firedId)
        TimerManager::instance()->deleteTimer(firedId);
    if (!client->doGet(url))
    {
        client.reset();
        context.timer.reset(TimerManager::instance()->addTimer(
            task([this, peerId](TimerManager::TimerId) { synchronizeWithPeer(peerId); }), kPeerSyncPeriodMs));
    }
    previous = std::exchange(context.client, client);
    lock.unlock();
    if (previous)
        previous->pleaseStopSync();
}

// The answer's header has arrived: its time is placed by the exchange as measured here,
// from the request's last send to the answer's arrival (the kernel's estimate of the
// socket's round trip knows nothing of the time spent on the way in threads and queues,
// and of a fresh connection little at all); then the socket is closed (no more signal
// follows).
void TimeSynchronizationManager::timeSyncResponseReceived(const WmUuid& peerId,
    const zr_http::AsyncHttpClientPtr& client)
{
    const zr_http::Response* response = client->response();
    if (!response || response->statusCode != 200)
        return;
    const QByteArray value = zr_http::getHeaderValue(response->headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME);
    if (value.isEmpty())
        return;
    const qint64 measuredMs = client->responseRoundTripMs();
    const qint64 ageMs = std::max<qint64>(client->responseAgeMs(), 0);
    std::shared_ptr<WmStreamSocket> socket = client->takeSocket();
    quint32 rttMs = 0;
    if (measuredMs >= 0)
        rttMs = quint32(std::min<qint64>(measuredMs, std::numeric_limits<quint32>::max()));
    else if (!socket || !socket->roundTripTimeMs(&rttMs))
        rttMs = 0;
    socket.reset();
    TimeSyncInfo answered;
    const bool readable = answered.fromString(value);
    if (!readable)
        warnIgnored(QStringLiteral("the time"), peerId, value, QStringLiteral("holds a time no clock reads"));
    scheduleNextTimeSyncRequest(peerId, client, readable && takeAnsweredTime(peerId, answered, rttMs, ageMs));
}

bool TimeSynchronizationManager::takeAnsweredTime(const WmUuid& peerId, const TimeSyncInfo& answered, quint32 rttMs,
    qint64 ageMs)
{
    // The answer comes from the peer this peer opened its transaction connection to: a
    // server (clients accept no connections).
    if (peerId.isNull() || peerId == m_localPeerId)
        return false;
    if (rttMs > TimeSyncEcho::kMaxRoundTripMs)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("%1. Received rtt of %2 ms")
            .arg(QLatin1String(Q_FUNC_INFO)).arg(rttMs));
    }
    QMutexLocker lock(&m_mutex);
    auto it = m_peersToSendTimeSyncTo.find(peerId);
    if (it == m_peersToSendTimeSyncTo.end())
        return false;
    if (!takesRoundTrip(&it->second, rttMs))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Debug, kLogPrefix + QStringLiteral("The time of peer %1 is not taken: its "
            "exchange took %2 ms").arg(peerId.toString()).arg(rttMs));
        // Asked again soon, unless both run one source already: how far apart their
        // clocks are, this exchange cannot tell; the next periodic one will.
        return answered.timePriorityKey == m_usedTimeSyncInfo.timePriorityKey;
    }
    // The peer stated its time somewhere between the request's send and the answer's
    // arrival: taken as valid in the middle, within half the round trip either way.
    const qint64 middle = m_monotonicClock.elapsed() - ageMs - qint64(rttMs / 2);
    const quint64 keyBefore = m_localTimePriorityKey.toUInt64();
    m_knownKeys.noteAnsweredKey(peerId, answered.timePriorityKey);
    const Verdict verdict = remotePeerTimeSyncUpdate(&lock, peerId, middle, answered.syncTime,
        answered.timePriorityKey, qint64(rttMs), QStringLiteral("its answer from %1:%2").arg(it->second.host)
            .arg(it->second.port));
    if (m_localTimePriorityKey.toUInt64() != keyBefore)
        handleLocalTimePriorityKeyChange();
    // Looked up again: the mutex was let go while the time changed.
    it = m_peersToSendTimeSyncTo.find(peerId);
    if (it != m_peersToSendTimeSyncTo.end())
    {
        it->second.anchorPeerMonotonic = answered.monotonicClockValue;
        it->second.anchorLocalMonotonic = middle;
        it->second.anchorRoundTripMs = rttMs;
    }
    // A time just taken is told back soon: the peer learns that this peer runs on it.
    return verdict == Verdict::inStep && answered.timePriorityKey == m_usedTimeSyncInfo.timePriorityKey;
}

bool TimeSynchronizationManager::takesRoundTrip(PeerContext* context, quint32 rttMs)
{
    context->roundTrips.push_back(rttMs);
    if (context->roundTrips.size() > kRoundTripsKept)
        context->roundTrips.pop_front();
    if (rttMs > TimeSyncEcho::kMaxRoundTripMs)
        return false;
    if (rttMs <= kQuickRoundTripMs)
        return true;
    if (context->roundTrips.size() < 2)
        return false;
    const quint32 shortest = *std::min_element(context->roundTrips.begin(), context->roundTrips.end());
    return quint64(rttMs) <= 2 * quint64(shortest) + kRoundTripSlackMs;
}

QByteArray TimeSynchronizationManager::timeSyncEchoFor(const WmUuid& peerId) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_peersToSendTimeSyncTo.find(peerId);
    if (m_peerType != int(Wm::PeerType::server) || it == m_peersToSendTimeSyncTo.end()
        || it->second.anchorPeerMonotonic < 0
        || m_monotonicClock.elapsed() - it->second.anchorLocalMonotonic > kMaxEchoAgeMs)
    {
        return QByteArray();
    }
    TimeSyncEcho echo;
    echo.answerMonotonic = it->second.anchorPeerMonotonic;
    echo.syncTime = m_usedTimeSyncInfo.syncTimeAt(it->second.anchorLocalMonotonic);
    echo.key = m_usedTimeSyncInfo.timePriorityKey;
    echo.roundTripMs = it->second.anchorRoundTripMs;
    return isPlausibleTimeMs(echo.syncTime) ? echo.toString() : QByteArray();
}

TimeSyncInfo TimeSynchronizationManager::answerTimeSyncRequest(const WmUuid& peerId, const QByteArray& echo,
    bool isTrustedServer, const QString& caller)
{
    const bool fromServer = isTrustedServer && !peerId.isNull() && peerId != m_localPeerId;
    if (fromServer && !echo.isEmpty())
        takeEcho(peerId, echo, caller);
    QMutexLocker lock(&m_mutex);
    const TimeSyncInfo info = getTimeSyncInfoNonSafe();
    if (!fromServer)
        return info;
    auto given = m_answersGiven.find(peerId);
    if (given == m_answersGiven.end())
    {
        // Only servers connected here are noted, one entry each, dropped when they go.
        if (m_answersGiven.size() >= kMaxTimeSyncPeers)
            return info;
        given = m_answersGiven.emplace(peerId, std::deque<qint64>()).first;
    }
    given->second.push_back(info.monotonicClockValue);
    if (given->second.size() > kAnswersRemembered)
        given->second.pop_front();
    return info;
}

void TimeSynchronizationManager::takeEcho(const WmUuid& peerId, const QByteArray& value, const QString& caller)
{
    TimeSyncEcho echo;
    if (!echo.fromString(value))
    {
        warnIgnored(QStringLiteral("the time echo"), peerId, value, QStringLiteral("is not one"));
        return;
    }
    QMutexLocker lock(&m_mutex);
    // Only an answer given lately in this run anchors it: one of an earlier run names a
    // reading of a clock that has started again since. Each answer anchors one echo: a
    // statement replayed later would be placed on a clock that ran on since.
    const auto given = m_answersGiven.find(peerId);
    const auto answer = given == m_answersGiven.end() ? std::deque<qint64>::iterator()
        : std::find(given->second.begin(), given->second.end(), echo.answerMonotonic);
    if (given == m_answersGiven.end() || answer == given->second.end()
        || m_monotonicClock.elapsed() - echo.answerMonotonic > kMaxEchoAgeMs)
    {
        WM_LOG(WmLog::MainChannel, WmLog::Debug, kLogPrefix + QStringLiteral("The time echo of peer %1 names no "
            "answer given to it lately and not echoed yet: ignored").arg(peerId.toString()));
        return;
    }
    given->second.erase(answer);
    const quint64 keyBefore = m_localTimePriorityKey.toUInt64();
    remotePeerTimeSyncUpdate(&lock, peerId, echo.answerMonotonic, echo.syncTime, echo.key, echo.roundTripMs,
        caller);
    if (m_localTimePriorityKey.toUInt64() != keyBefore)
        handleLocalTimePriorityKeyChange();
}

// No answer, another status or no time: asked again soon.
void TimeSynchronizationManager::timeSyncRequestDone(const WmUuid& peerId, const zr_http::AsyncHttpClientPtr& client)
{
    scheduleNextTimeSyncRequest(peerId, client, false);
}

void TimeSynchronizationManager::scheduleNextTimeSyncRequest(const WmUuid& peerId,
    const zr_http::AsyncHttpClientPtr& client, bool inStep)
{
    zr_http::AsyncHttpClientPtr finished;
    QMutexLocker lock(&m_mutex);
    const auto it = m_peersToSendTimeSyncTo.find(peerId);
    if (it == m_peersToSendTimeSyncTo.end())
        return;
    PeerContext& context = it->second;
    if (context.client == client)
        finished = std::move(context.client);
    context.retryDelayMs = inStep ? 0 : std::min(kPeerSyncPeriodMs, std::max(kFirstRetryMs, 2 * context.retryDelayMs));
    const int delayMs = inStep ? kPeerSyncPeriodMs : context.retryDelayMs;
    if (!m_terminated)
    {
        // None is pending while a GET runs; should one be, it is moved, never replaced.
        if (context.timer.get())
            TimerManager::instance()->modifyTimerDelay(context.timer.get(), delayMs);
        else
            context.timer.reset(TimerManager::instance()->addTimer(
                task([this, peerId](TimerManager::TimerId) { synchronizeWithPeer(peerId); }), delayMs));
    }
    lock.unlock();
    // `finished` is dropped here, inside its own signal: no stop is needed.
}

void TimeSynchronizationManager::processTimeSyncInfoHeader(const WmUuid& peerId, const QByteArray& value,
    quint32 rttMs, bool isTrustedServer)
{
    if (rttMs > TimeSyncEcho::kMaxRoundTripMs)
    {
        // Half of it either way is no statement about a clock.
        WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("%1. Received rtt of %2 ms")
            .arg(QLatin1String(Q_FUNC_INFO)).arg(rttMs));
        return;
    }
    if (!isTrustedServer || peerId.isNull() || peerId == m_localPeerId)
        return;
    TimeSyncInfo received;
    if (!received.fromString(value))
    {
        warnIgnored(QStringLiteral("the time"), peerId, value, QStringLiteral("holds a time no clock reads"));
        return;
    }
    QMutexLocker lock(&m_mutex);
    const quint64 keyBefore = m_localTimePriorityKey.toUInt64();
    remotePeerTimeSyncUpdate(&lock, peerId, m_monotonicClock.elapsed(), saturatingAdd(received.syncTime, rttMs / 2),
        received.timePriorityKey, qint64(rttMs));
    if (m_localTimePriorityKey.toUInt64() != keyBefore)
        handleLocalTimePriorityKeyChange();
}

bool TimeSynchronizationManager::isConnectedServerPeer(const WmUuid& peerId) const
{
    ServerPeerCheck check;
    {
        QMutexLocker lock(&m_mutex);
        check = m_serverPeerCheck;
    }
    return check && check(peerId);
}

// --- the message bus ---------------------------------------------------------------------

void TimeSynchronizationManager::connectToBus()
{
    WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    if (!bus)
        return;
    connect(bus, &WmTransactionMessageBus::newDirectConnectionEstablished, this,
        &TimeSynchronizationManager::onNewConnectionEstablished, Qt::DirectConnection);
    connect(bus, &WmTransactionMessageBus::peerLost, this, &TimeSynchronizationManager::onPeerLost,
        Qt::DirectConnection);
}

void TimeSynchronizationManager::sendThroughBus(const WmTransaction<ApiPeerSystemTimeData>& tran)
{
    if (WmTransactionMessageBus* bus = WmTransactionMessageBus::instance())
        bus->sendTransaction(tran);
}

bool TimeSynchronizationManager::busHasDirectServerPeer(const WmUuid& peerId)
{
    // The connection itself, not the alive table, which other peers' announcements fill.
    const WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    return bus && bus->isDirectServerPeer(peerId);
}

} // namespace ec2
