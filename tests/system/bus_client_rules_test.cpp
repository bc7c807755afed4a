// What a client peer may do on its transaction connection to a real server: it gets its
// initial data (without other users' credentials unless it is an administrator), it is
// never given the log through a sync request, and it changes nothing through the bus that
// its user could not change through REST.
#include "system_fixture.h"
#include "support/test_support.h"
#include "transaction/transport_test_host.h"

#include "common/api/api_full_info_data.h"
#include "common/wm_common_module.h"
#include "transaction/transaction_message_bus.h"
#include "transaction/ubjson_transaction_serializer.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <functional>

using namespace ec2;

namespace test {
namespace {

class BusClientRulesTest: public SystemTest
{
protected:
    void TearDown() override
    {
        m_client.reset();
        WmTransactionTransport::setCredentialsSource({});
        SystemTest::TearDown();
    }

    // A desktop client peer logged in as `user`, connected to the server's "ec2/events".
    void connectClient(const QString& user, const QString& password)
    {
        WmTransactionTransport::setCredentialsSource([user, password](const ApiPeerData&)
            {
                WmTransportCredentials credentials;
                credentials.userName = user;
                credentials.password = password;
                return credentials;
            });
        m_client = std::make_unique<TestTransportHost>(
            ApiPeerData(WmUuid::createUuid(), WmUuid::createUuid(), Wm::PeerType::desktopClient));
        m_client->connectTo(url(QStringLiteral("ec2/events")));
        ASSERT_TRUE(waitFor([&]() { return m_client->establishedCount() == 1; }));
        ASSERT_TRUE(waitFor([&]() { return fullInfo(nullptr); }));
        m_serverId = m_client->received().front().fromPeer;
    }

    // The getFullInfo the server sent first, decoded.
    bool fullInfo(ApiFullInfoData* result)
    {
        for (const ReceivedTransaction& received: m_client->received())
        {
            bool ok = false;
            const auto tran = WmUbjson::deserialized(received.data, WmTransaction<ApiFullInfoData>(), &ok);
            if (ok && tran.command == ApiCommand::getFullInfo)
            {
                if (result)
                    *result = tran.params;
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<TestTransportHost> m_client;
    WmUuid m_serverId;
};

TEST_F(BusClientRulesTest, aClientGetsItsInitialDataWithoutOthersCredentials)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    connectClient(QStringLiteral("operator"), QStringLiteral("operator secret"));
    ApiFullInfoData info;
    ASSERT_TRUE(fullInfo(&info));
    ASSERT_FALSE(info.users.empty());
    for (const ApiUserData& user: info.users)
    {
        EXPECT_TRUE(user.digest.isEmpty()) << user.name.toStdString();
        EXPECT_TRUE(user.hash.isEmpty()) << user.name.toStdString();
    }
    for (const ApiStreamHubData& server: info.servers)
        EXPECT_TRUE(server.authKey.isEmpty());
}

// After the full information and the modules come the system times the server knows of.
TEST_F(BusClientRulesTest, aClientsInitialDataEndWithTheKnownSystemTimes)
{
    connectClient(QStringLiteral("admin"), kAdminPassword);
    const auto commandOf = [](const ReceivedTransaction& received)
        {
            bool ok = false;
            const WmAbstractTransaction envelope = WmUbjson::deserialized(received.data, WmAbstractTransaction(), &ok);
            return ok ? envelope.command : ApiCommand::NotDefined;
        };
    ASSERT_TRUE(waitFor([&]()
        {
            const std::vector<ReceivedTransaction> received = m_client->received();
            return !received.empty() && commandOf(received.back()) == ApiCommand::getKnownPeersSystemTime;
        }));
    std::vector<ApiCommand::Value> commands;
    for (const ReceivedTransaction& received: m_client->received())
    {
        const ApiCommand::Value command = commandOf(received);
        if (command == ApiCommand::getFullInfo || command == ApiCommand::moduleInfoList
            || command == ApiCommand::getKnownPeersSystemTime)
        {
            commands.push_back(command);
        }
    }
    EXPECT_EQ((std::vector<ApiCommand::Value>{ApiCommand::getFullInfo, ApiCommand::moduleInfoList,
        ApiCommand::getKnownPeersSystemTime}), commands);
}

TEST_F(BusClientRulesTest, aSyncRequestFromAClientClosesItsConnection)
{
    connectClient(QStringLiteral("admin"), kAdminPassword);
    WmTransaction<ApiSyncRequestData> request(ApiCommand::tranSyncRequest);
    ASSERT_TRUE(m_client->sendTo(m_serverId, request));
    EXPECT_TRUE(waitFor([&]() { return m_client->establishedCount() == 0; }));
    EXPECT_TRUE(server().standardError().contains("Sync request from a peer that is not a server"))
        << server().standardError().toStdString();
}

TEST_F(BusClientRulesTest, aClientThatIsNoAdministratorCannotChangeAnotherUserThroughTheBus)
{
    const ApiUserData other = addUser(QStringLiteral("other"), QStringLiteral("other secret"));
    addUser(QStringLiteral("operator"), QStringLiteral("operator secret"));
    connectClient(QStringLiteral("operator"), QStringLiteral("operator secret"));

    ApiUserData changed = other;
    changed.isAdmin = true;
    changed.name = QStringLiteral("taken-over");
    WmTransaction<ApiUserData> tran(ApiCommand::saveUser, changed);
    tran.peerID = WmUuid::createUuid();
    tran.persistentInfo.dbID = WmUuid::createUuid();
    tran.persistentInfo.sequence = 1;
    tran.persistentInfo.timestamp = QDateTime::currentMSecsSinceEpoch() + 100000;
    ASSERT_TRUE(m_client->sendTo(m_serverId, tran));

    EXPECT_TRUE(waitFor([&]() { return server().standardError().contains("its user may not make that change"); }))
        << server().standardError().toStdString();
    const auto users = query<ApiUserDataList>(QStringLiteral("ec2/getUsers"));
    for (const ApiUserData& user: users)
    {
        EXPECT_NE(QStringLiteral("taken-over"), user.name);
        if (user.id == other.id)
        {
            EXPECT_FALSE(user.isAdmin);
        }
    }
    // The connection stays.
    EXPECT_EQ(1, m_client->establishedCount());
}

} // namespace
} // namespace test
