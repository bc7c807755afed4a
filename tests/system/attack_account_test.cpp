// What one user may store, and what it may remove, tried on real servers as an attacker who
// can log in would: "op", a user who is not an administrator, fills its layouts through
// both servers of a system, an administrator shrinks one of them, op tries to empty its
// account with a removal of another kind and to remove other kinds' objects (and hide them
// from a server that joins later) with a rule's removal, sends large client descriptions
// with its logins, and sends the changes REST refuses over its client's connection too.
// Each server counts what op holds on it, whoever wrote it last; a refused change leaves
// nothing behind and logs nothing; the two roads into a server refuse alike.
#include "transport_attack_fixture.h"

#include "base/data_bounds.h"
#include "support/test_support.h"

#include "common/api/api_connection_data.h"
#include "common/api/ec2_error_code.h"

#include <QtCore/QFile>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <functional>
#include <memory>

using namespace ec2;

namespace test {
namespace {

constexpr qint64 kAccountBound = 20000;
constexpr qint64 kAccountRecordBound = 16384;
constexpr int kItemsBound = 3;

ApiLayoutData layout(const QString& name, const WmUuid& owner, int items)
{
    ApiLayoutData data;
    data.id = WmUuid::createUuid();
    data.parentId = owner;
    data.name = name;
    for (int i = 0; i < items; ++i)
    {
        ApiLayoutItemData item;
        item.id = WmUuid::createUuid();
        item.resourceId = WmUuid::createUuid();
        data.items.push_back(item);
    }
    return data;
}

template<class T>
qint64 sizeOf(const T& record)
{
    return WmUbjson::serialized(record).size();
}

class AccountAttackTest: public TransportAttackTest
{
protected:
    // A and B with small bounds, so that op reaches them with kilobytes.
    void startWithBounds()
    {
        const QString config = m_root.filePath(QStringLiteral("bounds.ini"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("maxUpdateItems=%1\n[library]\n%2=%3\n%4=%5\n").arg(kItemsBound)
            .arg(params::maxUserStoredBytes).arg(kAccountBound).arg(params::maxRecordBytes).arg(kAccountRecordBound).toUtf8());
        file.close();
        m_arguments = QStringList{QStringLiteral("--config"), config};
        startSystem(QString(), m_arguments);
    }

    // A third server, started with `peer` as its peer, with the same settings.
    ClusterServer& startAnother(ClusterServer& peer)
    {
        m_c = std::make_unique<ClusterServer>(m_root.path(), QStringLiteral("c"));
        m_c->setExtraArguments(m_arguments);
        EXPECT_TRUE(m_c->start({&peer})) << m_c->log().toStdString();
        return *m_c;
    }

    void TearDown() override
    {
        if (m_c)
            m_c->stop();
        TransportAttackTest::TearDown();
    }

    bool hasLayout(ClusterServer& server, const ApiLayoutData& expected)
    {
        for (const ApiLayoutData& stored: query<ApiLayoutDataList>(server, QStringLiteral("ec2/getLayouts")))
        {
            if (stored.id == expected.id)
                return stored.items.size() == expected.items.size();
        }
        return false;
    }

    bool lacksLayout(ClusterServer& server, const WmUuid& id)
    {
        const ApiLayoutDataList layouts = query<ApiLayoutDataList>(server, QStringLiteral("ec2/getLayouts"));
        return std::none_of(layouts.begin(), layouts.end(), [&](const ApiLayoutData& stored) { return stored.id == id; });
    }

    // op's client description sent with a login check, as a client sends it.
    HttpAnswer testConnectionAsOp(ClusterServer& server, const WmUuid& clientId, int bytes)
    {
        QUrlQuery items;
        items.addQueryItem(QStringLiteral("info_id"), clientId.toString());
        items.addQueryItem(QStringLiteral("info_systemInfo"), QString(bytes, QLatin1Char('s')));
        return asOp(server, "GET", QStringLiteral("ec2/testConnection?") + items.toString(QUrl::FullyEncoded));
    }

    int storedClients(ClusterServer& server, const std::vector<WmUuid>& ids)
    {
        const auto clients = query<ApiClientInfoDataList>(server, QStringLiteral("ec2/getClientInfos"));
        return int(std::count_if(clients.begin(), clients.end(), [&](const ApiClientInfoData& client)
            { return std::find(ids.begin(), ids.end(), client.id) != ids.end(); }));
    }

    static bool overUserBound(const HttpAnswer& answer)
    {
        return answer.status == 413
            && restResultReason(answer, int(ErrorCode::tooLarge)).contains(params::maxUserStoredBytes);
    }

    QStringList m_arguments;
    std::unique_ptr<ClusterServer> m_c;
};

} // namespace

// The account after an administrator's overwrite, after changes that came from the other
// server, and after removals of another kind under op's own ids: each server counts what
// op holds on it.
TEST_F(AccountAttackTest, eachServerCountsWhatAUserHoldsWhoeverWroteItLast)
{
    ASSERT_NO_FATAL_FAILURE(startWithBounds());
    // Layouts of a size that three do not fit beside op's own record, and two do when
    // one of them is a layout shrunk to one item.
    const qint64 own = sizeOf(m_op);
    const qint64 shrunk = sizeOf(layout(QStringLiteral("op layout 1"), m_op.id, 1));
    int items = 1;
    while (3 * sizeOf(layout(QStringLiteral("op layout 1"), m_op.id, items)) <= kAccountBound)
        ++items;
    const qint64 full = sizeOf(layout(QStringLiteral("op layout 1"), m_op.id, items));
    ASSERT_LE(own + shrunk + 2 * full, kAccountBound) << "the layouts are too coarse for the bound";
    std::vector<ApiLayoutData> layouts;
    for (int i = 1; i <= 4; ++i)
        layouts.push_back(layout(QStringLiteral("op layout %1").arg(i), m_op.id, items));

    ASSERT_EQ(200, postAsOp(a(), ApiCommand::saveLayouts, ApiLayoutDataList{layouts[0]}).status);
    ASSERT_EQ(200, postAsOp(a(), ApiCommand::saveLayouts, ApiLayoutDataList{layouts[1]}).status);
    EXPECT_TRUE(overUserBound(postAsOp(a(), ApiCommand::saveLayouts, ApiLayoutDataList{layouts[2]})));

    // The administrator shrinks op's first layout: op holds it at its new size.
    ApiLayoutData smaller = layouts[0];
    smaller.items.resize(1);
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveLayouts, ApiLayoutDataList{smaller}).status);
    ASSERT_EQ(200, postAsOp(a(), ApiCommand::saveLayouts, ApiLayoutDataList{layouts[2]}).status);

