// WmIncomingRefusals: the peers whose transaction connections this server refused, as the
// refusing side knows them: the peer id they claimed ("guid" of the handshake; null when
// none), the address of the last attempt, why, how often. The operator hears of a refused
// peer once per peer and reason at warning level (a repeat of the same reason at debug
// level, as the peer retries every few seconds) and sees it in the active-connections
// report until the peer connects or stops trying. Reasons are those of peer_link_failure.h
// (otherSystem, credentials, notAllowed, readOnly, restartPending, refused, httpsOnly, and
// tlsHandshake for a caller whose TLS handshake failed before any HTTP: it claims no id),
// in sentences that speak from the refusing side.
//
// Two shares, each bounded by kMaxEntries. A refusal of a peer that proved who it is (it
// logged in as a principal that may connect as the id it declared) is kept by that id. A
// refusal of a claim nothing proves (a wrong password, a login that may not use that id, a
// caller that never logged in) is kept apart, by the caller's host and the id it claimed:
// a stranger can neither overwrite a proved peer's entry nor push one out of the table.
// Beyond kMaxEntries in a share the one refused longest ago there is dropped, and refusals
// of peers new to a full share are logged at most once a minute. An entry also goes
// kExpiryMs after its last refusal.
//
// A member of the connection host (transaction_connection_host.h). Thread-safe: the
// listener's connection threads record, the REST threads read; one mutex of its own, a
// leaf lock (nothing is called under it but the log).
#pragma once

#include "peer_link_failure.h"

#include "base/refusal_warning.h"

#include "common/http/http_types.h"
#include "common/http/wm_digest_authenticator.h"
#include "common/http/wm_stream_socket.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QSet>

#include <chrono>
#include <vector>

namespace ec2 {

struct WmIncomingRefusal
{
    WmUuid peerId;                  // as the peer claimed it; null when it named none
    bool proved = false;            // the peer proved it is that id (see above)
    WmSocketAddress address;        // of the last refused attempt
    WmPeerLinkFailure failure;      // the last refusal's reason
    qint64 refusals = 0;
};

class WmIncomingRefusals
{
public:
    static constexpr int kMaxEntries = 64;
    static constexpr std::chrono::milliseconds kExpiryMs{10 * 60 * 1000};

    WmIncomingRefusals();

    enum class Claim
    {
        unproved,   // the id is only what the request says
        proved,     // the request logged in as a principal that may connect as that id
    };

    // A refused handshake of that peer from that address.
    void refused(const WmUuid& claimedPeerId, const WmSocketAddress& address, const WmPeerLinkFailure& failure,
        Claim claim = Claim::unproved);
    // The peer's connection was taken: it leaves the table (said at info level when it was refused before).
    void accepted(const WmUuid& peerId, const WmSocketAddress& address);
    // The peers refused within kExpiryMs, the latest refusal first.
    QList<WmIncomingRefusal> entries() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry
    {
        WmIncomingRefusal refusal;
        Clock::time_point last;
        quint64 order = 0;          // of the last refusal among all: the latest has the largest
        QSet<int> warnedKinds;      // reasons already said at warning level
    };

    // A proved peer is its id; an unproved claim its id and its host.
    static bool samePeer(const Entry& entry, const WmUuid& peerId, const WmSocketAddress& address, Claim claim);
    void dropExpiredLocked(Clock::time_point now);
    // The entry of that peer in its share, made when there is none (then *isNew); a full
    // share drops its oldest.
    Entry& entryLocked(const WmUuid& peerId, const WmSocketAddress& address, Claim claim, Clock::time_point now,
        bool* isNew, bool* tableFull);

    mutable QMutex m_mutex;
    std::vector<Entry> m_entries;           // both shares; an entry's refusal.proved tells which
    quint64 m_refusals = 0;
    WmRefusalWarning m_overflowWarning;
};

// A sentence for the operator of the refusing server, from its side: "it names another
// system (\"site2\"; this server's \"site1\")".
QString describeIncoming(const WmPeerLinkFailure& failure);

// The user name a request's Digest credentials name, fit for a log line; empty without any.
QString loginOf(const zr_http::Request& request);
// The peer id a request claims, for the list: a handshake's "guid", else a time request's
// "X-Zr-Peer-Guid", else the login when it is a server's id (a server logs in by its id);
// null when it names none.
WmUuid claimedPeerIdOf(const zr_http::Request& request);
// A failed login that refuses no peer: the start of a Digest exchange, a stale nonce, or a
// server's login by its key, which a peer that does not know the key yet refuses and the
// server then follows with its administrator's credentials.
bool isRetriedLogin(const zr_http::Request& request, Wm::AuthResult result);

} // namespace ec2
