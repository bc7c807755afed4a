// RuntimeInfoPublisher: the server's runtime information, kept in the process-wide
// WmRuntimeInfoManager. It publishes this server's own entry (peer id, instance id,
// server type, time priority key) when made and spreads every later change of that entry
// to the other peers through the connection. What other peers publish reaches the host
// through the connection's runtimeInfoChanged.
//
// Ownership: the host's; it does not own the runtime-information manager or the
// connection, and must go before either. Threading: made and destroyed in the host's
// thread, whose event loop runs its work; changes made in other threads reach it queued.
#pragma once

#include "common/api/abstract_ec_connection.h"

#include <QtCore/QObject>

#include <functional>

class WmRuntimeInfoManager;
struct WmPeerRuntimeInfo;

namespace streamhub {

class RuntimeInfoPublisher: public QObject
{
    Q_OBJECT

public:
    // Publishes the local entry at once, with the key `serverTimePriority` gives. It is
    // asked within the change of the entry, so a key that changes meanwhile (its owner then
    // publishes it itself) cannot be overwritten by the one it replaced.
    RuntimeInfoPublisher(WmRuntimeInfoManager* manager, const std::function<quint64()>& serverTimePriority);

    // From here on local changes go out through the connection; not owned.
    void setConnection(ec2::AbstractECConnection* connection);

private:
    void at_runtimeInfoChanged(const WmPeerRuntimeInfo& info);

    WmRuntimeInfoManager* const m_manager;
    ec2::AbstractECConnection* m_connection = nullptr;
};

} // namespace streamhub