    // B counted what reached it from A: op is as full there.
    ASSERT_TRUE(waitFor([&] { return hasLayout(b(), smaller) && hasLayout(b(), layouts[2]); }, kReplicationMs))
        << logs();
    EXPECT_TRUE(overUserBound(postAsOp(b(), ApiCommand::saveLayouts, ApiLayoutDataList{layouts[3]})));

    // A removal of another kind under op's own id, or under its layout's, is refused and
    // gives no room back.
    for (const WmUuid& id: {m_op.id, layouts[1].id})
    {
        const HttpAnswer answer = postAsOp(a(), ApiCommand::removeBusinessRule, ApiIdData(id));
        EXPECT_EQ(409, answer.status) << answer.body.toStdString();
    }
    EXPECT_TRUE(overUserBound(postAsOp(a(), ApiCommand::saveLayouts, ApiLayoutDataList{layouts[3]})));
    EXPECT_TRUE(hasLayout(a(), layouts[1]));

    // op's removal of its own layout through A gives room back on B too.
    ASSERT_EQ(200, postAsOp(a(), ApiCommand::removeLayout, ApiIdData(layouts[1].id)).status);
    ASSERT_TRUE(waitFor([&] { return lacksLayout(b(), layouts[1].id); }, kReplicationMs)) << logs();
    EXPECT_EQ(200, postAsOp(b(), ApiCommand::saveLayouts, ApiLayoutDataList{layouts[3]}).status);
    expectSystemIntact();
}

