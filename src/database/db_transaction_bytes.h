// The UBJSON bytes of a transaction that the database itself makes (start-up changes,
// rebuilt log rows): through the process's serializer when the bus made one, so that the
// bytes are cached under the transaction's stamp; encoded directly otherwise. Any thread.
#pragma once

#include "transaction/transaction.h"
#include "transaction/ubjson_transaction_serializer.h"

#include <QtCore/QByteArray>

namespace ec2 {

template<class T>
QByteArray serializedTransaction(const WmTransaction<T>& tran)
{
    if (WmUbjsonTransactionSerializer* serializer = WmUbjsonTransactionSerializer::instance())
        return serializer->serializedTransaction(tran);
    QByteArray bytes;
    WmUbjsonWriter<QByteArray> writer(&bytes);
    WmSerialization::serialize(tran, &writer);
    return bytes;
}

} // namespace ec2
