// The REST handler table over the real server query processor and a real database: the
// whole table instantiates with it, and updates and reads go through to the tables.
// Handlers are called directly, as the REST processor pool calls them (no connection: an
// unauthenticated session, which may run every command but the administrator's), and
// through a listener on 127.0.0.1 for where they run.
#include "rest_test_fakes.h"

#include "base/data_bounds.h"
#include "base/settings.h"
#include "database/database_fixture.h"
#include "rest/rest_handler_registration.h"
#include "support/test_support.h"
#include "query/server_query_processor.h"

#include "common/http/wm_http_client.h"
#include "common/http/wm_universal_tcp_listener.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace ec2;

namespace {

// The in-process connection as the update handlers use it, over the real processor.
class ProcessorConnection
{
public:
    explicit ProcessorConnection(ServerQueryProcessor* processor): m_processor(processor) {}

    ServerQueryProcessor* queryProcessor() const { return m_processor; }
    test::FakeNotificationManager* notificationManager() { return &m_notifications; }
    test::FakeAuditManager* auditManager() { return &m_audit; }

private:
    ServerQueryProcessor* m_processor;
    test::FakeNotificationManager m_notifications;
    test::FakeAuditManager m_audit;
};

// The answer formats of a read, and the encoding each asks for.
struct FormatCase
{
    const char* format;
    bool extraFormatting;
    Wm::SerializationFormat encoding;

    WmRequestParamList query() const
    {
        WmRequestParamList items;
        items.insert(QStringLiteral("format"), QLatin1String(format));
        if (extraFormatting)
            items.insert(QStringLiteral("extraFormatting"), QString());
        return items;
    }
    std::string trace() const { return std::string(format) + (extraFormatting ? " extraFormatting" : ""); }
};
const FormatCase kFormats[] = {
    {"json", false, Wm::SerializationFormat::json},
    {"json", true, Wm::SerializationFormat::json},
    {"ubjson", false, Wm::SerializationFormat::ubjson},
    {"xml", false, Wm::SerializationFormat::xml},
    {"csv", false, Wm::SerializationFormat::csv},
    // Indenting is for JSON alone.
    {"xml", true, Wm::SerializationFormat::xml},
};

class RestOverQueryProcessorTest: public test::DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        pool = std::make_unique<Ec2ThreadPool>();
        connection = std::make_shared<ProcessorConnection>(&processor);
        RestHandlerContext<ServerQueryProcessor, ProcessorConnection, test::FakeFactory> context;
        context.queryProcessor = &processor;
        context.connection = connection;
        context.factory = &factory;
        context.backupDirectory = dir.filePath(QStringLiteral("backup"));
        createRestHandlers(context,
            [this](const QString& path, std::unique_ptr<WmRestRequestHandler> handler)
            {
                handlers[path] = std::move(handler);
            });
    }

    void TearDown() override
    {
        handlers.clear();
        pool.reset();
        DatabaseTest::TearDown();
    }

    int post(ApiCommand::Value command, const QByteArray& json)
    {
        QByteArray result;
        QByteArray contentType;
        return handler(command)->executePost(QLatin1Char('/') + restPath(command), WmRequestParamList(), json,
            "application/json", result, contentType, nullptr);
    }

    // A camera saved through the REST handler: ids from `label`, under a server of its own.
    ApiCameraData savedCamera(const char* label, const QString& name)
    {
        ApiCameraData camera;
        camera.id = WmUuid::fromArbitraryData(QByteArray(label) + " camera");
        camera.parentId = WmUuid::fromArbitraryData(QByteArray(label) + " server");
        camera.name = name;
        EXPECT_EQ(post(ApiCommand::saveCamera, QJson::serialized(camera)), 200);
        return camera;
    }

    // `count` parameters of the resource, each `value`, saved through the REST handler.
    void saveParams(const WmUuid& resourceId, int count, const QString& value)
    {
        ApiResourceParamWithRefDataList params;
        for (int i = 0; i < count; ++i)
        {
            ApiResourceParamWithRefData param;
            param.resourceId = resourceId;
            param.name = QStringLiteral("p%1").arg(i);
            param.value = value;
            params.push_back(param);
        }
        EXPECT_EQ(post(ApiCommand::setResourceParams, QJson::serialized(params)), 200);
    }

    int get(ApiCommand::Value command, const WmRequestParamList& params, QByteArray* body)
    {
        QByteArray contentType;
        return handler(command)->executeGet(QLatin1Char('/') + restPath(command), params, *body, contentType, nullptr);
    }

    WmRestRequestHandler* handler(ApiCommand::Value command)
    {
        const auto it = handlers.find(restPath(command));
        EXPECT_NE(it, handlers.end());
        return it->second.get();
    }

    test::FakeFactory factory;
    std::unique_ptr<Ec2ThreadPool> pool;
    ServerQueryProcessor processor;
    std::shared_ptr<ProcessorConnection> connection;
    std::map<QString, std::unique_ptr<WmRestRequestHandler>> handlers;
};

} // namespace

