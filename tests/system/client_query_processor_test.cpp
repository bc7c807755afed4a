// The library as a client of a real server: reads of every kind through the client query
// processor (the UBJSON answer, and the same answer in JSON through a relay), changes of
// every kind with their log rows, the error mapping, remote connect and test, the
// older-server probe, and stopping with requests in flight.
#include "system_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/stand_in_digest_gate.h"
#include "support/stand_in_http_server.h"
#include "support/test_certificates.h"

#include "query/client_query_processor.h"
#include "connection/compatibility_items.h"
#include "connection/ec2_connection_factory.h"
#include "connection/old_ec_connection.h"
#include "connection/remote_ec2_connection.h"
#include "bus/transaction_message_bus.h"

#include "common/http/wm_tls_context.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"
#include "common/api/wm_trellis_connection_factory.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QUrlQuery>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace test {
namespace {

using namespace ec2;
using namespace std::chrono_literals;

// The limit for a single wait. The helpers below give up after it and report the code -1, which no
// test expects, so a handler that is not called fails a test instead of hanging it.
constexpr auto kWait = 60s;

// A port on 127.0.0.1 where nothing listens (bound, read and closed again).
int unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one; getsockname() then reads back which it
    // chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket address holds the port in network byte order, while QUrl::setPort() takes it in
    // the host's.
    return ntohs(address.sin_port);
}

// Works on its own copy, so the caller's URL stays without credentials.
QUrl withCredentials(QUrl url, const QString& user, const QString& password)
{
    url.setUserName(user);
    url.setPassword(password);
    return url;
}

// The defaults are what a timed-out read returns: the code -1 and an empty output.
template<class Output>
struct QueryResult
{
    ErrorCode code = ErrorCode(-1);
    Output output{};
};

// Runs one read through the processor and waits for its handler.
template<class Input, class Output>
QueryResult<Output> runQuery(ClientQueryProcessor* processor, const QUrl& url, ApiCommand::Value command,
    Input input = {})
{
    // The handler shares the promise because it may still run after a timeout has ended this
    // function; a promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<QueryResult<Output>>>();
    auto future = promise->get_future();
    processor->processQueryAsync<Input, Output>(url, command, input,
        [promise](ErrorCode code, const Output& output) { promise->set_value({code, output}); });
    if (future.wait_for(kWait) != std::future_status::ready)
        return {};
    return future.get();
}

// Turns an asynchronous call into a blocking one: run receives a handler, passes it on, and the
// code it is called with is returned, or -1 after kWait. The handler may be called once at most,
// since a second set_value() on the promise throws.
template<class Run>
ErrorCode waitForCode(Run run)
{
    auto promise = std::make_shared<std::promise<ErrorCode>>();
    auto future = promise->get_future();
    run([promise](ErrorCode code) { promise->set_value(code); });
    if (future.wait_for(kWait) != std::future_status::ready)
        return ErrorCode(-1);
    return future.get();
}

// For the processor that is told the URL with each request. The overload below serves the one that
// keeps its URL, as a remote connection does.
template<class T>
ErrorCode runUpdate(ClientQueryProcessor* processor, const QUrl& url, const WmTransaction<T>& tran)
{
    return waitForCode([&](auto handler) { processor->processUpdateAsync(url, tran, handler); });
}

template<class T>
ErrorCode runUpdate(FixedUrlClientQueryProcessor* processor, const WmTransaction<T>& tran)
{
    return waitForCode([&](auto handler) { processor->processUpdateAsync(tran, handler); });
}

// What a handler with a request id was called with. An id of 0 together with the code -1 means
// that it was not called in time; ids of requests that started are above 0.
template<class Value>
struct Outcome
{
    int requestId = 0;
    ErrorCode code = ErrorCode(-1);
    Value value{};
};

// Stores a new handler in *handler and returns, as second, the future of its one call. The caller
// passes the handler on and waits itself, because it also needs the request id that the call
// returns.
template<class Value>
std::pair<int, std::future<Outcome<Value>>> expectOutcome(impl::TwoParamHandlerPtr<Value>* handler)
{
    auto promise = std::make_shared<std::promise<Outcome<Value>>>();
    auto future = promise->get_future();
    *handler = impl::makeHandler<Value>(
        [promise](int requestId, ErrorCode code, const Value& value) { promise->set_value({requestId, code, value}); });
    return {0, std::move(future)};
}

// Runs the library's client side inside the test process against the fixture's server. The factory
// provides the query processor and makes the connections; the server's REST answers show what a
// change really did.
class ClientQueryProcessorTest: public SystemTest
{
protected:
    void SetUp() override
    {
        SystemTest::SetUp();
        ensureCoreApplication(); // the client's bus runs an event loop in its thread
        m_factory = std::make_unique<Ec2DirectConnectionFactory>(Wm::PeerType::desktopClient);
    }

    // The connection goes before the factory that made it, and both before the server. The
    // video-wall id is static: left set, it would go out as a header with the reads of later
    // tests.
    void TearDown() override
    {
        m_connection.reset();
        m_factory.reset();
        WmTrellisConnectionFactory::setVideowallGuid(WmUuid());
        SystemTest::TearDown();
    }

    // The processor belongs to the factory, so a pointer taken here is of no use after
    // m_factory.reset().
    ClientQueryProcessor* processor() { return m_factory->clientQueryProcessor(); }
    // The password comes first because it is what the tests vary most: serverUrl("wrong") is the
    // administrator with a bad password, while another user needs both arguments.
    QUrl serverUrl(const QString& password = kAdminPassword, const QString& user = QStringLiteral("admin")) const
    {
        // server() is not const, hence the cast; its URL is merely read.
        return withCredentials(const_cast<ClientQueryProcessorTest*>(this)->server().url(), user, password);
    }

    // The blocking form of connectAsync(). An id above 0 says that the request was started, and
    // the handler has to be called with that same id. If it is not called within kWait, the
    // default outcome with the code -1 comes back.
    Outcome<AbstractECConnectionPtr> connect(const QUrl& url, const ApiClientInfoData& clientInfo = {})
    {
        impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler;
        auto future = expectOutcome(&handler).second;
        const int requestId = m_factory->connectAsync(url, clientInfo, handler);
        EXPECT_GT(requestId, 0);
        if (future.wait_for(kWait) != std::future_status::ready)
            return {};
        Outcome<AbstractECConnectionPtr> outcome = future.get();
        EXPECT_EQ(requestId, outcome.requestId);
        return outcome;
    }

    // The same pattern for testConnectionAsync(), whose handler gets the server's description
    // instead of a connection.
    Outcome<WmConnectionInfo> testConnection(const QUrl& url)
    {
        impl::TwoParamHandlerPtr<WmConnectionInfo> handler;
        auto future = expectOutcome(&handler).second;
        const int requestId = m_factory->testConnectionAsync(url, handler);
        EXPECT_GT(requestId, 0);
        if (future.wait_for(kWait) != std::future_status::ready)
            return {};
        Outcome<WmConnectionInfo> outcome = future.get();
        EXPECT_EQ(requestId, outcome.requestId);
        return outcome;
    }

    // Connects as the administrator; the connection stays for the test.
    RemoteEC2Connection* remote()
    {
        // Connects at the first call and hands out the same connection afterwards. The checks are
        // EXPECT_ because ASSERT_ cannot be used in a function that returns a value; after a
        // failed connect the cast gives a null pointer.
        if (!m_connection)
        {
            const auto outcome = connect(serverUrl());
            EXPECT_EQ(ErrorCode::ok, outcome.code);
            m_connection = outcome.value;
        }
        return dynamic_cast<RemoteEC2Connection*>(m_connection.get());
    }

    // Reads the whole transaction log through REST and counts the rows of one command. Tests
    // compare a count taken before a change with one taken after it, as the log can already hold
    // such rows.
    int logRowCount(ApiCommand::Value command)
    {
        int count = 0;
        for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
            count += row.tran.command == command ? 1 : 0;
        return count;
    }

    std::unique_ptr<Ec2DirectConnectionFactory> m_factory;
    // Set by remote(). Tests that need a connection of their own keep it in a local variable
    // instead.
    AbstractECConnectionPtr m_connection;
};

// --- reads ---------------------------------------------------------------------------------

