/*
 * Pins down the binary UBJSON form of transactions byte by byte and the limits of what its reader
 * tolerates. An envelope is written as an array with fixed-width fields, so it takes 68 bytes
 * whatever its values, and the params follow directly after it. The tests depend on that boundary:
 * they look for the params at offset 68 and read envelope and params in two steps with one reader.
 * Expected bytes are put together from the hex parts in the fixtures, and malformed inputs swap or
 * cut those same parts.
 */
#include "transaction/transaction.h"
#include "transaction_fixtures.h"

#include "common/identity/wm_common_module.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace ec2;
using test::fromHex;
using test::toHex;

namespace {

using IdList = std::vector<ApiIdData>;

// The ids are random, so two calls with a count above 0 give different transactions. Compare
// against the same object; only the empty list can be built anew, as ReaderTolerance does.
WmTransaction<IdList> exampleListTransaction(int count = 0)
{
    WmTransaction<IdList> tran(test::exampleEnvelope());
    for (int i = 0; i < count; ++i)
        tran.params.push_back(ApiIdData(WmUuid::createUuid()));
    return tran;
}

// Reads a whole id-list transaction; the result is the default transaction on failure.
WmTransaction<IdList> decodeList(const QByteArray& bytes, bool* ok)
{
    return WmUbjson::deserialized(bytes, WmTransaction<IdList>(), ok);
}

} // namespace

TEST(TransactionUbjson, WorkedExample)
{
    const QByteArray bytes = WmUbjson::serialized(exampleListTransaction());
    // 68 bytes of envelope and 4 for the empty list.
    EXPECT_EQ(bytes.size(), 72);
    // The list states its count, here a one-byte 0, and so has no closing bracket.
    EXPECT_EQ(toHex(bytes), toHex(test::exampleEnvelopeBytes() + fromHex("5B 23 55 00")));

    // removeResource: other command bytes, then one id record in place of the list.
    const ApiIdData id(test::kPeerId);
    WmTransaction<ApiIdData> remove(test::exampleEnvelope(ApiCommand::removeResource));
    remove.params = id;
    // 0xC9 is 201. A record is written as brackets around its fields, so an id record takes 1 + 22
    // + 1 = 24 bytes, the same as each element of an id list.
    EXPECT_EQ(toHex(WmUbjson::serialized(remove)),
        toHex(test::exampleEnvelopeBytes("6C 00 00 00 C9") + fromHex("5B") + fromHex(test::kPeerIdHex) + fromHex("5D")));

    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized(WmUbjson::serialized(remove), WmTransaction<ApiIdData>(), &ok), remove);
    EXPECT_TRUE(ok);
}

TEST(TransactionUbjson, FixedSizes)
{
    WmAbstractTransaction nulls;
    // Has to be cleared by hand, because a new envelope starts with this module's own id.
    nulls.peerID = WmUuid();
    WmAbstractTransaction extremes(ApiCommand::Value(-1));
    // The largest and smallest numbers take no more room than zeros: integers are written at the
    // width of their type, not at the shortest that fits.
    extremes.persistentInfo = {WmUuid::createUuid(), std::numeric_limits<qint32>::min(), std::numeric_limits<qint64>::max()};
    extremes.isLocal = true;
    const struct { WmAbstractTransaction tran; char isLocalByte; } cases[] = {
        {WmAbstractTransaction(), 0x46}, {nulls, 0x46}, {test::exampleEnvelope(), 0x46}, {extremes, 0x54}};
    for (const auto& c: cases)
    {
        const QByteArray bytes = WmUbjson::serialized(c.tran);
        ASSERT_EQ(bytes.size(), 68);
        // The last byte before the closing bracket at 67.
        EXPECT_EQ(bytes[66], c.isLocalByte);
        EXPECT_EQ(WmUbjson::serialized(c.tran.persistentInfo).size(), 38);
        ApiTransactionData row;
        row.tran = c.tran;
        // Opening bracket, 22 bytes of id, 68 of envelope and the closing bracket.
        EXPECT_EQ(WmUbjson::serialized(row).size(), 92);
    }
    // Offset 6 skips the bracket and the five bytes of the command. A null id is written in full,
    // as sixteen zero bytes.
    EXPECT_EQ(toHex(WmUbjson::serialized(nulls).mid(6, 22)), toHex(fromHex("5B 24 55 23 55 10") + QByteArray(16, 0)));
}

