// Real servers over TLS, with certificates of authorities made in the test: three servers
// replicate over https with every peer's certificate checked; a peer whose certificate comes
// from an authority the dialling server does not trust, or names another host, is refused
// and listed with the reason; plain HTTP to an HTTPS port is refused; a library host over
// https reads and saves a camera and learns from the connection info that its server serves
// SSL, and tells a certificate it does not trust from a server that does not answer.
#include "cluster_server.h"
#include "support/log_capture.h"
#include "support/notification_test_support.h"
#include "support/test_certificates.h"

#include "bus/transaction_message_bus.h"
#include "connection/ec2_connection_factory.h"

#include "common/http/wm_tls_context.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <future>

namespace test {
namespace {

using namespace ec2;

const QStringList kLoopback{QStringLiteral("127.0.0.1")};

class TlsSystemTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_site = std::make_unique<TestCertificateAuthority>(m_root.filePath(QStringLiteral("certs")),
            QStringLiteral("site"));
        m_other = std::make_unique<TestCertificateAuthority>(m_root.filePath(QStringLiteral("certs")),
            QStringLiteral("other"));
        ASSERT_TRUE(m_site->isValid() && m_other->isValid());
    }

    void TearDown() override
    {
        for (auto& server: m_servers)
            server->stop();
        WmTlsContext::setClientTrust(WmTlsContext::Trust(), nullptr);
    }

    // A server serving `certificate`, trusting the authority of `caFile` for its peers.
    ClusterServer& server(const QString& name, const TestCertificate& certificate, const QString& caFile,
        const QStringList& extraArguments = {})
    {
        const QString config = m_root.filePath(name + QStringLiteral(".ini"));
        QFile file(config);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("sslCertificateFile=%1\nsslPrivateKeyFile=%2\nsslCaFile=%3\n")
            .arg(certificate.certificateFile, certificate.keyFile, caFile).toUtf8());
        file.close();
        m_servers.push_back(std::make_unique<ClusterServer>(m_root.path(), name));
        m_servers.back()->setExtraArguments(QStringList{QStringLiteral("--config"), config} + extraArguments);
        return *m_servers.back();
    }

    // The test's own requests trust the site's authority, and the certificates pinned.
    void trustAsTheTest(const QList<QByteArray>& pins = {})
    {
        WmTlsContext::Trust trust;
        trust.caFile = m_site->caFile();
        trust.pinnedSha256 = pins;
        QString error;
        ASSERT_TRUE(WmTlsContext::setClientTrust(trust, &error)) << error.toStdString();
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestCertificateAuthority> m_site;
    std::unique_ptr<TestCertificateAuthority> m_other;
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
};

