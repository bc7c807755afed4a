/*
 * Drives real server processes with signals and joins them through proxies whose addresses outlast
 * a server's port. start() launches each server with the proxies to the servers before it as
 * peers, and restart() redirects the proxies towards a server to its new port. The paused flags
 * follow the signals sent, and the mutex covers only the addresses, which other threads may read
 * while the test thread restarts servers.
 */
#include "fault_cluster.h"

#include <csignal>

#include <sys/types.h>

namespace test::fault {
namespace {

int linkIndex(int first, int second, int servers)
{
    // Ordering the pair makes (3,1) and (1,3) the same link. With 4 servers that is 1 * 4 - 1 * 2
    // / 2 + 1 = 4, after (0,1), (0,2), (0,3) and (1,2). The two servers must differ.
    const int i = std::min(first, second);
    const int j = std::max(first, second);
    // Links (0,1) .. (0,n-1), then (1,2) ..: those of the servers before i come first.
    return i * servers - i * (i + 1) / 2 + (j - i - 1);
}

} // namespace

FaultCluster::FaultCluster(const QString& root, int servers):
    m_paused(size_t(servers), false),
    m_urls(size_t(servers))
{
    for (int i = 0; i < servers; ++i)
        m_servers.push_back(std::make_unique<ClusterServer>(root, name(i)));
    for (int i = 0; i < servers; ++i)
    {
        for (int j = i + 1; j < servers; ++j)
            m_links.push_back(std::make_unique<TcpProxy>());
    }
}

FaultCluster::~FaultCluster()
{
    // A stopped process acts on SIGTERM only once it is continued, so the paused ones are resumed
    // first.
    for (int i = 0; i < size(); ++i)
        resume(i);
    stop();
}

QString FaultCluster::name(int server)
{
    return QString(QChar(QLatin1Char('a').unicode() + server));
}

QUrl FaultCluster::url(int server) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_urls[size_t(server)];
}

bool FaultCluster::start()
{
    for (int j = 0; j < size(); ++j)
    {
        QStringList peers;
        // Server c of three gets the links a-c and b-c, whose targets the earlier restart() calls
        // have already set.
        for (int i = 0; i < j; ++i)
            peers << QStringLiteral("--peer") << link(i, j).url().toString();
        server(j).setExtraArguments(peers);
        if (!restart(j))
            return false;
    }
    return true;
}

void FaultCluster::kill(int server)
{
    // The flag belongs to the process that ends here; left set, it would describe the restarted
    // one as paused.
    m_paused[size_t(server)] = false;
    this->server(server).kill();
}

bool FaultCluster::restart(int server)
{
    if (!this->server(server).start({}))
        return false;
    const QUrl url = this->server(server).url();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_urls[size_t(server)] = url;
    }
    // The links to this server are those it is the first of.
    for (int j = server + 1; j < size(); ++j)
        link(server, j).setTarget(quint16(url.port()));
    return true;
}

void FaultCluster::pause(int server)
{
    if (!isRunning(server))
        return;
    ::kill(this->server(server).process().pid(), SIGSTOP);
    m_paused[size_t(server)] = true;
}

void FaultCluster::resume(int server)
{
    if (!m_paused[size_t(server)])
        return;
    ::kill(this->server(server).process().pid(), SIGCONT);
    m_paused[size_t(server)] = false;
}

bool FaultCluster::isRunning(int server)
{
    // A server that never started has no process yet.
    return !url(server).isEmpty() && this->server(server).process().isRunning();
}

TcpProxy& FaultCluster::link(int first, int second)
{
    return *m_links[size_t(linkIndex(first, second, size()))];
}

std::vector<TcpProxy*> FaultCluster::linksOf(int server)
{
    std::vector<TcpProxy*> result;
    for (int other = 0; other < size(); ++other)
    {
        if (other != server)
            result.push_back(&link(server, other));
    }
    return result;
}

void FaultCluster::healLinks()
{
    for (const auto& proxy: m_links)
        proxy->heal();
}

bool FaultCluster::state(int server, ServerState* state)
{
    const HttpAnswer tables = this->server(server).request("GET", QStringLiteral("ec2/getFullInfo"));
    const HttpAnswer log = this->server(server).request("GET", QStringLiteral("ec2/getTransactionLog"));
    if (tables.status != 200 || log.status != 200)
        return false;
    // Reached only when both reads succeeded, so a failed call leaves the caller's state as it
    // was.
    state->tables = normalisedJson(tables.body);
    state->log = normalisedJson(log.body);
    return true;
}

QStringList FaultCluster::stop()
{
    QStringList failed;
    for (int i = 0; i < size(); ++i)
    {
        if (isRunning(i) && server(i).stop() != 0)
            failed << name(i);
    }
    return failed;
}

} // namespace test::fault
