// The UBJSON bytes of a transaction this server encodes (its updates, start-up changes,
// rebuilt log rows): through the process's serializer when the bus made one, so that the
// bytes are cached under the transaction's stamp; encoded directly otherwise. Any thread.
#pragma once

#include "transaction/transaction.h"
#include "transaction/ubjson_transaction_serializer.h"

#include <QtCore/QByteArray>

namespace ec2 {

// The bytes of a transaction this call stamped just now: no cache entry can have its stamp
// yet, so it is encoded without a look at the cache (under the update mutex, where the
// cache's lock and upkeep cost every change); makeSendTransactionFunction(tran, bytes)
// stores them there once the change is committed, on its way to the peers. Also what the
// cached forms below encode when the process has no serializer.
template<class T>
QByteArray freshTransactionBytes(const WmTransaction<T>& tran)
{
    return WmUbjson::serialized(tran);
}

inline QByteArray freshTransactionBytes(const WmAbstractTransaction& envelope, const QByteArray& encodedParams)
{
    return WmUbjson::serializedWithParams(envelope, encodedParams);
}

template<class T>
QByteArray serializedTransaction(const WmTransaction<T>& tran)
{
    if (WmUbjsonTransactionSerializer* serializer = WmUbjsonTransactionSerializer::instance())
        return serializer->serializedTransaction(tran);
    return freshTransactionBytes(tran);
}

// The same bytes for a transaction whose params are encoded already (WmUbjson::serialized).
inline QByteArray serializedTransaction(const WmAbstractTransaction& envelope, const QByteArray& encodedParams)
{
    if (WmUbjsonTransactionSerializer* serializer = WmUbjsonTransactionSerializer::instance())
        return serializer->serializedTransaction(envelope, encodedParams);
    return freshTransactionBytes(envelope, encodedParams);
}

} // namespace ec2
