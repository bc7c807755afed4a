// WmRuntimeInfoManager: the process-wide table of the runtime information that each known
// peer publishes about itself (ApiRuntimeData, one entry per peer id). Storing an entry
// emits runtimeInfoAdded for a new peer and runtimeInfoChanged for a known one; removing
// emits runtimeInfoRemoved. Listeners connect directly and are called in the storing thread.
// The host spreads each change of the local peer's entry (the module id's) to the other
// peers as runtime information; updateLocalItem raises its version so that they take it.
//
// Ownership: the host (or a test) creates the one instance and destroys it after every
// listener; reached through instance(). Threading: any thread; m_mutex guards the table
// and is released before a signal is emitted. Changes of the local entry are made one at
// a time (m_localMutex, taken before m_mutex, held until their signal has been emitted),
// so that listeners get them in version order and a change made from what is stored
// misses none made meanwhile; a direct listener must therefore not change the local entry.
#pragma once

#include "common/api/api_peer_data.h"
#include "common/concurrency/singleton.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QMutex>
#include <QtCore/QObject>

#include <functional>

struct WmPeerRuntimeInfo
{
    WmPeerRuntimeInfo() = default;
    explicit WmPeerRuntimeInfo(const ec2::ApiRuntimeData& data): uuid(data.peer.id), data(data) {}

    WmUuid uuid; // the peer the data describes
    ec2::ApiRuntimeData data;
};

class WmRuntimeInfoManager: public QObject, public Singleton<WmRuntimeInfoManager>
{
    Q_OBJECT

public:
    explicit WmRuntimeInfoManager(QObject* parent = nullptr);

    // Stores the entry of the peer the data names.
    void updateItem(const WmPeerRuntimeInfo& info);
    void removeItem(const WmUuid& peerId);
    bool hasItem(const WmUuid& peerId) const;
    WmPeerRuntimeInfo item(const WmUuid& peerId) const;
    // The entry of this process's own peer (WmCommonModule's module id); empty before the
    // host published one.
    WmPeerRuntimeInfo localInfo() const;
    // Stores the local peer's entry with a version above every earlier one of this run.
    void updateLocalItem(const WmPeerRuntimeInfo& info);
    // Changes the local peer's entry: `change` gets the stored one (empty before the first)
    // and returns whether it changed it; only a change is stored, as updateLocalItem does.
    // Whatever `change` reads to decide, no other local change can come between.
    bool changeLocalItem(const std::function<bool(WmPeerRuntimeInfo* info)>& change);

signals:
    void runtimeInfoAdded(const WmPeerRuntimeInfo& info);
    void runtimeInfoChanged(const WmPeerRuntimeInfo& info);
    void runtimeInfoRemoved(const WmPeerRuntimeInfo& info);

private:
    QMutex m_localMutex;
    mutable QMutex m_mutex;
    QMap<WmUuid, WmPeerRuntimeInfo> m_items;
};

Q_DECLARE_METATYPE(WmPeerRuntimeInfo)
