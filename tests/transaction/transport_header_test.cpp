/*
 * Checks how a transaction's transport header gets its origin, travels as UBJSON, as JSON and in a
 * frame ahead of the transaction bytes, counts hops and prints itself for the log. Several tests
 * start from one example header, write it, alter the bytes or a single JSON key, read the result
 * back and compare. The formats differ in strictness: the UBJSON reader accepts a header that ends
 * early, while the JSON reader wants the distance key. Sequences come from a counter shared by the
 * whole process, so the expected ones are relative to the first one taken.
 */
#include "transaction/transaction_transport_header.h"
#include "transaction/ubjson_transaction_serializer.h"
#include "transaction_fixtures.h"

#include "common/identity/wm_common_module.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace ec2;
using test::fromHex;
using test::toHex;

namespace {

// Wire form of a default header, 69 bytes: the opening bracket and two empty counted sets (1 + 4 +
// 4), a 32-bit sequence (5), two null ids (22 each: a 6-byte array prefix and 16 bytes of id),
// flags and distance (5 each) and the closing bracket. Sizes and offsets in the tests below rest
// on this layout, so a new field changes them too.
const char* const kEmptyHeaderHex =
    "5B 5B 23 55 00 5B 23 55 00 6C 00 00 00 00"
    " 5B 24 55 23 55 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    " 5B 24 55 23 55 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    " 6C 00 00 00 00 6C 00 00 00 00 5D";

// Gives every field a value other than its default, so a field dropped by a writer or a reader
// shows up in a comparison. The two sets differ in size, two peers and one, which also exposes a
// swap.
WmTransactionTransportHeader exampleHeader()
{
    WmTransactionTransportHeader header({test::kPeerId, test::kDbId}, {test::kDbId});
    header.sequence = 42;
    header.sender = test::kPeerId;
    header.senderRuntimeID = test::kDbId;
    header.flags = Wm::ProxyToClientsOnly;
    header.distance = 2;
    return header;
}

QJsonObject exampleHeaderJson()
{
    QJsonValue json;
    QJson::serialize(exampleHeader(), &json);
    return json.toObject();
}

// Alters one key of an otherwise valid header, so a refusal can be put down to that key. With
// remove set, value is ignored and the key is left out, a different case from a null value.
QByteArray headerJsonWith(const QString& key, const QJsonValue& value, bool remove = false)
{
    QJsonObject object = exampleHeaderJson();
    if (remove)
        object.remove(key);
    else
        object.insert(key, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Sequences are process-wide and other tests of this program may have taken some: this
// one sees consecutive ones from wherever the counter stands.
TEST(TransportHeader, FillSequenceGivesOriginOnce)
{
    WmTransactionTransportHeader first;
    first.fillSequence();
    EXPECT_GE(first.sequence, 1);
    EXPECT_EQ(first.sender, WmCommonModule::instance()->moduleGUID());
    EXPECT_EQ(first.senderRuntimeID, WmCommonModule::instance()->runningInstanceGUID());

    // Another thread gets the next one.
    WmTransactionTransportHeader second;
    // The join comes before the check below, so the thread's write to second is finished when it
    // is read.
    std::thread([&second] { second.fillSequence(); }).join();
    EXPECT_EQ(second.sequence, first.sequence + 1);

    // A header with an origin keeps it, even a null one.
    WmTransactionTransportHeader forwarded;
    // A nonzero sequence alone marks the header as having an origin: the ids stay null because
    // fillSequence() looks no further.
    forwarded.sequence = 5;
    forwarded.fillSequence();
    EXPECT_EQ(forwarded.sequence, 5);
    EXPECT_TRUE(forwarded.sender.isNull());
    EXPECT_TRUE(forwarded.senderRuntimeID.isNull());
    // Filling twice must not use up a number either; the minimum checked at the end of this test
    // would otherwise move.
    second.fillSequence();
    EXPECT_EQ(second.sequence, first.sequence + 1);

    // Concurrent fills never share a sequence.
    std::vector<WmTransactionTransportHeader> headers(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&headers, t]
        {
            // Thread t fills headers t, t + 4, t + 8 and so on, 1000 apiece. No header is touched
            // by two threads, so the counter is all they compete for.
            for (size_t i = size_t(t); i < headers.size(); i += 4)
                headers[i].fillSequence();
        });
    }
    for (auto& thread: threads)
        thread.join();
    QSet<qint32> sequences;
    for (const auto& header: headers)
        sequences.insert(header.sequence);
    EXPECT_EQ(sequences.size(), 4000);
    // The second header took first + 1 and the calls on headers that had an origin took nothing,
    // so 4000 fills cover first + 2 to first + 4001. With 4000 distinct values, these two ends
    // also prove there is no gap.
    EXPECT_EQ(*std::min_element(sequences.begin(), sequences.end()), first.sequence + 2);
    EXPECT_EQ(*std::max_element(sequences.begin(), sequences.end()), first.sequence + 4001);
}

TEST(TransportHeader, UbjsonForm)
{
    const WmTransactionTransportHeader empty;
    EXPECT_EQ(toHex(WmUbjson::serialized(empty)), toHex(fromHex(kEmptyHeaderHex)));
    bool ok = false;
    // The fallback is the example header, not an empty one, so a failed read could not pass for
    // the expected result.
    EXPECT_EQ(WmUbjson::deserialized(fromHex(kEmptyHeaderHex), exampleHeader(), &ok), empty);
    EXPECT_TRUE(ok);

    const WmTransactionTransportHeader header = exampleHeader();
    const QByteArray bytes = WmUbjson::serialized(header);
    // An id costs 22 bytes, and the example holds three of them in its sets: 69 + 66 = 135. The
    // sender ids are already part of the 69, since null ids take the same room.
    EXPECT_EQ(bytes.size(), 69 + 3 * 22);
    EXPECT_EQ(WmUbjson::deserialized(bytes, WmTransactionTransportHeader(), &ok), header);
    EXPECT_TRUE(ok);

    // A set's count takes one byte up to 255. At 256 it needs a 16-bit integer, hence the extra
    // byte in the last size.
    const struct { int members; int size; } sets[] = {{1, 69 + 22}, {255, 69 + 255 * 22}, {256, 69 + 256 * 22 + 1}};
    for (const auto& s: sets)
    {
        WmTransactionTransportHeader big;
        for (int i = 0; i < s.members; ++i)
            big.processedPeers.insert(WmUuid::createUuid());
        const QByteArray bigBytes = WmUbjson::serialized(big);
        EXPECT_EQ(bigBytes.size(), s.size) << s.members;
        EXPECT_EQ(WmUbjson::deserialized(bigBytes, WmTransactionTransportHeader(), &ok), big);
    }
}

TEST(TransportHeader, UbjsonReaderTolerance)
{
    // Stops after sequence: the later fields keep their previous values.
    WmTransactionTransportHeader target = exampleHeader();
    const QByteArray shortHeader = fromHex("5B 5B 23 55 00 5B 23 55 00 6C 00 00 00 09 5D");
    // Reads straight into an existing header, which is what makes the untouched fields visible.
    // Fields that are present replace the old ones: the sets become empty instead of keeping the
    // example's peers.
    WmUbjson::Reader reader(&shortHeader);
    ASSERT_TRUE(WmUbjson::read(&reader, &target));
    EXPECT_TRUE(target.processedPeers.isEmpty());
    EXPECT_TRUE(target.dstPeers.isEmpty());
    EXPECT_EQ(target.sequence, 9);
    EXPECT_EQ(target.sender, test::kPeerId);
    EXPECT_EQ(target.senderRuntimeID, test::kDbId);
    EXPECT_EQ(target.flags, Wm::TTHeaderFlags(Wm::ProxyToClientsOnly));
    EXPECT_EQ(target.distance, 2);

    // Items after distance are skipped; all 32 flag bits travel; duplicates in a set merge.
    QByteArray withExtras = fromHex(kEmptyHeaderHex);
    // Flags start at offset 58: 14 bytes up to the end of the sequence, then two ids of 22. The
    // new value sets the top bit as well, which makes the 32-bit integer negative.
    withExtras.replace(58, 5, fromHex("6C 80 00 00 03")); // flags
    // The closing bracket comes off so that two more items, an array holding true and the string
    // "x", fit inside the header before it is closed again.
    withExtras.chop(1);
    withExtras += fromHex("5B 54 5D 53 55 01 78 5D");
    bool ok = false;
    const WmTransactionTransportHeader read = WmUbjson::deserialized(withExtras, WmTransactionTransportHeader(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(qint32(read.flags), qint32(0x80000003));

    // The count says two and both items must be consumed, although the set ends up with one
    // member. The header closes right after this first field.
    const QByteArray duplicates = fromHex("5B 5B 23 55 02") + fromHex(test::kPeerIdHex) + fromHex(test::kPeerIdHex)
        + fromHex("5D");
    EXPECT_EQ(WmUbjson::deserialized(duplicates, WmTransactionTransportHeader(), &ok).processedPeers,
        QSet<WmUuid>{test::kPeerId});
    EXPECT_TRUE(ok);

    // The 64-bit sequence holds 1, which would fit in 32 bits: the type marker decides, not the
    // value.
    const char* refused[] = {
        "5B 5B 23 55 00 5B 23 55 00 4C 00 00 00 00 00 00 00 01 5D", // sequence as 64-bit
        "5B 5B 23 55 01 5A 5D",                                     // set of a null
        "5B 5B 5D 5B 5D 6C 00 00 00 01",                             // no end
        "5D",
    };
    for (const char* hex: refused)
    {
        WmUbjson::deserialized(fromHex(hex), WmTransactionTransportHeader(), &ok);
        EXPECT_FALSE(ok) << hex;
    }
}

TEST(TransportHeader, LogText)
{
    EXPECT_EQ(exampleHeader().toString(),
        QStringLiteral("ttSeq=42 sender={00112233-4455-6677-8899-aabbccddeeff}:{0f0e0d0c-0b0a-0908-0706-050403020100}"));
}

TEST(TransportHeader, JsonForm)
{
    const QJsonObject json = exampleHeaderJson();
    // QJsonObject returns its keys sorted, so this order is alphabetical and says nothing about
    // the order in which members are read.
    EXPECT_EQ(json.keys(),
        (QStringList{"distance", "dstPeers", "flags", "processedPeers", "sender", "senderRuntimeID", "sequence"}));
    // Flags are written as a string, unlike the sequence and the distance, which are numbers.
    EXPECT_EQ(json.value("flags"), QJsonValue("1"));
    EXPECT_EQ(json.value("sequence"), QJsonValue(42));
    EXPECT_EQ(json.value("distance"), QJsonValue(2));
    EXPECT_EQ(json.value("dstPeers"), QJsonValue(QJsonArray{"{0f0e0d0c-0b0a-0908-0706-050403020100}"}));
    // A QSet has no fixed iteration order, so the two peers are only counted here; the round trip
    // at the end compares them as a set.
    EXPECT_EQ(json.value("processedPeers").toArray().size(), 2);
    QJsonValue empty;
    QJson::serialize(WmTransactionTransportHeader(), &empty);
    EXPECT_EQ(empty.toObject().value("flags"), QJsonValue("0"));

    bool ok = false;
    EXPECT_EQ(QJson::deserialized(QJsonDocument(json).toJson(), WmTransactionTransportHeader(), &ok), exampleHeader());
    EXPECT_TRUE(ok);
}

TEST(TransportHeader, JsonReadRules)
{
    // Flags and sequence are compared for accepted input only; the zeros in refused rows are
    // fillers. A value of the wrong kind is logged with its field name, while a missing key or a
    // document that is no object fails without a log line. Nulls and arrays appear in the log as
    // an empty string. A fractional sequence is cut, not rounded: 7.9 becomes 7.
    const struct { const char* what; QByteArray json; bool ok; qint32 flags; qint32 sequence; QStringList log; } cases[] = {
        {"flags string", headerJsonWith("flags", "1"), true, 1, 42, {}},
        {"flags number", headerJsonWith("flags", 1), true, 1, 42, {}},
        {"flags x", headerJsonWith("flags", "x"), false, 0, 0, {"Can't deserialize field \"flags\" from value \"x\""}},
        {"flags null", headerJsonWith("flags", QJsonValue::Null), false, 0, 0,
            {"Can't deserialize field \"flags\" from value \"\""}},
        {"sequence string", headerJsonWith("sequence", "7"), false, 0, 0,
            {"Can't deserialize field \"sequence\" from value \"7\""}},
        {"sequence fraction", headerJsonWith("sequence", 7.9), true, 1, 7, {}},
        {"sequence null", headerJsonWith("sequence", QJsonValue::Null), false, 0, 0,
            {"Can't deserialize field \"sequence\" from value \"\""}},
        {"distance null", headerJsonWith("distance", QJsonValue::Null), false, 0, 0,
            {"Can't deserialize field \"distance\" from value \"\""}},
        {"distance missing", headerJsonWith("distance", {}, true), false, 0, 0, {}},
        {"peers not an array", headerJsonWith("dstPeers", "x"), false, 0, 0,
            {"Can't deserialize field \"dstPeers\" from value \"x\""}},
        {"bad peer", headerJsonWith("processedPeers", QJsonArray{"x"}), false, 0, 0,
            {"Can't deserialize field \"processedPeers\" from value \"\""}},
        {"not an object", "[1]", false, 0, 0, {}},
    };
    for (const auto& c: cases)
    {
        test::LogCapture log;
        // Starts as the opposite of the expected result, so the check passes only if the reader
        // sets it.
        bool ok = !c.ok;
        const auto header = QJson::deserialized(c.json, WmTransactionTransportHeader(), &ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(log.lines(), c.log) << c.what;
        if (!c.ok)
            continue;
        EXPECT_EQ(qint32(header.flags), c.flags) << c.what;
        EXPECT_EQ(header.sequence, c.sequence) << c.what;
    }

    // Without "distance": the first six members were read into the target.
    WmTransactionTransportHeader target;
    // A value that is neither the default nor the example's 2, so it can only survive if the
    // reader leaves it alone. A failed read may thus leave a target half updated; callers must not
    // use it as if unchanged.
    target.distance = 11;
    QJsonValue json;
    ASSERT_TRUE(QJson::parse(headerJsonWith("distance", {}, true), &json));
    EXPECT_FALSE(QJson::deserialize(json, &target));
    EXPECT_EQ(target.sequence, 42);
    EXPECT_EQ(target.senderRuntimeID, test::kDbId);
    EXPECT_EQ(target.flags, Wm::TTHeaderFlags(Wm::ProxyToClientsOnly));
    EXPECT_EQ(target.distance, 11);
}

TEST(TransportHeader, MetaTypeName)
{
    const int id = registerTransportHeaderMetaType();
    // The lookup by string needs the name with its namespace, and registering again must return
    // the same id.
    EXPECT_EQ(QMetaType::type("ec2::WmTransactionTransportHeader"), id);
    EXPECT_EQ(registerTransportHeaderMetaType(), id);
    const QVariant carried = QVariant::fromValue(exampleHeader());
    EXPECT_EQ(carried.value<WmTransactionTransportHeader>(), exampleHeader());
}

// A negative distance would make a route look shorter than a direct link: no reader takes
// it. The largest one is what a server sends about a peer it knows no route to.
TEST(TransportHeader, ADistanceBelowZeroIsRefusedByEveryReader)
{
    // Both sides of zero and both ends of the range. The writers take a negative distance without
    // complaint, so the refusal has to come from the readers.
    for (const qint32 distance: {-1, std::numeric_limits<qint32>::min(), 0, std::numeric_limits<qint32>::max()})
    {
        SCOPED_TRACE(distance);
        test::LogCapture log;
        WmTransactionTransportHeader header = exampleHeader();
        header.distance = distance;
        const bool expected = distance >= 0;
        bool ok = !expected;
        const auto fromUbjson = WmUbjson::deserialized(WmUbjson::serialized(header), WmTransactionTransportHeader(), &ok);
        EXPECT_EQ(expected, ok) << "UBJSON";
        ok = !expected;
        const auto fromJson = QJson::deserialized(QJson::serialized(header), WmTransactionTransportHeader(), &ok);
        EXPECT_EQ(expected, ok) << "JSON";
        WmTransactionTransportHeader fromFrame;
        QByteArray tran;
        // The payload "tran" is no encoded transaction. That does no harm, as deserializeTran()
        // decodes the header and hands over the rest as it is.
        const QByteArray frame = WmUbjsonTransactionSerializer::serializedTransactionWithHeader("tran", header);
        EXPECT_EQ(expected, WmUbjsonTransactionSerializer::deserializeTran(frame.constData(), frame.size(), fromFrame,
            tran)) << "frame";
        if (expected)
        {
            EXPECT_EQ(header, fromUbjson);
            EXPECT_EQ(header, fromJson);
            EXPECT_EQ(header, fromFrame);
            EXPECT_TRUE(log.lines().isEmpty());
            continue;
        }
        // One log line for each of the three reads, naming the refused distance.
        EXPECT_EQ(3, log.lines().filter(QStringLiteral("distance %1").arg(distance)).size()) << log.lines().join('\n').toStdString();
    }
}

TEST(TransportHeader, AHopAddsOneAndNoRouteStaysNoRoute)
{
    constexpr qint32 kNoRoute = std::numeric_limits<qint32>::max();
    // The largest value means no route and must stay put: adding one to it would overflow a signed
    // integer, and a negative distance is refused by the readers. One below it still counts up and
    // so lands on the no-route value.
    const struct { qint32 before; qint32 after; } cases[] = {{0, 1}, {1, 2}, {kNoRoute - 1, kNoRoute}, {kNoRoute, kNoRoute}};
    for (const auto& c: cases)
    {
        WmTransactionTransportHeader header = exampleHeader();
        header.distance = c.before;
        header.addHop();
        EXPECT_EQ(c.after, header.distance) << c.before;
    }
}
