// A peer's address taken over while the peer is down: B names A as its peer (through a
// TCP proxy that stands for A's address), A stops, and a program that holds none of the
// system's keys answers there as A would: its handshake answers name A, state a restore
// time an hour ahead and stream a sync with a new administrator. In one form it asks for no
// login at all; in the other it replays A's own answer recorded off the network, proof
// included. B must take nothing of either: no user, no restore time (which would move its
// database aside), no restart; it reports the refusal and links with A again once A is back.
#include "fault/tcp_proxy.h"
#include "transport_attack_fixture.h"

#include "support/stand_in_http_server.h"
#include "support/test_support.h"

#include "transaction/ubjson_transaction_serializer.h"
#include "transport/transaction_transport.h"

#include "common/api/wm_protocol_constants.h"
#include "common/http/http_digest.h"
#include "common/http/multipart_content_parser.h"
#include "common/http/wm_http_client.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>

namespace test {
namespace {

using namespace ec2;

// An answer head: the status line, the header lines and the blank line.
QByteArray head(const QByteArray& statusLine, const zr_http::HttpHeaders& headers)
{
    return statusLine + "\r\n" + zr_http::serializeHeaders(headers) + "\r\n";
}

// A's answer to a first stage, as someone who watches the network records it, and the
// nonce of A's challenge before it.
struct RecordedAnswer
{
    QByteArray nonce;
    zr_http::HttpHeaders headers;
};

class ImpostorPeerTest: public TransportAttackTest
{
protected:
    // A, and B with A's address (the proxy) as its peer; A's changes reach B.
    void startThroughProxy()
    {
        m_a = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("a"));
        m_b = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("b"));
        ASSERT_TRUE(a().start({})) << a().log().toStdString();
        m_proxy = std::make_unique<fault::TcpProxy>(quint16(a().url().port()));
        b().setExtraArguments({QStringLiteral("--peer"), m_proxy->url().toString()});
        ASSERT_TRUE(b().start({})) << b().log().toStdString();
        ASSERT_TRUE(changeReaches(a(), b())) << logs();
    }

    // A first stage of the handshake as the administrator on its own connection.
    static bool firstStage(ClusterServer& server, const QByteArray& systemName, WmHttpClient* http)
    {
        http->setUserName(QStringLiteral("admin"));
        http->setUserPassword(kClusterPassword);
        http->addAdditionalHeader(Wm::EC2_SYSTEM_NAME_HEADER_NAME, systemName);
        QUrl url(server.url().toString() + QStringLiteral("/ec2/events/ConnectingStage1"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("guid"), WmUuid::createUuid().toString());
        query.addQueryItem(QStringLiteral("runtime-guid"), WmUuid::createUuid().toString());
        url.setQuery(query);
        return http->doGet(url);
    }

    static RecordedAnswer recordFirstStage(ClusterServer& server)
    {
        WmHttpClient http;
        RecordedAnswer recorded;
        if (!firstStage(server, kClusterSystemName.toUtf8(), &http) || http.statusCode() != 204)
            return recorded;
        recorded.nonce = http.asyncClient()->authCacheItem().challenge.nonce;
        recorded.headers = http.response().headers;
        return recorded;
    }

    QJsonObject waitForPeerReport(const QString& reason, const QString& text)
    {
        return TransportAttackTest::waitForPeerReport(b(), m_proxy->url(), reason, text);
    }

    std::unique_ptr<fault::TcpProxy> m_proxy;
};

TEST_F(ImpostorPeerTest, APeersAddressTakenOverWhileItIsDownGetsNothingTaken)
{
    ASSERT_NO_FATAL_FAILURE(startThroughProxy());
    const WmUuid aId = a().id();
    const qint64 identityTime = statedIdentityTime(b());
    ASSERT_GE(identityTime, 0); // 0 for a system that was never restored
    const RecordedAnswer recorded = recordFirstStage(a());
    ASSERT_FALSE(recorded.nonce.isEmpty());
    ASSERT_TRUE(zr_http::hasHeader(recorded.headers, "Authentication-Info"));
    const int usersBefore = int(query<ApiUserDataList>(b(), QStringLiteral("ec2/getUsers")).size());
    const ApiCameraDataList camerasBefore = b().cameras();
    ASSERT_FALSE(camerasBefore.empty());

    // What the impostor would have B take: A's name, a restore time an hour ahead, and a
    // sync whose one change is a new administrator.
    const ApiUserData evil = newUser(QStringLiteral("evil"), QStringLiteral("evil-pw"), /*isAdmin*/ true);
    const QByteArray stream = streamPart(WmTransaction<WmTranStateResponse>(ApiCommand::tranSyncResponse), aId)
        + streamPart(forged(ApiCommand::saveUser, evil, aId), aId)
        + streamPart(WmTransaction<ApiTranSyncDoneData>(ApiCommand::tranSyncDone), aId);
    const QByteArray ahead = QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 3600 * 1000);
    zr_http::HttpHeaders claimed;
    zr_http::insertHeader(&claimed, Wm::EC2_GUID_HEADER_NAME, aId.toByteArray());
    zr_http::insertHeader(&claimed, Wm::EC2_RUNTIME_GUID_HEADER_NAME, WmUuid::createUuid().toByteArray());
    zr_http::insertHeader(&claimed, Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME, ahead);
    zr_http::insertHeader(&claimed, Wm::EC2_PROTO_VERSION_HEADER_NAME, "1030");
    zr_http::insertHeader(&claimed, Wm::EC2_SYSTEM_NAME_HEADER_NAME, kClusterSystemName.toUtf8());
    zr_http::insertHeader(&claimed, "Content-Type", WmTransactionTransport::TUNNEL_CONTENT_TYPE);
    zr_http::insertHeader(&claimed, "Connection", "keep-alive");
    const auto isStream = [](const StandInRequest& request) { return request.target.contains("/ConnectingStage2"); };
    const auto streamAnswer = [&](zr_http::HttpHeaders headers) -> QByteArray
        {
            zr_http::insertOrReplaceHeader(&headers, Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME, ahead);
            zr_http::removeHeader(&headers, "Content-Length");
            zr_http::insertOrReplaceHeader(&headers, "Connection", "close");
            return head("HTTP/1.1 200 OK", headers) + stream;
        };
    const auto firstStageAnswer = [](zr_http::HttpHeaders headers) -> QByteArray
        {
            zr_http::insertOrReplaceHeader(&headers, "Content-Length", "0");
            return head("HTTP/1.1 204 No Content", headers);
        };