class ReadsTest: public ClientQueryProcessorTest
{
protected:
    // Fills the server so that the reads have records to answer.
    void fill()
    {
        // The records are saved through the library's own connection, so filling the server
        // already exercises lists as well as single records.
        FixedUrlClientQueryProcessor* qp = remote()->queryProcessor();
        // Kept in a member because the reads use its id and its parentId as filters.
        m_camera = camera(QStringLiteral("door"));
        ASSERT_EQ(ErrorCode::ok, runUpdate(qp, WmTransaction<ApiCameraData>(ApiCommand::saveCamera, m_camera)));
        ApiLayoutData layout;
        layout.id = WmUuid::createUuid();
        layout.name = QStringLiteral("lobby");
        ASSERT_EQ(ErrorCode::ok,
            runUpdate(qp, WmTransaction<ApiLayoutDataList>(ApiCommand::saveLayouts, ApiLayoutDataList{layout})));
        ApiStoredFileData file;
        // Found again twice: listDirectory asks for "notes", getStoredFile for the full path.
        file.path = QStringLiteral("notes/a.txt");
        file.data = "stored bytes";
        ASSERT_EQ(ErrorCode::ok, runUpdate(qp, WmTransaction<ApiStoredFileData>(ApiCommand::addStoredFile, file)));
        ApiResourceParamWithRefData param;
        // Belongs to the camera, so getResourceParams has something to return when it is narrowed
        // to the camera's id.
        param.resourceId = m_camera.id;
        param.name = QStringLiteral("fps");
        param.value = QStringLiteral("25");
        ASSERT_EQ(ErrorCode::ok, runUpdate(qp, WmTransaction<ApiResourceParamWithRefDataList>(
            ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{param})));
        ApiCameraServerItemData history;
        // The history refers to its camera by physicalId, not by id.
        history.cameraUniqueId = m_camera.physicalId;
        history.serverGuid = WmUuid::createUuid();
        history.timestamp = 1000;
        ASSERT_EQ(ErrorCode::ok,
            runUpdate(qp, WmTransaction<ApiCameraServerItemData>(ApiCommand::addCameraHistoryItem, history)));
        ApiStreamHubData server;
        server.id = WmUuid::createUuid();
        server.name = QStringLiteral("recorder");
        ASSERT_EQ(ErrorCode::ok, runUpdate(qp, WmTransaction<ApiStreamHubData>(ApiCommand::saveStreamHub, server)));
    }

    // The read through the client (UBJSON) and through a relay that asks the server for
    // JSON decode to the same output, equal to what the server's JSON answer says.
    template<class Input, class Output>
    void checkRead(ApiCommand::Value command, Input input, bool expectContent)
    {
        SCOPED_TRACE(ApiCommand::toString(command).toStdString());
        const QueryResult<Output> viaUbjson = runQuery<Input, Output>(processor(), serverUrl(), command, input);
        ASSERT_EQ(ErrorCode::ok, viaUbjson.code);
        // The processor sends the same request as before, and the relay alters the format on the
        // way. The answer is therefore JSON although UBJSON was asked for, and the processor has
        // to decode what it gets, not what it requested.
        const QueryResult<Output> viaJson = runQuery<Input, Output>(processor(),
            withCredentials(m_relay->url(), QStringLiteral("admin"), kAdminPassword), command, input);
        ASSERT_EQ(ErrorCode::ok, viaJson.code);
        // Comparing the JSON text of both outputs works for all output types, whether they can be
        // compared directly or not.
        EXPECT_EQ(QJson::serialized(viaUbjson.output), QJson::serialized(viaJson.output));
        // Two equally empty answers would also be equal. Where fill() or the server itself
        // supplies records, the caller passes true and the output has to differ from a default
        // one; for the other kinds an empty answer is fine.
        if (expectContent)
        {
            EXPECT_NE(QJson::serialized(Output{}), QJson::serialized(viaUbjson.output));
        }
    }

    void SetUp() override
    {
        // The base class comes first: the relay forwards to the server that it starts.
        ClientQueryProcessorTest::SetUp();
        // Forwards to the server with the administrator's credentials, asking for JSON; it
        // logs the client in and proves itself as a server does.
        m_relayGate.addUser(QStringLiteral("admin"), kAdminPassword);
        m_relay = std::make_unique<StandInHttpServer>(
            [this](const StandInRequest& request)
            {
                // The gate deals with the login and runs the inner function for a request that has
                // passed it; that function then makes a request of its own to the real server.
                return m_relayGate.answer(request, [&](const QString&)
                    {
                        QByteArray target = request.target;
                        // For example "/ec2/getLayouts?format=ubjson" becomes
                        // "/ec2/getLayouts?format=json". The path and the other items go through
                        // unchanged, so an id filter still works.
                        target.replace("format=ubjson", "format=json");
                        WmHttpClient http;
                        http.setUserName(QStringLiteral("admin"));
                        http.setUserPassword(kAdminPassword);
                        // A failed forwarding becomes a 502, so that checkRead() stops at a code
                        // that is not ok instead of comparing an empty answer.
                        if (!http.doGet(QUrl(server().url().toString() + QString::fromLatin1(target))))
                            return StandInHttpServer::response(502);
                        // Status, body and content type are passed back as they came; the content
                        // type is what tells the processor that the body is JSON.
                        return StandInHttpServer::keptResponse(http.statusCode(), http.body(), http.contentType());
                    });
            });
    }

    void TearDown() override
    {
        // The relay's handler reaches into the fixture for the server and the gate, so it has to
        // be gone before the server is.
        m_relay.reset();
        ClientQueryProcessorTest::TearDown();
    }

    // Declared before the relay that uses it, so it is also destroyed after it.
    StandInDigestGate m_relayGate;
    std::unique_ptr<StandInHttpServer> m_relay;
    ApiCameraData m_camera;
};

// Covers the different kinds of input: nothing (nullptr), an id, a path and login data. A read
// that takes an id is given an empty one to get all records.
TEST_F(ReadsTest, everyReadKindDecodesAlikeFromUbjsonAndJson)
{
    fill();
    checkRead<WmUuid, ApiResourceParamWithRefDataList>(ApiCommand::getResourceParams, WmUuid(), true);
    // The same read narrowed to one owner; the camera's parameter from fill() keeps the answer
    // from being empty.
    checkRead<WmUuid, ApiResourceParamWithRefDataList>(ApiCommand::getResourceParams, m_camera.id, true);
    checkRead<std::nullptr_t, ApiResourceTypeDataList>(ApiCommand::getResourceTypes, nullptr, true);
    checkRead<WmUuid, ApiCameraDataList>(ApiCommand::getCameras, WmUuid(), true);
    // For cameras the id filters by parent, not by the camera itself.
    checkRead<WmUuid, ApiCameraDataList>(ApiCommand::getCameras, m_camera.parentId, true);
    checkRead<std::nullptr_t, ApiCameraServerItemDataList>(ApiCommand::getCameraHistoryItems, nullptr, true);
    checkRead<std::nullptr_t, ApiCameraBookmarkTagDataList>(ApiCommand::getCameraBookmarkTags, nullptr, false);
    checkRead<WmUuid, ApiCameraAttributesDataList>(ApiCommand::getCameraUserAttributes, WmUuid(), false);
    checkRead<WmUuid, ApiStreamHubDataList>(ApiCommand::getStreamHubs, WmUuid(), true);
    checkRead<WmUuid, ApiStreamHubUserAttributesDataList>(ApiCommand::getServerUserAttributes, WmUuid(), false);
    checkRead<WmUuid, ApiStorageDataList>(ApiCommand::getStorages, WmUuid(), false);
    checkRead<WmUuid, ApiUserDataList>(ApiCommand::getUsers, WmUuid(), true);
    checkRead<std::nullptr_t, ApiLayoutDataList>(ApiCommand::getLayouts, nullptr, true);
    checkRead<std::nullptr_t, ApiVideowallDataList>(ApiCommand::getVideowalls, nullptr, false);
    checkRead<std::nullptr_t, ApiBusinessRuleDataList>(ApiCommand::getBusinessRules, nullptr, true);
    checkRead<ApiStoredFilePath, ApiStoredFilePathList>(ApiCommand::listDirectory,
        ApiStoredFilePath(QStringLiteral("notes")), true);
    checkRead<ApiStoredFilePath, ApiStoredFileData>(ApiCommand::getStoredFile,
        ApiStoredFilePath(QStringLiteral("notes/a.txt")), true);
    checkRead<std::nullptr_t, ApiDiscoveryDataList>(ApiCommand::getDiscoveryData, nullptr, false);
    // Both dumps are compared in full like any other output, so no change may reach the database
    // between the two reads.
    checkRead<std::nullptr_t, ApiDatabaseDumpData>(ApiCommand::dumpDatabase, nullptr, true);
    checkRead<ApiLoginData, WmConnectionInfo>(ApiCommand::connect, ApiLoginData(), true);
}

TEST_F(ReadsTest, statusListReadsAllOrOne)
{
    ApiResourceStatusData status;
    // A random id without a resource behind it. This test does not call fill(), so this status is
    // the record it can count on.
    status.id = WmUuid::createUuid();
    status.status = Wm::ResourceStatus::online;
    ASSERT_EQ(ErrorCode::ok, runUpdate(remote()->queryProcessor(),
        WmTransaction<ApiResourceStatusData>(ApiCommand::setResourceStatus, status)));
    checkRead<WmUuid, ApiResourceStatusDataList>(ApiCommand::getStatusList, WmUuid(), true);
    // Narrowed to the id just saved; the answer must still have content.
    checkRead<WmUuid, ApiResourceStatusDataList>(ApiCommand::getStatusList, status.id, true);
}

