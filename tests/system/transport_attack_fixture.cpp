/*
 * Runs two real servers, a and b, joined into one system, and lets tests act on it as the admin,
 * as an ordinary user or as a peer that forges its messages. startSystem() has to come first: it
 * creates both servers, proves that a change on a reaches b, and creates the ordinary user the
 * peers sign in as. Most other helpers then look at the servers from outside, through HTTP
 * requests, connection lists and logs. As replication takes time, they poll with a time limit,
 * using freshly numbered cameras as proof that data has moved.
 */
#include "transport_attack_fixture.h"

#include "support/test_support.h"

#include "rest/time_sync_rest_handler.h"

#include "common/http/http_digest.h"
#include "common/http/wm_http_client.h"
#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"
#include "common/api/wm_protocol_constants.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QUrlQuery>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>

namespace test {

using namespace ec2;

// The user comes by value, so id and rights stay as the caller set them and only the login fields
// change. The realm has to be set before the digest, which is computed over name, realm and
// password; a new name therefore needs the password again.
ApiUserData userWithLogin(ApiUserData user, const QString& name, const QString& password)
{
    user.name = name;
    user.realm = WmAppInfo::realm();
    user.digest = zr_http::digest::ha1(name.toUtf8(), user.realm.toUtf8(), password.toUtf8());
    const QByteArray salt("5a17");
    // Gives "md5$5a17$" and 32 hex digits, the MD5 of the salt followed by the password.
    user.hash = "md5$" + salt + '$'
        + QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Md5).toHex();
    return user;
}

ApiUserData newUser(const QString& name, const QString& password, bool isAdmin)
{
    ApiUserData user;
    user.id = WmUuid::createUuid();
    user.isAdmin = isAdmin;
    return userWithLogin(user, name, password);
}

// Samples the condition about every 50 ms, so a lapse between two samples goes unseen. The check
// after the loop covers the end of the period and makes a period of 0 still test once.
bool holdsThroughout(const std::function<bool()>& condition, int periodMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < periodMs)
    {
        if (!condition())
            return false;
        QThread::msleep(50);
    }
    return condition();
}

WmAbstractTransaction::PersistentInfo madeUpStamp(qint64 timestamp)
{
    WmAbstractTransaction::PersistentInfo stamp;
    // A new database id makes sequence 1 the start of a log of its own, which cannot collide with
    // entries the servers already hold.
    stamp.dbID = WmUuid::createUuid();
    stamp.sequence = 1;
    stamp.timestamp = timestamp;
    return stamp;
}

void TransportAttackTest::SetUp()
{
    ASSERT_TRUE(m_root.isValid());
    // A peer that declares the server type names the system it belongs to.
    m_savedSystemName = WmCommonModule::instance()->systemName();
    WmCommonModule::instance()->setSystemName(kClusterSystemName);
}

void TransportAttackTest::TearDown()
{
    // The pointers are null when a test ends before startSystem(). b stops first, as it was
    // started with a as its peer.
    for (ClusterServer* server: {m_b.get(), m_a.get()})
    {
        if (server)
            server->stop();
    }
    // The module instance is shared by the whole test process, so later tests would otherwise
    // inherit the cluster's name.
    WmCommonModule::instance()->setSystemName(m_savedSystemName);
}

void TransportAttackTest::startSystem(const QString& program, const QStringList& extraArguments)
{
    m_a = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("a"));
    m_b = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("b"));
    for (ClusterServer* server: {m_a.get(), m_b.get()})
    {
        if (!program.isEmpty())
            server->setProgram(program);
        server->setExtraArguments(extraArguments);
    }
    ASSERT_TRUE(a().start({})) << a().log().toStdString();
    ASSERT_TRUE(b().start({&a()})) << b().log().toStdString();
    ASSERT_TRUE(changeReaches(a(), b())) << logs();

    const ApiUserDataList users = query<ApiUserDataList>(a(), QStringLiteral("ec2/getUsers"));
    const auto admin = std::find_if(users.begin(), users.end(),
        [](const ApiUserData& user) { return user.name == QLatin1String("admin"); });
    // A failed ASSERT leaves only this method; a test that must not go on has to check for the
    // fatal failure itself.
    ASSERT_NE(users.end(), admin);
    m_adminId = admin->id;

    m_op = newUser(kOpName, kOpPassword);
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveUser, m_op).status);
    // The user was saved on a only, so a successful login on b shows that the account has
    // replicated.
    ASSERT_TRUE(waitFor([&]() { return asOp(b(), "GET", QStringLiteral("ec2/getCurrentTime")).status == 200; },
        kReplicationMs)) << logs();
}

