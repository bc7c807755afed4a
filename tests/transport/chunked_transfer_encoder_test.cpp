/*
 * Checks byte for byte how a transaction is framed as one HTTP chunk, and how the chunk's size
 * field is written in hex. The size counts the four-byte big-endian length and the data, but
 * neither the extensions nor the closing CRLF. The second test runs the digit writer alone, where
 * the caller supplies the padding.
 */
#include "transport/chunked_transfer_encoder.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace ec2;
using test::fromHex;
using test::toHex;

namespace {

using Extensions = QList<QPair<QByteArray, QByteArray>>;

} // namespace

TEST(ChunkedTransferEncoder, Frames)
{
    const struct { const char* what; QByteArray data; Extensions extensions; QByteArray frame; } cases[] = {
        {"worked example", "abc", {{"x", "1"}}, QByteArray("00000007;x=\"1\"\r\n") + fromHex("00 00 00 03") + "abc\r\n"},
        {"empty value", "abc", {{"x", ""}}, QByteArray("00000007;x\r\n") + fromHex("00 00 00 03") + "abc\r\n"},
        {"empty", "", {}, QByteArray("00000004\r\n") + fromHex("00 00 00 00") + "\r\n"},
        {"six bytes", "abcdef", {}, QByteArray("0000000A\r\n") + fromHex("00 00 00 06") + "abcdef\r\n"},
        {"two extensions", "a", {{"name", "v"}, {"flag", ""}},
            QByteArray("00000005;name=\"v\";flag\r\n") + fromHex("00 00 00 01") + "a\r\n"},
        {"empty name", "a", {{"", ""}}, QByteArray("00000005;\r\n") + fromHex("00 00 00 01") + "a\r\n"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(toHex(WmChunkedTransferEncoder::serializedTransaction(c.data, c.extensions)), toHex(c.frame)) << c.what;

    // 8 size digits, 6 for the extension, 2 for CRLF, 4 for the length, 3 of data and 2 for the
    // last CRLF make 25. An empty value drops the equals sign and the quotes, so the extension
    // takes 2 and the total is 21.
    EXPECT_EQ(WmChunkedTransferEncoder::serializedTransaction("abc", {{"x", "1"}}).size(), 25);
    EXPECT_EQ(WmChunkedTransferEncoder::serializedTransaction("abc", {{"x", ""}}).size(), 21);

    // 4 + 252 is 256, hex 100, while the length field at offset 10, behind the 8 digits and CRLF,
    // still says 252, hex FC.
    const QByteArray big(252, 'z');
    const QByteArray frame = WmChunkedTransferEncoder::serializedTransaction(big, {});
    EXPECT_EQ(frame.left(8), QByteArray("00000100"));
    EXPECT_EQ(toHex(frame.mid(10, 4)), "00 00 00 FC");
    EXPECT_EQ(frame.size(), 16 + 252);
}

TEST(ChunkedTransferEncoder, FormattedHex)
{
    const struct { quint32 value; const char* field; } cases[] = {
        {0, "00000000"}, {255, "000000FF"}, {0xABCDEF, "00ABCDEF"}, {0xFFFFFFFF, "FFFFFFFF"}, {16, "00000010"}};
    for (const auto& c: cases)
    {
        char field[9] = "00000000";
        // The pointer is the place of the last digit, and the digits are written leftwards from
        // it.
        toFormattedHex(field + 7, c.value);
        EXPECT_STREQ(field, c.field) << c.value;
    }
    // Only as many digits as the value has: the bytes before them stay as they were.
    char field[9] = "xxxxxxxx";
    toFormattedHex(field + 7, 0x1F);
    EXPECT_STREQ(field, "xxxxxx1F");
}