// A joins nobody; E names A but trusts only the other authority; B names A; C names B, and
// E, whose certificate (of the site's authority) is issued for another address.
TEST_F(TlsSystemTest, ThreeServersReplicateOverTlsAndRefusePeersTheyCannotCheck)
{
    const TestCertificate wrongHost = m_site->issue(QStringLiteral("e"), {QStringLiteral("other.example")},
        {QStringLiteral("127.0.0.2")});
    trustAsTheTest({wrongHost.sha256});
    ClusterServer& a = server(QStringLiteral("a"), m_site->issue(QStringLiteral("a"), {}, kLoopback), m_site->caFile());
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    ASSERT_EQ(QStringLiteral("https"), a.url().scheme());
    ClusterServer& e = server(QStringLiteral("e"), wrongHost, m_other->caFile(),
        {QStringLiteral("--peer"), a.url().toString()});
    ASSERT_TRUE(e.start({})) << e.log().toStdString();
    ClusterServer& b = server(QStringLiteral("b"), m_site->issue(QStringLiteral("b"), {}, kLoopback), m_site->caFile());
    ASSERT_TRUE(b.start({&a})) << b.log().toStdString();
    ClusterServer& c = server(QStringLiteral("c"), m_site->issue(QStringLiteral("c"), {}, kLoopback), m_site->caFile(),
        {QStringLiteral("--peer"), e.url().toString()});
    ASSERT_TRUE(c.start({&b})) << c.log().toStdString();

    // Both ways along A-B-C.
    const ApiCameraData fromA = clusterCamera(QStringLiteral("from-a"));
    const ApiCameraData fromC = clusterCamera(QStringLiteral("from-c"));
    ASSERT_TRUE(a.saveCamera(fromA));
    ASSERT_TRUE(c.saveCamera(fromC));
    EXPECT_TRUE(waitFor([&]() { return c.hasCamera(fromA.id) && a.hasCamera(fromC.id) && b.hasCamera(fromC.id); }))
        << a.log().toStdString() << c.log().toStdString();

    // A lists the connection B opened, over TLS, as https.
    bool listedOverTls = false;
    for (const QJsonValue& value: activeConnectionsOf(a))
    {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("type")).toString() == QLatin1String("incoming")
            && entry.value(QStringLiteral("remotePeerId")).toString() == b.id().toString())
        {
            listedOverTls = entry.value(QStringLiteral("url")).toString().startsWith(QLatin1String("https://127.0.0.1:"));
        }
    }
    EXPECT_TRUE(listedOverTls) << QJsonDocument(activeConnectionsOf(a)).toJson().toStdString();

    // The refusals, as the dialling server lists and logs them.
    struct Refusal
    {
        const char* what;
        ClusterServer* dialling;
        ClusterServer* dialled;
        const char* verdict;
    };
    const Refusal refusals[] = {
        {"issued for another host", &c, &e, "IP address mismatch"},
        {"of an authority the dialling server does not trust", &e, &a, "certificate not accepted"},
    };
    for (const Refusal& refusal: refusals)
    {
        SCOPED_TRACE(refusal.what);
        QJsonObject entry;
        ASSERT_TRUE(waitFor([&]()
            {
                entry = peerEntry(activeConnectionsOf(*refusal.dialling), refusal.dialled->url().toString());
                return entry.value(QStringLiteral("reason")).toString() == QLatin1String("certificate");
            }))
            << QJsonDocument(activeConnectionsOf(*refusal.dialling)).toJson().toStdString();
        const QString text = entry.value(QStringLiteral("reasonText")).toString();
        EXPECT_TRUE(text.contains(QLatin1String(refusal.verdict))) << text.toStdString();
        const QByteArray log = refusal.dialling->log();
        EXPECT_TRUE(log.contains("Cannot connect to peer") && log.contains(refusal.verdict)) << log.toStdString();
        // The dialled server, whose handshake the caller ended before any HTTP, lists and
        // logs whence it came and the caller's alert.
        ASSERT_TRUE(waitFor([&]()
            {
                for (const QJsonValue value: activeConnectionsOf(*refusal.dialled))
                {
                    if (value.toObject().value(QStringLiteral("reason")).toString() == QLatin1String("tlsHandshake"))
                    {
                        entry = value.toObject();
                        return true;
                    }
                }
                return false;
            }))
            << QJsonDocument(activeConnectionsOf(*refusal.dialled)).toJson().toStdString();
        EXPECT_TRUE(entry.value(QStringLiteral("url")).toString().contains(QLatin1String("127.0.0.1")))
            << QJsonDocument(entry).toJson().toStdString();
        EXPECT_TRUE(entry.value(QStringLiteral("reasonText")).toString().contains(QLatin1String("alert")))
            << QJsonDocument(entry).toJson().toStdString();
        const QByteArray dialledLog = refusal.dialled->log();
        EXPECT_TRUE(dialledLog.contains("TLS handshake with this server failed") && dialledLog.contains("alert"))
            << dialledLog.toStdString();
    }
    // Nothing crossed a refused link.
    EXPECT_FALSE(e.hasCamera(fromA.id));
    EXPECT_FALSE(e.hasCamera(fromC.id));

    // Plain HTTP on an HTTPS port is told to use https.
    QUrl plain = a.url();
    plain.setScheme(QStringLiteral("http"));
    plain.setPath(QStringLiteral("/ec2/getCameras"));
    WmHttpClient client;
    ASSERT_TRUE(client.doGet(plain));
    EXPECT_EQ(400, client.statusCode());
    EXPECT_TRUE(client.body().contains("https://")) << client.body().toStdString();
}

