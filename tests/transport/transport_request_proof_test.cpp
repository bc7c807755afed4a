// The transaction endpoints take nothing from a request that logs in but does not prove what
// it says, as a peer of an older build sends it: no handshake stage, second socket or POST
// of a channel is served; the refusal names its reason, and the caller is listed.
#include "transport_test_host.h"

#include "support/hand_made_login.h"
#include "support/test_support.h"

#include "common/api/wm_protocol_constants.h"
#include "common/http/wm_http_client.h"
#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <QtCore/QUrlQuery>

namespace test {
namespace {

using namespace ec2;

const WmUuid kProverA = WmUuid::fromString(QStringLiteral("{1a000000-0000-0000-0000-0000000000a1}"));
const WmUuid kProverB = WmUuid::fromString(QStringLiteral("{fb000000-0000-0000-0000-0000000000b1}"));
const WmUuid kProverClient = WmUuid::fromString(QStringLiteral("{cc000000-0000-0000-0000-0000000000c1}"));
const QString kKeyOfA = QStringLiteral("key of a");

QUrl withPath(const QUrl& eventsUrl, const QString& path, const WmUuid& id, bool isClient = false)
{
    QUrl url = eventsUrl;
    url.setPath(path);
    QUrlQuery query;
    if (!id.isNull())
        query.addQueryItem(QStringLiteral("guid"), id.toString());
    if (isClient)
        query.addQueryItem(QStringLiteral("isClient"), QString());
    url.setQuery(query);
    return url;
}

TEST(TransportRequestProof, AnOlderBuildsRequestsOpenNothingAndTheCallerIsListed)
{
    WmCommonModule::instance()->setModuleGUID(kProverB);
    auto auth = std::make_shared<TransportAuthProvider>();
    auth->addServer(kProverA, kKeyOfA);
    auth->addUser(QStringLiteral("operator"), QStringLiteral("operator secret"), /*isAdmin*/ false, kProverClient);
    TestTransportHost b(ApiPeerData(kProverB, WmUuid::createUuid(), Wm::PeerType::server), auth);
    const QUrl events = b.eventsUrl();
    const QString userA = kProverA.toString().toLower();

    struct Case
    {
        const char* form;
        QByteArray method;
        QUrl url;
        QString user;
        QString password;
        bool proved;        // sent by a client of this build, which proves it
        int status;
        WmUuid listedAs;    // the id the refusal is listed under (null: none is expected)
    };
    // How often the caller was refused for a request without its proof, as the list keeps it
    // (a claim nothing proves).
    const auto unprovedRefusalsOf = [&b](const WmUuid& id)
        {
            qint64 count = 0;
            for (const WmIncomingRefusal& refusal: b.incomingRefusals().entries())
            {
                if (refusal.peerId == id && refusal.failure.kind == WmPeerLinkFailure::Kind::requestUnproved
                    && !refusal.proved)
                {
                    count += refusal.refusals;
                }
            }
            return count;
        };
    const QUrl stage1 = withPath(events, QStringLiteral("/ec2/events/ConnectingStage1"), kProverA);
    const Case cases[] = {
        {"a server's first stage, proved", "GET", stage1, userA, kKeyOfA, true, 204, {}},
        {"a server's first stage", "GET", stage1, userA, kKeyOfA, false, 403, kProverA},
        {"a client's only stage", "GET", withPath(events, QStringLiteral("/ec2/events/ConnectingStage2"), kProverClient, true),
            QStringLiteral("operator"), QStringLiteral("operator secret"), false, 403, kProverClient},
        {"a second socket", "POST", withPath(events, QStringLiteral("/ec2/events"), kProverA), userA, kKeyOfA, false,
            403, kProverA},
        {"a POST of a channel", "POST", withPath(events, QStringLiteral("/ec2/forward_events/1"), WmUuid()), userA,
            kKeyOfA, false, 403, kProverA},
    };
    for (const Case& item: cases)
    {
        SCOPED_TRACE(item.form);
        const qint64 listedBefore = unprovedRefusalsOf(item.listedAs);
        WmHttpClient http;
        if (item.proved)
        {
            http.setUserName(item.user);
            http.setUserPassword(item.password);
        }
        else
        {
            // As an older build logs in: no mark of the request proof, and no proof.
            http.addAdditionalHeader("Authorization", handMadeLogin(challengeFrom(item.url), item.user.toUtf8(),
                item.password.toUtf8(), item.method, item.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)));
        }
        http.addAdditionalHeader(Wm::EC2_CONNECTION_GUID_HEADER_NAME, WmUuid::createUuid().toByteArray());
        http.addAdditionalHeader(Wm::EC2_CONNECTION_DIRECTION_HEADER_NAME, "outgoing");
        const bool post = item.method == "POST";
        ASSERT_TRUE(http.doRequest(item.method, item.url, post ? "application/ubjson" : "", post ? "x" : ""));
        EXPECT_EQ(item.status, http.statusCode());
        if (item.status == 403)
        {
            EXPECT_EQ(QByteArray("requestUnproved"),
                zr_http::getHeaderValue(http.response().headers, Wm::EC2_REFUSAL_REASON_HEADER_NAME));
        }
        EXPECT_EQ(0, b.transportCount());
        EXPECT_FALSE(WmTransactionTransport::isConnectedSlotTaken(kProverA));
        EXPECT_FALSE(WmTransactionTransport::isConnectedSlotTaken(kProverClient));
        // Listed by this refusal of its own, not only by an earlier case's.
        EXPECT_EQ(listedBefore + (item.listedAs.isNull() ? 0 : 1), unprovedRefusalsOf(item.listedAs));
    }
    // The first stage granted above gave its slot back when its connection ended.
    EXPECT_TRUE(waitFor([]() { return !WmTransactionTransport::isConnectingFlagSet(kProverA, false); }));
}

} // namespace
} // namespace test
