// docs/rest-api.md is the reference written from the handler table: it names every
// registered path with its method, and the file in the tree is exactly what the table
// gives today. TRELLIS_WRITE_REST_REFERENCE=1 rewrites the file instead of failing.
#include "rest/rest_examples.h"
#include "rest/rest_handler_registration.h"
#include "rest/rest_input_check.h"
#include "rest/rest_reference.h"

#include "common/encoding/wm_json.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

namespace {

// Holds the REST documentation to the code in three ways. The first two tests both build the text
// with ec2::restReference(): one looks for headings and sample lines in it, the other compares it
// byte for byte with the file at this path. The third goes through the table row by row with a
// macro and sends the example of an update row to expectExampleDecodes, which decodes it into the
// row's record, writes that back and has expectKnownMembers compare the names in the two.
const QString kReferencePath = QStringLiteral(TRELLIS_SOURCE_DIR "/docs/rest-api.md");

TEST(RestReferenceTest, EveryPathOfTheTableHasItsSection)
{
    const QByteArray reference = ec2::restReference();
    int sections = 0;
    for (const ec2::RestHandlerRow& row: ec2::kRestHandlerRows)
    {
        const QByteArray method = row.kind == ec2::RestHandlerKind::update ? "POST" : "GET";
        // The closing backtick and newline are part of the heading, so a command whose name merely
        // begins another's does not match the longer one.
        const QByteArray heading = "### `" + method + " /ec2/" + ec2::ApiCommand::toString(row.command).toUtf8() + "`\n";
        EXPECT_EQ(1, reference.count(heading)) << heading.toStdString();
        ++sections;
    }
    // Catches headings that no row accounts for: with 3 rows and 4 headings each row's own check
    // could pass, and only this total would differ.
    EXPECT_EQ(sections, reference.count("\n### `GET /ec2/") + reference.count("\n### `POST /ec2/"));
    // An update names its record, whose fields are under Records, nested records included.
    EXPECT_TRUE(reference.contains("### `POST /ec2/removeCamera`\n\n- Input: `ApiIdData`\n"));
    EXPECT_TRUE(reference.contains("### `GET /ec2/dumpDatabase`\n\n- Input: no query items"));
    EXPECT_TRUE(reference.contains("- Output: `ApiDatabaseDumpData`\n- Who: administrators only"));
    for (const char* record: {"ApiLayoutData", "ApiLayoutItemData", "ApiVideowallItemData", "ApiVideowallScreenData",
        "ApiVideowallMatrixData", "ApiScheduleTaskData", "WmAbstractTransaction"})
    {
        EXPECT_TRUE(reference.contains(QByteArray("\n### `") + record + "`\n")) << record;
    }
    for (const char* field: {"eventCondition", "actionParams", "hash", "digest", "contrastParams"})
        EXPECT_TRUE(reference.contains(QByteArray("| `") + field + "` | **bytes, base64** |")) << field;
    // The numbers come from the code's tables.
    EXPECT_TRUE(reference.contains("| 2004 | `changeSystemName` |"));
    EXPECT_TRUE(reference.contains("| 3 | `cameraDisconnectEvent` |"));
    EXPECT_TRUE(reference.contains("| 8 | `showPopupAction` |"));
    EXPECT_TRUE(reference.contains("integer: 0 offline, 1 unauthorized, 2 online, 3 recording, 4 notDefined"));
}

TEST(RestReferenceTest, TheFileMatchesTheTable)
{
    const QByteArray expected = ec2::restReference();
    // Being set is enough, whatever the value: even TRELLIS_WRITE_REST_REFERENCE=0 rewrites the
    // file, and the test then ends without comparing anything.
    if (qEnvironmentVariableIsSet("TRELLIS_WRITE_REST_REFERENCE"))
    {
        QFile out(kReferencePath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << kReferencePath.toStdString();
        out.write(expected);
        return;
    }
    QFile file(kReferencePath);
    // Opened without QIODevice::Text, so line endings are not translated and count in the
    // comparison.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << kReferencePath.toStdString();
    EXPECT_TRUE(file.readAll() == expected)
        << "docs/rest-api.md differs from the handler table; rewrite it with "
           "TRELLIS_WRITE_REST_REFERENCE=1 rest_tests --gtest_filter='RestReference*'";
}

} // namespace

namespace {

// Every member the example's JSON names is one the record writes: a misspelt field would be
// ignored by the server and the example would show nothing.
void expectKnownMembers(const QJsonValue& example, const QJsonValue& written, const QString& where)
{
    if (example.isArray())
    {
        const QJsonArray items = example.toArray();
        const QJsonArray writtenItems = written.toArray();
        // Items are paired by index, so the sizes must agree before the loop. The assertion leaves
        // only this call; the caller goes on with its other members.
        ASSERT_EQ(items.size(), writtenItems.size()) << where.toStdString();
        for (int i = 0; i < items.size(); ++i)
            expectKnownMembers(items.at(i), writtenItems.at(i), where);
        return;
    }
    // Plain values end the descent: names are compared, values are not.
    if (!example.isObject())
        return;
    const QJsonObject object = example.toObject();
    const QJsonObject writtenObject = written.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        // One direction only: the record may write members that the example omits. An unknown
        // member gives an undefined value below, so the members of an object under it are reported
        // as well.
        EXPECT_TRUE(writtenObject.contains(it.key())) << where.toStdString() << ": " << it.key().toStdString();
        expectKnownMembers(it.value(), writtenObject.value(it.key()), where + QLatin1Char('.') + it.key());
    }
}

template<ec2::ApiCommand::Value command>
void expectExampleDecodes()
{
    using T = typename ec2::CommandParamsType<command>::type;
    const ec2::RestExample example = ec2::restExample(command);
    const QString where = ec2::ApiCommand::toString(command);
    ASSERT_EQ(QByteArray("POST"), example.method) << where.toStdString();
    QByteArray body = example.body;
    // Byte fields travel in base64, so the placeholder gives way to base64 text before the body is
    // decoded.
    body.replace(ec2::kDumpPlaceholder, "ZHVtcA==");
    bool ok = false;
    const T record = QJson::deserialized<T>(body, T(), &ok);
    ASSERT_TRUE(ok) << where.toStdString() << ": " << body.toStdString();
    EXPECT_TRUE(ec2::badInputReason(command, record).isEmpty()) << where.toStdString();
    QJsonValue example_;
    QJsonValue written;
    ASSERT_TRUE(QJson::parse(body, &example_));
    // Written from the decoded record rather than from the body, so a name the record does not
    // know is lost here and shows up as missing.
    ASSERT_TRUE(QJson::parse(QJson::serialized(record), &written));
    expectKnownMembers(example_, written, where);
}

TEST(RestReferenceTest, EveryChangeExampleIsTheRowsRecordWithRealFieldNames)
{
// Each macro brings its own semicolon, which is why the expansion below has none. Query and
// functor rows have only their method checked.
#define EC2_EXAMPLE_QUERY(name, In, Out) \
    EXPECT_EQ(QByteArray("GET"), ec2::restExample(ec2::ApiCommand::name).method) << #name;
#define EC2_EXAMPLE_UPDATE(name) expectExampleDecodes<ec2::ApiCommand::name>();
#define EC2_EXAMPLE_FUNCTOR(name, In, Out, function) EC2_EXAMPLE_QUERY(name, In, Out)
    EC2_REST_HANDLERS(EC2_EXAMPLE_QUERY, EC2_EXAMPLE_UPDATE, EC2_EXAMPLE_FUNCTOR)
#undef EC2_EXAMPLE_QUERY
#undef EC2_EXAMPLE_UPDATE
#undef EC2_EXAMPLE_FUNCTOR
}

} // namespace