TEST_F(RestOverQueryProcessorTest, EveryRowOfTheTableIsServed)
{
    EXPECT_EQ(handlers.size(), std::size(kRestHandlerRows));
}

TEST_F(RestOverQueryProcessorTest, UpdatesAndReadsReachTheDatabase)
{
    const ApiCameraData camera = savedCamera("rest", QStringLiteral("through rest"));
    ASSERT_FALSE(HasFailure());

    // Stamped by this server's log, and notified as applied.
    const auto notices = connection->notificationManager()->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].command, ApiCommand::saveCamera);
    EXPECT_EQ(notices[0].persistentInfo.dbID, manager->getID());
    EXPECT_EQ(notices[0].persistentInfo.sequence, 1);

    QByteArray body;
    WmRequestParamList params;
    params.insert(QStringLiteral("id"), camera.parentId.toString());
    ASSERT_EQ(get(ApiCommand::getCameras, params, &body), 200);
    EXPECT_EQ(QJson::deserialized<ApiCameraDataList>(body), ApiCameraDataList{camera});

    // A removal by id runs as the camera's removal.
    ASSERT_EQ(post(ApiCommand::removeResource, QJson::serialized(ApiIdData(camera.id))), 200);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
    ApiTransactionDataList logged;
    {
        QWriteLocker lock(&manager->lock());
        ASSERT_EQ(manager->doQueryNoLock(nullptr, logged), ErrorCode::ok);
    }
    ASSERT_EQ(logged.size(), 1u) << "the removal replaced the camera's row";
    EXPECT_EQ(logged[0].tran.command, ApiCommand::removeCamera);

    // Users without an id: every user.
    body.clear();
    ASSERT_EQ(get(ApiCommand::getUsers, WmRequestParamList(), &body), 200);
    EXPECT_FALSE(QJson::deserialized<ApiUserDataList>(body).empty());
    EXPECT_EQ(QJson::deserialized<ApiUserDataList>(body).size(), size_t(scalar(QStringLiteral("SELECT count(*) FROM auth_user")).toInt()));
}

TEST_F(RestOverQueryProcessorTest, OnlyReadsAreAnsweredWhereTheRequestWasRead)
{
    zr_http::Request request;
    request.method = zr_http::Method::get;
    for (const RestHandlerRow& row: kRestHandlerRows)
    {
        SCOPED_TRACE(restPath(row.command).toStdString());
        // Every resource parameter (no id) is a large read too.
        const bool large = row.command == ApiCommand::dumpDatabase || row.command == ApiCommand::dumpDatabaseToFile
            || row.command == ApiCommand::getFullInfo || row.command == ApiCommand::getTransactionLog
            || row.command == ApiCommand::getResourceParams;
        // Updates wait for their commit and functors for the pool or another server.
        EXPECT_EQ(row.kind == RestHandlerKind::query && !large, handler(row.command)->servesInline(request));
    }
}

TEST_F(RestOverQueryProcessorTest, AReadOverHttpRunsOnTheThreadThatReadIt)
{
    ApiCameraData camera = savedCamera("inline", QStringLiteral("read inline"));
    ASSERT_FALSE(HasFailure());

    WmRestProcessorPool restPool;
    RestHandlerContext<ServerQueryProcessor, ProcessorConnection, test::FakeFactory> context;
    context.queryProcessor = &processor;
    context.connection = connection;
    context.factory = &factory;
    registerRestHandlers(&restPool, context);
    WmUniversalTcpListener listener;
    restPool.registerOn(&listener);
    ASSERT_TRUE(listener.bind(QStringLiteral("127.0.0.1"), 0));
    ASSERT_TRUE(listener.start());

    WmHttpClient client;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/ec2/getCameras?id=%2")
        .arg(listener.port()).arg(camera.parentId.toString()));
    ASSERT_TRUE(client.doGet(url));
    EXPECT_EQ(200, client.statusCode());
    EXPECT_EQ(QJson::deserialized<ApiCameraDataList>(client.body()), ApiCameraDataList{camera});
    EXPECT_EQ(1, listener.inlineRequestCount());
    // A small update is read and checked there too; its answer comes once it is committed,
    // with no thread waiting for it meanwhile.
    camera.name = QStringLiteral("saved over http");
    ASSERT_TRUE(client.doPost(QUrl(QStringLiteral("http://127.0.0.1:%1/ec2/saveCamera").arg(listener.port())),
        "application/json", QJson::serialized(camera)));
    EXPECT_EQ(200, client.statusCode());
    EXPECT_EQ(2, listener.inlineRequestCount());
    ASSERT_TRUE(client.doGet(url));
    EXPECT_EQ(QJson::deserialized<ApiCameraDataList>(client.body()), ApiCameraDataList{camera});
    EXPECT_EQ(3, listener.inlineRequestCount());
    listener.stop();
}

