/*
 * Exercises the JSON text of transactions, both the plain line, which the serializer caches by
 * persistentInfo, and the frame with a transport header. The helper stamped gives new random
 * params on each call under a chosen sequence, and lineOf prints the expected line without the
 * serializer. Comparing a result with an earlier text or with lineOf therefore tells a cached text
 * from one printed anew. The fixture builds a serializer for each test, so no cache entries carry
 * over.
 */
#include "transaction/json_transaction_serializer.h"
#include "transaction_fixtures.h"

#include <gtest/gtest.h>

using namespace ec2;

namespace {

WmTransaction<ApiIdData> stamped(qint32 sequence, ApiCommand::Value command = ApiCommand::removeUser)
{
    WmTransaction<ApiIdData> tran(test::exampleEnvelope(command));
    tran.persistentInfo.sequence = sequence;
    // A random id makes two transactions with the same stamp print differently, which is what
    // exposes a cache hit.
    tran.params.id = WmUuid::createUuid();
    return tran;
}

// Builds the line through QJson and QJsonDocument directly, so the result cannot come from the
// cache.
QByteArray lineOf(const WmTransaction<ApiIdData>& tran)
{
    QJsonObject line;
    QJsonValue value;
    QJson::serialize(tran, &value);
    line.insert("tran", value);
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}

class JsonSerializerTest: public ::testing::Test
{
protected:
    WmJsonTransactionSerializer serializer;
};

} // namespace

TEST_F(JsonSerializerTest, LineForm)
{
    // The fixture's serializer is the registered instance; one constructed while it exists does
    // not replace it.
    EXPECT_EQ(WmJsonTransactionSerializer::instance(), &serializer);
    WmTransaction<ApiIdData> tran(test::exampleEnvelope(ApiCommand::removeUser));
    tran.params.id = test::kPeerId;
    const QByteArray text = serializer.serializedTransaction(tran);
    // Compares exact bytes. QJsonObject keeps its keys sorted, hence command before isLocal and
    // params; command and timestamp are strings, while sequence is a number.
    EXPECT_EQ(text,
        QByteArray("{\"tran\":{\"command\":\"502\",\"isLocal\":false,"
                   "\"params\":{\"id\":\"{00112233-4455-6677-8899-aabbccddeeff}\"},"
                   "\"peerID\":\"{00112233-4455-6677-8899-aabbccddeeff}\",\"persistentInfo\":{\"dbID\":"
                   "\"{0f0e0d0c-0b0a-0908-0706-050403020100}\",\"sequence\":7,\"timestamp\":\"1420070400000\"}}}"));
    // The line ends with the brace: no newline is added.
    EXPECT_TRUE(text.endsWith('}'));
}

TEST_F(JsonSerializerTest, UnstampedIsPrintedEveryTime)
{
    // No stamp, or the stamp of a transaction that is not logged (sequence 0), which other
    // such transactions of the same millisecond share.
    WmTransaction<ApiIdData> unstamped = stamped(1);
    unstamped.persistentInfo = {};
    // Each transaction is taken by value because the loop body changes its params.
    for (WmTransaction<ApiIdData> tran: {unstamped, stamped(0)})
    {
        const QByteArray first = serializer.serializedTransaction(tran);
        EXPECT_EQ(serializer.serializedTransaction(tran), first);
        // Same stamp, other params: a cached text would still carry the old id.
        tran.params.id = test::kDbId;
        EXPECT_EQ(serializer.serializedTransaction(tran), lineOf(tran));
        EXPECT_EQ(serializer.cachedCount(), 0);
    }
}

TEST_F(JsonSerializerTest, KeyedByPersistentInfoAlone)
{
    const WmTransaction<ApiIdData> first = stamped(1);
    const QByteArray text = serializer.serializedTransaction(first);
    // Another command and other params under the same stamp get the first text.
    EXPECT_EQ(serializer.serializedTransaction(stamped(1, ApiCommand::removeLayout)), text);

    // Both start with the stamp of first and then change one part, so timestamp, sequence and dbID
    // are each shown to belong to the key.
    WmTransaction<ApiIdData> otherTimestamp = stamped(1), otherDb = stamped(1);
    otherTimestamp.persistentInfo.timestamp += 1;
    otherDb.persistentInfo.dbID = test::kPeerId;
    for (const auto& tran: {otherTimestamp, stamped(2), otherDb})
        EXPECT_EQ(serializer.serializedTransaction(tran), lineOf(tran));
    // One entry for first and three for the changed stamps; the removeLayout transaction was a hit
    // and added none.
    EXPECT_EQ(serializer.cachedCount(), 4);
}

