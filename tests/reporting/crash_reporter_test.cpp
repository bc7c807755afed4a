// The crash reporter against a stand-in statistics server on 127.0.0.1: the upload's
// headers and body, "sent_" and the removal of older crash files, the 24-hour rule, the
// size cap, only regular crash files read, and failing uploads (500, refused connection,
// time-out) that leave the file for the next try.
#include "reporting_fixture.h"

#include "reporting/crash_reporter.h"

#include "common/log/linux_exception.h"
#include "common/identity/wm_common_module.h"
#include "common/concurrency/wm_sync_time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>

#include <sys/time.h>

namespace {

using ec2::CrashReporter;
using test::StandInHttpServer;
using test::StandInRequest;

class CrashReporterTest: public test::ReportingFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_files.isValid());
        ASSERT_TRUE(QDir().mkpath(crashDirectory()));
        // This setting lives outside the fixture object and would outlast the test, so TearDown()
        // replaces it with an empty path. The name given here is also the prefix a crash file must
        // carry: other_1_1.crash is ignored.
        linux_exception::setCrashDirectory(crashDirectory(), QStringLiteral("streamhub"));
        m_settings = std::make_unique<QSettings>(m_files.filePath(QStringLiteral("state.ini")), QSettings::IniFormat);
    }

    void TearDown() override
    {
        // The reporter goes first because scan() gave it a raw pointer to m_settings, which an
        // upload still running could use. The base class releases the connection and the server
        // only after that.
        m_reporter.reset();
        m_settings.reset();
        linux_exception::setCrashDirectory(QString(), QStringLiteral("streamhub"));
        test::ReportingFixture::TearDown();
    }

    QString crashDirectory() const { return m_files.filePath(QStringLiteral("crashes")); }
    QString crashPath(const QString& name) const { return QDir(crashDirectory()).filePath(name); }

    // A crash file whose modification time lies `ageSecs` in the past.
    void writeCrash(const QString& name, const QByteArray& content, int ageSecs, qint64 size = -1)
    {
        QFile file(crashPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        // A size of 0 or more fixes the final length. Growing the file pads it with zero bytes, so
        // a 40 MB crash needs only a few bytes of content here.
        if (size >= 0)
            file.resize(size);
        file.close();
        // The time is set after close(), since a later write or flush would move it back to the
        // present. The ages decide which crash counts as the newest.
        const qint64 when = QDateTime::currentSecsSinceEpoch() - ageSecs;
        const struct timeval times[2] = {{time_t(when), 0}, {time_t(when), 0}};
        ASSERT_EQ(0, ::utimes(QFile::encodeName(crashPath(name)).constData(), times));
    }

    QStringList files() const
    {
        // Sorted by name, so tests can compare the whole list with a literal one. Directories are
        // left out.
        return QDir(crashDirectory()).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    }

    // Hides the base class's reporter(), which returns the statistics reporter. startServer()
    // still uses the base version, as neither is virtual.
    CrashReporter& reporter()
    {
        if (!m_reporter)
            m_reporter = std::make_unique<CrashReporter>();
        return *m_reporter;
    }

    // True means that an upload was started, not that it succeeded.
    bool scan() { return reporter().scanAndReport(m_settings.get()); }
    // Turns true when the upload ends in any way, a failure included, so the outcome has to be
    // read from files() or lastCrash().
    bool waitForUpload() { return waitFor([this] { return !reporter().isUploading(); }, std::chrono::seconds(60)); }
    // Empty as long as no upload time has been recorded.
    QString lastCrash() const { return m_settings->value(CrashReporter::LAST_CRASH).toString(); }
    void setLastCrash(const QDateTime& when) { m_settings->setValue(CrashReporter::LAST_CRASH, when.toString(Qt::ISODate)); }

    std::unique_ptr<QSettings> m_settings;

private:
    QTemporaryDir m_files;
    // Declared last and so destroyed first, even if TearDown() has not run.
    std::unique_ptr<CrashReporter> m_reporter;
};

