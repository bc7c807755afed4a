// Every server saves its own record at start (id, name, URL, auth key, system name,
// version): it lists itself, keeps its key over restarts on new ports, and once the
// records have replicated, servers log in to one another with their ids and keys, so they
// still meet after the administrator's password changed on one of them while apart.
#include "cluster_server.h"

#include "common/encoding/wm_json.h"
#include "common/resource/wm_user_resource.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <memory>
#include <optional>

using namespace ec2;

namespace test {
namespace {

const QString kNewAdminPassword = QStringLiteral("changed-while-apart-4K");

HttpAnswer getAs(ClusterServer& server, const QString& user, const QString& password, const QString& path)
{
    WmHttpClient http;
    http.setUserName(user);
    http.setUserPassword(password);
    return httpRequest(http, "GET", QUrl(server.url().toString() + QLatin1Char('/') + path), {}, {});
}

ApiStreamHubDataList serversOf(const HttpAnswer& answer)
{
    EXPECT_EQ(200, answer.status) << answer.body.toStdString();
    return QJson::deserialized<ApiStreamHubDataList>(answer.body);
}

// The record of `id` that `server` holds, read by its administrator.
std::optional<ApiStreamHubData> recordAt(ClusterServer& server, const WmUuid& id)
{
    const ApiStreamHubDataList servers = serversOf(server.request("GET", QStringLiteral("ec2/getStreamHubs")));
    const auto found = std::find_if(servers.begin(), servers.end(),
        [&id](const ApiStreamHubData& record) { return record.id == id; });
    if (found == servers.end())
        return std::nullopt;
    return *found;
}

class ServerRecordTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }

    void TearDown() override
    {
        for (auto& server: m_servers)
            server->stop();
    }

    ClusterServer& add(const char* name)
    {
        m_servers.push_back(std::make_unique<ClusterServer>(m_root.path(), QLatin1String(name)));
        return *m_servers.back();
    }

    // A config file of the given text, in the root.
    QString config(const QString& name, const QByteArray& text)
    {
        const QString path = QDir(m_root.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }

    QTemporaryDir m_root;
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
};

TEST_F(ServerRecordTest, aFreshServerListsItselfWithItsUrlAndAKeyForTheAdministratorOnly)
{
    ClusterServer& a = add("a");
    ASSERT_TRUE(a.start({})) << a.log().toStdString();

    const ApiStreamHubDataList servers = serversOf(a.request("GET", QStringLiteral("ec2/getStreamHubs")));
    ASSERT_EQ(1u, servers.size());
    const ApiStreamHubData& own = servers.front();
    EXPECT_EQ(a.id(), own.id);
    EXPECT_EQ(a.url().toString(), own.apiUrl);
    EXPECT_EQ(kClusterSystemName, own.systemName);
    EXPECT_FALSE(own.name.isEmpty());
    EXPECT_FALSE(own.version.isEmpty());
    EXPECT_GE(own.authKey.size(), 32); // at least 128 bits as hex digits

    // A user who is not an administrator reads the record without its key.
    ApiUserData viewer;
    viewer.id = WmUuid::createUuid();
    viewer.name = QStringLiteral("viewer");
    WmUserResource viewerResource(viewer);
    viewerResource.setPassword(QStringLiteral("viewer pw"));
    viewerResource.generateHash();
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/saveUser"),
        QJson::serialized(viewerResource.toApiData())).status);
    const ApiStreamHubDataList seen = serversOf(getAs(a, QStringLiteral("viewer"), QStringLiteral("viewer pw"),
        QStringLiteral("ec2/getStreamHubs")));
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(own.id, seen.front().id);
    EXPECT_EQ(own.apiUrl, seen.front().apiUrl);
    EXPECT_TRUE(seen.front().authKey.isEmpty());

    EXPECT_FALSE(a.log().contains(own.authKey.toUtf8()));
}

