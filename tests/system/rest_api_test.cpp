// The REST API of a running server: every query command in the four formats, updates as
// JSON records and UBJSON transactions with their log rows, wrong methods, connect and
// testConnection with and without client information, and malformed bodies.
#include "system_fixture.h"

#include "rest/rest_handler_registration.h"

#include "common/encoding/wm_ubjson.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QUrlQuery>

namespace test {
namespace {

using namespace ec2;

// The names as they go into the "format" query item. A new entry also needs its own branch in
// contentTypeOf().
const char* const kFormats[] = {"json", "ubjson", "csv", "xml"};

QByteArray contentTypeOf(const char* format)
{
    const QByteArray name(format);
    if (name == "json")
        return "application/json";
    if (name == "ubjson")
        return "application/ubjson";
    if (name == "csv")
        return "text/csv";
    // Whatever is not matched above counts as XML, so a name missing from the branches would be
    // checked against the wrong type.
    return "application/xml";
}

// The query rows of the handler table with the query items they need here.
std::vector<std::pair<ApiCommand::Value, QString>> queryRows()
{
    std::vector<std::pair<ApiCommand::Value, QString>> rows;
    // Reading the server's own handler table means that a query command added there is tested
    // without a change here.
    for (const RestHandlerRow& row: kRestHandlerRows)
    {
        if (row.kind != RestHandlerKind::query)
            continue;
        QString items;
        if (row.command == ApiCommand::dumpDatabaseToFile)
            continue; // a file per request: its own test
        // These two commands take a folder. The item starts with "&" because the caller appends it
        // after the format, giving "?format=json&folder=".
        if (row.command == ApiCommand::getStoredFile || row.command == ApiCommand::listDirectory)
            items = QStringLiteral("&folder=");
        rows.emplace_back(row.command, items);
    }
    return rows;
}

// Adds readers of the transaction log, which go through the REST API itself. Each call fetches the
// whole log anew, so a result is a snapshot and must be fetched again after a change.
class RestApiTest: public SystemTest
{
protected:
    ApiTransactionDataList transactionLog() { return query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")); }

    // The log rows of one object.
    ApiTransactionDataList logRowsOf(const WmUuid& id)
    {
        // Rows keep the order of the log, so for one object front() is its earliest listed row and
        // back() its latest.
        ApiTransactionDataList rows;
        for (const ApiTransactionData& row: transactionLog())
        {
            if (row.tranGuid == id)
                rows.push_back(row);
        }
        return rows;
    }

    // For objects whose id the test does not compare, such as checking how many rows the client
    // registrations left.
    ApiTransactionDataList logRowsOfCommand(ApiCommand::Value command)
    {
        ApiTransactionDataList rows;
        for (const ApiTransactionData& row: transactionLog())
        {
            if (row.tran.command == command)
                rows.push_back(row);
        }
        return rows;
    }
};

TEST_F(RestApiTest, everyQueryCommandAnswersInTheFourFormats)
{
    // Run twice, on the new database and again with records, as empty lists and filled ones take
    // different paths through the writers. The stage name tells the two runs apart in a failure
    // message.
    const auto answerAll = [this](const char* stage)
        {
            for (const auto& [command, items]: queryRows())
            {
                for (const char* format: kFormats)
                {
                    // The three values go in with a single arg() call, so a percent sign inside
                    // one of them would not be taken for a placeholder.
                    const QString path = QStringLiteral("ec2/%1?format=%2%3")
                        .arg(ApiCommand::toString(command), QLatin1String(format), items);
                    const Answer answer = get(path);
                    // EXPECT and not ASSERT, so one failing command or format does not hide the
                    // results of the others.
                    EXPECT_EQ(200, answer.status) << stage << " " << path.toStdString() << " " << answer.body.toStdString();
                    EXPECT_EQ(contentTypeOf(format), answer.contentType) << stage << " " << path.toStdString();
                }
            }
        };
    answerAll("new database");

    // Lists that a new database holds empty answer their empty forms...
    EXPECT_EQ(QByteArray("[]"), get(QStringLiteral("ec2/getCameras")).body);
    // An empty list in CSV still has its header line, unlike the bare "[]" of JSON.
    EXPECT_TRUE(get(QStringLiteral("ec2/getCameras?format=csv")).body.startsWith("id,parentId,name"));
    EXPECT_EQ(QByteArray("[]"), get(QStringLiteral("ec2/getLayouts")).body);

    // ...and after some changes every query answers again, the lists with their records.
    const ApiCameraData door = camera(QStringLiteral("door"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, door).status);
    ApiLayoutData layout;
    layout.id = WmUuid::createUuid();
    layout.name = QStringLiteral("lobby");
    // The command takes a list, so even a single layout is wrapped in one.
    ASSERT_EQ(200, postJson(ApiCommand::saveLayouts, ApiLayoutDataList{layout}).status);
    answerAll("with records");

    const auto cameras = query<ApiCameraDataList>(QStringLiteral("ec2/getCameras"));
    ASSERT_EQ(1u, cameras.size());
    // Compares whole records: the camera must come back with no field changed or filled in by the
    // server.
    EXPECT_EQ(door, cameras.front());
    // The "id" item of getCameras is matched here with the camera's parentId, not with its own id.
    EXPECT_EQ(1u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras?id=") + door.parentId.toString()).size());
    // An id that matches nothing must give an empty list, not the unfiltered one.
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras?id=") + WmUuid::createUuid().toString()).empty());
    EXPECT_TRUE(get(QStringLiteral("ec2/getCameras?format=csv")).body.contains("door"));
    EXPECT_TRUE(get(QStringLiteral("ec2/getCameras?format=xml")).body.contains("door"));
    bool ok = false;
    // The UBJSON body has to decode to the same records that query() returned above; ok tells a
    // failed decode from a list that is really empty.
    const ApiCameraDataList fromUbjson = WmUbjson::deserialized(
        get(QStringLiteral("ec2/getCameras?format=ubjson")).body, ApiCameraDataList(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cameras, fromUbjson);
    EXPECT_EQ(1u, query<ApiLayoutDataList>(QStringLiteral("ec2/getLayouts")).size());

    // "extraFormatting" indents the JSON.
    EXPECT_TRUE(get(QStringLiteral("ec2/getCameras?extraFormatting")).body.contains('\n'));
}

TEST_F(RestApiTest, updatesInJsonAndUbjsonWithTheirLogRows)
{
    const ApiCameraData first = camera(QStringLiteral("first"));
    const Answer json = postJson(ApiCommand::saveCamera, first);
    EXPECT_EQ(200, json.status);
    const ApiCameraData second = camera(QStringLiteral("second"));
    // A UBJSON body is a whole transaction and names its command itself, while the JSON body above
    // is the bare record. The command therefore appears twice here, for the path and for the body.
    EXPECT_EQ(200, postUbjson(ApiCommand::saveCamera, WmTransaction<ApiCameraData>(ApiCommand::saveCamera, second)).status);

    const auto firstRows = logRowsOf(first.id);
    const auto secondRows = logRowsOf(second.id);
    ASSERT_EQ(1u, firstRows.size());
    ASSERT_EQ(1u, secondRows.size());
    EXPECT_EQ(ApiCommand::saveCamera, firstRows[0].tran.command);
    EXPECT_EQ(ApiCommand::saveCamera, secondRows[0].tran.command);
    // Both changes were made on this server, so they carry the same database id whichever format
    // they came in.
    EXPECT_EQ(firstRows[0].tran.persistentInfo.dbID, secondRows[0].tran.persistentInfo.dbID);
    // Sequences run without a gap: if the first save got 7, the second must get 8. Reading the log
    // in between uses up no number.
    EXPECT_EQ(firstRows[0].tran.persistentInfo.sequence + 1, secondRows[0].tran.persistentInfo.sequence);
    EXPECT_FALSE(firstRows[0].tran.persistentInfo.dbID.isNull());

    // A list is split into single transactions, one row each.
    const ApiCameraData third = camera(QStringLiteral("third"));
    const ApiCameraData fourth = camera(QStringLiteral("fourth"));
    EXPECT_EQ(200, postJson(ApiCommand::saveCameras, ApiCameraDataList{third, fourth}).status);
    EXPECT_EQ(1u, logRowsOf(third.id).size());
    EXPECT_EQ(1u, logRowsOf(fourth.id).size());
    // Counts first, second, third and fourth; the removal below brings it to 3.
    EXPECT_EQ(4u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());

    // A removal is logged under its kind's command and the camera is gone.
    EXPECT_EQ(200, postJson(ApiCommand::removeResource, ApiIdData(first.id)).status);
    EXPECT_EQ(3u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());
    const auto removed = logRowsOf(first.id);
    ASSERT_FALSE(removed.empty());
    // The last row is the one to look at, since the object was also saved earlier.
    EXPECT_EQ(ApiCommand::removeCamera, removed.back().tran.command);
}

TEST_F(RestApiTest, ubjsonStampIsTheServersOwnAndThePathsCommandIsRequired)
{
    // An ordinary save whose log row shows the server's real database id and its current sequence,
    // to measure the forged one against.
    const ApiCameraData reference = camera(QStringLiteral("reference"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, reference).status);
    const auto referenceRow = logRowsOf(reference.id).front();

    // Fills each part of the stamp with a value of the sender's choosing: a foreign database and
    // peer, a sequence far ahead and a very old timestamp.
    WmTransaction<ApiCameraData> forged(ApiCommand::saveCamera, camera(QStringLiteral("forged")));
    forged.persistentInfo.dbID = WmUuid::createUuid();
    forged.persistentInfo.sequence = 424242;
    forged.persistentInfo.timestamp = 1;
    forged.peerID = WmUuid::createUuid();
    ASSERT_EQ(200, postUbjson(ApiCommand::saveCamera, forged).status);
    const auto rows = logRowsOf(forged.params.id);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(referenceRow.tran.persistentInfo.dbID, rows[0].tran.persistentInfo.dbID);
    // The sequence continues from the reference row, so 424242 was dropped and did not move the
    // server's counter forward.
    EXPECT_EQ(referenceRow.tran.persistentInfo.sequence + 1, rows[0].tran.persistentInfo.sequence);
    // A kept timestamp of 1 would make this change lose to nearly any other change of the same
    // object.
    EXPECT_GT(rows[0].tran.persistentInfo.timestamp, 1);
    EXPECT_NE(forged.peerID, rows[0].tran.peerID);

    // An administrator may keep a change out of the log and from the other servers; anyone
    // else's change is logged whatever it asks.
    WmTransaction<ApiCameraData> unlogged(ApiCommand::saveCamera, camera(QStringLiteral("unlogged")));
    unlogged.isLocal = true;
    ASSERT_EQ(200, postUbjson(ApiCommand::saveCamera, unlogged).status);
    // The save is accepted with 200 and yet leaves no row, because the administrator asked for it.
    EXPECT_TRUE(logRowsOf(unlogged.params.id).empty());
    addUser(QStringLiteral("operator"), QStringLiteral("operator pw"));
    WmTransaction<ApiCameraData> operatorsLocal(ApiCommand::saveCamera, camera(QStringLiteral("operator's")));
    operatorsLocal.isLocal = true;
    ASSERT_EQ(200, postUbjson(ApiCommand::saveCamera, operatorsLocal, QStringLiteral("operator")).status);
    // The same flag from a user who is no administrator has no effect: the change is logged like
    // any other.
    EXPECT_EQ(1u, logRowsOf(operatorsLocal.params.id).size());

    // The command of the body must be the path's.
    const ApiCameraData mismatched = camera(QStringLiteral("mismatched"));
    // The first argument chooses the path and the transaction carries its own command, so this
    // sends a removal to the save path.
    const Answer answer = postUbjson(ApiCommand::saveCamera,
        WmTransaction<ApiCameraData>(ApiCommand::removeCamera, mismatched));
    EXPECT_EQ(400, answer.status);
    // The refusal comes before anything is logged, under either of the two commands.
    EXPECT_TRUE(logRowsOf(mismatched.id).empty());
}

TEST_F(RestApiTest, wrongMethodsAre400WithoutBody)
{
    // These commands change data, so a GET is the wrong method; the next loop does the reverse and
    // sends a POST to commands that read.
    for (const char* path: {"ec2/saveCamera", "ec2/removeUser", "ec2/restoreDatabase"})
    {
        const Answer answer = get(QLatin1String(path));
        EXPECT_EQ(400, answer.status) << path;
        EXPECT_TRUE(answer.body.isEmpty()) << path;
    }
    for (const char* path: {"ec2/getCameras", "ec2/getTransactionLog", "ec2/connect", "ec2/testConnection",
        "ec2/getSettings"})
    {
        const Answer answer = post(QLatin1String(path), "application/json", "{}");
        EXPECT_EQ(400, answer.status) << path;
        EXPECT_TRUE(answer.body.isEmpty()) << path;
    }
    // An unknown command is 404 and not 400, which keeps it apart from a known command called with
    // the wrong method.
    EXPECT_EQ(404, get(QStringLiteral("ec2/noSuchCommand")).status);
}

// Methods the API does not serve, and formats it cannot write, are refused with the
// reason before anything is read or changed.
TEST_F(RestApiTest, unservedMethodsAndUnknownFormatsSayWhy)
{
    // Two kinds of refusal: methods served on no path give 405, and formats that cannot be written
    // give 400. Each row holds the start of the reason expected in the answer.
    const struct { const char* method; const char* path; int status; const char* reason; } cases[] = {
        {"PUT", "ec2/getCameras", 405, "the method PUT is not served"},
        {"PUT", "ec2/saveCamera", 405, "the method PUT is not served"},
        {"DELETE", "ec2/getCameras", 405, "the method DELETE is not served"},
        {"DELETE", "ec2/removeCamera", 405, "the method DELETE is not served"},
        {"GET", "ec2/getCameras?format=yaml", 400, "format 'yaml' is none of json, ubjson, csv and xml"},
        {"GET", "ec2/getCameras?format=2", 400, "format '2' is none of json, ubjson, csv and xml"},
        {"GET", "ec2/testConnection?format=7", 400, "format '7' is none of json, ubjson, csv and xml"},
    };
    // A record that can be decoded, so that a PUT or DELETE carried out by mistake could leave a
    // camera for the count at the end to find.
    const QByteArray camera = QJson::serialized(ApiCameraData());
    for (const auto& item: cases)
    {
        const Answer answer = request(item.method, QLatin1String(item.path), "application/json", camera);
        EXPECT_EQ(item.status, answer.status) << item.method << " " << item.path;
        // The error number in the body goes with the status: 4 with 405 and 2 with 400.
        EXPECT_TRUE(restResultReason(answer, item.status == 405 ? 4 : 2).startsWith(QLatin1String(item.reason)))
            << item.method << " " << item.path << ": " << answer.body.toStdString();
        if (item.status == 405)
        {
            // HTTP requires a 405 answer to list the methods that are served in its Allow header.
            EXPECT_EQ(QByteArray("GET, HEAD, POST"), zr_http::getHeaderValue(answer.headers, "Allow"))
                << item.method << " " << item.path;
        }
    }
    EXPECT_EQ(0u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());
    // A format may also be given as a number: 3 is accepted, while 2 and 7 are refused above.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras?format=3")).status);
}

TEST_F(RestApiTest, connectAndTestConnectionDescribeTheServer)
{
    const WmConnectionInfo info = query<WmConnectionInfo>(QStringLiteral("ec2/connect"));
    EXPECT_EQ(1030, info.protocolVersion);
    QFile idFile(dataDir() + QStringLiteral("/server-id"));
    ASSERT_TRUE(idFile.open(QIODevice::ReadOnly));
    // The server must present the id kept in its data directory. Trimming removes a line end, and
    // comparing parsed ids ignores differences in notation.
    EXPECT_EQ(WmUuid::fromString(QString::fromLatin1(idFile.readAll().trimmed())), WmUuid::fromString(info.moduleId));
    EXPECT_FALSE(info.version.toString().isEmpty());
    EXPECT_FALSE(info.dbReadOnly);
    EXPECT_EQ(info.moduleId, query<WmConnectionInfo>(QStringLiteral("ec2/testConnection")).moduleId);
    // Connecting without client information registers nobody, so the list is still empty after the
    // two calls above.
    EXPECT_TRUE(query<ApiClientInfoDataList>(QStringLiteral("ec2/getClientInfos")).empty());

    // With client information the client is registered once; a changed description is saved again.
    const WmUuid clientId = WmUuid::createUuid();
    // Items starting with "info_" describe the client, and the rest of the name is the field they
    // fill: info_skin becomes skin.
    QUrlQuery items;
    items.addQueryItem(QStringLiteral("login"), QStringLiteral("admin"));
    items.addQueryItem(QStringLiteral("info_id"), clientId.toString());
    items.addQueryItem(QStringLiteral("info_skin"), QStringLiteral("dark"));
    // The spelling matches the record's field and must stay. The value is 2 to the power of 33, so
    // storing it in 32 bits would lose it and fail the check below.
    items.addQueryItem(QStringLiteral("info_phisicalMemory"), QStringLiteral("8589934592"));
    EXPECT_EQ(1030, query<WmConnectionInfo>(QStringLiteral("ec2/connect?") + items.toString(QUrl::FullyEncoded)).protocolVersion);
    // The same request a second time: the client count and the log row count below must both still
    // be 1.
    EXPECT_EQ(200, get(QStringLiteral("ec2/connect?") + items.toString(QUrl::FullyEncoded)).status);
    auto clients = query<ApiClientInfoDataList>(QStringLiteral("ec2/getClientInfos"));
    ASSERT_EQ(1u, clients.size());
    EXPECT_EQ(clientId, clients[0].id);
    EXPECT_EQ(QStringLiteral("dark"), clients[0].skin);
    EXPECT_EQ(8589934592LL, clients[0].phisicalMemory);
    // The client is stored as a child of the server it connected to.
    EXPECT_EQ(WmUuid::fromString(info.moduleId), clients[0].parentId);
    EXPECT_EQ(1u, logRowsOfCommand(ApiCommand::saveClientInfo).size());

    // addQueryItem() appends and does not replace, so without the removal the query would carry
    // both skins.
    items.removeQueryItem(QStringLiteral("info_skin"));
    items.addQueryItem(QStringLiteral("info_skin"), QStringLiteral("light"));
    // testConnection stores the client's description just as connect does.
    EXPECT_EQ(200, get(QStringLiteral("ec2/testConnection?") + items.toString(QUrl::FullyEncoded)).status);
    clients = query<ApiClientInfoDataList>(QStringLiteral("ec2/getClientInfos"));
    ASSERT_EQ(1u, clients.size());
    EXPECT_EQ(QStringLiteral("light"), clients[0].skin);
    // Same client, same object: the log keeps one row for it.
    EXPECT_EQ(1u, logRowsOfCommand(ApiCommand::saveClientInfo).size());
}

// Every refusal of a change a client causes says so with a status it can act on and the
// reason, and changes nothing; the server goes on.
TEST_F(RestApiTest, malformedBodiesAreRefusedAndTheServerGoesOn)
{
    // The answer is compared byte for byte, so the order of the fields and the wording are part of
    // what clients rely on.
    const QByteArray decodeFailure(
        "{\"error\":2,\"errorString\":\"Can't deserialize input Json data to destination object.\"}");
    const Answer garbageJson = post(QStringLiteral("ec2/saveCamera"), "application/json", "{\"id\": [1, 2");
    // JSON that cannot be decoded is answered with status 200 and an error in the body, while
    // undecodable UBJSON gives 400 in the table below.
    EXPECT_EQ(200, garbageJson.status);
    EXPECT_EQ(decodeFailure, garbageJson.body);
    // Well-formed JSON whose id has the wrong type; it gets the same status as the broken text
    // above.
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCamera"), "application/json", "{\"id\": 17}").status);
    // Nesting deeper than any record.
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveCameras"), "application/json",
        QByteArray(100000, '[') + QByteArray(100000, ']')).status);

