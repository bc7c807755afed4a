/*
 * Pins down the JSON form of records and the rules for reading it back. Most tests are tables of a
 * JSON text, whether it must be accepted, and the value expected. Typed reads go through
 * deserialized, which reports success in a flag; parse, readUInt64 and deserialize are also called
 * directly to test a single step. Reading is strict about types, ranges, base64 and repeated keys,
 * but a member that is absent is no error.
 */
#include "common/encoding/wm_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Sample
{
    // The defaults matter to the read tests: an absent member leaves its field as it was, so an
    // empty object gives 0 and 0.
    qint32 small = 0;
    qint64 big = 0;
    bool flag = false;
    WmUuid id;
    QByteArray blob;
    std::vector<qint32> numbers;
};
WM_DECLARE_FIELDS(Sample, (small)(big)(flag)(id)(blob)(numbers))

} // namespace

TEST(WmJson, RecordFormAndKeyOrder)
{
    Sample s;
    s.small = 5;
    // 64-bit integers are written as strings, even when small enough for a JSON number, because a
    // reader that stores numbers as doubles is exact only up to 2^53.
    s.big = 1420070400000;
    s.flag = true;
    s.blob = "hi";
    s.numbers = {1, 2};
    // Keys come out in alphabetical order, not in the order of the field list, so big precedes
    // small.
    EXPECT_EQ(QJson::serialized(s),
        QByteArray("{\"big\":\"1420070400000\",\"blob\":\"aGk=\",\"flag\":true,"
                   "\"id\":\"{00000000-0000-0000-0000-000000000000}\",\"numbers\":[1,2],\"small\":5}"));
    bool ok = false;
    EXPECT_EQ(QJson::deserialized<Sample>(QJson::serialized(s), Sample(), &ok), s);
    EXPECT_TRUE(ok);
}

TEST(WmJson, ScalarReadRules)
{
    // Fractions are cut toward zero: 7.9 gives 7 and -7.9 gives -7. A 32-bit field takes numbers
    // only, up to 2147483647, and one more fails instead of wrapping. A 64-bit field takes a
    // number or a string that is a number throughout; 9223372036854775808 is 2^63, one past its
    // maximum.
    const struct { const char* json; bool ok; qint32 small; qint64 big; } cases[] = {
        {"{\"small\":7.9}", true, 7, 0},
        {"{\"small\":-7.9}", true, -7, 0},
        {"{\"small\":2147483647}", true, 2147483647, 0},
        {"{\"small\":2147483648}", false, 0, 0},
        {"{\"small\":\"7\"}", false, 0, 0},
        {"{\"small\":null}", false, 0, 0},
        {"{\"small\":true}", false, 0, 0},
        {"{\"big\":\"-12\"}", true, 0, -12},
        {"{\"big\":12}", true, 0, 12},
        {"{\"big\":null}", false, 0, 0},
        {"{\"big\":\"1x\"}", false, 0, 0},
        {"{\"big\":9223372036854775808}", false, 0, 0},
        {"{}", true, 0, 0},
    };
    for (const auto& c: cases)
    {
        // Starts as the opposite of the expected result, so a read that leaves the flag alone
        // fails the case.
        bool ok = !c.ok;
        const Sample s = QJson::deserialized<Sample>(QByteArray(c.json), Sample(), &ok);
        EXPECT_EQ(ok, c.ok) << c.json;
        // For refused texts the numbers in the table are only fillers and are not compared.
        if (ok)
        {
            EXPECT_EQ(s.small, c.small) << c.json;
            EXPECT_EQ(s.big, c.big) << c.json;
        }
    }
}

// Byte arrays are base64 with nothing else in the text: whatever is not base64 fails the read
// instead of being stored as the bytes of the characters that happen to fit.
TEST(WmJson, ByteArraysReadOnlyBase64)
{
    // Padding may be left out, but where present it must be at the end and of the right length:
    // aGk and aGk= both give hi, while aGk== fails. The minus sign belongs to the URL variant of
    // base64 and is refused. JSON text put in directly fails, though its base64 form is accepted.
    const struct { const char* json; bool ok; QByteArray blob; } cases[] = {
        {"{\"blob\":\"aGk=\"}", true, "hi"},
        {"{\"blob\":\"aGk\"}", true, "hi"},
        {"{\"blob\":\"\"}", true, ""},
        {"{\"blob\":\"eyJ4IjoxfQ==\"}", true, "{\"x\":1}"},
        {"{\"blob\":\"{\\\"x\\\":1}\"}", false, ""},
        {"{\"blob\":\"not base64!!\"}", false, ""},
        {"{\"blob\":\"aGk=aGk=\"}", false, ""},
        {"{\"blob\":\"aG=k\"}", false, ""},
        {"{\"blob\":\"aGk==\"}", false, ""},
        {"{\"blob\":\"aGk-\"}", false, ""},
        {"{\"blob\":\"a\u00e9k=\"}", false, ""},
        {"{\"blob\":12}", false, ""},
    };
    for (const auto& c: cases)
    {
        bool ok = !c.ok;
        const Sample s = QJson::deserialized<Sample>(QByteArray(c.json), Sample(), &ok);
        EXPECT_EQ(ok, c.ok) << c.json;
        if (ok)
        {
            EXPECT_EQ(s.blob, c.blob) << c.json;
        }
    }
}

