// The synchronised clock of one peer: the acceptance rule, the local key, the primary
// choice, internet time with its retry schedule, the clock watch and peers' system times,
// all with a controllable operating-system clock and internet source.
#include "time/clock_arithmetic.h"
#include "database/db_manager.h"
#include "time/internet_time_fetcher.h"
#include "base/settings.h"
#include "time/time_synchronization_manager.h"
#include "database/transaction_log.h"

#include "common/identity/wm_common_module.h"
#include "common/host/wm_runtime_info_manager.h"
#include "common/concurrency/wm_sync_time.h"

#include "support/log_capture.h"
#include "support/stand_in_http_server.h"
#include "support/test_support.h"
#include "time_sync_manager_fixture.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace test::time_sync;
using TimeSyncManagerTest = TimeSyncManagerFixture;

TEST_F(TimeSyncManagerTest, StartsOnItsOwnClockWithItsOwnKey)
{
    auto manager = make();
    const TimePriorityKey key = manager->localTimePriorityKey();
    EXPECT_TRUE(key.hasFlag(TimePriorityKey::peerIsServer));
    EXPECT_TRUE(key.hasFlag(TimePriorityKey::peerStarted));
    EXPECT_EQ(TimePriorityKey::seedOf(kB.toByteArray()), key.seed);
    EXPECT_EQ(key, manager->usedTimePriorityKey());
    EXPECT_NEAR(double(kStartClock), double(manager->getSyncTime()), 1000.0);

    auto client = make(Wm::PeerType::desktopClient, kA);
    EXPECT_FALSE(client->localTimePriorityKey().hasFlag(TimePriorityKey::peerIsServer));
}

