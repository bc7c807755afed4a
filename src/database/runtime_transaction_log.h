// WmRuntimeTransactionLog: the in-memory log of the runtime information of every known
// peer instance (runtimeInfoChanged transactions, never stored in a database): the latest
// ApiRuntimeData and its version per (peer id, instance id). The message bus asks it
// whether received runtime information is new, what its runtime state is, and which
// runtime information a peer lacks, and drops the entries of lost peers and of outdated
// instances. It holds at most kMaxPeerInstances entries: past that, a new peer instance is
// refused (the entries already there stay), except this process's own.
//
// Ownership: the message bus creates one (without a Qt parent) and deletes it.
// Threading: m_mutex (not recursive) guards both maps in every operation. The slot runs in
// whatever thread the runtime-information manager emits from (direct connections); the
// rest is called from the bus thread. runtimeDataUpdated is emitted with m_mutex held: a
// receiver must not call back into this log.
#pragma once

#include "base/refusal_warning.h"
#include "transaction/transaction.h"

#include "common/api/api_peer_data.h"
#include "common/api/ec2_error_code.h"
#include "common/log/wm_log.h"
#include "common/host/wm_runtime_info_manager.h"

#include <QtCore/QList>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>
#include <QtCore/QMutex>
#include <QtCore/QObject>

#include <map>

namespace ec2 {

class WmRuntimeTransactionLog: public QObject
{
    Q_OBJECT

public:
    using RuntimeTransaction = WmTransaction<ApiRuntimeData>;

    // One per alive peer: the bus keeps runtime information only about the peers of its
    // alive table, which has the same cap. Refusal rather than eviction, as there: a flood
    // of made-up instances must not push out the peers known before it.
    static constexpr int kMaxPeerInstances = 20000;

    // Connects to the process-wide runtime-information manager when there is one.
    explicit WmRuntimeTransactionLog(QObject* parent = nullptr);
    ~WmRuntimeTransactionLog() override;

    // Stores the transaction's data and version, also over a higher version. 0, or
    // failure for a new peer instance past the cap.
    ErrorCode saveTransaction(const RuntimeTransaction& tran);
    // True when the stored version of the transaction's peer instance (0 when absent) is at
    // least the transaction's: the transaction brings nothing new.
    bool contains(const RuntimeTransaction& tran) const;
    // True when every entry of the state is matched by a stored version at least as high.
    bool contains(const WmTranState& state) const;
    WmTranState getTransactionsState() const;
    // Appends one runtimeInfoChanged per stored entry newer than the state, in key order.
    // Always 0.
    ErrorCode getTransactionsAfter(const WmTranState& state, QList<RuntimeTransaction>& result) const;

    void clearRuntimeData();
    // Every instance of that peer.
    void clearRuntimeData(const WmUuid& peerId);
    // The entries of the key's peer with another instance id; when the key's own instance is
    // known and something was removed, emits runtimeDataUpdated with its data.
    void clearOldRuntimeData(const WmTranStateKey& key);

signals:
    void runtimeDataUpdated(const ec2::WmTransaction<ec2::ApiRuntimeData>& tran);

public slots:
    void at_runtimeInfoChanged(const WmPeerRuntimeInfo& runtimeInfo);

private:
    static WmTranStateKey keyOf(const ApiRuntimeData& data);
    bool storeNoLock(const ApiRuntimeData& data);

    mutable QMutex m_mutex;
    WmTranState m_state;                               // version per peer instance
    std::map<WmTranStateKey, ApiRuntimeData> m_data;   // same keys as m_state
    WmRefusalWarning m_full{QStringLiteral("Runtime information full (%1 peer instances)").arg(kMaxPeerInstances),
        WmLog::TransactionChannel, 1000};
    QMetaObject::Connection m_addedConnection;
    QMetaObject::Connection m_changedConnection;
};

} // namespace ec2

Q_DECLARE_METATYPE(ec2::WmTransaction<ec2::ApiRuntimeData>)
