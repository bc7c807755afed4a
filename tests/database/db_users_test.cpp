/*
 * Runs the user writer and reader of the database manager against a real database: what a save
 * stores, what a later save with blank credentials keeps, what a removal takes away, and how a
 * login name is checked for a clash. Records go in through `save` and come back through `stored`
 * or `read`, and are mostly compared whole, so a field lost on the way fails the test. Row counts
 * leave out id 1, as `withoutBuiltInAdmin` does for lists, because the built-in administrator is
 * there besides the saved users.
 */
#include "database_fixture.h"

#include "common/log/wm_log.h"

#include <QtCore/QFile>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Credentials and email derive from the name: "bob" gets digest "digest-bob" and hash
// "md5$salt$bob". Two users made with one name therefore differ in nothing but their random id,
// while users of different names can't be mistaken for each other.
ApiUserData makeUser(const QString& name)
{
    ApiUserData user;
    user.id = WmUuid::createUuid();
    user.typeId = WmUuid::fromArbitraryData("User-");
    user.name = name;
    user.url = QStringLiteral("local");
    user.isAdmin = false;
    user.permissions = 0x7f;
    user.email = name + QStringLiteral("@example.test");
    user.digest = "digest-" + name.toUtf8();
    user.hash = "md5$salt$" + name.toUtf8();
    user.cryptSha512Hash = "$6$crypt$" + name.toUtf8();
    user.realm = QStringLiteral("trellis");
    return user;
}

class UsersTest: public DatabaseTest
{
protected:
    // Calls the writer directly, with no transaction around the record, so these tests see the
    // rules of `saveUser` alone.
    ErrorCode save(const ApiUserData& user)
    {
        return write([&](WmDbManager& db) { return db.saveUser(user); });
    }

    // The stored user as the reader returns it; a default record when it is not listed.
    ApiUserData stored(const WmUuid& id)
    {
        const ApiUserDataList users = read<ApiUserDataList>(id);
        return users.empty() ? ApiUserData() : users.front();
    }
};

} // namespace

TEST_F(UsersTest, SaveAndReadBack)
{
    const ApiUserData user = makeUser(QStringLiteral("alice"));
    ASSERT_EQ(save(user), ErrorCode::ok);
    EXPECT_EQ(stored(user.id), user);
    EXPECT_EQ(scalar(QStringLiteral("SELECT username FROM auth_user WHERE id != 1")).toString(), QStringLiteral("alice"));
}

TEST_F(UsersTest, KeptCredentials)
{
    struct Case
    {
        const char* name;
        std::function<void(ApiUserData*)> change; // applied to the second save
        // Receives a copy of the second save and puts back just the fields the writer is to keep
        // from the first; an empty body means the second save is stored exactly as sent.
        std::function<void(const ApiUserData& first, ApiUserData* expected)> expect;
    };
    const Case cases[] = {
        {"empty hash keeps the password, updates admin flag and email",
            [](ApiUserData* u) { u->hash.clear(); u->isAdmin = true; u->email = QStringLiteral("new@x"); },
            [](const ApiUserData& first, ApiUserData* e) { e->hash = first.hash; }},
        {"a new hash replaces the password",
            [](ApiUserData* u) { u->hash = "md5$other$1"; },
            [](const ApiUserData&, ApiUserData*) {}},
        {"non-LDAP empty digest keeps digest and crypt form",
            [](ApiUserData* u) { u->digest.clear(); u->cryptSha512Hash = "$6$new"; },
            [](const ApiUserData& first, ApiUserData* e) { e->digest = first.digest; e->cryptSha512Hash = first.cryptSha512Hash; }},
        {"LDAP empty digest is written empty with the record's crypt form",
            [](ApiUserData* u) { u->digest.clear(); u->isLdap = true; u->cryptSha512Hash = "$6$new"; },
            [](const ApiUserData&, ApiUserData*) {}},
        {"a new digest replaces digest and crypt form",
            [](ApiUserData* u) { u->digest = "digest2"; u->cryptSha512Hash = "$6$new"; u->realm = QStringLiteral("r2"); },
            [](const ApiUserData&, ApiUserData*) {}},
    };
    for (const Case& c: cases)
    {
        // Each case gets a new id, so the bobs of earlier cases stay in the database without
        // affecting this one, which is read by id.
        const ApiUserData first = makeUser(QStringLiteral("bob"));
        ASSERT_EQ(save(first), ErrorCode::ok) << c.name;
        ApiUserData second = first;
        c.change(&second);
        ASSERT_EQ(save(second), ErrorCode::ok) << c.name;

        // Copied after the change, so it holds the blanks too. In the non-LDAP case it starts with
        // an empty digest and "$6$new", and `expect` restores "digest-bob" and "$6$crypt$bob": the
        // crypt form follows the digest, so a new one sent without a digest is dropped.
        ApiUserData expected = second;
        c.expect(first, &expected);
        EXPECT_EQ(stored(first.id), expected) << c.name;
    }
}

