// What the side that tries makes of a refused handshake: the reason the refusing server
// names, an older server's refusal by its system name, and the refusals that only mean
// that the link is being made, or exists, the other way.
#include "transport/peer_link_failure.h"

#include "common/http/wm_stream_socket.h"

#include "common/api/wm_protocol_constants.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ec2 {
namespace {

using Kind = WmPeerLinkFailure::Kind;

// Builds the header map through insertHeader from a plain list, so a case can state its headers
// inline; an empty list stands for an answer without any of them.
zr_http::HttpHeaders headers(const QList<QPair<QByteArray, QByteArray>>& items)
{
    zr_http::HttpHeaders result;
    for (const auto& item: items)
        zr_http::insertHeader(&result, item.first, item.second);
    return result;
}

// Runs each answer through refusalOf with "site1" as this server's own system name. A named reason
// decides the kind; without one, a system name that differs from "site1" is enough for
// otherSystem, and the same name falls back to the general refused.
TEST(PeerLinkFailure, RefusalsAreToldApartByTheirReason)
{
    const QByteArray reason = Wm::EC2_REFUSAL_REASON_HEADER_NAME;
    struct Case
    {
        const char* what;
        int status;
        zr_http::HttpHeaders headers;
        // True when this side had already given up the attempt itself; the same bare 403 then
        // reads as alreadyConnected instead of refused.
        bool gaveUp;
        Kind expected;
    };
    const Case cases[] = {
        {"named system", 403, headers({{reason, RefusalReason::systemName}, {"X-Zr-EC-SYSTEM-NAME", "site2"}}), false,
            Kind::otherSystem},
        {"older peer, other system", 403, headers({{"X-Zr-EC-SYSTEM-NAME", "site2"}}), false, Kind::otherSystem},
        {"older peer, same system", 403, headers({{"X-Zr-EC-SYSTEM-NAME", "site1"}}), false, Kind::refused},
        {"restart pending", 403, headers({{reason, RefusalReason::restartPending}}), false, Kind::peerRestartPending},
        {"read-only", 403, headers({{reason, RefusalReason::readOnly}}), false, Kind::peerReadOnly},
        {"not allowed", 403, headers({{reason, RefusalReason::notAllowed}}), false, Kind::notAllowed},
        {"login may not be this server", 403, headers({{reason, RefusalReason::identity}}), false, Kind::credentials},
        {"request changed on the way", 403, headers({{reason, RefusalReason::requestUnproved}}), false,
            Kind::requestUnproved},
        {"being connected", 403, headers({{reason, RefusalReason::connecting}}), false, Kind::alreadyConnected},
        {"connected", 403, headers({{reason, RefusalReason::connected}}), false, Kind::alreadyConnected},
        {"we gave up", 403, headers({}), true, Kind::alreadyConnected},
        {"unknown reason", 403, headers({{reason, "somethingNew"}}), false, Kind::refused},
        {"no reason", 500, headers({}), false, Kind::refused},
    };
    for (const Case& c: cases)
    {
        // The system name is fixed here, so the "site1" and "site2" in the table mean same and
        // other only in relation to this argument.
        const WmPeerLinkFailure failure = refusalOf(c.status, c.headers, QStringLiteral("site1"), c.gaveUp);
        EXPECT_EQ(c.expected, failure.kind) << c.what;
    }
}

// Pins the exact texts and kind names, so a change of wording in describe or toString has to be
// made here as well.
TEST(PeerLinkFailure, DescriptionsNameWhatTheOperatorCanFix)
{
    // The line break inside the system name is the point of this input: the CR and the LF each
    // come out as one question mark, which keeps a peer from starting a new line in the text.
    const WmPeerLinkFailure otherSystem = refusalOf(403,
        headers({{Wm::EC2_REFUSAL_REASON_HEADER_NAME, RefusalReason::systemName}, {"X-Zr-EC-SYSTEM-NAME", "site2\r\nX: y"}}),
        QStringLiteral("site1"), false);
    EXPECT_EQ(QStringLiteral("otherSystem"), toString(otherSystem.kind));
    // What the peer sent is quoted on one line.
    EXPECT_EQ(QStringLiteral("refused: the peer belongs to another system (\"site2??X: y\", this server's \"site1\")"),
        describe(otherSystem));

    // The detail in the parentheses is taken from the X-Auth-Result header of the refusing answer.
    const WmPeerLinkFailure credentials = credentialsRefused(headers({{"X-Auth-Result", "Auth_WrongCredentials"}}));
    EXPECT_EQ(Kind::credentials, credentials.kind);
    EXPECT_TRUE(describe(credentials).endsWith(QStringLiteral("(Auth_WrongCredentials)")));

    // Status 204 is the success answer of the first stage, so the HTTP status alone does not make
    // the peer accepted: a wrong proof still turns it into a failure.
    const WmPeerLinkFailure impostor = unproved(204, zr_http::ServerProof::wrong);
    EXPECT_EQ(QStringLiteral("unproved"), toString(impostor.kind));
    EXPECT_EQ(QStringLiteral("refused: the peer could not prove it is that server (it does not hold the credentials "
        "this server logged in with) (HTTP 204 with an Authentication-Info that does not fit)"), describe(impostor));

    // The argument is an errno value, and 0 stands for an attempt that ended without any system
    // error, which is worded as no answer.
    EXPECT_EQ(QStringLiteral("unreachable (connection refused)"), describe(unreachable(ECONNREFUSED)));
    EXPECT_EQ(QStringLiteral("unreachable (no answer)"), describe(unreachable(0)));
    // Over TLS: a certificate that does not pass is a refusal of this server's, with the verdict.
    const WmPeerLinkFailure certificate = unreachable(WmTlsError::certificateRejected,
        QStringLiteral("certificate not accepted: IP address mismatch"));
    EXPECT_EQ(QStringLiteral("certificate"), toString(certificate.kind));
    EXPECT_TRUE(describe(certificate).endsWith(QStringLiteral("(certificate not accepted: IP address mismatch)")));
    // A TLS failure other than a rejected certificate stays in the unreachable group, with the
    // text of the TLS layer as its detail.
    EXPECT_EQ(QStringLiteral("unreachable (tls handshake failed: wrong version number)"),
        describe(unreachable(WmTlsError::handshakeFailed, QStringLiteral("tls handshake failed: wrong version number"))));
    // A default-constructed failure means that nothing went wrong, so its description is empty.
    EXPECT_EQ(QString(), describe(WmPeerLinkFailure()));
    // alreadyConnected has a kind of its own but does not count as a failure, since the link
    // exists or is being made the other way.
    EXPECT_FALSE((WmPeerLinkFailure{Kind::alreadyConnected, QString()}.isFailure()));
}

} // namespace
} // namespace ec2
