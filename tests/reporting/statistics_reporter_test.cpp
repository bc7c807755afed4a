// The statistics reporter against a stand-in statistics server on 127.0.0.1: the servers'
// vote, the cycle texts, the plan and the last-time parameter, the report's content and
// content type, its upload credential, the delay after failures, nothing sent without a
// configured server, and no secret in a report.
#include "reporting_fixture.h"

#include "common/identity/wm_common_module.h"
#include "common/encoding/wm_json.h"

#include <QtCore/QDateTime>

#include <atomic>
#include <future>
#include <memory>

namespace {

using ec2::Ec2StaticticsReporter;
using test::ReportingFixture;
using test::StandInHttpServer;
using test::StandInRequest;

ec2::ServerVoteList votes(std::initializer_list<const char*> texts)
{
    ec2::ServerVoteList list;
    for (const char* text: texts)
    {
        ec2::ServerVote vote{WmUuid::createUuid(), std::nullopt};
        if (text)
            vote.allowed = QLatin1String(text);
        list.push_back(vote);
    }
    return list;
}

TEST(StatisticsVoteTest, TheSumOfTheVotesDecides)
{
    const struct
    {
        std::initializer_list<const char*> votes;
        bool defined;
        bool allowed;
    } cases[] = {
        {{}, false, true},
        {{nullptr, nullptr}, false, true},
        {{"true", "false", ""}, true, true},
        {{"true", "false", "false"}, true, false},
        {{"true", "yes please"}, true, true},
        {{"false"}, true, false},
        {{"maybe"}, true, false},
        {{"true"}, true, true},
    };
    for (const auto& item: cases)
    {
        const ec2::ServerVoteList list = votes(item.votes);
        EXPECT_EQ(item.defined, Ec2StaticticsReporter::isDefined(list)) << list.size();
        EXPECT_EQ(item.allowed, Ec2StaticticsReporter::isAllowed(list)) << list.size();
    }

    ec2::ServerVoteList list = votes({nullptr, "false"});
    Ec2StaticticsReporter::setAllowed(&list, true);
    EXPECT_TRUE(Ec2StaticticsReporter::isAllowed(list));
    const auto params = Ec2StaticticsReporter::votesToParams(list);
    ASSERT_EQ(2u, params.size());
    EXPECT_EQ(QStringLiteral("statisticsReportAllowed"), params[0].name);
    EXPECT_EQ(QStringLiteral("true"), params[1].value);
}

TEST(StatisticsCycleTest, SuffixesGiveTheCycleInSeconds)
{
    const std::pair<const char*, quint32> cases[] = {
        {"", 2592000}, {"0", 2592000}, {"90", 90}, {"5m", 300}, {"2h", 7200}, {"2H", 7200}, {"3d", 259200},
        {"3D", 259200}, {"1M", 2592000}, {"x5m", 2592000}, {"m", 2592000}, {"-5", 2592000}, {"99999M", 0xFFFFFFFFu},
        {"213503982334602d", 0xFFFFFFFFu}, {"18446744073709551615", 0xFFFFFFFFu}, {"18446744073709551616", 2592000},
    };
    for (const auto& [text, seconds]: cases)
        EXPECT_EQ(seconds, Ec2StaticticsReporter::secsWithPostfix(QLatin1String(text))) << text;
}

class StatisticsReporterTest: public ReportingFixture
{
};

TEST_F(StatisticsReporterTest, NothingIsSentWithoutAConfiguredStatisticsServer)
{
    startServer({});
    // An administrator's base URL alone does not turn reporting on.
    setAdminParam(Ec2StaticticsReporter::SR_SERVER_API, statistics.url().toString());
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("1"));
    reporter()->timerEvent();

    ec2::ApiStatisticsServerInfo info;
    EXPECT_EQ(ec2::ErrorCode::ok, reporter()->triggerStatisticsReport(nullptr, &info));
    EXPECT_EQ(QStringLiteral("notConfigured"), info.status);
    EXPECT_TRUE(info.url.isEmpty());
    QThread::msleep(300);
    EXPECT_TRUE(statistics.requests().isEmpty());
    EXPECT_TRUE(adminParam(Ec2StaticticsReporter::SR_LAST_TIME).isEmpty());
}

TEST_F(StatisticsReporterTest, OneServerAgainstMeansNoReport)
{
    startServer(configured());
    addServer("true");
    addServer("false");
    addServer("false");
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("1"));
    EXPECT_FALSE(Ec2StaticticsReporter::isAllowed(db()));
    reporter()->timerEvent();
    QThread::msleep(300);
    EXPECT_TRUE(statistics.requests().isEmpty());
    EXPECT_TRUE(adminParam(Ec2StaticticsReporter::SR_LAST_TIME).isEmpty());
    EXPECT_FALSE(reporter()->plannedReportTime().has_value());
}

