/*
 * Checks the rows shared by all resources and the data attached to a resource id: parameters and
 * statuses. Tests write through write() and read back through read(), or call the manager
 * directly, in places with its lock held. Parameters and statuses are keyed by resource id, and
 * several tests store them for ids that have no resource row. Saving again under the same key
 * replaces the earlier value, which the tests confirm by counting rows as well as by comparing
 * values.
 */
#include "database_fixture.h"

#include <QtCore/QSet>

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

ApiResourceData makeResource(const QString& name)
{
    ApiResourceData resource;
    resource.id = WmUuid::createUuid();
    resource.parentId = WmUuid::createUuid();
    resource.typeId = WmUuid::createUuid();
    resource.name = name;
    resource.url = QStringLiteral("url://") + name;
    return resource;
}

ApiResourceParamWithRefData param(const WmUuid& resource, const char* name, const char* value)
{
    ApiResourceParamWithRefData p;
    p.resourceId = resource;
    p.name = QLatin1String(name);
    p.value = QLatin1String(value);
    return p;
}

} // namespace

// Saving a resource again under the same guid must overwrite its row and keep the internal id.
TEST_F(DatabaseTest, ResourceRowKeepsItsInternalId)
{
    const ApiResourceData resource = makeResource(QStringLiteral("first"));
    qint32 first = 0;
    ASSERT_EQ(write([&](WmDbManager& db) { return db.insertOrReplaceResource(resource, &first); }), ErrorCode::ok);
    EXPECT_GT(first, 0);

    ApiResourceData changed = makeResource(QStringLiteral("renamed"));
    // Only the id is carried over. Name, url, type and parent all differ from the first save, so
    // the query below can tell that each was overwritten.
    changed.id = resource.id;
    qint32 second = 0;
    ASSERT_EQ(write([&](WmDbManager& db) { return db.insertOrReplaceResource(changed, &second); }), ErrorCode::ok);
    EXPECT_EQ(second, first);

    // Held to the end of the test, since the lookups and the query below use the manager's
    // database directly.
    QWriteLocker lock(&manager->lock());
    EXPECT_EQ(manager->getResourceInternalId(resource.id), first);
    EXPECT_EQ(manager->getResourceGuid(first), resource.id);
    // An unknown guid gives 0, which is why a real internal id is expected to be above 0. In the
    // other direction an unknown internal id gives a null guid.
    EXPECT_EQ(manager->getResourceInternalId(WmUuid::createUuid()), 0);
    EXPECT_TRUE(manager->getResourceGuid(first + 100).isNull());

    QSqlQuery query(manager->db());
    // Any row named admin is left out, so the single row expected here is the resource saved
    // above.
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT name, url, xtype_guid, parent_guid FROM vms_resource WHERE name != 'admin'")));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toString(), changed.name);
    EXPECT_EQ(query.value(1).toString(), changed.url);
    // Ids are stored as their 16 raw RFC 4122 bytes and not as text, so they are compared in that
    // form.
    EXPECT_EQ(query.value(2).toByteArray(), changed.typeId.toRfc4122());
    EXPECT_EQ(query.value(3).toByteArray(), changed.parentId.toRfc4122());
    EXPECT_FALSE(query.next());
}

TEST_F(DatabaseTest, DeleteOfNothingSucceeds)
{
    // 0 is the internal id returned for an unknown guid, so deleting by it has to be harmless and
    // succeed.
    EXPECT_EQ(write([](WmDbManager& db) { return db.deleteRecordFromResourceTable(0); }), ErrorCode::ok);
    EXPECT_EQ(write([](WmDbManager& db) { return db.deleteTableRecord(WmUuid::createUuid(), "vms_kvpair", "resource_guid"); }),
        ErrorCode::ok);
}

// Five inserts leave four rows, because the name "a" is given twice for the same resource: three
// rows belong to it and one to the other id. The other id also has an "a", which shows that a name
// is unique per resource and not overall.
TEST_F(DatabaseTest, ResourceParams)
{
    const WmUuid resource = WmUuid::createUuid();
    const WmUuid other = WmUuid::createUuid();
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            for (const auto& p: {param(resource, "a", "1"), param(resource, "a", "2"), param(resource, "b", "3"),
                     param(resource, "c", "4"), param(other, "a", "5")})
            {
                // Stops at the first failure and returns its code, so the assertion outside
                // reports that error.
                if (const ErrorCode result = db.insertAddParam(p); result != ErrorCode::ok)
                    return result;
            }
            return ErrorCode::ok;
        }), ErrorCode::ok);

    const auto own = read<ApiResourceParamWithRefDataList>(resource);
    ASSERT_EQ(own.size(), 3u) << "a second value for a name replaces the first";
    EXPECT_EQ(std::count(own.begin(), own.end(), param(resource, "a", "2")), 1);
    EXPECT_EQ(read<ApiResourceParamWithRefDataList>().size(), 4u);

    // Removal takes every parameter of the resource, whatever name the record carries.
    ASSERT_EQ(write([&](WmDbManager& db) { return db.removeResourceParams(resource); }), ErrorCode::ok);
    EXPECT_TRUE(read<ApiResourceParamWithRefDataList>(resource).empty());
    EXPECT_EQ(read<ApiResourceParamWithRefDataList>(), ApiResourceParamWithRefDataList{param(other, "a", "5")});
}