// a has to be up before b, which is given it as a peer. The link between them is not awaited here:
// a test that needs replication next should call changeReaches().
void TransportAttackTest::restartBoth()
{
    EXPECT_EQ(0, b().stop()) << b().log().toStdString();
    EXPECT_EQ(0, a().stop()) << a().log().toStdString();
    ASSERT_TRUE(a().start({})) << a().log().toStdString();
    ASSERT_TRUE(b().start({&a()})) << b().log().toStdString();
}

// The path comes without a leading slash, as in "ec2/getUsers", because one is added here. A
// content type is sent only along with a body.
HttpAnswer TransportAttackTest::requestAs(ClusterServer& server, const QString& user, const QString& password,
    const QByteArray& method, const QString& path, const QByteArray& body,
    const QList<QPair<QByteArray, QByteArray>>& headers)
{
    WmHttpClient http;
    http.setUserName(user);
    http.setUserPassword(password);
    for (const auto& header: headers)
        http.addAdditionalHeader(header.first, header.second);
    return httpRequest(http, method, QUrl(server.url().toString() + QLatin1Char('/') + path),
        body.isEmpty() ? QByteArray() : QByteArray("application/json"), body);
}

std::unique_ptr<HostilePeer> TransportAttackTest::opPeer(Wm::PeerType type, const WmUuid& id)
{
    // The second id is new on each call, so two peers made for the same first id still differ.
    return std::make_unique<HostilePeer>(
        ApiPeerData(id.isNull() ? WmUuid::createUuid() : id, WmUuid::createUuid(), type), m_opLogin, kOpPassword);
}

std::unique_ptr<HostilePeer> TransportAttackTest::opClient(ClusterServer& server, const WmUuid& id)
{
    std::unique_ptr<HostilePeer> peer = opPeer(Wm::PeerType::desktopClient, id);
    const bool connected = peer->connect(server.url());
    EXPECT_TRUE(connected) << logs();
    // The caller has to check for null, since a failed connect is only recorded as an expectation.
    // The move is needed because a unique_ptr cannot be copied into the conditional's result.
    return connected ? std::move(peer) : nullptr;
}

bool TransportAttackTest::changeReaches(ClusterServer& from, ClusterServer& to, int timeoutMs)
{
    // Shared by all calls in the process, so names run probe-1, probe-2 and do not repeat. A
    // failed save returns false at once, without waiting.
    static std::atomic<int> counter{0};
    const ApiCameraData camera = clusterCamera(QStringLiteral("probe-%1").arg(++counter));
    return from.saveCamera(camera) && waitFor([&]() { return to.hasCamera(camera.id); }, timeoutMs);
}

// Sends a marker camera behind whatever the peer sent earlier; its arrival on every listed server
// suggests that the earlier messages have been handled too.
void TransportAttackTest::waitUntilTaken(HostilePeer& peer, const std::vector<ClusterServer*>& servers,
    int timeoutMs)
{
    static std::atomic<int> counter{0};
    const ApiCameraData camera = clusterCamera(QStringLiteral("op-marker-%1").arg(++counter));
    if (!peer.send(forged(ApiCommand::saveCamera, camera, peer.self().id)))
        return;
    waitFor([&]()
        {
            // A dropped connection also ends the wait, as the marker may then never arrive. The
            // caller is not told which of the outcomes, time-out included, it was.
            return !peer.isConnected() || std::all_of(servers.begin(), servers.end(),
                [&](ClusterServer* server) { return server->hasCamera(camera.id); });
        }, timeoutMs);
}

bool TransportAttackTest::adminLogsIn(ClusterServer& server)
{
    return requestAs(server, QStringLiteral("admin"), kClusterPassword, "GET", QStringLiteral("ec2/getCurrentTime"))
        .status == 200;
}

void TransportAttackTest::expectSystemIntact()
{
    EXPECT_TRUE(adminLogsIn(a()));
    EXPECT_TRUE(adminLogsIn(b()));
    EXPECT_TRUE(changeReaches(a(), b())) << logs();
}