TEST_F(StatisticsReporterTest, TheFirstTickPlansWithinTheCycleAndRecordsTheLastTime)
{
    startServer(configured());
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("100"));
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    reporter()->timerEvent();
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);

    const QDateTime last = QDateTime::fromString(adminParam(Ec2StaticticsReporter::SR_LAST_TIME), Qt::ISODate);
    ASSERT_TRUE(last.isValid());
    EXPECT_LE(before, last);
    EXPECT_GE(after, last);
    const auto plan = reporter()->plannedReportTime();
    ASSERT_TRUE(plan.has_value());
    EXPECT_LE(before.addSecs(30), *plan);
    EXPECT_GE(after.addSecs(79), *plan);
    QThread::msleep(300);
    EXPECT_TRUE(statistics.requests().isEmpty());

    // A plan beyond 1.8 cycles of a shortened cycle is made again.
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("10"));
    reporter()->timerEvent();
    const auto replanned = reporter()->plannedReportTime();
    ASSERT_TRUE(replanned.has_value());
    EXPECT_GE(last.addSecs(8), *replanned);
}

TEST_F(StatisticsReporterTest, ADueReportIsPostedAsJsonWithTheConfiguredCredential)
{
    // The stand-in server asks for Digest credentials, as a statistics server would.
    setAnswer([](const StandInRequest& request)
    {
        if (request.header("authorization").isEmpty())
        {
            return StandInHttpServer::response(401, {}, {},
                "WWW-Authenticate: Digest realm=\"statistics\", nonce=\"n1\", qop=\"auth\"\r\n");
        }
        return StandInHttpServer::response(200);
    });
    startServer(configured());
    const WmUuid server = addServer();
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("1"));
    reporter()->timerEvent();

    ASSERT_TRUE(waitFor([&] { return !adminParam(Ec2StaticticsReporter::SR_LAST_TIME).isEmpty()
        && !reporter()->plannedReportTime() && statistics.requests().size() >= 2; }));
    const QList<StandInRequest> requests = statistics.requests();
    const StandInRequest& post = requests.last();
    EXPECT_EQ("POST", post.method);
    EXPECT_EQ("/statserver/api/report", post.target);
    EXPECT_EQ("application/json", post.header("content-type"));
    EXPECT_TRUE(post.header("authorization").contains("username=\"uploader\""));
    EXPECT_FALSE(post.header("authorization").contains(kUploadPassword));

    bool ok = false;
    const auto report = QJson::deserialized(post.body, ec2::ApiSystemStatistics(), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(adminParam(Ec2StaticticsReporter::SYSTEM_ID), report.systemId.toString());
    ASSERT_EQ(1u, report.servers.size());
    EXPECT_EQ(server, report.servers[0].id);
    EXPECT_EQ(Ec2StaticticsReporter::kInitialTimerCycleMs, reporter()->timerCycleMs());
}

TEST_F(StatisticsReporterTest, FailedPostsDoubleTheDelayAndASuccessResetsIt)
{
    startServer(configured());
    setAnswer([](const StandInRequest&) { return StandInHttpServer::response(500); });
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("1"));
    quint32 expected = Ec2StaticticsReporter::kInitialTimerCycleMs;
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        ec2::ApiStatisticsServerInfo info;
        ASSERT_EQ(ec2::ErrorCode::ok, reporter()->triggerStatisticsReport(nullptr, &info));
        expected *= 2;
        ASSERT_TRUE(waitFor([&] { return reporter()->timerCycleMs() == expected; })) << attempt;
    }
    const QString lastTime = adminParam(Ec2StaticticsReporter::SR_LAST_TIME);

    // A refused connection counts the same.
    ec2::Settings::instance()->loadParams([this]
        {
            auto settings = configured();
            settings.insert(ec2::params::statisticsServerUrl, QStringLiteral("http://127.0.0.1:1"));
            return settings;
        }());
    ec2::ApiStatisticsServerInfo refused;
    reporter()->triggerStatisticsReport(nullptr, &refused);
    expected *= 2;
    ASSERT_TRUE(waitFor([&] { return reporter()->timerCycleMs() == expected; }));
    EXPECT_EQ(lastTime, adminParam(Ec2StaticticsReporter::SR_LAST_TIME));

    ec2::Settings::instance()->loadParams(configured());
    setAnswer([](const StandInRequest&) { return StandInHttpServer::response(200); });
    ec2::ApiStatisticsServerInfo info;
    ASSERT_EQ(ec2::ErrorCode::ok, reporter()->triggerStatisticsReport(nullptr, &info));
    EXPECT_EQ(QStringLiteral("initiated"), info.status);
    EXPECT_EQ(statistics.url().toString() + QStringLiteral("/statserver/api/report"), info.url);
    EXPECT_EQ(adminParam(Ec2StaticticsReporter::SYSTEM_ID), info.systemId.toString());
    EXPECT_TRUE(waitFor([&] { return reporter()->timerCycleMs() == Ec2StaticticsReporter::kInitialTimerCycleMs; }));
}

