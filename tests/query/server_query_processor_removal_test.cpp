// Removals by id through the server query processor: the removal command of the object's
// kind, the cascade to what servers and users own, id lists, and the event-rule reset.
#include "query_processor_fixture.h"

#include "base/settings.h"

#include <algorithm>

using namespace ec2;
using test::QueryProcessorTest;

namespace {

using Commands = std::vector<ApiCommand::Value>;

// Every helper saves through the processor itself, so the setup of a test also uses sequences,
// writes log rows and reaches the bus. That is why the tests note localSequence() and the number
// of sends after their setup and compare only what came later, with loggedCommandsSince() for the
// log and sentSince() for the bus. The two must agree, because a removal is logged and sent under
// the same command. Failures are provoked with SQLite triggers, so they arise inside the
// transaction, after part of the work is done.
class RemovalTest: public QueryProcessorTest
{
protected:
    // EXPECT rather than ASSERT in the add helpers: ASSERT returns without a value, which does not
    // compile in a function that returns an id. A failed save is therefore reported, and the test
    // goes on with the id.
    WmUuid addServer()
    {
        const auto server = resource<ApiStreamHubData>(QStringLiteral("Server"));
        EXPECT_EQ(update(ApiCommand::saveStreamHub, server), ErrorCode::ok);
        return server.id;
    }

    WmUuid addCamera(const WmUuid& server)
    {
        auto camera = resource<ApiCameraData>(QStringLiteral("Camera"), server);
        // Derived from the camera's own id, so that cameras of one test differ in their physical
        // id as well; the user's name below is made the same way.
        camera.physicalId = camera.id.toSimpleString();
        EXPECT_EQ(update(ApiCommand::saveCamera, camera), ErrorCode::ok);
        return camera.id;
    }

    WmUuid addStorage(const WmUuid& server)
    {
        const auto storage = resource<ApiStorageData>(QStringLiteral("Storage"), server);
        EXPECT_EQ(update(ApiCommand::saveStorage, storage), ErrorCode::ok);
        return storage.id;
    }

    WmUuid addUser()
    {
        auto user = resource<ApiUserData>(QStringLiteral("User"));
        user.name = user.id.toSimpleString();
        user.hash = "md5$salt$hash";
        EXPECT_EQ(update(ApiCommand::saveUser, user), ErrorCode::ok);
        return user.id;
    }

    // The user is the layout's parent, which is what later puts the layout into the cascade of the
    // user's removal. The save goes through the list command with a list of one.
    WmUuid addLayout(const WmUuid& user)
    {
        const auto layout = resource<ApiLayoutData>(QStringLiteral("Layout"), user);
        EXPECT_EQ(update(ApiCommand::saveLayouts, ApiLayoutDataList{layout}), ErrorCode::ok);
        return layout.id;
    }

    // The same n gives the same id on every call, so a test can build its expected ids again
    // instead of keeping the rules: rule(14) in a trigger names the rule(14) of a reset.
    static ApiBusinessRuleData rule(int n)
    {
        ApiBusinessRuleData data;
        data.id = WmUuid::fromArbitraryData(QByteArray("rule ") + QByteArray::number(n));
        data.comment = QStringLiteral("rule %1").arg(n);
        return data;
    }

    // Returns after the completion handler ran, and the sends come before that, so log and bus can
    // be compared right after the call.
    ErrorCode remove(ApiCommand::Value command, const WmUuid& id)
    {
        return update(command, ApiIdData(id));
    }

    // The (command, id) of what reached the bus since `from`, and the same of the log rows
    // written since then, in sequence order.
    std::vector<std::pair<ApiCommand::Value, WmUuid>> sentSince(size_t from)
    {
        std::vector<std::pair<ApiCommand::Value, WmUuid>> result;
        const auto sent = bus->sent();
        for (size_t i = from; i < sent.size(); ++i)
        {
            // The bytes have to be decoded as the type they were encoded from: a rule save carries
            // the whole rule, a removal just its id. A test may therefore call this only when
            // nothing but rule saves and removals by id was sent after `from`; the setup's saves
            // have to lie before it.
            const WmUuid id = sent[i].envelope.command == ApiCommand::saveBusinessRule
                ? sent[i].params<ApiBusinessRuleData>().id
                : sent[i].params<ApiIdData>().id;
            result.emplace_back(sent[i].envelope.command, id);
        }
        return result;
    }