// Names a foreign system on purpose: the 403 refusal carries the server's identity time in a
// header. Any other outcome gives -1, and a header that is not a number gives 0.
qint64 TransportAttackTest::statedIdentityTime(ClusterServer& server)
{
    WmHttpClient http;
    http.setUserName(QStringLiteral("admin"));
    http.setUserPassword(kClusterPassword);
    http.addAdditionalHeader(Wm::EC2_SYSTEM_NAME_HEADER_NAME, "not-this-system");
    QUrl url(server.url().toString() + QStringLiteral("/ec2/events/ConnectingStage1"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("guid"), WmUuid::createUuid().toString());
    query.addQueryItem(QStringLiteral("runtime-guid"), WmUuid::createUuid().toString());
    url.setQuery(query);
    if (!http.doGet(url) || http.statusCode() != 403)
        return -1;
    return zr_http::getHeaderValue(http.response().headers, Wm::EC2_SYSTEM_IDENTITY_HEADER_NAME).toLongLong();
}

QJsonObject TransportAttackTest::waitForPeerReport(ClusterServer& server, const QUrl& peerUrl, const QString& reason,
    const QString& text)
{
    QJsonObject found;
    waitFor([&]()
        {
            for (const QJsonValue& value: activeConnectionsOf(server))
            {
                const QJsonObject entry = value.toObject();
                // One entry has to match in all three points. The address is compared as a prefix,
                // so a listed one may carry more after it. On time-out the returned object is
                // empty.
                if (entry.value(QStringLiteral("url")).toString().startsWith(peerUrl.toString())
                    && entry.value(QStringLiteral("reason")).toString() == reason
                    && entry.value(QStringLiteral("reasonText")).toString().contains(text))
                {
                    found = entry;
                    return true;
                }
            }
            return false;
        }, kReplicationMs);
    return found;
}

qint64 TransportAttackTest::clockOffset(ClusterServer& server)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const HttpAnswer answer = server.request("GET", QStringLiteral("ec2/getCurrentTime"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    bool ok = false;
    const ApiTimeData time = QJson::deserialized<ApiTimeData>(answer.body, ApiTimeData(), &ok);
    // The server's clock is compared with the middle of the request: sent at 1000, answered at
    // 1200 with 6100, the offset is 6100 - 1100 = 5000, wrong by at most half the round trip. A
    // failed request gives the largest value, which no closeness check accepts.
    return answer.status == 200 && ok ? time.value - (before + after) / 2 : kMaxInt64;
}

TimePriorityKey TransportAttackTest::statedTimeKey(ClusterServer& server)
{
    // The path answers 400 without a peer id, hence the made-up one. No time header is sent, so
    // the request offers the server no time of its own.
    const HttpAnswer answer = server.getWithHeaders(WmTimeSyncRestHandler::PATH,
        {{Wm::PEER_GUID_HEADER_NAME, WmUuid::createUuid().toByteArray()}});
    TimeSyncInfo info;
    info.fromString(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
    return info.timePriorityKey;
}

ApiUserData TransportAttackTest::userOn(ClusterServer& server, const WmUuid& id)
{
    for (const ApiUserData& user: query<ApiUserDataList>(server, QStringLiteral("ec2/getUsers")))
    {
        if (user.id == id)
            return user;
    }
    // An unknown id gives a default record, so compare its id before relying on the other fields.
    return ApiUserData();
}

WmUuid TransportAttackTest::databaseOf(ClusterServer& server)
{
    const WmUuid id = server.id();
    for (const ApiTransactionData& row: server.transactionLog())
    {
        // Replicated rows carry the ids of other peers; only a row the server wrote itself names
        // its own database. Without such a row the result is a null id.
        if (row.tran.peerID == id)
            return row.tran.persistentInfo.dbID;
    }
    return WmUuid();
}

// Can be called at any stage, as a server not yet created is left out.
std::string TransportAttackTest::logs() const
{
    std::string text;
    // The ends of the logs: what the servers said last.
    if (m_a)
        text += "--- a:\n" + m_a->log().right(8000).toStdString();
    if (m_b)
        text += "--- b:\n" + m_b->log().right(8000).toStdString();
    return text;
}

} // namespace test
