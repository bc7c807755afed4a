/*
 * Remembers which incoming peers were refused and why, and limits how loudly each refusal is
 * logged. refused() gets its entry from entryLocked(), which first drops expired entries and makes
 * room when needed; accepted() removes a peer's entries once it gets in, and entries() returns the
 * live ones, latest refusal first. These three take m_mutex, and the helpers named Locked rely on
 * the caller holding it. The free functions at the end word a failure for the log and read the
 * login and claimed id out of a request.
 */
#include "incoming_refusals.h"

#include "common/api/wm_protocol_constants.h"
#include "common/http/http_digest.h"
#include "common/log/wm_log.h"
#include "common/log/wm_url_helper.h"

#include <QtCore/QMutexLocker>

#include <algorithm>

namespace ec2 {
namespace {

using Kind = WmPeerLinkFailure::Kind;

// An id that was not proved is worded as a claim, so the log does not state it as a fact.
QString peerText(const WmUuid& peerId, const WmSocketAddress& address, WmIncomingRefusals::Claim claim)
{
    if (peerId.isNull())
        return QStringLiteral("a peer without an id from %1").arg(address.toString());
    return claim == WmIncomingRefusals::Claim::proved
        ? QStringLiteral("peer %1 from %2").arg(peerId.toString(), address.toString())
        : QStringLiteral("a peer claiming to be %1 from %2").arg(peerId.toString(), address.toString());
}

WmIncomingRefusals::Claim claimOf(const WmIncomingRefusal& refusal)
{
    return refusal.proved ? WmIncomingRefusals::Claim::proved : WmIncomingRefusals::Claim::unproved;
}

} // namespace

WmIncomingRefusals::WmIncomingRefusals():
    m_overflowWarning(QStringLiteral("WmIncomingRefusals: more peers are refused than the %1 the list keeps; "
        "the transaction connection of a peer new to it").arg(kMaxEntries), WmLog::MainChannel, 60 * 1000)
{
}

// A proved peer is matched by id alone and keeps its entry when its address changes. An unproved
// one must match in address too, so one id claimed from two hosts makes two entries, while claims
// without an id from one host share a single entry.
bool WmIncomingRefusals::samePeer(const Entry& entry, const WmUuid& peerId, const WmSocketAddress& address,
    Claim claim)
{
    if (claimOf(entry.refusal) != claim || entry.refusal.peerId != peerId)
        return false;
    return claim == Claim::proved || entry.refusal.address.address == address.address;
}

// Age counts from the last refusal, so a peer that keeps trying does not expire. An entry exactly
// kExpiryMs old stays, the same limit as in entries().
void WmIncomingRefusals::dropExpiredLocked(Clock::time_point now)
{
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
        [now](const Entry& entry) { return now - entry.last > kExpiryMs; }), m_entries.end());
}

// The reference points into m_entries: use it under the lock and before the list changes again. A
// new entry has only its id and claim set; the caller must fill in address, failure, time and
// order, which expiry and eviction depend on.
WmIncomingRefusals::Entry& WmIncomingRefusals::entryLocked(const WmUuid& peerId, const WmSocketAddress& address,
    Claim claim, Clock::time_point now, bool* isNew, bool* tableFull)
{
    *isNew = false;
    *tableFull = false;
    // Expired entries go first, so they neither match nor count towards the limit below.
    dropExpiredLocked(now);
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
        [&](const Entry& entry) { return samePeer(entry, peerId, address, claim); });
    if (found != m_entries.end())
        return *found;
    *isNew = true;
    // Proved and unproved entries each have kMaxEntries places of their own, so a flood of
    // unproved claims cannot push out a proved peer.
    const auto inShare = [claim](const Entry& entry) { return claimOf(entry.refusal) == claim; };
    if (std::count_if(m_entries.begin(), m_entries.end(), inShare) >= kMaxEntries)
    {
        *tableFull = true;
        // The lowest order marks the peer whose last refusal lies furthest back. With orders 7, 3
        // and 9 in this share the entry with 3 goes, even if the other share holds a 1.
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        {
            if (inShare(*it) && (oldest == m_entries.end() || it->order < oldest->order))
                oldest = it;
        }
        m_entries.erase(oldest);
    }
    m_entries.push_back(Entry());
    m_entries.back().refusal.peerId = peerId;
    m_entries.back().refusal.proved = claim == Claim::proved;
    return m_entries.back();
}