    const auto takesNothing = [&](const char* form)
        {
            SCOPED_TRACE(form);
            EXPECT_TRUE(userOn(b(), evil.id).id.isNull()) << logs();
            EXPECT_EQ(usersBefore, int(query<ApiUserDataList>(b(), QStringLiteral("ec2/getUsers")).size()));
            EXPECT_EQ(identityTime, statedIdentityTime(b()));
            EXPECT_EQ(0, b().process().outputLineCount("restarting")) << logs();
            for (const ApiCameraData& camera: camerasBefore)
                EXPECT_TRUE(b().hasCamera(camera.id));
            EXPECT_TRUE(b().saveCamera(clusterCamera(QStringLiteral("still-mine"))));
        };
    ASSERT_EQ(0, a().stop()) << a().log().toStdString();

    {
        // It asks for no login and answers every request at once.
        StandInHttpServer impostor([&](const StandInRequest& request)
            { return isStream(request) ? streamAnswer(claimed) : firstStageAnswer(claimed); }, isStream);
        m_proxy->setTarget(quint16(impostor.url().port()));
        const QJsonObject report = waitForPeerReport(QStringLiteral("unproved"), QStringLiteral("without asking"));
        EXPECT_FALSE(report.isEmpty()) << logs();
        EXPECT_FALSE(impostor.requests().isEmpty());
        takesNothing("asks for no login");
    }
    {
        // It challenges with the nonce of the recorded exchange and replays A's answer,
        // its proof included.
        StandInHttpServer impostor([&](const StandInRequest& request)
            {
                if (request.header("authorization").isEmpty())
                {
                    zr_http::DigestChallenge challenge;
                    challenge.realm = "trellis";
                    challenge.nonce = recorded.nonce;
                    challenge.qop = "auth";
                    return StandInHttpServer::keptResponse(401, {}, {},
                        "WWW-Authenticate: " + zr_http::digest::buildChallenge(challenge) + "\r\n");
                }
                return isStream(request) ? streamAnswer(recorded.headers) : firstStageAnswer(recorded.headers);
            }, isStream);
        m_proxy->setTarget(quint16(impostor.url().port()));
        const QJsonObject report = waitForPeerReport(QStringLiteral("unproved"), QStringLiteral("does not fit"));
        EXPECT_FALSE(report.isEmpty()) << logs();
        takesNothing("replays A's answer");
    }

    // A comes back (on a new port, where the proxy now leads): the link is made again.
    ASSERT_TRUE(a().start({})) << a().log().toStdString();
    m_proxy->setTarget(quint16(a().url().port()));
    EXPECT_TRUE(changeReaches(a(), b())) << logs();
    EXPECT_TRUE(changeReaches(b(), a())) << logs();
    EXPECT_TRUE(userOn(a(), evil.id).id.isNull());
}

} // namespace
} // namespace test