// Each owner has one parameter with a name of its own, so the set of names returned tells which
// resources a filter matched.
TEST_F(DatabaseTest, FetchResourceParamsFilters)
{
    // A server S with a camera C and a storage T, and a server S2 with nothing.
    const WmUuid server = WmUuid::createUuid(), server2 = WmUuid::createUuid();
    ApiStreamHubData s;
    s.id = server;
    s.name = QStringLiteral("S");
    ApiStreamHubData s2;
    s2.id = server2;
    s2.name = QStringLiteral("S2");
    ApiCameraData c;
    c.id = WmUuid::createUuid();
    c.parentId = server;
    c.name = QStringLiteral("C");
    ApiStorageData t;
    t.id = WmUuid::createUuid();
    t.parentId = server;
    t.name = QStringLiteral("T");
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            db.saveStreamHub(s);
            db.saveStreamHub(s2);
            db.saveCamera(c);
            db.saveStorage(t);
            for (const auto& p: {param(server, "s", "1"), param(server2, "s2", "2"), param(c.id, "c", "3"),
                     param(t.id, "t", "4")})
            {
                db.insertAddParam(p);
            }
            return ErrorCode::ok;
        }), ErrorCode::ok);

    struct Case
    {
        const char* name;
        // As the cases use them, key 0 holds the resource id, 1 the resource type and 2 the parent
        // id.
        QMap<int, QVariant> fields;
        QSet<QString> expectedNames;
    };
    // In the case with both ids, server2 is not a child of server. Applying both conditions would
    // find nothing, so getting "s2" shows that the parent is ignored once a resource id is given.
    const Case cases[] = {
        {"no key: every parameter", {}, {"s", "s2", "c", "t"}},
        {"resource id", {{0, QVariant::fromValue(c.id)}}, {"c"}},
        {"parent only: all children, no type join", {{2, QVariant::fromValue(server)}}, {"c", "t"}},
        {"resource id wins over parent", {{0, QVariant::fromValue(server2)}, {2, QVariant::fromValue(server)}}, {"s2"}},
        {"servers", {{1, QByteArray(RES_TYPE_MSERVER)}}, {"s", "s2"}},
        {"cameras of one server", {{1, QByteArray(RES_TYPE_CAMERA)}, {2, QVariant::fromValue(server)}}, {"c"}},
        {"storages: theirs only, not every parameter", {{1, QByteArray(RES_TYPE_STORAGE)}}, {"t"}},
        {"id given as text", {{0, c.id.toString()}}, {"c"}},
    };
    for (const Case& test: cases)
    {
        WmDbManager::WmQueryFilter filter;
        filter.fields = test.fields;
        ApiResourceParamWithRefDataList params;
        {
            QWriteLocker lock(&manager->lock());
            ASSERT_EQ(manager->fetchResourceParams(filter, params), ErrorCode::ok) << test.name;
        }
        QSet<QString> names;
        for (size_t i = 0; i < params.size(); ++i)
        {
            names.insert(params[i].name);
            if (i > 0)
            {
                // Neighbours may have equal ids, as one resource can own several parameters; an id
                // lower than the one before it is an error.
                EXPECT_FALSE(params[i].resourceId < params[i - 1].resourceId) << test.name << ": ordered by resource";
            }
        }
        EXPECT_EQ(names, test.expectedNames) << test.name;
    }
}

// Settings are the parameters stored on the built-in administrator. The parameter "other" sits on
// a random id and must stay out of the result.
TEST_F(DatabaseTest, ReadSettingsReturnsTheAdministratorsParameters)
{
    ApiUserData admin;
    admin.id = builtInAdminId();
    admin.name = QStringLiteral("admin");
    admin.hash = "md5$s$h";
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            db.saveUser(admin);
            db.insertAddParam(param(admin.id, "smtpHost", "mail.test"));
            db.insertAddParam(param(admin.id, "smtpPort", "25"));
            return db.insertAddParam(param(WmUuid::createUuid(), "other", "x"));
        }), ErrorCode::ok);
    ASSERT_TRUE(reopen()) << "the administrator is found when the database opens";

    ApiResourceParamDataList settings;
    ASSERT_EQ(manager->readSettings(settings), ErrorCode::ok);
    ASSERT_EQ(settings.size(), 2u);
    QSet<QString> pairs;
    // Joined as name=value and kept in a set, so the check does not depend on the order of the
    // settings.
    for (const ApiResourceParamData& s: settings)
        pairs.insert(s.name + QLatin1Char('=') + s.value);
    EXPECT_EQ(pairs, (QSet<QString>{"smtpHost=mail.test", "smtpPort=25"}));
}

// Four writes for three ids: the second status of ids[1] must replace its first, so the table ends
// with three rows.
TEST_F(DatabaseTest, ResourceStatuses)
{
    std::vector<WmUuid> ids{WmUuid::createUuid(), WmUuid::createUuid(), WmUuid::createUuid()};
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            for (const WmUuid& id: ids)
            {
                ApiResourceStatusData status;
                status.id = id;
                status.status = Wm::ResourceStatus::online;
                db.setResourceStatus(status);
            }
            ApiResourceStatusData again;
            again.id = ids[1];
            again.status = Wm::ResourceStatus::recording;
            return db.setResourceStatus(again);
        }), ErrorCode::ok);

    const auto all = withoutBuiltInAdmin(read<ApiResourceStatusDataList>());
    // Sorted only after the writes, because ids[1] above means the second id created. From here
    // on, positions follow the order in which the statuses are read.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(all[i].id, ids[i]) << "ordered by the id bytes";

    // Reading by id must give the same entry as the full list, and nothing else.
    const auto one = read<ApiResourceStatusDataList>(all[0].id);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], all[0]);
    EXPECT_EQ(count(QStringLiteral("vms_resource_status")), 3);
}