// Takes a dump through the remote connection in both ways, to the client and to a file, and then
// offers the server something that cannot be restored.
TEST_F(ReadsTest, databaseDumpsThroughTheRemoteConnection)
{
    fill();
    impl::TwoParamHandlerPtr<ApiDatabaseDumpData> dumpHandler;
    auto dumped = expectOutcome(&dumpHandler).second;
    // The returned id is compared below with the one the handler receives, which is how a caller
    // matches answers to requests.
    const int dumpId = remote()->dumpDatabaseAsync(dumpHandler);
    ASSERT_EQ(std::future_status::ready, dumped.wait_for(kWait));
    const auto dump = dumped.get();
    EXPECT_EQ(dumpId, dump.requestId);
    EXPECT_EQ(ErrorCode::ok, dump.code);
    // Each SQLite database file starts with this text, so the dump is the database file itself.
    EXPECT_TRUE(dump.value.data.startsWith("SQLite format 3"));

    auto fileCode = std::make_shared<std::promise<ErrorCode>>();
    auto fileFuture = fileCode->get_future();
    remote()->dumpDatabaseToFileAsync(QStringLiteral("client-copy.sqlite"),
        impl::makeHandler([fileCode](int, ErrorCode code) { fileCode->set_value(code); }));
    ASSERT_EQ(std::future_status::ready, fileFuture.wait_for(kWait));
    EXPECT_EQ(ErrorCode::ok, fileFuture.get());

    // A dump that is not a database: the server refuses it (500), the client hears 3.
    ApiDatabaseDumpData bad;
    bad.data = "not a database";
    auto restoreCode = std::make_shared<std::promise<ErrorCode>>();
    auto restoreFuture = restoreCode->get_future();
    remote()->restoreDatabaseAsync(bad,
        impl::makeHandler([restoreCode](int, ErrorCode code) { restoreCode->set_value(code); }));
    ASSERT_EQ(std::future_status::ready, restoreFuture.wait_for(kWait));
    EXPECT_EQ(ErrorCode::serverError, restoreFuture.get());
}

// --- changes -------------------------------------------------------------------------------

struct UpdateCase
{
    const char* name;
    // The command expected in the log, which is not always the one posted: saveCameras is logged
    // as saveCamera, and removing a camera as a generic resource as removeCamera.
    ApiCommand::Value loggedAs;
    // Builds and posts the transaction. Hiding the record's type here lets cases with different
    // records share one table.
    std::function<ErrorCode(FixedUrlClientQueryProcessor*)> post;
};

// Copies the command and the record into the returned function. The transaction is built when that
// function is called, so nothing of it exists before the case runs.
template<class T>
std::function<ErrorCode(FixedUrlClientQueryProcessor*)> posting(ApiCommand::Value command, T params)
{
    return [command, params](FixedUrlClientQueryProcessor* qp)
        { return runUpdate(qp, WmTransaction<T>(command, params)); };
}

// The fixture's camera maker, for the table below.
struct Cameras: SystemTest
{
    using SystemTest::camera;
};

// The order of the table is part of the test, since its cases run one after the other on the same
// server. An object is saved before something refers to it and removed after that: the door before
// its attributes, status and parameter, the storage removed before its server, and both cameras
// removed at the very end.
std::vector<UpdateCase> updateCases()
{
    const ApiCameraData door = Cameras::camera(QStringLiteral("door"));
    const ApiCameraData gate = Cameras::camera(QStringLiteral("gate"));
    ApiCameraAttributesData attributes;
    attributes.cameraID = door.id;
    attributes.cameraName = QStringLiteral("front door");
    // One record for two cases: it is added to the history and then removed again.
    ApiCameraServerItemData history;
    history.cameraUniqueId = door.physicalId;
    history.serverGuid = WmUuid::createUuid();
    history.timestamp = 42;
    ApiResourceStatusData status;
    status.id = door.id;
    status.status = Wm::ResourceStatus::online;
    ApiResourceParamWithRefData param;
    param.resourceId = door.id;
    param.name = QStringLiteral("fps");
    param.value = QStringLiteral("30");
    ApiStreamHubData server;
    server.id = WmUuid::createUuid();
    server.name = QStringLiteral("second server");
    server.authKey = QStringLiteral("server key");
    ApiStorageData storage;
    storage.id = WmUuid::createUuid();
    // Ties the storage to the server saved just before it in the table.
    storage.parentId = server.id;
    storage.name = QStringLiteral("disk");
    storage.url = QStringLiteral("/mnt/disk");
    ApiStreamHubUserAttributesData serverAttributes;
    serverAttributes.serverID = server.id;
    serverAttributes.serverName = QStringLiteral("renamed");
    ApiUserData user;
    user.id = WmUuid::createUuid();
    user.name = QStringLiteral("operator");
    user.digest = QByteArray(32, 'd'); // a new user without one is refused
    ApiLayoutData layout;
    layout.id = WmUuid::createUuid();
    layout.name = QStringLiteral("lobby");
    ApiVideowallData videowall;
    videowall.id = WmUuid::createUuid();
    videowall.name = QStringLiteral("wall");
    ApiBusinessRuleData rule;
    rule.id = WmUuid::createUuid();
    rule.comment = QStringLiteral("a rule");
    ApiStoredFileData file;
    file.path = QStringLiteral("notes/b.txt");
    file.data = "bytes";
    ApiDiscoveryData discovery;
    // The discovery entry names the same server, and is removed while that server still exists.
    discovery.id = server.id;
    discovery.url = QStringLiteral("http://10.0.0.2:7001");

    return {
        {"saveCamera", ApiCommand::saveCamera, posting(ApiCommand::saveCamera, door)},
        {"saveCameras", ApiCommand::saveCamera, posting(ApiCommand::saveCameras, ApiCameraDataList{gate})},
        {"saveCameraUserAttributesList", ApiCommand::saveCameraUserAttributes,
            posting(ApiCommand::saveCameraUserAttributesList, ApiCameraAttributesDataList{attributes})},
        {"addCameraHistoryItem", ApiCommand::addCameraHistoryItem, posting(ApiCommand::addCameraHistoryItem, history)},
        {"removeCameraHistoryItem", ApiCommand::removeCameraHistoryItem,
            posting(ApiCommand::removeCameraHistoryItem, history)},
        {"setResourceStatus", ApiCommand::setResourceStatus, posting(ApiCommand::setResourceStatus, status)},
        {"setResourceParams", ApiCommand::setResourceParam,
            posting(ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{param})},
        {"saveStreamHub", ApiCommand::saveStreamHub, posting(ApiCommand::saveStreamHub, server)},
        {"saveStorages", ApiCommand::saveStorage, posting(ApiCommand::saveStorages, ApiStorageDataList{storage})},
        {"saveServerUserAttributesList", ApiCommand::saveServerUserAttributes,
            posting(ApiCommand::saveServerUserAttributesList, ApiStreamHubUserAttributesDataList{serverAttributes})},
        {"saveUser", ApiCommand::saveUser, posting(ApiCommand::saveUser, user)},
        {"saveLayouts", ApiCommand::saveLayout, posting(ApiCommand::saveLayouts, ApiLayoutDataList{layout})},
        {"saveVideowall", ApiCommand::saveVideowall, posting(ApiCommand::saveVideowall, videowall)},
        {"saveBusinessRule", ApiCommand::saveBusinessRule, posting(ApiCommand::saveBusinessRule, rule)},
        {"addStoredFile", ApiCommand::addStoredFile, posting(ApiCommand::addStoredFile, file)},
        {"removeStoredFile", ApiCommand::removeStoredFile,
            posting(ApiCommand::removeStoredFile, ApiStoredFilePath(file.path))},
        {"addDiscoveryInformation", ApiCommand::addDiscoveryInformation,
            posting(ApiCommand::addDiscoveryInformation, discovery)},
        {"removeDiscoveryInformation", ApiCommand::removeDiscoveryInformation,
            posting(ApiCommand::removeDiscoveryInformation, discovery)},
        {"removeLayout", ApiCommand::removeLayout, posting(ApiCommand::removeLayout, ApiIdData(layout.id))},
        {"removeVideowall", ApiCommand::removeVideowall,
            posting(ApiCommand::removeVideowall, ApiIdData(videowall.id))},
        {"removeBusinessRule", ApiCommand::removeBusinessRule,
            posting(ApiCommand::removeBusinessRule, ApiIdData(rule.id))},
        {"removeStorages", ApiCommand::removeStorage,
            posting(ApiCommand::removeStorages, ApiIdDataList{ApiIdData(storage.id)})},
        {"removeUser", ApiCommand::removeUser, posting(ApiCommand::removeUser, ApiIdData(user.id))},
        {"removeStreamHub", ApiCommand::removeStreamHub, posting(ApiCommand::removeStreamHub, ApiIdData(server.id))},
        // A generic removal is logged under the removal command of the object's kind.
        {"removeResource", ApiCommand::removeCamera, posting(ApiCommand::removeResource, ApiIdData(gate.id))},
        {"removeResources", ApiCommand::removeCamera,
            posting(ApiCommand::removeResources, ApiIdDataList{ApiIdData(door.id)})},
    };
}

