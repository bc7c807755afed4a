#include "time_sync_rest_handler.h"

#include "time/time_synchronization_manager.h"
#include "transport/transaction_connection_host.h"

#include "common/http/wm_rest_processor_pool.h"
#include "common/identity/wm_common_module.h"
#include "common/api/wm_protocol_constants.h"

namespace ec2 {

const QString WmTimeSyncRestHandler::PATH = QStringLiteral("ec2/timeSync");
const QByteArray WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME(Wm::TIME_SYNC_DATA_HEADER_NAME);
const QByteArray WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME(Wm::TIME_SYNC_ECHO_HEADER_NAME);

namespace {

// Time is taken only from a server holding a direct transaction connection here, asking
// as itself (its server record's id and key) or with the administrator credentials a
// server falls back to; another server's key speaks for no one else. Its request must
// prove what it says (an older build's request carries no proof: its echo is not read).
bool isTrustedTimeSource(const TimeSynchronizationManager& manager, const WmRestConnectionProcessor& owner,
    const WmUuid& peerId)
{
    const WmAuthSession session = owner.authSession();
    if (peerId.isNull() || !session.isAuthenticated() || owner.requestProof() != zr_http::RequestProof::valid)
        return false;
    const bool asItself = session.isServer() && session.userId == peerId;
    const bool asAdministrator = !session.isServer() && session.isAdmin;
    if (!asItself && !asAdministrator)
        return false;
    return manager.isConnectedServerPeer(peerId);
}

// A request that asks as this very server (its id, or its own key's login) was passed back
// to this server by whatever holds a peer's address: refused and listed.
bool isReflected(const WmRestConnectionProcessor& owner, const WmUuid& peerId)
{
    const WmUuid self = WmCommonModule::instance()->moduleGUID();
    const WmAuthSession session = owner.authSession();
    if (peerId != self && !(session.isServer() && session.userId == self))
        return false;
    if (WmTransactionConnectionHost* host = WmTransactionConnectionHost::hostFor(owner.owner()))
    {
        host->incomingRefusals().refused(peerId, owner.remoteAddress(), WmPeerLinkFailure{
            WmPeerLinkFailure::Kind::reflected, QStringLiteral("a time request that asks as this server")});
    }
    return true;
}

} // namespace

int WmTimeSyncRestHandler::executeGet(const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
    WmRestConnectionProcessor* owner)
{
    const zr_http::HttpHeaders& headers = owner->request().headers;
    if (!zr_http::hasHeader(headers, Wm::PEER_GUID_HEADER_NAME))
        return 400;
    const WmUuid peerId =
        WmUuid::fromString(QString::fromLatin1(zr_http::getHeaderValue(headers, Wm::PEER_GUID_HEADER_NAME)));
    if (isReflected(*owner, peerId))
    {
        zr_http::insertOrReplaceHeader(&owner->responseHeaders(), Wm::EC2_REFUSAL_REASON_HEADER_NAME,
            RefusalReason::reflected);
        return 403;
    }
    if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
    {
        // The time in the request's own header is not taken (how late it came is unknown
        // here); a connected server's echo of the last exchange is, corrected by the round
        // trip it measured. The answer states the time after that.
        // Only servers state their time (clients ask with the peer id alone).
        const bool statesTime =
            zr_http::hasHeader(headers, TIME_SYNC_HEADER_NAME) || zr_http::hasHeader(headers, TIME_SYNC_ECHO_HEADER_NAME);
        const TimeSyncInfo answer = manager->answerTimeSyncRequest(peerId,
            zr_http::getHeaderValue(headers, TIME_SYNC_ECHO_HEADER_NAME),
            statesTime && isTrustedTimeSource(*manager, *owner, peerId),
            QStringLiteral("login \"%1\" from %2").arg(owner->authSession().userName, owner->remoteAddress().toString()));
        zr_http::insertOrReplaceHeader(&owner->responseHeaders(), TIME_SYNC_HEADER_NAME, answer.toString());
    }
    zr_http::insertOrReplaceHeader(&owner->responseHeaders(), Wm::PEER_GUID_HEADER_NAME,
        WmCommonModule::instance()->moduleGUID().toByteArray());
    return 200;
}

int WmTimeSyncRestHandler::executePost(const QString& path, const WmRequestParamList& params, const QByteArray&,
    const QByteArray&, QByteArray& result, QByteArray& resultContentType, WmRestConnectionProcessor* owner)
{
    return executeGet(path, params, result, resultContentType, owner);
}

} // namespace ec2