// op fills its account with a camera's parameters on A; the administrator removes the
// camera: its parameters go on both servers and are never received by a server that joins
// later, and op has its room back.
TEST_F(AccountAttackTest, aRemovedCamerasParametersGoEverywhereAndGiveTheirRoomBack)
{
    ASSERT_NO_FATAL_FAILURE(startWithBounds());
    const ApiCameraData camera = clusterCamera(QStringLiteral("gate"));
    ASSERT_EQ(200, postAsOp(a(), ApiCommand::saveCamera, camera).status);
    const auto param = [&](const WmUuid& resource, int n)
        {
            ApiResourceParamWithRefData data;
            data.resourceId = resource;
            data.name = QStringLiteral("param %1").arg(n);
            data.value = QString(2000, QLatin1Char('v'));
            return ApiResourceParamWithRefDataList{data};
        };
    int saved = 0;
    while (saved < 20 && postAsOp(a(), ApiCommand::setResourceParams, param(camera.id, saved)).status == 200)
        ++saved;
    ASSERT_GT(saved, 1);
    ASSERT_TRUE(overUserBound(postAsOp(a(), ApiCommand::setResourceParams, param(camera.id, saved))));
    const auto paramsOf = [&](ClusterServer& server, const WmUuid& id)
        {
            return query<ApiResourceParamWithRefDataList>(server, QStringLiteral("ec2/getResourceParams?id=") + id.toString());
        };
    ASSERT_TRUE(waitFor([&] { return int(paramsOf(b(), camera.id).size()) == saved; }, kReplicationMs)) << logs();

    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::removeCamera, ApiIdData(camera.id)).status);
    EXPECT_TRUE(paramsOf(a(), camera.id).empty());
    EXPECT_TRUE(waitFor([&] { return !b().hasCamera(camera.id) && paramsOf(b(), camera.id).empty(); }, kReplicationMs))
        << logs();
    const ApiCameraData next = clusterCamera(QStringLiteral("yard"));
    ASSERT_EQ(200, postAsOp(a(), ApiCommand::saveCamera, next).status);
    EXPECT_EQ(200, postAsOp(a(), ApiCommand::setResourceParams, param(next.id, 0)).status);

    ClusterServer& c = startAnother(b());
    ASSERT_TRUE(waitFor([&] { return paramsOf(c, next.id).size() == 1; }, kReplicationMs)) << c.log().toStdString();
    EXPECT_TRUE(paramsOf(c, camera.id).empty());
    EXPECT_FALSE(c.hasCamera(camera.id));
}

// A rule's removal under the id of a camera, a layout or a video wall, a camera's or a
// generic removal under a rule's id, a rule saved under a camera's id: each is refused
// before it is logged, so a server that joins afterwards receives every object.
TEST_F(AccountAttackTest, aServerThatJoinsAfterRefusedRemovalsOfAnotherKindReceivesEveryObject)
{
    ASSERT_NO_FATAL_FAILURE(startWithBounds());
    const ApiCameraData camera = clusterCamera(QStringLiteral("hall"));
    ASSERT_TRUE(a().saveCamera(camera));
    const ApiLayoutData wall = layout(QStringLiteral("control room"), m_adminId, 2);
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveLayouts, ApiLayoutDataList{wall}).status);
    ApiVideowallData videowall;
    videowall.id = WmUuid::createUuid();
    videowall.name = QStringLiteral("lobby wall");
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveVideowall, videowall).status);
    ApiBusinessRuleData rule;
    rule.id = WmUuid::createUuid();
    rule.comment = QStringLiteral("alarm at the gate");
    ASSERT_EQ(200, postAsAdmin(a(), ApiCommand::saveBusinessRule, rule).status);

    ApiBusinessRuleData ruleOverCamera = rule;
    ruleOverCamera.id = camera.id;
    const struct
    {
        const char* what;
        std::function<HttpAnswer()> post;
    } attacks[] = {
        {"a rule's removal of the camera", [&] { return postAsOp(a(), ApiCommand::removeBusinessRule, ApiIdData(camera.id)); }},
        {"a rule's removal of the layout", [&] { return postAsOp(b(), ApiCommand::removeBusinessRule, ApiIdData(wall.id)); }},
        {"a rule's removal of the video wall",
            [&] { return postAsOp(a(), ApiCommand::removeBusinessRule, ApiIdData(videowall.id)); }},
        {"a camera's removal of the rule", [&] { return postAsOp(a(), ApiCommand::removeCamera, ApiIdData(rule.id)); }},
        {"a generic removal of the rule", [&] { return postAsOp(b(), ApiCommand::removeResource, ApiIdData(rule.id)); }},
        {"a rule saved over the camera", [&] { return postAsOp(a(), ApiCommand::saveBusinessRule, ruleOverCamera); }},
    };
    for (const auto& attack: attacks)
    {
        const HttpAnswer answer = attack.post();
        EXPECT_EQ(409, answer.status) << attack.what << ": " << answer.body.toStdString();
        EXPECT_TRUE(restResultReason(answer, int(ErrorCode::conflict)).contains(QLatin1String("another kind")))
            << attack.what;
    }
    // Nothing of them is logged: each object's row is its save.
    for (const ApiTransactionData& row: a().transactionLog())
    {
        if (row.tranGuid == camera.id || row.tranGuid == wall.id || row.tranGuid == videowall.id
            || row.tranGuid == rule.id)
        {
            EXPECT_TRUE(row.tran.command == ApiCommand::saveCamera || row.tran.command == ApiCommand::saveLayout
                || row.tran.command == ApiCommand::saveVideowall || row.tran.command == ApiCommand::saveBusinessRule)
                << ApiCommand::toString(row.tran.command).toStdString();
        }
    }

    ClusterServer& c = startAnother(b());
    const auto hasEverything = [&]()
        {
            const auto videowalls = query<ApiVideowallDataList>(c, QStringLiteral("ec2/getVideowalls"));
            const auto rules = query<ApiBusinessRuleDataList>(c, QStringLiteral("ec2/getBusinessRules"));
            return c.hasCamera(camera.id) && hasLayout(c, wall)
                && std::any_of(videowalls.begin(), videowalls.end(),
                    [&](const ApiVideowallData& stored) { return stored.id == videowall.id; })
                && std::any_of(rules.begin(), rules.end(),
                    [&](const ApiBusinessRuleData& stored) { return stored.id == rule.id; });
        };
    EXPECT_TRUE(waitFor(hasEverything, kReplicationMs)) << logs() << c.log().right(8000).toStdString();
}

