/*
 * Checks a 16-byte identifier against its text, its raw bytes and Qt's QUuid. The type has two
 * orderings, its own operator< and WmUuidQtLess, which disagree for some pairs, so a container
 * sorted by one must not be searched by the other.
 */
#include "common/identity/wm_uuid.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

TEST(WmUuid, NullAndTextForms)
{
    const WmUuid null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.toString(), QStringLiteral("{00000000-0000-0000-0000-000000000000}"));

    const WmUuid id = WmUuid::fromString(QStringLiteral("00112233-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_EQ(id.toString(), QStringLiteral("{00112233-4455-6677-8899-aabbccddeeff}"));
    EXPECT_EQ(WmUuid::fromString(id.toString()), id);
    EXPECT_EQ(id.toRfc4122().toHex(), QByteArray("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(id.toQUuid().toString(), id.toString());
}

TEST(WmUuid, RejectsMalformedText)
{
    // Besides empty and wrongly sized text, the list has missing dashes, a G that is no hex digit,
    // and an opening brace without its closing one.
    for (const char* text: {"", "{}", "00112233-4455-6677-8899-AABBCCDDEEF", "0011223344556677-8899-AABBCCDDEEFF0",
             "{00112233-4455-6677-8899-AABBCCDDEEFG}", "{00112233-4455-6677-8899-AABBCCDDEEFF"})
    {
        bool ok = true;
        EXPECT_TRUE(WmUuid::fromStringSafe(QString::fromLatin1(text), &ok).isNull()) << text;
        EXPECT_FALSE(ok) << text;
    }
}

TEST(WmUuid, TwoOrders)
{
    // Raw bytes put 01... before 80...; Qt's order ranks the variant (byte 8) first.
    const WmUuid a = WmUuid::fromString(QStringLiteral("01000000-0000-0000-c000-000000000000"));
    const WmUuid b = WmUuid::fromString(QStringLiteral("80000000-0000-0000-8000-000000000000"));
    // The bytes have to compare as unsigned: as signed values 0x80 would be negative and b would
    // come first.
    EXPECT_TRUE(a < b);
    // Byte 8 is 0xc0 in a and 0x80 in b, so their variants differ and the order turns round.
    EXPECT_TRUE(WmUuidQtLess()(b, a));
    EXPECT_TRUE(WmUuidQtLess()(WmUuid(), a));
}

TEST(WmUuid, ConvertsToTheQUuidOfItsBytes)
{
    std::vector<WmUuid> ids{WmUuid(), WmUuid::fromString(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff")),
        WmUuid::fromString(QStringLiteral("ffffffff-ffff-ffff-ffff-ffffffffffff"))};
    // Hashing the numbers 0 to 63 gives varied bytes that are the same in each run; with the three
    // above, 67 ids are compared in every ordered pair, each with itself included.
    for (int i = 0; i < 64; ++i)
        ids.push_back(WmUuid::fromArbitraryData(QByteArray::number(i)));
    for (const WmUuid& a: ids)
    {
        EXPECT_EQ(a.toQUuid(), QUuid::fromRfc4122(a.toRfc4122())) << a.toString().toStdString();
        for (const WmUuid& b: ids)
        {
            EXPECT_EQ(WmUuidQtLess()(a, b), QUuid::fromRfc4122(a.toRfc4122()) < QUuid::fromRfc4122(b.toRfc4122()))
                << a.toString().toStdString() << " " << b.toString().toStdString();
        }
    }
}

TEST(WmUuid, FromArbitraryDataIsMd5)
{
    // The digest is kept as it is: stamping version 3 and the RFC variant into it would turn 4f
    // into 3f and d6 into 96.
    EXPECT_EQ(WmUuid::fromArbitraryData("abc").toRfc4122().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
}