TEST_F(StatisticsReporterTest, TheDelayStopsGrowingAtOneDay)
{
    startServer(configured());
    setAnswer([](const StandInRequest&) { return StandInHttpServer::response(503); });
    quint32 expected = Ec2StaticticsReporter::kInitialTimerCycleMs;
    for (int attempt = 0; attempt < 12; ++attempt)
    {
        ec2::ApiStatisticsServerInfo info;
        ASSERT_EQ(ec2::ErrorCode::ok, reporter()->triggerStatisticsReport(nullptr, &info));
        expected = std::min(expected * 2, Ec2StaticticsReporter::kMaxTimerCycleMs);
        // The next trigger stops a running POST: wait for this one's completion.
        ASSERT_TRUE(waitFor([&] { return reporter()->timerCycleMs() == expected; })) << attempt;
    }
    EXPECT_EQ(Ec2StaticticsReporter::kMaxTimerCycleMs, reporter()->timerCycleMs());
}

TEST_F(StatisticsReporterTest, AReportCarriesNoSecret)
{
    startServer(configured());
    addServer("true", QStringLiteral("server-auth-key-secret"));
    setAdminParam(QStringLiteral("smtpPassword"), QStringLiteral("mail-password-secret"));
    setAdminParam(QStringLiteral("smtpUser"), QStringLiteral("mail-user-secret"));
    ec2::ApiUserData user;
    user.id = WmUuid::createUuid();
    user.typeId = WmUuid::createUuid();
    user.name = QStringLiteral("operator");
    user.hash = "md5$salt$hash-secret";
    user.digest = "digest-secret";
    user.email = QStringLiteral("mail-address-secret");
    ASSERT_EQ(ec2::ErrorCode::ok, update(ec2::ApiCommand::saveUser, user));
    ec2::ApiCameraData camera;
    camera.id = WmUuid::createUuid();
    camera.typeId = WmUuid::createUuid();
    camera.parentId = WmUuid::createUuid();
    camera.name = QStringLiteral("camera-name-secret");
    camera.url = QStringLiteral("rtsp://viewer:camera-password-secret@10.0.0.9/");
    camera.physicalId = QStringLiteral("physical-id-secret");
    camera.vendor = QStringLiteral("vendor");
    ASSERT_EQ(ec2::ErrorCode::ok, update(ec2::ApiCommand::saveCamera, camera));

    // What getStatisticsReport shows, and what reaches the statistics server.
    ec2::ApiSystemStatistics shown;
    ASSERT_EQ(ec2::ErrorCode::ok, reporter()->collectReportData(nullptr, &shown));
    ASSERT_EQ(1u, shown.cameras.size());
    EXPECT_EQ(QStringLiteral("vendor"), shown.cameras[0].vendor);
    ec2::ApiStatisticsServerInfo info;
    ASSERT_EQ(ec2::ErrorCode::ok, reporter()->triggerStatisticsReport(nullptr, &info));
    ASSERT_TRUE(waitFor([&] { return !statistics.requests().isEmpty(); }));
    const QByteArray sent = statistics.requests().first().body;
    bool ok = false;
    QJson::deserialized(sent, ec2::ApiSystemStatistics(), &ok);
    ASSERT_TRUE(ok);

    ec2::ApiUserDataList users;
    ASSERT_EQ(ec2::ErrorCode::ok, db()->doQuery(WmUuid(), users));
    QList<QByteArray> secrets = {"server-auth-key-secret", "mail-password-secret", "mail-user-secret",
        "hash-secret", "digest-secret", "mail-address-secret", "camera-name-secret", "camera-password-secret",
        "physical-id-secret", kUploadPassword};
    for (const ec2::ApiUserData& stored: users)
    {
        for (const QByteArray& credential: {stored.hash, stored.digest})
        {
            if (!credential.isEmpty())
                secrets << credential << credential.toBase64();
        }
    }
    for (const QByteArray& report: {QJson::serialized(shown), sent})
    {
        for (const QByteArray& secret: secrets)
            EXPECT_FALSE(report.contains(secret)) << secret.toStdString();
    }
}

