// "ec2/activeConnections" of the running server, and the transaction connections it takes
// from peers: a desktop client and a server peer that the administrator introduces, with
// the address they come from; the configured peers that cannot be reached or refuse the
// server, with the reason, and the lines the server writes about them; on the refusing
// side, the refused peers with their address and the reason, and its lines; the report in
// every read format.
#include "cluster_server.h"
#include "system_fixture.h"

#include "rest/active_connections_rest_handler.h"
#include "transport/transaction_transport.h"

#include "common/http/async_http_client.h"
#include "common/http/wm_stream_socket.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/log/wm_log.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QTcpServer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>

#include <future>
#include <thread>

namespace test {
namespace {

using namespace std::chrono_literals;

// One handshake request on its own client; the stream's socket is kept when it is a 200.
struct Handshake
{
    zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    std::shared_ptr<WmStreamSocket> stream;

    int get(const QUrl& url)
    {
        auto status = std::make_shared<std::promise<int>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        QObject::disconnect(client.get(), nullptr, nullptr, nullptr);
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::responseReceived,
            [this, status, answered](zr_http::AsyncHttpClientPtr c)
            {
                const int code = c->response()->statusCode;
                if (code == 200)
                    stream = c->takeSocket();
                if (!answered->exchange(true))
                    status->set_value(code);
            });
        QObject::connect(client.get(), &zr_http::AsyncHttpClient::done,
            [status, answered](zr_http::AsyncHttpClientPtr c)
            {
                if (!answered->exchange(true))
                    status->set_value(c->response() ? c->response()->statusCode : -1);
            });
        if (!client->doGet(url))
            return -1;
        auto future = status->get_future();
        return future.wait_for(10s) == std::future_status::ready ? future.get() : -1;
    }
};

class ActiveConnectionsTest: public SystemTest
{
protected:
    QUrl eventsUrl(const QString& stage, const WmUuid& guid, bool isClient) const
    {
        QUrl target = url(QStringLiteral("ec2/events/") + stage);
        target.setUserName(QStringLiteral("admin"));
        target.setPassword(kAdminPassword);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("guid"), guid.toString());
        if (isClient)
            query.addQueryItem(QStringLiteral("isClient"), QString());
        target.setQuery(query);
        return target;
    }

    QJsonArray activeConnections()
    {
        const Answer answer = get(QStringLiteral("ec2/activeConnections"));
        EXPECT_EQ(200, answer.status);
        return QJsonDocument::fromJson(answer.body).array();
    }
};

