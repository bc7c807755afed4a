// A time-sync exchange held up on its way: a server asks another over a real listener with
// Digest logins (so that the answer proves the server), while the answering server's
// handler holds the request back (before it reads it) or the answer back (after it stated
// its time) by 300 ms. Both servers read one operating-system clock, the truth. Whichever
// side takes the other's time, it places it by the round trip the asker measured: neither
// moves further from the truth than half that round trip, the uncertainty the acceptance
// line states. Between servers running one source, a late request moves nothing.
#include "platform/common/http/http_test_fixture.h"
#include "support/log_capture.h"
#include "support/no_internet_time.h"

#include "rest/time_sync_rest_handler.h"
#include "time/time_synchronization_manager.h"

#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

// A namespace of its own: in a unity build this unit shares a batch with the other
// time-sync tests.
namespace held_exchange {

using ec2::TimePriorityKey;
using ec2::TimeSynchronizationManager;
using ec2::WmTimeSyncRestHandler;

// Above every random id in Qt's order: of two servers on one source, the old rule let the
// one with the smaller id take the other's late time.
const WmUuid kAsker = WmUuid::fromString(QStringLiteral("{ffffffff-0000-4000-8000-000000000007}"));
constexpr int kHoldMs = 300;

enum class Held { request, answer };
enum class Source { asked, asker, both }; // the better time: the answering server's, the asker's, one source

struct Case
{
    const char* what;
    Held held;
    Source source;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

class TimeSyncHeldExchangeTest: public test::HttpServerFixture, public ::testing::WithParamInterface<Case>
{
protected:
    void SetUp() override
    {
        m_level = WmLog::level(WmLog::MainChannel);
        WmLog::setLevel(WmLog::MainChannel, WmLog::Info);
        m_log = std::make_unique<test::LogCapture>();
        m_asked = make(WmCommonModule::instance()->moduleGUID());
        ASSERT_EQ(m_asked.get(), TimeSynchronizationManager::instance());
        m_asker = make(kAsker);
        announceKeys();
        createServer();
        enableAuth();
        users->addUser(QStringLiteral("admin"), QStringLiteral("admin password"), true);
        pool.registerHandler(WmTimeSyncRestHandler::PATH, new test::FunctionRestHandler(
            [this](const QString& path, const WmRequestParamList& params, QByteArray& result, QByteArray& type,
                WmRestConnectionProcessor* owner)
            {
                const bool holding = m_holding;
                ++m_requests;
                if (holding && GetParam().held == Held::request)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
                const int status = m_handler.executeGet(path, params, result, type, owner);
                if (holding && GetParam().held == Held::answer)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
                return status;
            }));
        startServer();
    }

    void TearDown() override
    {
        if (m_asker)
            m_asker->stopSynchronizingTimeWithPeer(askedId());
        HttpServerFixture::TearDown();
        m_asker.reset();
        m_asked.reset();
        m_log.reset();
        WmLog::setLevel(WmLog::MainChannel, m_level);
    }

    static std::unique_ptr<TimeSynchronizationManager> make(const WmUuid& id)
    {
        auto manager = std::make_unique<TimeSynchronizationManager>(int(Wm::PeerType::server));
        manager->setLocalPeerId(id);
        manager->setSystemClock([] { return QDateTime::currentMSecsSinceEpoch(); });
        manager->setServerPeerCheck([](const WmUuid& peer) { return peer == kAsker; });
        manager->setInternetTimeFetcher(std::make_unique<test::NoInternetTime>());
        manager->start();
        return manager;
    }

    static WmUuid askedId() { return WmCommonModule::instance()->moduleGUID(); }

    // Each server's report of its own key reaches the other, as over the bus: a time stated
    // under it is one its maker is known to have.
    void announceKeys()
    {
        const auto report = [](const TimeSynchronizationManager& from, const WmUuid& id, TimeSynchronizationManager* to)
        {
            ec2::WmTransaction<ec2::ApiPeerSystemTimeData> tran(ec2::ApiCommand::broadcastPeerSystemTime);
            tran.params.peerID = id;
            tran.params.timePriorityKey = from.localTimePriorityKey().toUInt64();
            tran.params.systemTime = QDateTime::currentMSecsSinceEpoch();
            to->peerSystemTimeReceived(tran);
        };
        report(*m_asked, askedId(), m_asker.get());
        report(*m_asker, kAsker, m_asked.get());
    }

    void choosePrimary(TimeSynchronizationManager* manager, const WmUuid& id)
    {
        manager->primaryTimeServerChanged(ec2::WmTransaction<ec2::ApiIdData>(
            ec2::ApiCommand::forcePrimaryTimeServer, ec2::ApiIdData(id)));
        announceKeys();
    }

