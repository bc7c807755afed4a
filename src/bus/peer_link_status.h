// WmPeerLinkStatus: what the bus knows of one configured peer URL's link, and the lines it
// writes about it on the server that tries. An operator must hear of a peer that cannot be
// reached or refuses this server, once, without a line every reconnection interval: the
// first failed attempt, and a failure for another reason than the last one logged, are
// logged at warning level; a repeat at debug; the link's recovery (a connection either
// way) at info. The URL is logged without its password; reasons hold no secret.
//
// A value kept by the bus per peer URL, under the bus mutex; not thread-safe itself.
#pragma once

#include "transport/peer_link_failure.h"

#include "common/identity/wm_uuid.h"

#include <QtCore/QUrl>

namespace ec2 {

class WmPeerLinkStatus
{
public:
    explicit WmPeerLinkStatus(const QUrl& url = QUrl()): m_url(url) {}

    // The URL as configured, without its password.
    QUrl url() const { return m_url; }

    // An attempt ended without a connection. A failure that is none (the link exists the
    // other way) changes nothing.
    void attemptFailed(const WmPeerLinkFailure& failure, const WmUuid& peerId);
    // A connection with the peer streams (made by this server or by the peer).
    void linkUp(const WmUuid& peerId);

    // The last attempt's failure; none before any failure and since the last connection.
    const WmPeerLinkFailure& lastFailure() const { return m_lastFailure; }
    int failedAttempts() const { return m_failedAttempts; }

private:
    QString peerText(const WmUuid& peerId) const;

    QUrl m_url;
    WmPeerLinkFailure m_lastFailure;
    // The failure last logged at warning level; none since the last connection.
    WmPeerLinkFailure::Kind m_warnedKind = WmPeerLinkFailure::Kind::none;
    int m_failedAttempts = 0;
};

} // namespace ec2
