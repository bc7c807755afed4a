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

} // namespace ec2