// The whole configuration and the parameters are written as they are read (encoded_answer.h),
// in every format: the bytes of the whole answer encoded at once, what the user may not see
// left out, over parameters that come in several batches and more than 255 of them (a
// longer count), values that need quoting in CSV and escaping in JSON and XML.
TEST_F(RestOverQueryProcessorTest, LargeReadsWrittenAsTheyAreReadHaveTheBytesOfTheWholeAnswer)
{
    const ApiCameraData camera = savedCamera("whole", QStringLiteral("written, \"as\" <read>"));
    ASSERT_NO_FATAL_FAILURE(saveParams(camera.id, 300,
        QString(5000, QLatin1Char('v')) + QStringLiteral(",\"\\\n&<\u00e9")));
    ApiResourceParamWithRefData setting;
    setting.resourceId = builtInAdminId();
    setting.name = QStringLiteral("smtpPassword");
    setting.value = QStringLiteral("secret");
    ASSERT_EQ(write([&](WmDbManager& db) { return db.insertAddParam(setting); }), ErrorCode::ok);

    // What this request's user (no administrator) may see, encoded whole.
    ApiFullInfoData whole;
    ASSERT_EQ(manager->doQuery(nullptr, whole), ErrorCode::ok);
    ASSERT_GT(whole.resourceParams.size(), 300u);
    hideCredentials(&whole);
    hideSettings(&whole, {builtInAdminId()});
    ASSERT_EQ(whole.resourceParams.size(), 300u);

    for (const FormatCase& c: kFormats)
    {
        SCOPED_TRACE(c.trace());
        const WmRequestParamList query = c.query();
        QByteArray expected;
        ASSERT_TRUE(detail::encodeQueryOutput(whole, c.encoding, c.extraFormatting, &expected));
        QByteArray body;
        ASSERT_EQ(get(ApiCommand::getFullInfo, query, &body), 200);
        EXPECT_TRUE(body == expected) << body.left(300).constData();
        ASSERT_TRUE(detail::encodeQueryOutput(whole.resourceParams, c.encoding, c.extraFormatting, &expected));
        body.clear();
        ASSERT_EQ(get(ApiCommand::getResourceParams, query, &body), 200);
        EXPECT_TRUE(body == expected) << body.left(300).constData();
    }
}

// The bound on what large answers hold at once covers every format: a read that would go
// beyond it answers 503 with the reason, a read within it is answered whole, and either
// gives its room back (once the read's task has let its answer go).
TEST_F(RestOverQueryProcessorTest, EveryFormatOfALargeReadKeepsWithinTheAnswerBound)
{
    const ApiCameraData camera = savedCamera("bound", QStringLiteral("bounded"));
    ASSERT_NO_FATAL_FAILURE(saveParams(camera.id, 120, QString(40000, QLatin1Char('x'))));
    Settings settings;

    for (const FormatCase& c: kFormats)
    {
        SCOPED_TRACE(c.trace());
        const WmRequestParamList query = c.query();
        for (const ApiCommand::Value command: {ApiCommand::getFullInfo, ApiCommand::getResourceParams})
        {
            SCOPED_TRACE(ApiCommand::toString(command).toStdString());
            // About 4.8 MB of values: more than two parts, whatever the format.
            Settings::ParamsMap bound;
            bound.insert(params::maxAnswerBytesInMemory, 2 * WmEncodedAnswer::kPartBytes);
            settings.loadParams(bound);
            QByteArray body;
            QByteArray contentType;
            ASSERT_EQ(503, handler(command)->executeGet(QLatin1Char('/') + restPath(command), query, body,
                contentType, nullptr));
            EXPECT_EQ(QByteArray("application/json"), contentType);
            EXPECT_TRUE(body.contains(params::maxAnswerBytesInMemory.toUtf8())) << body.constData();
            EXPECT_TRUE(test::waitFor([] { return WmAnswerLease::heldInProcess() == 0; }));

            bound.insert(params::maxAnswerBytesInMemory, 64 * WmEncodedAnswer::kPartBytes);
            settings.loadParams(bound);
            body.clear();
            ASSERT_EQ(200, get(command, query, &body));
            EXPECT_GT(body.size(), 120 * 40000);
            EXPECT_TRUE(test::waitFor([] { return WmAnswerLease::heldInProcess() == 0; }));
        }
    }
}