TEST_F(CrashReporterTest, TheNewestCrashIsUploadedWithItsHeadersThenRenamedAndTheOlderOnesRemoved)
{
    startServer(configured());
    writeCrash(QStringLiteral("streamhub_100_1.crash"), "older crash", 300);
    writeCrash(QStringLiteral("streamhub_200_2.crash"), "newest crash\nbacktrace:\n", 10);
    // The youngest file of the three, yet it neither matches the crash pattern nor gets removed
    // with the older crashes.
    writeCrash(QStringLiteral("notes.txt"), "not a crash", 0);

    ASSERT_TRUE(scan());
    ASSERT_TRUE(waitForUpload());
    const QList<StandInRequest> requests = statistics.requests();
    ASSERT_EQ(1, requests.size());
    const StandInRequest& upload = requests.first();
    EXPECT_EQ("POST", upload.method);
    EXPECT_EQ("/crashserver/api/report", upload.target);
    EXPECT_EQ("application/octet-stream", upload.header("content-type"));
    EXPECT_EQ("newest crash\nbacktrace:\n", upload.body);
    EXPECT_EQ("streamhub", upload.header("zr-binary"));
    EXPECT_EQ("crash", upload.header("zr-extension"));
    // The server gets a SHA-1 of the module GUID as 40 hex digits, not the GUID itself.
    EXPECT_EQ(QCryptographicHash::hash(WmCommonModule::instance()->moduleGUID().toByteArray(),
        QCryptographicHash::Sha1).toHex(), upload.header("zr-uuid-hash"));
    EXPECT_EQ("2.3.0.0-0-default", upload.header("zr-version"));
    EXPECT_FALSE(upload.header("zr-system").isEmpty());
    EXPECT_FALSE(upload.header("zr-system").contains(' '));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d$"))
        .match(QString::fromLatin1(upload.header("zr-timestamp"))).hasMatch()) << upload.header("zr-timestamp").toStdString();

    EXPECT_EQ((QStringList{QStringLiteral("notes.txt"), QStringLiteral("sent_streamhub_200_2.crash")}), files());
    EXPECT_TRUE(QDateTime::fromString(lastCrash(), Qt::ISODate).isValid());

    // The next scan, a day later or not, finds nothing new to send.
    m_settings->remove(CrashReporter::LAST_CRASH);
    // With LAST_CRASH removed, the 24-hour rule cannot be the cause of the refusal: the "sent_"
    // prefix alone keeps the file from matching again.
    EXPECT_FALSE(scan());
}

TEST_F(CrashReporterTest, OneUploadPerDay)
{
    startServer(configured());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const struct
    {
        // Seconds before now; a negative value lies in the future.
        qint64 lastUploadAgeSecs;
        bool uploads;
    } cases[] = {
        {23 * 3600, false},
        {25 * 3600, true},
        {-2 * 86400, true}, // a recorded time far in the future does not hold uploads back
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.lastUploadAgeSecs);
        writeCrash(QStringLiteral("streamhub_1_1.crash"), "crash", 5);
        // For 23 * 3600 this records a time 82800 seconds ago, still inside the day. For -2 *
        // 86400 the signs cancel and the time lies two days ahead.
        setLastCrash(now.addSecs(-item.lastUploadAgeSecs));
        EXPECT_EQ(item.uploads, scan());
        ASSERT_TRUE(waitForUpload());
        EXPECT_EQ(item.uploads, files().contains(QStringLiteral("sent_streamhub_1_1.crash")));
        // Clears the "sent_" file too, or the next round's contains() check could find the one
        // from this round.
        for (const QString& name: files())
            QFile::remove(crashPath(name));
    }
    // The 23-hour case adds no request, the other two add one each.
    EXPECT_EQ(2, statistics.requests().size());
}

TEST_F(CrashReporterTest, FilesOfThirtyTwoMegabytesOrMoreAreNeverUploaded)
{
    startServer(configured());
    writeCrash(QStringLiteral("streamhub_1_1.crash"), "small", 100, 1024 * 1024);
    // Newer than the small file but over the cap, so the scan has to pass over it and choose the
    // older one instead of giving up.
    writeCrash(QStringLiteral("streamhub_2_2.crash"), "large", 10, 40 * 1024 * 1024);
    ASSERT_TRUE(scan());
    ASSERT_TRUE(waitForUpload());
    ASSERT_EQ(1, statistics.requests().size());
    EXPECT_EQ(1024 * 1024, statistics.requests().first().body.size());
    // Only the newest crash stays on disk. The uploaded file is older than the large one, so no
    // "sent_" copy of it is expected.
    EXPECT_EQ(QStringList{QStringLiteral("streamhub_2_2.crash")}, files());
}

TEST_F(CrashReporterTest, OnlyRegularCrashFilesAreRead)
{
    startServer(configured());
    QTemporaryDir outside;
    const QString secret = outside.filePath(QStringLiteral("secret"));
    {
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a secret outside the crash directory");
    }
    // The link's name fits the pattern and its target is readable and not empty, so only the check
    // for a regular file can keep the content from being sent.
    ASSERT_TRUE(QFile::link(secret, crashPath(QStringLiteral("streamhub_9_9.crash"))));
    ASSERT_TRUE(QDir().mkpath(crashPath(QStringLiteral("streamhub_8_8.crash"))));
    writeCrash(QStringLiteral("streamhub_7_7.crash"), "", 0); // empty: nothing to send
    writeCrash(QStringLiteral("other_1_1.crash"), "another program's", 0);
    writeCrash(QStringLiteral("streamhub_1_1.dump"), "another pattern", 0);
    EXPECT_FALSE(scan());
    // Gives an upload started by mistake time to arrive before the request list is checked.
    QThread::msleep(200);
    EXPECT_TRUE(statistics.requests().isEmpty());

    // At 1000 seconds this is older than the link and the directory made just before, so it is
    // chosen only if those are skipped and do not count as the newest.
    writeCrash(QStringLiteral("streamhub_1_1.crash"), "the real crash", 1000);
    QFile::remove(crashPath(QStringLiteral("streamhub_7_7.crash")));
    ASSERT_TRUE(scan());
    ASSERT_TRUE(waitForUpload());
    ASSERT_EQ(1, statistics.requests().size());
    EXPECT_EQ("the real crash", statistics.requests().first().body);
    // Removing older crash files must not reach through the link to its target.
    EXPECT_TRUE(QFile::exists(secret));
}

