/*
 * Checks the serializer's cache of encoded transactions and the frames that put a transport header
 * before those bytes. A transaction is looked up by command, database id, sequence and timestamp,
 * not by its params; on a miss it is encoded and stored, and received bytes can be stored under
 * the same key. Many tests rely on this by giving one stamp to transactions with different params:
 * the returned bytes then tell a cache hit from a new encoding. The cache is bounded by total
 * bytes and drops the least recently used entry first.
 */
#include "transaction/ubjson_transaction_serializer.h"
#include "transaction_fixtures.h"

#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace ec2;
using test::fromHex;
using test::toHex;

namespace {

using IdList = std::vector<ApiIdData>;

// Makes a transaction with the given stamp and random ids as params. Two calls with equal
// arguments therefore share a cache key but differ in their encoding, unless ids is 0.
WmTransaction<IdList> stamped(qint32 sequence, int ids = 1, qint64 timestamp = test::kTimestamp,
    ApiCommand::Value command = ApiCommand::removeResources)
{
    WmTransaction<IdList> tran(test::exampleEnvelope(command));
    tran.persistentInfo.sequence = sequence;
    tran.persistentInfo.timestamp = timestamp;
    for (int i = 0; i < ids; ++i)
        tran.params.push_back(ApiIdData(WmUuid::createUuid()));
    return tran;
}

// GoogleTest builds a new fixture for each test, so the cache starts empty and the counts below
// are exact. The serializer also registers itself as the process instance, so a second one must
// not be alive beforehand.
class UbjsonSerializerTest: public ::testing::Test
{
protected:
    WmUbjsonTransactionSerializer serializer;
};

} // namespace

TEST_F(UbjsonSerializerTest, IsTheRegisteredInstance)
{
    EXPECT_EQ(WmUbjsonTransactionSerializer::instance(), &serializer);
    test::LogCapture log;
    {
        // The later object neither takes over the registration nor clears it when it is destroyed
        // at the end of this block; it just leaves one log line.
        WmUbjsonTransactionSerializer second;
        EXPECT_EQ(WmUbjsonTransactionSerializer::instance(), &serializer);
    }
    EXPECT_EQ(WmUbjsonTransactionSerializer::instance(), &serializer);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith("Instance of ")) << log.lines().first().toStdString();
    EXPECT_TRUE(log.lines().first().endsWith(" already exists.")) << log.lines().first().toStdString();
}

TEST_F(UbjsonSerializerTest, UnstampedTransactionsAreEncodedEveryTime)
{
    // No stamp, or the stamp of a transaction that is not logged (sequence 0), which other
    // such transactions of the same millisecond share.
    WmTransaction<IdList> unstamped = stamped(1);
    unstamped.persistentInfo = {};
    // Taken by value, since the body changes the params.
    for (WmTransaction<IdList> tran: {unstamped, stamped(0)})
    {
        EXPECT_EQ(serializer.serializedTransaction(tran), WmUbjson::serialized(tran));
        // With the same stamp but one more id, a cached result would now be the old, shorter
        // bytes.
        tran.params.push_back(ApiIdData(test::kPeerId));
        EXPECT_EQ(serializer.serializedTransaction(tran), WmUbjson::serialized(tran));
        // Bytes received from elsewhere are turned away too when the sequence is 0, otherwise the
        // next transaction with that stamp would be sent with a stranger's content.
        serializer.addToCache(tran.persistentInfo, tran.command, QByteArray("received bytes"));
        EXPECT_EQ(serializer.cachedCount(), 0);
        EXPECT_EQ(serializer.cachedCost(), 0);
    }
}

TEST_F(UbjsonSerializerTest, StampedTransactionsAreEncodedOnce)
{
    const WmTransaction<IdList> tran = stamped(1);
    const QByteArray first = serializer.serializedTransaction(tran);
    EXPECT_EQ(first, WmUbjson::serialized(tran));
    EXPECT_EQ(serializer.cachedCount(), 1);
    // The cost of an entry is its size in bytes, which is what the cache bound is measured in.
    EXPECT_EQ(serializer.cachedCost(), first.size());

    // Same identity, other params: the cached bytes prove there was no second encoding.
    WmTransaction<IdList> sameStamp = stamped(1, 3);
    EXPECT_EQ(serializer.serializedTransaction(sameStamp), first);
    EXPECT_EQ(serializer.cachedCount(), 1);
}

