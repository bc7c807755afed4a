// The GET handlers driven over HTTP through a real REST processor pool: the four output
// formats for lists, single records and 64-bit integers, "extraFormatting", the status
// mapping, wrong methods, administrator-only reads, functor commands, and many requests
// on one handler at once.

#include "rest_test_fixture.h"

#include "support/log_capture.h"

#include "common/encoding/wm_json_formatter.h"

#include <QtCore/QXmlStreamReader>

#include <thread>

namespace {

using test::RestAnswer;

const QByteArray kJson("application/json");
const QByteArray kUbjson("application/ubjson");
const QByteArray kCsv("text/csv");
const QByteArray kXml("application/xml");

ec2::ApiCameraData camera(const QString& name, const WmUuid& serverId)
{
    ec2::ApiCameraData result;
    result.id = WmUuid::createUuid();
    result.parentId = serverId;
    result.name = name;
    result.url = QStringLiteral("rtsp://10.0.0.7:554/%1").arg(name);
    result.typeId = WmUuid::createUuid();
    result.physicalId = name + QStringLiteral("-mac");
    return result;
}

ec2::ApiResourceParamData param(const QString& name, const QString& value)
{
    ec2::ApiResourceParamData result;
    result.name = name;
    result.value = value;
    return result;
}

// The names of the children of the root element, and the root's name.
QStringList xmlChildren(const QByteArray& xml, QString* root)
{
    QXmlStreamReader reader(xml);
    QStringList children;
    int depth = 0;
    while (!reader.atEnd())
    {
        reader.readNext();
        if (reader.isStartElement())
        {
            if (depth == 0)
                *root = reader.name().toString();
            else if (depth == 1)
                children << reader.name().toString();
            ++depth;
        }
        else if (reader.isEndElement())
        {
            --depth;
        }
    }
    EXPECT_FALSE(reader.hasError()) << xml.toStdString();
    return children;
}

class QueryHttpHandlerTest: public test::RestServerFixture
{
protected:
    QString withId(const QString& path, const WmUuid& id, const QString& format) const
    {
        return QStringLiteral("%1?id=%2&format=%3").arg(path, id.toSimpleString(), format);
    }

    const WmUuid serverId = WmUuid::createUuid();
};

TEST_F(QueryHttpHandlerTest, ListInTheFourFormats)
{
    queryProcessor.cameras = {camera(QStringLiteral("door"), serverId), camera(QStringLiteral("gate, north"), serverId),
        camera(QStringLiteral("elsewhere"), WmUuid::createUuid())};
    const ec2::ApiCameraDataList expected(queryProcessor.cameras.begin(), queryProcessor.cameras.begin() + 2);

    const RestAnswer json = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("json")));
    EXPECT_EQ(200, json.status);
    EXPECT_EQ(kJson, json.contentType);
    EXPECT_EQ(QJson::serialized(expected), json.body);

    const RestAnswer ubjson = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("ubjson")));
    EXPECT_EQ(200, ubjson.status);
    EXPECT_EQ(kUbjson, ubjson.contentType);
    bool ok = false;
    EXPECT_EQ(expected, WmUbjson::deserialized(ubjson.body, ec2::ApiCameraDataList(), &ok));
    EXPECT_TRUE(ok);

    const RestAnswer csv = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("csv")));
    EXPECT_EQ(200, csv.status);
    EXPECT_EQ(kCsv, csv.contentType);
    EXPECT_EQ(WmCsv::serialized(expected), csv.body);
    const QList<QByteArray> lines = csv.body.split('\n');
    ASSERT_EQ(4, lines.size()); // header, two rows, nothing after the last CR LF
    EXPECT_TRUE(lines[0].startsWith("id,parentId,name,url,typeId")) << lines[0].toStdString();
    EXPECT_TRUE(csv.body.endsWith("\r\n"));
    EXPECT_TRUE(lines[2].contains("\"gate, north\""));

    const RestAnswer xml = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("xml")));
    EXPECT_EQ(200, xml.status);
    EXPECT_EQ(kXml, xml.contentType);
    QString root;
    EXPECT_EQ(QStringList({"element", "element"}), xmlChildren(xml.body, &root));
    EXPECT_EQ(QStringLiteral("reply"), root);
    EXPECT_EQ(WmXml::serialized(expected), xml.body);

    // Without items: JSON and every camera.
    const RestAnswer all = get(QStringLiteral("ec2/getCameras"));
    EXPECT_EQ(200, all.status);
    EXPECT_EQ(kJson, all.contentType);
    EXPECT_EQ(QJson::serialized(queryProcessor.cameras), all.body);

    const auto queries = queryProcessor.queries();
    ASSERT_EQ(5u, queries.size());
    for (const auto& query: queries)
        EXPECT_EQ(ec2::ApiCommand::getCameras, query.command);
    EXPECT_EQ(WmLexical::serialized(serverId), queries[0].input);
    EXPECT_EQ(WmLexical::serialized(WmUuid()), queries[4].input);
}

