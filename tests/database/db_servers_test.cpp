/*
 * Checks how servers, their storages and their user attributes are stored, joined on reading and
 * removed. The builders fill records with fixed values under new random ids, the fixture class
 * writes them through the database manager, and the tests read lists back and compare whole
 * records. Reading servers in the extended form joins attributes, storages, parameters and status
 * to each server. The records are tied by id alone: a storage or an attributes row names its
 * server, which need not be stored itself. Where the records read could not show what was left
 * behind, the tests count table rows.
 */
#include "database_fixture.h"

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

// The id is new on each call, so two calls with the same name give two different servers. To save
// over a stored row, a test has to keep the record and save it again.
ApiStreamHubData makeServer(const QString& name, const QString& authKey)
{
    ApiStreamHubData server;
    server.id = WmUuid::createUuid();
    server.typeId = WmUuid::fromArbitraryData("Server-");
    server.name = name;
    server.url = QStringLiteral("http://127.0.0.1:7001");
    server.apiUrl = QStringLiteral("http://127.0.0.1:7001/api");
    server.authKey = authKey;
    server.version = QStringLiteral("2.3.0.0");
    server.networkAddresses = QStringLiteral("127.0.0.1");
    server.systemInfo = QStringLiteral("linux x64");
    server.flags = 2;
    server.systemName = QStringLiteral("system");
    return server;
}

// The owner goes into parentId, which is the only link between a storage and its server.
// Parameters are left at their default, so a test that wants them sets addParams itself.
ApiStorageData makeStorage(const WmUuid& server, const QString& name)
{
    ApiStorageData storage;
    storage.id = WmUuid::createUuid();
    storage.parentId = server;
    storage.name = name;
    storage.url = QStringLiteral("/var/storage/") + name;
    storage.spaceLimit = 1000000000;
    storage.usedForWriting = true;
    storage.storageType = QStringLiteral("local");
    return storage;
}

// The record has no id of its own: its row belongs to serverID, and a second save for the same
// server replaces the first.
ApiStreamHubUserAttributesData makeAttributes(const WmUuid& server, const QString& name)
{
    ApiStreamHubUserAttributesData attributes;
    attributes.serverID = server;
    attributes.serverName = name;
    attributes.maxCameras = 64;
    attributes.allowAutoRedundancy = true;
    return attributes;
}

class ServersTest: public DatabaseTest
{
protected:
    // The type of the record picks the writer at compile time. The last branch takes whatever is
    // neither a server nor a storage, so another kind of record needs a branch of its own before
    // it.
    template<class T>
    ErrorCode save(const T& record)
    {
        return write([&](WmDbManager& db)
            {
                if constexpr (std::is_same_v<T, ApiStreamHubData>)
                    return db.saveStreamHub(record);
                else if constexpr (std::is_same_v<T, ApiStorageData>)
                    return db.saveStorage(record);
                else
                    return db.insertOrReplaceStreamHubUserAttributes(record);
            });
    }
};

} // namespace

TEST_F(ServersTest, AuthKeyRules)
{
    struct Case
    {
        const char* name;
        const char* storedKey; // nullptr: no server row before
        const char* savedKey;
        const char* expectedKey;
    };
    const Case cases[] = {
        {"empty key keeps the stored one", "secret", "", "secret"},
        {"a new key replaces the stored one", "secret", "other", "other"},
        {"a new server with an empty key stores it empty", nullptr, "", ""},
        {"a new server with a key", nullptr, "k", "k"},
    };
    for (const Case& c: cases)
    {
        // Each case gets a server with a new id, so rows left by earlier cases cannot be taken for
        // its own when it reads by id.
        ApiStreamHubData server = makeServer(QStringLiteral("s"), QString());
        if (c.storedKey)
        {
            server.authKey = QLatin1String(c.storedKey);
            ASSERT_EQ(save(server), ErrorCode::ok) << c.name;
        }
        server.authKey = QLatin1String(c.savedKey);
        // The changed version shows that the second save really writes the row. In the first case
        // the stored key "secret" must survive the empty one, while the version must still become
        // 2.3.1.0.
        server.version = QStringLiteral("2.3.1.0");
        ASSERT_EQ(save(server), ErrorCode::ok) << c.name;

        const ApiStreamHubDataList stored = read<ApiStreamHubDataList>(server.id);
        ASSERT_EQ(stored.size(), 1u) << c.name;
        // Only the key may differ from what was saved; comparing the whole record also catches
        // another field lost on the way.
        ApiStreamHubData expected = server;
        expected.authKey = QLatin1String(c.expectedKey);
        EXPECT_EQ(stored[0], expected) << c.name;
    }
    // The two counts are equal only if each server row has panic_mode 0; a row holding NULL would
    // be missing from the first count.
    EXPECT_EQ(count(QStringLiteral("vms_server WHERE panic_mode = 0")), count(QStringLiteral("vms_server")));
}

