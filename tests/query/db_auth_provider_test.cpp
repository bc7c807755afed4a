// Who may log in: users by name with their stored digest, server peers by id and auth key.
#include "database/database_fixture.h"

#include "query/db_auth_provider.h"

#include "common/http/http_digest.h"
#include "common/identity/wm_app_info.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

namespace test {
namespace {

using namespace ec2;

// Checks how a login name is turned into credentials by WmDbAuthProvider. The tests save users and
// servers through the fixture's write(), ask findUser() for a name, and compare the id, digest and
// flags it fills in with the record that was saved. user() and server() return the saved record,
// because ids are random and a test can only compare against that copy. The choice between users
// who share a login name runs on lists in memory, without a database. Where the database has to be
// closed or locked, the rows are saved first.
class DbAuthProviderTest: public DatabaseTest
{
protected:
    ApiUserData user(const QString& name, bool isAdmin, bool isEnabled, bool withDigest = true)
    {
        ApiUserData data;
        data.id = WmUuid::createUuid();
        data.name = name;
        data.isAdmin = isAdmin;
        data.isEnabled = isEnabled;
        data.hash = "md5$salt$0123";
        // The digest covers the lower-cased name, so "Boss" is stored with the HA1 of "boss", the
        // realm and "secret". Without a digest the user is marked as LDAP and has only its hash.
        if (withDigest)
            data.digest = zr_http::digest::ha1(name.toLower().toUtf8(), WmAppInfo::realm().toUtf8(), "secret");
        else
            data.isLdap = true;
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning data cannot do.
        EXPECT_EQ(ErrorCode::ok, write([&](WmDbManager& db) { return db.saveUser(data); }));
        return data;
    }

    // Every server gets the same name, so tests tell them apart by id. An empty authKey saves a
    // record without a key.
    ApiStreamHubData server(const QString& authKey)
    {
        ApiStreamHubData data;
        data.id = WmUuid::createUuid();
        data.name = QStringLiteral("peer");
        data.authKey = authKey;
        EXPECT_EQ(ErrorCode::ok, write([&](WmDbManager& db) { return db.saveStreamHub(data); }));
        return data;
    }

