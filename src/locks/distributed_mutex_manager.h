// The locks subsystem (src/locks): cluster-wide named locks by request and permission, their
// registry with its Lamport clock, and the user data of camera locks. It uses the bus (only
// through WmDistributedMutexBus, and its rules for what peers send), transaction and base.
//
// WmDistributedMutexManager: the process-wide registry of named distributed mutexes and
// the keeper of their Lamport clock. It routes every received lock request and answer to
// the first mutex registered under that name, answers at once the requests for names
// nobody here claims, and relays the bus's peer signals to the mutexes. It keeps the runs
// of servers heard claiming, whose answers every claim here then waits for. A request that
// names no requester, or whose timestamp lies beyond what the synchronised clock allows a
// stamp (isSaneLockTimestamp), is refused: it neither raises the clock nor gets an answer. Mutexes made for
// a name that is registered already queue behind the earlier ones: this server speaks for
// one claim per name at a time, so a later local claim never answers for an earlier one.
// WmMutexUserDataHandler is how the host attaches meaning to a lock name (see
// WmMutexCameraDataHandler).
//
// Ownership: the connection factory creates the manager after the bus and installs it
// with initStaticInstance, which owns it; mutexes are owned by their callers and share
// the registry, clock and bus adapter (WmDistributedMutexContext) with the manager, so a
// mutex may outlive it. The user-data handler is the host's.
// Threading: the manager lives in the thread that created it and receives the bus's
// signals queued there. Lock order: the registry mutex before a mutex's own, both before
// the bus's. The clock is atomic: newTimestamp runs under a mutex's own lock without
// the registry's.
#pragma once

#include "distributed_mutex_bus.h"

#include "base/refusal_warning.h"

#include "common/log/wm_log.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace ec2 {

class WmDistributedMutex;

class WmMutexUserDataHandler
{
public:
    virtual ~WmMutexUserDataHandler() = default;
    // What this peer sends with every lock transaction for the name.
    virtual QByteArray getUserData(const QString& name) const = 0;
    // Whether the holder of the lock accepts what a peer sent for the name.
    virtual bool checkUserData(const QString& name, const QByteArray& data) const = 0;
};

// What a manager shares with its mutexes.
struct WmDistributedMutexContext
{
    explicit WmDistributedMutexContext(std::shared_ptr<WmDistributedMutexBus> bus): bus(std::move(bus))
    {
        heardClock.start();
    }

    // Advances the clock by one; the first call answers 2.
    qint64 newTimestamp();
    // Raises the clock to at least the value, without advancing it.
    void raiseTimestamp(qint64 value);
    WmMutexUserDataHandler* userDataHandler() const { return handler.load(); }
    QByteArray userData(const QString& name) const;
    // Appends the mutex to the queue of its name.
    void registerMutex(const QString& name, WmDistributedMutex* mutex);
    // Whether the mutex is in its name's queue, and whether it is the first there; the
    // caller holds `mutex`.
    bool isRegistered(const QString& name, const WmDistributedMutex* mutex) const;
    bool isFirst(const QString& name, const WmDistributedMutex* mutex) const;
    // Removes the mutex from its name's queue (the name goes with the last one).
    void releaseMutex(const QString& name, const WmDistributedMutex* mutex);
    // Lets the first mutex of the name start the claim it was asked for while it queued.
    void startWaitingClaim(const QString& name);
    // The runs of servers heard claiming a name (whose requests this peer answers, perhaps
    // at once): every claim here waits for their answers even while the bus does not list
    // them alive (it may list an earlier run of theirs, or none for a moment after it lost
    // that one), until the bus reports the run lost or it goes unheard for
    // kHeardRunLifetimeMs (by then the bus has found a run it hears from). noteRequest is
    // false past the caps: the request is then refused.
    bool noteRequest(const WmUuid& peer, const WmUuid& run);
    void forgetRun(const WmUuid& peer, const WmUuid& run);
    QSet<WmUuid> heardServers() const;

    const std::shared_ptr<WmDistributedMutexBus> bus;
    QMutex mutex; // guards mutexList
    // Per name, in creation order; the first one receives the requests and answers.
    std::map<QString, std::vector<WmDistributedMutex*>> mutexList;
    std::atomic<qint64> timestamp{1};
    std::atomic<WmMutexUserDataHandler*> handler{nullptr};
    // The runs heard claiming (see noteRequest), with when each was last heard, on heardClock.
    static constexpr qint64 kHeardRunLifetimeMs = 130000;
    static constexpr int kMaxHeardPeers = 4096;
    static constexpr size_t kMaxHeardRunsPerPeer = 4;
    struct HeardRun
    {
        WmUuid run;
        qint64 heardAtMs = 0;
    };
    mutable QMutex heardMutex; // stands alone: taken last, under any other
    mutable QHash<WmUuid, std::vector<HeardRun>> heard;
    QElapsedTimer heardClock;
    // Requests that name no requester or carry a timestamp out of range; under `mutex`.
    WmRefusalWarning refusedRequests{QStringLiteral("Lock requests refused (no requester, a timestamp out "
        "of range, or past the caps of servers heard claiming)"), WmLog::MainChannel, 1000};
};

class WmDistributedMutexManager: public QObject
{
    Q_OBJECT

public:
    // Over the process-wide message bus, or over the given bus adapter (tests).
    WmDistributedMutexManager();
    explicit WmDistributedMutexManager(std::shared_ptr<WmDistributedMutexBus> bus);
    ~WmDistributedMutexManager() override;

    // The process-wide manager; null before the factory installs one and after it dropped it.
    static WmDistributedMutexManager* instance();
    // Deletes the current process-wide manager, if any, and installs the given one (may be null).
    static void initStaticInstance(WmDistributedMutexManager* manager);

    // A new mutex for the name, queued behind any earlier one that is still registered:
    // its claim starts once those are released. The caller owns it.
    WmDistributedMutex* createMutex(const QString& name);
    // Removes the given mutex from the name's queue.
    void releaseMutex(const QString& name, const WmDistributedMutex* mutex);
    qint64 newTimestamp();
    // May be null; not owned.
    void setUserDataHandler(WmMutexUserDataHandler* handler);
    WmMutexUserDataHandler* userDataHandler() const;
    WmDistributedMutexBus* bus() const { return m_context->bus.get(); }

signals:
    void peerFound(const ec2::ApiPeerAliveData& data);
    void peerLost(const ec2::ApiPeerAliveData& data);

public slots:
    void at_gotLockRequest(const ec2::ApiLockData& request);
    void at_gotLockResponse(const ec2::ApiLockData& answer);
    // The bus's peer signals, relayed to the mutexes (a lost run is forgotten first).
    void at_peerFound(const ec2::ApiPeerAliveData& data);
    void at_peerLost(const ec2::ApiPeerAliveData& data);

private:
    friend class WmDistributedMutex;
    const std::shared_ptr<WmDistributedMutexContext> m_context;
};

} // namespace ec2
