// A change that one server committed never stops the others from receiving what comes
// after it, over real servers joined by --peer: a stored file larger than a change between
// servers may be is refused by REST with a reason and one that fits reaches the peer, and
// two users that took one login on two servers apart end with the same names everywhere.
#include "cluster_server.h"

#include "common/api/ec2_error_code.h"
#include "common/http/http_digest.h"
#include "common/identity/wm_app_info.h"
#include "common/encoding/wm_json.h"
#include "transport/transaction_transport.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <map>
#include <memory>

using namespace ec2;

namespace test {
namespace {

constexpr int kMiB = 1024 * 1024;

ApiUserData makeUser(const QString& name, const QString& password)
{
    ApiUserData user;
    user.id = WmUuid::createUuid();
    user.name = name;
    user.realm = WmAppInfo::realm();
    user.digest = zr_http::digest::ha1(name.toUtf8(), user.realm.toUtf8(), password.toUtf8());
    const QByteArray salt("5a17");
    user.hash = "md5$" + salt + '$' + QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Md5).toHex();
    return user;
}

class RefusedChangeTest: public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }
    void TearDown() override
    {
        m_b.stop();
        m_a.stop();
    }

    void startPair()
    {
        ASSERT_TRUE(m_a.start({})) << m_a.log().toStdString();
        ASSERT_TRUE(m_b.start({&m_a})) << m_b.log().toStdString();
    }

    HttpAnswer addStoredFile(ClusterServer& server, const QString& path, int bytes)
    {
        ApiStoredFileData file;
        file.path = path;
        file.data = QByteArray(bytes, 'f');
        return server.request("POST", QStringLiteral("ec2/addStoredFile"), QJson::serialized(file));
    }

    static bool logHas(ClusterServer& server, ApiCommand::Value command)
    {
        const ApiTransactionDataList rows = server.transactionLog();
        return std::any_of(rows.begin(), rows.end(),
            [&](const ApiTransactionData& row) { return row.tran.command == command; });
    }

    // Every user's name by id, the built-in administrator included.
    static std::map<WmUuid, QString> userNames(ClusterServer& server)
    {
        std::map<WmUuid, QString> names;
        for (const ApiUserData& user:
             QJson::deserialized<ApiUserDataList>(server.request("GET", QStringLiteral("ec2/getUsers")).body))
        {
            names[user.id] = user.name;
        }
        return names;
    }

    void saveCameraAndExpectItOn(ClusterServer& from, ClusterServer& to, const QString& name)
    {
        const ApiCameraData camera = clusterCamera(name);
        ASSERT_TRUE(from.saveCamera(camera));
        EXPECT_TRUE(waitFor([&]() { return to.hasCamera(camera.id); }))
            << from.log().toStdString() << to.log().toStdString();
    }

    QTemporaryDir m_root;
    ClusterServer m_a{m_root.path(), QStringLiteral("a")};
    ClusterServer m_b{m_root.path(), QStringLiteral("b")};
};

TEST_F(RefusedChangeTest, aStoredFileTooLargeForTheTransportIsRefusedByRestAndLaterChangesFlow)
{
    startPair();
    const HttpAnswer refused = addStoredFile(m_a, QStringLiteral("large.bin"), 9 * kMiB);
    EXPECT_EQ(413, refused.status);
    EXPECT_TRUE(restResultReason(refused, int(ec2::ErrorCode::tooLarge)).contains(QStringLiteral("larger than")))
        << refused.body.toStdString();
    EXPECT_FALSE(logHas(m_a, ApiCommand::addStoredFile)) << "nothing committed";

    // What REST accepts the transport carries: a file just under the bound reaches B.
    const int fits = int(WmTransactionTransport::maxChangeBytes()) - 64 * 1024;
    ASSERT_EQ(200, addStoredFile(m_a, QStringLiteral("fits.bin"), fits).status);
    EXPECT_TRUE(waitFor([&]() { return logHas(m_b, ApiCommand::addStoredFile); })) << m_b.log().toStdString();

    saveCameraAndExpectItOn(m_a, m_b, QStringLiteral("after-the-large-file"));
    // And after a reconnection's sync, which offers the logged file again.
    ASSERT_EQ(0, m_b.stop());
    ASSERT_TRUE(m_b.start({&m_a})) << m_b.log().toStdString();
    saveCameraAndExpectItOn(m_a, m_b, QStringLiteral("after-a-sync"));
}

TEST_F(RefusedChangeTest, aLoginTakenOnTwoServersApartConvergesAndChangesStillFlow)
{
    startPair();
    saveCameraAndExpectItOn(m_a, m_b, QStringLiteral("joined"));
    ASSERT_EQ(0, m_b.stop());

    // A takes the login first, B (alone) later: the later stamp keeps it.
    const ApiUserData onA = makeUser(QStringLiteral("operator"), QStringLiteral("secret-a"));
    ASSERT_EQ(200, m_a.request("POST", QStringLiteral("ec2/saveUser"), QJson::serialized(onA)).status);
    QThread::msleep(20);
    ASSERT_TRUE(m_b.start({}));
    const ApiUserData onB = makeUser(QStringLiteral("Operator"), QStringLiteral("secret-b"));
    ASSERT_EQ(200, m_b.request("POST", QStringLiteral("ec2/saveUser"), QJson::serialized(onB)).status)
        << "B knows no other user of that login yet";
    ASSERT_EQ(0, m_b.stop());

    ASSERT_TRUE(m_b.start({&m_a})) << m_b.log().toStdString();
    const QString givenWay = QStringLiteral("operator~") + onA.id.toSimpleString();
    EXPECT_TRUE(waitFor([&]()
        {
            const auto names = userNames(m_a);
            return names == userNames(m_b) && names.count(onA.id) && names.at(onA.id) == givenWay
                && names.count(onB.id) && names.at(onB.id) == onB.name;
        })) << m_a.log().toStdString() << m_b.log().toStdString();
    EXPECT_TRUE(waitFor([&]() { return m_a.fullInfo() == m_b.fullInfo(); }));

    // The winner logs in with its own password on the server whose user gave way (it may
    // lack the permission to read, but it is known).
    WmHttpClient winner;
    winner.setUserName(onB.name);
    winner.setUserPassword(QStringLiteral("secret-b"));
    EXPECT_NE(401, httpRequest(winner, "GET", QUrl(m_a.url().toString() + QStringLiteral("/ec2/getCameras")), {}, {})
        .status);

    saveCameraAndExpectItOn(m_a, m_b, QStringLiteral("after-the-names-a"));
    saveCameraAndExpectItOn(m_b, m_a, QStringLiteral("after-the-names-b"));
}

} // namespace
} // namespace test
