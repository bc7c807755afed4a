// Sample transactions for the seed generators of the fuzz targets that read what peers
// send: a few commands of each kind a server meets on a transaction connection (alive and
// runtime information, the sync, time reports, a marker, stamped changes), each
// typed and with the transport header its sender fills. Built with the records' own types,
// so the seeds are what the project's encoders write. Header only.
#pragma once

#include "fuzz_support.h"

#include "transaction/transaction.h"
#include "transaction/transaction_transport_header.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/api/api_peer_data.h"
#include "common/api/api_user_data.h"
#include "common/identity/wm_common_module.h"

#include <cstdlib>

namespace fuzz {

// This process's peer id while a target runs (fixed, so that seeds can address it) and
// the peer on the other end of the fuzzed connection.
inline const WmUuid kLocalPeer = WmUuid::fromString(QStringLiteral("{5e4e0000-0000-4000-8000-000000000001}"));
inline const WmUuid kRemotePeer = WmUuid::fromString(QStringLiteral("{5e4e0000-0000-4000-8000-000000000002}"));
inline const WmUuid kRemoteInstance = WmUuid::fromString(QStringLiteral("{5e4e0000-0000-4000-8000-000000000003}"));
inline const WmUuid kRemoteDb = WmUuid::fromString(QStringLiteral("{5e4e0000-0000-4000-8000-000000000004}"));
inline const WmUuid kOtherPeer = WmUuid::fromString(QStringLiteral("{5e4e0000-0000-4000-8000-000000000005}"));

// What the transaction parsers hand on: a body within the bound they promise (anything
// larger aborts the target) that the bus would decode next.
inline bool takeTransactionBody(const QByteArray& body, qint64 maxBytes)
{
    if (body.size() > maxBytes)
        std::abort();
    ec2::WmTransactionTransportHeader header;
    QByteArray tran;
    ec2::WmUbjsonTransactionSerializer::deserializeTran(body.constData(), body.size(), header, tran);
    return true;
}

inline void useFixedLocalPeer()
{
    WmCommonModule::instance()->setModuleGUID(kLocalPeer);
}

// The header of the remote peer's n-th transaction sent straight to this peer.
inline ec2::WmTransactionTransportHeader sampleHeader(qint32 sequence, qint32 distance = 0)
{
    ec2::WmTransactionTransportHeader header(QSet<WmUuid>{kRemotePeer});
    header.sequence = sequence;
    header.sender = kRemotePeer;
    header.senderRuntimeID = kRemoteInstance;
    header.distance = distance;
    return header;
}

template<class T>
ec2::WmTransaction<T> stamped(ec2::WmTransaction<T> tran, qint32 sequence)
{
    tran.peerID = kRemotePeer;
    tran.persistentInfo.dbID = kRemoteDb;
    tran.persistentInfo.sequence = sequence;
    tran.persistentInfo.timestamp = 1800000000000 + sequence;
    return tran;
}

// Calls visit(transaction, header) for each sample, in a fixed order.
template<class Visitor>
void visitSampleTransactions(Visitor&& visit)
{
    using namespace ec2;
    const ApiPeerData remote(kRemotePeer, kRemoteInstance, Wm::PeerType::server);

    visit(WmTransaction<ApiPeerAliveData>(ApiCommand::peerAliveInfo, ApiPeerAliveData(remote, true)), sampleHeader(1));

    ApiRuntimeData runtime;
    runtime.version = 1;
    runtime.peer = remote;
    runtime.serverTimePriority = 0x0001100300000007ULL;
    WmTransaction<ApiRuntimeData> runtimeTran(ApiCommand::runtimeInfoChanged, runtime);
    runtimeTran.peerID = kRemotePeer;
    visit(runtimeTran, sampleHeader(2));

    // The sync both ways: after the answer and its end this peer reads the stamped changes.
    WmTransaction<ApiSyncRequestData> sync(ApiCommand::tranSyncRequest);
    sync.params.persistentState[WmTranStateKey(kRemotePeer, kRemoteDb)] = 4;
    sync.params.runtimeState[WmTranStateKey(kRemotePeer, kRemoteInstance)] = 1;
    visit(sync, sampleHeader(3));
    visit(WmTransaction<WmTranStateResponse>(ApiCommand::tranSyncResponse), sampleHeader(4));
    visit(WmTransaction<ApiTranSyncDoneData>(ApiCommand::tranSyncDone), sampleHeader(5));

    ApiPeerSystemTimeData systemTime;
    systemTime.peerID = kRemotePeer;
    systemTime.timePriorityKey = 0x0001100300000007ULL;
    systemTime.systemTime = 1800000000000;
    visit(WmTransaction<ApiPeerSystemTimeData>(ApiCommand::broadcastPeerSystemTime, systemTime), sampleHeader(6));

    WmTransaction<ApiPeerSystemTimeDataList> known(ApiCommand::getKnownPeersSystemTime);
    known.params.push_back(systemTime);
    systemTime.peerID = kOtherPeer;
    known.params.push_back(systemTime);
    visit(known, sampleHeader(7));

    ApiUserData user;
    user.id = WmUuid::fromString(QStringLiteral("{5e4e0000-0000-4000-8000-0000000000a1}"));
    user.typeId = WmUuid::fromString(QStringLiteral("{774e6ecd-ffc6-ae88-0165-8f4a6d0eafa7}")); // "User"
    user.name = QStringLiteral("operator");
    user.permissions = 2;
    visit(stamped(WmTransaction<ApiUserData>(ApiCommand::saveUser, user), 1), sampleHeader(8));

    WmTransaction<ApiUpdateSequenceData> marker(ApiCommand::updatePersistentSequence);
    marker.params.markers.push_back(ApiSyncMarkerRecord(kRemotePeer, kRemoteDb, 1));
    visit(stamped(marker, 2), sampleHeader(9, 1));

    visit(stamped(WmTransaction<ApiIdData>(ApiCommand::removeUser, ApiIdData(user.id)), 3), sampleHeader(10));
}

// The start of every target that reads what peers send: the fixed local peer, the seeds
// written when asked for, a quiet log.
inline void startPeerTarget(const std::function<std::vector<QByteArray>()>& seeds)
{
    useFixedLocalPeer();
    writeSeedsIfAsked(seeds);
    silenceLog();
}

} // namespace fuzz