void WmIncomingRefusals::refused(const WmUuid& claimedPeerId, const WmSocketAddress& address,
    const WmPeerLinkFailure& failure, Claim claim)
{
    // A reason that does not count as a failure leaves neither an entry nor a log line.
    if (!failure.isFailure())
        return;
    // A proved peer is never without an id.
    if (claimedPeerId.isNull())
        claim = Claim::unproved;
    const Clock::time_point now = Clock::now();
    QMutexLocker lock(&m_mutex);
    bool isNew = false;
    bool tableFull = false;
    Entry& entry = entryLocked(claimedPeerId, address, claim, now, &isNew, &tableFull);
    entry.refusal.address = address;
    entry.refusal.failure = failure;
    ++entry.refusal.refusals;
    entry.last = now;
    // A running number rather than the time, so two refusals at the same clock reading still have
    // a definite order.
    entry.order = ++m_refusals;
    // A flood of made-up ids fills the table: its newcomers are counted, not each logged.
    if (tableFull)
    {
        m_overflowWarning.refused(claimedPeerId);
        // Marked as warned although this peer got no warning line of its own: while its entry
        // lasts, further refusals of this kind are logged at debug level.
        entry.warnedKinds.insert(int(failure.kind));
        return;
    }
    // Must be read before the insert below. A peer refused twice for credentials and then for
    // otherSystem is logged as warning, debug, warning; the debug line says "refusal 2", as the
    // number counts refusals of every kind. Once its entry has been dropped, a peer is warned
    // about afresh.
    const bool news = !entry.warnedKinds.contains(int(failure.kind));
    entry.warnedKinds.insert(int(failure.kind));
    WM_LOG(WmLog::MainChannel, news ? WmLog::Warning : WmLog::Debug,
        QStringLiteral("Refused the transaction connection of %1: %2%3")
            .arg(peerText(claimedPeerId, address, claim), describeIncoming(failure),
                news ? QStringLiteral("; its next refusals for this reason are logged at debug level")
                    : QStringLiteral(" (refusal %1)").arg(entry.refusal.refusals)));
}

void WmIncomingRefusals::accepted(const WmUuid& peerId, const WmSocketAddress& address)
{
    // Its own entry goes, and what it claimed from the same host before it logged in right;
    // a stranger's claims of its id from elsewhere stay listed.
    QMutexLocker lock(&m_mutex);
    // Summed before the entries are erased: 2 refusals as a proved peer and 3 as a claim from the
    // same host are logged as 5. Expired entries still in the list count too.
    qint64 refusals = 0;
    const auto own = [&](const Entry& entry)
        {
            return samePeer(entry, peerId, address, Claim::proved) || samePeer(entry, peerId, address, Claim::unproved);
        };
    for (const Entry& entry: m_entries)
    {
        if (own(entry))
            refusals += entry.refusal.refusals;
    }
    // A listed entry has at least one refusal, so zero means the peer was not listed and its
    // acceptance needs no log line.
    if (refusals == 0)
        return;
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), own), m_entries.end());
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("Took the transaction connection of %1 after %2 refusals")
        .arg(peerText(peerId, address, Claim::proved)).arg(refusals));
}