TEST(TransactionUbjson, ListCounts)
{
    // Unlike the fields, a count takes the shortest marker that holds it: one byte up to 255, two
    // bytes from 256, and four at 32768, which is past the signed 16-bit range.
    const struct { int count; const char* prefix; } cases[] = {
        {0, "5B 23 55 00"}, {255, "5B 23 55 FF"}, {256, "5B 23 49 01 00"}, {300, "5B 23 49 01 2C"},
        {32768, "5B 23 6C 00 00 80 00"}};
    for (const auto& c: cases)
    {
        const QByteArray bytes = WmUbjson::serialized(exampleListTransaction(c.count));
        const QByteArray prefix = fromHex(c.prefix);
        EXPECT_EQ(toHex(bytes.mid(68, prefix.size())), toHex(prefix)) << c.count;
        // For 300 ids this is 68 + 5 + 7200 = 7273, which leaves no room for a closing bracket.
        EXPECT_EQ(bytes.size(), 68 + prefix.size() + 24 * c.count) << c.count;
    }
}

TEST(TransactionUbjson, DeliveryInfoIsNeverEncoded)
{
    WmTransaction<IdList> tran = exampleListTransaction(2);
    tran.deliveryInfo = tdiRestUpdate;
    bool ok = false;
    const WmTransaction<IdList> back = decodeList(WmUbjson::serialized(tran), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back, tran);
    // Set to tdiRestUpdate above and back at its default here. The comparison before it passes all
    // the same, as equality leaves this member out.
    EXPECT_EQ(back.deliveryInfo, tdiLocal);

    // Building a typed transaction from a decoded envelope keeps every envelope field.
    WmAbstractTransaction envelope = test::exampleEnvelope();
    envelope.deliveryInfo = tdiRemotePeer;
    envelope.isLocal = true;
    // Here the delivery info is kept, because the envelope is copied in memory and not encoded.
    // The params start out as their defaults.
    const WmTransaction<ApiIdData> typed(envelope);
    EXPECT_EQ(typed.deliveryInfo, tdiRemotePeer);
    EXPECT_TRUE(typed.isLocal);
    EXPECT_EQ(typed.persistentInfo, envelope.persistentInfo);
    EXPECT_EQ(typed.peerID, test::kPeerId);
    EXPECT_TRUE(typed.params.id.isNull());
}

TEST(TransactionUbjson, DefaultEnvelopeAndLogText)
{
    // Only the command and the ids of the database are empty in a new envelope: the peer is this
    // module from the start.
    const WmAbstractTransaction tran;
    EXPECT_EQ(tran.command, ApiCommand::NotDefined);
    EXPECT_EQ(tran.peerID, WmCommonModule::instance()->moduleGUID());
    EXPECT_FALSE(tran.peerID.isNull());
    EXPECT_TRUE(tran.persistentInfo.isNull());
    EXPECT_EQ(tran.deliveryInfo, tdiLocal);
    EXPECT_FALSE(tran.isLocal);

    const WmTransaction<ApiIdData> saveUser(ApiCommand::saveUser);
    EXPECT_EQ(saveUser.toString(),
        QStringLiteral("command=saveUser time=0 peer=%1 dbId={00000000-0000-0000-0000-000000000000} dbSeq=0")
            .arg(WmCommonModule::instance()->moduleGUID().toString()));
    // A command without a name is printed as "unknown" with its number, so the log still
    // identifies it.
    EXPECT_EQ(test::exampleEnvelope(ApiCommand::Value(207)).toString(),
        QStringLiteral("command=unknown 207 time=1420070400000 peer={00112233-4455-6677-8899-aabbccddeeff} "
                       "dbId={0f0e0d0c-0b0a-0908-0706-050403020100} dbSeq=7"));
}