TEST_F(ActiveConnectionsTest, ListsTheConnectionsPeersOpened)
{
    EXPECT_EQ(QJsonArray(), activeConnections());

    const WmUuid clientId = WmUuid::createUuid();
    Handshake client;
    ASSERT_EQ(200, client.get(eventsUrl(QStringLiteral("ConnectingStage2"), clientId, /*isClient*/ true)));

    // A server peer that the administrator introduces: 204, then 200 on the same connection.
    const WmUuid serverId = WmUuid::createUuid();
    Handshake server;
    server.client->addAdditionalHeader("X-Zr-base64-encoding-required", "true");
    ASSERT_EQ(204, server.get(eventsUrl(QStringLiteral("ConnectingStage1"), serverId, false)));
    ASSERT_EQ(200, server.get(eventsUrl(QStringLiteral("ConnectingStage2"), serverId, false)));

    QJsonArray connections;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        connections = activeConnections();
        if (connections.size() == 2 && connections[0].toObject().value("state") == QStringLiteral("ReadyForStreaming")
            && connections[1].toObject().value("state") == QStringLiteral("ReadyForStreaming"))
        {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(2, connections.size()) << QJsonDocument(connections).toJson().toStdString();
    QSet<QString> ids;
    for (const QJsonValue& value: connections)
    {
        const QJsonObject connection = value.toObject();
        EXPECT_EQ(QStringList({"reason", "reasonText", "remotePeerId", "state", "type", "url"}), connection.keys());
        EXPECT_EQ(QString(), connection.value("reason").toString());
        EXPECT_EQ(QStringLiteral("incoming"), connection.value("type").toString());
        EXPECT_EQ(QStringLiteral("ReadyForStreaming"), connection.value("state").toString());
        EXPECT_TRUE(connection.value("url").toString().startsWith(QLatin1String("http://127.0.0.1:")))
            << connection.value("url").toString().toStdString();
        ids.insert(connection.value("remotePeerId").toString());
    }
    EXPECT_EQ((QSet<QString>{clientId.toString(), serverId.toString()}), ids);

    // The server sends keep-alive parts to a server peer; closing the stream ends its connection.
    char buffer[256];
    server.stream->setRecvTimeout(8000);
    EXPECT_GT(server.stream->recv(buffer, sizeof(buffer)), 0);
    server.stream->close();
    client.stream->close();
    for (int attempt = 0; attempt < 100 && !activeConnections().isEmpty(); ++attempt)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(QJsonArray(), activeConnections());
    client.client->pleaseStopSync();
    server.client->pleaseStopSync();
}

TEST_F(ActiveConnectionsTest, PeersWithoutTheRightIdentityAreRefused)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator pw"));
    Handshake impostor;
    QUrl target = eventsUrl(QStringLiteral("ConnectingStage1"), WmUuid::createUuid(), false);
    target.setUserName(QStringLiteral("operator"));
    target.setPassword(QStringLiteral("operator pw"));
    EXPECT_EQ(403, impostor.get(target));
    impostor.client->pleaseStopSync();
    // Listed as refused, from where it came and why; its login is not a server's.
    const QJsonArray connections = activeConnections();
    ASSERT_EQ(1, connections.size()) << QJsonDocument(connections).toJson().toStdString();
    const QJsonObject refused = connections[0].toObject();
    EXPECT_EQ(QStringLiteral("incoming"), refused.value("type").toString());
    EXPECT_EQ(QStringLiteral("Refused"), refused.value("state").toString());
    EXPECT_EQ(QStringLiteral("credentials"), refused.value("reason").toString());
    EXPECT_TRUE(refused.value("reasonText").toString().contains(QLatin1String("\"operator\"")))
        << refused.value("reasonText").toString().toStdString();
    EXPECT_TRUE(refused.value("url").toString().startsWith(QLatin1String("http://127.0.0.1:")));
}


// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The lines of a server's log at that level (on any channel) that hold the text.
int logLines(const QByteArray& log, int level, const QByteArray& text)
{
    int count = 0;
    for (const QByteArray& line: log.split('\n'))
    {
        const int levelAt = line.indexOf(':', 24) + 1; // after the date, the time and the channel
        count += levelAt > 0 && line.mid(levelAt).startsWith(QByteArray::number(level) + ' ') && line.contains(text);
    }
    return count;
}

// The lines a server's log holds at that level about peers it cannot connect to.
int peerFailureLines(const QByteArray& log, int level)
{
    return logLines(log, level, " Cannot connect to peer ");
}

// A line about a peer this server cannot connect to: its level and the reason it names
// (without what says whether it is a repeat).
struct PeerFailureLine
{
    int level = 0;
    QByteArray reason;
};

// Those lines of a server's log, in order (a joining server of these tests has one peer).
std::vector<PeerFailureLine> peerFailures(const QByteArray& log)
{
    static const QByteArray marker = " Cannot connect to peer ";
    std::vector<PeerFailureLine> lines;
    for (const QByteArray& line: log.split('\n'))
    {
        const int at = line.indexOf(marker);
        if (at < 0)
            continue;
        PeerFailureLine failure;
        const int levelAt = line.lastIndexOf(':', at) + 1;
        failure.level = line.mid(levelAt, at - levelAt).toInt();
        // "URL (ID): REASON; retrying ..." the first time, "URL (ID): REASON (attempt N)" after.
        failure.reason = line.mid(line.indexOf(": ", at + marker.size()) + 2);
        const int retrying = failure.reason.indexOf("; retrying");
        failure.reason.truncate(retrying >= 0 ? retrying : failure.reason.lastIndexOf(" (attempt "));
        lines.push_back(failure);
    }
    return lines;
}