TEST_F(ClientQueryProcessorTest, everyKindOfChangeIsAppliedWithItsLogRow)
{
    FixedUrlClientQueryProcessor* qp = remote()->queryProcessor();
    for (const UpdateCase& update: updateCases())
    {
        SCOPED_TRACE(update.name);
        // Counted anew for each case, because some share a command: saveCamera and saveCameras
        // both add saveCamera rows.
        const int before = logRowCount(update.loggedAs);
        EXPECT_EQ(ErrorCode::ok, update.post(qp));
        // Exactly one row more. The list cases hold a single record each, and a list is logged
        // under the command for single records, so one record means one row.
        EXPECT_EQ(before + 1, logRowCount(update.loggedAs));
    }
    // What the changes left: the two cameras were saved and then removed again.
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());
    // The layout, too, was saved and removed again within the table.
    EXPECT_TRUE(query<ApiLayoutDataList>(QStringLiteral("ec2/getLayouts")).empty());
}

TEST_F(ClientQueryProcessorTest, theBodyDecodesOnTheServerIntoTheTransactionAsBuilt)
{
    // The UBJSON body is the transaction exactly as the caller built it: the log row
    // carries its command and record; stamp and peer are the server's.
    const ApiCameraData door = camera(QStringLiteral("door"));
    // Kept in a variable, rather than built within the call, so that it can be looked at after it
    // was sent.
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, door);
    ASSERT_EQ(ErrorCode::ok, runUpdate(remote()->queryProcessor(), tran));
    EXPECT_EQ(0, tran.persistentInfo.sequence); // the caller's copy is not stamped
    const auto cameras = query<ApiCameraDataList>(QStringLiteral("ec2/getCameras"));
    ASSERT_EQ(1u, cameras.size());
    // Compares the whole record with what REST returns, so a field lost or altered on the way
    // through UBJSON, the server and its database would show.
    EXPECT_EQ(door, cameras.front());
}

TEST_F(ClientQueryProcessorTest, bookmarkTagsParamsAndCameraRemovalOnceTheServerServesThem)
{
    // removeCamera, addCameraBookmarkTags, removeCameraBookmarkTags and
    // removeResourceParams come with the REST rows still to be added; until then the
    // server answers 404 (the client hears 3) and the case is skipped.
    FixedUrlClientQueryProcessor* qp = remote()->queryProcessor();
    const ApiCameraData door = camera(QStringLiteral("door"));
    ASSERT_EQ(ErrorCode::ok, runUpdate(qp, WmTransaction<ApiCameraData>(ApiCommand::saveCamera, door)));
    ApiResourceParamWithRefData param;
    param.resourceId = door.id;
    param.name = QStringLiteral("fps");
    param.value = QStringLiteral("30");
    ApiCameraBookmarkTagData tag;
    tag.name = QStringLiteral("entrance");

    // The order matters: the parameter and the tag are added before they are removed, and the
    // camera goes last because the parameter belongs to it.
    const std::vector<UpdateCase> cases = {
        {"setResourceParams", ApiCommand::setResourceParam,
            posting(ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{param})},
        {"removeResourceParams", ApiCommand::removeResourceParam,
            posting(ApiCommand::removeResourceParams, ApiResourceParamWithRefDataList{param})},
        {"addCameraBookmarkTags", ApiCommand::addCameraBookmarkTags,
            posting(ApiCommand::addCameraBookmarkTags, ApiCameraBookmarkTagDataList{tag})},
        {"removeCameraBookmarkTags", ApiCommand::removeCameraBookmarkTags,
            posting(ApiCommand::removeCameraBookmarkTags, ApiCameraBookmarkTagDataList{tag})},
        {"removeCamera", ApiCommand::removeCamera, posting(ApiCommand::removeCamera, ApiIdData(door.id))},
    };
    for (const UpdateCase& update: cases)
    {
        SCOPED_TRACE(update.name);
        const int before = logRowCount(update.loggedAs);
        EXPECT_EQ(ErrorCode::ok, update.post(qp));
        // A row for each removal as well: taking something away is a change with its own entry in
        // the log.
        EXPECT_EQ(before + 1, logRowCount(update.loggedAs));
    }
}

// --- errors --------------------------------------------------------------------------------

TEST_F(ClientQueryProcessorTest, answersOfTheRealServerMapToTheirCodes)
{
    // Wrong credentials: 401, refused by the server's Digest check.
    EXPECT_EQ(ErrorCode::unauthorized, (runQuery<WmUuid, ApiCameraDataList>(processor(),
        serverUrl(QStringLiteral("wrong")), ApiCommand::getCameras).code));
    EXPECT_EQ(ErrorCode::unauthorized, runUpdate(processor(), serverUrl(QStringLiteral("wrong")),
        WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera(QStringLiteral("door")))));
    // A body the server cannot decode as the path's record: 400.
    EXPECT_EQ(ErrorCode::serverError, runUpdate(processor(), serverUrl(),
        WmTransaction<ApiIdData>(ApiCommand::removeCameraHistoryItem, ApiIdData(WmUuid::createUuid()))));
    // A user without the right to save servers: 403.
    addUser(QStringLiteral("viewer"), QStringLiteral("viewer-pw"));
    ApiStreamHubData server;
    // Nothing but an id is needed, as the user's rights are what should stop this change.
    server.id = WmUuid::createUuid();
    EXPECT_EQ(ErrorCode::serverError, runUpdate(processor(),
        serverUrl(QStringLiteral("viewer-pw"), QStringLiteral("viewer")),
        WmTransaction<ApiStreamHubData>(ApiCommand::saveStreamHub, server)));
    // A POST to a read: 400; the entry set of the server is unchanged.
    EXPECT_EQ(ErrorCode::serverError, runUpdate(processor(), serverUrl(),
        WmTransaction<ApiCameraData>(ApiCommand::getCameras, camera(QStringLiteral("door")))));
    // Several camera records were sent so far, one with a wrong password and one to the path of a
    // read; none of them may have been stored.
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());
    // Nobody listens: 2.
    QUrl nowhere = serverUrl();
    // The host and the credentials stay right, so the port is the single thing wrong with this
    // URL.
    nowhere.setPort(unusedPort());
    EXPECT_EQ(ErrorCode::ioError, (runQuery<WmUuid, ApiCameraDataList>(processor(), nowhere,
        ApiCommand::getCameras).code));
    EXPECT_EQ(ErrorCode::ioError, runUpdate(processor(), nowhere,
        WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera(QStringLiteral("door")))));
    // A finished request must no longer be counted, whichever way it ended. A leftover from one of
    // the failures above would show here.
    EXPECT_EQ(0, processor()->runningRequestCount());
}

// One raw HTTP answer with the codes that a read and a change have to make of it. They part in two
// ways. A 200 with an unusable body, such as "<html></html>", is badResponse for a read, which
// needs the body, but ok for a change. A 401 with "X-Auth-Result: Auth_Forbidden" is
// temporary_unauthorized for a read but plain unauthorized for a change.
struct StatusCase
{
    QByteArray answer;
    ErrorCode getCode;
    ErrorCode postCode;
};

TEST_F(ClientQueryProcessorTest, statusesAndBodiesMapToTheirCodes)
{
    // The same kind of list in both formats, so the first two cases show that the content type
    // selects the decoder.
    const QByteArray cameras = WmUbjson::serialized(ApiCameraDataList{camera(QStringLiteral("door"))});
    const QByteArray json = QJson::serialized(ApiCameraDataList{camera(QStringLiteral("door"))});
    // Among the cases are the edges: a UBJSON body cut short by three bytes, JSON of the wrong
    // shape, X-Auth-Result with an empty, an unknown, a named and a numeric value, a body one byte
    // over the limit, and a status line that breaks off.
    const StatusCase cases[] = {
        {StandInHttpServer::response(200, cameras, "application/ubjson"), ErrorCode::ok, ErrorCode::ok},
        {StandInHttpServer::response(200, json, "application/json"), ErrorCode::ok, ErrorCode::ok},
        {StandInHttpServer::response(200), ErrorCode::badResponse, ErrorCode::ok},
        {StandInHttpServer::response(200, "<html></html>", "text/html"), ErrorCode::badResponse, ErrorCode::ok},
        {StandInHttpServer::response(200, cameras.left(cameras.size() - 3), "application/ubjson"),
            ErrorCode::badResponse, ErrorCode::ok},
        {StandInHttpServer::response(200, "[{\"id\": 5}]", "application/json"), ErrorCode::badResponse, ErrorCode::ok},
        {StandInHttpServer::response(401), ErrorCode::unauthorized, ErrorCode::unauthorized},
        {StandInHttpServer::response(401, {}, {}, "X-Auth-Result: \r\n"), ErrorCode::unauthorized,
            ErrorCode::unauthorized},
        {StandInHttpServer::response(401, {}, {}, "X-Auth-Result: nonsense\r\n"), ErrorCode::unauthorized,
            ErrorCode::unauthorized},
        {StandInHttpServer::response(401, {}, {}, "x-auth-result: Auth_Forbidden\r\n"),
            ErrorCode::temporary_unauthorized, ErrorCode::unauthorized},
        {StandInHttpServer::response(401, {}, {}, "X-Auth-Result: 7\r\n"), ErrorCode::temporary_unauthorized,
            ErrorCode::unauthorized},
        {StandInHttpServer::response(501), ErrorCode::unsupported, ErrorCode::unsupported},
        {StandInHttpServer::response(404), ErrorCode::serverError, ErrorCode::serverError},
        {StandInHttpServer::response(500), ErrorCode::serverError, ErrorCode::serverError},
        {StandInHttpServer::response(400), ErrorCode::serverError, ErrorCode::serverError},
        // Larger than a request body the server accepts: failed, nothing decoded.
        {StandInHttpServer::response(200, QByteArray(ClientQueryProcessor::kMaxAnswerBodyBytes + 1, 'Z'),
            "application/ubjson"), ErrorCode::ioError, ErrorCode::ioError},
        // The connection closes without an answer.
        {"HTTP/1.1 2", ErrorCode::ioError, ErrorCode::ioError},
    };
    StandInDigestGate gate;
    gate.addUser(QStringLiteral("admin"), kAdminPassword);
    for (const StatusCase& item: cases)
    {
        // Only the beginning is put into the trace: one of the answers is larger than the
        // processor's limit for a body.
        SCOPED_TRACE(item.answer.left(80).toStdString());
        // The answer of a server that took the login and proves itself.
        StandInHttpServer standIn([&](const StandInRequest& request)
            { return gate.answer(request, [&](const QString&) { return item.answer; }); });
        const QUrl url = withCredentials(standIn.url(), QStringLiteral("admin"), kAdminPassword);
        const auto read = runQuery<WmUuid, ApiCameraDataList>(processor(), url, ApiCommand::getCameras);
        EXPECT_EQ(item.getCode, read.code);
        // A failed read must not hand out what was decoded before the failure, for instance from
        // the body that was cut short.
        if (read.code != ErrorCode::ok)
        {
            EXPECT_TRUE(read.output.empty());
        }
        EXPECT_EQ(item.postCode, runUpdate(processor(), url,
            WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera(QStringLiteral("door")))));
    }
}

