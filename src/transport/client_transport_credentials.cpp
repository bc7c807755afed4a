/*
 * Chooses between two logins: a video wall id, when set, wins and is returned before the client's
 * URL is read for a name and password.
 */
#include "client_transport_credentials.h"

#include "common/api/wm_trellis_connection_factory.h"

namespace ec2 {

WmTransportCredentials clientTransportCredentials(const ApiPeerData& /*localPeer*/)
{
    WmTransportCredentials credentials;
    credentials.videowallGuid = WmTrellisConnectionFactory::videowallGuid();
    if (!credentials.videowallGuid.isNull())
        return credentials;
    const QUrl url = WmTrellisConnectionFactory::url();
    // Fully decoded, so %40 in the URL becomes @ in the login.
    credentials.userName = url.userName(QUrl::FullyDecoded);
    credentials.password = url.password(QUrl::FullyDecoded);
    return credentials;
}

} // namespace ec2