TEST(TransactionUbjson, ReaderTolerance)
{
    using test::kCommandHex;
    using test::kPeerIdHex;
    const QByteArray pinfo = test::examplePersistentInfoBytes();
    const QByteArray peer = fromHex(kPeerIdHex);
    const QByteArray command = fromHex(kCommandHex);
    const QByteArray emptyList = fromHex("5B 23 55 00");
    const QByteArray full = test::exampleEnvelopeBytes() + emptyList;
    // The no-op byte, which the reader skips wherever a marker may stand.
    const QByteArray N = fromHex("4E");
    // Without the element type in the header, each byte of the id carries its own marker. Generic
    // UBJSON allows this, but the id reader refuses it.
    QByteArray untypedUuid = fromHex("5B 23 55 10"); // sixteen 'U' values
    for (int i = 0; i < 16; ++i)
        untypedUuid += fromHex("55") + peer.mid(6 + i, 1);
    // Takes off the closing bracket, adds a true and a nested array, and closes again.
    const QByteArray pinfoWithExtras = pinfo.left(pinfo.size() - 1) + fromHex("54 5B 69 01 5D 5D");

    const struct { const char* what; QByteArray bytes; bool ok; bool complete; } cases[] = {
        {"as written", full, true, true},
        {"no-ops everywhere", N + N + fromHex("5B") + N + command + N + peer + N + pinfo + N + fromHex("46") + N + N
            + fromHex("5D") + N + emptyList, true, true},
        {"extra scalars and arrays after isLocal",
            fromHex("5B") + command + peer + pinfo + fromHex("46 6C 00 00 00 01 5B 5B 54 5D 5D 53 55 01 78 5D") + emptyList,
            true, true},
        {"extra items in persistentInfo", fromHex("5B") + command + peer + pinfoWithExtras + fromHex("46 5D") + emptyList,
            true, true},
        {"counted envelope", fromHex("5B 23 55 04") + command + peer + pinfo + fromHex("46") + emptyList, true, true},
        {"counted envelope with extras", fromHex("5B 23 55 06") + command + peer + pinfo + fromHex("46 54 5A") + emptyList,
            true, true},
        {"uuid count as I", fromHex("5B") + command + fromHex("5B 24 55 23 49 00 10") + peer.mid(6) + pinfo
            + fromHex("46 5D") + emptyList, true, true},
        {"uuid count as i", fromHex("5B") + command + fromHex("5B 24 55 23 69 10") + peer.mid(6) + pinfo
            + fromHex("46 5D") + emptyList, true, true},
        {"appended bytes", full + fromHex("FF FF 5D"), true, true},
        {"envelope ends after command", fromHex("5B 6C 00 00 01 2E 5D") + emptyList, true, false},
        {"counted envelope then 5D", fromHex("5B 23 55 04") + command + peer + pinfo + fromHex("46 5D") + emptyList,
            false, false},
        {"command as i", fromHex("5B 69 01 5D") + emptyList, false, false},
        {"command as U", fromHex("5B 55 01 5D") + emptyList, false, false},
        {"command as I", fromHex("5B 49 01 2E 5D") + emptyList, false, false},
        {"command as L", fromHex("5B 4C 00 00 00 00 00 00 01 2E 5D") + emptyList, false, false},
        {"timestamp as l", fromHex("5B") + command + peer + fromHex("5B") + fromHex(test::kDbIdHex)
            + fromHex(test::kSequenceHex) + fromHex("6C 00 00 00 01 5D 46 5D") + emptyList, false, false},
        {"isLocal as Z", fromHex("5B") + command + peer + pinfo + fromHex("5A 5D") + emptyList, false, false},
        {"uuid untyped", fromHex("5B") + command + untypedUuid + pinfo + fromHex("46 5D") + emptyList, false, false},
        {"uuid typed i", fromHex("5B") + command + fromHex("5B 24 69 23 55 10") + peer.mid(6) + pinfo
            + fromHex("46 5D") + emptyList, false, false},
        {"uuid count 15", fromHex("5B") + command + fromHex("5B 24 55 23 55 0F") + peer.mid(6, 15) + pinfo
            + fromHex("46 5D") + emptyList, false, false},
        {"uuid count 17", fromHex("5B") + command + fromHex("5B 24 55 23 55 11") + peer.mid(6) + fromHex("00") + pinfo
            + fromHex("46 5D") + emptyList, false, false},
        {"uuid as string", fromHex("5B") + command + fromHex("53 55 10") + peer.mid(6) + pinfo + fromHex("46 5D")
            + emptyList, false, false},
        {"no params", test::exampleEnvelopeBytes(), false, false},
        {"empty", QByteArray(), false, false},
    };
    for (const auto& c: cases)
    {
        bool ok = !c.ok;
        const WmTransaction<IdList> tran = decodeList(c.bytes, &ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!c.ok)
        {
            // Nothing of a partly read input gets out: the caller receives the default it passed
            // in.
            EXPECT_EQ(tran, WmTransaction<IdList>()) << c.what;
            continue;
        }
        if (c.complete)
        {
            EXPECT_EQ(tran, exampleListTransaction()) << c.what;
            continue;
        }
        // Fields the bytes leave out keep the values of a new envelope.
        EXPECT_EQ(tran.command, ApiCommand::saveCameras) << c.what;
        EXPECT_EQ(tran.peerID, WmCommonModule::instance()->moduleGUID()) << c.what;
        EXPECT_TRUE(tran.persistentInfo.isNull()) << c.what;
        EXPECT_EQ(tran.persistentInfo.sequence, 0) << c.what;
        EXPECT_FALSE(tran.isLocal) << c.what;
    }
}