TEST_F(QueryHttpHandlerTest, EmptyListInTheFourFormats)
{
    const RestAnswer json = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("json")));
    EXPECT_EQ(200, json.status);
    EXPECT_EQ(QByteArray("[]"), json.body);

    const RestAnswer ubjson = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("ubjson")));
    EXPECT_EQ(200, ubjson.status);
    bool ok = false;
    EXPECT_TRUE(WmUbjson::deserialized(ubjson.body, ec2::ApiCameraDataList{camera("x", serverId)}, &ok).empty());
    EXPECT_TRUE(ok);

    const RestAnswer csv = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("csv")));
    EXPECT_EQ(200, csv.status);
    EXPECT_TRUE(csv.body.startsWith("id,parentId,"));
    EXPECT_EQ(1, csv.body.count("\r\n"));
    EXPECT_TRUE(csv.body.endsWith("\r\n"));

    const RestAnswer xml = get(withId(QStringLiteral("ec2/getCameras"), serverId, QStringLiteral("xml")));
    EXPECT_EQ(200, xml.status);
    QString root;
    EXPECT_TRUE(xmlChildren(xml.body, &root).isEmpty());
    EXPECT_EQ(QStringLiteral("reply"), root);
}

TEST_F(QueryHttpHandlerTest, SingleRecordInTheFourFormats)
{
    const RestAnswer json = get(QStringLiteral("ec2/getCurrentTime"));
    EXPECT_EQ(200, json.status);
    EXPECT_EQ(QByteArray("{\"value\":\"1700000000123\"}"), json.body);

    const RestAnswer ubjson = get(QStringLiteral("ec2/getCurrentTime?format=ubjson"));
    bool ok = false;
    EXPECT_EQ(1700000000123LL, WmUbjson::deserialized(ubjson.body, ec2::ApiTimeData(), &ok).value);
    EXPECT_TRUE(ok);

    // CSV: the record's one line, no header, no line end.
    EXPECT_EQ(QByteArray("1700000000123"), get(QStringLiteral("ec2/getCurrentTime?format=csv")).body);
    const RestAnswer file = get(QStringLiteral("ec2/getStoredFile?folder=sounds/bell.wav&format=csv"));
    EXPECT_EQ(200, file.status);
    EXPECT_EQ(QByteArray("sounds/bell.wav,") + QByteArray("RIFF\x00\x01sound", 11).toBase64(), file.body);

    const RestAnswer xml = get(QStringLiteral("ec2/getCurrentTime?format=xml"));
    QString root;
    EXPECT_EQ(QStringList({"value"}), xmlChildren(xml.body, &root));
    EXPECT_EQ(QStringLiteral("reply"), root);
    EXPECT_TRUE(xml.body.contains("<value>1700000000123</value>"));
}

