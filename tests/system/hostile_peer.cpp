#include "hostile_peer.h"

#include "support/test_support.h"

#include <QtCore/QMap>
#include <QtCore/QMutex>

namespace test {

using namespace ec2;

namespace {

// The credentials of every hostile peer of the process, by its id: the transports ask
// the one process-wide source with their local peer.
struct CredentialsTable
{
    QMutex mutex;
    QMap<WmUuid, WmTransportCredentials> byPeer;
};

CredentialsTable& credentialsTable()
{
    static CredentialsTable table;
    return table;
}

void registerCredentials(const ApiPeerData& peer, const QString& user, const QString& password)
{
    WmTransportCredentials credentials;
    // A server-type peer logs in first as a server would, with its "id" and "key"; the
    // user name and password serve the retry after a 401, as they serve a client.
    if (peer.peerType == Wm::PeerType::server)
    {
        bool isId = false;
        credentials.serverId = WmUuid::fromStringSafe(user, &isId);
        credentials.serverAuthKey = password;
    }
    credentials.userName = user;
    credentials.password = password;
    CredentialsTable& table = credentialsTable();
    QMutexLocker lock(&table.mutex);
    if (table.byPeer.isEmpty())
    {
        WmTransactionTransport::setCredentialsSource([](const ApiPeerData& localPeer)
            {
                CredentialsTable& table = credentialsTable();
                QMutexLocker lock(&table.mutex);
                return table.byPeer.value(localPeer.id);
            });
    }
    table.byPeer.insert(peer.id, credentials);
}

void unregisterCredentials(const ApiPeerData& peer)
{
    CredentialsTable& table = credentialsTable();
    QMutexLocker lock(&table.mutex);
    table.byPeer.remove(peer.id);
    if (table.byPeer.isEmpty())
        WmTransactionTransport::setCredentialsSource({});
}

} // namespace

HostilePeer::HostilePeer(const ApiPeerData& self, const QString& user, const QString& password):
    m_self(self)
{
    registerCredentials(m_self, user, password);
    m_host = std::make_unique<TestTransportHost>(m_self);
}

HostilePeer::~HostilePeer()
{
    m_host.reset();
    unregisterCredentials(m_self);
}

bool HostilePeer::connect(const QUrl& serverUrl, const QUrlQuery& items, int timeoutMs)
{
    m_host->connectTo(QUrl(serverUrl.toString() + QStringLiteral("/ec2/events")), items);
    const bool settled = waitFor([&]() { return m_host->establishedCount() > 0 || m_host->transportCount() == 0; },
        timeoutMs);
    if (!settled || m_host->establishedCount() == 0)
        return false;
    // The one connection of this host: its server as the handshake answer named it.
    for (const WmTransportConnectionInfo& info: m_host->connectionsInfo())
    {
        if (WmTransactionTransport* transport = m_host->established(info.remotePeerId))
            m_server = transport->remotePeer();
    }
    if (!waitFor([&]() { return isConnected(); }, timeoutMs))
        return false;
    // One process keeps one connection per remote peer; the hostile peers of this process
    // stand for several processes, each of which may connect to the same server.
    WmTransactionTransport::connectDone(m_server.id);
    return true;
}

bool HostilePeer::isConnected() const
{
    return !m_server.id.isNull() && m_host->established(m_server.id) != nullptr;
}

int HostilePeer::receivedCount(ApiCommand::Value command) const
{
    int count = 0;
    for (const ReceivedTransaction& item: m_host->received())
    {
        bool ok = false;
        const auto envelope = WmUbjson::deserialized(item.data, WmAbstractTransaction(), &ok);
        count += ok && envelope.command == command ? 1 : 0;
    }
    return count;
}

} // namespace test