QList<WmIncomingRefusal> WmIncomingRefusals::entries() const
{
    const Clock::time_point now = Clock::now();
    QMutexLocker lock(&m_mutex);
    // Being const, this skips expired entries instead of erasing them. The pointers avoid copying
    // entries while sorting and hold only as long as the lock does.
    std::vector<const Entry*> live;
    for (const Entry& entry: m_entries)
    {
        if (now - entry.last <= kExpiryMs)
            live.push_back(&entry);
    }
    std::sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) { return a->order > b->order; });
    QList<WmIncomingRefusal> result;
    for (const Entry* entry: live)
        result.append(entry->refusal);
    return result;
}

QString describeIncoming(const WmPeerLinkFailure& failure)
{
    QString text;
    switch (failure.kind)
    {
        case Kind::otherSystem: text = QStringLiteral("it names another system"); break;
        case Kind::credentials:
            text = QStringLiteral("it logs in with neither a server key this server knows nor this server's "
                "administrator's credentials (another administrator password, or a key this server knows otherwise)");
            break;
        case Kind::notAllowed: text = QStringLiteral("it is not in this server's allowedPeers"); break;
        case Kind::readOnly: text = QStringLiteral("this server's database is read-only: it takes no server peer"); break;
        case Kind::restartPending:
            text = QStringLiteral("this server waits for its restart (a peer's database was restored later)");
            break;
        case Kind::refused: text = QStringLiteral("refused"); break;
        case Kind::requestUnproved:
            text = QStringLiteral("its request did not prove what it says; nothing of it was taken");
            break;
        case Kind::reflected:
            text = QStringLiteral("it asks as this server itself (whatever sent it passes this server's requests "
                "back to it); nothing of it was taken");
            break;
        case Kind::httpsOnly:
            text = QStringLiteral("it speaks plain HTTP to this HTTPS-only server: its URL for this server must be "
                "https://");
            break;
        case Kind::tlsHandshake: text = QStringLiteral("its TLS handshake with this server failed"); break;
        // Kinds without a wording for the incoming side fall back to their general text.
        default: text = toString(failure.kind); break;
    }
    // With the detail "abc", otherSystem reads "it names another system (abc)".
    return failure.detail.isEmpty() ? text : text + QStringLiteral(" (") + failure.detail + QLatin1Char(')');
}

// The name is only what the request says; nothing is verified here. A missing or unreadable
// Authorization header gives an empty string.
QString loginOf(const zr_http::Request& request)
{
    zr_http::DigestCredentials credentials;
    if (!zr_http::digest::parseAuthorization(zr_http::getHeaderValue(request.headers, "Authorization"), &credentials))
        return QString();
    return WmUrlHelper::toPrintable(credentials.userName, 64);
}

// Tries the "guid" query item, then the peer header, then the login name. A malformed value counts
// as absent: with guid=abc and a valid header, the header's id is returned. The result is a claim,
// and null when none of the three parses.
WmUuid claimedPeerIdOf(const zr_http::Request& request)
{
    const auto idOf = [](const QString& text)
        {
            bool ok = false;
            const WmUuid id = WmUuid::fromStringSafe(text, &ok);
            return ok ? id : WmUuid();
        };
    WmUuid id = idOf(request.query().queryItemValue(QStringLiteral("guid")));
    if (id.isNull())
        id = idOf(QString::fromLatin1(zr_http::getHeaderValue(request.headers, Wm::PEER_GUID_HEADER_NAME)));
    if (id.isNull())
        id = idOf(loginOf(request));
    return id;
}

bool isRetriedLogin(const zr_http::Request& request, Wm::AuthResult result)
{
    // Both are ordinary steps of digest authentication: the client answers the challenge with a
    // new attempt.
    if (result == Wm::Auth_NoCredentials || result == Wm::Auth_StaleNonce)
        return true;
    bool isServerId = false;
    // Only whether the login parses as an id matters, so the id itself is dropped. A failed login
    // as "admin" gives false and is treated as a real refusal.
    WmUuid::fromStringSafe(loginOf(request), &isServerId);
    return isServerId;
}

} // namespace ec2