// Threads that miss one stamp at the same moment encode it apart (no encoding holds the
// cache), and all of them hand out the first entry stored: the bytes of one stamp never differ.
TEST_F(UbjsonSerializerTest, ThreadsThatMissOneStampAtOnceAllGetTheBytesStoredFirst)
{
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round)
    {
        // One stamp, other params for each thread: the bytes show whose encoding was kept.
        std::vector<WmTransaction<IdList>> trans;
        // A new sequence per round makes each round begin with a miss. Thread i gets 1 + i ids, so
        // the eight encodings differ in length as well.
        for (int i = 0; i < kThreads; ++i)
            trans.push_back(stamped(100 + round, 1 + i));
        std::vector<QByteArray> results(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
        {
            threads.emplace_back(
                [&, i]()
                {
                    // A simple barrier: each thread reports in and spins until all eight have, so
                    // the calls below start as close together as possible. Without it the first
                    // thread could finish before the last one starts, and no misses would overlap.
                    ready.fetch_add(1);
                    while (ready.load() < kThreads)
                        std::this_thread::yield();
                    // Each thread writes its own element of a vector that is already full size, so
                    // no lock is needed; the results are read after the joins.
                    results[i] = serializer.serializedTransaction(trans[i]);
                });
        }
        for (std::thread& thread: threads)
            thread.join();
        for (int i = 1; i < kThreads; ++i)
            ASSERT_EQ(results[i], results[0]) << "round " << round << ", thread " << i;
        // Equal results are not enough: they must also be the complete encoding of one of the
        // eight transactions.
        bool someonesEncoding = false;
        for (const auto& tran: trans)
            someonesEncoding = someonesEncoding || WmUbjson::serialized(tran) == results[0];
        EXPECT_TRUE(someonesEncoding) << "round " << round;
    }
    // One entry per round: the encodings that lost the race were not stored beside the winner.
    EXPECT_EQ(serializer.cachedCount(), 20);
}

TEST_F(UbjsonSerializerTest, KeyFields)
{
    WmTransaction<IdList> base = stamped(1);
    WmTransaction<IdList> otherCommand = stamped(1);
    otherCommand.command = ApiCommand::removeStorages;
    WmTransaction<IdList> otherTimestamp = stamped(1, 1, test::kTimestamp + 1);
    WmTransaction<IdList> otherSequence = stamped(2);
    WmTransaction<IdList> otherDb = base;
    otherDb.persistentInfo.dbID = test::kPeerId;
    // Each variant departs from base in one key field. If the key left that field out, the lookup
    // would return the bytes cached for base and the comparison would fail.
    for (const auto* tran: {&base, &otherCommand, &otherTimestamp, &otherSequence, &otherDb})
        EXPECT_EQ(serializer.serializedTransaction(*tran), WmUbjson::serialized(*tran));
    EXPECT_EQ(serializer.cachedCount(), 5);
}

// An update's params are encoded before it is stamped; its envelope joins them later.
TEST_F(UbjsonSerializerTest, EnvelopeWithParamsEncodedApartIsTheWholeEncoding)
{
    WmTransaction<IdList> unstamped = stamped(1, 2);
    unstamped.persistentInfo = {};
    WmTransaction<IdList> local = stamped(3);
    local.isLocal = true;
    // Covers empty params, several ids, no stamp and the local flag. The stamped ones use
    // sequences 1, 2 and 3, so they do not hit each other's entries.
    const WmTransaction<IdList> cases[] = {stamped(1, 0), stamped(2, 3), unstamped, local};
    for (const WmTransaction<IdList>& tran: cases)
    {
        const QByteArray whole = WmUbjson::serialized(tran);
        const QByteArray params = WmUbjson::serialized(tran.params);
        // The params bytes must fit into the envelope exactly as a whole encoding would place
        // them, because peers and the cache see no difference between the two forms.
        EXPECT_EQ(toHex(WmUbjson::serializedWithParams(tran, params)), toHex(whole));
        EXPECT_EQ(toHex(serializer.serializedTransaction(tran, params)), toHex(whole));
        // One cache for both forms: what one encoded, the other hands out.
        EXPECT_EQ(serializer.serializedTransaction(tran), whole);
    }
    EXPECT_EQ(serializer.cachedCount(), 3) << "all but the unstamped one";

    // The key is already cached, so the params passed in are ignored, even though they are no
    // valid encoding. Callers must pass params that belong to the stamp, as a hit does not check
    // them.
    EXPECT_EQ(serializer.serializedTransaction(cases[1], QByteArray("not encoded again")),
        WmUbjson::serialized(cases[1]));
}

