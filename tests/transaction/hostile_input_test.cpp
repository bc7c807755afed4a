// Hostile bytes at the transaction level: every reader answers false, quickly, without a
// crash and without reserving memory for counts the input cannot hold.
#include "transaction/transaction.h"
#include "transaction/transaction_transport_header.h"
#include "transaction/ubjson_transaction_serializer.h"
#include "transaction_fixtures.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace ec2;
using test::fromHex;

namespace {

using IdList = std::vector<ApiIdData>;

// A record whose every element in memory is large: a declared count must not turn into
// a reservation of count * sizeof(element).
struct BulkyRecord
{
    qint32 value = 0;
    // One mebibyte per element in memory. It is not among the declared fields below, so the
    // encoded record stays small.
    char padding[1 << 20] = {};
};
WM_DECLARE_FIELDS(BulkyRecord, (value))

bool decodesAsList(const QByteArray& bytes)
{
    // The decoded value is dropped; callers care just about the flag, which starts false so that
    // success has to be reported.
    bool ok = false;
    WmUbjson::deserialized(bytes, WmTransaction<IdList>(), &ok);
    return ok;
}

// A frame is the encoded header followed by the encoded transaction. Two ids in the params give
// the truncation test list elements to cut through.
QByteArray validFrame()
{
    WmTransaction<IdList> tran(test::exampleEnvelope());
    tran.params = {ApiIdData(test::kPeerId), ApiIdData(test::kDbId)};
    WmTransactionTransportHeader header({test::kPeerId}, {test::kDbId});
    header.sequence = 3;
    return WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header);
}

} // namespace

TEST(HostileTransactionInput, TruncatedFrameAtEveryByte)
{
    const QByteArray frame = validFrame();
    WmTransactionTransportHeader header;
    QByteArray tran;
    ASSERT_TRUE(WmUbjsonTransactionSerializer::deserializeTran(frame.constData(), frame.size(), header, tran));
    // deserializeTran hands back what follows the header, so the header length is the difference
    // between the two sizes.
    const int headerSize = frame.size() - tran.size();
    ASSERT_TRUE(decodesAsList(tran));
    for (int n = 0; n < frame.size(); ++n)
    {
        WmTransactionTransportHeader h;
        QByteArray out;
        const bool split = WmUbjsonTransactionSerializer::deserializeTran(frame.constData(), n, h, out);
        // Splitting looks at the header alone: it succeeds from n == headerSize on, even when no
        // byte of the transaction is left.
        EXPECT_EQ(split, n >= headerSize) << n;
        // A cut inside the transaction passes the split, so the decoder has to refuse it. This
        // also covers the empty remainder.
        EXPECT_FALSE(split && decodesAsList(out)) << n;
    }
}

TEST(HostileTransactionInput, HugeDeclaredCounts)
{
    const QByteArray envelope = test::exampleEnvelopeBytes();
    const QByteArray maxCount = fromHex("6C 7F FF FF FF");
    // Drops the first six bytes of the encoded id; the "uuid count" row writes its own prefix and
    // the huge count in their place.
    const QByteArray peerBody = fromHex(test::kPeerIdHex).mid(6);
    // The three "extra" rows keep 67 bytes of the envelope, add an item with the claimed count,
    // then close the envelope with 5D and append an empty params list. The count thus sits in an
    // item after the known fields rather than in the params.
    const struct { const char* what; QByteArray bytes; } cases[] = {
        {"list count", envelope + fromHex("5B 23") + maxCount},
        {"list count with one record", envelope + fromHex("5B 23") + maxCount + fromHex("5B") + fromHex(test::kPeerIdHex)
            + fromHex("5D")},
        {"typed list of nulls", envelope + fromHex("5B 24 5A 23") + maxCount},
        {"uuid count", fromHex("5B 6C 00 00 01 2E 5B 24 55 23") + maxCount + peerBody},
        {"counted envelope", fromHex("5B 23") + maxCount + fromHex("6C 00 00 01 2E")},
        {"extra string item", envelope.left(67) + fromHex("53") + maxCount + fromHex("61 5D 5B 23 55 00")},
        {"extra typed int array", envelope.left(67) + fromHex("5B 24 6C 23") + maxCount + fromHex("00 5D 5B 23 55 00")},
        {"extra object", envelope.left(67) + fromHex("7B 23") + maxCount + fromHex("55 01 61 5A 5D 5B 23 55 00")},
        {"negative count", envelope + fromHex("5B 23 6C FF FF FF FF")},
    };
    for (const auto& c: cases)
        EXPECT_FALSE(decodesAsList(c.bytes)) << c.what;

    // The transport header's sets.
    const QByteArray header = fromHex("5B 5B 23") + maxCount + fromHex(test::kPeerIdHex);
    WmTransactionTransportHeader h;
    QByteArray out;
    EXPECT_FALSE(WmUbjsonTransactionSerializer::deserializeTran(header.constData(), header.size(), h, out));
    // A failed split leaves the output without bytes, so no partial transaction reaches a caller.
    EXPECT_TRUE(out.isEmpty());
}