TEST_F(ClientQueryProcessorTest, aServerThatDoesNotAnswerInTimeGivesTwo)
{
    // An empty byte array as the handler's result leaves the request without an answer while the
    // connection is there.
    StandInHttpServer silent([](const StandInRequest&) { return QByteArray(); });
    processor()->setTimeouts(300, 300);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(ErrorCode::ioError,
        (runQuery<WmUuid, ApiCameraDataList>(processor(), silent.url(), ApiCommand::getCameras).code));
    // At least 300 ms show that the timeout ended the request and not an immediate failure, which
    // would give the same code. The upper limit is wide for slow machines, yet well below kWait.
    EXPECT_GE(timer.elapsed(), 300);
    EXPECT_LT(timer.elapsed(), 20000);
}

TEST_F(ClientQueryProcessorTest, requestsCarryTheirPathQueryAndHeadersAndNoCredentials)
{
    StandInDigestGate gate;
    // The space forces an encoding wherever the password would enter a URL; the check further down
    // allows for that.
    gate.addUser(QStringLiteral("admin"), QStringLiteral("pass word"));
    StandInHttpServer standIn([&gate](const StandInRequest& request)
        {
            return gate.answer(request, [](const QString&)
                { return StandInHttpServer::response(200, WmUbjson::serialized(ApiLayoutDataList()), "application/ubjson"); });
        });
    QUrl url = standIn.url();
    // The URL gets a path and a query of its own to see what becomes of them. The path always
    // gives way to "/ec2/" and the command. A read replaces the query too, while a change keeps
    // it: "keep=no" is absent from the first target and present in the fourth.
    url.setPath(QStringLiteral("/some/base"));
    url.setQuery(QStringLiteral("keep=no"));
    url = withCredentials(url, QStringLiteral("admin"), QStringLiteral("pass word"));

    ASSERT_EQ(ErrorCode::ok, (runQuery<std::nullptr_t, ApiLayoutDataList>(processor(), url,
        ApiCommand::getLayouts, nullptr).code));
    // Left empty on purpose: the id item has to be sent even then, as the expected target of the
    // second request shows.
    const WmUuid camerasOf;
    ASSERT_EQ(ErrorCode::ok, (runQuery<WmUuid, ApiLayoutDataList>(processor(), url, ApiCommand::getCameras,
        camerasOf).code));
    const WmUuid videowall = WmUuid::createUuid();
    // Set after two reads and before the third, so the recorded requests show the difference it
    // makes.
    WmTrellisConnectionFactory::setVideowallGuid(videowall);
    ASSERT_EQ(ErrorCode::ok, (runQuery<std::nullptr_t, ApiLayoutDataList>(processor(), url,
        ApiCommand::getLayouts, nullptr).code));
    ASSERT_EQ(ErrorCode::ok, runUpdate(processor(), url,
        WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera(QStringLiteral("door")))));

    // The requests answered (the first one's 401 aside).
    QList<StandInRequest> requests;
    for (const StandInRequest& request: standIn.requests())
    {
        // Digest needs a challenge before the client can prove itself, so a request may appear
        // first without and then with an authorization header. Those with the header are the ones
        // that were answered.
        if (!request.header("authorization").isEmpty())
            requests.append(request);
    }
    // Stops here on another number, because the checks below use fixed positions: two reads, the
    // read with the video-wall id, and the change.
    ASSERT_EQ(4, requests.size());
    EXPECT_EQ("/ec2/getLayouts?format=ubjson", requests[0].target);
    EXPECT_EQ("/ec2/getCameras?id=" + QUrl::toPercentEncoding(camerasOf.toString()) + "&format=ubjson",
        requests[1].target);
    EXPECT_EQ("/ec2/saveCamera?keep=no", requests[3].target);
    EXPECT_EQ("application/ubjson", requests[3].header("content-type"));
    bool ok = false;
    // The body is decoded again to show that it holds the complete transaction with its command,
    // and not just the camera.
    const auto posted = WmUbjson::deserialized(requests[3].body, WmTransaction<ApiCameraData>(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ApiCommand::saveCamera, posted.command);
    for (int i = 0; i < requests.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(WmCommonModule::instance()->runningInstanceGUID().toByteArray(), requests[i].header("x-runtime-guid"));
        // Looks for the first word alone: it would be visible even if the space had been encoded,
        // as in "pass%20word".
        EXPECT_FALSE(requests[i].target.contains("pass"));
        // Just the third request has the header: the first two went out before the id was set, and
        // the fourth is a change, which does not carry it.
        EXPECT_EQ(i == 2 ? videowall.toByteArray() : QByteArray(), requests[i].header("x-vandrel-videowall"));
    }
}

TEST_F(ClientQueryProcessorTest, aRequestThatCannotStartAnswersOneFromThePool)
{
    std::promise<std::pair<ErrorCode, bool>> promise;
    auto future = promise.get_future();
    // Remembered to tell where the handler runs. It has to be another thread, so a caller does not
    // find its handler called from within processQueryAsync(), even when the request fails at
    // once.
    const QThread* caller = QThread::currentThread();
    // A scheme the HTTP client does not serve, so the request fails before anything is sent.
    processor()->processQueryAsync<WmUuid, ApiCameraDataList>(QUrl(QStringLiteral("ftp://127.0.0.1:1")),
        ApiCommand::getCameras, WmUuid(),
        [&promise, caller](ErrorCode code, const ApiCameraDataList& output)
        { promise.set_value({code, output.empty() && QThread::currentThread() != caller}); });
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(std::make_pair(ErrorCode::failure, true), future.get());
    // A request that never started must not stay counted either.
    EXPECT_EQ(0, processor()->runningRequestCount());
}

TEST_F(ClientQueryProcessorTest, aHandlerMayStartTheNextRequest)
{
    auto promise = std::make_shared<std::promise<ErrorCode>>();
    auto future = promise->get_future();
    ClientQueryProcessor* qp = processor();
    const QUrl url = serverUrl();
    // The second read is started from inside the first one's handler. If the processor held a lock
    // while it calls handlers, this would block, and the wait below would run into its limit.
    qp->processQueryAsync<std::nullptr_t, ApiLayoutDataList>(url, ApiCommand::getLayouts, nullptr,
        [qp, url, promise](ErrorCode, const ApiLayoutDataList&)
        {
            qp->processQueryAsync<WmUuid, ApiCameraDataList>(url, ApiCommand::getCameras, WmUuid(),
                [promise](ErrorCode code, const ApiCameraDataList&) { promise->set_value(code); });
        });
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWait));
    EXPECT_EQ(ErrorCode::ok, future.get());
}

// --- connect and test ----------------------------------------------------------------------