// The entries of the refused peers in a refusing server's report, by the id they named.
QJsonObject refusedEntry(const QJsonArray& connections, const WmUuid& peerId)
{
    for (const QJsonValue& value: connections)
    {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("state")).toString() == QLatin1String("Refused")
            && entry.value(QStringLiteral("remotePeerId")).toString() == peerId.toString())
        {
            return entry;
        }
    }
    return QJsonObject();
}

// Servers that cannot join the one they name as a peer: each is in the joining server's
// report with the reason, said once at warning level and then only at debug.
class PeerLinksTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }

    // A config file that sets the log level; the joining servers write their repeats too.
    QString debugConfig()
    {
        const QString path = m_root.filePath(QStringLiteral("debug.ini"));
        QFile file(path);
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.write("logLevel=0:debug,3:info\n");
        return path;
    }

    // A config file that admits that one server.
    QString allowedPeersConfig(const WmUuid& id)
    {
        const QString path = m_root.filePath(QStringLiteral("allowed.ini"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("allowedPeers=" + id.toByteArray() + "\n");
        return path;
    }

    QTemporaryDir m_root;
};

// Attempts come every few seconds; a loaded machine stretches them.
constexpr int kPatientMs = 60000;

TEST_F(PeerLinksTest, RefusedAndUnreachablePeersAreReportedWithTheReason)
{
    const QString kOtherPassword = QStringLiteral("another-admin-secret-3K");
    ClusterServer site(m_root.path(), QStringLiteral("site"));
    ClusterServer otherAdmin(m_root.path(), QStringLiteral("other-admin"));
    ClusterServer closed(m_root.path(), QStringLiteral("closed"));
    otherAdmin.setAdminPassword(kOtherPassword);
    // Refusing servers write their repeats too; one admits a single server nobody runs.
    site.setExtraArguments({QStringLiteral("--config"), debugConfig()});
    otherAdmin.setExtraArguments({QStringLiteral("--config"), debugConfig()});
    closed.setExtraArguments({QStringLiteral("--config"), allowedPeersConfig(WmUuid::createUuid())});
    ASSERT_TRUE(site.start({})) << site.log().toStdString();
    ASSERT_TRUE(otherAdmin.start({})) << otherAdmin.log().toStdString();
    ASSERT_TRUE(closed.start({})) << closed.log().toStdString();
    const quint16 port = closedPort();
    ASSERT_NE(0, port);
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(port);

    struct Case
    {
        const char* what;
        QString peerUrl;
        WmUuid peerId;      // what the peer's proved answer named; null without one (a refusal proves nothing)
        QString systemName;
        const char* reason;
        const char* said;           // how the joining server's log says it
        ClusterServer* refusing;    // the server that refuses it; null when none answers
        const char* refusalSaid;    // how the refusing server's log says it
        std::unique_ptr<ClusterServer> joining;
    };
    Case cases[] = {
        {"another system name", site.url().toString(), WmUuid(), QStringLiteral("another-system"), "otherSystem",
            "refused: the peer belongs to another system", &site, "it names another system", {}},
        {"another administrator password", otherAdmin.url().toString(), WmUuid(), kClusterSystemName,
            "credentials", "refused: the peer takes neither", &otherAdmin, "it logs in with neither", {}},
        // Refused at the second stage: the first one's proved answer named it.
        {"outside allowedPeers", closed.url().toString(), closed.id(), kClusterSystemName, "notAllowed",
            "refused: the peer does not admit this server", &closed, "it is not in this server's allowedPeers", {}},
        {"nothing listens there", nowhere, WmUuid(), kClusterSystemName, "unreachable", "unreachable", nullptr, "",
            {}},
    };
    for (Case& c: cases)
    {
        c.joining = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("joining %1").arg(c.what));
        c.joining->setExtraArguments({QStringLiteral("--peer"), c.peerUrl, QStringLiteral("--config"), debugConfig()});
        ASSERT_TRUE(c.joining->start({}, c.systemName)) << c.what << c.joining->log().toStdString();
    }

    for (Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        QJsonObject entry;
        // Two attempts at least: the second is a repeat.
        ASSERT_TRUE(waitFor([&]()
            {
                entry = peerEntry(activeConnectionsOf(*c.joining), c.peerUrl);
                return entry.value(QStringLiteral("reason")).toString() == QLatin1String(c.reason)
                    && peerFailureLines(c.joining->log(), WmLog::Debug) > 0;
            }, kPatientMs))
            << QJsonDocument(activeConnectionsOf(*c.joining)).toJson().toStdString() << c.joining->log().toStdString();
        EXPECT_EQ(QStringLiteral("outgoing"), entry.value(QStringLiteral("type")).toString());
        // The configured URL; an attempt under way shows the URL it asks, with this server's items.
        const QString url = entry.value(QStringLiteral("url")).toString();
        EXPECT_TRUE(url == c.peerUrl + QStringLiteral("/ec2/events")
            || url.startsWith(c.peerUrl + QStringLiteral("/ec2/events?guid="))) << url.toStdString();
        EXPECT_EQ(c.peerId.toString(), entry.value(QStringLiteral("remotePeerId")).toString());
        const QString state = entry.value(QStringLiteral("state")).toString();
        // Between two attempts, or an attempt under way that keeps the last reason.
        EXPECT_TRUE(state == QLatin1String("NotConnected") || state.startsWith(QLatin1String("Connecting"))
            || state == QLatin1String("Error") || state == QLatin1String("Closed")) << state.toStdString();
        EXPECT_FALSE(entry.value(QStringLiteral("reasonText")).toString().isEmpty());

        // Said at warning level when the reason is news, a repeat at debug level. (On a
        // loaded machine an attempt may also time out in between: that is news too.)
        const QByteArray log = c.joining->log();
        const std::vector<PeerFailureLine> lines = peerFailures(log);
        ASSERT_FALSE(lines.empty()) << log.toStdString();
        EXPECT_EQ(WmLog::Warning, lines.front().level) << log.toStdString();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const PeerFailureLine& line)
            {
                return line.level == WmLog::Warning && line.reason.startsWith(c.said);
            }))
            << log.toStdString();
        for (size_t i = 1; i < lines.size(); ++i)
        {
            if (lines[i].reason == lines[i - 1].reason)
            {
                EXPECT_EQ(WmLog::Debug, lines[i].level) << lines[i].reason.toStdString();
            }
        }
        for (const QString& secret: {kClusterPassword, kOtherPassword})
            EXPECT_FALSE(log.contains(secret.toUtf8()));
        EXPECT_FALSE(log.contains("canceled from state"));
        if (!c.refusing)
            continue;

        // The refusing side lists it with its address and the same reason, and says it once
        // (a refusal's reason comes from what the peer sends, not from timing).
        const QJsonObject refused = refusedEntry(activeConnectionsOf(*c.refusing), c.joining->id());
        EXPECT_EQ(QStringLiteral("incoming"), refused.value(QStringLiteral("type")).toString())
            << QJsonDocument(activeConnectionsOf(*c.refusing)).toJson().toStdString();
        EXPECT_EQ(QLatin1String(c.reason), refused.value(QStringLiteral("reason")).toString());
        EXPECT_TRUE(refused.value(QStringLiteral("url")).toString().startsWith(QLatin1String("http://127.0.0.1:")));
        EXPECT_FALSE(refused.value(QStringLiteral("reasonText")).toString().isEmpty());
        const QByteArray refusingLog = c.refusing->log();
        // A login that failed proves no id: the refusing side names it as the caller's claim.
        const QByteArray who = QByteArray(c.reason) == "credentials" ? "a peer claiming to be " : "peer ";
        const QByteArray line = "Refused the transaction connection of " + who + c.joining->id().toByteArray()
            + " from 127.0.0.1:";
        int warnings = 0;
        for (const QByteArray& said: refusingLog.split('\n'))
            warnings += logLines(said, WmLog::Warning, line) == 1 && said.contains(c.refusalSaid);
        EXPECT_EQ(1, warnings) << refusingLog.toStdString();
        EXPECT_EQ(0, logLines(refusingLog, WmLog::Warning, " not authorized")) << refusingLog.toStdString();
        for (const QString& secret: {kClusterPassword, kOtherPassword})
            EXPECT_FALSE(refusingLog.contains(secret.toUtf8()));
    }
    // The repeats of a refusal come at debug level.
    EXPECT_TRUE(waitFor([&]()
        {
            return logLines(otherAdmin.log(), WmLog::Debug, "Refused the transaction connection of a peer claiming") > 0;
        }, kPatientMs))
        << otherAdmin.log().toStdString();
}

