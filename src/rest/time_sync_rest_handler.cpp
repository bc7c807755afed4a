#include "time_sync_rest_handler.h"

#include "time/time_synchronization_manager.h"

#include "common/http/wm_rest_processor_pool.h"
#include "common/identity/wm_common_module.h"
#include "common/api/wm_protocol_constants.h"

namespace ec2 {

const QString WmTimeSyncRestHandler::PATH = QStringLiteral("ec2/timeSync");
const QByteArray WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME(Wm::TIME_SYNC_DATA_HEADER_NAME);
const QByteArray WmTimeSyncRestHandler::TIME_SYNC_ECHO_HEADER_NAME("ZR-TIME-SYNC-ECHO");

namespace {

// Time is taken only from a server holding a direct transaction connection here, asking
// as itself (its server record's id and key) or with the administrator credentials a
// server falls back to; another server's key speaks for no one else.
bool isTrustedTimeSource(const TimeSynchronizationManager& manager, const WmAuthSession& session,
    const WmUuid& peerId)
{
    if (peerId.isNull() || !session.isAuthenticated())
        return false;
    const bool asItself = session.isServer() && session.userId == peerId;
    const bool asAdministrator = !session.isServer() && session.isAdmin;
    if (!asItself && !asAdministrator)
        return false;
    return manager.isConnectedServerPeer(peerId);
}

} // namespace

int WmTimeSyncRestHandler::executeGet(const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
    WmRestConnectionProcessor* owner)
{
    const zr_http::HttpHeaders& headers = owner->request().headers;
    if (!zr_http::hasHeader(headers, Wm::PEER_GUID_HEADER_NAME))
        return 400;
    if (TimeSynchronizationManager* manager = TimeSynchronizationManager::instance())
    {
        const WmUuid peerId =
            WmUuid::fromString(QString::fromLatin1(zr_http::getHeaderValue(headers, Wm::PEER_GUID_HEADER_NAME)));
        // The time in the request's own header is not taken (how late it came is unknown
        // here); a connected server's echo of the last exchange is, corrected by the round
        // trip it measured. The answer states the time after that.
        // Only servers state their time (clients ask with the peer id alone).
        const bool statesTime =
            zr_http::hasHeader(headers, TIME_SYNC_HEADER_NAME) || zr_http::hasHeader(headers, TIME_SYNC_ECHO_HEADER_NAME);
        const TimeSyncInfo answer = manager->answerTimeSyncRequest(peerId,
            zr_http::getHeaderValue(headers, TIME_SYNC_ECHO_HEADER_NAME),
            statesTime && isTrustedTimeSource(*manager, owner->authSession(), peerId));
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
