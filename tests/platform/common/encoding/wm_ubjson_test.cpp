/*
 * Checks the UBJSON writer and reader against exact bytes, written as hex so that markers and
 * big-endian numbers can be read off. A record travels as an array of its field values in declared
 * order, without names, which is why arrays shorter or longer than the record get tests of their
 * own. Reading is lenient about the number of fields but strict about the marker of a known one.
 * Later tests feed damaged or exaggerated input, which must be reported through the ok flag within
 * bounded time.
 */
#include "common/encoding/wm_ubjson_serialization.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

using test::fromHex;
using test::toHex;

namespace {

struct Inner
{
    qint32 a = 0;
    qint64 b = 0;
};
// This order is the wire order: the first array item goes to a, the second to b. Swapping them
// would break the hex documents below.
WM_DECLARE_FIELDS(Inner, (a)(b))

struct Outer
{
    WmUuid id;
    QString name;
    bool flag = false;
    Inner inner;
    std::vector<Inner> items;
    QByteArray blob;
    double ratio = 0;
};
WM_DECLARE_FIELDS(Outer, (id)(name)(flag)(inner)(items)(blob)(ratio))

Outer sample()
{
    Outer o;
    o.id = WmUuid::fromString(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff"));
    o.name = QStringLiteral("caméra");
    o.flag = true;
    o.inner = {7, -9};
    o.items = {{1, 2}, {3, 4}};
    // The length is given because the bytes start with a zero, where a plain C string would end.
    o.blob = QByteArray("\x00\x01\xFF", 3);
    o.ratio = 1.5;
    return o;
}

} // namespace

TEST(WmUbjsonWriter, ScalarsUseTheirDeclaredMarker)
{
    QByteArray out;
    WmUbjsonWriter<QByteArray> w(&out);
    // Integers keep the width of their type whatever their value: this 1 takes a marker and four
    // bytes. Only sizes shrink, such as the string length 55 02 below.
    w.writeInt32(1);
    w.writeInt64(-1);
    w.writeBool(true);
    w.writeBool(false);
    w.writeUtf8String(QStringLiteral("ab"));
    EXPECT_EQ(toHex(out), "6C 00 00 00 01 4C FF FF FF FF FF FF FF FF 54 46 53 55 02 61 62");
}

TEST(WmUbjsonWriter, SizesTakeTheirSmallestForm)
{
    // A size is one unsigned byte up to 255, a signed 16-bit number up to 32767 and a 32-bit
    // number from there on. 32768 no longer fits the signed 16 bits, hence 6C 00 00 80 00.
    const struct { int count; const char* prefix; } cases[] = {
        {0, "5B 23 55 00"}, {255, "5B 23 55 FF"}, {256, "5B 23 49 01 00"},
        {300, "5B 23 49 01 2C"}, {32767, "5B 23 49 7F FF"}, {32768, "5B 23 6C 00 00 80 00"}};
    for (const auto& c: cases)
    {
        std::vector<bool> list(size_t(c.count), false);
        const QByteArray bytes = WmUbjson::serialized(list);
        const QByteArray prefix = fromHex(c.prefix);
        EXPECT_EQ(toHex(bytes.left(prefix.size())), toHex(prefix)) << c.count;
        // A bool is a lone marker byte, so 300 of them after a 5-byte prefix make 305 bytes. The
        // exact size also shows that no closing bracket follows a counted array.
        EXPECT_EQ(bytes.size(), prefix.size() + c.count);
    }
}

TEST(WmUbjsonWriter, UuidIsTypedByteArray)
{
    // The type and the count of 16 (hex 10) stand once in front, then the bare bytes follow
    // without markers: 6 + 16 = 22 bytes.
    EXPECT_EQ(toHex(WmUbjson::serialized(WmUuid())),
        "5B 24 55 23 55 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(WmUbjsonReader, RecordRoundTrip)
{
    const Outer o = sample();
    bool ok = false;
    const Outer back = WmUbjson::deserialized<Outer>(WmUbjson::serialized(o), Outer(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, o);
}

TEST(WmUbjsonReader, FieldArrayTolerance)
{
    // Missing trailing fields keep their values; extra items are skipped.
    Inner target{5, 6};
    const QByteArray shortArray = fromHex("5B 6C 00 00 00 01 5D");
    WmUbjson::Reader r1(&shortArray);
    ASSERT_TRUE(WmUbjson::read(&r1, &target));
    EXPECT_EQ(target.a, 1);
    // The array ended after one item, so b keeps the 6 it had before the read.
    EXPECT_EQ(target.b, 6);

    const QByteArray longArray = fromHex("5B 6C 00 00 00 02 4C 00 00 00 00 00 00 00 03 5B 54 5B 5D 5D 53 55 01 78 5D");
    WmUbjson::Reader r2(&longArray);
    ASSERT_TRUE(WmUbjson::read(&r2, &target));
    EXPECT_EQ(target.a, 2);
    EXPECT_EQ(target.b, 3);
    // Reaching the end proves that the nested array, the string and the closing bracket were all
    // consumed, so a value that followed would be read from the right place.
    EXPECT_EQ(r2.pos(), longArray.size());

    // Counted form with a larger count whose extra items are skipped; no-ops between items.
    const QByteArray counted = fromHex("5B 23 55 03 4E 6C 00 00 00 04 4E 4C 00 00 00 00 00 00 00 05 54");
    WmUbjson::Reader r3(&counted);
    ASSERT_TRUE(WmUbjson::read(&r3, &target));
    // The two no-op bytes (4E) do not use up the count of 3: the items are 4, 5 and the extra
    // true, which is skipped.
    EXPECT_EQ(target.a, 4);
    EXPECT_EQ(target.b, 5);
}

TEST(WmUbjsonReader, RefusesOtherMarkers)
{
    // Integers are not converted between widths, not even when the value would fit. The last case
    // differs from the tolerated short array only by the missing 5D: fields may be absent, but the
    // array must be closed.
    const char* cases[] = {
        "5B 69 01 5D",                // int32 field written as int8
        "5B 4C 00 00 00 00 00 00 00 01 5D", // as int64
        "5B 6C 00 00 00 01 6C 00 00 00 01 5D", // int64 field written as int32
        "5B 5A 5D",                   // null where a number is expected
        "5B 6C 00 00",                // cut short
        "5B 6C 00 00 00 01",          // plain array without end
    };
    for (const char* hex: cases)
    {
        bool ok = true;
        WmUbjson::deserialized<Inner>(fromHex(hex), Inner(), &ok);
        EXPECT_FALSE(ok) << hex;
    }
}

TEST(WmUbjsonReader, UuidForms)
{
    // The writer uses an unsigned byte for the count; the reader must also take 16 written as a
    // 16-bit, signed 8-bit or 32-bit number.
    const char* accepted[] = {"5B 24 55 23 49 00 10", "5B 24 55 23 69 10", "5B 24 55 23 6C 00 00 00 10"};
    const QByteArray body(16, '\x4E'); // 'N' inside the payload is data
    for (const char* prefix: accepted)
    {
        bool ok = false;
        const WmUuid id = WmUbjson::deserialized<WmUuid>(fromHex(prefix) + body, WmUuid(), &ok);
        EXPECT_TRUE(ok) << prefix;
        EXPECT_EQ(id.toRfc4122(), body);
    }
    // In turn: wrong element type, 15 bytes, 17 bytes, and no element type at all.
    const char* refused[] = {"5B 24 69 23 55 10", "5B 24 55 23 55 0F", "5B 24 55 23 55 11", "5B 23 55 10"};
    for (const char* prefix: refused)
    {
        bool ok = true;
        // With 17 bytes following, the typed prefixes have all the data they announce, so they are
        // refused for their type or count and not for running short.
        WmUbjson::deserialized<WmUuid>(fromHex(prefix) + QByteArray(17, '\x55'), WmUuid(), &ok);
        EXPECT_FALSE(ok) << prefix;
    }
}

TEST(WmUbjsonReader, SetsMergeDuplicates)
{
    const WmUuid a = WmUuid::createUuid();
    const WmUuid b = WmUuid::createUuid();
    // A list and a set share the same array form, so a list with a repeated id can stand in for a
    // set that a peer wrote carelessly.
    const std::vector<WmUuid> list{a, b, a};
    bool ok = false;
    const QSet<WmUuid> set = WmUbjson::deserialized<QSet<WmUuid>>(WmUbjson::serialized(list), {}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(set, (QSet<WmUuid>{a, b}));
}

// Skipping must know how each container ends: the first object runs to its closing brace, while
// the typed array and the counted object stop after their count and have no closing mark. Object
// keys carry a length but no string marker.
TEST(WmUbjsonReader, SkipsObjectsAndTypedContainers)
{
    // {"k": [1, 2], "x": {}} then a typed int32 array, inside a field array's extras.
    const QByteArray bytes = fromHex(
        "5B 6C 00 00 00 01 4C 00 00 00 00 00 00 00 02"
        " 7B 55 01 6B 5B 69 01 69 02 5D 55 01 78 7B 7D 7D"
        " 5B 24 6C 23 55 02 00 00 00 01 00 00 00 02"
        " 7B 23 55 01 55 01 61 54"
        " 5D");
    Inner target;
    WmUbjson::Reader reader(&bytes);
    EXPECT_TRUE(WmUbjson::read(&reader, &target));
    EXPECT_EQ(reader.pos(), bytes.size());
}

TEST(WmUbjsonReader, TruncatedAtEveryByteFails)
{
    const QByteArray bytes = WmUbjson::serialized(sample());
    // Stops one byte before the full size, since the complete document is valid.
    for (int n = 0; n < bytes.size(); ++n)
    {
        bool ok = true;
        WmUbjson::deserialized<Outer>(bytes.left(n), Outer(), &ok);
        EXPECT_FALSE(ok) << n;
    }
}

TEST(WmUbjsonReader, HostileCountsAndNestingFailQuickly)
{
    QElapsedTimer timer;
    timer.start();
    const char* cases[] = {
        "5B 23 6C 7F FF FF FF",              // a list claiming 2^31-1 records
        "5B 23 6C 7F FF FF FF 5B 5D",
        "5B 24 5A 23 6C 7F FF FF FF",        // 2^31-1 nulls that take no bytes
        "5B 24 6C 23 6C 7F FF FF FF 00",
        "5B 24 55 23 6C 7F FF FF FF 00",
        "5B 23 6C FF FF FF FF",              // negative count
    };
    for (const char* hex: cases)
    {
        bool ok = true;
        // A reader that reserved memory or looped by the claimed count would fail or stall here;
        // the few bytes present cannot back up such a number.
        WmUbjson::deserialized<std::vector<Inner>>(fromHex(hex), {}, &ok);
        EXPECT_FALSE(ok) << hex;
        // The extra 5B opens a record, so the same claim now arrives as its first field, where an
        // id is expected.
        WmUbjson::deserialized<Outer>(fromHex("5B") + fromHex(hex), Outer(), &ok);
        EXPECT_FALSE(ok) << hex;
    }

    // Extra field values nested 10,000 deep.
    QByteArray deep = fromHex("5B 6C 00 00 00 01 4C 00 00 00 00 00 00 00 02");
    // The brackets balance and both fields of the record are present, so only the depth of the
    // skipped value can make this fail.
    deep += QByteArray(10000, '[') + QByteArray(10000, ']') + "]";
    bool ok = true;
    WmUbjson::deserialized<Inner>(deep, Inner(), &ok);
    EXPECT_FALSE(ok);
    // One clock runs over all the cases above, so a single slow one is enough to exceed the 5 s.
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST(WmUbjsonReader, SkipTypedZeroSizeElementsIsConstantTime)
{
    // A typed array of 2^31-1 nulls passed over as an extra field.
    const QByteArray bytes = fromHex("5B 6C 00 00 00 01 4C 00 00 00 00 00 00 00 02 5B 24 5A 23 6C 7F FF FF FF 5D");
    Inner target;
    WmUbjson::Reader reader(&bytes);
    // Nulls have no payload, so the skip can pass the whole array without a loop over its count.
    // The final 5D closes the record, not the null array.
    EXPECT_TRUE(WmUbjson::read(&reader, &target));
}

TEST(WmUbjsonWriter, TextOfEveryLengthAndScript)
{
    // Lengths around the 8- and 16-unit steps of the ASCII paths, ASCII and not.
    const QString samples[] = {QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789"), QStringLiteral("caméra été ça"),
        QStringLiteral("监控摄像头"), QString::fromUtf8("\xF0\x9F\x93\xB7 camera")};
    for (const QString& sample: samples)
    {
        for (int length = 0; length <= sample.size(); ++length)
        {
            const QString text = sample.left(length);
            // The camera sign takes two UTF-16 units, so cutting after the first leaves half a
            // pair.
            if (!text.isEmpty() && text.back().isHighSurrogate())
                continue; // half a character has no UTF-8 form
            const QByteArray utf8 = text.toUtf8();
            QByteArray expected("S");
            // The expected bytes below use the one-byte length form, which ends at 255.
            ASSERT_LE(utf8.size(), 255);
            expected += fromHex("55") + char(utf8.size());
            expected += utf8;
            EXPECT_EQ(toHex(WmUbjson::serialized(text)), toHex(expected)) << length;
            bool ok = false;
            // Reads the bytes built by hand, not the writer's output, so matching mistakes in
            // writer and reader cannot cancel out.
            EXPECT_EQ(WmUbjson::deserialized<QString>(expected, QString(), &ok), text) << length;
            EXPECT_TRUE(ok);
        }
    }
    // A non-ASCII character in the last unit of a 16-unit block, inside a record.
    Outer o = sample();
    // Fifteen letters put the accented character at index 15, and 16 more letters follow: a fast
    // path must leave ASCII at the very end of its block and still continue correctly.
    o.name = QString(15, QLatin1Char('a')) + QChar(0xE9) + QStringLiteral("bcdefghijklmnopq");
    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized<Outer>(WmUbjson::serialized(o), Outer(), &ok), o);
    EXPECT_TRUE(ok);
}

TEST(WmUbjsonWriter, OutputHoldsTheBytesOfEveryCompleteRootValue)
{
    QByteArray out("prefix");
    {
        WmUbjsonWriter<QByteArray> w(&out);
        w.writeInt32(1);
        // The writer appends to what is there and must have delivered the finished value while it
        // is still alive, not only on destruction.
        EXPECT_EQ(out, QByteArray("prefix") + fromHex("6C 00 00 00 01"));
        out.append("|"); // the owner appends between two root values
        w.writeArrayStart(2);
        w.writeBool(true);
        w.writeUtf8String(QStringLiteral("é"));
        w.writeArrayEnd();
        // The length of the text counts UTF-8 bytes, so one accented letter gives 02. Ending a
        // counted array adds no byte.
        EXPECT_EQ(out, QByteArray("prefix") + fromHex("6C 00 00 00 01") + "|" + fromHex("5B 23 55 02 54 53 55 02 C3 A9"));
        out.append("tail");
    }
    // Destroying the writer must neither cut off nor overwrite what the owner appended after the
    // last complete value.
    EXPECT_TRUE(out.endsWith("tail"));

    // A large document grows the output as it goes.
    std::vector<QString> texts(5000, QStringLiteral("some text"));
    const QByteArray big = WmUbjson::serialized(texts);
    // The count of 5000 needs the 16-bit form, which makes a 5-byte head; each text is a marker,
    // two bytes of length and 9 characters, so 12 bytes.
    EXPECT_EQ(big.size(), 5 + 5000 * 12);
    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized<std::vector<QString>>(big, {}, &ok), texts);
    EXPECT_TRUE(ok);
}