    WmDbAuthProvider provider;
};

TEST_F(DbAuthProviderTest, findsUsersByNameIgnoringCase)
{
    const ApiUserData admin = user(QStringLiteral("Boss"), /*isAdmin*/ true, /*isEnabled*/ true);
    const ApiUserData disabled = user(QStringLiteral("former"), false, false);

    WmAuthUserInfo info;
    ASSERT_TRUE(provider.findUser(QStringLiteral("boss"), &info));
    EXPECT_EQ(admin.id, info.userId);
    // The name comes back as stored, not as typed at the login.
    EXPECT_EQ(QStringLiteral("Boss"), info.userName);
    EXPECT_EQ(admin.digest, info.digest);
    EXPECT_TRUE(info.isAdmin);
    EXPECT_TRUE(info.isEnabled);

    // The same info is filled again, so flags left over from the administrator would show up in
    // the checks below.
    ASSERT_TRUE(provider.findUser(QStringLiteral("former"), &info));
    EXPECT_EQ(disabled.id, info.userId);
    EXPECT_FALSE(info.isAdmin);
    // A disabled user is still found: the lookup reports the state in isEnabled and does not
    // itself refuse.
    EXPECT_FALSE(info.isEnabled);

    EXPECT_FALSE(provider.findUser(QStringLiteral("nobody"), &info));
    EXPECT_FALSE(provider.findUser(QString(), &info));
    // The whole text, quotes included, is just a name that nobody has. Pasted unescaped into a
    // query, it would be a condition true for every row.
    EXPECT_FALSE(provider.findUser(QStringLiteral("boss' OR '1'='1"), &info));
}

// The lookup walks the users and reaches their base rows by key: resources of other
// kinds with a user's name, or with a name no user has, never stand in for a user.
TEST_F(DbAuthProviderTest, otherResourcesOfTheSameNameAreNoUsers)
{
    // The cameras are saved before the user, so their base rows already exist when it arrives.
    // "boss" matches the user when case is ignored; "gate" matches no user at all.
    for (const char* name: {"boss", "gate"})
    {
        ApiCameraData camera;
        camera.id = WmUuid::createUuid();
        camera.name = QLatin1String(name);
        camera.physicalId = camera.name;
        ASSERT_EQ(ErrorCode::ok, write([&](WmDbManager& db) { return db.saveCamera(camera); }));
    }
    const ApiUserData admin = user(QStringLiteral("Boss"), /*isAdmin*/ true, /*isEnabled*/ true);

    WmAuthUserInfo info;
    ASSERT_TRUE(provider.findUser(QStringLiteral("BOSS"), &info));
    EXPECT_EQ(admin.id, info.userId);
    EXPECT_EQ(admin.digest, info.digest);
    EXPECT_FALSE(provider.findUser(QStringLiteral("gate"), &info));
}

// Names are unique ignoring case now, but an older database may hold two users whose
// names match a login: the choice never depends on the order of their ids.
TEST(DbAuthProviderChoice, aSharedLoginNameNeverFallsToTheOrderOfIds)
{
    const WmUuid builtIn = WmUuid::fromArbitraryData("built-in administrator");
    // Unless an id is given it is random, so the order of ids differs from run to run.
    const auto user = [](const char* name, const WmUuid& id = WmUuid::createUuid())
        {
            ApiUserData data;
            data.id = id;
            data.name = QLatin1String(name);
            return data;
        };
    struct Case
    {
        const char* login;
        ApiUserDataList users;
        int chosen; // index into users, -1 for nobody
    };
    // Among these matches the built-in administrator wins, even when "ADMIN" is typed. Otherwise
    // the exact spelling decides: "sam" picks the second of Sam and sam. "SAM" fits both only by
    // ignoring case, and "kim" fits two users exactly, so both choose nobody. A single match
    // ignoring case is enough: "kim" finds KIM.
    const Case cases[] = {
        {"admin", {user("admin"), user("admin", builtIn)}, 1},
        {"admin", {user("admin", builtIn), user("admin")}, 0},
        {"ADMIN", {user("Admin"), user("admin", builtIn)}, 1},
        {"sam", {user("Sam"), user("sam")}, 1},
        {"Sam", {user("Sam"), user("sam")}, 0},
        {"SAM", {user("Sam"), user("sam")}, -1},
        {"kim", {user("kim"), user("kim")}, -1},
        {"kim", {user("KIM")}, 0},
    };
    for (const Case& c: cases)
    {
        for (const bool reversed: {false, true})
        {
            ApiUserDataList users = c.users;
            int chosen = c.chosen;
            if (reversed)
            {
                std::reverse(users.begin(), users.end());
                // The expected user moves with the reversal: of two users, index 1 becomes 2 - 1 -
                // 1 = 0. Nobody stays -1.
                chosen = chosen < 0 ? -1 : int(users.size()) - 1 - chosen;
            }
            // Compared by address, since two users in a list can have the same name. The pointer
            // must lead into this very copy of the list, the one passed to chooseUser().
            const ApiUserData* expected = chosen < 0 ? nullptr : &users[size_t(chosen)];
            EXPECT_EQ(expected, WmDbAuthProvider::chooseUser(users, QLatin1String(c.login), builtIn))
                << c.login << (reversed ? " reversed" : "");
        }
    }
}

TEST_F(DbAuthProviderTest, userWithoutStoredDigestCannotLogIn)
{
    // The user is enabled and has a hash, so the missing digest is what makes the lookup fail.
    user(QStringLiteral("directory"), false, true, /*withDigest*/ false);
    WmAuthUserInfo info;
    EXPECT_FALSE(provider.findUser(QStringLiteral("directory"), &info));
}

TEST_F(DbAuthProviderTest, serverPeerLogsInWithItsIdAndAuthKey)
{
    const ApiStreamHubData peer = server(QStringLiteral("peer-key"));
    const ApiStreamHubData keyless = server(QString());

    // Either text form of the id is a valid login name.
    for (const QString& name: {peer.id.toString(), peer.id.toSimpleString()})
    {
        WmAuthUserInfo info;
        ASSERT_TRUE(provider.findUser(name, &info)) << name.toStdString();
        EXPECT_EQ(peer.id, info.userId);
        // The digest is made from the id text exactly as the peer sent it, so the two forms give
        // different digests for one key.
        EXPECT_EQ(zr_http::digest::ha1(name.toUtf8(), WmAppInfo::realm().toUtf8(), "peer-key"), info.digest);
        EXPECT_TRUE(info.isAdmin);
        EXPECT_TRUE(info.isEnabled);
        EXPECT_EQ(WmPrincipalKind::server, info.principalKind);
    }
    WmAuthUserInfo info;
    // The record exists, but an empty key gives nothing to log in with; the next lookup has no
    // record at all.
    EXPECT_FALSE(provider.findUser(keyless.id.toString(), &info));
    EXPECT_FALSE(provider.findUser(WmUuid::createUuid().toString(), &info));
}

// Only the server records make a server: a user whose name is the text of an id (its own)
// logs in as the user it is.
TEST_F(DbAuthProviderTest, aUserNamedAsAnIdIsStillAUser)
{
    ApiUserData impostor;
    impostor.id = WmUuid::createUuid();
    impostor.name = impostor.id.toString();
    impostor.hash = "md5$salt$0123";
    impostor.digest = zr_http::digest::ha1(impostor.name.toUtf8(), WmAppInfo::realm().toUtf8(), "secret");
    ASSERT_EQ(ErrorCode::ok, write([&](WmDbManager& db) { return db.saveUser(impostor); }));

    WmAuthUserInfo info;
    ASSERT_TRUE(provider.findUser(impostor.name, &info));
    EXPECT_EQ(impostor.id, info.userId);
    // A server peer is reported as an administrator, so a true value here would mean the name had
    // been taken for a server's id.
    EXPECT_FALSE(info.isAdmin);
    EXPECT_EQ(WmPrincipalKind::user, info.principalKind);
}

TEST_F(DbAuthProviderTest, knowsNobodyWithoutDatabase)
{
    user(QStringLiteral("alice"), false, true);
    // Alice is saved before the close, so only the closed database can explain that she is not
    // found.
    close();
    WmAuthUserInfo info;
    EXPECT_FALSE(provider.findUser(QStringLiteral("alice"), &info));
}

TEST_F(DbAuthProviderTest, transportCredentialsAreTheServersKeyAndTheAdministratorsDigest)
{
    const ApiStreamHubData self = server(QStringLiteral("own key"));
    const WmTransportCredentials credentials =
        WmDbAuthProvider::transportCredentials(ApiPeerData(self.id, WmUuid::createUuid(), Wm::PeerType::server));
    EXPECT_TRUE(credentials.hasDatabase);
    EXPECT_EQ(self.id, credentials.serverId);
    EXPECT_EQ(QStringLiteral("own key"), credentials.serverAuthKey);
    ApiUserDataList admins;
    // The test saves no administrator: it counts on the fixture's database already holding one
    // named "admin".
    ASSERT_EQ(ErrorCode::ok, WmDbManager::instance()->readUsersByName(QStringLiteral("admin"), admins));
    ASSERT_FALSE(admins.empty());
    EXPECT_EQ(QStringLiteral("admin"), credentials.adminUserName);
    EXPECT_EQ(admins.front().digest, credentials.adminDigest);

    // A server without its record yet has no key: its transports go straight to the administrator.
    const WmTransportCredentials newcomer =
        WmDbAuthProvider::transportCredentials(ApiPeerData(WmUuid::createUuid(), WmUuid(), Wm::PeerType::server));
    EXPECT_TRUE(newcomer.serverAuthKey.isEmpty());
    // The administrator's part does not depend on the server having a record.
    EXPECT_EQ(QStringLiteral("admin"), newcomer.adminUserName);
}

TEST_F(DbAuthProviderTest, aCommittedChangeTakesEffectAtTheNextLogin)
{
    const ApiUserData alice = user(QStringLiteral("alice"), false, true);
    const ApiStreamHubData peer = server(QStringLiteral("old key"));
    const auto passwordDigest =
        [](const QString& password)
        {
            return zr_http::digest::ha1("alice", WmAppInfo::realm().toUtf8(), password.toUtf8());
        };
    // One committed change, and what a login must see right after it.
    struct Case
    {
        const char* name;
        std::function<ErrorCode(WmDbManager&)> change;
        QString login;
        bool found;
        std::function<void(const WmAuthUserInfo&)> check;
    };
    // The cases run in order on the same rows. Each user change starts from the original alice, so
    // "disabled" also puts her first digest back. The removal comes last because it leaves no user
    // to look up.
    const Case cases[] = {
        {"password changed",
            [&](WmDbManager& db) { ApiUserData changed = alice; changed.digest = passwordDigest("new"); return db.saveUser(changed); },
            QStringLiteral("alice"), true,
            [&](const WmAuthUserInfo& info) { EXPECT_EQ(passwordDigest("new"), info.digest); }},
        {"disabled",
            [&](WmDbManager& db) { ApiUserData changed = alice; changed.isEnabled = false; return db.saveUser(changed); },
            QStringLiteral("alice"), true,
            [&](const WmAuthUserInfo& info) { EXPECT_FALSE(info.isEnabled); }},
        {"server key changed",
            [&](WmDbManager& db) { ApiStreamHubData changed = peer; changed.authKey = QStringLiteral("new key"); return db.saveStreamHub(changed); },
            peer.id.toString(), true,
            [&](const WmAuthUserInfo& info) {
                EXPECT_EQ(zr_http::digest::ha1(peer.id.toString().toUtf8(), WmAppInfo::realm().toUtf8(), "new key"),
                    info.digest); }},
        {"removed",
            [&](WmDbManager& db) { return db.removeUser(alice.id); },
            QStringLiteral("alice"), false, nullptr},
    };
    for (const Case& c: cases)
    {
        WmAuthUserInfo before;
        // Only the lookup matters here, not its result: an answer kept from before the change
        // would come back in the second lookup.
        provider.findUser(c.login, &before); // remembered from here on
        ASSERT_EQ(ErrorCode::ok, write(c.change)) << c.name;
        WmAuthUserInfo after;
        ASSERT_EQ(c.found, provider.findUser(c.login, &after)) << c.name;
        // The removed user has no check: an empty std::function tests false, and calling it would
        // throw.
        if (c.check)
            c.check(after);
    }
}

// A login is renamed only with its credentials (saveUser): the generic save of the base row
// is refused, and the user keeps logging in under its name.
TEST_F(DbAuthProviderTest, aRenameThroughTheBaseRowIsRefusedAndTheLoginStays)
{
    const ApiUserData bob = user(QStringLiteral("bob"), false, true);
    WmAuthUserInfo info;
    ASSERT_TRUE(provider.findUser(QStringLiteral("bob"), &info));
    WmTransaction<ApiResourceData> rename(ApiCommand::saveResource);
    // Only the part of the user that belongs to the base row is taken over; the digest does not
    // travel with this transaction.
    rename.params = bob;
    rename.params.name = QStringLiteral("robert");
    rename.isLocal = true; // no log row: the rename alone
    EXPECT_NE(ErrorCode::ok, WmDbManager::instance()->executeTransaction(rename, QByteArray()));
    // Both names are asked, so a rename that reported an error but still took effect would be
    // noticed.
    EXPECT_TRUE(provider.findUser(QStringLiteral("bob"), &info));
    EXPECT_FALSE(provider.findUser(QStringLiteral("robert"), &info));
}

TEST_F(DbAuthProviderTest, aLoginDoesNotWaitForAnOpenWrite)
{
    user(QStringLiteral("carol"), false, true);
    // Taken after carol is saved and held to the end of the test, so the login below runs entirely
    // while the write is open.
    WmDbHelper::WmDbTransactionLocker writing(manager->getTransaction()); // holds the database lock
    ASSERT_TRUE(writing.isActive());
    // The launch policy forces a real second thread. A deferred call would not start by itself,
    // and wait_for() would report it as deferred instead of ready.
    auto login = std::async(std::launch::async,
        [this]()
        {
            WmAuthUserInfo info;
            return provider.findUser(QStringLiteral("carol"), &info);
        });
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(login.get());
}

} // namespace
} // namespace test