TEST_F(StatisticsReporterTest, ANewSystemNameMakesANewSystemId)
{
    startServer(configured());
    ec2::ApiSystemStatistics first;
    ASSERT_EQ(ec2::ErrorCode::ok, reporter()->collectReportData(nullptr, &first));
    ec2::ApiSystemStatistics again;
    ASSERT_EQ(ec2::ErrorCode::ok, reporter()->collectReportData(nullptr, &again));
    EXPECT_FALSE(first.systemId.isNull());
    EXPECT_EQ(first.systemId, again.systemId);

    const QString name = WmCommonModule::instance()->systemName();
    WmCommonModule::instance()->setSystemName(name + QStringLiteral("-renamed"));
    ec2::ApiSystemStatistics renamed;
    ASSERT_EQ(ec2::ErrorCode::ok, reporter()->collectReportData(nullptr, &renamed));
    WmCommonModule::instance()->setSystemName(name);
    EXPECT_NE(first.systemId, renamed.systemId);
    EXPECT_EQ(renamed.systemId.toString(), adminParam(Ec2StaticticsReporter::SYSTEM_ID));
}

} // namespace

namespace {

TEST_F(StatisticsReporterTest, TheAdministratorsBaseUrlRedirectsAConfiguredReporter)
{
    test::StandInHttpServer other([](const StandInRequest&) { return StandInHttpServer::response(200); });
    startServer(configured());
    setAdminParam(Ec2StaticticsReporter::SR_SERVER_API, other.url().toString() + QStringLiteral("/base/"));
    ec2::ApiStatisticsServerInfo info;
    ASSERT_EQ(ec2::ErrorCode::ok, reporter()->triggerStatisticsReport(nullptr, &info));
    EXPECT_EQ(other.url().toString() + QStringLiteral("/base/statserver/api/report"), info.url);
    ASSERT_TRUE(waitFor([&] { return !other.requests().isEmpty(); }));
    EXPECT_EQ("/base/statserver/api/report", other.requests().first().target);
    EXPECT_TRUE(statistics.requests().isEmpty());
    other.stop();
}

} // namespace

namespace {

// A reporter of its own whose check stops in the vote until the test lets it go on: so a
// removal or a manual report meets a check that runs.
class RunningCheckTest: public ReportingFixture
{
protected:
    void makeReporter()
    {
        reporter = std::make_unique<Ec2StaticticsReporter>(db(), queryProcessor(),
            [this]
            {
                if (!m_entered.exchange(true))
                    m_enteredPromise.set_value();
                m_release.wait();
                return true;
            });
    }

    // Starts the armed check and waits until it runs.
    void startCheck()
    {
        reporter->checkNow();
        ASSERT_EQ(std::future_status::ready, m_enteredPromise.get_future().wait_for(std::chrono::seconds(20)));
    }

    void release()
    {
        if (!m_released.exchange(true))
            m_releasePromise.set_value();
    }

    void TearDown() override
    {
        release();
        reporter.reset();
        ReportingFixture::TearDown();
    }

    // How long a call that must wait for the check is given to return all the same.
    static constexpr std::chrono::milliseconds kWaiting{500};

    std::unique_ptr<Ec2StaticticsReporter> reporter;

private:
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_released{false};
    std::promise<void> m_enteredPromise;
    std::promise<void> m_releasePromise;
    std::shared_future<void> m_release = m_releasePromise.get_future().share();
};

TEST_F(RunningCheckTest, DestructionWaitsForARunningCheckThatThenSendsNothing)
{
    startServer(configured());
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("1"));
    makeReporter();
    ASSERT_NO_FATAL_FAILURE(startCheck());

    auto destroyed = std::async(std::launch::async, [this] { reporter.reset(); });
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(kWaiting));
    release();
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::seconds(20)));
    QThread::msleep(300);
    EXPECT_TRUE(statistics.requests().isEmpty());
}

TEST_F(RunningCheckTest, AManualReportDuringACheckIsTheOnlyOneSent)
{
    setAnswer([](const StandInRequest&) { return StandInHttpServer::response(500); });
    startServer(configured());
    setAdminParam(Ec2StaticticsReporter::SR_TIME_CYCLE, QStringLiteral("1"));
    makeReporter();
    ASSERT_NO_FATAL_FAILURE(startCheck());

    ec2::ApiStatisticsServerInfo info;
    auto triggered = std::async(std::launch::async,
        [this, &info] { return reporter->triggerStatisticsReport(nullptr, &info); });
    EXPECT_EQ(std::future_status::timeout, triggered.wait_for(kWaiting));
    release();
    ASSERT_EQ(std::future_status::ready, triggered.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(ec2::ErrorCode::ok, triggered.get());
    EXPECT_EQ(QStringLiteral("initiated"), info.status);

    // One failed upload: the delay doubles once.
    const quint32 doubled = 2 * Ec2StaticticsReporter::kInitialTimerCycleMs;
    ASSERT_TRUE(waitFor([&] { return reporter->timerCycleMs() != Ec2StaticticsReporter::kInitialTimerCycleMs; }));
    QThread::msleep(500);
    EXPECT_EQ(1, statistics.requests().size());
    EXPECT_EQ(doubled, reporter->timerCycleMs());
}

} // namespace