TEST_F(UbjsonSerializerTest, AddedBytesAreServedUnchanged)
{
    const WmTransaction<IdList> tran = stamped(4);
    // Received bytes with a trailing item a newer peer added inside the envelope.
    QByteArray received = WmUbjson::serialized(tran);
    // The byte 54 is UBJSON's true. The serializer would not write it here itself, so getting it
    // back shows that the received bytes are passed on without being decoded and encoded again.
    received.insert(67, fromHex("54"));
    serializer.addToCache(tran.persistentInfo, tran.command, received);
    EXPECT_EQ(toHex(serializer.serializedTransaction(tran)), toHex(received));

    // Replacement under the same key.
    serializer.addToCache(tran.persistentInfo, tran.command, QByteArray("B"));
    EXPECT_EQ(serializer.serializedTransaction(tran), QByteArray("B"));
    EXPECT_EQ(serializer.cachedCount(), 1);
}

TEST_F(UbjsonSerializerTest, OversizedEncodingsAreNotKept)
{
    // 30,000 ids: 660,000 bytes of params.
    const WmTransaction<IdList> big = stamped(1, 30000);
    // The caller still gets the full encoding; being too big affects storage only.
    const QByteArray bytes = serializer.serializedTransaction(big);
    EXPECT_EQ(bytes, WmUbjson::serialized(big));
    EXPECT_GT(bytes.size(), WmUbjsonTransactionSerializer::kMaxCacheCost);
    EXPECT_EQ(serializer.cachedCount(), 0);

    // An oversized addToCache also drops the older entry under the same key.
    const WmTransaction<IdList> small = stamped(2);
    serializer.addToCache(small.persistentInfo, small.command, QByteArray("old"));
    // Keeping "old" here would be wrong, since later calls would hand out bytes that had been
    // replaced.
    serializer.addToCache(small.persistentInfo, small.command, QByteArray(WmUbjsonTransactionSerializer::kMaxCacheCost + 1, 'x'));
    EXPECT_EQ(serializer.cachedCount(), 0);
    EXPECT_EQ(serializer.serializedTransaction(small), WmUbjson::serialized(small));

    // Exactly the bound is kept.
    const WmTransaction<IdList> edge = stamped(3);
    // The call above has just cached the small transaction again. An entry of the full bound
    // leaves no room for it, so it is evicted and the cost comes out at exactly the bound.
    serializer.addToCache(edge.persistentInfo, edge.command, QByteArray(WmUbjsonTransactionSerializer::kMaxCacheCost, 'e'));
    EXPECT_EQ(serializer.cachedCost(), WmUbjsonTransactionSerializer::kMaxCacheCost);
}

TEST_F(UbjsonSerializerTest, LeastRecentlyUsedLeavesFirst)
{
    // Two such entries fit the bound (400,000 bytes) and three do not (600,000), so adding the
    // third forces one out.
    const int third = 200000;
    const WmTransaction<IdList> a = stamped(1), b = stamped(2), c = stamped(3);
    serializer.addToCache(a.persistentInfo, a.command, QByteArray(third, 'a'));
    serializer.addToCache(b.persistentInfo, b.command, QByteArray(third, 'b'));
    EXPECT_EQ(serializer.serializedTransaction(a), QByteArray(third, 'a')); // a hit makes A the most recent
    serializer.addToCache(c.persistentInfo, c.command, QByteArray(third, 'c'));
    EXPECT_EQ(serializer.cachedCount(), 2);
    EXPECT_LE(serializer.cachedCost(), WmUbjsonTransactionSerializer::kMaxCacheCost);
    EXPECT_EQ(serializer.serializedTransaction(a), QByteArray(third, 'a'));
    EXPECT_EQ(serializer.serializedTransaction(c), QByteArray(third, 'c'));
    // This lookup comes last because a miss stores a new entry and so changes what the cache
    // holds.
    EXPECT_EQ(serializer.serializedTransaction(b), WmUbjson::serialized(b)); // B was evicted: encoded anew
}