TEST_F(QueryHttpHandlerTest, Int64InTheFourFormats)
{
    queryProcessor.dumpSize = 123456789012LL;
    const QString path = QStringLiteral("ec2/dumpDatabaseToFile?folder=copy.db&format=");

    EXPECT_EQ(QByteArray("\"123456789012\""), get(path + "json").body);
    bool ok = false;
    EXPECT_EQ(123456789012LL, WmUbjson::deserialized(get(path + "ubjson").body, qint64(0), &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(QByteArray("123456789012"), get(path + "csv").body);
    const RestAnswer xml = get(path + "xml");
    EXPECT_TRUE(xml.body.contains("<reply>123456789012</reply>")) << xml.body.toStdString();
}

TEST_F(QueryHttpHandlerTest, ExtraFormattingIndentsJsonOnly)
{
    queryProcessor.cameras = {camera(QStringLiteral("door"), serverId)};
    const QByteArray compact = get(QStringLiteral("ec2/getCameras")).body;

    const RestAnswer indented = get(QStringLiteral("ec2/getCameras?extraFormatting"));
    EXPECT_EQ(200, indented.status);
    EXPECT_EQ(formatJSonString(compact), indented.body);
    EXPECT_NE(compact, indented.body);
    EXPECT_EQ(formatJSonString(compact), get(QStringLiteral("ec2/getCameras?extraFormatting=0&format=json")).body);

    const QByteArray csv = get(QStringLiteral("ec2/getCameras?format=csv")).body;
    EXPECT_EQ(csv, get(QStringLiteral("ec2/getCameras?format=csv&extraFormatting")).body);
}

TEST_F(QueryHttpHandlerTest, FormatAndStatusMapping)
{
    struct Case
    {
        const char* query;
        ec2::ErrorCode result;
        int status;
        QByteArray contentType;
        bool hasBody;
    };
    const Case cases[] = {
        {"ec2/getUsers", ec2::ErrorCode::ok, 200, kJson, true},
        {"ec2/getUsers?format=bogus", ec2::ErrorCode::ok, 400, kJson, true},
        {"ec2/getUsers?format=1", ec2::ErrorCode::ok, 200, kUbjson, true},
        {"ec2/getUsers?format=XML", ec2::ErrorCode::ok, 200, kXml, true},
        {"ec2/getUsers?format=7", ec2::ErrorCode::ok, 400, kJson, true},
        {"ec2/getUsers?format=csv", ec2::ErrorCode::dbError, 500, kCsv, false},
        {"ec2/getUsers", ec2::ErrorCode::ioError, 500, kJson, false},
        {"ec2/getUsers?format=ubjson", ec2::ErrorCode::unauthorized, 401, kUbjson, false},
    };
    queryProcessor.users.resize(2);
    for (const Case& c: cases)
    {
        queryProcessor.queryResult = c.result;
        const RestAnswer answer = get(QLatin1String(c.query));
        EXPECT_EQ(c.status, answer.status) << c.query;
        EXPECT_EQ(c.contentType, answer.contentType) << c.query;
        EXPECT_EQ(c.hasBody, !answer.body.isEmpty()) << c.query;
    }
    // The server goes on answering.
    queryProcessor.queryResult = ec2::ErrorCode::ok;
    EXPECT_EQ(200, get(QStringLiteral("ec2/getUsers")).status);
}

// A format the server cannot write is refused with the formats it can, before the read.
TEST_F(QueryHttpHandlerTest, AnUnknownFormatIsRefusedBeforeTheRead)
{
    for (const char* path: {"ec2/getUsers?format=yaml", "ec2/getUsers?format=2", "ec2/getUsers?format=",
        "ec2/getUsers?format=-1", "ec2/connect?format=pb", "ec2/dumpDatabaseToFile?folder=x.db&format=5"})
    {
        const RestAnswer answer = get(QLatin1String(path));
        EXPECT_EQ(400, answer.status) << path;
        EXPECT_TRUE(test::restResultReason(answer, 2).contains(QStringLiteral("none of json, ubjson, csv and xml")))
            << path << " " << answer.body.toStdString();
    }
    EXPECT_TRUE(queryProcessor.queries().empty());
    EXPECT_TRUE(factory.logins().empty());
    EXPECT_EQ(200, get(QStringLiteral("ec2/getUsers?format=0")).status);
}

TEST_F(QueryHttpHandlerTest, WrongMethodIs400WithoutBody)
{
    for (const char* path: {"ec2/getCameras", "ec2/getFullInfo", "ec2/connect", "ec2/getSettings"})
    {
        test::LogCapture log;
        const RestAnswer answer = post(QLatin1String(path), kJson, "{}");
        EXPECT_EQ(400, answer.status) << path;
        EXPECT_TRUE(answer.body.isEmpty()) << path;
        EXPECT_TRUE(answer.contentType.isEmpty()) << path;
        // The reason goes to the log.
        EXPECT_TRUE(log.lines().contains(QStringLiteral("BaseQueryHttpHandler: POST /%1 answered 400: a read takes a GET")
            .arg(QLatin1String(path)))) << log.lines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_TRUE(queryProcessor.queries().empty());
    EXPECT_TRUE(factory.logins().empty());
    EXPECT_EQ(0, factory.settingsReads());
}

TEST_F(QueryHttpHandlerTest, AdministratorOnlyReads)
{
    factory.settings = {param(QStringLiteral("smtpHost"), QStringLiteral("mail"))};
    for (const char* path: {"ec2/dumpDatabase", "ec2/getTransactionLog", "ec2/dumpDatabaseToFile?folder=a.db",
        "ec2/getSettings"})
    {
        const RestAnswer refused = get(QLatin1String(path), QStringLiteral("user"));
        EXPECT_EQ(403, refused.status) << path;
        // The reason comes back as the JSON REST result.
        EXPECT_TRUE(test::restResultReason(refused, 5).startsWith(QStringLiteral("only an administrator may run ")))
            << path;
    }
    EXPECT_TRUE(queryProcessor.queries().empty());
    EXPECT_EQ(0, factory.settingsReads());

    for (const char* path: {"ec2/dumpDatabase", "ec2/getTransactionLog", "ec2/dumpDatabaseToFile?folder=a.db",
        "ec2/getSettings"})
    {
        EXPECT_EQ(200, get(QLatin1String(path)).status) << path;
    }
    EXPECT_EQ(3u, queryProcessor.queries().size());
    EXPECT_EQ(1, factory.settingsReads());

    // Other reads are open to every user.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), QStringLiteral("user")).status);
    EXPECT_EQ(200, get(QStringLiteral("ec2/getUsers"), QStringLiteral("user")).status);
}

TEST_F(QueryHttpHandlerTest, CredentialsOnlyForAdministrators)
{
    ec2::ApiUserData stored;
    stored.id = plainUserId;
    stored.name = QStringLiteral("user");
    stored.digest = "0123456789abcdef0123456789abcdef";
    stored.hash = "md5$salt$fedcba";
    stored.cryptSha512Hash = "$6$salt$hash";
    queryProcessor.users = {stored};
    ec2::ApiStreamHubData server;
    server.id = WmUuid::createUuid();
    server.authKey = QStringLiteral("peer-key");
    queryProcessor.fullInfo.users = {stored};
    queryProcessor.fullInfo.servers = {server};

    for (const char* format: {"json", "ubjson", "csv", "xml"})
    {
        for (const char* path: {"ec2/getUsers", "ec2/getFullInfo"})
        {
            const QString target = QStringLiteral("%1?format=%2").arg(QLatin1String(path), QLatin1String(format));
            const RestAnswer plain = get(target, QStringLiteral("user"));
            ASSERT_EQ(200, plain.status) << path << format;
            // Byte arrays travel as they are in UBJSON and in base64 in the text formats.
            for (const QByteArray& secret: {stored.digest, stored.hash, stored.cryptSha512Hash, QByteArray("peer-key")})
            {
                EXPECT_FALSE(plain.body.contains(secret)) << path << " " << format << " " << secret.constData();
                EXPECT_FALSE(plain.body.contains(secret.toBase64())) << path << " " << format << " " << secret.constData();
            }
            EXPECT_TRUE(plain.body.contains("user")) << path << format;
            const RestAnswer admin = get(target);
            EXPECT_TRUE(admin.body.contains(stored.digest) || admin.body.contains(stored.digest.toBase64()))
                << path << format;
        }
    }
    EXPECT_TRUE(get(QStringLiteral("ec2/getFullInfo")).body.contains("peer-key"));
}

TEST_F(QueryHttpHandlerTest, CompletionBeforeTheWaitIsNotLost)
{
    queryProcessor.completeInline = true;
    queryProcessor.cameras = {camera(QStringLiteral("door"), serverId)};
    const RestAnswer answer = get(QStringLiteral("ec2/getCameras?format=csv"));
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(WmCsv::serialized(queryProcessor.cameras), answer.body);
}

TEST_F(QueryHttpHandlerTest, ASecondCompletionChangesNothing)
{
    queryProcessor.completeTwice = true;
    queryProcessor.cameras = {camera(QStringLiteral("door"), serverId)};
    for (bool inlineCompletion: {false, true})
    {
        queryProcessor.completeInline = inlineCompletion;
        const RestAnswer answer = get(QStringLiteral("ec2/getCameras"));
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ(QJson::serialized(queryProcessor.cameras), answer.body);
    }
}

TEST_F(QueryHttpHandlerTest, ConcurrentRequestsOnOneHandlerGetTheirOwnAnswers)
{
    constexpr int kThreads = 16;
    constexpr int kRequestsPerThread = 6;
    std::vector<WmUuid> servers;
    for (int i = 0; i < kThreads; ++i)
    {
        servers.push_back(WmUuid::createUuid());
        queryProcessor.cameras.push_back(camera(QStringLiteral("camera %1").arg(i), servers.back()));
    }
    queryProcessor.maxDelayMs = 15;

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back(
            [&, i]()
            {
                WmHttpClient http;
                http.setUserName(QStringLiteral("user"));
                http.setUserPassword(QStringLiteral("user password"));
                const ec2::ApiCameraDataList expected{queryProcessor.cameras[i]};
                for (int n = 0; n < kRequestsPerThread; ++n)
                {
                    const bool answered = http.doGet(url(withId(QStringLiteral("ec2/getCameras"), servers[i],
                        QStringLiteral("json"))));
                    if (!answered || http.statusCode() != 200 || http.body() != QJson::serialized(expected))
                        ++mismatches;
                }
            });
    }
    for (auto& thread: threads)
        thread.join();

    EXPECT_EQ(0, mismatches.load());
    // One read and one completion per request.
    EXPECT_EQ(size_t(kThreads * kRequestsPerThread), queryProcessor.queries().size());
    EXPECT_EQ(kThreads * kRequestsPerThread, queryProcessor.queryCompletions());
}

TEST_F(QueryHttpHandlerTest, ConnectAnswersTheConnectionInformation)
{
    const QString clientId = WmUuid::createUuid().toSimpleString();
    const QString query = QStringLiteral("?login=admin&digest=c2VjcmV0&info_id=%1&info_skin=dark&format=ubjson").arg(clientId);
    for (const char* command: {"ec2/connect", "ec2/testConnection"})
    {
        const RestAnswer answer = get(QLatin1String(command) + query);
        EXPECT_EQ(200, answer.status) << command;
        EXPECT_EQ(kUbjson, answer.contentType);
        bool ok = false;
        const auto info = WmUbjson::deserialized(answer.body, ec2::WmConnectionInfo(), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(1030, info.protocolVersion);
        EXPECT_EQ(QStringLiteral("trellis test"), info.systemName);
    }
    const auto logins = factory.logins();
    ASSERT_EQ(2u, logins.size());
    for (const auto& login: logins)
    {
        EXPECT_EQ(QStringLiteral("admin"), login.login);
        EXPECT_EQ(QByteArray("secret"), login.digest);
        EXPECT_EQ(WmUuid::fromString(clientId), login.clientInfo.id);
        EXPECT_EQ(QStringLiteral("dark"), login.clientInfo.skin);
    }
    // The functor does not go through the query processor.
    EXPECT_TRUE(queryProcessor.queries().empty());

    // Without login items the input stays empty; a failure of the function is a 500.
    factory.connectResult = ec2::ErrorCode::dbError;
    const RestAnswer failed = get(QStringLiteral("ec2/connect"));
    EXPECT_EQ(500, failed.status);
    EXPECT_TRUE(failed.body.isEmpty());
    EXPECT_TRUE(factory.logins().back().login.isEmpty());
}

TEST_F(QueryHttpHandlerTest, SettingsListInXml)
{
    factory.settings = {param(QStringLiteral("smtpHost"), QStringLiteral("mail")),
        param(QStringLiteral("port"), QStringLiteral("25"))};
    const RestAnswer answer = get(QStringLiteral("ec2/getSettings?format=xml"));
    EXPECT_EQ(200, answer.status);
    QString root;
    EXPECT_EQ(QStringList({"element", "element"}), xmlChildren(answer.body, &root));
    EXPECT_EQ(WmXml::serialized(factory.settings), answer.body);
}

TEST_F(QueryHttpHandlerTest, FunctorOnAStoppingPoolAnswersAtOnce)
{
    threadPool->beginStop();
    const RestAnswer answer = get(QStringLiteral("ec2/connect?login=a&digest="));
    EXPECT_EQ(500, answer.status);
    EXPECT_TRUE(factory.logins().empty());
}

} // namespace
