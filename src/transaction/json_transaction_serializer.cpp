/*
 * Supplies the cache size and the hash functions behind the text cache: the envelope's hash takes
 * the persistent info's hash as its seed, so both parts of the key count.
 */
#include "json_transaction_serializer.h"

#include <QtCore/QHash>

#include <cstring>

namespace ec2 {

WmJsonTransactionSerializer::WmJsonTransactionSerializer():
    m_cache(kMaxCachedTexts)
{
}

WmJsonTransactionSerializer::~WmJsonTransactionSerializer() = default;

int WmJsonTransactionSerializer::cachedCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_cache.count();
}

uint qHash(const WmAbstractTransaction::PersistentInfo& info)
{
    char bytes[WmUuid::kSize + sizeof(qint64)];
    std::memcpy(bytes, info.dbID.data(), WmUuid::kSize);
    std::memcpy(bytes + WmUuid::kSize, &info.timestamp, sizeof(qint64));
    return qHashBits(bytes, sizeof(bytes), uint(info.sequence));
}

uint qHash(const WmAbstractTransaction& envelope)
{
    // Packed by hand, 16 + 4 + 1 = 21 bytes, so no struct padding is hashed. Fields that equality
    // ignores must stay out, or equal keys could hash differently.
    char bytes[WmUuid::kSize + sizeof(int) + 1];
    std::memcpy(bytes, envelope.peerID.data(), WmUuid::kSize);
    const int command = int(envelope.command);
    std::memcpy(bytes + WmUuid::kSize, &command, sizeof(int));
    bytes[WmUuid::kSize + sizeof(int)] = envelope.isLocal ? 1 : 0;
    return qHashBits(bytes, sizeof(bytes), qHash(envelope.persistentInfo));
}

} // namespace ec2
