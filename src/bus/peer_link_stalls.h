// WmPeerLinkStalls: the peers whose established links lately ended because they stalled
// (nothing of the peer's stream came for the keep-alive timeout, though the connection
// stayed open) or because the peer did not read (more waited for it than a connection may
// hold). A link remade at once looks healthy until it ends the same way again; while a
// peer's links keep ending so, the peer is not in step: the active-connections report
// shows its connection "Stalled" with the reason and how many links ended in a row, and a
// peer that has no connection at the moment "Closed" with the same. The operator hears of
// it once per peer and reason at warning level, the repeats at debug level, and the
// recovery (a link that then stays up for the recovery time) at info level.
//
// Bounded: at most kMaxEntries peers (a client chooses its own id); a new one takes the
// place of the one that ended longest ago. An entry of a peer without a link goes
// kExpiryMs after its last ending. Nothing in it is a secret; URLs carry no password.
//
// A value kept by the bus, under the bus mutex; not thread-safe itself.
#pragma once

#include "transport/peer_link_failure.h"

#include "common/identity/wm_uuid.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QUrl>

#include <vector>

namespace ec2 {

class WmPeerLinkStalls
{
public:
    static constexpr int kMaxEntries = 256;
    static constexpr qint64 kExpiryMs = 10 * 60 * 1000;

    struct Entry
    {
        WmUuid peerId;
        QUrl url;                   // of the last link that ended
        bool isIncoming = false;    // the peer opened it
        WmPeerLinkFailure failure;  // why it ended
        qint64 endings = 0;         // links that ended so in a row
    };

    // Whether a link that ended for that reason is one this table keeps.
    static bool isStall(const WmPeerLinkFailure& reason);

    // An established link with the peer ended. Another reason than a stall only stops the
    // recovery clock of the peer's entry.
    void linkEnded(const WmUuid& peerId, const QUrl& url, bool isIncoming, const WmPeerLinkFailure& reason);
    // A link with the peer streams from now on.
    void linkUp(const WmUuid& peerId);
    // Drops the entries of peers whose link has streamed for `recoveryMs` (logged), and of
    // peers without a link whose last ending is older than kExpiryMs.
    void expire(qint64 recoveryMs);

    // The peer's entry; null while its links do not end so.
    const Entry* find(const WmUuid& peerId) const;
    std::vector<Entry> entries() const;
    // The entry's reason as the report shows it, with how many links ended so in a row.
    static WmPeerLinkFailure reported(const Entry& entry);

private:
    struct Item
    {
        Entry entry;
        QElapsedTimer lastEnded;
        qint64 endedOrder = 0;  // which ending of the table's it was
        QElapsedTimer upSince;  // valid while a link with the peer streams
        WmPeerLinkFailure::Kind warnedKind = WmPeerLinkFailure::Kind::none;
    };

    static QString peerText(const Entry& entry);
    void makeRoom();

    QMap<WmUuid, Item> m_items;
    qint64 m_endings = 0;
};

} // namespace ec2
