// Distributed mutex managers joined by a network whose every step the caller chooses: one
// queue per ordered pair of servers (a link delivers in order, as a transaction connection
// does), claims made, given up by their time-out and released at chosen steps, and lock
// transactions that a peer outside the managers forges. holders() counts the mutexes that
// hold the name after any step: never more than one. The lock tests script schedules on
// it; the lock-safety fuzz target draws them from its input.
//
// Header only, so that the fuzz target (which links the library alone) shares it.
// Single-threaded: the managers' slots are called directly and no event loop runs, so no
// time-out fires by itself; the destructor deletes what the mutexes left for deletion.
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

    explicit ScheduledLockNetwork(int servers, const QString& name = QStringLiteral("x")): m_name(name)
    {
        for (int i = 0; i < servers; ++i)
        {
            // Ids in Qt's order: server 0 has the smallest.
            m_ids.push_back(WmUuid::fromString(
                QStringLiteral("{%1-0000-4000-8000-000000000000}").arg(i + 1, 8, 10, QLatin1Char('0'))));
        }
        m_links.resize(size_t(servers * servers));
        m_mutexes.resize(size_t(servers));
        for (int i = 0; i < servers; ++i)
        {
            m_buses.push_back(std::make_shared<Bus>(this, i));
            m_managers.push_back(std::make_unique<ec2::WmDistributedMutexManager>(m_buses.back()));
        }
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

    // The next transaction on the link from one server to another reaches its manager.
    bool deliver(int from, int to)
    {
        auto& queue = link(from, to);
        if (queue.empty())
            return false;
        const ec2::WmTransaction<ec2::ApiLockData> tran = queue.front();
        queue.pop_front();
        receive(to, tran.command, tran.params);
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
        QSet<WmUuid> aliveServerPeers() const override { return others(); }
        QSet<WmUuid> alivePeers() const override { return others(); }
        qint64 syncTime() const override { return kSyncTime; }

        void sendLockTransaction(const ec2::WmTransaction<ec2::ApiLockData>& tran,
            const QSet<WmUuid>& dstPeers) override
        {
            for (int to = 0; to < m_network->size(); ++to)
            {
                const bool addressed = dstPeers.isEmpty() ? to != m_server : dstPeers.contains(m_network->id(to));
                if (addressed && to != m_server)
                    m_network->link(m_server, to).push_back(tran);
            }
        }

    private:
        QSet<WmUuid> others() const
        {
            QSet<WmUuid> result;
            for (int i = 0; i < m_network->size(); ++i)
            {
                if (i != m_server)
                    result.insert(m_network->id(i));
            }
            return result;
        }

        ScheduledLockNetwork* const m_network;
        const int m_server;
    };

    using Link = std::deque<ec2::WmTransaction<ec2::ApiLockData>>;
    Link& link(int from, int to) { return m_links[size_t(from * size() + to)]; }
    const Link& link(int from, int to) const { return m_links[size_t(from * size() + to)]; }

    const QString m_name;
    std::vector<WmUuid> m_ids;
    std::vector<Link> m_links;
    std::vector<std::shared_ptr<Bus>> m_buses;
    std::vector<std::unique_ptr<ec2::WmDistributedMutexManager>> m_managers;
    std::vector<std::deque<std::unique_ptr<ec2::WmDistributedMutex>>> m_mutexes;
};

} // namespace test
