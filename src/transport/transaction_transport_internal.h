// Helpers the source files of WmTransactionTransport share: its log channel, the base64
// header name, the flag reader and the process-wide settings. Private to those files, not
// a public header.
#pragma once

#include "transaction_transport.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace ec2 {
namespace detail {

struct Tunables
{
    std::atomic<qint64> maxTransactionBytes{WmTransactionTransport::kDefaultMaxTransactionBytes};
    std::atomic<qint64> maxInitialDataBytes{WmTransactionTransport::kDefaultMaxInitialDataBytes};
    std::atomic<qint64> maxQueuedBytes{WmTransactionTransport::kDefaultMaxQueuedBytes};
    std::atomic<int> keepAliveIntervalMs{WmTransactionTransport::kKeepAliveIntervalMs};
    std::atomic<int> keepAliveTimeoutMs{WmTransactionTransport::kKeepAliveTimeoutMs};
    std::mutex credentialsMutex;
    std::function<WmTransportCredentials(const ApiPeerData&)> credentials;
};

inline Tunables& tunables()
{
    static Tunables instance;
    return instance;
}

inline void logTransport(int level, const QString& text)
{
    WM_LOG(WmLog::TransactionChannel, level, text);
}

inline bool isTrue(const QByteArray& value)
{
    return value == "true";
}

} // namespace detail
} // namespace ec2