TEST_F(PeerLinksTest, AJoinedPeerIsReportedWithoutAReason)
{
    ClusterServer a(m_root.path(), QStringLiteral("a"));
    ClusterServer b(m_root.path(), QStringLiteral("b"));
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    ASSERT_TRUE(b.start({&a})) << b.log().toStdString();
    QJsonObject entry;
    ASSERT_TRUE(waitFor([&]()
        {
            entry = peerEntry(activeConnectionsOf(b), a.url().toString());
            return entry.value(QStringLiteral("state")).toString() == QLatin1String("ReadyForStreaming");
        }))
        << QJsonDocument(activeConnectionsOf(b)).toJson().toStdString();
    EXPECT_EQ(a.id().toString(), entry.value(QStringLiteral("remotePeerId")).toString());
    EXPECT_EQ(QString(), entry.value(QStringLiteral("reason")).toString());
    // Listed once: by its connection, not again as a configured peer.
    EXPECT_EQ(1, activeConnectionsOf(b).size());
    // A healthy join warns on neither side (b's first login by its key, which a learns only
    // by the join, is no refusal).
    for (ClusterServer* server: {&a, &b})
    {
        EXPECT_EQ(0, logLines(server->log(), WmLog::Warning, " ")) << server->log().toStdString();
        EXPECT_EQ(0, logLines(server->log(), WmLog::Error, " ")) << server->log().toStdString();
    }
    EXPECT_EQ(QStringLiteral("incoming"), activeConnectionsOf(a).at(0).toObject().value("type").toString());
}