TEST_F(ServerRecordTest, aRestartOnAnotherPortUpdatesTheUrlAndKeepsTheKey)
{
    ClusterServer& a = add("a");
    ASSERT_TRUE(a.start({}));
    const std::optional<ApiStreamHubData> first = recordAt(a, a.id());
    ASSERT_TRUE(first);
    const int firstPort = a.url().port();
    ASSERT_EQ(0, a.stop());

    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    ASSERT_NE(firstPort, a.url().port());
    const ApiStreamHubDataList servers = serversOf(a.request("GET", QStringLiteral("ec2/getStreamHubs")));
    ASSERT_EQ(1u, servers.size());
    EXPECT_EQ(a.url().toString(), servers.front().apiUrl);
    EXPECT_EQ(first->authKey, servers.front().authKey);
    // Named after the host and the port it serves on now.
    EXPECT_NE(first->name, servers.front().name);
    EXPECT_TRUE(servers.front().name.endsWith(QStringLiteral(":%1").arg(a.url().port())))
        << servers.front().name.toStdString();
}

// Neither a read-only database nor the start that takes over a restore image is written;
// the next ordinary start saves the record.
TEST_F(ServerRecordTest, aReadOnlyDatabaseAndARestoreImageAreLeftAsTheyAre)
{
    ClusterServer& a = add("a");
    a.setExtraArguments({QStringLiteral("--config"),
        config(QStringLiteral("read-only.ini"), "[library]\necDbReadOnly=true\n")});
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    EXPECT_FALSE(recordAt(a, a.id()));
    EXPECT_FALSE(a.log().contains("cannot save the own server record")) << a.log().toStdString();
    ASSERT_EQ(0, a.stop());

    a.setExtraArguments({});
    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    const std::optional<ApiStreamHubData> saved = recordAt(a, a.id());
    ASSERT_TRUE(saved);
    const HttpAnswer dump = a.request("GET", QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/restoreDatabase"), dump.body).status);
    // The server restarts itself to take the image.
    ASSERT_TRUE(a.waitForRestart(1)) << a.log().toStdString();
    EXPECT_TRUE(a.log().contains("a restore image was taken over")) << a.log().toStdString();
    const std::optional<ApiStreamHubData> restored = recordAt(a, a.id());
    ASSERT_TRUE(restored);
    EXPECT_EQ(saved->apiUrl, restored->apiUrl);
    EXPECT_EQ(saved->authKey, restored->authKey);
    ASSERT_EQ(0, a.stop());

    ASSERT_TRUE(a.start({})) << a.log().toStdString();
    const std::optional<ApiStreamHubData> updated = recordAt(a, a.id());
    ASSERT_TRUE(updated);
    EXPECT_EQ(a.url().toString(), updated->apiUrl);
    EXPECT_EQ(saved->authKey, updated->authKey);
}

TEST_F(ServerRecordTest, peersLogInWithTheirKeysOnceTheRecordsHaveReplicated)
{
    ClusterServer& a = add("a");
    ClusterServer& b = add("b");
    // The transports' verbose lines too must not reveal a key.
    const QStringList verbose{QStringLiteral("--config"),
        config(QStringLiteral("verbose.ini"), "logLevel=0:7,3:7\n")};
    a.setExtraArguments(verbose);
    b.setExtraArguments(verbose);
    ASSERT_TRUE(a.start({}));
    ASSERT_TRUE(b.start({&a}));

    // The first contact (by the administrator's credentials) replicates both records.
    ASSERT_TRUE(waitFor([&]() { return recordAt(a, b.id()) && recordAt(b, a.id()); }))
        << a.log().toStdString() << b.log().toStdString();
    const QString aKey = recordAt(a, a.id())->authKey;
    const QString bKey = recordAt(b, b.id())->authKey;
    EXPECT_EQ(bKey, recordAt(a, b.id())->authKey);
    EXPECT_EQ(aKey, recordAt(b, a.id())->authKey);
    EXPECT_NE(aKey, bKey);

    // What B's transport sends: its id's text as the user and its key as the password.
    const QString bUser = b.id().toString().toLower();
    const struct
    {
        const char* what;
        QString user;
        QString password;
        int status;
    } logins[] = {
        {"B's id and key", bUser, bKey, 200},
        {"B's id, a wrong key", bUser, bKey + QLatin1Char('x'), 401},
        {"A's id with B's key", a.id().toString().toLower(), bKey, 401},
        {"an unknown id with B's key", WmUuid::createUuid().toString().toLower(), bKey, 401},
    };
    for (const auto& login: logins)
        EXPECT_EQ(login.status, getAs(a, login.user, login.password, QStringLiteral("ec2/getCameras")).status) << login.what;

    // Apart, B's administrator gets another password: B's fallback credentials are no
    // longer A's, so only B's key lets it in when they meet again.
    ASSERT_EQ(0, b.stop());
    ASSERT_EQ(0, a.stop());
    ASSERT_TRUE(b.start({}));
    const std::optional<ApiUserData> admin = [&]() -> std::optional<ApiUserData>
        {
            for (const ApiUserData& user: QJson::deserialized<ApiUserDataList>(
                     b.request("GET", QStringLiteral("ec2/getUsers")).body))
            {
                if (user.isAdmin && user.name == QLatin1String("admin"))
                    return user;
            }
            return std::nullopt;
        }();
    ASSERT_TRUE(admin);
    WmUserResource changed(*admin);
    changed.setPassword(kNewAdminPassword);
    changed.generateHash();
    ASSERT_EQ(200, b.request("POST", QStringLiteral("ec2/saveUser"), QJson::serialized(changed.toApiData())).status);
    b.setAdminPassword(kNewAdminPassword);
    ASSERT_EQ(0, b.stop());

    ASSERT_TRUE(a.start({}));
    const ApiCameraData fromA = clusterCamera(QStringLiteral("from-a"));
    ASSERT_TRUE(a.saveCamera(fromA));
    ASSERT_TRUE(b.start({&a}));
    const ApiCameraData fromB = clusterCamera(QStringLiteral("from-b"));
    ASSERT_TRUE(b.saveCamera(fromB));
    // The newer administrator password reaches A with the rest.
    a.setAdminPassword(kNewAdminPassword);
    EXPECT_TRUE(waitFor([&]() { return b.hasCamera(fromA.id) && a.hasCamera(fromB.id); }))
        << a.log().toStdString() << b.log().toStdString();
    // Each knows where the other serves now.
    EXPECT_TRUE(waitFor([&]()
        {
            const std::optional<ApiStreamHubData> aAtB = recordAt(b, a.id());
            return aAtB && aAtB->apiUrl == a.url().toString();
        }));

    for (ClusterServer* server: {&a, &b})
    {
        for (const QString& key: {aKey, bKey})
            EXPECT_FALSE(server->log().contains(key.toUtf8()));
    }
}

// The rule for a removed server: one that runs again is listed again as soon as it links.
// The removal reaches it from its peer and it saves its record again, which then reaches
// the peer; a removal while it is linked ends the same way. (It comes back on its old port,
// so its start finds its stored record up to date and saves nothing of itself.)
TEST_F(ServerRecordTest, aRemovedServerIsListedAgainAsSoonAsItLinks)
{
    ClusterServer& a = add("a");
    ClusterServer& b = add("b");
    ASSERT_TRUE(a.start({}));
    ASSERT_TRUE(b.start({&a}));
    ASSERT_TRUE(waitFor([&]() { return recordAt(a, b.id()) && recordAt(b, a.id()); }))
        << a.log().toStdString() << b.log().toStdString();
    static const QByteArray savedAgain = "this server's record was removed while it runs: it is saved again";
    const auto listedAgain = [&](int times)
        {
            const std::optional<ApiStreamHubData> atA = recordAt(a, b.id());
            return b.log().count(savedAgain) == times && atA && atA->apiUrl == b.url().toString()
                && !atA->authKey.isEmpty() && recordAt(b, b.id());
        };

    const QByteArray removal = QJson::serialized(ApiIdData(b.id()));
    // Removed while it is away.
    const quint16 port = quint16(b.url().port());
    ASSERT_EQ(0, b.stop());
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/removeStreamHub"), removal).status);
    ASSERT_FALSE(recordAt(a, b.id()));
    b.setListenPort(port);
    ASSERT_TRUE(b.start({&a})) << b.log().toStdString();
    EXPECT_TRUE(waitFor([&]() { return listedAgain(1); }, 60000)) << a.log().toStdString() << b.log().toStdString();

    // Removed while it is linked.
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/removeStreamHub"), removal).status);
    EXPECT_TRUE(waitFor([&]() { return listedAgain(2); }, 60000)) << a.log().toStdString() << b.log().toStdString();
}

} // namespace
} // namespace test
