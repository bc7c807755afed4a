// The time subsystem (src/time): the system-wide synchronised clock (this class, split by job
// over time_synchronization_manager_*.cpp), the rank of a time source, internet time over RFC
// 868, the system times peers report, and overflow-free clock arithmetic. It uses the bus
// (time transactions), transport, database (the stored time settings), rest (the
// "ec2/timeSync" handler) and base.
//
// TimeSynchronizationManager: the system-wide synchronised clock of this peer. It keeps
// the time in use with the priority key of its source (time_priority_key.h) and adopts a
// server's time only when that source ranks higher: time asked of the peers this peer
// connected to (GET "ec2/timeSync" at once and every 10 minutes), time a connected server
// tells back about the last such exchange in its next GET (time_sync_echo.h), internet
// time (RFC 868) on servers, and a user's choice of the primary time server. A peer's time
// counts only under a key its maker is known to have (known_time_keys.h), and a server that
// runs on the system's time steps it by more than kMaxUnbackedStepMs only for internet time
// or the chosen primary time server, never on one peer's word. Both ends of
// an exchange place its time by the round trip the asker measured, and between equal keys
// a time only moves forward: no late answer or request moves it back by more than half
// that round trip. On a server it stores its key and offset in the database and
// broadcasts its operating-system time; every peer keeps the system times peers report.
//
// Ownership: one process-wide instance, created and started by the connection factory,
// stopped and deleted by it. Threading: any operation from any thread (timer thread, bus
// thread, HTTP client threads, REST threads). One non-recursive mutex guards the state;
// it is never held while sending through the bus, emitting a signal, joining a timer,
// stopping an HTTP client or calling the database (whose writers read this clock under
// the database lock). Every call into the message bus
// is in the "bus" section of the source.
#pragma once

#include "known_time_keys.h"
#include "peer_system_times.h"
#include "time_priority_key.h"
#include "transaction/transaction.h"

#include "common/api/api_data.h"
#include "common/concurrency/enable_multi_thread_direct_connection.h"
#include "common/api/api_peer_data.h"
#include "common/http/async_http_client.h"
#include "common/concurrency/singleton.h"
#include "common/concurrency/timer_manager.h"
#include "common/concurrency/wm_peer_time_info.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QWaitCondition>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace ec2 {

class InternetTimeFetcher;
class WmTransactionTransport;

