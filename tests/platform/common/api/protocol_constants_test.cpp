// The names peers and clients must spell alike, byte for byte: a peer that writes one
// differently cannot be read. The 401 of the Digest authenticator carries its result under
// the shared name.
#include "common/http/http_types.h"
#include "common/http/wm_digest_authenticator.h"
#include "common/api/wm_protocol_constants.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Pairs a shared constant with the literal it must equal. If the value of the constant changes,
// the test fails here even though code using the constant still compiles.
struct NamedConstant
{
    const QByteArray* value;
    const char* expected;
};

TEST(ProtocolConstantsTest, HeaderNamesAreFixed)
{
    const NamedConstant constants[] = {
        {&Wm::EC2_RUNTIME_GUID_HEADER_NAME, "X-runtime-guid"},
        {&Wm::VIDEOWALL_GUID_HEADER_NAME, "X-Vandrel-VideoWall"},
        {&Wm::AUTH_RESULT_HEADER_NAME, "X-Auth-Result"},
        {&Wm::EC2_GUID_HEADER_NAME, "X-guid"},
        {&Wm::EC2_SERVER_GUID_HEADER_NAME, "X-server-guid"},
        {&Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME, "X-system-identity-time"},
        {&Wm::EC2_PROTO_VERSION_HEADER_NAME, "X-Zr-EC-PROTO-VERSION"},
        {&Wm::EC2_SYSTEM_NAME_HEADER_NAME, "X-Zr-EC-SYSTEM-NAME"},
        {&Wm::EC2_CONNECTION_GUID_HEADER_NAME, "X-Zr-Connection-Guid"},
        {&Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME, "X-Zr-Connection-Direction"},
        {&Wm::EC2_CONNECTION_STATE_HEADER_NAME, "X-Zr-EC-CONNECTION-STATE"},
        {&Wm::EC2_BASE64_ENCODING_REQUIRED_HEADER_NAME, "X-Zr-base64-encoding-required"},
        {&Wm::PEER_GUID_HEADER_NAME, "X-Zr-Peer-Guid"},
    };
    // QByteArray compares byte by byte and with regard to case, so X-Guid would fail against
    // X-guid. This is stricter than the header lookup in the last test, which ignores case.
    for (const NamedConstant& constant: constants)
        EXPECT_EQ(QByteArray(constant.expected), *constant.value);
}

TEST(ProtocolConstantsTest, PropertyAndProtocolVersion)
{
    EXPECT_EQ(QStringLiteral("statisticsReportAllowed"), Wm::STATISTICS_REPORT_ALLOWED);
    EXPECT_EQ(QByteArray("HTTP"), zr_http::http_1_1.protocol);
    EXPECT_EQ(QByteArray("1.1"), zr_http::http_1_1.version);
    // The two parts above must come out joined by a slash: HTTP and 1.1 give HTTP/1.1.
    EXPECT_EQ(QByteArray("HTTP/1.1"), zr_http::http_1_1.toString());
}

TEST(ProtocolConstantsTest, ChallengeCarriesTheAuthResultHeader)
{
    WmDigestAuthenticator authenticator(nullptr);
    zr_http::HttpHeaders headers;
    // The challenge is written into the caller's headers, which start empty, so the value read
    // back can only come from this call. Its text is spelled like the enumerator passed in.
    authenticator.addChallenge(Wm::Auth_WrongCredentials, &headers);
    EXPECT_EQ(QByteArray("Auth_WrongCredentials"), zr_http::getHeaderValue(headers, Wm::AUTH_RESULT_HEADER_NAME));
    // Received names are looked up without regard to case.
    EXPECT_EQ(QByteArray("Auth_WrongCredentials"), zr_http::getHeaderValue(headers, "x-auth-result"));
}

} // namespace
