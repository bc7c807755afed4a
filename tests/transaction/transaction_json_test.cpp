/*
 * Pins down the JSON form of transactions: the exact text written, what the reader accepts or
 * refuses, what it logs on failure and what a failed read leaves in its target. The tests share
 * one worked-example envelope, held as an object in the fixtures and as text here. The tables of
 * malformed input are made by parsing that text, changing one member and printing it again, so a
 * row differs from a good envelope in a single place. Each test stands alone, and no order between
 * them is needed.
 */
#include "transaction/transaction.h"
#include "transaction_fixtures.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace ec2;

namespace {

// Text that does not parse, or is not an object, gives an empty object, so a bad writer shows up
// as missing keys in the comparisons.
QJsonObject parsedObject(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// Keys are in sorted order and there is no white space. The command and the timestamp are written
// as strings, the sequence as a number. Both the writer's test and the altered inputs rely on this
// text.
const char* const kExampleEnvelopeJson =
    "{\"command\":\"302\",\"isLocal\":false,\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\","
    "\"persistentInfo\":{\"dbID\":\"{0f0e0d0c-0b0a-0908-0706-050403020100}\",\"sequence\":7,"
    "\"timestamp\":\"1420070400000\"}}";

// The example envelope's JSON with one member replaced (or removed, for a null value).
QByteArray envelopeWith(const QString& key, const QJsonValue& value, bool remove = false)
{
    QJsonObject object = parsedObject(kExampleEnvelopeJson);
    if (remove)
        object.remove(key);
    else
        object.insert(key, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// toObject() returns a copy, so the changed inner object has to be put back into the outer one.
QByteArray persistentInfoWith(const QString& key, const QJsonValue& value)
{
    QJsonObject object = parsedObject(kExampleEnvelopeJson);
    QJsonObject info = object.value(QStringLiteral("persistentInfo")).toObject();
    info.insert(key, value);
    object.insert(QStringLiteral("persistentInfo"), info);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(TransactionJson, WrittenForms)
{
    // "params" is expected between "isLocal" and "peerID", its place in the sorted order, and not
    // after the envelope's own members.
    WmTransaction<ApiIdData> tran(test::exampleEnvelope(ApiCommand::saveCamera));
    tran.params.id = test::kDbId;
    EXPECT_EQ(QJson::serialized(tran),
        QByteArray("{\"command\":\"301\",\"isLocal\":false,\"params\":{\"id\":\"{0f0e0d0c-0b0a-0908-0706-050403020100}\"},"
                   "\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"persistentInfo\":{\"dbID\":"
                   "\"{0f0e0d0c-0b0a-0908-0706-050403020100}\",\"sequence\":7,\"timestamp\":\"1420070400000\"}}"));
    EXPECT_EQ(QJson::serialized(test::exampleEnvelope()), QByteArray(kExampleEnvelopeJson));

    ApiTransactionData row;
    row.tranGuid = test::kPeerId;
    row.tran = test::exampleEnvelope();
    const QJsonObject rowObject = parsedObject(QJson::serialized(row));
    EXPECT_EQ(rowObject.keys(), (QStringList{"tran", "tranGuid"}));
    EXPECT_EQ(rowObject.value("tran").toObject().keys(), (QStringList{"command", "isLocal", "peerID", "persistentInfo"}));

    WmTransaction<std::vector<ApiIdData>> list(test::exampleEnvelope());
    list.params = {ApiIdData(test::kPeerId), ApiIdData()};
    const QJsonObject listObject = parsedObject(QJson::serialized(list));
    EXPECT_EQ(listObject.value("params").toArray().size(), 2);
    // The four envelope members and "params".
    EXPECT_EQ(listObject.keys().size(), 5);
}

TEST(TransactionJson, RoundTripAndMemberOrder)
{
    WmTransaction<std::vector<ApiIdData>> tran(test::exampleEnvelope());
    tran.params = {ApiIdData(test::kPeerId)};
    tran.isLocal = true;
    // Set to something other than the default to show that it is not written: it comes back as
    // tdiLocal. The transactions still compare equal, so equality does not look at this member.
    tran.deliveryInfo = tdiRestUpdate;
    bool ok = false;
    const auto back = QJson::deserialized(QJson::serialized(tran), WmTransaction<std::vector<ApiIdData>>(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back, tran);
    EXPECT_EQ(back.deliveryInfo, tdiLocal);

    // Any member order, extra members.
    const QByteArray shuffled =
        "{\"persistentInfo\":{\"timestamp\":\"1420070400000\",\"extra\":1,\"sequence\":7,"
        "\"dbID\":\"{0f0e0d0c-0b0a-0908-0706-050403020100}\"},\"isLocal\":false,\"unknown\":[1,2],"
        "\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"command\":\"302\"}";
    // Members are found by name, and unknown ones are skipped at both levels.
    EXPECT_EQ(QJson::deserialized(shuffled, WmAbstractTransaction(), &ok), test::exampleEnvelope());
    EXPECT_TRUE(ok);
}

TEST(TransactionJson, ScalarReadRules)
{
    // In failing rows the three numbers are placeholders and are not compared. Fractions are cut,
    // not rounded: 501.9 reads as 501 and 7.9 as 7. A numeric string is taken for the command and
    // the timestamp but not for the sequence. The bounds are exact: -2147483648 is read and
    // 2147483648 is refused.
    const struct { const char* what; QByteArray json; bool ok; qint32 command; qint32 sequence; qint64 timestamp; } cases[] = {
        {"command string", envelopeWith("command", "501"), true, 501, 7, test::kTimestamp},
        {"command number", envelopeWith("command", 501), true, 501, 7, test::kTimestamp},
        {"command fraction", envelopeWith("command", 501.9), true, 501, 7, test::kTimestamp},
        {"command negative string", envelopeWith("command", "-7"), true, -7, 7, test::kTimestamp},
        {"command minimum", envelopeWith("command", -2147483648.0), true, std::numeric_limits<qint32>::min(), 7,
            test::kTimestamp},
        {"command name", envelopeWith("command", "saveUser"), false, 0, 0, 0},
        {"command bool", envelopeWith("command", true), false, 0, 0, 0},
        {"command above range", envelopeWith("command", 2147483648.0), false, 0, 0, 0},
        {"command null", envelopeWith("command", QJsonValue::Null), false, 0, 0, 0},
        {"command array", envelopeWith("command", QJsonArray{501}), false, 0, 0, 0},
        {"sequence string", persistentInfoWith("sequence", "7"), false, 0, 0, 0},
        {"sequence fraction", persistentInfoWith("sequence", 7.9), true, 302, 7, test::kTimestamp},
        {"sequence above range", persistentInfoWith("sequence", 2147483648.0), false, 0, 0, 0},
        {"sequence null", persistentInfoWith("sequence", QJsonValue::Null), false, 0, 0, 0},
        {"timestamp number", persistentInfoWith("timestamp", 1420070400000.0), true, 302, 7, test::kTimestamp},
        {"timestamp negative string", persistentInfoWith("timestamp", "-5"), true, 302, 7, -5},
        {"timestamp null", persistentInfoWith("timestamp", QJsonValue::Null), false, 0, 0, 0},
        {"timestamp 2^63", persistentInfoWith("timestamp", 9223372036854775808.0), false, 0, 0, 0},
        {"isLocal string", envelopeWith("isLocal", "false"), false, 0, 0, 0},
        {"isLocal number", envelopeWith("isLocal", 0), false, 0, 0, 0},
        {"peerID malformed", envelopeWith("peerID", "nope"), false, 0, 0, 0},
    };
    for (const auto& c: cases)
    {
        // Starts as the opposite of the expected result, so the row fails if the call leaves the
        // flag alone.
        bool ok = !c.ok;
        const WmAbstractTransaction tran = QJson::deserialized(c.json, WmAbstractTransaction(), &ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!c.ok)
            continue;
        EXPECT_EQ(tran.command, c.command) << c.what;
        EXPECT_EQ(tran.persistentInfo.sequence, c.sequence) << c.what;
        EXPECT_EQ(tran.persistentInfo.timestamp, c.timestamp) << c.what;
    }
}

TEST(TransactionJson, FailureLogLines)
{
    // A missing member fails without a log line, while a member of the wrong kind logs its name
    // and value. Values that are not strings are shown as empty, and a long one is cut to 64
    // characters and three dots. A failure inside "persistentInfo" logs twice, the inner field
    // first and then the outer one.
    const struct { const char* what; QByteArray json; QStringList lines; } cases[] = {
        {"missing isLocal", envelopeWith("isLocal", {}, true), {}},
        {"missing params", QByteArray(kExampleEnvelopeJson), {}},
        {"isLocal string", envelopeWith("isLocal", "false"),
            {"Can't deserialize field \"isLocal\" from value \"false\""}},
        {"isLocal number", envelopeWith("isLocal", 0), {"Can't deserialize field \"isLocal\" from value \"\""}},
        {"command null", envelopeWith("command", QJsonValue::Null),
            {"Can't deserialize field \"command\" from value \"\""}},
        {"long command", envelopeWith("command", QString(1000, QLatin1Char('9'))),
            {"Can't deserialize field \"command\" from value \"" + QString(64, QLatin1Char('9')) + "...\""}},
        {"sequence string", persistentInfoWith("sequence", "7"),
            {"Can't deserialize field \"sequence\" from value \"7\"",
             "Can't deserialize field \"persistentInfo\" from value \"\""}},
    };
    for (const auto& c: cases)
    {
        // A new capture for each row, so lines of one row cannot count for the next.
        test::LogCapture log;
        bool ok = true;
        // None of the inputs has "params", so every row would fail in any case. It is the log
        // lines that show which member stopped the reading.
        QJson::deserialized(c.json, WmTransaction<ApiIdData>(), &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(log.lines(), c.lines) << c.what;
    }
}

TEST(TransactionJson, PartialReadsAndWrongTypes)
{
    // Without "isLocal": fails after the first three members were read into the target.
    WmAbstractTransaction target(ApiCommand::removeUser);
    // Differs from the default, so the last check can tell an untouched member from a reset one.
    target.isLocal = true;
    QJsonValue json;
    ASSERT_TRUE(QJson::parse(envelopeWith("isLocal", {}, true), &json));
    EXPECT_FALSE(QJson::deserialize(json, &target));
    // The members are read in the order command, peerID, persistentInfo, isLocal, straight into
    // the target. A failed read therefore leaves it half changed, and a caller must not go on
    // using it as if it still had its old values.
    EXPECT_EQ(target.command, ApiCommand::saveCameras);
    EXPECT_EQ(target.peerID, test::kPeerId);
    EXPECT_EQ(target.persistentInfo, test::exampleEnvelope().persistentInfo);
    EXPECT_TRUE(target.isLocal);

    // Not an object: nothing changes.
    const WmAbstractTransaction before = test::exampleEnvelope(ApiCommand::removeUser);
    for (const QJsonValue& value: {QJsonValue(QJsonArray{1}), QJsonValue("x"), QJsonValue(5), QJsonValue()})
    {
        // A new copy for each value, so a change made by one cannot hide behind another.
        WmAbstractTransaction tran = before;
        EXPECT_FALSE(QJson::deserialize(value, &tran));
        EXPECT_EQ(tran, before);
    }
}
