// Distributed mutex managers joined by a network whose every step the caller chooses: one
// queue per ordered pair of servers (a link delivers in order, as a transaction connection
// does, unless a step relays a later transaction ahead or delivers one twice), claims made,
// given up by their time-out and released at chosen steps, servers that end at once (kill
// -9) and start again as a new run, what each server's bus lists alive and reports found
// and lost, and lock transactions that a peer outside the managers forges. holders() counts
// the mutexes that hold the name after any step: never more than one. The lock tests
// script schedules on it; the lock-safety fuzz target draws them from its input.
//
// The buses behave as the real one does where safety depends on it: a bus hands on a lock
// transaction only when it lists the peer the transaction names (alive, under any run), a
// bus keeps listing a run that ended until it reports it lost, it finds a peer only when it
// lists none, and it never reports a run lost that still runs (a partition, which no
// request-and-permission lock survives, is not the subject). A server that starts again
// lists every other server's current run at once.
//
// Header only, so that the fuzz target (which links the library alone) shares it.
// Single-threaded: the managers' slots are called directly and no event loop runs, so no
// time-out fires by itself and the checks a lost peer queues run at runQueued(); the
// destructor deletes what the mutexes left for deletion.
#pragma once

#include "locks/distributed_mutex.h"
#include "locks/distributed_mutex_bus.h"
#include "locks/distributed_mutex_manager.h"

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace test {

class ScheduledLockNetwork
{
public:
    // The synchronised time of every server (ms since the epoch).
    static constexpr qint64 kSyncTime = 1800000000000;
    // Mutexes of the name one server may have at once (a later one queues behind).
    static constexpr size_t kMaxMutexesPerServer = 2;
    // Runs one server may go through in one schedule.
    static constexpr int kMaxRunsPerServer = 8;

    explicit ScheduledLockNetwork(int servers, const QString& name = QStringLiteral("x")): m_name(name)
    {
        for (int i = 0; i < servers; ++i)
        {
            // Ids in Qt's order: server 0 has the smallest.
            m_ids.push_back(WmUuid::fromString(
                QStringLiteral("{%1-0000-4000-8000-000000000000}").arg(i + 1, 8, 10, QLatin1Char('0'))));
            m_runs.push_back(runId(i, 0));
            m_runCounts.push_back(1);
        }
        m_links.resize(size_t(servers * servers));
        m_mutexes.resize(size_t(servers));
        m_views.assign(size_t(servers), m_runs);
        m_buses.resize(size_t(servers));
        m_managers.resize(size_t(servers));
        for (int i = 0; i < servers; ++i)
            startRun(i);
    }

    ~ScheduledLockNetwork()
    {
        m_mutexes.clear();
        m_managers.clear();
        if (QCoreApplication::instance())
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    int size() const { return int(m_ids.size()); }
    const WmUuid& id(int server) const { return m_ids[size_t(server)]; }
    // The server's current run.
    const WmUuid& run(int server) const { return m_runs[size_t(server)]; }
    ec2::WmDistributedMutexManager& manager(int server) { return *m_managers[size_t(server)]; }

    // A new mutex of the name on the server, which claims it (false at the bound).
    bool claim(int server)
    {
        auto& mutexes = m_mutexes[size_t(server)];
        if (mutexes.size() >= kMaxMutexesPerServer)
            return false;
        mutexes.emplace_back(manager(server).createMutex(m_name));
        mutexes.back()->lockAsync(60000);
        return true;
    }

    // The time-out of the server's oldest mutex that does not hold the name fires; the
    // mutex is deleted, as its user would after lockTimeout. False when there is none.
    bool giveUp(int server)
    {
        auto& mutexes = m_mutexes[size_t(server)];
        const auto waiting = std::find_if(mutexes.begin(), mutexes.end(),
            [](const std::unique_ptr<ec2::WmDistributedMutex>& mutex) { return !mutex->isLocked(); });
        if (waiting == mutexes.end())
            return false;
        (*waiting)->at_timeout();
        mutexes.erase(waiting);
        return true;
    }

    // The server's oldest mutex is deleted (which releases what it claims or holds).
    bool release(int server)
    {
        auto& mutexes = m_mutexes[size_t(server)];
        if (mutexes.empty())
            return false;
        mutexes.pop_front();
        return true;
    }

    // The server's process ends at once and starts again as a new run (false past
    // kMaxRunsPerServer): its mutexes go without a word, and a new manager, whose clock
    // starts again, takes over. What the ended run sent still travels; what travels to the
    // server reaches the new run.
    bool crash(int server)
    {
        int& runs = m_runCounts[size_t(server)];
        if (runs >= kMaxRunsPerServer)
            return false;
        m_buses[size_t(server)]->m_ended = true;
        m_mutexes[size_t(server)].clear();
        m_managers[size_t(server)].reset();
        m_runs[size_t(server)] = runId(server, runs++);
        m_views[size_t(server)] = m_runs;
        startRun(server);
        return true;
    }

    // The observer's bus reports lost the run of the peer it lists, when that run ended.
    bool lose(int observer, int peer)
    {
        WmUuid& listed = m_views[size_t(observer)][size_t(peer)];
        if (observer == peer || listed.isNull() || listed == run(peer))
            return false;
        const ec2::ApiPeerAliveData data(ec2::ApiPeerData(id(peer), listed, Wm::PeerType::server), false);
        listed = WmUuid();
        emit m_buses[size_t(observer)]->peerLost(data);
        return true;
    }

    // The observer's bus finds the peer's current run, when it lists none.
    bool find(int observer, int peer)
    {
        WmUuid& listed = m_views[size_t(observer)][size_t(peer)];
        if (observer == peer || !listed.isNull())
            return false;
        listed = run(peer);
        const ec2::ApiPeerAliveData data(ec2::ApiPeerData(id(peer), listed, Wm::PeerType::server), true);
        emit m_buses[size_t(observer)]->peerFound(data);
        return true;
    }

    // The lock checks that lost peers queued run.
    static void runQueued()
    {
        if (QCoreApplication::instance())
            QCoreApplication::sendPostedEvents(nullptr, 0);
    }

    bool holds(int server) const
    {
        const auto& mutexes = m_mutexes[size_t(server)];
        return std::any_of(mutexes.begin(), mutexes.end(),
            [](const std::unique_ptr<ec2::WmDistributedMutex>& mutex) { return mutex->isLocked(); });
    }

    int holders() const
    {
        int count = 0;
        for (const auto& mutexes: m_mutexes)
        {
            for (const auto& mutex: mutexes)
                count += mutex->isLocked() ? 1 : 0;
        }
        return count;
    }

    int pending(int from, int to) const { return int(link(from, to).size()); }

    // The next transaction on the link from one server to another reaches its bus.
    bool deliver(int from, int to)
    {
        auto& queue = link(from, to);
        if (queue.empty())
            return false;
        const ec2::WmTransaction<ec2::ApiLockData> tran = queue.front();
        queue.pop_front();
        handOn(to, tran);
        return true;
    }

    // A copy of the next transaction on the link reaches its bus; the transaction stays.
    bool duplicate(int from, int to)
    {
        const auto& queue = link(from, to);
        if (queue.empty())
            return false;
        handOn(to, queue.front());
        return true;
    }

    // The transaction at that place of the link (modulo its length) reaches the bus ahead
    // of those before it, as one relayed through another server may.
    bool relay(int from, int to, int place)
    {
        auto& queue = link(from, to);
        if (queue.empty())
            return false;
        const auto it = queue.begin() + std::ptrdiff_t(size_t(place) % queue.size());
        const ec2::WmTransaction<ec2::ApiLockData> tran = *it;
        queue.erase(it);
        handOn(to, tran);
        return true;
    }

    // Delivers until every link is empty, one transaction a link in turn, calling the
    // check after each.
    template<class Check>
    void deliverAll(Check check)
    {
        for (bool delivered = true; delivered;)
        {
            delivered = false;
            for (int from = 0; from < size(); ++from)
            {
                for (int to = 0; to < size(); ++to)
                {
                    if (deliver(from, to))
                    {
                        delivered = true;
                        check();
                    }
                }
            }
        }
    }

    // A lock transaction from a peer outside the managers reaches the server's manager.
    void receive(int server, ec2::ApiCommand::Value command, const ec2::ApiLockData& params)
    {
        if (command == ec2::ApiCommand::lockRequest)
            manager(server).at_gotLockRequest(params);
        else if (command == ec2::ApiCommand::lockResponse)
            manager(server).at_gotLockResponse(params);
    }

    // What the server last sent on a link and is still queued there.
    const ec2::ApiLockData* lastQueued(int from, int to) const
    {
        const auto& queue = link(from, to);
        return queue.empty() ? nullptr : &queue.back().params;
    }

private:
    class Bus: public ec2::WmDistributedMutexBus
    {
    public:
        Bus(ScheduledLockNetwork* network, int server): m_network(network), m_server(server) {}

        WmUuid localPeerId() const override { return m_network->id(m_server); }
        WmUuid localRuntimeId() const override { return m_run; }
        QSet<WmUuid> aliveServerPeers() const override { return listed(); }
        QSet<WmUuid> alivePeers() const override { return listed(); }
        qint64 syncTime() const override { return kSyncTime; }

        void sendLockTransaction(const ec2::WmTransaction<ec2::ApiLockData>& tran,
            const QSet<WmUuid>& dstPeers) override
        {
            if (m_ended)
                return;
            for (int to = 0; to < m_network->size(); ++to)
            {
                const bool addressed = dstPeers.isEmpty() ? to != m_server : dstPeers.contains(m_network->id(to));
                if (addressed && to != m_server)
                    m_network->link(m_server, to).push_back(tran);
            }
        }

        bool m_ended = false; // the run ended: it sends nothing more
        WmUuid m_run;

    private:
        QSet<WmUuid> listed() const
        {
            QSet<WmUuid> result;
            for (int i = 0; i < m_network->size(); ++i)
            {
                if (m_network->lists(m_server, i))
                    result.insert(m_network->id(i));
            }
            return result;
        }

        ScheduledLockNetwork* const m_network;
        const int m_server;
    };

    // Run ids in a known form: the server's number and the run's.
    static WmUuid runId(int server, int run)
    {
        return WmUuid::fromString(QStringLiteral("{%1-%2-4000-8000-00000000000f}")
            .arg(server + 1, 8, 10, QLatin1Char('0')).arg(run, 4, 10, QLatin1Char('0')));
    }

    void startRun(int server)
    {
        auto bus = std::make_shared<Bus>(this, server);
        bus->m_run = run(server);
        m_buses[size_t(server)] = bus;
        m_managers[size_t(server)] = std::make_unique<ec2::WmDistributedMutexManager>(bus);
    }

    bool lists(int observer, int peer) const
    {
        return observer != peer && !m_views[size_t(observer)][size_t(peer)].isNull();
    }

    // The receiving bus hands the transaction on only when it lists the peer it names.
    void handOn(int to, const ec2::WmTransaction<ec2::ApiLockData>& tran)
    {
        const auto named = std::find(m_ids.begin(), m_ids.end(), tran.params.peer);
        if (named == m_ids.end() || !lists(to, int(named - m_ids.begin())))
            return;
        receive(to, tran.command, tran.params);
    }

    using Link = std::deque<ec2::WmTransaction<ec2::ApiLockData>>;
    Link& link(int from, int to) { return m_links[size_t(from * size() + to)]; }
    const Link& link(int from, int to) const { return m_links[size_t(from * size() + to)]; }

    const QString m_name;
    std::vector<WmUuid> m_ids;
    std::vector<WmUuid> m_runs;
    std::vector<int> m_runCounts;
    // m_views[observer][peer]: the run of the peer the observer's bus lists, null for none.
    std::vector<std::vector<WmUuid>> m_views;
    std::vector<Link> m_links;
    std::vector<std::shared_ptr<Bus>> m_buses;
    std::vector<std::unique_ptr<ec2::WmDistributedMutexManager>> m_managers;
    std::vector<std::deque<std::unique_ptr<ec2::WmDistributedMutex>>> m_mutexes;
};

} // namespace test