TEST_F(JsonSerializerTest, HundredEntriesLeastRecentlyUsedFirst)
{
    // 101 stamps in turn: the first one's text is gone and is printed anew.
    for (qint32 sequence = 1; sequence <= 101; ++sequence)
        serializer.serializedTransaction(stamped(sequence));
    // The 101st insertion pushed one entry out instead of growing the cache.
    EXPECT_EQ(serializer.cachedCount(), 100);
    // Carries a new random id under stamp 1, so it equals lineOf only if the old text is gone.
    const WmTransaction<ApiIdData> again = stamped(1);
    EXPECT_EQ(serializer.serializedTransaction(again), lineOf(again));

    // A hit on the oldest before the next insertion saves it; the second oldest leaves.
    WmJsonTransactionSerializer fresh; // unregistered second instance: the cache is its own
    QByteArray firstText;
    for (qint32 sequence = 1; sequence <= 100; ++sequence)
    {
        const QByteArray text = fresh.serializedTransaction(stamped(sequence));
        if (sequence == 1)
            firstText = text;
    }
    // The cache is full here and entry 1 is the oldest. This hit makes it the most recently used.
    EXPECT_EQ(fresh.serializedTransaction(stamped(1)), firstText);
    // Needs a place, so the entry now least recently used, number 2, is dropped.
    fresh.serializedTransaction(stamped(101));
    EXPECT_EQ(fresh.serializedTransaction(stamped(1)), firstText);
    const WmTransaction<ApiIdData> second = stamped(2);
    EXPECT_EQ(fresh.serializedTransaction(second), lineOf(second));
}

TEST_F(JsonSerializerTest, FramedForm)
{
    const WmTransaction<ApiIdData> tran = stamped(3);
    WmTransactionTransportHeader one({test::kPeerId});
    one.sequence = 1;
    // The headers differ in distance alone, so unequal frames show that the header is printed for
    // each call.
    WmTransactionTransportHeader two = one;
    two.distance = 1;
    const QByteArray a = WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, one);
    const QByteArray b = WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, two);
    EXPECT_TRUE(a.startsWith("{\"header\":{")) << a.toStdString();
    EXPECT_NE(a, b);
    // The static form neither reads nor fills the cache, although the transaction has a stamp that
    // could be cached.
    EXPECT_EQ(serializer.cachedCount(), 0);

    const QJsonObject frame = QJsonDocument::fromJson(a).object();
    EXPECT_EQ(frame.keys(), (QStringList{"header", "tran"}));
    WmTransactionTransportHeader header;
    EXPECT_TRUE(QJson::deserialize(frame.value("header"), &header));
    EXPECT_EQ(header, one);
    // The envelope is read from the same object as the full transaction, with the params member
    // left aside; the cast limits the comparison to that base part.
    WmAbstractTransaction envelope;
    EXPECT_TRUE(QJson::deserialize(frame.value("tran"), &envelope));
    EXPECT_EQ(envelope, static_cast<const WmAbstractTransaction&>(tran));
}

TEST_F(JsonSerializerTest, FramedFormFromTheCacheHasTheBytesOfTheFramePrintedAnew)
{
    WmTransactionTransportHeader header({test::kPeerId, WmUuid::createUuid()});
    header.sequence = 7;
    header.distance = 2;
    // Built without a persistentInfo, so it has no stamp to be cached under.
    const WmTransaction<ApiIdData> unstamped(ApiCommand::removeUser, ApiIdData(WmUuid::createUuid()));
    const WmTransaction<ApiIdData> stampedOnce = stamped(4);
    // Printed, then from the cache; an unstamped one is printed every time.
    for (const WmTransaction<ApiIdData>& tran: {stampedOnce, stampedOnce, unstamped})
    {
        // The frame assembled from cached text must match the directly printed one byte for byte,
        // on the first call and on the hit.
        EXPECT_EQ(serializer.framedTransaction(tran, header).toStdString(),
            WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, header).toStdString());
    }
    // The stamped transaction was framed twice but stored once, and the unstamped one was not
    // stored.
    EXPECT_EQ(serializer.cachedCount(), 1);
}