// Three fresh servers in a line (C names B, B names A): each broadcasts its time at once,
// and C's may reach A through B before the announcement that C is reached through B, which
// follows; then C stops cleanly. Neither the join nor the stop is a warning anywhere.
TEST_F(PeerLinksTest, AJoinOfThreeAndAPeersCleanStopLogNoWarning)
{
    ClusterServer a(m_root.path(), QStringLiteral("a"));
    ClusterServer b(m_root.path(), QStringLiteral("b"));
    ClusterServer c(m_root.path(), QStringLiteral("c"));
    // Verbose: the time broadcasts say when they are sent.
    const QString verbose = m_root.filePath(QStringLiteral("verbose.ini"));
    QFile config(verbose);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("logLevel=0:verbose,3:debug\n");
    config.close();
    for (ClusterServer* server: {&a, &b, &c})
        server->setExtraArguments({QStringLiteral("--config"), verbose});
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    ASSERT_TRUE(b.start({&a})) << b.log().toStdString();
    ASSERT_TRUE(c.start({&b})) << c.log().toStdString();
    const ec2::ApiCameraData fromC = clusterCamera(QStringLiteral("from-c"));
    ASSERT_TRUE(c.saveCamera(fromC));
    ASSERT_TRUE(waitFor([&]() { return a.hasCamera(fromC.id); }, kPatientMs))
        << a.log().toStdString() << b.log().toStdString() << c.log().toStdString();
    // Every server's first time broadcast has been sent.
    ASSERT_TRUE(waitFor([&]()
        {
            return a.log().contains("Broadcasting local system time") && b.log().contains("Broadcasting local system time")
                && c.log().contains("Broadcasting local system time");
        }, kPatientMs));

    ASSERT_EQ(0, c.stop());
    // Until B has taken down the link C closed.
    EXPECT_TRUE(waitFor([&]()
        {
            for (const QJsonValue& value: activeConnectionsOf(b))
            {
                if (value.toObject().value(QStringLiteral("remotePeerId")).toString() == c.id().toString())
                    return false;
            }
            return true;
        }, kPatientMs))
        << QJsonDocument(activeConnectionsOf(b)).toJson().toStdString();
    for (ClusterServer* server: {&a, &b, &c})
    {
        EXPECT_EQ(0, logLines(server->log(), WmLog::Warning, " ")) << server->log().toStdString();
        EXPECT_EQ(0, logLines(server->log(), WmLog::Error, " ")) << server->log().toStdString();
    }
}

