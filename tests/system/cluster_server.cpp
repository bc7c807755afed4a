/*
 * Runs a server process for system tests and talks to it over HTTP. start() turns the stored
 * settings and the peers' URLs into a command line, and the data directory outlives each process,
 * so a later start resumes from the same data. The HTTP client is built at the first request and
 * dropped whenever the process is started or stopped, since it belongs to one run. The camera and
 * log helpers all go through request(), while the free functions at the end read the connection
 * report.
 */
#include "cluster_server.h"

#include "common/encoding/wm_json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <algorithm>

namespace test {

// Each call makes new ids, so two cameras named "door" differ in id but share the physical id
// "mac-door".
ec2::ApiCameraData clusterCamera(const QString& name)
{
    ec2::ApiCameraData result;
    result.id = WmUuid::createUuid();
    result.parentId = WmUuid::createUuid();
    result.name = name;
    result.typeId = WmUuid::fromString(QStringLiteral("{1d250fa0-ce88-4358-9bc9-4f39d0ce3b12}"));
    result.physicalId = QStringLiteral("mac-") + name;
    return result;
}

ClusterServer::ClusterServer(const QString& root, const QString& name): m_dir(QDir(root).filePath(name)) {}

// Peers must have been started before, because their URLs exist only once they have a process.
bool ClusterServer::start(const std::vector<ClusterServer*>& peers, const QString& systemName)
{
    QStringList arguments{QStringLiteral("--data-dir"), dataDir(), QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:%1").arg(m_listenPort), QStringLiteral("--system-name"), systemName};
    for (ClusterServer* peer: peers)
        arguments << QStringLiteral("--peer") << peer->url().toString();
    arguments << m_extraArguments;
    // Works on a copy, so the password filled in here does not stick and a later
    // setAdminPassword() reaches the next start. A value set by the test wins, even an empty one.
    QMap<QString, QString> environment = m_environment;
    // A new database's administrator gets the password of the test's requests.
    if (!environment.contains(QStringLiteral("STREAMHUB_ADMIN_PASSWORD")))
        environment.insert(QStringLiteral("STREAMHUB_ADMIN_PASSWORD"), m_adminPassword);
    // Every run gets its own directory, run1, run2 and so on, beside the shared data directory.
    m_process = std::make_unique<StreamHubProcess>(m_dir + QStringLiteral("/run%1").arg(++m_runs), m_program);
    m_http.reset();
    return m_process->start(arguments, environment) && m_process->waitUntilServing();
}

// The process object is kept after the exit, so log() still has something to read.
int ClusterServer::stop()
{
    m_http.reset();
    if (!m_process || !m_process->isRunning())
        return 0;
    m_process->terminate();
    return m_process->waitForExit();
}

void ClusterServer::kill()
{
    m_http.reset();
    m_process->kill();
    m_process->waitForExit();
}

// Counts lines over the whole life of the current process, so `times` is a total and not the
// number since the last call. The first start already printed one listening line: for times = 2,
// two "restarting" and three listening lines are needed. The URL is taken once, so the restarted
// server must come back on the same port.
bool ClusterServer::waitForRestart(int times, int timeoutMs)
{
    const QByteArray listening = "listening on " + url().toString().toUtf8();
    const bool restarted = waitFor([&]()
        {
            return m_process->outputLineCount("restarting") >= times
                && m_process->outputLineCount(listening) >= times + 1;
        }, timeoutMs);
    m_http.reset(); // its connection went with the stop
    return restarted && m_process->isRunning();
}

QUrl ClusterServer::url() const
{
    return m_process ? m_process->url() : QUrl();
}

QByteArray ClusterServer::log() const
{
    return m_process ? m_process->standardError() : QByteArray();
}

// Read from disk, so it also works while the server is stopped.
WmUuid ClusterServer::id() const
{
    QFile file(dataDir() + QStringLiteral("/server-id"));
    return file.open(QIODevice::ReadOnly) ? WmUuid::fromString(QString::fromLatin1(file.readAll().trimmed()))
        : WmUuid();
}

// The path carries no leading slash, as one is inserted here.
HttpAnswer ClusterServer::request(const QByteArray& method, const QString& path, const QByteArray& body)
{
    if (!m_http)
    {
        m_http = std::make_unique<WmHttpClient>();
        m_http->setUserName(QStringLiteral("admin"));
        m_http->setUserPassword(m_adminPassword);
    }
    return httpRequest(*m_http, method, QUrl(url().toString() + QLatin1Char('/') + path),
        body.isEmpty() ? QByteArray() : QByteArray("application/json"), body);
}

HttpAnswer ClusterServer::getWithHeaders(const QString& path, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    // A separate client keeps the extra headers out of later calls to request().
    WmHttpClient http;
    http.setUserName(QStringLiteral("admin"));
    http.setUserPassword(m_adminPassword);
    for (const auto& header: headers)
        http.addAdditionalHeader(header.first, header.second);
    return httpRequest(http, "GET", QUrl(url().toString() + QLatin1Char('/') + path), {}, {});
}

bool ClusterServer::saveCamera(const ec2::ApiCameraData& camera)
{
    return request("POST", QStringLiteral("ec2/saveCamera"), QJson::serialized(camera)).status == 200;
}

ec2::ApiCameraDataList ClusterServer::cameras()
{
    return QJson::deserialized<ec2::ApiCameraDataList>(request("GET", QStringLiteral("ec2/getCameras")).body);
}

bool ClusterServer::hasCamera(const WmUuid& id, const QString& name)
{
    const ec2::ApiCameraDataList list = cameras();
    return std::any_of(list.begin(), list.end(),
        [&](const ec2::ApiCameraData& c) { return c.id == id && (name.isEmpty() || c.name == name); });
}

// Sorting by the id's text makes logs of different servers comparable row by row, whatever order
// each one answers in.
ec2::ApiTransactionDataList ClusterServer::transactionLog()
{
    ec2::ApiTransactionDataList rows = QJson::deserialized<ec2::ApiTransactionDataList>(
        request("GET", QStringLiteral("ec2/getTransactionLog")).body);
    std::sort(rows.begin(), rows.end(), [](const ec2::ApiTransactionData& a, const ec2::ApiTransactionData& b)
        {
            return a.tranGuid.toString() < b.tranGuid.toString();
        });
    return rows;
}

QByteArray ClusterServer::fullInfo()
{
    return request("GET", QStringLiteral("ec2/getFullInfo")).body;
}

// A body that is not a JSON array gives an empty array, the same as no connections.
QJsonArray activeConnectionsOf(ClusterServer& server)
{
    return QJsonDocument::fromJson(server.request("GET", QStringLiteral("ec2/activeConnections")).body).array();
}

QJsonObject peerEntry(const QJsonArray& connections, const QString& peerUrl)
{
    for (const QJsonValue& value: connections)
    {
        const QJsonObject entry = value.toObject();
        // The added slash ends the port: a peer URL ending in :5001 must not match an entry at
        // :50012/.
        if (entry.value(QStringLiteral("type")).toString() == QLatin1String("outgoing")
            && entry.value(QStringLiteral("url")).toString().startsWith(peerUrl + QLatin1Char('/')))
        {
            return entry;
        }
    }
    return QJsonObject();
}

} // namespace test