TEST(HostileTransactionInput, CountsNeverBecomeReservations)
{
    // 2^31-1 elements of a megabyte each are claimed; a megabyte of input follows.
    QByteArray bytes = test::exampleEnvelopeBytes() + fromHex("5B 23 6C 7F FF FF FF");
    // Limiting the count to the bytes that remain would not be enough: 2^20 bytes times 2^20 bytes
    // per record is still a reservation of 1 TiB.
    bytes += QByteArray(1 << 20, '\x5B');
    // Starts true, so the reader itself has to write false.
    bool ok = true;
    const auto tran = WmUbjson::deserialized(bytes, WmTransaction<std::vector<BulkyRecord>>(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(tran.params.empty());

    // The same claim from a JSON array of 100,000 nulls.
    QByteArray json = QJson::serialized(WmTransaction<std::vector<BulkyRecord>>(test::exampleEnvelope()));
    // One "null" and 99,999 commas, each turned into ",null", make 100,000 elements. At a mebibyte
    // per record, reserving for them would take about 98 GiB.
    json.replace("\"params\":[]", "\"params\":[null" + QByteArray(100000 - 1, ',').replace(",", ",null") + "]");
    // Proves that the replacement found its text: the nulls take 4 + 99,999 * 5 = 499,999 bytes,
    // and the envelope brings the total above 500,000.
    ASSERT_GT(json.size(), 500000);
    QJson::deserialized(json, WmTransaction<std::vector<BulkyRecord>>(), &ok);
    EXPECT_FALSE(ok);

    // A well-formed list of such records still reads.
    WmTransaction<std::vector<BulkyRecord>> small(test::exampleEnvelope());
    small.params.resize(3);
    // A value other than the default in the last element shows that the list was read to its end.
    small.params[2].value = 9;
    EXPECT_EQ(WmUbjson::deserialized(WmUbjson::serialized(small), WmTransaction<std::vector<BulkyRecord>>(), &ok),
        small);
    EXPECT_TRUE(ok);
}

TEST(HostileTransactionInput, DeepNesting)
{
    // A reader that recurses without a limit would use a stack frame for each of these 10,000
    // levels. Opening and closing brackets balance, so rows using both are not refused for a
    // missing bracket.
    const QByteArray open(10000, '[');
    const QByteArray close(10000, ']');
    const QByteArray envelope = test::exampleEnvelopeBytes();
    // In the "objects" row each brace is followed by a one-letter key, so the next object is its
    // value. The literal is split before "a" because the compiler would otherwise read that letter
    // as part of the \x01 escape.
    const struct { const char* what; QByteArray bytes; } cases[] = {
        {"extra item of the envelope", envelope.left(67) + open + close + fromHex("5D 5B 23 55 00")},
        {"extra item of persistentInfo", envelope.left(65) + open + close + envelope.mid(65) + fromHex("5B 23 55 00")},
        {"list element", envelope + fromHex("5B 23 55 01") + open + close},
        {"open only", envelope + open},
        {"objects", envelope.left(67) + QByteArray(10000, '{').replace("{", "{\x55\x01" "a") + fromHex("5D")},
    };
    for (const auto& c: cases)
        EXPECT_FALSE(decodesAsList(c.bytes)) << c.what;

    // Two empty sets and a number come first, so the nesting starts after fields that the header
    // reader accepts.
    const QByteArray header = fromHex("5B 5B 23 55 00 5B 23 55 00 6C 00 00 00 01") + open + close;
    WmTransactionTransportHeader h;
    QByteArray out;
    EXPECT_FALSE(WmUbjsonTransactionSerializer::deserializeTran(header.constData(), header.size(), h, out));
}

TEST(HostileTransactionInput, JsonReaders)
{
    // The last text has an explicit length because its zero byte would otherwise end the string.
    const QByteArray cases[] = {
        QByteArray(10000, '[') + QByteArray(10000, ']'),
        "{\"tran\":" + QByteArray(10000, '[') + QByteArray(10000, ']') + "}",
        "{\"command\":\"301\",\"peerID\":\"\",\"persistentInfo\":" + QByteArray(5000, '{'),
        "{\"command\":\"301\",\"params\":[" + QByteArray(100000, ',') + "]}",
        QByteArray("\xFF\xFE\x00", 3),
    };
    for (const QByteArray& text: cases)
    {
        // Set to true for each text, so that the transaction reader has to report the failure
        // itself.
        bool ok = true;
        QJson::deserialized(text, WmTransaction<IdList>(), &ok);
        EXPECT_FALSE(ok);
        QJson::deserialized(text, WmTransactionTransportHeader(), &ok);
        EXPECT_FALSE(ok);
    }
}

TEST(HostileTransactionInput, JsonFrameWithRepeatedMembers)
{
    WmTransaction<IdList> tran(test::exampleEnvelope());
    tran.params = {ApiIdData(test::kPeerId)};
    QByteArray text = QJson::serialized(tran);
    bool ok = false;
    // The untouched text must read first; otherwise the refusal below could have another cause
    // than the inserted member.
    QJson::deserialized(text, WmTransaction<IdList>(), &ok);
    ASSERT_TRUE(ok);
    // Position 1 is just behind the opening brace, so an object named params precedes the real
    // list. A reader that let the last member win would accept this text.
    text.insert(1, "\"params\":{\"a\":1},");
    QJson::deserialized(text, WmTransaction<IdList>(), &ok);
    EXPECT_FALSE(ok);
}
