// WmDistributedMutex: one named lock that at most one server of the system holds at a
// time, by request and permission with Lamport timestamps: the claimant broadcasts a
// request, every other server answers at once or, when its own claim comes first, only
// once it has released the lock; the claim holds when every alive server has answered.
// An answer names the claim it answers: it carries that claim's timestamp and the run of
// the requester that made it, and counts for no other claim (a late answer to a claim
// given up is no permission for the next, nor one to a claim of an earlier run of this
// server for a claim of this run). It also names the run of the answering server, and
// counts only as long as that run stands for the server: an answer of a run other than
// the one the bus last found, or than one whose request this claim let through before it,
// is no permission (a server that restarted forgot the claims it let through, and its new
// run may claim with the same timestamps). A server whose request this claim let through
// is waited for until the bus reports that run lost. A request that names no requester is
// refused.
// Each object serves one claim: lockAsync once, then unlock (or destruction). A mutex made
// while an earlier one of the same name is registered queues behind it: its lockAsync
// starts the time-out at once but claims only when the earlier ones are released.
//
// Ownership: made by WmDistributedMutexManager::createMutex, owned by the caller; the
// manager keeps a non-owning registration that unlock() (and so the destructor) removes
// before the object goes; the registry, the clock and the bus adapter are shared with
// the manager, so a mutex may outlive it. Threading: lockAsync, unlock and destruction in the creating
// thread, whose event loop delivers the time-out; requests and answers arrive from the
// manager under its mutex (the manager's mutex before m_mutex, both before the bus's);
// a queued claim starts in the thread that releases the mutex ahead of it.
// locked() is emitted with m_mutex held: connect to it queued, or defer calls back into
// this object. lockTimeout is emitted with no lock held.
//
// The claims it stores for other peers (requests deferred to the release, entries of the
// claim) are capped per requesting peer and in peers: past a cap a claim is refused, not
// stored, and the claims stored before stay (a flood must not push out the real ones).
// The answers it counts are capped in peers too; at the cap, answers of peers that are
// not alive servers make room. A peer lost costs its own claims only; the check whether
// that completes the claim runs once, from the event loop, for a burst of peers lost.
#pragma once

#include "base/refusal_warning.h"
#include "transaction/transaction.h"

#include "common/api/api_peer_data.h"
#include "common/log/wm_log.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <map>
#include <memory>
#include <vector>

namespace ec2 {

class WmDistributedMutexManager;
struct WmDistributedMutexContext;

// A claim or an answer, ordered by timestamp, then by peer id in Qt's id order.
struct LockRuntimeInfo: ApiLockData
{
    LockRuntimeInfo() = default;
    LockRuntimeInfo(const ApiLockData& data): ApiLockData(data) {}

    bool operator<(const LockRuntimeInfo& other) const;
};

class WmDistributedMutex: public QObject
{
    Q_OBJECT

public:
    // A server has one live claim per name; the others it made were given up while they
    // waited for this holder, whose answer at its release they still get.
    static constexpr int kMaxClaimsPerPeer = 8;
    // Only servers claim: far more of them than any system has.
    static constexpr int kMaxClaimingPeers = 4096;
    // Runs of one server whose requests one claim lets through: a server restarts far
    // fewer times within a claim.
    static constexpr size_t kMaxGrantedRunsPerPeer = 4;

    WmDistributedMutex(WmDistributedMutexManager* owner, const QString& name);
    ~WmDistributedMutex() override;

    const QString& name() const { return m_name; }

    // Starts the one claim of this object; the outcome is locked() (possibly before this
    // returns) or lockTimeout(), whose failed peers are this server's own id when an
    // earlier mutex of the name held it throughout. A second call, or one after unlock(),
    // is ignored.
    void lockAsync(int timeoutMs);
    // Releases the claim or the lock, answers every deferred request and unregisters the
    // name. Any state; idempotent.
    void unlock();

