// Renaming a system: an administrator's changeSystemName reaches every connected server,
// each takes the new name at once (its connection answers and own record show it, and a
// server still of the old name is refused), and keeps it over a restart with the same
// configuration; a configuration edited after the change wins. Others may not rename,
// and a name that cannot travel in a handshake is refused.
#include "cluster_server.h"

#include "common/api/api_connection_data.h"
#include "common/encoding/wm_json.h"
#include "common/resource/wm_user_resource.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <memory>

using namespace ec2;

namespace test {
namespace {

const QString kOldName = QStringLiteral("harbour-old");
const QString kNewName = QStringLiteral("harbour \u00e9st");

QByteArray nameChange(const QString& name)
{
    ApiSystemNameData data;
    data.systemName = name;
    return QJson::serialized(data);
}

// The name the server answers in its connection information.
QString answeredName(ClusterServer& server)
{
    const HttpAnswer answer = server.request("GET", QStringLiteral("ec2/testConnection"));
    EXPECT_EQ(200, answer.status) << answer.body.toStdString();
    return QJson::deserialized<WmConnectionInfo>(answer.body).systemName;
}

// The system name in the record of server `id`, as `server` holds it.
QString recordedName(ClusterServer& server, const WmUuid& id)
{
    const auto servers = QJson::deserialized<ApiStreamHubDataList>(
        server.request("GET", QStringLiteral("ec2/getStreamHubs")).body);
    const auto found = std::find_if(servers.begin(), servers.end(),
        [&id](const ApiStreamHubData& record) { return record.id == id; });
    return found == servers.end() ? QString() : found->systemName;
}

class SystemNameTest: public ::testing::Test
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

    QTemporaryDir m_root;
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
};

TEST_F(SystemNameTest, aRenameReachesThePeersAndOutlivesARestart)
{
    ClusterServer& a = add("a");
    ClusterServer& b = add("b");
    ASSERT_TRUE(a.start({}, kOldName)) << a.log().toStdString();
    ASSERT_TRUE(b.start({&a}, kOldName)) << b.log().toStdString();
    const ApiCameraData first = clusterCamera(QStringLiteral("first"));
    ASSERT_TRUE(a.saveCamera(first));
    ASSERT_TRUE(waitFor([&] { return b.hasCamera(first.id); }));

    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/changeSystemName"), nameChange(kNewName)).status);
    EXPECT_EQ(kNewName, answeredName(a));
    EXPECT_TRUE(waitFor([&] { return answeredName(b) == kNewName; })) << b.log().toStdString();
    // Each server writes the new name into its own record, which replicates.
    EXPECT_TRUE(waitFor([&] { return recordedName(b, a.id()) == kNewName && recordedName(a, b.id()) == kNewName; }));

    // The same command line: the administrator's later name stays.
    ASSERT_EQ(0, a.stop());
    ASSERT_TRUE(a.start({}, kOldName)) << a.log().toStdString();
    EXPECT_EQ(kNewName, answeredName(a));
    EXPECT_TRUE(a.log().contains("set by an administrator after the configured")) << a.log().toStdString();

    // A server of the old name is refused; one of the new name joins.
    ClusterServer& stale = add("stale");
    ClusterServer& fresh = add("fresh");
    ASSERT_TRUE(stale.start({&a}, kOldName)) << stale.log().toStdString();
    ASSERT_TRUE(fresh.start({&a}, kNewName)) << fresh.log().toStdString();
    const ApiCameraData second = clusterCamera(QStringLiteral("second"));
    ASSERT_TRUE(a.saveCamera(second));
    EXPECT_TRUE(waitFor([&] { return fresh.hasCamera(second.id); })) << fresh.log().toStdString();
    EXPECT_FALSE(stale.hasCamera(second.id));
    EXPECT_FALSE(stale.hasCamera(first.id));
}

TEST_F(SystemNameTest, aConfigurationEditedAfterTheRenameWins)
{
    ClusterServer& a = add("a");
    ASSERT_TRUE(a.start({}, kOldName));
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/changeSystemName"), nameChange(kNewName)).status);
    ASSERT_EQ(0, a.stop());

    ASSERT_TRUE(a.start({}, QStringLiteral("harbour-edited"))) << a.log().toStdString();
    EXPECT_EQ(QStringLiteral("harbour-edited"), answeredName(a));
    EXPECT_TRUE(a.log().contains("from the configuration, edited after an administrator set")) << a.log().toStdString();
    ASSERT_EQ(0, a.stop());

    // The administrator's name is gone with the edit: going back to the old configuration
    // does not bring it back.
    ASSERT_TRUE(a.start({}, kOldName));
    EXPECT_EQ(kOldName, answeredName(a));
}

TEST_F(SystemNameTest, onlyAnAdministratorRenamesAndOnlyToAUsableName)
{
    ClusterServer& a = add("a");
    ASSERT_TRUE(a.start({}, kOldName));
    ApiUserData viewer;
    viewer.id = WmUuid::createUuid();
    viewer.name = QStringLiteral("viewer");
    WmUserResource viewerResource(viewer);
    viewerResource.setPassword(QStringLiteral("viewer pw"));
    viewerResource.generateHash();
    ASSERT_EQ(200, a.request("POST", QStringLiteral("ec2/saveUser"),
        QJson::serialized(viewerResource.toApiData())).status);

    WmHttpClient http;
    http.setUserName(QStringLiteral("viewer"));
    http.setUserPassword(QStringLiteral("viewer pw"));
    const HttpAnswer refused = httpRequest(http, "POST",
        QUrl(a.url().toString() + QStringLiteral("/ec2/changeSystemName")), "application/json", nameChange(kNewName));
    EXPECT_EQ(403, refused.status);

    const struct { const char* name; QString systemName; const char* reason; } cases[] = {
        {"empty", QString(), "the system name is empty"},
        {"line break", QStringLiteral("two\r\nlines"), "the system name holds a control character"},
        {"too long", QString(256, QLatin1Char('n')), "the system name is longer than 255 characters"},
    };
    for (const auto& item: cases)
    {
        const HttpAnswer answer = a.request("POST", QStringLiteral("ec2/changeSystemName"), nameChange(item.systemName));
        EXPECT_EQ(400, answer.status) << item.name;
        EXPECT_EQ(QLatin1String(item.reason), restResultReason(answer, 2)) << item.name;
    }
    EXPECT_EQ(kOldName, answeredName(a));
    EXPECT_FALSE(QFileInfo::exists(QDir(a.dataDir()).filePath(QStringLiteral("system-name.json"))));
}

} // namespace
} // namespace test
