// The direct JSON writer against Qt's compact printing of the QJson codecs' values: the
// same bytes for every params type of the command table, filled with awkward values, for
// the transaction forms the transport sends, and for scalars at the edges of their forms.
#include "transaction/command_params.h"
#include "transaction/json_transaction_serializer.h"
#include "transaction_fixtures.h"

#include "common/api/api_peer_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ec2;

namespace {

// Appends the units one by one without decoding them, so an embedded zero or an unpaired surrogate
// gets into the string unchanged.
QString withUnits(std::initializer_list<char16_t> units)
{
    QString text;
    for (const char16_t u: units)
        text.append(QChar(u));
    return text;
}

// Ten strings, picked by index modulo the size, so a new entry also shifts what Filler hands out
// for a given seed. The first is a null string. The ones built from units hold control characters,
// unpaired surrogates and units on either side of the UTF-8 length steps, such as 0x07ff (two
// bytes) and 0x0800 (three).
const QStringList& trickyStrings()
{
    static const QStringList strings = {
        QString(),
        QStringLiteral("plain"),
        QStringLiteral("quote\" backslash\\ slash/ tab\t newline\n return\r backspace\b formfeed\f"),
        withUnits({0x0000, 0x0001, 0x000b, 0x001f, 0x0020, 0x007f, 0x0080}),
        QStringLiteral("caf\u00e9 \u4e2d\u6587 \u20ac"),
        withUnits({'a', 0xd83d, 0xde00, 'b'}),                 // a pair: one code point
        withUnits({0xd800}),                                  // a lone high surrogate at the end
        withUnits({0xd800, 'x', 0xdc00, 'y'}),                 // lone high, then lone low
        withUnits({0xdbff, 0xd800, 0xdfff}),                   // a high before a pair
        withUnits({0xfffe, 0xffff, 0xe000, 0x07ff, 0x0800}),
    };
    return strings;
}

// Twenty-seven values around the points where the written form may change: both zeros, the
// smallest denormal, 2^53 where doubles stop holding every integer, and 2^63 and 2^64 where the
// 64-bit integer types end. 18446744073709549568 is the last double below 2^64. NaN and the
// infinities are here because JSON has no number for them.
const std::vector<double>& trickyDoubles()
{
    static const std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, -2.5, 1e-7, 5e-324, 123456789012.5,
        1e15, 1e17, 1e19, 1e20, 1e21, 1e300, 9007199254740992.0, 9007199254740994.0, 9223372036854775808.0,
        18446744073709549568.0, 18446744073709551616.0, 36893488147419103232.0, -18446744073709551616.0,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 3.14159};
    return values;
}

// Fills a value of any type the records hold with the seed's awkward value; lists get a
// few elements down to a small depth.
class Filler
{
public:
    explicit Filler(int seed): m_seed(seed) {}

