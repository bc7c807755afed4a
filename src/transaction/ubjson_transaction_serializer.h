// WmUbjsonTransactionSerializer: the process-wide encoder of transactions to UBJSON with
// a cache of the bytes of logged transactions (non-null dbID and a sequence), keyed by
// persistent info and command and bounded to 524288 bytes (least recently used entries
// leave first). A stamped transaction is encoded once while its entry lives (threads that
// miss it at the same moment may each encode it; the first entry stored is handed out to
// all); received bytes put into the cache are handed out unchanged. Also builds and splits
// the frame of a peer connection (transport header followed by transaction bytes).
//
// Ownership: the message bus creates and destroys the one instance (Singleton). The
// cache owns its byte arrays; callers get implicitly shared copies that outlive eviction.
// Threading: any thread. m_mutex guards the cache alone (no encoding runs under it); it is
// a leaf lock. The frame functions take no lock.
#pragma once

#include "transaction/transaction.h"
#include "transaction/transaction_transport_header.h"

#include "common/concurrency/singleton.h"

#include <QtCore/QByteArray>
#include <QtCore/QCache>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

namespace ec2 {

class WmUbjsonTransactionSerializer: public Singleton<WmUbjsonTransactionSerializer>
{
public:
    static constexpr int kMaxCacheCost = 524288;

    struct CacheKey
    {
        CacheKey() = default;
        CacheKey(const WmAbstractTransaction::PersistentInfo& persistentInfo, ApiCommand::Value command):
            persistentInfo(persistentInfo), command(command)
        {
        }

        bool operator==(const CacheKey& other) const
        {
            return command == other.command && persistentInfo == other.persistentInfo;
        }

        WmAbstractTransaction::PersistentInfo persistentInfo;
        ApiCommand::Value command = ApiCommand::NotDefined;
    };

    WmUbjsonTransactionSerializer();
    ~WmUbjsonTransactionSerializer();

    // The UBJSON bytes of the transaction; served from or stored in the cache when its
    // stamp names it alone (PersistentInfo::namesOneTransaction).
    template<class T>
    QByteArray serializedTransaction(const WmTransaction<T>& tran)
    {
        return cachedOrEncoded(tran, [&tran]() { return WmUbjson::serialized(tran); });
    }
    // The same bytes for a transaction whose params are encoded already
    // (WmUbjson::serialized(params)): only its envelope is encoded here.
    QByteArray serializedTransaction(const WmAbstractTransaction& envelope, const QByteArray& encodedParams);

    // Stores received bytes under the transaction's identity; nothing for a stamp that may
    // name several transactions.
    void addToCache(const WmAbstractTransaction::PersistentInfo& persistentInfo, ApiCommand::Value command,
        const QByteArray& data);

    // The frame: the header array, then the transaction bytes unchanged.
    static QByteArray serializedTransactionWithHeader(const QByteArray& serializedTran,
        const WmTransactionTransportHeader& header);

    // Splits a frame read in place: the header into `header`, the bytes after it appended to
    // `serializedTran`. False (serializedTran untouched) when no header array decodes.
    static bool deserializeTran(const char* data, int size, WmTransactionTransportHeader& header,
        QByteArray& serializedTran);

    // Entries and total cost, for tests and diagnostics.
    int cachedCount() const;
    int cachedCost() const;

private:
    // The cached bytes of the transaction's stamp, else encode()'s (stored when the stamp
    // names the transaction alone).
    template<class Encode>
    QByteArray cachedOrEncoded(const WmAbstractTransaction& tran, Encode encode)
    {
        const bool cacheable = tran.persistentInfo.namesOneTransaction();
        const CacheKey key(tran.persistentInfo, tran.command);
        if (cacheable)
        {
            QMutexLocker lock(&m_mutex);
            if (const QByteArray* cached = m_cache.object(key))
                return *cached;
        }
        // Encoded without the lock: a batch's leader encodes under the update mutex, and
        // must not wait there for the encodings of the threads that send.
        const QByteArray bytes = encode();
        return cacheable ? storedOrCached(key, bytes) : bytes;
    }
    void insert(const CacheKey& key, const QByteArray& bytes);
    // Keeps the bytes unless an entry came meanwhile (received bytes, or another thread's
    // encoding of the same stamp), and answers what the cache now hands out.
    QByteArray storedOrCached(const CacheKey& key, const QByteArray& bytes);

    mutable QMutex m_mutex;
    QCache<CacheKey, QByteArray> m_cache;
};

// Qt's byte-array hash of dbID (16 RFC 4122 bytes), timestamp and sequence (native order),
// seeded with the command.
uint qHash(const WmUbjsonTransactionSerializer::CacheKey& key);

} // namespace ec2
