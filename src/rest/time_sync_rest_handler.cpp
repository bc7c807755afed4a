#include "time_sync_rest_handler.h"

#include "time/time_synchronization_manager.h"

#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_stream_socket.h"
#include "common/identity/wm_common_module.h"
#include "common/api/wm_protocol_constants.h"

namespace ec2 {

const QString WmTimeSyncRestHandler::PATH = QStringLiteral("ec2/timeSync");
const QByteArray WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME(Wm::TIME_SYNC_DATA_HEADER_NAME);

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
    TimeSynchronizationManager* manager = TimeSynchronizationManager::instance();
    if (manager && zr_http::hasHeader(headers, TIME_SYNC_HEADER_NAME))
    {
        const WmUuid peerId =
            WmUuid::fromString(QString::fromLatin1(zr_http::getHeaderValue(headers, Wm::PEER_GUID_HEADER_NAME)));
        // Half the round trip of this accepted connection corrects the received time.
        quint32 rttMs = 0;
        const std::shared_ptr<WmStreamSocket> socket = owner->socket();
        if (!socket || !socket->roundTripTimeMs(&rttMs))
            rttMs = 0;
        manager->processTimeSyncInfoHeader(peerId, zr_http::getHeaderValue(headers, TIME_SYNC_HEADER_NAME), rttMs,
            isTrustedTimeSource(*manager, owner->authSession(), peerId));
    }
    if (manager)
        zr_http::insertOrReplaceHeader(&owner->responseHeaders(), TIME_SYNC_HEADER_NAME,
            manager->getTimeSyncInfo().toString());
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