    // Each call, nested ones included, raises the counter, and n = seed + counter selects the
    // value. With seed 3 the outer record gets n = 4 and its first field n = 5, so neighbouring
    // fields differ while the same seed repeats the same result. A type that no branch handles
    // stops the build at the static_assert, whose condition depends on T and so is checked only
    // when that branch is instantiated.
    template<class T>
    void fill(T* value, int depth = 0)
    {
        ++m_counter;
        const int n = m_seed + m_counter;
        if constexpr (std::is_same_v<T, bool>)
            *value = n % 2 == 0;
        else if constexpr (std::is_same_v<T, qint32>)
            *value = pick<qint32>({0, -1, 7, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), 1000000000}, n);
        else if constexpr (std::is_same_v<T, qint64>)
            *value = pick<qint64>({0, -1, 1420070400000, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}, n);
        else if constexpr (std::is_same_v<T, quint64>)
            *value = pick<quint64>({0, 1, std::numeric_limits<quint64>::max(), 9007199254740993ull}, n);
        else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>)
            *value = T(trickyDoubles()[size_t(n) % trickyDoubles().size()]);
        else if constexpr (std::is_same_v<T, QString>)
            *value = trickyStrings()[n % trickyStrings().size()];
        else if constexpr (std::is_same_v<T, QByteArray>)
            *value = bytes(n);
        else if constexpr (std::is_same_v<T, WmUuid>)
            *value = n % 3 == 0 ? WmUuid() : WmUuid::fromArbitraryData(QByteArray::number(n));
        else if constexpr (std::is_enum_v<T>)
            *value = T(pick<int>({0, 1, 2, -1, 1 << 20}, n));
        else if constexpr (std::is_same_v<T, QUrl>)
            *value = QUrl(QStringLiteral("http://user@127.0.0.1:%1/path?q=%2#f").arg(7000 + n).arg(n));
        else if constexpr (std::is_same_v<T, WmSoftwareVersion>)
            *value = WmSoftwareVersion(n % 5, 2, n, 1592);
        else if constexpr (std::is_same_v<T, WmTranState>)
        {
            // Earlier entries would otherwise stay beside the new ones. With n = 5 the state gets
            // two keys, holding 5 and 6.
            value->clear();
            for (int i = 0; i < n % 3; ++i)
                (*value)[WmTranStateKey(WmUuid::fromArbitraryData(QByteArray::number(i)), WmUuid())] = n + i;
        }
        else if constexpr (wmIsSequence<T>)
        {
            value->clear();
            // Both records and lists raise the depth. Params are at 0, their fields at 1, the
            // elements of a list field at 2 and the fields of those at 3, where lists stay empty.
            // That bounds the size and ends the recursion for types that nest.
            const int count = depth > 2 ? 0 : n % 4;
            for (int i = 0; i < count; ++i)
            {
                typename WmListTraits<T>::Element element{};
                fill(&element, depth + 1);
                wmAppend(*value, std::move(element));
            }
        }
        else if constexpr (wmIsRecord<T>)
            wmForEachField(*value, [&](const char*, auto& field) { fill(&field, depth + 1); });
        else
            static_assert(sizeof(T) == 0, "a field type the filler does not know");
    }

private:
    // Returns by value, as the initializer list is gone after the call. The index wraps: n = 8
    // with six values gives index 2.
    template<class V>
    static V pick(std::initializer_list<V> values, int n) { return values.begin()[size_t(n) % values.size()]; }

    // The length is n % 7, so multiples of 7 give an empty array, and each byte keeps the low
    // eight bits of the sum. For n = 9 the two bytes are 333 and 434 cut to 0x4D and 0xB2.
    static QByteArray bytes(int n)
    {
        QByteArray out;
        for (int i = 0; i < n % 7; ++i)
            out.append(char(n * 37 + i * 101));
        return out;
    }

    int m_seed;
    // Runs on over the filler's whole life, so a repeatable value needs a new Filler for each one,
    // as the tests do.
    int m_counter = 0;
};

// The first field of a record sees 24 consecutive values of n, enough to go through the ten
// strings twice but not quite through the 27 doubles. ScalarsLikeQt covers those one by one.
constexpr int kSeeds = 24;

} // namespace

TEST(JsonWriter, EveryCommandParamsLikeQt)
{
    int types = 0;
    forEachCommandParams([&](ApiCommand::Value command, auto tag)
        {
            using Params = typename decltype(tag)::type;
            // Counted so that an empty command table fails at the end instead of passing without a
            // single comparison.
            ++types;
            for (int seed = 0; seed < kSeeds; ++seed)
            {
                WmTransaction<Params> tran(test::exampleEnvelope(command));
                tran.isLocal = seed % 2 == 1;
                Filler(seed).fill(&tran.params);
                const QByteArray expected = QJson::qtSerialized(tran);
                // A failed ASSERT leaves just this call of the lambda: the remaining seeds of the
                // type are skipped, and the walk goes on with the next command.
                ASSERT_EQ(QJson::serialized(tran), expected) << ApiCommand::toString(command).toStdString() << " seed " << seed;
                ASSERT_EQ(QJson::serialized(tran.params), QJson::qtSerialized(tran.params));
            }
        });
    EXPECT_GT(types, 0);
}