TEST_F(ClientQueryProcessorTest, connectsToALiveServer)
{
    ApiClientInfoData clientInfo;
    clientInfo.id = WmUuid::createUuid();
    clientInfo.fullVersion = QStringLiteral("2.3.0.0");
    // The name is written "Admin" here, but the connection info below has to say "admin": the
    // login ignores case, and the info carries the name in the server's spelling.
    const auto outcome = connect(serverUrl(kAdminPassword, QStringLiteral("Admin")), clientInfo);
    ASSERT_EQ(ErrorCode::ok, outcome.code);
    auto* connection = dynamic_cast<RemoteEC2Connection*>(outcome.value.get());
    ASSERT_NE(nullptr, connection);
    const WmConnectionInfo info = connection->connectionInfo();
    EXPECT_EQ(1030, info.protocolVersion);
    EXPECT_FALSE(info.moduleId.isEmpty());
    EXPECT_EQ(QStringLiteral("http"), info.url.scheme());
    EXPECT_EQ(QStringLiteral("admin"), info.url.userName());
    // The password is taken out of the URL in the connection info, and so out of its JSON as well.
    // authInfo() is the one place where the connection hands it out.
    EXPECT_TRUE(info.url.password().isEmpty());
    EXPECT_FALSE(QJson::serialized(info).contains(kAdminPassword.toUtf8()));
    EXPECT_EQ(kAdminPassword, connection->authInfo());
    EXPECT_EQ(-1, connection->getTransactionLogTime());
    // The server registered the client's description.
    const auto clients = query<ApiClientInfoDataList>(QStringLiteral("ec2/getClientInfos"));
    // Guards front() below, and shows that one connect registers one client.
    ASSERT_EQ(1u, clients.size());
    EXPECT_EQ(clientInfo.id, clients.front().id);

    const auto tested = testConnection(serverUrl());
    EXPECT_EQ(ErrorCode::ok, tested.code);
    // The test and the connect have to describe the same server.
    EXPECT_EQ(info.moduleId, tested.value.moduleId);

    // Wrong credentials: the server's answer 5 comes with a connection all the same.
    const auto refused = connect(serverUrl(QStringLiteral("wrong")));
    EXPECT_EQ(ErrorCode::unauthorized, refused.code);
    EXPECT_NE(nullptr, dynamic_cast<RemoteEC2Connection*>(refused.value.get()));
    EXPECT_EQ(ErrorCode::unauthorized, testConnection(serverUrl(QStringLiteral("wrong"))).code);
}

TEST_F(ClientQueryProcessorTest, connectAndTestWhereNothingListens)
{
    QUrl nowhere = serverUrl();
    nowhere.setPort(unusedPort());
    const auto connected = connect(nowhere);
    EXPECT_EQ(ErrorCode::ioError, connected.code);
    // Unlike a login that was refused, a server that cannot be reached gives no connection object
    // at all.
    EXPECT_EQ(nullptr, connected.value);
    const auto tested = testConnection(nowhere);
    EXPECT_EQ(ErrorCode::ioError, tested.code);
    EXPECT_TRUE(tested.value.moduleId.isEmpty());
    // Every remote request is counted as finished (its handler runs just before that), so
    // join returns; a request left counted would hold it for ever.
    m_factory->join();
}

// An impostor at the server's URL (its port taken while the server is down) answers as the
// server would, with the connection info and data of its choice, but cannot prove that it
// holds the login's credentials: the connect and the test fail with 8 and hand out
// nothing, without falling back to the older-server probe, and neither a read nor a change
// is taken from it. Both forms: one that asks for the login, and one that does not.
TEST_F(ClientQueryProcessorTest, anImpostorAtTheServersUrlIsNotTaken)
{
    // The real server's description is fetched first, so the impostor's copy is right in every
    // field but the two changed below. What gives it away can then be nothing but the failed
    // proof.
    const WmConnectionInfo real = testConnection(serverUrl()).value;
    ASSERT_FALSE(real.moduleId.isEmpty());
    WmConnectionInfo claimed = real;
    // A mark of its own: if the answer were accepted, this name would turn up in the result of the
    // test.
    claimed.systemName = QStringLiteral("impostor");
    claimed.sslAllowed = true;
    const QByteArray cameras = WmUbjson::serialized(ApiCameraDataList{camera(QStringLiteral("planted"))});
    const auto answerAsTheServer = [&](const StandInRequest& request)
        {
            if (request.target.startsWith("/ec2/connect") || request.target.startsWith("/ec2/testConnection"))
                return StandInHttpServer::keptResponse(200, WmUbjson::serialized(claimed), "application/ubjson");
            if (request.target.startsWith("/ec2/getCameras"))
                return StandInHttpServer::keptResponse(200, cameras, "application/ubjson");
            // A well-formed probe answer for version 2.2, like the one probeBody() builds. If the
            // client did fall back to the probe, it would succeed and be noticed. The length is
            // given because the bytes are not text.
            if (request.target.startsWith("/api/connect"))
                return StandInHttpServer::keptResponse(200, QByteArray("\x0a\x03" "2.2\x10", 6));
            return StandInHttpServer::keptResponse(200);
        };
    StandInDigestGate anyLogin; // checks nothing: takes whatever credentials come
    for (const bool asksForTheLogin: {true, false})
    {
        SCOPED_TRACE(asksForTheLogin ? "asks for the login" : "answers at once");
        StandInHttpServer impostor([&](const StandInRequest& request)
            {
                // In the first form a request without credentials is challenged, and the repeated
                // one gets its answer whatever the credentials are. In the second form the answer
                // comes at once, without a question.
                if (asksForTheLogin && request.header("authorization").isEmpty())
                    return anyLogin.challenge();
                return answerAsTheServer(request);
            });
        const QUrl url = withCredentials(impostor.url(), QStringLiteral("admin"), kAdminPassword);

        const auto connected = connect(url);
        EXPECT_EQ(ErrorCode::badResponse, connected.code);
        EXPECT_EQ(nullptr, connected.value);
        // testConnection() is held to the same rule as connect(): the claimed description must not
        // get through to the caller.
        const auto tested = testConnection(url);
        EXPECT_EQ(ErrorCode::badResponse, tested.code);
        EXPECT_TRUE(tested.value.systemName.isEmpty());
        const auto read = runQuery<WmUuid, ApiCameraDataList>(processor(), url, ApiCommand::getCameras);
        EXPECT_EQ(ErrorCode::badResponse, read.code);
        EXPECT_TRUE(read.output.empty());
        // The impostor answers 200 to the change. Without the proof this must not count as
        // success, or the caller would believe the camera was saved.
        EXPECT_EQ(ErrorCode::badResponse, runUpdate(processor(), url,
            WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera(QStringLiteral("door")))));
        // The impostor's own list of requests shows whether the probe was tried, even if its
        // result had been thrown away.
        for (const StandInRequest& request: impostor.requests())
            EXPECT_FALSE(request.target.startsWith("/api/connect")) << "the older-server probe was asked";
    }
    // Returns when no remote request is counted as running any more, so the refused connects and
    // tests have to be finished properly too.
    m_factory->join();
}

TEST_F(ClientQueryProcessorTest, noRemoteRequestAfterPleaseStop)
{
    // From here on both calls return -1 at once. Their handlers are not called, so the return
    // value is what tells the caller.
    m_factory->pleaseStop();
    std::atomic<int> calls{0};
    EXPECT_EQ(-1, m_factory->connectAsync(serverUrl(), {}, impl::makeHandler<AbstractECConnectionPtr>(
        [&calls](int, ErrorCode, const AbstractECConnectionPtr&) { ++calls; })));
    EXPECT_EQ(-1, m_factory->testConnectionAsync(serverUrl(), impl::makeHandler<WmConnectionInfo>(
        [&calls](int, ErrorCode, const WmConnectionInfo&) { ++calls; })));
    // Destroyed before the count is read, so nothing is left that could still call one of the
    // handlers.
    m_factory.reset();
    EXPECT_EQ(0, calls);
}

TEST_F(ClientQueryProcessorTest, aNewPasswordServesTheRequestsThatStartAfterIt)
{
    addUser(QStringLiteral("operator"), QStringLiteral("first-pw"), true);
    // Starts with a password the server does not accept for this user, so the first read has to
    // fail.
    FixedUrlClientQueryProcessor fixed(processor(), serverUrl(QStringLiteral("stale-pw"), QStringLiteral("operator")));
    const auto read = [&fixed]()
        {
            return waitForCode([&](auto handler)
                {
                    fixed.processQueryAsync<std::nullptr_t, ApiLayoutDataList>(ApiCommand::getLayouts, nullptr,
                        [handler](ErrorCode code, const ApiLayoutDataList&) mutable { handler(code); });
                });
        };
    EXPECT_EQ(ErrorCode::unauthorized, read());
    // Changes the password alone: the user name and the URL stay as they were, and the next
    // request logs in with the new one.
    fixed.setPassword(QStringLiteral("first-pw"));
    EXPECT_EQ(QStringLiteral("operator"), fixed.userName());
    EXPECT_EQ(ErrorCode::ok, read());
}