// Three servers cover the join: one with nothing attached, one with attributes, two storages, a
// parameter and a status, and one whose attributes carry an empty name and whose storage has a
// parameter.
TEST_F(ServersTest, ServersWithEverything)
{
    const ApiStreamHubData plain = makeServer(QStringLiteral("plain"), QStringLiteral("k1"));
    const ApiStreamHubData renamed = makeServer(QStringLiteral("resource name"), QStringLiteral("k2"));
    const ApiStreamHubData keepsName = makeServer(QStringLiteral("own name"), QStringLiteral("k3"));
    const ApiStreamHubUserAttributesData renaming = makeAttributes(renamed.id, QStringLiteral("user name"));
    const ApiStreamHubUserAttributesData unnamed = makeAttributes(keepsName.id, QString());
    ApiStorageDataList storages{makeStorage(renamed.id, QStringLiteral("a")), makeStorage(renamed.id, QStringLiteral("b")),
        makeStorage(keepsName.id, QStringLiteral("c"))};
    ApiResourceParamWithRefData param;
    param.resourceId = renamed.id;
    param.name = QStringLiteral("p");
    param.value = QStringLiteral("v");
    ApiResourceParamWithRefData storageParam;
    storageParam.resourceId = storages[2].id;
    storageParam.name = QStringLiteral("sp");
    storageParam.value = QStringLiteral("sv");
    ApiResourceStatusData status;
    status.id = renamed.id;
    status.status = Wm::ResourceStatus::online;
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            // The callback returns the code of the last call; the other writes are checked by what
            // is read back below.
            for (const auto& server: {plain, renamed, keepsName})
                db.saveStreamHub(server);
            db.insertOrReplaceStreamHubUserAttributes(renaming);
            db.insertOrReplaceStreamHubUserAttributes(unnamed);
            for (const auto& storage: storages)
                db.saveStorage(storage);
            db.insertAddParam(param);
            db.insertAddParam(storageParam);
            return db.setResourceStatus(status);
        }), ErrorCode::ok);
    // Set only after the storages are saved: the parameter was written on its own, and the
    // expected storage must now carry it as the read attaches it.
    storages[2].addParams = {storageParam};

    const ApiStreamHubDataExList all = read<ApiStreamHubDataExList>();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
    for (const ApiStreamHubDataEx& server: all)
    {
        if (server.id == plain.id)
        {
            ApiStreamHubDataEx expected;
            // Only the plain server part is filled in, so the rest of the expected record keeps
            // the defaults that a server without attached rows must show.
            static_cast<ApiStreamHubData&>(expected) = plain;
            EXPECT_EQ(server, expected) << "no attributes, status, storages or parameters: defaults";
        }
        else if (server.id == renamed.id)
        {
            EXPECT_EQ(server.name, QStringLiteral("user name"));
            EXPECT_EQ(static_cast<const ApiStreamHubUserAttributesData&>(server), renaming);
            EXPECT_EQ(server.status, Wm::ResourceStatus::online);
            EXPECT_EQ(server.addParams, ApiResourceParamDataList{param});
            ASSERT_EQ(server.storages.size(), 2u);
            // The two storages are counted rather than compared as a list, because the test sets
            // no order among the storages of one server.
            EXPECT_EQ(std::count(server.storages.begin(), server.storages.end(), storages[0]), 1);
            EXPECT_EQ(std::count(server.storages.begin(), server.storages.end(), storages[1]), 1);
        }
        else
        {
            EXPECT_EQ(server.name, QStringLiteral("own name")) << "an empty user name keeps the resource name";
            EXPECT_EQ(server.maxCameras, 64);
            EXPECT_EQ(server.storages, ApiStorageDataList{storages[2]});
            // The parameter "sp" belongs to the storage of this server and must not turn up on the
            // server itself.
            EXPECT_TRUE(server.addParams.empty());
        }
    }

    const ApiStreamHubDataExList one = read<ApiStreamHubDataExList>(keepsName.id);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].storages, ApiStorageDataList{storages[2]});
}