// The description a client reports with its login counts for its user as its own
// saveClientInfo would: past the bound no more is stored, and the login is answered all
// the same. An administrator's are not bounded.
TEST_F(AccountAttackTest, aClientsDescriptionCountsForTheUserWhoLoggedIn)
{
    ASSERT_NO_FATAL_FAILURE(startWithBounds());
    constexpr int kDescriptionBytes = 4000;
    std::vector<WmUuid> ids;
    for (int i = 0; i < 8; ++i)
    {
        ids.push_back(WmUuid::createUuid());
        EXPECT_EQ(200, testConnectionAsOp(a(), ids.back(), kDescriptionBytes).status);
    }
    const int stored = storedClients(a(), ids);
    EXPECT_GT(stored, 0);
    EXPECT_LE(sizeOf(m_op) + stored * kDescriptionBytes, kAccountBound);
    EXPECT_LT(stored, int(ids.size()));
    EXPECT_TRUE(a().log().contains("was not stored")) << logs();

    // op's own saveClientInfo of the same size meets the same bound.
    ApiClientInfoData own;
    own.id = WmUuid::createUuid();
    own.systemInfo = QString(kDescriptionBytes, QLatin1Char('s'));
    EXPECT_TRUE(overUserBound(postAsOp(a(), ApiCommand::saveClientInfo, own)));
    EXPECT_EQ(stored, storedClients(a(), ids));

    // The administrator's logins store theirs whatever their size.
    const WmUuid adminClient = WmUuid::createUuid();
    QUrlQuery items;
    items.addQueryItem(QStringLiteral("info_id"), adminClient.toString());
    items.addQueryItem(QStringLiteral("info_systemInfo"), QString(kAccountBound / 2, QLatin1Char('a')));
    for (int i = 0; i < 3; ++i)
    {
        items.removeQueryItem(QStringLiteral("info_id"));
        const WmUuid id = WmUuid::createUuid();
        items.addQueryItem(QStringLiteral("info_id"), id.toString());
        ASSERT_EQ(200, a().request("GET", QStringLiteral("ec2/testConnection?") + items.toString(QUrl::FullyEncoded))
            .status);
        EXPECT_EQ(1, storedClients(a(), {id}));
    }
}