    Commands loggedCommandsSince(qint32 sequence)
    {
        Commands commands;
        for (const auto& [command, rowSequence]: loggedRows())
        {
            // `sequence` is the last one used before the step under test, hence strictly greater:
            // with 5 noted and rows 3, 6 and 7 in the log, the commands of 6 and 7 are returned.
            if (rowSequence > sequence)
                commands.push_back(command);
        }
        return commands;
    }

    // Looks in the table that cameras, storages, layouts, servers and users share, so one check
    // serves every kind here except event rules. The guid is bound as its 16 raw bytes, the form
    // the column holds.
    bool exists(const WmUuid& id)
    {
        QSqlQuery query(manager->db());
        query.prepare(QStringLiteral("SELECT count(*) FROM vms_resource WHERE guid = ?"));
        query.addBindValue(id.toRfc4122());
        return query.exec() && query.next() && query.value(0).toInt() > 0;
    }

    // Lets the DELETE of this one row fail with an SQL error while other rows are still deleted.
    // The id is written into the text because a trigger cannot hold bound parameters. The
    // trigger's name is fixed, so a test has to drop it before it refuses another id.
    void refuseRemovalOf(const WmUuid& id)
    {
        ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE DELETE ON vms_resource WHEN OLD.guid = ")
            + guidToSqlString(id) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"), manager->db()));
    }
};

} // namespace

TEST_F(RemovalTest, RemoveResourceRunsUnderTheRemovalOfTheObjectsKind)
{
    const WmUuid server = addServer();
    const WmUuid camera = addCamera(server);
    const WmUuid storage = addStorage(server);
    const WmUuid user = addUser();
    const WmUuid layout = addLayout(user);
    // Nothing is stored under this id, so there is no kind to choose a command by: the removal
    // keeps its general command, succeeds, and is still logged and sent.
    const WmUuid unknown = WmUuid::fromArbitraryData("no such resource");

    struct Case
    {
        const char* name;
        WmUuid id;
        // The command expected both in the log row and on the bus, in place of the removeResource
        // that was asked for.
        ApiCommand::Value logged;
    };
    const Case cases[] = {
        {"camera", camera, ApiCommand::removeCamera},
        {"storage", storage, ApiCommand::removeStorage},
        {"layout", layout, ApiCommand::removeLayout},
        {"an id without a resource", unknown, ApiCommand::removeResource},
    };
    for (const Case& c: cases)
    {
        // Noted anew for each case, so that a case sees its own single row and send and not those
        // of the cases before it.
        const qint32 before = localSequence();
        const size_t sentBefore = bus->sent().size();
        EXPECT_EQ(remove(ApiCommand::removeResource, c.id), ErrorCode::ok) << c.name;
        EXPECT_FALSE(exists(c.id)) << c.name;
        // Exactly one entry: the request is turned into the specific removal, not logged beside
        // it.
        EXPECT_EQ(loggedCommandsSince(before), Commands{c.logged}) << c.name;
        EXPECT_EQ(sentSince(sentBefore), (std::vector<std::pair<ApiCommand::Value, WmUuid>>{{c.logged, c.id}})) << c.name;
    }
    // The owners of the removed storage, camera and layout stay: the cascade runs from owner to
    // owned, never upwards.
    EXPECT_TRUE(exists(server));
    EXPECT_TRUE(exists(user));
}

