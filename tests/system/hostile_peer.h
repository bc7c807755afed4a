// HostilePeer: a transaction peer of this test process that uses a real server's
// transaction connection as an attacker who can log in would. It logs in as the user it is
// given (as a server logs in, with the user name and password as "id" and "key", when it
// declares the server peer type), sends the handshake query items it chooses, and sends any
// transaction with any stamp and transport header. It records what the server sends it.
//
// Ownership: it owns its transport host (the transport tests' one) and its entry in the
// process-wide table of transport credentials. Threading: one test thread drives it; the
// host's thread receives.
#pragma once

#include "transport/transport_test_host.h"

#include "common/api/api_peer_data.h"
#include "common/encoding/wm_ubjson.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <memory>
#include <vector>

namespace test {

class HostilePeer
{
public:
    // `self` is the peer the connection declares (its id, instance and type; a server type
    // sends no "isClient"); it logs in as `user` with `password`.
    HostilePeer(const ec2::ApiPeerData& self, const QString& user, const QString& password);
    ~HostilePeer();

    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    const ec2::ApiPeerData& self() const { return m_self; }

    // The handshake items of an honest peer: its id, instance and identity time.
    QUrlQuery identityItems(qint64 systemIdentityTime = 0) const
    {
        return TestTransportHost::identityItems(m_self, systemIdentityTime);
    }

    // Opens a connection to the server's "ec2/events" with exactly these query items and
    // waits until it streams (true) or is gone (false: refused or dropped).
    bool connect(const QUrl& serverUrl, const QUrlQuery& items, int timeoutMs = 15000);
    bool connect(const QUrl& serverUrl) { return connect(serverUrl, identityItems()); }
    // Whether the connection streams now.
    bool isConnected() const;
    // The server as its handshake answer named it ("X-guid", "X-runtime-guid").
    ec2::ApiPeerData server() const { return m_server; }

    // Sends the transaction with this transport header as it is; a header without a
    // sequence gets this process's (see WmTransactionTransportHeader::fillSequence).
    template<class T>
    bool send(const ec2::WmTransaction<T>& tran, const ec2::WmTransactionTransportHeader& header = {})
    {
        return m_host->sendTo(m_server.id, tran, header);
    }

    // What the server sent, decoded, of one command.
    template<class T>
    std::vector<ec2::WmTransaction<T>> received(ec2::ApiCommand::Value command) const
    {
        std::vector<ec2::WmTransaction<T>> result;
        for (const ReceivedTransaction& item: m_host->received())
        {
            bool ok = false;
            const auto tran = WmUbjson::deserialized(item.data, ec2::WmTransaction<T>(), &ok);
            if (ok && tran.command == command)
                result.push_back(tran);
        }
        return result;
    }
    int receivedCount(ec2::ApiCommand::Value command) const;

    TestTransportHost& host() { return *m_host; }

private:
    const ec2::ApiPeerData m_self;
    std::unique_ptr<TestTransportHost> m_host;
    ec2::ApiPeerData m_server;
};

} // namespace test