class TimeSynchronizationManager: public QObject, public Singleton<TimeSynchronizationManager>,
    public EnableMultiThreadDirectConnection
{
    Q_OBJECT

public:
    // Milliseconds since the epoch of the operating-system clock; replaceable for tests.
    using SystemClock = std::function<qint64()>;
    // Whether a peer id names a server with a direct transaction connection to this one.
    using ServerPeerCheck = std::function<bool(const WmUuid&)>;

    // The largest step of a server's synchronised time that one peer's statement makes,
    // unless internet time or the chosen primary time server stands behind it; a server
    // that does not run on the system's time yet (a new one) takes its first time whatever
    // the step.
    static constexpr qint64 kMaxUnbackedStepMs = 5 * 60 * 1000;

    explicit TimeSynchronizationManager(int peerType);
    ~TimeSynchronizationManager() override;

    // Test seams, set before start().
    void setSystemClock(SystemClock clock);
    void setLocalPeerId(const WmUuid& id);
    void setServerPeerCheck(ServerPeerCheck check);
    void setInternetTimeFetcher(std::unique_ptr<InternetTimeFetcher> fetcher);

    // Starts the periodic work; once.
    void start();
    // Stops every timer and the internet fetcher, waiting for running callbacks. Idempotent.
    void pleaseStop();
    bool isStarted() const;
    // The host's settings were replaced: a server asks the internet time servers named
    // there at once (the first request may have gone out before they were given).
    void settingsChanged();

    qint64 getSyncTime() const;
    qint64 getMonotonicClock() const;
    TimeSyncInfo getTimeSyncInfo() const;
    TimePriorityKey localTimePriorityKey() const;
    TimePriorityKey usedTimePriorityKey() const;
    // The next internet request delay in seconds (0 before the first answer).
    quint64 internetSyncPeriodSec() const;

    void forgetSynchronizedTime();
    void forceTimeResync();
    // forcePrimaryTimeServer: the record's id is the chosen peer.
    void primaryTimeServerChanged(const WmTransaction<ApiIdData>& transaction);

    // A peer's system time: kept unless its peer id is null or no clock reads it, for at
    // most PeerSystemTimes::kMaxPeers peer ids (see peer_system_times.h).
    void peerSystemTimeReceived(const WmTransaction<ApiPeerSystemTimeData>& transaction);
    void knownPeersSystemTimeReceived(const WmTransaction<ApiPeerSystemTimeDataList>& transaction);
    ApiPeerSystemTimeDataList getKnownPeersSystemTime() const;
    // A server's runtime information, as the bus took it: it carries that server's own key.
    void peerRuntimeInfoReceived(const ApiRuntimeData& data);
    // Every peer's system time now, as last reported, in peer-id order.
    WmPeerTimeInfoList getPeerTimeInfoList() const;

    // A time header stated by a peer and received now, by an exchange whose round trip was
    // `rttMs`: the stated time is taken as valid half the round trip later, within half of
    // it either way. Only a peer that `isTrustedServer` may change this peer's time; the
    // value of any other is dropped unread, and so is one holding a time no clock reads
    // (TimeSyncInfo::fromString) or one whose round trip is over TimeSyncEcho::kMaxRoundTripMs.
    void processTimeSyncInfoHeader(const WmUuid& peerId, const QByteArray& value, quint32 rttMs,
        bool isTrustedServer);
    // The answering side of "ec2/timeSync": takes the asker's echo of an earlier exchange
    // (time_sync_echo.h) when the asker `isTrustedServer` and the echo names an answer this
    // peer gave it within the last minute and no echo named before, then states this peer's
    // time for the answer and, for a trusted asker, notes that answer for its next echo. The
    // time in the request's own time header is not taken: how late the request arrived is
    // not known here. `caller` says who asked (login and address) in the log.
    TimeSyncInfo answerTimeSyncRequest(const WmUuid& peerId, const QByteArray& echo, bool isTrustedServer,
        const QString& caller = QString());
    // Whether the peer id names a server with a direct transaction connection here.
    bool isConnectedServerPeer(const WmUuid& peerId) const;

    // Internet time answer (time <= 0: failure with an errno value) and the clock watch;
    // public for the tests that drive them without waiting.
    void onTimeFetchingDone(qint64 msecsSinceEpoch, int error);
    void checkSystemTimeForChange();
    // The clients' check whether servers tie for the best time source without internet time.
    void checkIfManualTimeServerSelectionIsRequired(TimerManager::TimerId id);

    // Peer exchange (called by the bus's signals; public for tests). `secure`: the peer is
    // reached over https, as its transaction connection is.
    void startSynchronizingTimeWithPeer(const WmUuid& peerId, const QString& host, quint16 port,
        const zr_http::AuthInfoCache::AuthorizationCacheItem& auth, bool secure = false);
    void stopSynchronizingTimeWithPeer(const WmUuid& peerId);

    // Signals are emitted with the mutex released and counted (EnableMultiThreadDirectConnection).
signals:
    void timeChanged(qint64 syncTime);
    void peerTimeChanged(const WmUuid& peerId, qint64 syncTime, qint64 peerLocalTime);
    void primaryTimeServerSelectionRequired();

public slots:
    void onNewConnectionEstablished(ec2::WmTransactionTransport* transport);
    void onPeerLost(const ec2::ApiPeerAliveData& data);
    void onDbManagerOpened();
    void onDbManagerInitialized();

private:
    struct PeerContext
    {
        QString host;
        quint16 port = 0;
        bool secure = false;
        zr_http::AuthInfoCache::AuthorizationCacheItem auth;
        TimerGuard timer;
        zr_http::AsyncHttpClientPtr client;
        // The delay before asking again while the peer has not taken this peer's time or
        // did not answer (doubling up to the period); 0 once it answered in step.
        int retryDelayMs = 0;
        // Round trips of the latest exchanges, taken or not (takesRoundTrip).
        std::deque<quint32> roundTrips;
        // The last exchange taken, for the echo of the next request: the reading of the
        // peer's clock it stated, the local reading that stands for it (the middle of the
        // exchange) and the round trip.
        qint64 anchorPeerMonotonic = -1;
        qint64 anchorLocalMonotonic = 0;
        quint32 anchorRoundTripMs = 0;
    };
    // What the acceptance rule made of a peer's time.
    enum class Verdict
    {
        accepted,  // taken: a higher-ranked key
        tieBreak,  // taken: the same key, a clock ahead beyond the bound; the sequence raised
        inStep,    // the same key, within the bound
        late,      // the same key, behind beyond the bound: a late statement, not a drift
        outranked, // this peer's key ranks higher
        refused,   // a key its maker is not known to have, or a step no source backs
    };
    using Lock = QMutexLocker;

    // A timer callback that does nothing once stopping and that pleaseStop waits for.
    TimerManager::Callback task(TimerManager::Callback callback);
    qint64 systemTime() const;
    qint64 currentMSecsSinceEpoch() const;
    qint64 getSyncTimeNonSafe() const;
    TimeSyncInfo getTimeSyncInfoNonSafe() const;
    // The acceptance rule for a peer's time `remoteSyncTime`, valid at the local reading
    // `localMonotonic` (which may lie in the past) within `errorMs` either way; `caller` names
    // where the statement came from in the log.
    Verdict remotePeerTimeSyncUpdate(Lock* lock, const WmUuid& peerId, qint64 localMonotonic, qint64 remoteSyncTime,
        const TimePriorityKey& remoteKey, qint64 errorMs, const QString& caller = QString());
    // Whether a peer may state a time under `key`, `aheadMs` ahead of this peer's: the key in
    // use, or one step above it for a tie-break (whose time is never behind), this peer's own,
    // or one its maker vouches for.
    bool isVouchedKey(const TimePriorityKey& key, qint64 aheadMs, qint64 limitMs) const;
    // The key with the sequence one higher, as a tie-break raises it.
    static TimePriorityKey raisedKey(TimePriorityKey key);
    // Whether the key's maker has internet time or is the chosen primary time server, by its
    // own word: what may step the time beyond kMaxUnbackedStepMs.
    bool isBackingKey(const TimePriorityKey& key) const;
    // A peer found in step under this peer's key: this peer's time is the system's from now
    // on (kept across a restart).
    void markOnSystemTime(const WmUuid& peerId);
    void handleLocalTimePriorityKeyChange();
    // After a change under the mutex: stores and publishes the local key when it differs
    // from `keyBefore`, releasing the mutex to publish.
    void publishLocalKeyIfChanged(Lock* lock, quint64 keyBefore);
    void updateRuntimeInfoPriority();
    void forgetSynchronizedTimeNonSafe();
    void syncTimeWithAllKnownServers();
    void rearmBroadcastNow();
    // Brings the pending timer of that id forward to now, or arms one for the work; mutex held.
    using Work = void (TimeSynchronizationManager::*)(TimerManager::TimerId);
    void runNow(TimerManager::TimerId* timerId, Work work);
    void saveMiscParamLater(const QByteArray& name, const QByteArray& value);
    void emitTimeChanged(Lock* lock, qint64 syncTime);
    void installSyncTimeSource();

    void addInternetTimeSynchronizationTask();
    void syncTimeWithInternet(TimerManager::TimerId id);
    void raiseInternetSyncPeriod();
    void broadcastLocalSystemTime(TimerManager::TimerId id);
    void systemTimeCheckTask();
    bool peerSystemTimeReceivedNonSafe(const ApiPeerSystemTimeData& data);
    void restoreTimeDelta(const QByteArray& value);
    void storePeerSystemTime(const ApiPeerSystemTimeData& data);

    void synchronizeWithPeer(const WmUuid& peerId);
    void timeSyncResponseReceived(const WmUuid& peerId, const zr_http::AsyncHttpClientPtr& client);
    // The answer of a peer this peer asked, its header `ageMs` old: taken when its round
    // trip is short enough (takesRoundTrip), kept as the anchor of the next echo; true when
    // the peer is in step with this peer.
    bool takeAnsweredTime(const WmUuid& peerId, const TimeSyncInfo& answered, quint32 rttMs, qint64 ageMs);
    static bool takesRoundTrip(PeerContext* context, quint32 rttMs);
    // The echo for the next request to the peer; empty without a fresh anchor.
    QByteArray timeSyncEchoFor(const WmUuid& peerId) const;
    void takeEcho(const WmUuid& peerId, const QByteArray& value, const QString& caller);
    void timeSyncRequestDone(const WmUuid& peerId, const zr_http::AsyncHttpClientPtr& client);
    // `inStep`: the peer answered, and its time ranks at least as high as this peer's.
    void scheduleNextTimeSyncRequest(const WmUuid& peerId, const zr_http::AsyncHttpClientPtr& client, bool inStep);
    void onTransactionReceived(const zr_http::HttpHeaders& headers);

    // The message bus, in one place.
    void connectToBus();
    void sendThroughBus(const WmTransaction<ApiPeerSystemTimeData>& tran);
    static bool busHasDirectServerPeer(const WmUuid& peerId);

    // What the process-wide synchronised clock (WmSyncTime) reads: this manager until it
    // stops, the local clock after; shared, so a late reader never meets a freed manager.
    struct SyncTimeSource
    {
        QMutex mutex;
        const TimeSynchronizationManager* manager = nullptr;
    };

    const int m_peerType;
    const std::shared_ptr<SyncTimeSource> m_syncTimeSource = std::make_shared<SyncTimeSource>();
    mutable QMutex m_mutex;
    QElapsedTimer m_monotonicClock;
    SystemClock m_systemClock;
    ServerPeerCheck m_serverPeerCheck;
    WmUuid m_localPeerId;
    TimePriorityKey m_localTimePriorityKey;
    TimeSyncInfo m_usedTimeSyncInfo;
    qint64 m_localSystemTimeBase = std::numeric_limits<qint64>::min();
    // System clock minus monotonic clock when the clock watch last took it as its reference:
    // at start, when this peer took its time from the system clock again, and at every
    // check made while it ran on another time.
    qint64 m_systemClockOffset = 0;
    bool m_timeSynchronized = false;
    // This peer runs on the time the system agreed on: it took a peer's time, a peer took
    // its own, internet time or the primary choice gave it one, or an earlier run's was
    // restored. Until then, a server takes its first time whatever the step.
    bool m_onSystemTime = false;
    KnownTimeKeys m_knownKeys;
    bool m_started = false;
    bool m_terminated = false;
    int m_runningTasks = 0;
    QWaitCondition m_tasksDone;
    TimerManager::TimerId m_broadcastSysTimeTaskId = 0;
    TimerManager::TimerId m_internetSyncTaskId = 0;
    TimerManager::TimerId m_manualSelectionCheckTaskId = 0;
    TimerManager::TimerId m_systemTimeCheckTaskId = 0;
    std::unique_ptr<InternetTimeFetcher> m_internetTimeFetcher;
    quint64 m_internetSyncPeriodSec = 0;
    int m_internetSyncFailures = 0;
    PeerSystemTimes m_peerSystemTimes;
    std::map<WmUuid, PeerContext, WmUuidQtLess> m_peersToSendTimeSyncTo;
    // The readings of the monotonic clock stated in the latest answers to each trusted
    // asker: an echo must name one of them.
    std::map<WmUuid, std::deque<qint64>, WmUuidQtLess> m_answersGiven;
};

} // namespace ec2