TEST(WmJson, UnsignedSixtyFourBitReadRules)
{
    // The first row is 2^64-1, the largest value, and the second already exceeds the signed range,
    // so a detour through qint64 would show. A string may hold digits only: even +1 is refused.
    const struct { const char* json; bool ok; quint64 value; } cases[] = {
        {"\"18446744073709551615\"", true, 18446744073709551615ULL},
        {"\"9223653524716388359\"", true, 9223653524716388359ULL},
        {"12", true, 12},
        {"12.9", true, 12},
        {"\"18446744073709551616\"", false, 0},
        {"\"-1\"", false, 0},
        {"\"+1\"", false, 0},
        {"-1", false, 0},
        {"18446744073709551616", false, 0},
        {"null", false, 0},
        {"\"\"", false, 0},
    };
    for (const auto& c: cases)
    {
        QJsonValue value;
        ASSERT_TRUE(QJson::parse(QByteArray("[") + c.json + "]", &value)) << c.json;
        quint64 target = 0;
        EXPECT_EQ(QJson::readUInt64(value.toArray().at(0), &target), c.ok) << c.json;
        // Compared for refused values too: a failed read must leave the target at 0.
        EXPECT_EQ(target, c.value) << c.json;
    }
    EXPECT_EQ(QJson::serialized(quint64(18446744073709551615ULL)), QByteArray("\"18446744073709551615\""));
}

TEST(WmJson, UuidAcceptsBothTextForms)
{
    WmUuid id;
    EXPECT_TRUE(QJson::deserialize(QJsonValue(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff")), &id));
    EXPECT_EQ(id.toString(), QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}"));
    EXPECT_FALSE(QJson::deserialize(QJsonValue(QStringLiteral("nope")), &id));
    EXPECT_FALSE(QJson::deserialize(QJsonValue(5), &id));
}

TEST(WmJson, HostileTextFails)
{
    bool ok = true;
    // Brackets nested 10,000 deep must end in a failed read, not in an exhausted stack.
    QJson::deserialized<Sample>(QByteArray(10000, '[') + QByteArray(10000, ']'), Sample(), &ok);
    EXPECT_FALSE(ok);
    QJson::deserialized<Sample>("{\"small\":", Sample(), &ok);
    EXPECT_FALSE(ok);
    QJson::deserialized<Sample>("[1,2]", Sample(), &ok);
    EXPECT_FALSE(ok);
}

TEST(WmJson, RepeatedKeysAreRefused)
{
    // Qt's parser leaks memory on some of these; a repeated key is ambiguous anyway.
    QByteArray manyKeys = "{";
    // Leaves the object open after a comma, so that a case can append one last member and the
    // closing brace.
    for (int i = 0; i < 100; ++i)
        manyKeys += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    const struct { const char* what; QByteArray json; bool ok; } cases[] = {
        {"repeated object values", "{\"p\":{\"a\":1},\"p\":{\"b\":2,\"c\":3}}", false},
        {"repeated scalars", "{\"a\":1,\"a\":1}", false},
        {"repeated inside an array", "[{\"p\":{\"a\":1},\"p\":{\"b\":2,\"c\":3}}]", false},
        {"escaped spelling of the same key", "{\"a\":1,\"\\u0061\":2}", false},
        {"repeated after many keys", manyKeys + "\"k7\":0}", false},
        {"many distinct keys", manyKeys + "\"last\":0}", true},
        {"same key in sibling objects", "[{\"a\":1},{\"a\":2}]", true},
        {"same key at two depths", "{\"a\":{\"a\":{\"a\":1}}}", true},
        {"a value that spells a key", "{\"a\":\"a\",\"b\":[\"a\",\"b\"]}", true},
        {"quotes and colons inside strings", "{\"a\\\"\":\":,{\",\"a\":1}", true},
    };
    for (const auto& c: cases)
    {
        QJsonValue value;
        EXPECT_EQ(QJson::parse(c.json, &value), c.ok) << c.what;
    }
}