TEST(TransactionUbjson, NoOpBytesInsidePayloadsAreData)
{
    // The payloads of the command, the peer id and the timestamp consist of nothing but the no-op
    // byte. A reader that skipped it inside a payload would lose its place at once.
    WmAbstractTransaction tran = test::exampleEnvelope(ApiCommand::Value(0x4E4E4E4E));
    tran.peerID = WmUuid::fromRfc4122(QByteArray(16, 'N'));
    tran.persistentInfo.timestamp = 0x4E4E4E4E4E4E4E4E;
    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized(WmUbjson::serialized(tran), WmAbstractTransaction(), &ok), tran);
    EXPECT_TRUE(ok);
}

TEST(TransactionUbjson, EnvelopeReaderStopsWhereParamsBegin)
{
    const WmTransaction<IdList> tran = exampleListTransaction(3);
    const QByteArray bytes = WmUbjson::serialized(tran);
    // The reader holds a pointer to the bytes, so they have to stay alive while it is in use.
    WmUbjsonReader<QByteArray> reader(&bytes);
    WmAbstractTransaction envelope;
    ASSERT_TRUE(WmSerialization::deserialize(&reader, &envelope));
    // The position must be just behind the envelope's closing bracket, since the params are read
    // from there without a search.
    EXPECT_EQ(reader.pos(), 68);
    EXPECT_EQ(envelope, static_cast<const WmAbstractTransaction&>(tran));

    // The params follow with the same reader, by the type the command selects.
    WmTransaction<IdList> typed(envelope);
    // Works only after the envelope has been read with this reader, and with the params type that
    // belongs to its command.
    ASSERT_TRUE(WmUbjson::read(&reader, &typed.params));
    EXPECT_EQ(typed, tran);

    QByteArray written;
    WmUbjsonWriter<QByteArray> writer(&written);
    WmSerialization::serialize(tran, &writer);
    // Writing through a caller's writer gives the same bytes as the one-call form.
    EXPECT_EQ(written, bytes);
}

TEST(TransactionUbjson, TruncatedAtEveryByteGivesTheDefault)
{
    const WmTransaction<IdList> tran = exampleListTransaction(2);
    const QByteArray bytes = WmUbjson::serialized(tran);
    // Differs from a new transaction and from the encoded one in both command and params, so
    // neither a default nor a half-read result can pass for it.
    WmTransaction<IdList> fallback(ApiCommand::removeStorages);
    fallback.params.push_back(ApiIdData(test::kDbId));
    // Goes through every proper prefix of the 120 bytes, from none to all but the last. The whole
    // input is read after the loop, to show that the length alone made the others fail.
    for (int n = 0; n < bytes.size(); ++n)
    {
        bool ok = true;
        EXPECT_EQ(WmUbjson::deserialized(bytes.left(n), fallback, &ok), fallback) << n;
        EXPECT_FALSE(ok) << n;
    }
    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized(bytes, fallback, &ok), tran);
    EXPECT_TRUE(ok);
}

TEST(TransactionUbjson, TransactionLogRowRoundTrip)
{
    ApiTransactionData row;
    row.tranGuid = test::kDbId;
    row.tran = test::exampleEnvelope();
    row.tran.isLocal = true;
    const QByteArray bytes = WmUbjson::serialized(row);
    // The row's opening bracket and the 22 bytes of tranGuid, which comes before the transaction.
    EXPECT_EQ(toHex(bytes.left(23)), toHex(fromHex("5B") + fromHex(test::kDbIdHex)));
    // The last of the 92 bytes: the row's own bracket, behind that of the envelope.
    EXPECT_EQ(bytes.at(91), ']');
    bool ok = false;
    EXPECT_EQ(WmUbjson::deserialized(bytes, ApiTransactionData(), &ok), row);
    EXPECT_TRUE(ok);
}