TEST(JsonWriter, TransportFormsLikeQt)
{
    WmJsonTransactionSerializer serializer;
    WmTransaction<ApiCameraData> tran(test::exampleEnvelope(ApiCommand::saveCamera));
    Filler(3).fill(&tran.params);
    WmTransactionTransportHeader header({test::kPeerId, test::kDbId});
    header.dstPeers.insert(WmUuid::fromArbitraryData("dst"));
    header.flags = Wm::TTHeaderFlags(-1);
    header.distance = 2;
    // The header has to be complete before it is turned into the expected value below, since the
    // same object is then given to the writer.
    header.fillSequence();

    QJsonValue tranJson;
    QJsonValue headerJson;
    QJson::serialize(tran, &tranJson);
    QJson::serialize(header, &headerJson);
    // QJsonObject keeps its keys sorted, so in the framed form "header" comes before "tran"
    // although it is listed second here. The direct writer has to put out that order itself.
    const QByteArray line = QJsonDocument(QJsonObject{{"tran", tranJson}}).toJson(QJsonDocument::Compact);
    const QByteArray framed =
        QJsonDocument(QJsonObject{{"tran", tranJson}, {"header", headerJson}}).toJson(QJsonDocument::Compact);

    // The static functions and the serializer's own methods are held to the same two texts, so the
    // two ways in cannot drift apart.
    EXPECT_EQ(WmJsonTransactionSerializer::lineForm(tran), line);
    EXPECT_EQ(serializer.serializedTransaction(tran), line);
    EXPECT_EQ(WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, header), framed);
    EXPECT_EQ(serializer.framedTransaction(tran, header), framed);
    EXPECT_EQ(QJson::serialized(header), QJson::qtSerialized(header));
}

TEST(JsonWriter, ScalarsLikeQt)
{
    for (const double value: trickyDoubles())
    {
        EXPECT_EQ(QJson::serialized(value), QJson::qtSerialized(value)) << value;
        // The same number inside an array, where it is written as an element and not as the whole
        // text.
        EXPECT_EQ(QJson::serialized(std::vector<double>{value}), QJson::qtSerialized(std::vector<double>{value}));
        EXPECT_EQ(QJson::serialized(float(value)), QJson::qtSerialized(float(value))) << value;
    }
    for (const QString& text: trickyStrings())
        EXPECT_EQ(QJson::serialized(text), QJson::qtSerialized(text)) << text.toStdString();
    QByteArray bytes;
    // Compares before appending, so the lengths run from 0 to 259. The byte at index i is i * 7
    // modulo 256, and as 7 is odd, 256 bytes in a row take every byte value once.
    for (int size = 0; size < 260; ++size)
    {
        EXPECT_EQ(QJson::serialized(bytes), QJson::qtSerialized(bytes)) << size;
        bytes.append(char(size * 7));
    }
    for (const qint32 value: {0, -1, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()})
        EXPECT_EQ(QJson::serialized(value), QJson::qtSerialized(value));
    for (const qint64 value: {qint64(0), std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()})
        EXPECT_EQ(QJson::serialized(value), QJson::qtSerialized(value));
    EXPECT_EQ(QJson::serialized(std::numeric_limits<quint64>::max()), QJson::qtSerialized(std::numeric_limits<quint64>::max()));
    EXPECT_EQ(QJson::serialized(WmUuid()), QJson::qtSerialized(WmUuid()));
    EXPECT_EQ(QJson::serialized(test::kDbId), QJson::qtSerialized(test::kDbId));
}

// A long text of every awkward unit, several times over: the writer sizes its room for
// the worst case of each unit.
TEST(JsonWriter, LongStringLikeQt)
{
    QString text;
    // 2000 steps over ten strings are 200 rounds of each.
    for (int i = 0; i < 2000; ++i)
        text += trickyStrings()[i % trickyStrings().size()];
    // Adds the units 0 to 287 in order: all of Latin-1 and the first 32 beyond it.
    for (char16_t u = 0; u < 0x120; ++u)
        text.append(QChar(u));
    EXPECT_EQ(QJson::serialized(text), QJson::qtSerialized(text));
    ApiIdDataList many(300);
    EXPECT_EQ(QJson::serialized(many), QJson::qtSerialized(many));
}