// The likeliest slip when a system moves to TLS: a server names an https peer with http://.
// The dialling server lists and logs it with a reason of its own that says to use https://,
// and the https server lists the caller's address and why it refused it.
TEST_F(TlsSystemTest, APeerNamedWithHttpIsToldToUseHttpsOnBothSides)
{
    trustAsTheTest();
    ClusterServer& a = server(QStringLiteral("a"), m_site->issue(QStringLiteral("a"), {}, kLoopback), m_site->caFile());
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    QUrl plain = a.url();
    plain.setScheme(QStringLiteral("http"));
    m_servers.push_back(std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("d")));
    ClusterServer& d = *m_servers.back();
    d.setExtraArguments({QStringLiteral("--peer"), plain.toString()});
    ASSERT_TRUE(d.start({})) << d.log().toStdString();

    QJsonObject entry;
    ASSERT_TRUE(waitFor([&]()
        {
            entry = peerEntry(activeConnectionsOf(d), plain.toString());
            return entry.value(QStringLiteral("reason")).toString() == QLatin1String("httpsOnly");
        }))
        << QJsonDocument(activeConnectionsOf(d)).toJson().toStdString() << d.log().toStdString();
    EXPECT_TRUE(entry.value(QStringLiteral("reasonText")).toString().contains(QLatin1String("must be https://")));
    EXPECT_TRUE(d.log().contains("Cannot connect to peer") && d.log().contains("serves HTTPS only"))
        << d.log().toStdString();

    QJsonObject refused;
    ASSERT_TRUE(waitFor([&]()
        {
            for (const QJsonValue& value: activeConnectionsOf(a))
            {
                const QJsonObject item = value.toObject();
                if (item.value(QStringLiteral("state")).toString() == QLatin1String("Refused")
                    && item.value(QStringLiteral("reason")).toString() == QLatin1String("httpsOnly"))
                {
                    refused = item;
                    return true;
                }
            }
            return false;
        }))
        << QJsonDocument(activeConnectionsOf(a)).toJson().toStdString();
    EXPECT_TRUE(refused.value(QStringLiteral("url")).toString().contains(QLatin1String("127.0.0.1:")));
    EXPECT_TRUE(refused.value(QStringLiteral("reasonText")).toString().contains(QLatin1String("https://")));
    EXPECT_TRUE(a.log().contains("it speaks plain HTTP to this HTTPS-only server")) << a.log().toStdString();
}

template<class Result, class Call>
ErrorCode callAndWait(Call call, Result* result)
{
    auto done = std::make_shared<std::promise<std::pair<ErrorCode, Result>>>();
    auto answer = done->get_future();
    const int requestId = call(impl::makeHandler<Result>(
        [done](int, ErrorCode code, const Result& value) { done->set_value({code, value}); }));
    if (requestId < 0 || answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return ErrorCode(-1);
    auto [code, value] = answer.get();
    *result = value;
    return code;
}

TEST_F(TlsSystemTest, ALibraryHostOverHttpsSavesAndReadsACameraAndSeesTheSslFlag)
{
    ensureCoreApplication(); // the host's bus runs an event loop in its thread
    trustAsTheTest();
    ClusterServer& hub = server(QStringLiteral("hub"), m_site->issue(QStringLiteral("hub"), {}, kLoopback),
        m_site->caFile());
    ASSERT_TRUE(hub.start({})) << hub.log().toStdString();

    TestHost host;
    Ec2DirectConnectionFactory factory(Wm::PeerType::desktopClient);
    factory.setContext(host.context());
    // The host's settings say whom its https connections trust.
    factory.setConfParams({{params::sslCaFile, m_site->caFile()}});
    QUrl url = hub.url();
    url.setUserName(QStringLiteral("admin"));
    url.setPassword(kClusterPassword);
    AbstractECConnectionPtr connection;
    ASSERT_EQ(ErrorCode::ok, callAndWait([&](auto handler) { return factory.connectAsync(url, {}, handler); },
        &connection));
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->connectionInfo().sslAllowed);
    EXPECT_EQ(QStringLiteral("https"), connection->connectionInfo().url.scheme());

    // A change made elsewhere arrives over the https transaction connection.
    std::promise<void> notified;
    auto arrived = notified.get_future();
    const ApiCameraData elsewhere = clusterCamera(QStringLiteral("elsewhere"));
    std::once_flag once;
    QObject::connect(connection->getCameraManager().get(), &AbstractCameraManager::cameraAddedOrUpdated,
        connection->getCameraManager().get(), [&](const WmVirtualCameraResourcePtr& camera)
        {
            if (camera->getId() == elsewhere.id)
                std::call_once(once, [&]() { notified.set_value(); });
        }, Qt::DirectConnection);
    connection->startReceivingNotifications();

    const ApiCameraData record = clusterCamera(QStringLiteral("entrance"));
    const auto camera = WmVirtualCameraResourcePtr::create();
    camera->setRecord(record);
    WmVirtualCameraResourceList saved;
    EXPECT_EQ(ErrorCode::ok, callAndWait(
        [&](auto handler) { return connection->getCameraManager()->addCamera(camera, handler); }, &saved));
    WmVirtualCameraResourceList cameras;
    EXPECT_EQ(ErrorCode::ok, callAndWait(
        [&](auto handler) { return connection->getCameraManager()->getCameras(WmUuid(), handler); }, &cameras));
    EXPECT_TRUE(std::any_of(cameras.begin(), cameras.end(),
        [&](const WmVirtualCameraResourcePtr& item) { return item->getId() == record.id; }));
    EXPECT_TRUE(hub.hasCamera(record.id));

    ASSERT_TRUE(waitFor([]() { return !WmTransactionMessageBus::instance()->aliveServerPeers().isEmpty(); }));
    ASSERT_TRUE(hub.saveCamera(elsewhere));
    EXPECT_EQ(std::future_status::ready, arrived.wait_for(std::chrono::seconds(60)));
    connection->stopReceivingNotifications();
    QObject::disconnect(connection->getCameraManager().get(), nullptr, nullptr, nullptr);
}

