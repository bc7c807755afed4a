// Changes whose JSON decodes but names no object (the null id where the record's id is
// the object changed or removed, a bookmark tag without a name) and byte fields that are
// not base64 are refused like a body that does not decode: 200 with error 2 and its
// reason, nothing stored and nothing logged; a restore whose data is no database of a
// server is refused 400 with its reason; through a running server.
#include "system_fixture.h"

#include "common/api/api_stored_file_data.h"

#include <QtCore/QFile>

namespace test {
namespace {

using namespace ec2;

// Sends bad requests to a running server and then reads the server back over REST to see that they
// left no trace. The table-driven tests pair a body with a fragment of the expected reason and go
// on past a failed case, so one run shows which bodies are treated wrongly. Stored data is looked
// at after the loop, so a stray record shows up without telling which case left it. Another test
// sends well-formed counterparts, so a server that refuses everything does not pass.
const char kNull[] = "{00000000-0000-0000-0000-000000000000}";

class RestBadInputTest: public SystemTest
{
protected:
    // Counts the whole log, not one command's rows, so two calls compare only if nothing but the
    // requests between them makes the server log a change.
    size_t logSize() { return query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")).size(); }
};

TEST_F(RestBadInputTest, JunkIsRefusedWithErrorTwoAndChangesNothing)
{
    // A usable id, so that a body carrying it is refused for its other fault.
    const QString realId = WmUuid::createUuid().toString();
    // Reasons count items from zero: in saveCameras item 0 has a real id and item 1 the null one,
    // hence "item 1" for the second. A body without an id must give the same reason as one with an
    // explicit null id.
    const struct { const char* command; QString body; const char* reason; } cases[] = {
        {"saveCamera", QStringLiteral(R"({"id":"%1","name":"door"})").arg(kNull), "null id"},
        {"saveCamera", QStringLiteral(R"({"name":"door"})"), "null id"},
        {"saveCameras", QStringLiteral(R"([{"id":"%1","name":"a"},{"id":"%2","name":"b"}])").arg(realId, kNull),
            "item 1"},
        {"saveStorage", QStringLiteral(R"({"id":"%1","name":"disk"})").arg(kNull), "null id"},
        {"saveStorages", QStringLiteral(R"([{"id":"%1"}])").arg(kNull), "null id"},
        {"saveStreamHub", QStringLiteral(R"({"id":"%1","name":"hub"})").arg(kNull), "null id"},
        {"saveUser", QStringLiteral(R"({"id":"%1","name":"nobody"})").arg(kNull), "null id"},
        {"saveVideowall", QStringLiteral(R"({"id":"%1","name":"wall"})").arg(kNull), "null id"},
        {"saveLayouts", QStringLiteral(R"([{"id":"%1","name":"lobby"}])").arg(kNull), "null id"},
        {"saveBusinessRule", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"setResourceStatus", QStringLiteral(R"({"id":"%1","status":2})").arg(kNull), "null id"},
        {"saveCameraUserAttributesList", QStringLiteral(R"([{"cameraID":"%1"}])").arg(kNull), "cameraID"},
        {"saveServerUserAttributesList", QStringLiteral(R"([{"serverID":"%1"}])").arg(kNull), "serverID"},
        {"saveClientInfo", QStringLiteral(R"({"id":"%1","skin":"dark"})").arg(kNull), "null id"},
        {"addCameraBookmarkTags", QStringLiteral(R"([{"name":"door"},{"name":""}])"), "empty"},
        {"removeCameraBookmarkTags", QStringLiteral(R"([{"name":""}])"), "empty"},
        {"removeResource", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"removeResources", QStringLiteral(R"([{"id":"%1"}])").arg(kNull), "null id"},
        {"removeCamera", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"removeStorage", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"removeStorages", QStringLiteral(R"([{"id":"%1"}])").arg(kNull), "null id"},
        {"removeStreamHub", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"removeBusinessRule", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"removeUser", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"removeVideowall", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        {"removeLayout", QStringLiteral(R"({"id":"%1"})").arg(kNull), "null id"},
        // Byte fields are base64: anything else is a body that does not decode.
        {"saveBusinessRule", QStringLiteral(R"({"id":"%1","eventCondition":"{\"x\":1}"})").arg(realId),
            "deserialize"},
        {"saveBusinessRule", QStringLiteral(R"({"id":"%1","actionParams":"not base64!!"})").arg(realId),
            "deserialize"},
        {"saveUser", QStringLiteral(R"({"id":"%1","name":"u","hash":"not base64!!"})").arg(realId), "deserialize"},
        {"saveUser", QStringLiteral(R"({"id":"%1","name":"u","digest":"ab$cd"})").arg(realId), "deserialize"},
    };
    const size_t before = logSize();
    // Compared with the rules read here, not with an empty list, so the test holds even if a new
    // server starts with rules of its own.
    const auto rulesBefore = query<ApiBusinessRuleDataList>(QStringLiteral("ec2/getBusinessRules"));
    for (const auto& c: cases)
    {
        const Answer answer = post(QStringLiteral("ec2/") + QLatin1String(c.command), "application/json",
            c.body.toUtf8());
        // A refusal answers 200 as well, so the status alone does not show whether the change was
        // taken; the error in the body does.
        EXPECT_EQ(200, answer.status) << c.command << " " << c.body.toStdString();
        EXPECT_TRUE(restResultReason(answer, 2).contains(QLatin1String(c.reason)))
            << c.command << " " << c.body.toStdString() << ": " << answer.body.toStdString();
    }
    EXPECT_EQ(before, logSize());
    // Covers the good half of a mixed list too: a server that stored items until it met the bad
    // one would leave camera "a" here, and the tag "door" in the next check.
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());
    EXPECT_TRUE(query<ApiCameraBookmarkTagDataList>(QStringLiteral("ec2/getCameraBookmarkTags")).empty());
    EXPECT_TRUE(query<ApiClientInfoDataList>(QStringLiteral("ec2/getClientInfos")).empty());
    EXPECT_EQ(rulesBefore, query<ApiBusinessRuleDataList>(QStringLiteral("ec2/getBusinessRules")));
}

TEST_F(RestBadInputTest, TheSameJunkInAUbjsonTransactionIsRefusedToo)
{
    const size_t before = logSize();
    // A default ApiIdData carries the null id, so this is the removeCamera case of the table
    // above, wrapped in a whole transaction.
    const Answer answer = postUbjson(ApiCommand::removeCamera,
        WmTransaction<ApiIdData>(ApiCommand::removeCamera, ApiIdData()));
    EXPECT_EQ(200, answer.status);
    EXPECT_TRUE(restResultReason(answer, 2).contains(QLatin1String("null id"))) << answer.body.toStdString();
    EXPECT_EQ(before, logSize());
}

// What the refusals leave alone: base64 byte fields are stored as their bytes, the null id
// where it means "none" is taken.
TEST_F(RestBadInputTest, WellFormedRecordsAreStillTaken)
{
    const WmUuid rule = WmUuid::createUuid();
    // The first value is padded base64 of the 7 bytes {"x":1}; the second is {} with its closing
    // "=" left off, so unpadded input must decode as well.
    const QByteArray body = QStringLiteral(R"({"id":"%1","eventCondition":"eyJ4IjoxfQ==","actionParams":"e30"})")
        .arg(rule.toString()).toUtf8();
    const Answer saved = post(QStringLiteral("ec2/saveBusinessRule"), "application/json", body);
    ASSERT_EQ(200, saved.status);
    EXPECT_TRUE(saved.body.isEmpty()) << saved.body.toStdString();
    // Without this flag a rule that was never stored would pass, since the loop would compare
    // nothing.
    bool found = false;
    for (const ApiBusinessRuleData& stored: query<ApiBusinessRuleDataList>(QStringLiteral("ec2/getBusinessRules")))
    {
        if (stored.id != rule)
            continue;
        found = true;
        EXPECT_EQ(QByteArray("{\"x\":1}"), stored.eventCondition);
        EXPECT_EQ(QByteArray("{}"), stored.actionParams);
    }
    EXPECT_TRUE(found);

    // A null-id check placed in the decoding of ids in general would break this request; it has to
    // depend on the command.
    const Answer primary = post(QStringLiteral("ec2/forcePrimaryTimeServer"), "application/json",
        QStringLiteral(R"({"id":"%1"})").arg(kNull).toUtf8());
    EXPECT_EQ(200, primary.status);
    EXPECT_TRUE(primary.body.isEmpty()) << primary.body.toStdString();
}

// An administrator's restore whose data is no database this server can take is the
// sender's to mend (the database's check tells why: db_dump_test): 400 with the reason, as
// JSON or as a UBJSON transaction; the server keeps its database, leaves no image, does not
// restart and takes changes as before.
TEST_F(RestBadInputTest, ARestoreOfDataThatIsNoDatabaseIs400WithTheReason)
{
    const Answer dump = get(QStringLiteral("ec2/dumpDatabase"));
    ASSERT_EQ(200, dump.status);
    const QByteArray image = QJson::deserialized<ApiDatabaseDumpData>(dump.body).data;
    // Keeps the halved image below at 2048 bytes or more, well past SQLite's 100-byte file header,
    // so the cut leaves a file that still begins like a database.
    ASSERT_GT(image.size(), 4096);
    const auto base64 = [](const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); };
    // The 900 bytes of repeated JSON text fail on their format, while missing data and a lone NUL
    // are expected to reach the check for the transaction log. The halved dump asks for the
    // shorter "SQLite database", which "not an SQLite database" contains too, so its exact wording
    // is left open.
    const struct { const char* what; QByteArray body; const char* reason; } cases[] = {
        {"an object without data", "{}", "lacks the transaction log"},
        {"another kind of file", QStringLiteral(R"({"data":"%1"})").arg(base64(QByteArray("{\"id\": 1}").repeated(100)))
            .toUtf8(), "not an SQLite database"},
        {"a NUL", QStringLiteral(R"({"data":"%1"})").arg(base64(QByteArray(1, '\0'))).toUtf8(),
            "lacks the transaction log"},
        {"half a dump", QStringLiteral(R"({"data":"%1"})").arg(base64(image.left(image.size() / 2))).toUtf8(),
            "SQLite database"},
    };
    for (const auto& c: cases)
    {
        const Answer answer = post(QStringLiteral("ec2/restoreDatabase"), "application/json", c.body);
        // Unlike the record commands, a refused restore shows in the HTTP status; the body still
        // carries error 2.
        EXPECT_EQ(400, answer.status) << c.what << ": " << answer.body.toStdString();
        EXPECT_TRUE(restResultReason(answer, 2).contains(QLatin1String(c.reason))) << c.what << ": "
            << answer.body.toStdString();
    }
    ApiDatabaseDumpData text;
    text.data = QByteArray("not a database at all").repeated(100);
    const Answer transaction = postUbjson(ApiCommand::restoreDatabase,
        WmTransaction<ApiDatabaseDumpData>(ApiCommand::restoreDatabase, text));
    EXPECT_EQ(400, transaction.status) << transaction.body.toStdString();
    EXPECT_TRUE(restResultReason(transaction, 2).contains(QLatin1String("not an SQLite database")))
        << transaction.body.toStdString();

    EXPECT_FALSE(QFile::exists(dataDir() + QStringLiteral("/ecs.sqlite.backup")));
    // A restore that closed the server to changes before checking its data would fail here.
    EXPECT_EQ(200, postJson(ApiCommand::saveCamera, camera(QStringLiteral("after"))).status);
    // Five restores were refused by now, four in JSON and one in UBJSON, and none may have led to
    // a restart.
    EXPECT_EQ(0, server().outputLineCount("restarting"));
}

} // namespace
} // namespace test