TEST_F(UbjsonSerializerTest, Frames)
{
    WmTransactionTransportHeader header({test::kPeerId}, {});
    header.sequence = 12;
    header.sender = test::kDbId;
    header.distance = 1;
    const QByteArray tranBytes = serializer.serializedTransaction(stamped(1));
    const QByteArray headerBytes = WmUbjson::serialized(header);

    // A frame has no separator or length between its parts: the reader finds the transaction by
    // decoding the header up to its end.
    const QByteArray frame = WmUbjsonTransactionSerializer::serializedTransactionWithHeader(tranBytes, header);
    EXPECT_EQ(frame, headerBytes + tranBytes);
    EXPECT_EQ(WmUbjsonTransactionSerializer::serializedTransactionWithHeader(QByteArray(), header), headerBytes);

    // The extra items, an array holding true and a null, go inside the header before its closing
    // bracket. The counted header announces two items and so has no closing bracket; the
    // transaction starts right after the second set. The cut one stops at 30 bytes, just before
    // the count of the second set. Where decoding fails, the output stays empty.
    const struct { const char* what; QByteArray bytes; bool ok; QByteArray tran; } cases[] = {
        {"header and transaction", frame, true, tranBytes},
        {"header only", headerBytes, true, QByteArray()},
        {"header with extra items", headerBytes.left(headerBytes.size() - 1) + fromHex("5B 54 5D 5A 5D") + tranBytes,
            true, tranBytes},
        {"counted header", fromHex("5B 23 55 02 5B 23 55 00 5B 23 55 00") + tranBytes, true, tranBytes},
        {"no header", tranBytes, false, QByteArray()},
        {"garbage", QByteArray("hello"), false, QByteArray()},
        {"empty", QByteArray(), false, QByteArray()},
        {"cut header", headerBytes.left(30), false, QByteArray()},
    };
    for (const auto& c: cases)
    {
        WmTransactionTransportHeader decoded;
        QByteArray out;
        EXPECT_EQ(WmUbjsonTransactionSerializer::deserializeTran(c.bytes.constData(), c.bytes.size(), decoded, out), c.ok)
            << c.what;
        EXPECT_EQ(toHex(out), toHex(c.tran)) << c.what;
        // Limits the comparison to frames that carry the header's exact bytes. The one with extra
        // items has another byte in place of the closing bracket, and the counted one has just two
        // empty sets.
        if (c.ok && c.bytes.startsWith(headerBytes))
        {
            EXPECT_EQ(decoded, header) << c.what;
        }
    }
    // The single entry is the transaction encoded at the start: building and reading frames does
    // not touch the cache.
    EXPECT_EQ(serializer.cachedCount(), 1);
}

TEST_F(UbjsonSerializerTest, HashOfTheKey)
{
    const WmUbjsonTransactionSerializer::CacheKey key(stamped(9).persistentInfo, ApiCommand::saveUser);
    // Rebuilds the hashed bytes field by field: 16 of id, 8 of timestamp and 4 of sequence make
    // 28, with the numbers in the machine's own byte order. Padding inside the struct stays out,
    // as its content is not defined and could give equal keys different hashes. The command enters
    // as the seed.
    QByteArray bytes = key.persistentInfo.dbID.toRfc4122();
    bytes.append(reinterpret_cast<const char*>(&key.persistentInfo.timestamp), 8);
    bytes.append(reinterpret_cast<const char*>(&key.persistentInfo.sequence), 4);
    ASSERT_EQ(bytes.size(), 28);
    EXPECT_EQ(qHash(key), qHash(bytes, uint(ApiCommand::saveUser)));
    EXPECT_NE(qHash(key), qHash(WmUbjsonTransactionSerializer::CacheKey(key.persistentInfo, ApiCommand::removeUser)));
}
