// Helpers that the source files of WmTransactionMessageBus share: the debug lines of the
// transaction channel and the typed view of a transaction that the bus sends. Private to
// those files, not a public header.
#pragma once

#include "transaction_message_bus_base.h"

#include "common/log/wm_log.h"

#include <QtCore/QString>

namespace ec2 {
namespace detail {

inline bool debugEnabled()
{
    return WmLog::enabled(WmLog::TransactionChannel, WmLog::Debug);
}

inline void logDebug(const QString& text)
{
    WmLog::write(WmLog::TransactionChannel, WmLog::Debug, text);
}

template<class T>
detail::TypedBusTransaction<T> view(const WmTransaction<T>& tran)
{
    return detail::TypedBusTransaction<T>(tran);
}

} // namespace detail
} // namespace ec2
