// FaultCluster: the real servers of a fault test, every pair joined by one link through a
// TcpProxy: of servers i < j, j names the proxy as its peer and the proxy forwards to i.
// Servers are killed and restarted (on a new port: the proxies follow), stopped and
// continued, and links cut, stalled and healed.
//
// Ownership: it owns the servers, their data under the root, and the proxies. Threading:
// one test thread drives it; url() may be read from any thread.
#pragma once

#include "fault_checker.h"
#include "tcp_proxy.h"
#include "system/cluster_server.h"

#include <QtCore/QUrl>

#include <memory>
#include <mutex>
#include <vector>

namespace test::fault {

class FaultCluster
{
public:
    FaultCluster(const QString& root, int servers);
    ~FaultCluster();

    int size() const { return int(m_servers.size()); }
    // "a", "b", ...
    static QString name(int server);
    ClusterServer& server(int server) { return *m_servers[size_t(server)]; }
    // Where the server serves now (empty while it has never served).
    QUrl url(int server) const;

    // Starts the servers in order (each after the ones it names as peers).
    bool start();
    // SIGKILL; restart() starts it again on its data, on a new port.
    void kill(int server);
    bool restart(int server);
    // SIGSTOP and SIGCONT.
    void pause(int server);
    void resume(int server);
    bool isPaused(int server) const { return m_paused[size_t(server)]; }
    // Whether the process runs (a paused one does); false once it ended, killed or not.
    bool isRunning(int server);

    TcpProxy& link(int first, int second);
    std::vector<TcpProxy*> linksOf(int server);
    void healLinks();

    // Its tables and log, normalised; false when a read got no answer.
    bool state(int server, ServerState* state);
    // SIGTERM to each; the names of those that did not exit with 0.
    QStringList stop();

private:
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
    std::vector<std::unique_ptr<TcpProxy>> m_links; // (i, j), i < j, in order
    std::vector<bool> m_paused;
    mutable std::mutex m_mutex;
    std::vector<QUrl> m_urls; // under m_mutex
};

} // namespace test::fault