    const ApiUserData viewer = addUser(QStringLiteral("viewer"), QStringLiteral("viewer pw"));
    ApiUserData twin = viewer;
    twin.id = WmUuid::createUuid();
    // Differs from "viewer" in case alone, and the id is a new one, so the conflict expected below
    // shows that user names are compared without regard to case.
    twin.name = QStringLiteral("VIEWER");
    ApiUserData noDigest = viewer;
    // The new id makes this a user the server does not know, so there is no stored digest to fall
    // back on.
    noDigest.id = WmUuid::createUuid();
    noDigest.name = QStringLiteral("nobody");
    noDigest.digest.clear();
    // The stored user without a digest keeps the one it has.
    ApiUserData renamedViewer = viewer;
    renamedViewer.digest.clear();
    renamedViewer.email = QStringLiteral("viewer@example.org");
    // A valid transaction, of which the table sends the first half: it begins correctly and then
    // ends too early.
    const QByteArray whole = WmUbjson::serialized(WmTransaction<ApiCameraData>(ApiCommand::saveCamera,
        camera(QStringLiteral("cut"))));
    // Each row is one refused request. The last three fields are the HTTP status, the error number
    // in the body and a piece of text that the reason must contain.
    const struct
    {
        const char* what;
        QString path;
        QByteArray contentType;
        QByteArray body;
        int status;
        int error;
        const char* reason;
    } cases[] = {
        {"no JSON in UBJSON's clothes", QStringLiteral("ec2/saveCamera"), "application/ubjson", "[[[[[[", 400, 2,
            "does not decode"},
        {"bytes that are no UBJSON", QStringLiteral("ec2/saveCamera"), "application/ubjson", QByteArray(3, '\xff'),
            400, 2, "does not decode"},
        {"a transaction cut short", QStringLiteral("ec2/saveCamera"), "application/ubjson",
            whole.left(whole.size() / 2), 400, 2, "does not decode"},
        {"a CSV body", QStringLiteral("ec2/saveCamera"), "text/csv", "id\n1\n", 415, 2, "not text/csv"},
        {"a PNG body", QStringLiteral("ec2/saveCamera"), "image/png", "\x89PNG", 415, 2, "not image/png"},
        {"curl's -d", QStringLiteral("ec2/saveCamera"), "application/x-www-form-urlencoded", "{}", 415, 2,
            "application/json"},
        {"no content type", QStringLiteral("ec2/saveCamera"), "", "{}", 415, 2, "not none"},
        {"a name another user has", QStringLiteral("ec2/saveUser"), "application/json", QJson::serialized(twin), 409,
            int(ErrorCode::conflict), "another user is named \"viewer\""},
        {"a new user without a digest", QStringLiteral("ec2/saveUser"), "application/json",
            QJson::serialized(noDigest), 400, 2, "digest"},
    };
    // Counted after the viewer was added, so that user's own row is included and any growth comes
    // from the requests in the table.
    const size_t logBefore = query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")).size();
    for (const auto& c: cases)
    {
        const Answer answer = post(c.path, c.contentType, c.body);
        EXPECT_EQ(c.status, answer.status) << c.what << ": " << answer.body.toStdString();
        // The reason may hold more text around the expected piece, so this looks for it anywhere
        // and not just at the start.
        EXPECT_TRUE(restResultReason(answer, c.error).contains(QLatin1String(c.reason)))
            << c.what << ": " << answer.body.toStdString();
    }
    EXPECT_EQ(logBefore, query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")).size());
    // Also covers the JSON bodies sent before the log was counted: none of them may have left a
    // camera.
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());

    // Accepted without a digest because the id is already stored, unlike the new user refused in
    // the table.
    EXPECT_EQ(200, postJson(ApiCommand::saveUser, renamedViewer).status);
    // A directory's user logs in elsewhere: it needs no digest here.
    ApiUserData directoryUser = noDigest;
    // The record is otherwise the one just refused for its missing digest, so this flag alone
    // makes it acceptable.
    directoryUser.isLdap = true;
    EXPECT_EQ(200, postJson(ApiCommand::saveUser, directoryUser).status);
    // The viewer can still log in after the save without a digest, which shows that the stored one
    // was kept.
    EXPECT_EQ(200, get(QStringLiteral("ec2/getCameras"), QStringLiteral("viewer")).status);
    EXPECT_EQ(200, postJson(ApiCommand::saveCamera, camera(QStringLiteral("after"))).status);
    // The one camera is the one saved on the line above, so the server still takes changes after
    // all the refusals.
    EXPECT_EQ(1u, query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).size());
}

} // namespace
} // namespace test