TEST_F(ActiveConnectionsTest, AnswersInEveryReadFormat)
{
    const quint16 port = closedPort();
    ASSERT_NE(0, port);
    ASSERT_EQ(0, stopServer());
    const QString peer = QStringLiteral("http://127.0.0.1:%1").arg(port);
    ASSERT_TRUE(startServer({QStringLiteral("--peer"), peer})) << server().standardError().toStdString();
    ASSERT_TRUE(waitFor([&]()
        {
            return peerEntry(activeConnections(), peer).value(QStringLiteral("reason")).toString()
                == QLatin1String("unreachable");
        }));

    const Answer csv = get(QStringLiteral("ec2/activeConnections?format=csv"));
    EXPECT_EQ(200, csv.status);
    EXPECT_EQ(QByteArray("text/csv"), csv.contentType);
    const QList<QByteArray> lines = csv.body.split('\n');
    ASSERT_GE(lines.size(), 2) << csv.body.toStdString();
    EXPECT_EQ(QByteArray("type,url,remotePeerId,state,reason,reasonText\r"), lines[0]);
    EXPECT_TRUE(csv.body.contains(("outgoing," + peer + "/ec2/events,").toUtf8())) << csv.body.toStdString();
    EXPECT_TRUE(csv.body.contains(",unreachable,")) << csv.body.toStdString();

    const Answer xml = get(QStringLiteral("ec2/activeConnections?format=xml"));
    EXPECT_EQ(200, xml.status);
    EXPECT_EQ(QByteArray("application/xml"), xml.contentType);
    EXPECT_TRUE(xml.body.contains("<reason>unreachable</reason>")) << xml.body.toStdString();

    const Answer ubjson = get(QStringLiteral("ec2/activeConnections?format=ubjson"));
    EXPECT_EQ(200, ubjson.status);
    EXPECT_EQ(QByteArray("application/ubjson"), ubjson.contentType);
    bool ok = false;
    const ec2::ApiConnectionReportDataList decoded =
        WmUbjson::deserialized(ubjson.body, ec2::ApiConnectionReportDataList(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(1u, decoded.size());
    EXPECT_EQ(QStringLiteral("unreachable"), decoded.front().reason);

    const Answer indented = get(QStringLiteral("ec2/activeConnections?extraFormatting"));
    EXPECT_EQ(200, indented.status);
    EXPECT_TRUE(indented.body.contains('\n'));

    for (const char* format: {"yaml", "2"})
    {
        const Answer refused = get(QStringLiteral("ec2/activeConnections?format=%1").arg(QLatin1String(format)));
        EXPECT_EQ(400, refused.status) << format;
        EXPECT_TRUE(restResultReason(refused, 2).contains(QLatin1String(format))) << format;
    }
}

} // namespace
} // namespace test