TEST_F(TimeSyncManagerTest, AcceptanceRule)
{
    struct Case
    {
        const char* what;
        int keyStep;      // -1 lower than the used key, 0 equal, 1 higher
        qint64 offsetMs;  // reported time minus synchronised time now
        quint32 rttMs;
        WmUuid from;
        bool trusted;
        bool accepted;
    };
    // Between equal keys a time ahead beyond the bound is a drift, which this peer follows
    // whichever id is greater; one behind beyond it arrived late and is never taken.
    const Case cases[] = {
        {"equal key within the 100 ms floor", 0, 60, 10, kC, true, false},
        {"equal key within the floor, behind", 0, -99, 10, kC, true, false},
        {"equal key ahead beyond the limit, greater peer id", 0, 400, 10, kC, true, true},
        {"equal key ahead beyond the limit, smaller peer id", 0, 400, 10, kA, true, true},
        {"equal key behind beyond the limit, greater peer id", 0, -400, 10, kC, true, false},
        {"equal key behind beyond the limit, smaller peer id", 0, -400, 10, kA, true, false},
        {"rtt 80 gives a limit of 160", 0, 110, 80, kC, true, false},
        {"rtt 80, ahead beyond 160", 0, 260, 80, kC, true, true},
        {"rtt 80, behind beyond 160", 0, -260, 80, kC, true, false},
        {"lower key, whatever the time", -1, 10000000, 0, kC, true, false},
        {"higher key, same time", 1, 0, 0, kA, true, true},
        {"higher key, behind", 1, -5000, 0, kA, true, true},
        {"higher key from a peer that is not a connected server", 1, 5000, 0, kC, false, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        auto manager = make();
        const TimePriorityKey used = manager->usedTimePriorityKey();
        TimePriorityKey reported = used;
        if (c.keyStep > 0)
        {
            reported = ownKeyOf(c.from, used);
            announce(manager.get(), c.from, reported);
        }
        if (c.keyStep < 0)
            reported.flags &= ~TimePriorityKey::peerIsServer;
        int timeChanges = 0;
        QObject::connect(manager.get(), &TimeSynchronizationManager::timeChanged, [&] { ++timeChanges; });
        const qint64 reportedTime = manager->getSyncTime() + c.offsetMs - c.rttMs / 2;
        manager->processTimeSyncInfoHeader(c.from, header(reportedTime, reported), c.rttMs, c.trusted);
        if (!c.accepted)
        {
            EXPECT_EQ(used, manager->usedTimePriorityKey());
            EXPECT_EQ(0, timeChanges);
            continue;
        }
        EXPECT_EQ(1, timeChanges);
        EXPECT_NEAR(double(reportedTime + c.rttMs / 2), double(manager->getSyncTime()), 50.0);
        if (c.keyStep == 0)
        {
            // A tie-break raises the used sequence; the key was this peer's, so its own too.
            EXPECT_EQ(quint16(used.sequence + 1), manager->usedTimePriorityKey().sequence);
            EXPECT_EQ(quint16(used.sequence + 1), manager->localTimePriorityKey().sequence);
        }
        else
        {
            EXPECT_EQ(reported, manager->usedTimePriorityKey());
        }
    }
}

// A peer's time counts only under a key its maker is known to have: the key in use (and,
// for a tie-break, one step above it, for a time that is not behind), this peer's own, or
// one no higher than what its maker reported of itself, with no flag it lacks.
TEST_F(TimeSyncManagerTest, ATimeCountsOnlyUnderAKeyItsMakerIsKnownToHave)
{
    enum class Reported { none, same, lower, withoutInternet };
    struct Case
    {
        const char* what;
        std::function<TimePriorityKey(const TimePriorityKey& used)> key;
        Reported reported; // what kC reported of its own key, against the stated one
        qint64 offsetMs;
        bool accepted;
    };
    const auto ofC = [](const TimePriorityKey& used) { return ownKeyOf(kC, used); };
    const auto ofCWithInternet = [](const TimePriorityKey& used)
    {
        TimePriorityKey key = ownKeyOf(kC, used);
        key.setFlag(TimePriorityKey::peerSyncedWithInternet);
        return key;
    };
    const Case cases[] = {
        {"the top key, every flag", [](const TimePriorityKey&) { return TimePriorityKey::fromValue(~0ULL >> 1); },
            Reported::none, 60000, false},
        {"a server's own key as it reported it", ofC, Reported::same, 60000, true},
        {"a server's own key, before it reported any", ofC, Reported::none, 60000, false},
        {"a sequence above the one its maker reported", ofC, Reported::lower, 60000, false},
        {"internet time its maker does not have", ofCWithInternet, Reported::withoutInternet, 60000, false},
        {"internet time its maker has", ofCWithInternet, Reported::same, 60000, true},
        {"one step above the key in use, ahead: a tie-break", [](const TimePriorityKey& used) { return above(used); },
            Reported::none, 60000, true},
        {"one step above the key in use, behind", [](const TimePriorityKey& used) { return above(used); },
            Reported::none, -60000, false},
        {"two steps above the key in use", [](const TimePriorityKey& used) { return above(above(used)); },
            Reported::none, 60000, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        auto manager = make();
        const TimePriorityKey used = manager->usedTimePriorityKey();
        const TimePriorityKey stated = c.key(used);
        TimePriorityKey reported = stated;
        if (c.reported == Reported::lower)
            --reported.sequence;
        if (c.reported == Reported::withoutInternet)
            reported.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
        if (c.reported != Reported::none)
            announce(manager.get(), kC, reported);
        const qint64 time = manager->getSyncTime() + c.offsetMs;
        manager->processTimeSyncInfoHeader(kC, header(time, stated), 0, true);
        if (c.accepted)
        {
            EXPECT_NE(used, manager->usedTimePriorityKey());
            EXPECT_NEAR(double(time), double(manager->getSyncTime()), 1000.0);
            continue;
        }
        EXPECT_EQ(used, manager->usedTimePriorityKey());
        EXPECT_NEAR(double(kStartClock), double(manager->getSyncTime()), 1000.0);
    }
}

// A server that runs on the system's time takes a step beyond the bound from one peer only
// when internet time or the chosen primary time server stands behind it, and logs the
// refusal as critical with the peer and the step; within the bound the acceptance rule holds
// as before. A new server takes its first time whatever the step.
TEST_F(TimeSyncManagerTest, AStepBeyondTheBoundNeedsInternetTimeOrThePrimaryChoice)
{
    constexpr qint64 kMinuteMs = 60000;
    constexpr qint64 kDayMs = 24 * 60 * kMinuteMs;
    enum class Kind { higher, inUse, internet, primary, internetItLacks };
    struct Case
    {
        const char* what;
        Kind kind;
        qint64 offsetMs;
        bool onSystemTime;
        bool accepted;
    };
    const Case cases[] = {
        {"a higher key, four minutes ahead", Kind::higher, 4 * kMinuteMs, true, true},
        {"a higher key, four minutes behind", Kind::higher, -4 * kMinuteMs, true, true},
        {"a higher key, thirty days ahead", Kind::higher, 30 * kDayMs, true, false},
        {"a higher key, ten years behind", Kind::higher, -3652 * kDayMs, true, false},
        {"the key in use, a minute ahead", Kind::inUse, kMinuteMs, true, true},
        {"the key in use, ten minutes ahead", Kind::inUse, 10 * kMinuteMs, true, false},
        {"internet time of its maker, thirty days ahead", Kind::internet, 30 * kDayMs, true, true},
        {"the chosen primary time server, two hours behind", Kind::primary, -120 * kMinuteMs, true, true},
        {"an internet flag its maker lacks, thirty days ahead", Kind::internetItLacks, 30 * kDayMs, true, false},
        {"a new server's first time, thirty days ahead", Kind::higher, 30 * kDayMs, false, true},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        auto manager = make();
        if (c.onSystemTime)
            ASSERT_NO_FATAL_FAILURE(join(manager.get()));
        const TimePriorityKey used = manager->usedTimePriorityKey();
        TimePriorityKey key = c.kind == Kind::inUse ? used : ownKeyOf(kC, used);
        if (c.kind == Kind::internet || c.kind == Kind::internetItLacks)
            key.setFlag(TimePriorityKey::peerSyncedWithInternet);
        if (c.kind == Kind::primary)
            key.setFlag(TimePriorityKey::peerIsPrimaryTimeServer);
        TimePriorityKey reported = key;
        if (c.kind == Kind::internetItLacks)
            reported.setFlag(TimePriorityKey::peerSyncedWithInternet, false);
        if (c.kind != Kind::inUse)
            announce(manager.get(), kC, reported);

        test::LogCapture log;
        const qint64 before = manager->getSyncTime();
        manager->processTimeSyncInfoHeader(kC, header(before + c.offsetMs, key), 0, true);
        const QStringList critical = log.linesAt(WmLog::MainChannel, WmLog::Critical);
        if (c.accepted)
        {
            EXPECT_NEAR(double(before + c.offsetMs), double(manager->getSyncTime()), 1000.0);
            EXPECT_TRUE(critical.isEmpty()) << critical.join(QLatin1Char('\n')).toStdString();
            continue;
        }
        EXPECT_EQ(used, manager->usedTimePriorityKey());
        EXPECT_NEAR(double(before), double(manager->getSyncTime()), 1000.0);
        ASSERT_EQ(1, critical.size());
        EXPECT_TRUE(critical[0].contains(kC.toString())) << critical[0].toStdString();
        EXPECT_TRUE(critical[0].contains(QString::number(c.offsetMs))) << critical[0].toStdString();
    }
}

// The server's own internet time steps it whatever the distance.
TEST_F(TimeSyncManagerTest, InternetTimeStepsAServerOnTheSystemsTimeBeyondTheBound)
{
    auto manager = make();
    ASSERT_NO_FATAL_FAILURE(join(manager.get()));
    const qint64 internet = kStartClock + 30LL * 24 * 3600 * 1000;
    manager->onTimeFetchingDone(internet, 0);
    EXPECT_TRUE(manager->usedTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    EXPECT_NEAR(double(internet), double(manager->getSyncTime()), 1000.0);
}

// A time known only within six seconds either way says nothing about a clock, whatever its rank.
TEST_F(TimeSyncManagerTest, AnOverlongRoundTripIsNotTaken)
{
    auto manager = make();
    const TimePriorityKey used = manager->usedTimePriorityKey();
    manager->processTimeSyncInfoHeader(kC, header(kStartClock + 3600000, above(used)), 12000, true);
    EXPECT_EQ(used, manager->usedTimePriorityKey());
    EXPECT_NEAR(double(kStartClock), double(manager->getSyncTime()), 1000.0);
}

TEST_F(TimeSyncManagerTest, MalformedHeaderChangesNothing)
{
    auto manager = make();
    const TimePriorityKey used = manager->usedTimePriorityKey();
    for (const char* value: {"", "garbage", "1_2_3", "_____", "99999999999999999999999_1_x"})
    {
        manager->processTimeSyncInfoHeader(kC, value, 0, true);
        EXPECT_EQ(used, manager->usedTimePriorityKey()) << value;
    }
}

TEST_F(TimeSyncManagerTest, ForgettingRaisesTheSequenceAndDropsTheInternetMark)
{
    auto manager = make();
    manager->onTimeFetchingDone(kStartClock + 60000, 0);
    ASSERT_TRUE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    const quint16 sequence = manager->localTimePriorityKey().sequence;
    manager->forgetSynchronizedTime();
    manager->forgetSynchronizedTime();
    EXPECT_EQ(quint16(sequence + 2), manager->localTimePriorityKey().sequence);
    EXPECT_FALSE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    EXPECT_EQ(manager->localTimePriorityKey(), manager->usedTimePriorityKey());
    EXPECT_NEAR(double(kStartClock), double(manager->getSyncTime()), 1000.0);
}

TEST_F(TimeSyncManagerTest, ChosenAsPrimaryOnItsOwnTimeRaisesTheKeyWithoutATimeChange)
{
    auto manager = make();
    const TimePriorityKey before = manager->localTimePriorityKey();
    int timeChanges = 0;
    QObject::connect(manager.get(), &TimeSynchronizationManager::timeChanged, [&] { ++timeChanges; });
    ec2::WmTransaction<ec2::ApiIdData> choice(ec2::ApiCommand::forcePrimaryTimeServer, ec2::ApiIdData(kB));
    manager->primaryTimeServerChanged(choice);
    const TimePriorityKey after = manager->localTimePriorityKey();
    EXPECT_EQ(quint16(before.sequence + 1), after.sequence);
    EXPECT_TRUE(after.hasFlag(TimePriorityKey::peerIsPrimaryTimeServer));
    EXPECT_EQ(after, manager->usedTimePriorityKey());
    EXPECT_EQ(0, timeChanges);

    choice.params.id = kC;
    manager->primaryTimeServerChanged(choice);
    EXPECT_FALSE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerIsPrimaryTimeServer));
}

TEST_F(TimeSyncManagerTest, InternetRetrySchedule)
{
    struct Case
    {
        const char* what;
        QVariant ceiling; // ecMaxInternetTimeSyncRetryPeriodSec; invalid: absent
        std::vector<quint64> periods;
    };
    const Case cases[] = {
        {"default ceiling", QVariant(), {60, 180, 420, 900, 1860, 3600, 3600}},
        {"ceiling of 300 s", QVariant(300), {60, 180, 300, 300}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        ec2::Settings settings;
        ec2::Settings::ParamsMap params;
        if (c.ceiling.isValid())
            params[ec2::params::maxInternetTimeSyncRetryPeriodSec] = c.ceiling;
        settings.loadParams(params);
        auto manager = make();
        EXPECT_EQ(0u, manager->internetSyncPeriodSec()) << "the first request runs at once";
        for (quint64 expected: c.periods)
        {
            manager->onTimeFetchingDone(0, ECONNREFUSED);
            EXPECT_EQ(expected, manager->internetSyncPeriodSec());
        }
    }
}

TEST_F(TimeSyncManagerTest, TheSixteenthInternetFailureInARowDropsTheMark)
{
    auto manager = make();
    manager->onTimeFetchingDone(kStartClock + 5000, 0);
    ASSERT_TRUE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    for (int failure = 1; failure <= 15; ++failure)
        manager->onTimeFetchingDone(-1, ETIMEDOUT);
    EXPECT_TRUE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    manager->onTimeFetchingDone(0, ETIMEDOUT);
    EXPECT_FALSE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
}

TEST_F(TimeSyncManagerTest, InternetTimeMarksTheKeyAndRaisesTheSequenceOnlyWhenFarOff)
{
    {
        SCOPED_TRACE("15 s from the synchronised time: marked, sequence kept");
        auto manager = make();
        const TimePriorityKey before = manager->localTimePriorityKey();
        manager->onTimeFetchingDone(manager->getSyncTime() + 15000, 0);
        const TimePriorityKey after = manager->localTimePriorityKey();
        EXPECT_TRUE(after.hasFlag(TimePriorityKey::peerSyncedWithInternet));
        EXPECT_EQ(before.sequence, after.sequence);
        EXPECT_EQ(after, manager->usedTimePriorityKey());
        EXPECT_NEAR(double(kStartClock + 15000), double(manager->getSyncTime()), 1000.0);
        EXPECT_EQ(3600u, manager->internetSyncPeriodSec());
    }
    {
        SCOPED_TRACE("25 s away: the sequence goes up");
        auto manager = make();
        const TimePriorityKey before = manager->localTimePriorityKey();
        manager->onTimeFetchingDone(manager->getSyncTime() - 25000, 0);
        EXPECT_EQ(quint16(before.sequence + 1), manager->localTimePriorityKey().sequence);
    }
    {
        SCOPED_TRACE("the configured period; 0 would make the requests spin and keeps the default");
        ec2::Settings settings;
        settings.loadParams({{ec2::params::internetSyncTimePeriodSec, 120}});
        auto manager = make();
        manager->onTimeFetchingDone(manager->getSyncTime(), 0);
        EXPECT_EQ(120u, manager->internetSyncPeriodSec());
        settings.loadParams({{ec2::params::internetSyncTimePeriodSec, 0}});
        manager->onTimeFetchingDone(manager->getSyncTime(), 0);
        EXPECT_EQ(3600u, manager->internetSyncPeriodSec());
    }
}

TEST_F(TimeSyncManagerTest, ClockWatch)
{
    // Each step moves the system clock and runs one check.
    struct Case
    {
        const char* what;
        std::vector<qint64> stepsMs;
        bool onForeignTime;
        bool resync;
    };
    const Case cases[] = {
        {"11 s forward on its own time", {11000}, false, true},
        {"11 s back on its own time", {-11000}, false, true},
        {"9 s forward", {9000}, false, false},
        {"two steps of 6 s", {6000, 6000}, false, true},
        {"a drift of 1 s a check for 11 checks", std::vector<qint64>(11, 1000), false, true},
        {"6 s forward and back", {6000, -6000}, false, false},
        {"11 s on another server's time", {11000}, true, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        m_clock = kStartClock;
        auto manager = make();
        if (c.onForeignTime)
        {
            manager->processTimeSyncInfoHeader(kC,
                header(manager->getSyncTime(), above(manager->usedTimePriorityKey())), 0, true);
        }
        const TimePriorityKey before = manager->localTimePriorityKey();
        for (const qint64 step: c.stepsMs)
        {
            m_clock += step;
            manager->checkSystemTimeForChange();
        }
        const bool resynced = manager->localTimePriorityKey().sequence != before.sequence;
        EXPECT_EQ(c.resync, resynced);
        if (c.resync)
        {
            EXPECT_NEAR(double(m_clock.load()), double(manager->getSyncTime()), 1000.0);
            // The resync is the watch's new reference: a steady clock causes no other.
            const TimePriorityKey after = manager->localTimePriorityKey();
            manager->checkSystemTimeForChange();
            EXPECT_EQ(after.sequence, manager->localTimePriorityKey().sequence);
        }
    }
}

TEST_F(TimeSyncManagerTest, ClockWatchKeepsARestoredTimeUntilTheClockMoves)
{
    QTemporaryDir dir;
    ec2::WmDbManager db;
    ec2::WmTransactionLog log(&db);
    ASSERT_TRUE(db.init(nullptr, QUrl::fromLocalFile(dir.path())));
    ASSERT_TRUE(db.saveMiscParam("sync_time_delta", "-3600000")); // the system ran an hour behind
    m_clock = kStartClock;
    auto manager = make();
    manager->onDbManagerOpened();
    const quint16 sequence = manager->localTimePriorityKey().sequence;
    for (int check = 0; check < 3; ++check)
        manager->checkSystemTimeForChange();
    EXPECT_EQ(sequence, manager->localTimePriorityKey().sequence);
    EXPECT_NEAR(double(kStartClock + 3600000), double(manager->getSyncTime()), 1000.0);

    m_clock += 6000;
    manager->checkSystemTimeForChange();
    m_clock += 6000;
    manager->checkSystemTimeForChange();
    EXPECT_NE(sequence, manager->localTimePriorityKey().sequence);
    EXPECT_NEAR(double(m_clock.load()), double(manager->getSyncTime()), 1000.0);
}

// A server whose own clock is far from the system's time keeps the offset in its database;
// at the next start it takes it up before the start-up stamps anything: the camera that the
// start sets offline is stamped in the system's time, not in the server's own.
TEST_F(TimeSyncManagerTest, TheStoredOffsetIsTakenUpBeforeTheStartUpStampsAnything)
{
    QTemporaryDir dir;
    ec2::WmTransaction<ec2::ApiResourceStatusData> online(ec2::ApiCommand::setResourceStatus);
    {
        ec2::WmDbManager db;
        ec2::WmTransactionLog log(&db);
        ASSERT_TRUE(db.init(nullptr, QUrl::fromLocalFile(dir.path())));
        ASSERT_TRUE(db.saveMiscParam("sync_time_delta", "-3600000")); // the system's time an hour ahead
        ec2::WmTransaction<ec2::ApiStreamHubData> server(ec2::ApiCommand::saveStreamHub);
        server.params.id = WmCommonModule::instance()->moduleGUID();
        server.params.name = QStringLiteral("this server");
        server.isLocal = true;
        ASSERT_EQ(ec2::ErrorCode::ok, db.executeTransaction(server, QByteArray()));
        ec2::WmTransaction<ec2::ApiCameraData> camera(ec2::ApiCommand::saveCamera);
        camera.params.id = WmUuid::createUuid();
        camera.params.parentId = WmCommonModule::instance()->moduleGUID();
        camera.params.name = QStringLiteral("camera");
        camera.isLocal = true;
        ASSERT_EQ(ec2::ErrorCode::ok, db.executeTransaction(camera, QByteArray()));
        online.params.id = camera.params.id;
        online.params.status = Wm::ResourceStatus::online;
        online.isLocal = true;
        ASSERT_EQ(ec2::ErrorCode::ok, db.executeTransaction(online, QByteArray()));
    }
    m_clock = kStartClock;
    ec2::WmDbManager db;
    ec2::WmTransactionLog log(&db);
    auto manager = make();
    ASSERT_TRUE(db.init(nullptr, QUrl::fromLocalFile(dir.path())));
    QSqlQuery query(QSqlDatabase::database(QStringLiteral("WmDbManager")));
    query.prepare(QStringLiteral("SELECT timestamp FROM transaction_log WHERE tran_guid = ?"));
    query.addBindValue(log.transactionHash(online.params).toRfc4122());
    ASSERT_TRUE(query.exec() && query.next()) << "the start set the camera offline";
    EXPECT_NEAR(double(kStartClock + 3600000), double(query.value(0).toLongLong()), 1000.0);
}

TEST_F(TimeSyncManagerTest, PeersSystemTimesAreKeptAdvancedAndForgottenWithThePeer)
{
    auto manager = make(Wm::PeerType::desktopClient, kA);
    ec2::WmTransaction<ec2::ApiPeerSystemTimeData> report(ec2::ApiCommand::broadcastPeerSystemTime);
    report.params.peerID = kC;
    report.params.timePriorityKey = 0x10030000000aULL;
    report.params.systemTime = 1000;
    int signals_ = 0;
    QObject::connect(manager.get(), &TimeSynchronizationManager::peerTimeChanged,
        [&](const WmUuid& peer, qint64, qint64 peerTime) { ++signals_; EXPECT_EQ(kC, peer); EXPECT_EQ(1000, peerTime); });
    manager->peerSystemTimeReceived(report);
    EXPECT_EQ(1, signals_);
    const auto known = manager->getKnownPeersSystemTime();
    ASSERT_EQ(1u, known.size());
    EXPECT_EQ(kC, known[0].peerID);
    EXPECT_EQ(0x10030000000aULL, known[0].timePriorityKey);
    EXPECT_GE(known[0].systemTime, 1000);
    const WmPeerTimeInfoList list = manager->getPeerTimeInfoList();
    ASSERT_EQ(1, list.size());
    EXPECT_EQ(kC, list[0].peerId);
    EXPECT_GE(list[0].time, 1000);
    EXPECT_LT(list[0].time, 1000 + 60000);

    manager->onPeerLost(ec2::ApiPeerAliveData(ec2::ApiPeerData(kC, WmUuid(), Wm::PeerType::server), false));
    EXPECT_TRUE(manager->getKnownPeersSystemTime().empty());
    EXPECT_TRUE(manager->getPeerTimeInfoList().isEmpty());
}

// The process's synchronised clock (transaction stamps, dumps, reports) is this manager's
// while it lives, and the local clock once it is gone.
TEST_F(TimeSyncManagerTest, TheProcessClockReadsTheSynchronisedTime)
{
    constexpr qint64 kDayMs = 24LL * 3600 * 1000;
    m_clock = QDateTime::currentMSecsSinceEpoch() + kDayMs;
    {
        auto manager = make();
        EXPECT_NEAR(double(manager->getSyncTime()), double(WmSyncTime::currentMSecsSinceEpoch()), 1000.0);
    }
    EXPECT_NEAR(double(QDateTime::currentMSecsSinceEpoch()), double(WmSyncTime::currentMSecsSinceEpoch()), 1000.0);
}

// A server publishes its key in its runtime information whenever internet time changes it.
TEST_F(TimeSyncManagerTest, AServersKeyIsPublishedInItsRuntimeInformation)
{
    WmRuntimeInfoManager runtimeInfo;
    const WmUuid local = WmCommonModule::instance()->moduleGUID();
    WmPeerRuntimeInfo published;
    published.data.peer = ec2::ApiPeerData(local, WmUuid::createUuid(), Wm::PeerType::server);
    runtimeInfo.updateLocalItem(published);
    std::vector<WmPeerRuntimeInfo> changes;
    QObject::connect(&runtimeInfo, &WmRuntimeInfoManager::runtimeInfoChanged,
        [&](const WmPeerRuntimeInfo& info) { changes.push_back(info); });

    auto manager = make(Wm::PeerType::server, local);
    manager->onTimeFetchingDone(kStartClock + 60000, 0);
    ASSERT_TRUE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(manager->localTimePriorityKey().toUInt64(), changes[0].data.serverTimePriority);
    EXPECT_EQ(runtimeInfo.localInfo().data.version, changes[0].data.version);
    EXPECT_EQ(2, changes[0].data.version); // above the published one, so peers take it

    manager->onTimeFetchingDone(manager->getSyncTime(), 0); // the same key: nothing to spread
    EXPECT_EQ(1u, changes.size());
}

// Before the host published the server's entry, a new key makes none (an entry without
// the peer's instance would reach the peers); the host publishes the key with its entry.
TEST_F(TimeSyncManagerTest, AKeyChangedBeforeTheEntryIsPublishedMakesNoEntry)
{
    WmRuntimeInfoManager runtimeInfo;
    auto manager = make(Wm::PeerType::server, WmCommonModule::instance()->moduleGUID());
    manager->onTimeFetchingDone(kStartClock + 60000, 0);
    ASSERT_TRUE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    EXPECT_FALSE(runtimeInfo.hasItem(WmCommonModule::instance()->moduleGUID()));
}

// The server's entry is first published while internet time changes the key: the
// publication took the key as it was, and the change still reaches the entry.
TEST_F(TimeSyncManagerTest, AKeyChangedWhileTheEntryIsFirstPublishedIsPublishedAfterIt)
{
    WmRuntimeInfoManager runtimeInfo;
    const WmUuid local = WmCommonModule::instance()->moduleGUID();
    auto manager = make(Wm::PeerType::server, local);
    const quint64 before = manager->localTimePriorityKey().toUInt64();
    std::atomic<bool> done{false};
    std::thread internet;
    runtimeInfo.changeLocalItem([&](WmPeerRuntimeInfo* info)
        {
            info->data.peer = ec2::ApiPeerData(local, WmUuid::createUuid(), Wm::PeerType::server);
            info->data.serverTimePriority = manager->localTimePriorityKey().toUInt64();
            // Internet time arrives now, in another thread, and changes the key before
            // this first entry is stored; its publication is given time to end meanwhile.
            internet = std::thread([&]()
                {
                    manager->onTimeFetchingDone(kStartClock + 60000, 0);
                    done = true;
                });
            EXPECT_TRUE(test::waitFor([&]() { return manager->localTimePriorityKey().toUInt64() != before; }));
            test::waitFor([&]() { return done.load(); }, 300);
            return true;
        });
    internet.join();
    EXPECT_TRUE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
    EXPECT_EQ(manager->localTimePriorityKey().toUInt64(), runtimeInfo.localInfo().data.serverTimePriority);
    EXPECT_EQ(2, runtimeInfo.localInfo().data.version);
}

TEST_F(TimeSyncManagerTest, ClientsAskForAPrimaryServerOnlyWhenServersTieWithoutInternetTime)
{
    struct Case
    {
        const char* what;
        std::vector<quint16> flags;
        bool asks;
    };
    const Case cases[] = {
        {"two servers 0x1003", {0x1003, 0x1003}, true},
        {"one of them primary", {0x1003, 0x1007}, false},
        {"both with internet time", {0x100b, 0x100b}, false},
        {"no system times known", {}, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        auto manager = make(Wm::PeerType::desktopClient, kA);
        ec2::WmTransaction<ec2::ApiPeerSystemTimeDataList> known(ec2::ApiCommand::getKnownPeersSystemTime);
        quint32 seed = 1;
        for (quint16 flags: c.flags)
        {
            ec2::ApiPeerSystemTimeData data;
            data.peerID = WmUuid::createUuid();
            data.timePriorityKey = (quint64(flags) << 32) | seed++;
            data.systemTime = kStartClock;
            known.params.push_back(data);
        }
        manager->knownPeersSystemTimeReceived(known);
        int asked = 0;
        QObject::connect(manager.get(), &TimeSynchronizationManager::primaryTimeServerSelectionRequired,
            [&] { ++asked; });
        manager->checkIfManualTimeServerSelectionIsRequired(0);
        EXPECT_EQ(c.asks ? 1 : 0, asked);
    }
}

TEST_F(TimeSyncManagerTest, StopIsIdempotentAndStopsTheWork)
{
    auto manager = make();
    manager->pleaseStop();
    manager->pleaseStop();
    EXPECT_FALSE(manager->isStarted());
    const TimePriorityKey key = manager->localTimePriorityKey();
    manager->onTimeFetchingDone(0, ETIMEDOUT); // a late answer arms nothing and does not crash
    EXPECT_EQ(key.sequence, manager->localTimePriorityKey().sequence);
}

// Times no clock could read, however well ranked their source: refused before any sum
// with the round trip, the elapsed time or the local clock is made from them.
TEST_F(TimeSyncManagerTest, ATimeNoClockCouldReadIsRefusedFromAnySource)
{
    struct Case
    {
        const char* what;
        qint64 syncTime;
        quint32 rttMs;
        bool accepted;
    };
    const Case cases[] = {
        {"near the largest, plus half the round trip", kMaxTime - 10, 100, false},
        {"the largest, advanced by the elapsed time", kMaxTime, 0, false},
        {"near the smallest, taken from the local clock", kMinTime + 5, 0, false},
        {"before the epoch", -1, 0, false},
        {"after the year 9999", ec2::kMaxPlausibleTimeMs + 1, 0, false},
        {"the end of the year 9999, plus half the round trip", ec2::kMaxPlausibleTimeMs, 100, true},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        auto manager = make();
        const TimePriorityKey used = manager->usedTimePriorityKey();
        const TimePriorityKey better = ownKeyOf(kC, used);
        announce(manager.get(), kC, better);
        int timeChanges = 0;
        QObject::connect(manager.get(), &TimeSynchronizationManager::timeChanged, [&] { ++timeChanges; });
        manager->processTimeSyncInfoHeader(kC, header(c.syncTime, better), c.rttMs, true);
        QThread::msleep(2); // the synchronised time is read after its clock moved on
        const qint64 syncTime = manager->getSyncTime();
        const ec2::TimeSyncInfo published = manager->getTimeSyncInfo();
        if (c.accepted)
        {
            EXPECT_EQ(better, manager->usedTimePriorityKey());
            EXPECT_EQ(1, timeChanges);
            EXPECT_NEAR(double(c.syncTime + c.rttMs / 2), double(syncTime), 1000.0);
            continue;
        }
        EXPECT_EQ(used, manager->usedTimePriorityKey());
        EXPECT_EQ(0, timeChanges);
        EXPECT_NEAR(double(kStartClock), double(syncTime), 1000.0);
        EXPECT_NEAR(double(kStartClock), double(published.syncTime), 1000.0);
    }

    SCOPED_TRACE("an internet answer");
    for (const qint64 answer: {kMaxTime - 1, ec2::kMaxPlausibleTimeMs + 1})
    {
        auto manager = make();
        manager->onTimeFetchingDone(answer, 0);
        QThread::msleep(2);
        EXPECT_FALSE(manager->localTimePriorityKey().hasFlag(TimePriorityKey::peerSyncedWithInternet));
        EXPECT_NEAR(double(kStartClock), double(manager->getSyncTime()), 1000.0);
        EXPECT_EQ(60u, manager->internetSyncPeriodSec()) << "counted as a failed request";
    }
}

// The offset stored by an earlier run is the local clock minus the synchronised time; one
// that no two clocks could have is not applied.
TEST_F(TimeSyncManagerTest, AStoredOffsetNoTwoClocksCouldHaveIsIgnored)
{
    QTemporaryDir dir;
    ec2::WmDbManager db;
    ec2::WmTransactionLog log(&db);
    ASSERT_TRUE(db.init(nullptr, QUrl::fromLocalFile(dir.path())));
    struct Case
    {
        QByteArray stored;
        qint64 expectedSyncTime;
    };
    const Case cases[] = {
        {"-3600000", kStartClock + 3600000},
        {QByteArray::number(kMinTime), kStartClock},
        {QByteArray::number(kMaxTime), kStartClock},
        {QByteArray::number(-ec2::kMaxPlausibleTimeMs - 1), kStartClock},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.stored.constData());
        ASSERT_TRUE(db.saveMiscParam("sync_time_delta", c.stored));
        auto manager = make();
        manager->onDbManagerOpened();
        QThread::msleep(2);
        EXPECT_NEAR(double(c.expectedSyncTime), double(manager->getSyncTime()), 1000.0);
    }
}

// A writer stamps its change with this clock while it holds the database lock; the restore
// at the database's initialisation reads and writes the database. Run side by side, each
// while the other holds its lock, they must both finish: neither lock is waited for while
// holding the other.
TEST_F(TimeSyncManagerTest, TheRestoreFromTheDatabaseAndAStampingWriterNeverWaitForEachOther)
{
    QTemporaryDir dir;
    ec2::WmDbManager db;
    ec2::WmTransactionLog log(&db);
    ASSERT_TRUE(db.init(nullptr, QUrl::fromLocalFile(dir.path())));
    ASSERT_TRUE(db.saveMiscParam("time_priority_key", QByteArray::number(7ULL << 48))); // sequence 7

    // The restore reads the operating-system clock with the time mutex held: there it lets
    // the writer take the database lock and waits until it has.
    std::mutex steps;
    std::condition_variable stepped;
    std::thread::id restorer;
    bool clockHeld = false;
    bool writerHoldsDatabase = false;
    auto manager = std::make_unique<TimeSynchronizationManager>(int(Wm::PeerType::server));
    manager->setLocalPeerId(kB);
    manager->setServerPeerCheck([](const WmUuid&) { return true; });
    manager->setInternetTimeFetcher(std::make_unique<SilentFetcher>(&m_internetRequests));
    manager->setSystemClock([&]
        {
            std::unique_lock<std::mutex> lock(steps);
            if (std::this_thread::get_id() == restorer && !clockHeld)
            {
                clockHeld = true;
                stepped.notify_all();
                stepped.wait_for(lock, std::chrono::seconds(10), [&] { return writerHoldsDatabase; });
            }
            return m_clock.load();
        });
    manager->start();
    // Synchronised with a peer: the restore then stores the offset.
    manager->processTimeSyncInfoHeader(kC, header(kStartClock + 5000, above(manager->usedTimePriorityKey())), 0, true);

    std::atomic<int> finished{0};
    std::thread restore([&]
        {
            {
                std::lock_guard<std::mutex> lock(steps);
                restorer = std::this_thread::get_id();
            }
            manager->onDbManagerInitialized();
            ++finished;
        });
    std::thread writer([&]
        {
            {
                std::unique_lock<std::mutex> lock(steps);
                stepped.wait(lock, [&] { return clockHeld; });
            }
            ec2::WmDbManager::WmDbTransactionLocker locker(db.getTransaction());
            {
                std::lock_guard<std::mutex> lock(steps);
                writerHoldsDatabase = true;
                stepped.notify_all();
            }
            log.getTimeStamp();
            ++finished;
        });
    // On the old order both wait forever: the program stops rather than hang the run.
    const QDeadlineTimer deadline(60000);
    while (finished < 2 && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (finished < 2)
    {
        std::fprintf(stderr, "deadlock: the restore and a stamping writer wait for each other's lock\n");
        std::abort();
    }
    restore.join();
    writer.join();
    QByteArray delta;
    ASSERT_TRUE(db.readMiscParam("sync_time_delta", &delta));
    // The local clock runs 5 s behind the adopted time, less what elapsed since.
    EXPECT_LE(delta.toLongLong(), -5000);
    EXPECT_GT(delta.toLongLong(), -5000 - 60000);
    EXPECT_EQ(7, manager->localTimePriorityKey().sequence);
}

// What a peer reports of its operating-system clock is kept only when a clock could read
// it: the initial data of every client advances each kept time by the time elapsed since.
TEST_F(TimeSyncManagerTest, APeersSystemTimeNoClockCouldReadIsRefused)
{
    auto manager = make(Wm::PeerType::desktopClient, kA);
    int reports = 0;
    QObject::connect(manager.get(), &TimeSynchronizationManager::peerTimeChanged, [&] { ++reports; });
    manager->peerSystemTimeReceived(systemTimeReport(kC, kMaxTime - 1));
    ec2::WmTransaction<ec2::ApiPeerSystemTimeDataList> known(ec2::ApiCommand::getKnownPeersSystemTime);
    for (const auto& [peer, time]: std::vector<std::pair<WmUuid, qint64>>{{kB, kStartClock},
             {WmUuid::createUuid(), kMinTime}, {WmUuid::createUuid(), -1},
             {WmUuid::createUuid(), ec2::kMaxPlausibleTimeMs + 1}, {WmUuid(), kStartClock}})
    {
        known.params.push_back(systemTimeReport(peer, time).params);
    }
    manager->knownPeersSystemTimeReceived(known);
    QThread::msleep(2);
    EXPECT_EQ(std::vector<WmUuid>{kB}, knownPeers(*manager));
    const WmPeerTimeInfoList list = manager->getPeerTimeInfoList();
    ASSERT_EQ(1, list.size());
    EXPECT_EQ(kB, list[0].peerId);
    EXPECT_EQ(1, reports);
}

// Peers choose the ids they report system times for: at most 1024 are kept. A new id
// beyond that takes the place of the peer heard from longest ago; this peer's own entry
// never goes, and a real peer that lost its place has it back at its next report.
TEST_F(TimeSyncManagerTest, PeersSystemTimesAreKeptForABoundedNumberOfPeersOldestReportFirstOut)
{
    constexpr int kCap = ec2::PeerSystemTimes::kMaxPeers;
    static_assert(kCap == 1024);
    auto manager = make(Wm::PeerType::server, kB);
    // A server reports its own time at once, from the timer thread.
    for (int i = 0; i < 500 && !knows(*manager, kB); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(knows(*manager, kB));
    manager->peerSystemTimeReceived(systemTimeReport(kC, kStartClock));
    QThread::msleep(2);
    std::vector<WmUuid> madeUp;
    for (int i = 0; i < kCap - 2; ++i)
    {
        madeUp.push_back(WmUuid::createUuid());
        manager->peerSystemTimeReceived(systemTimeReport(madeUp.back(), kStartClock));
    }
    EXPECT_EQ(size_t(kCap), knownPeers(*manager).size());
    EXPECT_TRUE(knows(*manager, kC));

    // Full: the next new id takes the place of the oldest report, kC's.
    madeUp.push_back(WmUuid::createUuid());
    manager->peerSystemTimeReceived(systemTimeReport(madeUp.back(), kStartClock));
    EXPECT_EQ(size_t(kCap), knownPeers(*manager).size());
    EXPECT_FALSE(knows(*manager, kC));
    EXPECT_TRUE(knows(*manager, madeUp.back()));

    // A flood of further ids keeps the table at its bound and this peer's own entry in it.
    for (int i = 0; i < kCap + 100; ++i)
        manager->peerSystemTimeReceived(systemTimeReport(WmUuid::createUuid(), kStartClock));
    EXPECT_EQ(size_t(kCap), knownPeers(*manager).size());
    EXPECT_TRUE(knows(*manager, kB));

    // An update of a kept id is always taken; kC is back at its next report.
    manager->peerSystemTimeReceived(systemTimeReport(kC, kStartClock + 1000));
    EXPECT_TRUE(knows(*manager, kC));
    EXPECT_EQ(size_t(kCap), knownPeers(*manager).size());
}

} // namespace