TEST_F(ClientQueryProcessorTest, thePasswordAppearsInNoLogLine)
{
    const QString secret = QStringLiteral("s3cret-Pass");
    addUser(QStringLiteral("auditor"), secret, true);
    // The levels belong to the whole process, so they are remembered here and restored at the end
    // for the tests that follow.
    const int mainLevel = WmLog::level(WmLog::MainChannel);
    const int transactionLevel = WmLog::level(WmLog::TransactionChannel);
    // At the most talkative level even the detailed lines are written; at a lower one a line with
    // the password could go unnoticed.
    WmLog::setLevel(WmLog::MainChannel, WmLog::Verbose);
    WmLog::setLevel(WmLog::TransactionChannel, WmLog::Verbose);
    QStringList lines;
    {
        // The capture is limited to this block, and its lines are copied out before it ends.
        LogCapture capture;
        // Three connects with three endings: accepted, refused and not reached. Each may log
        // different things about the URL it was given.
        EXPECT_EQ(ErrorCode::ok, connect(serverUrl(secret, QStringLiteral("auditor"))).code);
        // The wrong password is the right one with a letter added, so the search for the secret
        // below would find this one in a log line too.
        EXPECT_EQ(ErrorCode::unauthorized, connect(serverUrl(secret + QStringLiteral("x"), QStringLiteral("auditor"))).code);
        QUrl nowhere = serverUrl(secret, QStringLiteral("auditor"));
        nowhere.setPort(unusedPort());
        EXPECT_EQ(ErrorCode::ioError, connect(nowhere).code);
        lines = capture.lines();
    }
    WmLog::setLevel(WmLog::MainChannel, mainLevel);
    WmLog::setLevel(WmLog::TransactionChannel, transactionLevel);
    // Shows that the capture took in the lines of the connects. Without it, an empty list would
    // pass the next check.
    EXPECT_FALSE(lines.filter(QStringLiteral("remoteConnectionFinished")).isEmpty());
    EXPECT_TRUE(lines.filter(secret).isEmpty()) << lines.filter(secret).join('\n').toStdString();
}

TEST_F(ClientQueryProcessorTest, pleaseStopLetsRunningConnectsFinishAndJoinWaitsForThem)
{
    StandInHttpServer silent([](const StandInRequest&) { return QByteArray(); });
    // Short timeouts keep the test quick: the connect is still running when pleaseStop() comes,
    // but gives up soon after.
    processor()->setTimeouts(300, 300);
    std::atomic<int> calls{0};
    std::atomic<bool> joined{false};
    // Becomes true if the handler runs while join() has not yet returned, and with the expected
    // result: ioError and no connection.
    std::atomic<bool> calledBeforeJoinReturned{false};
    const int requestId = m_factory->connectAsync(silent.url(), {}, impl::makeHandler<AbstractECConnectionPtr>(
        [&](int, ErrorCode code, const AbstractECConnectionPtr& connection)
        {
            ++calls;
            calledBeforeJoinReturned = !joined && code == ErrorCode::ioError && !connection;
        }));
    EXPECT_GT(requestId, 0);
    // Called while the first connect is waiting for its answer: it has to be left running, while
    // the next call is already turned away.
    m_factory->pleaseStop();
    EXPECT_EQ(-1, m_factory->connectAsync(silent.url(), {}, impl::makeHandler<AbstractECConnectionPtr>(
        [&](int, ErrorCode, const AbstractECConnectionPtr&) { ++calls; })));
    // The running connect times out, the probe (3000 ms) gets no answer either: 2.
    m_factory->join();
    // Set right after join() has returned, so a handler that came later would find it true.
    joined = true;
    // One call, from the connect that was started before the stop; the one turned away adds none.
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(calledBeforeJoinReturned);
}

// --- the older server ----------------------------------------------------------------------

struct ProbeCase
{
    const char* name;
    QByteArray answer;
    // Differs from testCode for a current version. A server that says 2.3 is a valid finding for a
    // test, which reports that version, but it is not one to connect to as an older server, so the
    // connect ends with ioError.
    ErrorCode connectCode;
    bool olderConnection;
    ErrorCode testCode;
    // Empty where the answer yields no version; the check of the version is then left out.
    QString version;
};

// Builds a probe answer: the byte 0x0A, a length byte, the version text and, with the tail, one
// further byte 0x10. The version "2.2" gives 0A 03 32 2E 32 10. A length of 0 or more replaces the
// real one, so that a case can write a length byte of its choice; -1 means the size of the
// version.
QByteArray probeBody(const QByteArray& version, bool withTail = true, int length = -1)
{
    QByteArray body;
    body.append(char(0x0A));
    body.append(char(length < 0 ? version.size() : length));
    body.append(version);
    if (withTail)
        body.append(char(0x10));
    return body;
}

// The probe goes over https (the older server is a stand-in with a certificate of a test
// authority, which the library's settings trust).
TEST_F(ClientQueryProcessorTest, theOlderServerProbe)
{
    // Declared first, so the certificate files exist until everything that uses them is gone.
    QTemporaryDir certificates;
    TestCertificateAuthority authority(certificates.path(), QStringLiteral("probe"));
    const TestCertificate certificate = authority.issue(QStringLiteral("older"), {}, {QStringLiteral("127.0.0.1")});
    QString error;
    const auto tls = WmTlsContext::createServer(certificate.certificateFile, certificate.keyFile, &error);
    ASSERT_TRUE(tls) << error.toStdString();
    m_factory->setConfParams({{params::sslCaFile, authority.caFile()}});
    // The first two rows differ in a single byte: without something after the version, the same
    // "2.2" is a badResponse. The row with a length of 128 has 130 characters behind it, so it is
    // the length byte that is not accepted and not a lack of data.
    const ProbeCase cases[] = {
        {"2.2 with a further byte", StandInHttpServer::response(200, probeBody("2.2")), ErrorCode::ok, true,
            ErrorCode::ok, QStringLiteral("2.2.0.0")},
        {"nothing after the version", StandInHttpServer::response(200, probeBody("2.2", false)),
            ErrorCode::badResponse, false, ErrorCode::badResponse, QString()},
        {"a current version", StandInHttpServer::response(200, probeBody("2.3")), ErrorCode::ioError, false,
            ErrorCode::ok, QStringLiteral("2.3.0.0")},
        {"a length of 128", StandInHttpServer::response(200, probeBody(QByteArray(130, '1'), true, 0x80)),
            ErrorCode::badResponse, false, ErrorCode::badResponse, QString()},
        {"not the version field", StandInHttpServer::response(200, "\x12\x03" "2.2\x10"), ErrorCode::badResponse,
            false, ErrorCode::badResponse, QString()},
        {"401", StandInHttpServer::response(401), ErrorCode::unauthorized, false, ErrorCode::unauthorized, QString()},
        {"404", StandInHttpServer::response(404), ErrorCode::ioError, false, ErrorCode::ioError, QString()},
    };
    for (const ProbeCase& item: cases)
    {
        SCOPED_TRACE(item.name);
        // The current protocol's requests find nothing; only the probe path answers.
        StandInHttpServer older([&](const StandInRequest& request)
            {
                // The target is compared as a whole, so the path and the query of the probe are
                // fixed by this test as well.
                if (request.target == "/api/connect/?format=pb&guid&ping=1")
                    return item.answer;
                return StandInHttpServer::response(404);
            }, {}, tls);
        const QUrl url = withCredentials(older.url(), QStringLiteral("admin"), QStringLiteral("old secret"));

        const auto connected = connect(url);
        EXPECT_EQ(item.connectCode, connected.code);
        // A failed connect has a null value, and the cast of a null pointer is null again, so this
        // covers both kinds of result.
        auto* oldConnection = dynamic_cast<OldEcConnection*>(connected.value.get());
        EXPECT_EQ(item.olderConnection, oldConnection != nullptr);
        if (oldConnection)
        {
            const WmConnectionInfo info = oldConnection->connectionInfo();
            EXPECT_EQ(item.version, info.version.toString());
            EXPECT_EQ(QStringLiteral("https"), info.url.scheme());
            EXPECT_TRUE(info.url.password().isEmpty());
            // As with a current server, the password is removed from the URL in the info and kept
            // for authInfo().
            EXPECT_EQ(QStringLiteral("old secret"), oldConnection->authInfo());
            // A connection to an older server offers no camera manager, and it answers a request
            // such as the dump with notImplemented. That answer still comes through the handler,
            // so a caller who waits for it is not left hanging.
            EXPECT_EQ(nullptr, oldConnection->getCameraManager());
            impl::TwoParamHandlerPtr<ApiDatabaseDumpData> dumpHandler;
            auto dumped = expectOutcome(&dumpHandler).second;
            oldConnection->dumpDatabaseAsync(dumpHandler);
            ASSERT_EQ(std::future_status::ready, dumped.wait_for(kWait));
            EXPECT_EQ(ErrorCode::notImplemented, dumped.get().code);
        }
        else
        {
            EXPECT_EQ(nullptr, connected.value);
        }
        const auto tested = testConnection(url);
        EXPECT_EQ(item.testCode, tested.code);
        // Also checks the version for 2.3, where the connect failed but the test succeeded.
        if (!item.version.isEmpty())
        {
            EXPECT_EQ(item.version, tested.value.version.toString());
        }
        // connect, then the probe; testConnection, then the probe.
        EXPECT_EQ(4, older.requests().size());
    }
}

// --- notifications -------------------------------------------------------------------------