TEST_F(ServersTest, StoragesGroupedByOwner)
{
    const WmUuid s = WmUuid::createUuid(), t = WmUuid::createUuid();
    ApiStorageDataList list;
    for (int i = 0; i < 6; ++i)
    {
        // Indexes 0 and 3 go to t, the other four to s. The owners alternate, so rows returned in
        // the order of saving would fail the sort check whichever id is smaller.
        list.push_back(makeStorage(i % 3 == 0 ? t : s, QStringLiteral("st%1").arg(i)));
        ASSERT_EQ(save(list.back()), ErrorCode::ok);
    }
    const ApiStorageDataList all = read<ApiStorageDataList>();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.parentId < b.parentId; }));
    for (const ApiStorageData& storage: list)
        EXPECT_EQ(std::count(all.begin(), all.end(), storage), 1);

    const ApiStorageDataList ofT = read<ApiStorageDataList>(t);
    EXPECT_EQ(ofT.size(), 2u);
    for (const ApiStorageData& storage: ofT)
        EXPECT_EQ(storage.parentId, t);
}

TEST_F(ServersTest, SavingAStorageWritesNoParameters)
{
    // A storage save ignores addParams; parameters reach the table through insertAddParam, as in
    // the test of full servers.
    ApiStorageData storage = makeStorage(WmUuid::createUuid(), QStringLiteral("s"));
    ApiResourceParamData param;
    param.name = QStringLiteral("n");
    param.value = QStringLiteral("v");
    storage.addParams = {param};
    ASSERT_EQ(save(storage), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("vms_kvpair")), 0);
}

TEST_F(ServersTest, AttributesReadAndRemoved)
{
    const auto first = makeAttributes(WmUuid::createUuid(), QStringLiteral("a"));
    auto second = makeAttributes(WmUuid::createUuid(), QStringLiteral("b"));
    ASSERT_EQ(save(first), ErrorCode::ok);
    ASSERT_EQ(save(second), ErrorCode::ok);
    second.maxCameras = 8;
    ASSERT_EQ(save(second), ErrorCode::ok) << "a row of the same server is replaced";
    EXPECT_EQ(read<ApiStreamHubUserAttributesDataList>().size(), 2u);
    EXPECT_EQ(read<ApiStreamHubUserAttributesDataList>(second.serverID), ApiStreamHubUserAttributesDataList{second});

    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeStreamHubUserAttributes(second.serverID); }), ErrorCode::ok);
    // The row is already gone, and removing it again is still ok, not an error.
    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeStreamHubUserAttributes(second.serverID); }), ErrorCode::ok);
    EXPECT_EQ(read<ApiStreamHubUserAttributesDataList>(), ApiStreamHubUserAttributesDataList{first});
}

TEST_F(ServersTest, RemovingAServerLeavesWhatItOwns)
{
    const ApiStreamHubData server = makeServer(QStringLiteral("s"), QStringLiteral("k"));
    const ApiStorageData storage = makeStorage(server.id, QStringLiteral("st"));
    ASSERT_EQ(save(server), ErrorCode::ok);
    ASSERT_EQ(save(storage), ErrorCode::ok);
    ASSERT_EQ(save(makeAttributes(server.id, QStringLiteral("n"))), ErrorCode::ok);

    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeServer(server.id); }), ErrorCode::ok);
    EXPECT_TRUE(read<ApiStreamHubDataList>().empty());
    // Removing the server takes neither its storage nor its attributes row, so the storage can
    // still be found by the id of the removed owner.
    EXPECT_EQ(read<ApiStorageDataList>(server.id).size(), 1u);
    EXPECT_EQ(count(QStringLiteral("vms_server_user_attributes")), 1);

    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeStorage(storage.id); }), ErrorCode::ok);
    EXPECT_TRUE(read<ApiStorageDataList>().empty());
    // Both removals must also clear the resource rows of the server and the storage. The row named
    // admin is not from this test and is left out of the count.
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE name != 'admin'")), 0);
}
