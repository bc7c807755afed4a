// One server of a test system of several real `streamhub` processes on 127.0.0.1: its own
// data directory under a root, restartable on a new ephemeral port, joined to others by
// --peer, with a blocking administrator client. One test thread drives it.
#pragma once

#include "streamhub_process.h"
#include "support/http_answer.h"
#include "support/test_support.h"

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "transaction/transaction.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace test {

inline const QString kClusterPassword = QStringLiteral("admin-secret-7Q");
inline const QString kClusterSystemName = QStringLiteral("replication-test-system");

// A camera of a new, unknown server, named `name`, with its physical id from the name.
ec2::ApiCameraData clusterCamera(const QString& name);

class ClusterServer
{
public:
    ClusterServer(const QString& root, const QString& name);

    // Another program with the server's command line (a test server); before start.
    void setProgram(const QString& program) { m_program = program; }
    // Extra arguments and environment (an empty value removes a variable) apply to every
    // later start until changed.
    void setExtraArguments(const QStringList& arguments) { m_extraArguments = arguments; }
    void setEnvironment(const QMap<QString, QString>& environment) { m_environment = environment; }
    // The port of later starts (0, the default: one the system picks).
    void setListenPort(quint16 port) { m_listenPort = port; }
    // The administrator's password of the test's requests (kClusterPassword until changed),
    // and of a new database made by the next start.
    void setAdminPassword(const QString& password) { m_adminPassword = password; m_http.reset(); }

    bool start(const std::vector<ClusterServer*>& peers, const QString& systemName = kClusterSystemName);
    // SIGTERM; the exit code (0 when it was not running).
    int stop();
    void kill();
    // Waits until the process has restarted itself `times` times in all (after a restore,
    // or to take a restored system's data) and serves again at its URL.
    bool waitForRestart(int times, int timeoutMs = 60000);

    QUrl url() const;
    QByteArray log() const;
    QString dataDir() const { return m_dir + QStringLiteral("/data"); }
    WmUuid id() const;
    // The running process (after a start).
    StreamHubProcess& process() { return *m_process; }
    const StreamHubProcess& process() const { return *m_process; }

    HttpAnswer request(const QByteArray& method, const QString& path, const QByteArray& body = {});
    // A GET with extra request headers, on a client of its own.
    HttpAnswer getWithHeaders(const QString& path, const QList<QPair<QByteArray, QByteArray>>& headers);
    bool saveCamera(const ec2::ApiCameraData& camera);
    ec2::ApiCameraDataList cameras();
    bool hasCamera(const WmUuid& id, const QString& name = QString());
    // The transaction log's rows, in a stable order for comparison.
    ec2::ApiTransactionDataList transactionLog();
    QByteArray fullInfo();

private:
    const QString m_dir;
    int m_runs = 0;
    QString m_program;
    QStringList m_extraArguments;
    QMap<QString, QString> m_environment;
    quint16 m_listenPort = 0;
    QString m_adminPassword = kClusterPassword;
    std::unique_ptr<StreamHubProcess> m_process;
    std::unique_ptr<WmHttpClient> m_http;
};

// The server's "ec2/activeConnections" report.
QJsonArray activeConnectionsOf(ClusterServer& server);
// The report's entry of a configured peer URL (its url starts with the peer's address).
QJsonObject peerEntry(const QJsonArray& connections, const QString& peerUrl);

} // namespace test