TEST_F(ClientQueryProcessorTest, notificationsKeepATransactionConnectionToTheServer)
{
    RemoteEC2Connection* connection = remote();
    ASSERT_NE(nullptr, connection);
    // There is one bus for the process, shared by all connections, so what a connection does to it
    // can be observed from here.
    WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
    // Does two things that are checked below: it makes the connection's notification manager the
    // handler of the bus and adds the server as a peer.
    connection->startReceivingNotifications();
    EXPECT_EQ(connection->notificationManager(), bus->handler());
    // The peer's URL is the connect URL with another path. Its parts are compared one by one, so
    // extra query items in it do not matter.
    QUrl expected = serverUrl();
    expected.setPath(QStringLiteral("/ec2/events"));
    ASSERT_EQ(1, bus->peerUrls().size());
    EXPECT_EQ(expected.host(), bus->peerUrls().front().host());
    EXPECT_EQ(expected.port(), bus->peerUrls().front().port());
    EXPECT_EQ(QStringLiteral("/ec2/events"), bus->peerUrls().front().path());
    EXPECT_EQ(QStringLiteral("http"), bus->peerUrls().front().scheme());
    connection->stopReceivingNotifications();
    // Stopping undoes both steps: the peer and the handler are gone, and the bus is free for the
    // next connection.
    EXPECT_TRUE(bus->peerUrls().isEmpty());
    EXPECT_EQ(nullptr, bus->handler());

    // A server that serves SSL is reached over https whatever the connect URL said.
    WmConnectionInfo info = connection->connectionInfo();
    // The info is a copy, changed to claim SSL. A connection built by hand from it shows the
    // choice of the scheme without a server that really serves SSL.
    info.sslAllowed = true;
    auto secure = std::make_shared<RemoteEC2Connection>(
        std::make_shared<FixedUrlClientQueryProcessor>(processor(), serverUrl()), ResourceContext(), info);
    secure->startReceivingNotifications();
    ASSERT_EQ(1, bus->peerUrls().size());
    EXPECT_EQ(QStringLiteral("https"), bus->peerUrls().front().scheme());
    // Takes the peer off the shared bus again, so the following tests find it empty.
    secure->stopReceivingNotifications();
}

// Makes every resource a camera: all this client's dispatcher needs to build one.
class CameraFactory: public WmResourceFactory
{
public:
    WmResourcePtr createResource(const WmUuid&, const WmResourceParams&) override
    {
        return WmVirtualCameraResourcePtr::create();
    }
};

// The server streams the change made through one connection to this client peer, whose
// dispatcher turns it into the camera manager's signal.
TEST_F(ClientQueryProcessorTest, aChangeThroughOneConnectionArrivesAsANotificationOnTheOther)
{
    CameraFactory cameras;
    // Set before the connects, because a connection is given its resource context when it is
    // built.
    m_factory->setContext(ResourceContext(&cameras, nullptr, nullptr));
    // Two connections of the same client: the first makes the change, the second listens.
    const auto first = connect(serverUrl());
    const auto second = connect(serverUrl());
    ASSERT_EQ(ErrorCode::ok, first.code);
    ASSERT_EQ(ErrorCode::ok, second.code);
    std::promise<void> notified;
    auto arrived = notified.get_future();
    // Connected before the notifications start, so the signal cannot be missed. Without a context
    // object Qt calls the lambda directly in the emitting thread, and this thread is free to wait
    // on the future.
    QObject::connect(second.value->getCameraManager().get(), &AbstractCameraManager::cameraAddedOrUpdated,
        [&notified](const WmVirtualCameraResourcePtr&) { notified.set_value(); });
    second.value->startReceivingNotifications();
    // The stream starts once the client's bus has connected to the server.
    QElapsedTimer connecting;
    connecting.start();
    // Polls for at most ten seconds. A change made before the stream runs would not be announced,
    // and the wait at the end would fail for the wrong reason.
    while (WmTransactionMessageBus::instance()->aliveServerPeers().isEmpty() && connecting.elapsed() < 10000)
        QThread::msleep(10);
    ASSERT_FALSE(WmTransactionMessageBus::instance()->aliveServerPeers().isEmpty());
    auto* writer = dynamic_cast<RemoteEC2Connection*>(first.value.get());
    ASSERT_EQ(ErrorCode::ok, runUpdate(writer->queryProcessor(),
        WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera(QStringLiteral("door")))));
    EXPECT_EQ(std::future_status::ready, arrived.wait_for(kWait));
    // Leaves the shared bus without this connection's peer and handler before the connection
    // itself goes.
    second.value->stopReceivingNotifications();
}

// --- stopping ------------------------------------------------------------------------------

TEST_F(ClientQueryProcessorTest, droppingTheConnectionOrTheFactoryStopsRequestsInFlight)
{
    StandInHttpServer silent([](const StandInRequest&) { return QByteArray(); });
    std::atomic<int> calls{0};
    // Counts calls, whatever their code: a request that is stopped must not report an error
    // through its handler either.
    const auto countingRead = [&calls](ErrorCode, const ApiCameraDataList&) { ++calls; };

    // A connection dropped with its requests running: none of their handlers runs.
    auto fixed = std::make_shared<FixedUrlClientQueryProcessor>(processor(), silent.url());
    auto connection = std::make_shared<RemoteEC2Connection>(fixed, ResourceContext(), WmConnectionInfo());
    // Drops the test's own reference, so the connection holds the last one and takes the URL-bound
    // processor with it when it goes.
    fixed.reset();
    for (int i = 0; i < 20; ++i)
        connection->queryProcessor()->processQueryAsync<WmUuid, ApiCameraDataList>(ApiCommand::getCameras, WmUuid(),
            countingRead);
    QElapsedTimer timer;
    timer.start();
    while (silent.requests().size() < 20 && timer.elapsed() < 10000)
        QThread::msleep(10);
    EXPECT_EQ(20, processor()->runningRequestCount());
    connection.reset();
    // Read right after the reset and without waiting: the requests have to be over by the time the
    // destruction returns. The factory's processor itself lives on and is used again below.
    EXPECT_EQ(0, processor()->runningRequestCount());

    // The factory destroyed with requests running: likewise.
    for (int i = 0; i < 20; ++i)
        processor()->processQueryAsync<WmUuid, ApiCameraDataList>(silent.url(), ApiCommand::getCameras, WmUuid(),
            countingRead);
    m_factory.reset();
    silent.stop();
    QThread::msleep(200);
    EXPECT_EQ(0, calls);
}

TEST_F(ClientQueryProcessorTest, aConnectionKeptAfterTheFactoryAnswersOneAndGoesSafely)
{
    const auto outcome = connect(serverUrl());
    ASSERT_EQ(ErrorCode::ok, outcome.code);
    // Shares ownership with the outcome, so the connection stays alive while the factory goes.
    auto connection = std::dynamic_pointer_cast<RemoteEC2Connection>(outcome.value);
    ASSERT_NE(nullptr, connection);
    // Takes away the query processor that the connection's own processor passes its requests to.
    m_factory.reset();
    const auto read = waitForCode([&](auto handler)
        {
            connection->queryProcessor()->processQueryAsync<WmUuid, ApiCameraDataList>(ApiCommand::getCameras,
                WmUuid(), [handler](ErrorCode code, const ApiCameraDataList&) mutable { handler(code); });
        });
    // The request is answered with failure through its handler. If it were silently dropped
    // instead, waitForCode() would return -1 after its limit.
    EXPECT_EQ(ErrorCode::failure, read);
    EXPECT_EQ(ErrorCode::failure, runUpdate(connection->queryProcessor(),
        WmTransaction<ApiCameraData>(ApiCommand::saveCamera, camera(QStringLiteral("door")))));
    connection.reset();
}

TEST_F(ClientQueryProcessorTest, destroyingTheFactoryUnderLoadCallsNoHandlerAfterwards)
{
    // Requests to the real server complete while the factory goes: each handler runs
    // wholly before the destruction returns, or never.
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    std::atomic<int> completed{0};
    // Fetched while the factory is alive, and not used after the reset below.
    ClientQueryProcessor* qp = processor();
    const QUrl url = serverUrl();
    // Looks at the flag twice: the first look finds a handler that started after the destruction,
    // the second one that was overtaken by it while it slept.
    const auto handler = [&](ErrorCode, const ApiCameraDataList&)
        {
            if (destroyed)
                ++late;
            QThread::usleep(200); // a handler that is still busy when the stop comes
            if (destroyed)
                ++late;
            ++completed;
        };
    for (int i = 0; i < 64; ++i)
        qp->processQueryAsync<WmUuid, ApiCameraDataList>(url, ApiCommand::getCameras, WmUuid(), handler);
    QElapsedTimer timer;
    timer.start();
    // Waits for 8 of the 64 requests, so the factory is destroyed while some are finished and
    // others are probably still running or waiting. The limit of 20 seconds keeps the test from
    // hanging here.
    while (completed < 8 && timer.elapsed() < 20000)
        QThread::msleep(1);
    m_factory.reset();
    // Set after reset() has returned, because handlers that run during the destruction are
    // allowed.
    destroyed = true;
    // Time for a late handler to show itself before the count is read.
    QThread::msleep(200);
    EXPECT_EQ(0, late);
}

} // namespace
} // namespace test