// Each of the host's trusts that the server's certificate does not pass: the connect and
// the test answer 17, and a warning names the check that failed; a server that does not
// answer stays 2.
TEST_F(TlsSystemTest, ALibraryHostTellsACertificateItDoesNotTrustFromAServerThatIsDown)
{
    ensureCoreApplication();
    const TestCertificate stranger = m_other->issue(QStringLiteral("stranger"), {}, kLoopback);
    ClusterServer& hub = server(QStringLiteral("hub"), m_site->issue(QStringLiteral("hub"), {}, kLoopback),
        m_site->caFile());
    ASSERT_TRUE(hub.start({})) << hub.log().toStdString();
    QUrl url = hub.url();
    url.setUserName(QStringLiteral("admin"));
    url.setPassword(kClusterPassword);

    const struct
    {
        const char* what;
        AbstractECConnectionFactory::ConfParams trust;
        ErrorCode code;
        const char* logged;   // in the warning; null: no warning
    } cases[] = {
        {"no CA file: the system's store", {}, ErrorCode::certificateRejected, "certificate not accepted"},
        {"another authority", {{params::sslCaFile, m_other->caFile()}}, ErrorCode::certificateRejected,
            "certificate not accepted"},
        {"a pin of another certificate", {{params::sslPinnedCertificates, QString::fromLatin1(stranger.sha256.toHex())}},
            ErrorCode::certificateRejected, "is not pinned"},
        {"the server's authority, the server down", {{params::sslCaFile, m_site->caFile()}}, ErrorCode::ioError, nullptr},
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.what);
        if (item.code == ErrorCode::ioError)
        {
            ASSERT_EQ(0, hub.stop());
        }
        TestHost host;
        Ec2DirectConnectionFactory factory(Wm::PeerType::desktopClient);
        factory.setContext(host.context());
        factory.setConfParams(item.trust);
        LogCapture log;
        AbstractECConnectionPtr connection;
        EXPECT_EQ(item.code, callAndWait([&](auto handler) { return factory.connectAsync(url, {}, handler); },
            &connection));
        EXPECT_FALSE(connection);
        WmConnectionInfo info;
        EXPECT_EQ(item.code, callAndWait([&](auto handler) { return factory.testConnectionAsync(url, handler); },
            &info));
        const QStringList warnings = log.linesAt(WmLog::MainChannel, WmLog::Warning).filter(QStringLiteral("is not trusted"));
        if (item.logged)
        {
            ASSERT_EQ(2, warnings.size()) << log.lines().join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(warnings.front().contains(QLatin1String(item.logged))) << warnings.front().toStdString();
            EXPECT_FALSE(warnings.front().contains(kClusterPassword)) << warnings.front().toStdString();
        }
        else
        {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
        }
    }
}

} // namespace
} // namespace test
