// The exchange of one peer's clock with a peer it asks over HTTP (a stand-in server on
// 127.0.0.1): when it asks again, which answers it takes, and what its requests state.
#include "support/stand_in_http_server.h"
#include "support/test_support.h"
#include "time_sync_manager_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace test::time_sync;
using TimeSyncExchangeTest = TimeSyncManagerFixture;

// A server asks a peer it connected to for its time at once; a peer that did not answer,
// or answered with a time ranked below this server's (it did not take this server's time,
// say because it did not count the connection yet), is asked again soon, until it answers
// in step; then only the periodic request is due.
TEST_F(TimeSyncExchangeTest, APeerThatHasNotTakenThisServersTimeIsAskedAgainSoon)
{
    auto manager = make();
    TimePriorityKey lower = manager->usedTimePriorityKey();
    lower.setFlag(TimePriorityKey::peerIsServer, false);
    const TimePriorityKey same = manager->usedTimePriorityKey();
    std::atomic<int> answered{0};
    test::StandInHttpServer peer([&](const test::StandInRequest& request)
        {
            const qint64 now = manager->getSyncTime();
            switch (answered++)
            {
                case 0: return test::StandInHttpServer::response(500);
                case 1: return test::StandInHttpServer::response(200, {}, {},
                    "ZR-TIME-SYNC-DATA: " + header(now, lower) + "\r\n");
                default:
                    EXPECT_EQ(manager->getTimeSyncInfo().toString().split('_').value(2),
                        request.header("zr-time-sync-data").split('_').value(2)) << "the request states this server's key";
                    return test::StandInHttpServer::response(200, {}, {},
                        "ZR-TIME-SYNC-DATA: " + header(now, same) + "\r\n");
            }
        });
    ASSERT_TRUE(peer.url().isValid());
    manager->startSynchronizingTimeWithPeer(kA, peer.url().host(), quint16(peer.url().port()), {});
    EXPECT_TRUE(test::waitFor([&]() { return answered.load() >= 3; }, 20000)) << answered.load();
    // In step now: the next request is the periodic one, minutes away.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(3, answered.load());
    manager->pleaseStop();
    peer.stop();
}

// An answer states a time somewhere within the exchange that carried it. One that was held
// up on its way (twice as long as the peer's quickest latest exchange, and more) is not
// taken, however well ranked: the peer is asked again, and the next quick answer is.
TEST_F(TimeSyncExchangeTest, AnAnswerHeldUpOnItsWayIsAskedAgainRatherThanTaken)
{
    auto manager = make();
    const TimePriorityKey used = manager->usedTimePriorityKey();
    TimePriorityKey lower = used;
    lower.setFlag(TimePriorityKey::peerIsServer, false);
    const TimePriorityKey higher = above(used);
    std::atomic<int> answered{0};
    std::atomic<bool> keptUntilTheNext{false};
    test::StandInHttpServer peer([&](const test::StandInRequest&)
        {
            const int n = answered++;
            if (n == 3)
                keptUntilTheNext = manager->usedTimePriorityKey() == used;
            // Two quick answers that this server outranks (it asks again soon), then a
            // better time held up for 400 ms, then the same time at once.
            const TimePriorityKey key = n < 2 ? lower : higher;
            const QByteArray value = header(kStartClock + 3600000, key);
            if (n == 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return test::StandInHttpServer::response(200, {}, {}, "ZR-TIME-SYNC-DATA: " + value + "\r\n");
        });
    ASSERT_TRUE(peer.url().isValid());
    manager->startSynchronizingTimeWithPeer(kA, peer.url().host(), quint16(peer.url().port()), {});
    ASSERT_TRUE(test::waitFor([&]() { return manager->usedTimePriorityKey() == higher; }, 30000)) << answered.load();
    EXPECT_TRUE(keptUntilTheNext.load()) << "the held-up answer was taken";
    EXPECT_GE(answered.load(), 4);
    manager->pleaseStop();
    peer.stop();
}

// The time a server states in its request is read as the request goes out, and again when
// it goes out after a Digest challenge: read when the request was made, it would reach the
// peer late by all that came before its last sending.
TEST_F(TimeSyncExchangeTest, TheStatedTimeIsReadWhenTheRequestIsSent)
{
    auto manager = make();
    std::atomic<qint64> challengedAt{0};
    test::StandInHttpServer peer([&](const test::StandInRequest& request)
        {
            if (!request.header("authorization").isEmpty())
                return test::StandInHttpServer::response(200);
            // A slow challenge: the request that answers it goes out later still.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            challengedAt = manager->getSyncTime();
            return test::StandInHttpServer::keptResponse(401, {}, {},
                "WWW-Authenticate: Digest realm=\"trellis\", nonce=\"n1\", qop=\"auth\"\r\n");
        });
    ASSERT_TRUE(peer.url().isValid());
    zr_http::AuthInfoCache::AuthorizationCacheItem auth;
    auth.userName = kB.toString();
    auth.password = QStringLiteral("server key");
    manager->startSynchronizingTimeWithPeer(kA, peer.url().host(), quint16(peer.url().port()), auth);
    ASSERT_TRUE(test::waitFor([&]() { return peer.requests().size() >= 2; })) << peer.requests().size();
    manager->pleaseStop();
    const QList<test::StandInRequest> requests = peer.requests();
    ec2::TimeSyncInfo stated;
    ASSERT_TRUE(stated.fromString(requests[1].header("zr-time-sync-data")));
    EXPECT_GE(stated.syncTime, challengedAt.load());
    peer.stop();
}

} // namespace
