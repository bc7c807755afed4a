// The REST handler table: every command of the server's table is registered once, in the
// fixed order, with the handler class of its kind and record types, at "ec2/" and its
// name; over HTTP every path answers its own method and refuses the other one with 400.

#include "rest_test_fixture.h"
#include "rest/rest_examples.h"

#include <QtCore/QSet>

#include <type_traits>

namespace {

using test::FakeConnection;
using test::FakeQueryProcessor;

// The order and kinds as the REST table lists them (Q query, U update, F functor), with
// every command a client's query processor sends: removeResourceParams and getStatusList
// after setResourceParams, removeCamera after saveCameras, the bookmark-tag changes
// around their read.
const std::pair<const char*, char> kExpectedRows[] = {
    {"getResourceTypes", 'Q'}, {"setResourceStatus", 'U'}, {"getResourceParams", 'Q'},
    {"setResourceParams", 'U'}, {"removeResourceParams", 'U'}, {"getStatusList", 'Q'}, {"removeResource", 'U'},
    {"getStreamHubs", 'Q'}, {"saveStreamHub", 'U'},
    {"saveServerUserAttributesList", 'U'}, {"getServerUserAttributes", 'Q'}, {"removeStreamHub", 'U'},
    {"getStreamHubsEx", 'Q'}, {"saveStorages", 'U'}, {"saveStorage", 'U'}, {"removeStorages", 'U'},
    {"removeStorage", 'U'}, {"removeResources", 'U'}, {"saveCamera", 'U'}, {"saveCameras", 'U'},
    {"removeCamera", 'U'}, {"getCameras", 'Q'}, {"saveCameraUserAttributesList", 'U'}, {"getCameraUserAttributes", 'Q'},
    {"addCameraHistoryItem", 'U'}, {"removeCameraHistoryItem", 'U'}, {"getCameraHistoryItems", 'Q'},
    {"addCameraBookmarkTags", 'U'}, {"getCameraBookmarkTags", 'Q'}, {"removeCameraBookmarkTags", 'U'},
    {"getCamerasEx", 'Q'}, {"getStorages", 'Q'}, {"getBusinessRules", 'Q'},
    {"getTransactionLog", 'Q'}, {"saveBusinessRule", 'U'}, {"removeBusinessRule", 'U'},
    {"resetBusinessRules", 'U'}, {"broadcastBusinessAction", 'U'}, {"execBusinessAction", 'U'},
    {"getUsers", 'Q'}, {"saveUser", 'U'}, {"removeUser", 'U'}, {"getVideowalls", 'Q'}, {"saveVideowall", 'U'},
    {"removeVideowall", 'U'}, {"videowallControl", 'U'}, {"getLayouts", 'Q'}, {"saveLayouts", 'U'},
    {"removeLayout", 'U'}, {"listDirectory", 'Q'}, {"getStoredFile", 'Q'}, {"addStoredFile", 'U'},
    {"updateStoredFile", 'U'}, {"removeStoredFile", 'U'}, {"uploadUpdate", 'U'}, {"uploadUpdateResponce", 'U'},
    {"installUpdate", 'U'}, {"moduleInfo", 'U'}, {"moduleInfoList", 'U'}, {"discoverPeer", 'U'},
    {"addDiscoveryInformation", 'U'}, {"removeDiscoveryInformation", 'U'}, {"getDiscoveryData", 'Q'},
    {"changeSystemName", 'U'}, {"restoreDatabase", 'U'}, {"getCurrentTime", 'Q'},
    {"forcePrimaryTimeServer", 'U'}, {"saveClientInfo", 'U'}, {"getClientInfos", 'Q'}, {"getFullInfo", 'Q'},
    {"dumpDatabase", 'Q'}, {"dumpDatabaseToFile", 'Q'}, {"connect", 'F'}, {"testConnection", 'F'},
    {"getSettings", 'F'}, {"getStatisticsReport", 'F'}, {"triggerStatisticsReport", 'F'},
};

// Maps a handler kind to the letter used in kExpectedRows, so both tables can be compared
// directly. The switch has no default, which lets a compiler warn when a new kind is not handled.
char kindLetter(ec2::RestHandlerKind kind)
{
    switch (kind)
    {
        case ec2::RestHandlerKind::query: return 'Q';
        case ec2::RestHandlerKind::update: return 'U';
        case ec2::RestHandlerKind::functor: return 'F';
    }
    // Reached only for a value outside the three kinds. No expected row uses this letter, so such
    // a value fails the comparison.
    return '?';
}

// The record type each update path takes, as the update handler's table gives it.
template<ec2::ApiCommand::Value command, class T>
constexpr bool takes = std::is_same_v<typename ec2::CommandParamsType<command>::type, T>;
using namespace ec2;
// These checks run at compile time: if a command's record type changes, the build stops here
// instead of a request body being parsed as another type.
static_assert(takes<ApiCommand::setResourceStatus, ApiResourceStatusData>);
static_assert(takes<ApiCommand::setResourceParams, std::vector<ApiResourceParamWithRefData>>);
// Removing parameters takes the same full records as setting them, not a list of ids.
static_assert(takes<ApiCommand::removeResourceParams, std::vector<ApiResourceParamWithRefData>>);
// Removing a single camera, resource, hub, storage, rule, user, videowall or layout needs only its
// id, so these commands share one record type.
static_assert(takes<ApiCommand::removeCamera, ApiIdData>);
static_assert(takes<ApiCommand::addCameraBookmarkTags, std::vector<ApiCameraBookmarkTagData>>);
// Adding and removing tags take the same list type, as each tag record has to be given in full for
// either change.
static_assert(takes<ApiCommand::removeCameraBookmarkTags, std::vector<ApiCameraBookmarkTagData>>);
static_assert(takes<ApiCommand::removeResource, ApiIdData>);
static_assert(takes<ApiCommand::removeStreamHub, ApiIdData>);
static_assert(takes<ApiCommand::removeStorage, ApiIdData>);
static_assert(takes<ApiCommand::removeBusinessRule, ApiIdData>);
static_assert(takes<ApiCommand::removeUser, ApiIdData>);
static_assert(takes<ApiCommand::removeVideowall, ApiIdData>);
static_assert(takes<ApiCommand::removeLayout, ApiIdData>);
// Not a removal, but an id is likewise the whole input.
static_assert(takes<ApiCommand::forcePrimaryTimeServer, ApiIdData>);
static_assert(takes<ApiCommand::saveStreamHub, ApiStreamHubData>);
static_assert(takes<ApiCommand::saveServerUserAttributesList, std::vector<ApiStreamHubUserAttributesData>>);
static_assert(takes<ApiCommand::saveStorages, std::vector<ApiStorageData>>);
static_assert(takes<ApiCommand::saveStorage, ApiStorageData>);
// The plural removals take a list of id records, where their singular forms take one record.
static_assert(takes<ApiCommand::removeStorages, std::vector<ApiIdData>>);
static_assert(takes<ApiCommand::removeResources, std::vector<ApiIdData>>);
static_assert(takes<ApiCommand::saveCamera, ApiCameraData>);
static_assert(takes<ApiCommand::saveCameras, std::vector<ApiCameraData>>);
static_assert(takes<ApiCommand::saveCameraUserAttributesList, std::vector<ApiCameraAttributesData>>);
static_assert(takes<ApiCommand::addCameraHistoryItem, ApiCameraServerItemData>);
// A history item is removed by the same record that added it, unlike the removals by id above.
static_assert(takes<ApiCommand::removeCameraHistoryItem, ApiCameraServerItemData>);
static_assert(takes<ApiCommand::saveBusinessRule, ApiBusinessRuleData>);
static_assert(takes<ApiCommand::resetBusinessRules, ApiResetBusinessRuleData>);
// Broadcasting and executing an action share one record type, so only the command tells the two
// apart.
static_assert(takes<ApiCommand::broadcastBusinessAction, ApiBusinessActionData>);
static_assert(takes<ApiCommand::execBusinessAction, ApiBusinessActionData>);
static_assert(takes<ApiCommand::saveUser, ApiUserData>);
static_assert(takes<ApiCommand::saveVideowall, ApiVideowallData>);
static_assert(takes<ApiCommand::videowallControl, ApiVideowallControlMessageData>);
static_assert(takes<ApiCommand::saveLayouts, std::vector<ApiLayoutData>>);
static_assert(takes<ApiCommand::addStoredFile, ApiStoredFileData>);
static_assert(takes<ApiCommand::updateStoredFile, ApiStoredFileData>);
// Removal needs just the path, while adding and updating take the record of the file itself.
static_assert(takes<ApiCommand::removeStoredFile, ApiStoredFilePath>);
static_assert(takes<ApiCommand::uploadUpdate, ApiUpdateUploadData>);
static_assert(takes<ApiCommand::uploadUpdateResponce, ApiUpdateUploadResponceData>);
static_assert(takes<ApiCommand::installUpdate, ApiUpdateInstallData>);
static_assert(takes<ApiCommand::moduleInfo, ApiModuleData>);
// The list command takes a vector of the record that moduleInfo takes singly.
static_assert(takes<ApiCommand::moduleInfoList, std::vector<ApiModuleData>>);
static_assert(takes<ApiCommand::discoverPeer, ApiDiscoverPeerData>);
static_assert(takes<ApiCommand::addDiscoveryInformation, ApiDiscoveryData>);
static_assert(takes<ApiCommand::removeDiscoveryInformation, ApiDiscoveryData>);
static_assert(takes<ApiCommand::changeSystemName, ApiSystemNameData>);
static_assert(takes<ApiCommand::restoreDatabase, ApiDatabaseDumpData>);
static_assert(takes<ApiCommand::saveClientInfo, ApiClientInfoData>);

// Per row: whether a handler is of the class the table gives, and an update's default body.
struct RowCheck
{
    ec2::ApiCommand::Value command;
    // The class to test for is a different template instance in almost each row, so the cast is
    // hidden behind a function that takes the common handler base.
    std::function<bool(WmRestRequestHandler*)> isExpectedClass;
    // Stays empty for query and functor rows, which are not sent a body from here.
    QByteArray defaultBody;
};

// The row's example of the reference: a record that names real objects.
QByteArray exampleBody(ec2::ApiCommand::Value command)
{
    // Works on a copy, so the replacement below does not change the example itself. A body without
    // the placeholder passes through as it is.
    QByteArray body = ec2::restExample(command).body;
    return body.replace(ec2::kDumpPlaceholder, "ZHVtcA==");
}

// Expands the handler table once more with macros of its own, so the checks come out in the
// table's row order. The tests rely on this when they use one index for the checks, the created
// handlers and kExpectedRows.
std::vector<RowCheck> rowChecks()
{
    using namespace ec2;
    std::vector<RowCheck> checks;
// Query rows share one handler template, except dumpDatabaseToFile, which has a handler class of
// its own. The branch is chosen at compile time, but both branches must still compile because the
// lambda is not a template.
#define CHECK_QUERY(name, In, Out) \
    checks.push_back({ApiCommand::name, [](WmRestRequestHandler* h) \
        { \
            if constexpr (ApiCommand::name == ApiCommand::dumpDatabaseToFile) \
                return dynamic_cast<DumpDatabaseToFileHttpHandler<FakeQueryProcessor>*>(h) != nullptr; \
            else \
                return dynamic_cast<QueryHttpHandler2<In, Out, FakeQueryProcessor>*>(h) != nullptr; \
        }, {}});
// The row gives no record type, so it is looked up from the command through the same trait that
// the static assertions above check. The example body is stored too, for the HTTP test to post.
#define CHECK_UPDATE(name) \
    checks.push_back({ApiCommand::name, [](WmRestRequestHandler* h) \
        { \
            using T = CommandParamsType<ApiCommand::name>::type; \
            return dynamic_cast<UpdateHttpHandler<T, FakeConnection>*>(h) != nullptr; \
        }, exampleBody(ApiCommand::name)});
// The function argument is not part of the handler's type, so this check covers the input and
// output records but not which function a row calls.
#define CHECK_FUNCTOR(name, In, Out, function) \
    checks.push_back({ApiCommand::name, [](WmRestRequestHandler* h) \
        { return dynamic_cast<FlexibleQueryHttpHandler<In, Out, RestFunctor<In, Out>>*>(h) != nullptr; }, {}});
    // Each row of the table becomes one push_back through the macro of its kind. The macros are
    // undefined right afterwards so that they do not leak into the rest of the file.
    EC2_REST_HANDLERS(CHECK_QUERY, CHECK_UPDATE, CHECK_FUNCTOR)
#undef CHECK_QUERY
#undef CHECK_UPDATE
#undef CHECK_FUNCTOR
    return checks;
}

// Compares the compiled table with the written list, so adding, moving or removing a row also
// requires a change to kExpectedRows.
TEST(RestHandlerTableTest, RowsFollowTheFixedOrder)
{
    // The loop uses one index for both arrays, so a difference in length has to end the test
    // before it reads past the shorter one.
    ASSERT_EQ(std::size(kExpectedRows), std::size(ec2::kRestHandlerRows));
    for (size_t i = 0; i < std::size(kExpectedRows); ++i)
    {
        // Comparing names rather than enum values also checks the text that becomes the last part
        // of the path.
        EXPECT_EQ(QLatin1String(kExpectedRows[i].first), ec2::ApiCommand::toString(ec2::kRestHandlerRows[i].command))
            << "row " << i + 1;
        EXPECT_EQ(kExpectedRows[i].second, kindLetter(ec2::kRestHandlerRows[i].kind)) << kExpectedRows[i].first;
    }
}

// Creates the handlers without a server and checks path, class and command for each position.
TEST(RestHandlerTableTest, HandlersAreCreatedOnceEachInTableOrder)
{
    // The context keeps pointers to these two objects, so they are declared first. Locals are
    // destroyed in reverse order, which means the handlers collected below go before the objects
    // they were created with.
    FakeQueryProcessor queryProcessor;
    test::FakeFactory factory;
    ec2::RestHandlerContext<FakeQueryProcessor, FakeConnection, test::FakeFactory> context;
    context.queryProcessor = &queryProcessor;
    context.connection = std::make_shared<FakeConnection>(&queryProcessor);
    context.factory = &factory;

    std::vector<std::pair<QString, std::unique_ptr<WmRestRequestHandler>>> created;
    ec2::createRestHandlers(context,
        [&](const QString& path, std::unique_ptr<WmRestRequestHandler> handler)
        {
            // The callback receives ownership of each handler and has to move it into the list,
            // which also records the order of creation.
            created.emplace_back(path, std::move(handler));
        });

    const std::vector<RowCheck> checks = rowChecks();
    // Both size checks must hold before the loop, since it reads three sequences with the same
    // index.
    ASSERT_EQ(std::size(kExpectedRows), created.size());
    ASSERT_EQ(created.size(), checks.size());
    // A set keeps equal paths only once, so a path registered twice makes it smaller than the list
    // of handlers.
    QSet<QString> paths;
    for (size_t i = 0; i < created.size(); ++i)
    {
        const QString name = QLatin1String(kExpectedRows[i].first);
        EXPECT_EQ(QStringLiteral("ec2/") + name, created[i].first);
        paths.insert(created[i].first);
        WmRestRequestHandler* handler = created[i].second.get();
        EXPECT_TRUE(checks[i].isExpectedClass(handler)) << name.toStdString();
        // The command can be read only through this base class. Handlers that do not derive from
        // it skip the comparison and are covered by the class check above.
        if (auto query = dynamic_cast<ec2::AbstractQueryHttpHandler*>(handler))
        {
            EXPECT_EQ(checks[i].command, query->command()) << name.toStdString();
        }
        // Works in both directions: an update row must have an update handler, and a query or
        // functor row must not have one.
        EXPECT_EQ(kExpectedRows[i].second == 'U', dynamic_cast<ec2::AbstractUpdateHttpHandler*>(handler) != nullptr)
            << name.toStdString();
    }
    // The cast matches the signed size of QSet and avoids a comparison between signed and unsigned
    // values.
    EXPECT_EQ(int(created.size()), paths.size());
    // Registered by the subsystems that come later.
    for (const char* later: {"ec2/activeConnections", "ec2/timeSync"})
    {
        EXPECT_FALSE(paths.contains(QLatin1String(later))) << later;
    }
}

// Adds nothing to the base fixture; it gives these HTTP tests a suite name of their own.
class RestHandlerTableHttpTest: public test::RestServerFixture
{
};

// Every path over HTTP: its own method runs its kind of work, the other method is 400.
TEST_F(RestHandlerTableHttpTest, EveryPathServesItsMethod)
{
    const std::vector<RowCheck> checks = rowChecks();
    for (size_t i = 0; i < checks.size(); ++i)
    {
        // The path comes from the command through restPath, so a request reaches its handler only
        // if that function and the registration agree.
        const QString path = ec2::restPath(checks[i].command);
        const std::string name = path.toStdString();
        // The kind is taken from the written list by position, which holds as long as the table
        // follows the fixed order.
        const char kind = kExpectedRows[i].second;
        // The fakes keep counting through the whole loop, so each row notes the totals first and
        // then looks only at the change it caused.
        const size_t queriesBefore = queryProcessor.queries().size();
        const size_t updatesBefore = queryProcessor.updates().size();
        const size_t loginsBefore = factory.logins().size();
        const int settingsBefore = factory.settingsReads();
        const int statisticsBefore = factory.statisticsCalls();

        if (kind == 'U')
        {
            // The refused method goes first. It must give an empty answer and record no update, so
            // the single update counted below belongs to the POST.
            const test::RestAnswer wrong = get(path);
            EXPECT_EQ(400, wrong.status) << name;
            EXPECT_TRUE(wrong.body.isEmpty()) << name;
            EXPECT_EQ(updatesBefore, queryProcessor.updates().size()) << name;

            EXPECT_EQ(200, post(path, "application/json", checks[i].defaultBody).status) << name;
            const auto updates = queryProcessor.updates();
            // This stops the test if nothing was recorded, because back() must not be called on an
            // empty list.
            ASSERT_EQ(updatesBefore + 1, updates.size()) << name;
            EXPECT_EQ(checks[i].command, updates.back().command) << name;
            // The rest of the loop body is for the kinds that are read with GET.
            continue;
        }

        // Query and functor paths refuse POST even with a well-formed JSON body.
        const test::RestAnswer wrong = post(path, "application/json", "{}");
        EXPECT_EQ(400, wrong.status) << name;
        EXPECT_TRUE(wrong.body.isEmpty()) << name;
        // Only dumpDatabaseToFile is requested with a folder; the other paths must answer 200 with
        // no parameters at all.
        const QString query = checks[i].command == ec2::ApiCommand::dumpDatabaseToFile
            ? QStringLiteral("?folder=table.db") : QString();
        EXPECT_EQ(200, get(path + query).status) << name;
        if (kind == 'Q')
        {
            const auto queries = queryProcessor.queries();
            // Exactly one more query must have arrived. The refused POST came after the count was
            // taken, so a query it started would show up here as well.
            ASSERT_EQ(queriesBefore + 1, queries.size()) << name;
            EXPECT_EQ(checks[i].command, queries.back().command) << name;
        }
        else
        {
            // A functor does its work without the query processor, so that count must not move.
            EXPECT_EQ(queriesBefore, queryProcessor.queries().size()) << name;
            // The growth of the three counters is added up and must be exactly one. A functor that
            // logs in once gives 1 + 0 + 0, while one that does nothing, or calls two of them,
            // fails.
            EXPECT_EQ(1, int(factory.logins().size() - loginsBefore) + factory.settingsReads() - settingsBefore
                + factory.statisticsCalls() - statisticsBefore) << name;
        }
        // Reading must not change anything: neither the refused POST nor the GET may leave an
        // update behind.
        EXPECT_EQ(updatesBefore, queryProcessor.updates().size()) << name;
    }
}

} // namespace