// One table of refused changes, each sent through REST and over a client's connection:
// both roads refuse it, for the same reason, and neither changes anything.
TEST_F(AccountAttackTest, theSameChecksRefuseAChangeOnBothRoads)
{
    ASSERT_NO_FATAL_FAILURE(startWithBounds());
    const QString admin = QStringLiteral("admin");
    ApiSystemNameData padded;
    padded.systemName = QStringLiteral(" ") + kClusterSystemName;
    ApiUserData withoutDigest = newUser(QStringLiteral("no digest"), QStringLiteral("pw"));
    withoutDigest.digest.clear();
    const ApiUserData another = newUser(QStringLiteral("another"), QStringLiteral("pw"));
    ApiCameraData nameless = clusterCamera(QStringLiteral("nameless"));
    nameless.id = WmUuid();
    ApiCameraDataList tooMany;
    for (int i = 0; i <= kItemsBound; ++i)
        tooMany.push_back(clusterCamera(QStringLiteral("one of many %1").arg(i)));
    ApiCameraData huge = clusterCamera(QStringLiteral("huge"));
    huge.url = QString(int(kAccountRecordBound), QLatin1Char('u'));

    const auto userStored = [&](const WmUuid& id) { return !userOn(a(), id).id.isNull(); };
    const auto systemNameKept = [&]()
        {
            const HttpAnswer answer = a().request("GET", QStringLiteral("ec2/testConnection"));
            return QJson::deserialized<WmConnectionInfo>(answer.body).systemName == kClusterSystemName;
        };
    struct Row
    {
        QString name;
        QString user;
        ApiCommand::Value command;
        QByteArray json;                                    // the record, as REST takes it
        std::function<bool(HostilePeer&)> send;             // the change, as a client sends it
        int status;
        ErrorCode error;
        QString reason;                                      // in the REST answer and the log line
        std::function<bool()> unchanged;
    };
    const auto row = [](const char* name, const QString& user, ApiCommand::Value command, const auto& record,
        int status, ErrorCode error, const QString& reason, std::function<bool()> unchanged)
        {
            WmTransaction<std::decay_t<decltype(record)>> tran(command, record);
            return Row{QLatin1String(name), user, command, QJson::serialized(record),
                [tran](HostilePeer& peer) { return peer.send(tran); }, status, error, reason, std::move(unchanged)};
        };
    const std::vector<Row> rows = {
        row("a system name that cannot travel", admin, ApiCommand::changeSystemName, padded, 400, ErrorCode::ioError,
            QStringLiteral("begins or ends with a space"), systemNameKept),
        row("a new user without a digest", admin, ApiCommand::saveUser, withoutDigest, 400, ErrorCode::ioError,
            QStringLiteral("a new user needs its \"digest\""), [&] { return !userStored(withoutDigest.id); }),
        row("another user, saved by op", kOpName, ApiCommand::saveUser, another, 403, ErrorCode::unauthorized,
            QString(), [&] { return !userStored(another.id); }),
        row("a camera under the null id", kOpName, ApiCommand::saveCamera, nameless, 200, ErrorCode::ioError,
            QStringLiteral("is the null id"), [&] { return !a().hasCamera(WmUuid()); }),
        row("more items than op's change may carry", kOpName, ApiCommand::saveCameras, tooMany, 413,
            ErrorCode::tooLarge, QStringLiteral("carries %1 items").arg(tooMany.size()),
            [&] { return std::none_of(tooMany.begin(), tooMany.end(),
                [&](const ApiCameraData& camera) { return a().hasCamera(camera.id); }); }),
        row("a record over its bytes", kOpName, ApiCommand::saveCamera, huge, 413, ErrorCode::tooLarge,
            params::maxRecordBytes, [&] { return !a().hasCamera(huge.id); }),
    };

    std::unique_ptr<HostilePeer> opClient = this->opClient(a());
    ASSERT_TRUE(opClient);
    auto adminClient = std::make_unique<HostilePeer>(
        ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient), admin, kClusterPassword);
    ASSERT_TRUE(adminClient->connect(a().url())) << logs();
    for (const Row& r: rows)
    {
        const QString password = r.user == admin ? kClusterPassword : kOpPassword;
        const HttpAnswer answer = requestAs(a(), r.user, password, "POST",
            QStringLiteral("ec2/") + ApiCommand::toString(r.command), r.json);
        EXPECT_EQ(r.status, answer.status) << r.name.toStdString() << ": " << answer.body.toStdString();
        EXPECT_TRUE(restResultReason(answer, int(r.error)).contains(r.reason))
            << r.name.toStdString() << ": " << answer.body.toStdString();

        HostilePeer& client = r.user == admin ? *adminClient : *opClient;
        ASSERT_TRUE(r.send(client)) << r.name.toStdString();
        const QByteArray clientLine = QStringLiteral("%1 from client peer %2")
            .arg(ApiCommand::toString(r.command), client.self().id.toString()).toUtf8();
        const QByteArray why = (r.status == 403 ? QStringLiteral("user \"op\" may not make that change") : r.reason)
            .toUtf8();
        EXPECT_TRUE(waitFor([&]
            {
                const QList<QByteArray> lines = a().log().split('\n');
                return std::any_of(lines.begin(), lines.end(),
                    [&](const QByteArray& line) { return line.contains(clientLine) && line.contains(why); });
            }, kReplicationMs)) << r.name.toStdString() << "\n" << logs();
        EXPECT_TRUE(r.unchanged()) << r.name.toStdString();
    }
    EXPECT_TRUE(opClient->isConnected());
    EXPECT_TRUE(adminClient->isConnected());
    expectSystemIntact();
}

} // namespace test
