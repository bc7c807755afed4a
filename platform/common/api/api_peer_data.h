// Records that peers exchange about themselves: the peer identity, log states and the
// synchronisation handshake, alive announcements, runtime information, reverse
// connections, cluster-wide locks and time. Value types; any thread.
//
// WmTranState maps (peer id, database or instance id) to the highest sequence or version
// known and iterates in Qt's QUuid order of its keys; every encoding writes it as a list
// of ApiSyncMarkerRecord in that order (a repeated key in the input: the last one wins).
#pragma once

#include "common/api/api_data.h"
#include "common/api/api_globals.h"
#include "common/encoding/wm_value_encodings.h"

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>

#include <map>

namespace ec2 {

struct ApiPeerData: ApiIdData
{
    ApiPeerData() = default;
    ApiPeerData(const WmUuid& id, const WmUuid& instanceId, Wm::PeerType peerType,
        Wm::SerializationFormat dataFormat = Wm::SerializationFormat::ubjson):
        ApiIdData(id), instanceId(instanceId), peerType(peerType), dataFormat(dataFormat)
    {
    }

    bool isClient() const { return peerType != Wm::PeerType::server; }
    bool isMobileClient() const { return peerType == Wm::PeerType::mobileClient; }

    WmUuid instanceId; // the id of this run of the peer's process
    Wm::PeerType peerType = Wm::PeerType::server;
    Wm::SerializationFormat dataFormat = Wm::SerializationFormat::ubjson;
};
WM_DECLARE_FIELDS_DERIVED(ApiPeerData, ApiIdData, (instanceId)(peerType)(dataFormat))
using ApiPeerDataList = std::vector<ApiPeerData>;

// The key of a log state: the peer that made the transactions and the database that
// stamped them (for runtime information: the peer and its instance id).
struct WmTranStateKey
{
    WmTranStateKey() = default;
    WmTranStateKey(const WmUuid& peerID, const WmUuid& dbID): peerID(peerID), dbID(dbID) {}

    // By peerID, then dbID, each as Qt orders QUuid values (not by raw bytes).
    bool operator<(const WmTranStateKey& other) const
    {
        const WmUuidQtLess less;
        if (peerID != other.peerID)
            return less(peerID, other.peerID);
        return less(dbID, other.dbID);
    }

    WmUuid peerID;
    WmUuid dbID;
};
WM_DECLARE_FIELDS(WmTranStateKey, (peerID)(dbID))

using WmTranState = std::map<WmTranStateKey, qint32>;

// One (peer, database, sequence) entry of a log state.
struct ApiSyncMarkerRecord: ApiData
{
    ApiSyncMarkerRecord() = default;
    ApiSyncMarkerRecord(const WmUuid& peerID, const WmUuid& dbID, qint32 sequence):
        peerID(peerID), dbID(dbID), sequence(sequence)
    {
    }

    WmUuid peerID;
    WmUuid dbID;
    qint32 sequence = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiSyncMarkerRecord, ApiData, (peerID)(dbID)(sequence))
using ApiSyncMarkerRecordList = std::vector<ApiSyncMarkerRecord>;

// The sequences a receiver may raise its log to (updatePersistentSequence).
struct ApiUpdateSequenceData: ApiData
{
    ApiSyncMarkerRecordList markers;
};
WM_DECLARE_FIELDS_DERIVED(ApiUpdateSequenceData, ApiData, (markers))

// tranSyncRequest: the asker's transaction-log state and runtime state.
struct ApiSyncRequestData: ApiData
{
    WmTranState persistentState;
    WmTranState runtimeState;
};
WM_DECLARE_FIELDS_DERIVED(ApiSyncRequestData, ApiData, (persistentState)(runtimeState))

// tranSyncResponse: always sent as 0, never read.
struct WmTranStateResponse: ApiData
{
    qint32 result = 0;
};
WM_DECLARE_FIELDS_DERIVED(WmTranStateResponse, ApiData, (result))

// tranSyncDone: always sent as 0, never read.
struct ApiTranSyncDoneData: ApiData
{
    qint32 result = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiTranSyncDoneData, ApiData, (result))

// peerAliveInfo; the states are filled only by a server announcing itself.
struct ApiPeerAliveData: ApiData
{
    ApiPeerAliveData() = default;
    ApiPeerAliveData(const ApiPeerData& peer, bool isAlive): peer(peer), isAlive(isAlive) {}

    ApiPeerData peer;
    bool isAlive = false;
    WmTranState persistentState;
    WmTranState runtimeState;
};
WM_DECLARE_FIELDS_DERIVED(ApiPeerAliveData, ApiData, (peer)(isAlive)(persistentState)(runtimeState))

// runtimeInfoChanged: what a peer publishes about itself at run time, versioned per
// peer instance.
struct ApiRuntimeData: ApiData
{
    qint32 version = 0;
    ApiPeerData peer;
    quint64 serverTimePriority = 0; // a server's time priority key in its 64-bit form
};
WM_DECLARE_FIELDS_DERIVED(ApiRuntimeData, ApiData, (version)(peer)(serverTimePriority))

// openReverseConnection: asks a server to open connections back to the sender.
struct ApiReverseConnectionData: ApiData
{
    WmUuid targetServer;
    qint32 socketCount = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiReverseConnectionData, ApiData, (targetServer)(socketCount))

// lockRequest and lockResponse of a cluster-wide lock. A claim is known by its requester,
// the run of the requester that made it and its timestamp; an answer names all three. The
// runs come last: a reader of this version keeps them null from a peer that sends none,
// and an older reader skips them.
struct ApiLockData: ApiData
{
    QString name;
    WmUuid peer;        // request: the requester; answer: the answering peer
    qint64 timestamp = 0; // Lamport timestamp of the claim
    QByteArray userData;
    WmUuid peerRuntimeId;  // the run (instance id) of `peer` that sent it
    WmUuid claimRuntimeId; // the run of the requester that made the claim
};
WM_DECLARE_FIELDS_DERIVED(ApiLockData, ApiData, (name)(peer)(timestamp)(userData)(peerRuntimeId)(claimRuntimeId))

// broadcastPeerSystemTime, and a list of them for getKnownPeersSystemTime.
struct ApiPeerSystemTimeData: ApiData
{
    WmUuid peerID;
    quint64 timePriorityKey = 0; // the peer's key in its 64-bit form
    qint64 systemTime = 0;       // ms since the epoch
};
WM_DECLARE_FIELDS_DERIVED(ApiPeerSystemTimeData, ApiData, (peerID)(timePriorityKey)(systemTime))
using ApiPeerSystemTimeDataList = std::vector<ApiPeerSystemTimeData>;

// getCurrentTime: the synchronised time, ms since the epoch.
struct ApiTimeData: ApiData
{
    qint64 value = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiTimeData, ApiData, (value))

// The entries of a state in key order, and a state made of entries.
ApiSyncMarkerRecordList toMarkerList(const WmTranState& state);
WmTranState fromMarkerList(const ApiSyncMarkerRecordList& markers);

} // namespace ec2

WM_DECLARE_SPECIAL_ENCODINGS(ec2::WmTranState)

// Signal arguments that receivers may take through queued connections (the bus emits
// peerFound and peerLost in its own thread).
Q_DECLARE_METATYPE(ec2::ApiPeerAliveData)
Q_DECLARE_METATYPE(ec2::ApiRuntimeData)
Q_DECLARE_METATYPE(ec2::ApiLockData)
Q_DECLARE_METATYPE(ec2::ApiReverseConnectionData)