    void startAsking()
    {
        zr_http::AuthInfoCache::AuthorizationCacheItem auth;
        auth.userName = QStringLiteral("admin");
        auth.password = QStringLiteral("admin password");
        m_asker->startSynchronizingTimeWithPeer(askedId(), QStringLiteral("127.0.0.1"), listener->port(), auth);
    }

    bool sameSource() const { return m_asker->usedTimePriorityKey() == m_asked->usedTimePriorityKey(); }

    // How far the server's time is from the truth. Read between two readings of the truth at
    // most a millisecond apart: a test thread switched out between the two clocks would add
    // the time it was out to the offset.
    static qint64 offset(const TimeSynchronizationManager& manager)
    {
        for (int attempt = 0;; ++attempt)
        {
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            const qint64 server = manager.getSyncTime();
            const qint64 after = QDateTime::currentMSecsSinceEpoch();
            if (after - before <= 1 || attempt == kOffsetReadings)
                return server - before;
        }
    }
    static constexpr int kOffsetReadings = 1000;

    // The uncertainty stated when the server took a time: "(within N ms)" of its last
    // acceptance line; -1 when it took none.
    qint64 statedUncertainty(const WmUuid& server) const
    {
        static const QRegularExpression within(QStringLiteral("\\(within (\\d+) ms\\)"));
        qint64 result = -1;
        for (const QString& line: m_log->linesAt(WmLog::MainChannel, WmLog::Info))
        {
            const QRegularExpressionMatch match = within.match(line);
            if (match.hasMatch() && line.contains(QStringLiteral("Local peer id ") + server.toString()))
                result = match.captured(1).toLongLong();
        }
        return result;
    }

    int m_level = 0;
    std::unique_ptr<test::LogCapture> m_log;
    std::unique_ptr<TimeSynchronizationManager> m_asked;
    std::unique_ptr<TimeSynchronizationManager> m_asker;
    ec2::WmTimeSyncRestHandler m_handler;
    std::atomic<bool> m_holding{false};
    std::atomic<int> m_requests{0};
};

// The clocks tick in whole milliseconds, each read once on either side.
constexpr qint64 kReadingSlackMs = 3;

TEST_P(TimeSyncHeldExchangeTest, NeitherSideMovesFurtherFromTheTruthThanHalfTheMeasuredRoundTrip)
{
    const Case c = GetParam();
    if (c.source == Source::both)
    {
        // One source first, unheld; then asked again, with a fresh start of the exchange.
        startAsking();
        ASSERT_TRUE(test::waitFor([&] { return sameSource(); }));
        m_asker->stopSynchronizingTimeWithPeer(askedId());
        m_holding = true;
        const int before = m_requests;
        const qint64 askerBefore = offset(*m_asker);
        const qint64 askedBefore = offset(*m_asked);
        startAsking();
        ASSERT_TRUE(test::waitFor([&] { return m_requests >= before + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHoldMs));
        EXPECT_TRUE(sameSource());
        EXPECT_NEAR(double(askerBefore), double(offset(*m_asker)), double(kReadingSlackMs));
        EXPECT_NEAR(double(askedBefore), double(offset(*m_asked)), double(kReadingSlackMs));
        return;
    }

    const bool askerTakes = c.source == Source::asked;
    if (askerTakes)
        choosePrimary(m_asked.get(), askedId());
    else
        choosePrimary(m_asker.get(), kAsker);
    m_holding = true;
    startAsking();
    ASSERT_TRUE(test::waitFor([&] { return sameSource(); }, 20000));
    TimeSynchronizationManager& taker = askerTakes ? *m_asker : *m_asked;
    TimeSynchronizationManager& giver = askerTakes ? *m_asked : *m_asker;
    const qint64 uncertainty = statedUncertainty(askerTakes ? kAsker : askedId());
    ASSERT_GE(uncertainty, kHoldMs / 2) << "the hold is part of the round trip";
    EXPECT_LE(std::abs(offset(taker)), uncertainty + kReadingSlackMs);
    EXPECT_LE(std::abs(offset(giver)), kReadingSlackMs) << "the better time stays";
}

INSTANTIATE_TEST_SUITE_P(Held, TimeSyncHeldExchangeTest, ::testing::Values(
    Case{"answer held, the asker takes the answer", Held::answer, Source::asked},
    Case{"request held, the asker takes the answer", Held::request, Source::asked},
    Case{"answer held, the asked server takes the echo", Held::answer, Source::asker},
    Case{"request held, the asked server takes the echo", Held::request, Source::asker},
    Case{"request held, one source: nothing moves", Held::request, Source::both},
    Case{"answer held, one source: nothing moves", Held::answer, Source::both}),
    [](const ::testing::TestParamInfo<Case>& info)
    {
        const char* held = info.param.held == Held::answer ? "AnswerHeld" : "RequestHeld";
        const char* source = info.param.source == Source::asked ? "AskerTakes"
            : info.param.source == Source::asker ? "AskedTakes" : "OneSource";
        return std::string(held) + source;
    });

} // namespace held_exchange