// A save that answers success leaves a user that can be read (and so changed and removed),
// with no password: only its digest logs it in.
TEST_F(UsersTest, NewUserWithoutHashIsSavedWithoutAPassword)
{
    ApiUserData user = makeUser(QStringLiteral("carol"));
    user.hash.clear();
    ASSERT_EQ(save(user), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("auth_user WHERE id != 1")), 1);
    const ApiUserDataList users = read<ApiUserDataList>(user.id);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, user.name);
    EXPECT_TRUE(users[0].hash.isEmpty());
    EXPECT_EQ(users[0].digest, user.digest);

    // A later hash gives it a password; a later save without one keeps it.
    user.hash = "md5$salt$later";
    ASSERT_EQ(save(user), ErrorCode::ok);
    user.hash.clear();
    user.email = QStringLiteral("carol@x");
    ASSERT_EQ(save(user), ErrorCode::ok);
    EXPECT_EQ(read<ApiUserDataList>(user.id).at(0).hash, QByteArray("md5$salt$later"));
    // The new email shows that the save took effect and did not merely leave the old row, hash
    // included, untouched.
    EXPECT_EQ(read<ApiUserDataList>(user.id).at(0).email, user.email);
}

TEST_F(UsersTest, SaveNeverTouchesAnotherAccountOfTheSameName)
{
    // Names are not unique: a save without a hash must update its own account only.
    ApiUserData first = makeUser(QStringLiteral("dave"));
    ApiUserData second = makeUser(QStringLiteral("dave"));
    ASSERT_EQ(save(first), ErrorCode::ok);
    ASSERT_EQ(save(second), ErrorCode::ok);

    ApiUserData change = second;
    change.hash.clear();
    change.isAdmin = true;
    change.email = QStringLiteral("changed@x");
    ASSERT_EQ(save(change), ErrorCode::ok);

    // Both daves began with equal credentials, so it is the admin flag and the email that would
    // betray a write to the wrong account.
    EXPECT_EQ(stored(first.id), first);
    ApiUserData expected = change;
    expected.hash = second.hash;
    EXPECT_EQ(stored(second.id), expected);

    // A rename with an empty hash still updates its own account.
    ApiUserData renamed = change;
    // The copy still has its empty hash, so the account must be found by its id: neither the old
    // name nor the new one would identify it.
    renamed.name = QStringLiteral("erin");
    renamed.isAdmin = false;
    ASSERT_EQ(save(renamed), ErrorCode::ok);
    EXPECT_FALSE(stored(second.id).isAdmin);
    EXPECT_EQ(stored(second.id).name, QStringLiteral("erin"));
    EXPECT_EQ(stored(first.id), first);
}

TEST_F(UsersTest, ReadFilterAndOrder)
{
    std::vector<ApiUserData> users;
    for (const char* name: {"u1", "u2", "u3"})
    {
        users.push_back(makeUser(QLatin1String(name)));
        ASSERT_EQ(save(users.back()), ErrorCode::ok);
    }
    // Ids are random, so the order of saving says nothing about the order of reading; the reader
    // must return users by ascending id.
    std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(withoutBuiltInAdmin(read<ApiUserDataList>()), users);
    EXPECT_EQ(read<ApiUserDataList>(users[1].id), ApiUserDataList{users[1]});
    EXPECT_TRUE(read<ApiUserDataList>(WmUuid::createUuid()).empty());
}