TEST_F(RemovalTest, ServerRemovalTakesItsCamerasAndStoragesFirst)
{
    // Both commands must give the same result, since the general one turns into removeStreamHub
    // for a server. Each round builds its own servers and cameras.
    for (const ApiCommand::Value command: {ApiCommand::removeStreamHub, ApiCommand::removeResource})
    {
        SCOPED_TRACE(ApiCommand::toString(command).toStdString());
        const WmUuid server = addServer();
        const WmUuid cameras[] = {addCamera(server), addCamera(server)};
        const WmUuid storage = addStorage(server);
        const WmUuid otherServer = addServer();
        const WmUuid otherCamera = addCamera(otherServer);

        ApiObjectInfoList nested;
        {
            // A NoLock method expects its caller to hold the database lock. The enclosing braces
            // let go of it before the removal, which needs the database itself and would otherwise
            // wait while this thread waits for its handler.
            QWriteLocker lock(&manager->lock());
            nested = manager->getNestedObjectsNoLock(ApiObjectInfo(ApiOjectType::server, server));
        }
        // Two cameras and one storage. Checked before the removal, because the expected order
        // below is built from this list.
        ASSERT_EQ(nested.size(), 3u);

        const qint32 before = localSequence();
        const size_t sentBefore = bus->sent().size();
        ASSERT_EQ(remove(command, server), ErrorCode::ok);

        // In the order the database reports them, then the server; sequences rise.
        std::vector<std::pair<ApiCommand::Value, WmUuid>> expected;
        for (const ApiObjectInfo& info: nested)
        {
            // This server owns nothing but cameras and storages, so whatever is not a camera is a
            // storage.
            expected.emplace_back(info.type == ApiOjectType::camera ? ApiCommand::removeCamera
                : ApiCommand::removeStorage, info.id);
        }
        expected.emplace_back(ApiCommand::removeStreamHub, server);
        EXPECT_EQ(sentSince(sentBefore), expected);
        Commands expectedCommands;
        for (const auto& [sentCommand, id]: expected)
            expectedCommands.push_back(sentCommand);
        EXPECT_EQ(loggedCommandsSince(before), expectedCommands);
        const auto sent = bus->sent();
        // The cascade takes consecutive sequences without a gap: with 10 as the last one before,
        // the three nested removals carry 11 to 13 and the server 14.
        for (size_t i = sentBefore; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].envelope.persistentInfo.sequence, before + qint32(i - sentBefore) + 1);

        for (const WmUuid& id: {server, cameras[0], cameras[1], storage})
            EXPECT_FALSE(exists(id));
        // Another server and its camera show that the cascade follows the parent and not the kind.
        EXPECT_TRUE(exists(otherServer));
        EXPECT_TRUE(exists(otherCamera));
    }
}

// A removal takes the parameters of what it removes, each as a removal of its own before
// the owner's (its log row then takes the place of the parameter's save on every server),
// and gives their room back to the user who held them.
TEST_F(RemovalTest, ARemovalTakesTheParametersOfWhatItRemoves)
{
    // Named as the author of the parameter changes, so that their stored bytes are counted for
    // this user and can be seen to shrink again.
    const auto op = std::make_shared<WmChangeAuthor>(WmChangeAuthor{WmUuid::fromArbitraryData("op"), false, {}});
    // Sets one parameter through the list command. The author is put on the list transaction and
    // has to reach the item split from it, or heldByOp() would find nothing charged. Returns the
    // parameter, so that its encoded size can be compared later.
    const auto setParam = [&](const WmUuid& resource, const char* name)
        {
            ApiResourceParamWithRefData param;
            param.resourceId = resource;
            param.name = QLatin1String(name);
            param.value = QStringLiteral("a value");
            WmTransaction<ApiResourceParamWithRefDataList> tran(ApiCommand::setResourceParams, {param});
            tran.author = op;
            EXPECT_EQ(update(tran), ErrorCode::ok) << name;
            return param;
        };
    // Takes the lock just for the call, as the NoLock method needs it held and the updates between
    // the calls need it free.
    const auto heldByOp = [&]()
        {
            QWriteLocker lock(&manager->lock());
            return manager->storedByUserNoLock(op->userId);
        };
    const WmUuid server = addServer();
    const WmUuid camera = addCamera(server);
    const WmUuid nested = addCamera(server);
    const WmUuid otherCamera = addCamera(addServer());
    for (const char* name: {"a", "b"})
        setParam(camera, name);
    setParam(nested, "c");
    setParam(server, "d");
    const ApiResourceParamWithRefData kept = setParam(otherCamera, "e");

    const qint32 before = localSequence();
    ASSERT_EQ(remove(ApiCommand::removeResource, camera), ErrorCode::ok);
    // Parameters "a" and "b" go first, each with a row of its own, then the camera that held them.
    EXPECT_EQ(loggedCommandsSince(before),
        (Commands{ApiCommand::removeResourceParam, ApiCommand::removeResourceParam, ApiCommand::removeCamera}));
    const qint32 beforeServer = localSequence();
    ASSERT_EQ(remove(ApiCommand::removeStreamHub, server), ErrorCode::ok);
    // Each owner's parameters come directly before that owner, not all at the front: "c" and then
    // the nested camera, "d" and then the server.
    EXPECT_EQ(loggedCommandsSince(beforeServer), (Commands{ApiCommand::removeResourceParam, ApiCommand::removeCamera,
        ApiCommand::removeResourceParam, ApiCommand::removeStreamHub}));

    for (const WmUuid& id: {camera, nested, server})
        EXPECT_TRUE(read<ApiResourceParamWithRefDataList>(id).empty());
    EXPECT_EQ(read<ApiResourceParamWithRefDataList>(otherCamera).size(), 1u);
    // Of five parameters only "e" is left, so the user is charged exactly its encoded size; the
    // room of "a" to "d" was given back although the removals name no author here.
    EXPECT_EQ(heldByOp(), WmUbjson::serialized(kept).size());
}

