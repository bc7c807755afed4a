/*
 * Turns transactions into UBJSON bytes through a shared cache, and joins or splits the frames that
 * carry them. An encoding that misses the cache runs unlocked, then storedOrCached looks again
 * before storing. Received bytes enter through addToCache, which replaces an entry already there.
 * The frame functions touch neither the cache nor its mutex.
 */
#include "ubjson_transaction_serializer.h"

#include <QtCore/QHash>

#include <cstring>

namespace ec2 {

WmUbjsonTransactionSerializer::WmUbjsonTransactionSerializer():
    m_cache(kMaxCacheCost)
{
}

WmUbjsonTransactionSerializer::~WmUbjsonTransactionSerializer() = default;

// The caller holds m_mutex. An entry costs its length in bytes, so kMaxCacheCost bounds the total
// payload.
void WmUbjsonTransactionSerializer::insert(const CacheKey& key, const QByteArray& bytes)
{
    // QCache drops an older entry under the key first and refuses one above the bound.
    m_cache.insert(key, new QByteArray(bytes), bytes.size());
}

QByteArray WmUbjsonTransactionSerializer::storedOrCached(const CacheKey& key, const QByteArray& bytes)
{
    QMutexLocker lock(&m_mutex);
    // Copied while the lock is held: the pointer dangles once another thread's insert evicts the
    // entry.
    if (const QByteArray* cached = m_cache.object(key))
        return *cached;
    insert(key, bytes);
    return bytes;
}

QByteArray WmUbjsonTransactionSerializer::serializedTransaction(const WmAbstractTransaction& envelope,
    const QByteArray& encodedParams)
{
    return cachedOrEncoded(envelope,
        [&envelope, &encodedParams]() { return WmUbjson::serializedWithParams(envelope, encodedParams); });
}

void WmUbjsonTransactionSerializer::addToCache(const WmAbstractTransaction::PersistentInfo& persistentInfo,
    ApiCommand::Value command, const QByteArray& data)
{
    if (!persistentInfo.namesOneTransaction())
        return;
    QMutexLocker lock(&m_mutex);
    insert(CacheKey(persistentInfo, command), data);
}

QByteArray WmUbjsonTransactionSerializer::serializedTransactionWithHeader(const QByteArray& serializedTran,
    const WmTransactionTransportHeader& header)
{
    // Room for the whole frame at once (an id costs about 20 bytes): growing it piece by
    // piece reallocates it several times per transaction sent.
    QByteArray frame;
    // With 3 processed peers and 1 destination this is 64 + 20 * 6 = 184 bytes plus the
    // transaction; the 2 covers sender and senderRuntimeID.
    frame.reserve(64 + 20 * (header.processedPeers.size() + header.dstPeers.size() + 2) + serializedTran.size());
    WmUbjsonWriter<QByteArray> writer(&frame);
    WmUbjson::write(&writer, header);
    frame.append(serializedTran.constData(), serializedTran.size());
    return frame;
}

bool WmUbjsonTransactionSerializer::deserializeTran(const char* data, int size,
    WmTransactionTransportHeader& header, QByteArray& serializedTran)
{
    WmUbjsonReader<QByteArray> reader(data, size);
    if (!WmUbjson::read(&reader, &header))
        return false;
    // The reader stands just past the header here: a 100-byte frame with a 40-byte header appends
    // 60 bytes.
    serializedTran.append(data + reader.pos(), size - reader.pos());
    return true;
}

int WmUbjsonTransactionSerializer::cachedCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_cache.count();
}

int WmUbjsonTransactionSerializer::cachedCost() const
{
    QMutexLocker lock(&m_mutex);
    return m_cache.totalCost();
}

uint qHash(const WmUbjsonTransactionSerializer::CacheKey& key)
{
    // Fields are copied one by one, 16 + 8 + 4 = 28 bytes, so struct padding, which may differ
    // between equal keys, stays out of the hash.
    char bytes[WmUuid::kSize + sizeof(qint64) + sizeof(qint32)];
    std::memcpy(bytes, key.persistentInfo.dbID.data(), WmUuid::kSize);
    std::memcpy(bytes + WmUuid::kSize, &key.persistentInfo.timestamp, sizeof(qint64));
    std::memcpy(bytes + WmUuid::kSize + sizeof(qint64), &key.persistentInfo.sequence, sizeof(qint32));
    // The same value as qHash(QByteArray(bytes, 28), seed), without the allocation.
    return qHashBits(bytes, sizeof(bytes), uint(key.command));
}

} // namespace ec2
