// The fixture of the tests of one peer's synchronised clock: managers made with a
// controllable operating-system clock and an internet source that never answers, and the
// helpers the tests share (keys one step above, time headers, peers' system times).
// Test code; the test's thread.
#pragma once

#include "time/internet_time_fetcher.h"
#include "time/time_synchronization_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <vector>

namespace test::time_sync {


using ec2::TimePriorityKey;
using ec2::TimeSynchronizationManager;

inline const WmUuid kA = WmUuid::fromString(QStringLiteral("{00000001-0000-4000-8000-000000000000}"));
inline const WmUuid kB = WmUuid::fromString(QStringLiteral("{00000002-0000-4000-8000-000000000000}"));
inline const WmUuid kC = WmUuid::fromString(QStringLiteral("{00000003-0000-4000-8000-000000000000}"));

constexpr qint64 kMaxTime = std::numeric_limits<qint64>::max();
constexpr qint64 kMinTime = std::numeric_limits<qint64>::min();

constexpr qint64 kStartClock = 1800000000000; // ms since the epoch

// Starts requests and never answers: the tests answer with onTimeFetchingDone.
class SilentFetcher: public ec2::InternetTimeFetcher
{
public:
    explicit SilentFetcher(std::atomic<int>* requests): m_requests(requests) {}
    bool getTimeAsync(Completion) override { ++*m_requests; return true; }
    void pleaseStop() override {}

private:
    std::atomic<int>* m_requests;
};

class TimeSyncManagerFixture: public ::testing::Test
{
protected:
    std::unique_ptr<TimeSynchronizationManager> make(Wm::PeerType type = Wm::PeerType::server,
        const WmUuid& localId = kB)
    {
        auto manager = std::make_unique<TimeSynchronizationManager>(int(type));
        manager->setLocalPeerId(localId);
        manager->setSystemClock([this] { return m_clock.load(); });
        manager->setServerPeerCheck([](const WmUuid&) { return true; });
        manager->setInternetTimeFetcher(std::make_unique<SilentFetcher>(&m_internetRequests));
        manager->start();
        return manager;
    }

    static TimePriorityKey above(TimePriorityKey key)
    {
        ++key.sequence;
        return key;
    }

    // The own key of server `peer`, with the flags of `like` and its sequence one higher: it
    // outranks `like`. announce() makes it one its maker is known to have.
    static TimePriorityKey ownKeyOf(const WmUuid& peer, const TimePriorityKey& like)
    {
        TimePriorityKey key = like;
        ++key.sequence;
        key.seed = TimePriorityKey::seedOf(peer.toByteArray());
        return key;
    }

    // The system-time report of server `peer` with its own key, as the bus delivers it.
    void announce(TimeSynchronizationManager* manager, const WmUuid& peer, const TimePriorityKey& key)
    {
        manager->peerSystemTimeReceived(systemTimeReport(peer, m_clock.load(), key.toUInt64()));
    }

    // The manager takes kA's time, the clock's own: it runs on the system's time.
    void join(TimeSynchronizationManager* manager)
    {
        const TimePriorityKey key = ownKeyOf(kA, manager->usedTimePriorityKey());
        announce(manager, kA, key);
        manager->processTimeSyncInfoHeader(kA, header(m_clock.load(), key), 0, true);
        ASSERT_EQ(key, manager->usedTimePriorityKey());
    }

    static QByteArray header(qint64 syncTime, const TimePriorityKey& key)
    {
        return ec2::TimeSyncInfo(0, syncTime, key).toString();
    }

    static ec2::WmTransaction<ec2::ApiPeerSystemTimeData> systemTimeReport(const WmUuid& peer, qint64 systemTime,
        quint64 key = 0x10030000000aULL)
    {
        ec2::WmTransaction<ec2::ApiPeerSystemTimeData> report(ec2::ApiCommand::broadcastPeerSystemTime);
        report.params.peerID = peer;
        report.params.timePriorityKey = key;
        report.params.systemTime = systemTime;
        return report;
    }

    static std::vector<WmUuid> knownPeers(const TimeSynchronizationManager& manager)
    {
        std::vector<WmUuid> peers;
        for (const ec2::ApiPeerSystemTimeData& data: manager.getKnownPeersSystemTime())
            peers.push_back(data.peerID);
        return peers;
    }

    static bool knows(const TimeSynchronizationManager& manager, const WmUuid& peer)
    {
        const std::vector<WmUuid> peers = knownPeers(manager);
        return std::find(peers.begin(), peers.end(), peer) != peers.end();
    }

    std::atomic<qint64> m_clock{kStartClock};
    std::atomic<int> m_internetRequests{0};
};

} // namespace test::time_sync