TEST_F(UsersTest, RemoveUser)
{
    const ApiUserData user = makeUser(QStringLiteral("frank"));
    const ApiUserData other = makeUser(QStringLiteral("grace"));
    ASSERT_EQ(save(user), ErrorCode::ok);
    ASSERT_EQ(save(other), ErrorCode::ok);
    ASSERT_EQ(write([&](WmDbManager& db) { return db.removeUser(user.id); }), ErrorCode::ok);
    EXPECT_EQ(withoutBuiltInAdmin(read<ApiUserDataList>()), ApiUserDataList{other});
    // Two users were saved and one removed, so one row must remain in each of the three tables; a
    // leftover row of frank would make it 2.
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE id != 1")), 1);
    EXPECT_EQ(count(QStringLiteral("auth_user WHERE id != 1")), 1);
    EXPECT_EQ(count(QStringLiteral("vms_userprofile WHERE user_id != 1")), 1);
    // Removing an unknown id succeeds and changes nothing.
    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeUser(WmUuid::createUuid()); }), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE id != 1")), 1);
}

TEST_F(UsersTest, CheckExistingUser)
{
    const ApiUserData user = makeUser(QStringLiteral("heidi"));
    ASSERT_EQ(save(user), ErrorCode::ok);
    // The calls below go straight to the manager instead of through `write`, so the test takes the
    // lock itself and holds it to the end.
    QWriteLocker lock(&manager->lock());
    const qint32 internalId = manager->getResourceInternalId(user.id);
    EXPECT_EQ(manager->checkExistingUser(QStringLiteral("heidi"), internalId), ErrorCode::ok);
    // The second argument is the account that wants the name: its own row is no clash, while any
    // other id, here simply the next number, is refused.
    EXPECT_EQ(manager->checkExistingUser(QStringLiteral("heidi"), internalId + 1), ErrorCode::conflict);
    // Compared as logins compare names: ASCII letters without regard to case.
    EXPECT_EQ(manager->checkExistingUser(QStringLiteral("HEIDI"), internalId + 1), ErrorCode::conflict);
    EXPECT_EQ(manager->checkExistingUser(QStringLiteral("Heidi"), internalId), ErrorCode::ok);
    EXPECT_EQ(manager->checkExistingUser(QStringLiteral("heidi2"), internalId + 1), ErrorCode::ok);
}

TEST_F(UsersTest, CredentialsNeverReachTheLog)
{
    QTemporaryDir logDir;
    const QString logFile = logDir.filePath(QStringLiteral("log.txt"));
    ASSERT_TRUE(WmLog::setOutputFile(logFile));
    // At the most detailed level the successful save is searched for credentials too, not just the
    // failing one.
    for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
        WmLog::setLevel(channel, WmLog::Verbose);

    const ApiUserData user = makeUser(QStringLiteral("ivan"));
    ASSERT_EQ(save(user), ErrorCode::ok);
    // A failing save logs its statement's error: still without the values.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("DROP TABLE vms_userprofile"), manager->db()));
    // A new id with the same name, so its credentials equal the first ivan's, and the crypt form
    // checked below covers both.
    ApiUserData again = makeUser(QStringLiteral("ivan"));
    // An expectation, not an assertion, so that a failure here still lets the log settings below
    // be put back.
    EXPECT_EQ(save(again), ErrorCode::dbError);

    for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
        WmLog::setLevel(channel, WmLog::Warning);
    WmLog::setOutputFile(QString());

    QFile file(logFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // An empty log would pass the search below without proving anything.
    EXPECT_FALSE(text.isEmpty()) << "the failure was logged";
    for (const QByteArray& secret: {user.hash, user.digest, user.cryptSha512Hash, again.hash, again.digest})
        EXPECT_FALSE(text.contains(secret)) << secret.constData();
}