    bool isLocking() const;
    bool isLocked() const;
    // Whether the owner's user-data handler approves every entry of the claim.
    bool checkUserData() const;

signals:
    void locked();
    void lockTimeout(const QSet<WmUuid>& failedPeers);

public slots:
    void at_gotLockRequest(const ec2::ApiLockData& lockInfo);
    void at_gotLockResponse(const ec2::ApiLockData& lockInfo);
    void at_newPeerFound(const ec2::ApiPeerAliveData& data);
    void at_peerLost(const ec2::ApiPeerAliveData& data);
    void at_timeout();

private:
    friend struct WmDistributedMutexContext;

    // Makes the claim and sends its request; m_mutex held.
    void beginClaim();
    // Answers a request at once or defers it to the release; m_mutex held.
    void handleRequest(const ApiLockData& lockInfo);
    // Makes the claim asked for while an earlier mutex of the name was registered.
    void startWaitingClaim();
    void sendTransaction(const LockRuntimeInfo& entry, ApiCommand::Value command, const WmUuid& dstPeer);
    // This peer's permission for the request's claim, to its requester.
    void sendAnswer(const ApiLockData& request);
    // Notes that this claim lets the request of that run of the peer through before it;
    // false (refused, with a warning) past a cap.
    bool noteGrant(const WmUuid& peer, const WmUuid& run);
    // Whether an answer of that run of the peer may count for this claim.
    bool mayCount(const WmUuid& peer, const WmUuid& run) const;
    // Drops the peer's counted answer unless it came from that run; asks the peer again.
    void dropAnswerOfOtherRun(const WmUuid& peer, const WmUuid& run);
    // What this claim's peers' runs tell about them (see PeerRuns); null past the cap.
    struct PeerRuns;
    PeerRuns* peerRuns(const WmUuid& peer);
    // The servers whose answer the claim waits for.
    QSet<WmUuid> awaitedServers() const;
    void checkForLocked();
    void queueCheckForLocked();
    void dropTimer();
    // Whether one more claim of the peer may be stored (false past a cap, with a warning).
    bool mayStoreClaimOf(const WmUuid& peer);
    void addEntry(const LockRuntimeInfo& entry);

    const QString m_name;
    LockRuntimeInfo m_selfLock;
    std::map<LockRuntimeInfo, int> m_lockEntries;
    // The peers whose answer counts for this claim, with the run it came from.
    QHash<WmUuid, WmUuid> m_answeredPeers;
    // Of this claim, per peer: the run the bus last found, and the runs whose requests
    // the claim let through before it (with whether the bus has reported each lost since).
    struct PeerRuns
    {
        WmUuid found;
        std::vector<std::pair<WmUuid, bool>> granted;
    };
    QHash<WmUuid, PeerRuns> m_peerRuns;
    QTimer* m_timer = nullptr; // guarded by m_mutex; deleted in its own thread
    mutable QMutex m_mutex;
    bool m_locked = false;
    bool m_claimed = false;
    bool m_waitingForTurn = false; // lockAsync called, claim not made: an earlier mutex of the name is registered
    QList<ApiLockData> m_delayedResponses;
    // The claims of other peers stored in m_delayedResponses and m_lockEntries, per peer:
    // how many are deferred and the timestamps of its entries.
    struct PeerClaims
    {
        int deferred = 0;
        std::vector<qint64> entries;
    };
    QHash<WmUuid, PeerClaims> m_claimsByPeer;
    WmRefusalWarning m_claimsFull{QStringLiteral("Lock claims full (%1 a peer, %2 peers)")
        .arg(kMaxClaimsPerPeer).arg(kMaxClaimingPeers), WmLog::MainChannel, 1000};
    bool m_checkQueued = false;
    // Shared with the manager, so that a mutex outliving it still answers and unregisters.
    const std::shared_ptr<WmDistributedMutexContext> m_context;
};

} // namespace ec2