TEST_F(RemovalTest, UserRemovalTakesItsLayoutsFirst)
{
    const WmUuid user = addUser();
    const WmUuid layouts[] = {addLayout(user), addLayout(user)};
    const qint32 before = localSequence();
    ASSERT_EQ(remove(ApiCommand::removeUser, user), ErrorCode::ok);
    // Both layouts are removed under the same command, so this holds in whichever order the
    // database reports them.
    EXPECT_EQ(loggedCommandsSince(before), (Commands{ApiCommand::removeLayout, ApiCommand::removeLayout,
        ApiCommand::removeUser}));
    for (const WmUuid& id: {user, layouts[0], layouts[1]})
        EXPECT_FALSE(exists(id));
}

TEST_F(RemovalTest, FailingNestedRemovalKeepsTheOwnerAndEverythingElse)
{
    const WmUuid server = addServer();
    const WmUuid first = addCamera(server);
    const WmUuid second = addCamera(server);
    // Only the second camera refuses. Whether the first is removed before or after it, it has to
    // be there in the end, so the check does not depend on the order of the cascade.
    refuseRemovalOf(second);
    const qint32 before = localSequence();
    const size_t sentBefore = bus->sent().size();

    EXPECT_EQ(remove(ApiCommand::removeStreamHub, server), ErrorCode::dbError);
    for (const WmUuid& id: {server, first, second})
        EXPECT_TRUE(exists(id));
    // The stamps taken by the removals that had worked are given back too, so the next change
    // leaves no gap in the sequence.
    EXPECT_EQ(localSequence(), before);
    EXPECT_EQ(bus->sent().size(), sentBefore);
}

TEST_F(RemovalTest, IdListsRemoveEachIdByItsKindInOneTransaction)
{
    const WmUuid server = addServer();
    const WmUuid ownCamera = addCamera(server);
    const WmUuid storages[] = {addStorage(server), addStorage(server)};
    const WmUuid otherServer = addServer();
    const WmUuid otherCamera = addCamera(otherServer);

    // removeResources: the server with what it owns, then the other server's camera; a
    // failure of the camera keeps everything.
    refuseRemovalOf(otherCamera);
    const qint32 before = localSequence();
    // The refused camera is last in the list, so the server and its three objects are already
    // removed when it fails. Their return shows that one database transaction spans the whole list
    // and not one per id.
    EXPECT_EQ(update(ApiCommand::removeResources, ApiIdDataList{ApiIdData(server), ApiIdData(otherCamera)}),
        ErrorCode::dbError);
    for (const WmUuid& id: {server, ownCamera, storages[0], storages[1], otherCamera})
        EXPECT_TRUE(exists(id));
    EXPECT_EQ(localSequence(), before);

    // The retry uses the same list and the same `before`, which is still right because the failed
    // attempt used no sequence.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("DROP TRIGGER refuse"), manager->db()));
    ASSERT_EQ(update(ApiCommand::removeResources, ApiIdDataList{ApiIdData(server), ApiIdData(otherCamera)}),
        ErrorCode::ok);
    const Commands logged = loggedCommandsSince(before);
    // Two storages and a camera, then their server, then the other server's camera: 3 + 1 + 1. The
    // first three are not checked by position, as their order is the database's.
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[3], ApiCommand::removeStreamHub);
    EXPECT_EQ(logged[4], ApiCommand::removeCamera);
    for (const WmUuid& id: {server, ownCamera, storages[0], storages[1], otherCamera})
        EXPECT_FALSE(exists(id));

    // removeStorages: one removeStorage per id.
    const WmUuid more[] = {addStorage(otherServer), addStorage(otherServer)};
    // Noted after the two storages were added, since their saves are logged as well.
    const qint32 beforeStorages = localSequence();
    ASSERT_EQ(update(ApiCommand::removeStorages, ApiIdDataList{ApiIdData(more[0]), ApiIdData(more[1])}),
        ErrorCode::ok);
    EXPECT_EQ(loggedCommandsSince(beforeStorages), (Commands{ApiCommand::removeStorage, ApiCommand::removeStorage}));
}