TEST_F(CrashReporterTest, NothingIsUploadedWithoutConsent)
{
    const struct
    {
        const char* name;
        bool configured;
        // Each entry becomes one server record; in the second case two of three are against.
        std::vector<const char*> votes;
    } cases[] = {
        {"no statistics server configured", false, {}},
        {"the servers vote against", true, {"false", "false", "true"}},
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        startServer(item.configured ? configured() : ec2::Settings::ParamsMap());
        if (!item.configured)
            setAdminParam(ec2::Ec2StaticticsReporter::SR_SERVER_API, statistics.url().toString());
        for (const char* vote: item.votes)
            addServer(vote);
        writeCrash(QStringLiteral("streamhub_1_1.crash"), "crash", 5);
        EXPECT_FALSE(scan());
        QThread::msleep(200);
        EXPECT_TRUE(statistics.requests().isEmpty());
        EXPECT_EQ(QStringList{QStringLiteral("streamhub_1_1.crash")}, files());
        // Only the base part is torn down, so that the next round can open a new connection; the
        // crash directory and m_settings stay in use.
        test::ReportingFixture::TearDown();
    }
}

TEST_F(CrashReporterTest, AFailedUploadKeepsTheFileForTheNextTry)
{
    const struct
    {
        const char* name;
        bool refused;
        QByteArray answer; // empty: no answer at all (the client times out)
        int timeoutMs;     // the reporter's wait for the answer
    } cases[] = {
        {"500", false, StandInHttpServer::response(500), CrashReporter::kDefaultResponseTimeoutMs},
        {"refused connection", true, {}, CrashReporter::kDefaultResponseTimeoutMs},
        {"time-out", false, {}, 500},
    };
    startServer(configured());
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        const QByteArray reply = item.answer;
        // The answer is captured by value because the server calls it on its own threads, possibly
        // after this round's variables are gone.
        setAnswer([reply](const StandInRequest&) { return reply; });
        reporter().setResponseTimeoutMs(item.timeoutMs);
        writeCrash(QStringLiteral("streamhub_1_1.crash"), "older crash", 300);
        writeCrash(QStringLiteral("streamhub_2_2.crash"), "the crash", 10);
        if (item.refused)
        {
            ec2::Settings::ParamsMap settings = configured();
            // Replaces the address in a copy of the settings. The upload then fails on connecting,
            // before any answer could matter.
            settings.insert(ec2::params::statisticsServerUrl, QStringLiteral("http://127.0.0.1:1"));
            ec2::Settings::instance()->loadParams(settings);
        }
        ASSERT_TRUE(scan());
        ASSERT_TRUE(waitForUpload());
        ec2::Settings::instance()->loadParams(configured());
        // The older crash is gone although the upload failed: its removal does not depend on
        // success.
        EXPECT_EQ(QStringList{QStringLiteral("streamhub_2_2.crash")}, files());
        QFile kept(crashPath(QStringLiteral("streamhub_2_2.crash")));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ("the crash", kept.readAll());
        // A failure must not record a time, or the 24-hour rule would block the next round's scan
        // and the final try.
        EXPECT_TRUE(lastCrash().isEmpty());
    }
    // The next try sends it.
    setAnswer([](const StandInRequest&) { return StandInHttpServer::response(200); });
    reporter().setResponseTimeoutMs(CrashReporter::kDefaultResponseTimeoutMs);
    ASSERT_TRUE(scan());
    ASSERT_TRUE(waitForUpload());
    EXPECT_EQ(QStringList{QStringLiteral("sent_streamhub_2_2.crash")}, files());
}

TEST_F(CrashReporterTest, DestroyingTheReporterStopsItsUpload)
{
    startServer(configured());
    setAnswer([](const StandInRequest&) { return QByteArray(); }); // never answers
    writeCrash(QStringLiteral("streamhub_1_1.crash"), "crash", 5);
    reporter().scanAndReportByTimer(m_settings.get());
    // Waiting for the request to arrive makes sure that the upload is under way, not merely
    // scheduled, when the reporter is destroyed.
    ASSERT_TRUE(waitFor([this] { return !statistics.requests().isEmpty(); }));
    const auto started = std::chrono::steady_clock::now();
    // Called by hand so that it can be timed. The framework calls it again afterwards, when the
    // pointers are already empty.
    TearDown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

} // namespace
