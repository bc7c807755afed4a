// The system that the attacks on the transaction connections are made on: two real
// servers, B started with A as its peer, and "op", a user who is no administrator, saved
// by the administrator on A and known on B. The attacker is op: on the REST API and on
// hostile transaction peers of this process (see HostilePeer). What must hold after every
// attack is checked here: the administrator logs in on both servers and A's changes
// reach B. One test thread drives it.
#pragma once

#include "cluster_server.h"
#include "hostile_peer.h"
#include "system_fixture.h"

#include "time/time_priority_key.h"

#include "transaction/ubjson_transaction_serializer.h"
#include "transport/transaction_transport.h"

#include "common/encoding/wm_json.h"
#include "common/http/multipart_content_parser.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace test {

inline const QString kOpName = QStringLiteral("op");
inline const QString kOpPassword = QStringLiteral("op-secret-3R");
inline constexpr qint64 kMaxInt64 = std::numeric_limits<qint64>::max();
inline constexpr qint32 kMaxInt32 = std::numeric_limits<qint32>::max();
inline constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// The user renamed, with credentials for the name and password (the digest of the
// server's realm and a salted hash).
ec2::ApiUserData userWithLogin(ec2::ApiUserData user, const QString& name, const QString& password);
// A new user with such credentials, not an administrator unless `isAdmin`.
ec2::ApiUserData newUser(const QString& name, const QString& password, bool isAdmin = false);

// True when the condition holds at every look over the whole period.
bool holdsThroughout(const std::function<bool()>& condition, int periodMs = 3000);

// A stamp as an attacker makes it up: a database of its own and a time of its choosing.
ec2::WmAbstractTransaction::PersistentInfo madeUpStamp(qint64 timestamp = QDateTime::currentMSecsSinceEpoch());

// A transaction from the attacker's peer with that stamp.
template<class T>
ec2::WmTransaction<T> forged(ec2::ApiCommand::Value command, const T& params, const WmUuid& peerId,
    qint64 timestamp = QDateTime::currentMSecsSinceEpoch())
{
    ec2::WmTransaction<T> tran(command, params);
    tran.peerID = peerId;
    tran.persistentInfo = madeUpStamp(timestamp);
    return tran;
}

// One part of a transaction stream as an impostor writes it: the transaction with a
// transport header that names the sender, and no link proof.
template<class T>
QByteArray streamPart(const ec2::WmTransaction<T>& tran, const WmUuid& sender)
{
    ec2::WmTransactionTransportHeader header;
    header.processedPeers.insert(sender);
    header.fillSequence();
    const QByteArray body =
        ec2::WmUbjsonTransactionSerializer::serializedTransactionWithHeader(WmUbjson::serialized(tran), header);
    zr_http::HttpHeaders headers;
    zr_http::insertHeader(&headers, "Content-Type", "application/ubjson");
    zr_http::insertHeader(&headers, "Content-Length", QByteArray::number(body.size()));
    return zr_http::multipartPart(ec2::WmTransactionTransport::TUNNEL_MULTIPART_BOUNDARY, headers, body);
}

class TransportAttackTest: public ::testing::Test
{
protected:
    // How long a change may take from A to B on a loaded machine.
    static constexpr int kReplicationMs = 20000;

    void SetUp() override;
    void TearDown() override;

    // Starts A, then B with A as its peer (both the program given, the server by default,
    // with the extra arguments given), waits until A's changes reach B, and saves op on A;
    // op logs in on B too.
    void startSystem(const QString& program = QString(), const QStringList& extraArguments = {});
    // Both stop; A starts again, then B with A (on its new port) as its peer.
    void restartBoth();

    ClusterServer& a() { return *m_a; }
    ClusterServer& b() { return *m_b; }

    // A REST request as the user, on a client of its own, with extra headers.
    HttpAnswer requestAs(ClusterServer& server, const QString& user, const QString& password,
        const QByteArray& method, const QString& path, const QByteArray& body = {},
        const QList<QPair<QByteArray, QByteArray>>& headers = {});
    HttpAnswer asOp(ClusterServer& server, const QByteArray& method, const QString& path, const QByteArray& body = {})
    {
        return requestAs(server, m_opLogin, kOpPassword, method, path, body);
    }
    template<class T>
    HttpAnswer postAsOp(ClusterServer& server, ec2::ApiCommand::Value command, const T& record)
    {
        return asOp(server, "POST", QStringLiteral("ec2/") + ec2::ApiCommand::toString(command),
            QJson::serialized(record));
    }
    template<class T>
    HttpAnswer postAsAdmin(ClusterServer& server, ec2::ApiCommand::Value command, const T& record)
    {
        return server.request("POST", QStringLiteral("ec2/") + ec2::ApiCommand::toString(command),
            QJson::serialized(record));
    }
    // The administrator's read of the server; an empty answer when it fails.
    template<class T>
    T query(ClusterServer& server, const QString& path)
    {
        return QJson::deserialized<T>(server.request("GET", path).body);
    }

    // A peer of op's (a desktop client unless another type is given, with a new id unless
    // one is given), not yet connected.
    std::unique_ptr<HostilePeer> opPeer(Wm::PeerType type = Wm::PeerType::desktopClient, const WmUuid& id = {});
    // One of op's desktop clients connected to the server; null (and a failed test) when
    // refused.
    std::unique_ptr<HostilePeer> opClient(ClusterServer& server, const WmUuid& id = {});

    // Whether a camera that the administrator saves on `from` reaches `to` in the time.
    bool changeReaches(ClusterServer& from, ClusterServer& to, int timeoutMs = kReplicationMs);
    // Waits until the servers have taken all that op's peer sent so far: a change op may
    // make, sent after it, shows on every one of them, or the server closed the connection
    // (a server may close it for what came on it).
    void waitUntilTaken(HostilePeer& peer, const std::vector<ClusterServer*>& servers,
        int timeoutMs = kReplicationMs);
    bool adminLogsIn(ClusterServer& server);
    // The administrator logs in on A and B, and A's changes reach B.
    void expectSystemIntact();

    // The server's synchronised time less the test's clock (ms); the largest value when
    // it does not answer.
    qint64 clockOffset(ClusterServer& server);
    // The rank of the time source that the server states to its peers.
    ec2::TimePriorityKey statedTimeKey(ClusterServer& server);

    // The restore time the server states, read from a refusal that changes nothing: a
    // first stage that names another system (-1 without one).
    static qint64 statedIdentityTime(ClusterServer& server);
    // The server's entry for the peer at that URL, once its reason is `reason` and its text
    // holds `text`; an empty object when that does not come in time.
    QJsonObject waitForPeerReport(ClusterServer& server, const QUrl& peerUrl, const QString& reason,
        const QString& text);

    // The user of that id on the server (a null id when it has none).
    ec2::ApiUserData userOn(ClusterServer& server, const WmUuid& id);
    // The server's database id: the one its own log rows carry.
    WmUuid databaseOf(ClusterServer& server);
    // Both servers' logs, for failure messages.
    std::string logs() const;

    QTemporaryDir m_root;
    QString m_savedSystemName;
    std::unique_ptr<ClusterServer> m_a;
    std::unique_ptr<ClusterServer> m_b;
    ec2::ApiUserData m_op;
    QString m_opLogin = kOpName; // op's login name, as op last chose it
    WmUuid m_adminId;
};

} // namespace test