TEST_F(RemovalTest, ResetRemovesEveryRuleThenSavesTheDefaults)
{
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(update(ApiCommand::saveBusinessRule, rule(n)), ErrorCode::ok);
    ApiResetBusinessRuleData reset;
    // Ids 11 to 15 do not meet the stored 1 to 3, so no save can hide a missing removal: a rule
    // left over would raise the final count above five.
    for (int n = 11; n <= 15; ++n)
        reset.defaultRules.push_back(rule(n));

    const qint32 before = localSequence();
    const size_t sentBefore = bus->sent().size();
    // Kept in a variable because update() writes the transaction back as the handler received it,
    // and its stamp is checked below.
    WmTransaction<ApiResetBusinessRuleData> tran(ApiCommand::resetBusinessRules, reset);
    ASSERT_EQ(update(tran), ErrorCode::ok);

    std::vector<std::pair<ApiCommand::Value, WmUuid>> expected;
    for (int n = 1; n <= 3; ++n)
        expected.emplace_back(ApiCommand::removeBusinessRule, rule(n).id);
    for (int n = 11; n <= 15; ++n)
        expected.emplace_back(ApiCommand::saveBusinessRule, rule(n).id);
    auto sent = sentSince(sentBefore);
    // The stored rules come in table order; compare the removals as a set.
    std::sort(sent.begin(), sent.begin() + 3);
    // Just the first three are sorted, on both sides alike. The five saves keep their places, so
    // they must arrive in the order of the reset's list.
    std::sort(expected.begin(), expected.begin() + 3);
    EXPECT_EQ(sent, expected);
    const Commands logged = loggedCommandsSince(before);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), ApiCommand::removeBusinessRule), 3);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), ApiCommand::saveBusinessRule), 5);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), ApiCommand::resetBusinessRules), 0);
    EXPECT_TRUE(tran.persistentInfo.isNull()) << "the reset itself is never stamped";

    ApiBusinessRuleDataList stored;
    {
        QWriteLocker lock(&manager->lock());
        ASSERT_EQ(manager->doQueryNoLock(nullptr, stored), ErrorCode::ok);
    }
    ASSERT_EQ(stored.size(), 5u);
}

TEST_F(RemovalTest, FailedResetKeepsEveryRule)
{
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(update(ApiCommand::saveBusinessRule, rule(n)), ErrorCode::ok);
    // Rule 14 is the fourth of the five defaults, so the failure comes after the stored rules were
    // removed and 11 to 13 were saved. The rollback has to undo both halves.
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE INSERT ON vms_businessrule WHEN NEW.guid = ")
        + guidToSqlString(rule(14).id) + QStringLiteral(" BEGIN SELECT RAISE(ABORT, 'refused'); END"), manager->db()));
    ApiResetBusinessRuleData reset;
    for (int n = 11; n <= 15; ++n)
        reset.defaultRules.push_back(rule(n));
    const size_t sentBefore = bus->sent().size();
    const qint32 before = localSequence();

    EXPECT_EQ(update(ApiCommand::resetBusinessRules, reset), ErrorCode::dbError);
    ApiBusinessRuleDataList stored;
    {
        QWriteLocker lock(&manager->lock());
        ASSERT_EQ(manager->doQueryNoLock(nullptr, stored), ErrorCode::ok);
    }
    // Without the rollback of the removals this would be 0, or 3 new rules if only the failing
    // insert were undone; the unchanged sequence and bus below go with it.
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_EQ(bus->sent().size(), sentBefore);
    EXPECT_EQ(localSequence(), before);
}

TEST_F(RemovalTest, ReadOnlyDatabaseRefusesTheReset)
{
    // Saved while the database can still be written, so that there is a rule the refused reset
    // could have removed.
    ASSERT_EQ(update(ApiCommand::saveBusinessRule, rule(1)), ErrorCode::ok);
    Settings settings;
    settings.loadParams({{params::dbReadOnly, true}});
    // The bus keeps a pointer to the manager's lock, so it goes before the database is reopened
    // and is built again on the lock of the reopened manager.
    bus.reset();
    ASSERT_TRUE(reopen());
    bus = std::make_unique<test::RecordingBus>(&manager->lock());

    EXPECT_EQ(update(ApiCommand::resetBusinessRules, ApiResetBusinessRuleData()), ErrorCode::forbidden);
    // This id belongs to nothing, and a writable database would answer ok. The refusal thus does
    // not depend on there being anything to remove.
    EXPECT_EQ(remove(ApiCommand::removeResource, WmUuid::fromArbitraryData("anything")), ErrorCode::forbidden);
    EXPECT_EQ(count(QStringLiteral("vms_businessrule")), 1);
    // The new bus has recorded nothing since the reopening; the send of the first save went to the
    // one before it.
    EXPECT_TRUE(bus->sent().empty());
}
