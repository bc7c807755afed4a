/*
 * Uploads a crash file to the statistics server and tidies the crash directory afterwards. A timer
 * callback starts a pool task, which checks that reporting is configured, allowed and due, then
 * picks one file and hands it to send. The HTTP client's completion signal runs finishReport,
 * which records the time, renames the file and deletes older ones. These threads meet at m_mutex,
 * which covers the settings, the scan flag, the timer id and the active client. The destructor
 * sets m_terminated before it waits for anything, so work that starts later turns itself away.
 */
#include "crash_reporter.h"

#include "database/db_manager.h"
#include "ec2_statictics_reporter.h"
#include "base/ec2_thread_pool.h"

#include "common/log/linux_exception.h"
#include "common/concurrency/timer_manager.h"
#include "common/identity/wm_app_info.h"
#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"
#include "common/concurrency/wm_sync_time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ec2 {

const QString CrashReporter::DATE_FORMAT = QStringLiteral("yyyy-MM-dd_hh-mm-ss");
const QString CrashReporter::SERVER_API_COMMAND = QStringLiteral("crashserver/api/report");
const QString CrashReporter::LAST_CRASH = QStringLiteral("statisticsReportLastCrash");
const QString CrashReporter::SENT_PREFIX = QStringLiteral("sent_");

namespace {

constexpr qint64 kDaySecs = 86400;

void log(WmLog::Level level, const QString& text)
{
    WM_LOG(WmLog::MainChannel, level, QStringLiteral("CrashReporter::%1").arg(text));
}

// In UTC, so the ISO text stored under LAST_CRASH carries its zone and reads back as the same
// instant whatever the host's local time zone is.
QDateTime now()
{
    return QDateTime::fromMSecsSinceEpoch(WmSyncTime::currentMSecsSinceEpoch(), Qt::UTC);
}

// Names go into headers and paths: only plain ones are taken.
bool isPlainName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return plain.match(name).hasMatch();
}

// The whole content of a regular file below the cap, opened without following a link.
bool readCrashFile(const QString& path, QByteArray* content, QString* error)
{
    // O_NOFOLLOW makes the open fail if the last path component is a link, and O_NONBLOCK keeps it
    // from hanging on a FIFO without a writer. Type and size are then asked of the descriptor, so
    // they describe the very file that is read, even if the name has passed to another one since.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat info{};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < CrashReporter::kMaxUploadBytes;
    if (!ok)
        *error = QStringLiteral("not a regular file below %1 bytes").arg(CrashReporter::kMaxUploadBytes);
    content->clear();
    char buffer[65536];
    while (ok)
    {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            ok = false;
            break;
        }
        if (got == 0)
            break;
        content->append(buffer, int(got));
        // The size from fstat is only a first look: a file that is still being written can grow
        // past it. The cap is therefore applied again to the bytes gathered, which overshoot it by
        // less than one buffer.
        if (content->size() >= CrashReporter::kMaxUploadBytes)
        {
            *error = QStringLiteral("grew beyond %1 bytes").arg(CrashReporter::kMaxUploadBytes);
            ok = false;
        }
    }
    ::close(fd);
    if (ok && content->isEmpty())
    {
        *error = QStringLiteral("empty file");
        ok = false;
    }
    return ok;
}

QString systemText()
{
    QString text = QStringLiteral("%1 %2").arg(
        QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion() + QLatin1Char(' ')
            + QSysInfo::currentCpuArchitecture(),
        QSysInfo::prettyProductName());
    // Whitespace becomes hyphens, so the header value is one word: "linux 5.15.0 x86_64" and
    // "Ubuntu 22.04" give "linux-5.15.0-x86_64-Ubuntu-22.04".
    return text.replace(QRegularExpression(QStringLiteral("\\s")), QStringLiteral("-"));
}

} // namespace

QFileInfoList readCrashes(const QString& prefix)
{
    const QString directory = linux_exception::getCrashDirectory();
    if (directory.isEmpty())
        return {};
    const QDir dir(directory);
    const QString filter = prefix + linux_exception::getCrashPattern();
    log(WmLog::Debug, QStringLiteral("readCrashes: scan %1 for files %2").arg(dir.absolutePath(), filter));
    // The entry filters below look at the files, not at the directory itself, so a directory that
    // is a link is turned down here.
    if (QFileInfo(dir.absolutePath()).isSymLink())
        return {};
    QFileInfoList crashes;
    // QDir::Time sorts by modification time, newest first. Callers rely on this: scanAndReport
    // takes the first file that fits, and finishReport spares index 0.
    for (const QFileInfo& file: dir.entryInfoList({filter}, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Time))
    {
        if (file.isFile() && !file.isSymLink() && isPlainName(file.fileName()))
            crashes.append(file);
    }
    return crashes;
}

// --- CrashReporter --------------------------------------------------------------------------

CrashReporter::~CrashReporter()
{
    // The order matters. With m_terminated set, a running timer callback cannot re-arm and a
    // running scan cannot register a client. The scan is waited for before the client is taken,
    // because it may have registered one just before the flag was set. Each wait happens without
    // m_mutex, which the callback, the scan and the completion need in order to finish.
    std::optional<quint64> timerId;
    {
        QMutexLocker lock(&m_mutex);
        m_terminated = true;
        std::swap(timerId, m_timerId);
    }
    if (timerId)
        TimerManager::instance()->joinAndDeleteTimer(*timerId);
    waitForScan();
    zr_http::AsyncHttpClientPtr client;
    {
        QMutexLocker lock(&m_mutex);
        client = std::move(m_activeHttpClient);
    }
    if (client)
        client->pleaseStopSync();
}

void CrashReporter::scanAndReportByTimer(QSettings* settings)
{
    // Called before the lock is taken, since it locks the same non-recursive mutex.
    scanAndReportAsync(settings);
    QMutexLocker lock(&m_mutex);
    if (m_terminated)
        return;
    // Each firing arms the next one. Adding the timer and storing its id under one lock means the
    // destructor either finds the id or has already set m_terminated.
    m_timerId = TimerManager::instance()->addTimer(
        [this, settings](TimerManager::TimerId) { scanAndReportByTimer(settings); }, kScanPeriodMs);
}

void CrashReporter::scanAndReportAsync(QSettings* settings)
{
    QMutexLocker lock(&m_mutex);
    if (m_scanRunning)
    {
        log(WmLog::Error, QStringLiteral("scanAndReportAsync: Previous report is in progress"));
        return;
    }
    if (m_terminated)
        return;
    log(WmLog::Debug, QStringLiteral("scanAndReportAsync: Start new async operation"));
    m_scanRunning = true;
    // The lock is held while the task is posted, so the task cannot clear m_scanRunning before the
    // future is stored.
    m_activeCollection = Ec2ThreadPool::run(
        [this, settings]()
        {
            scanAndReport(settings);
            QMutexLocker lock(&m_mutex);
            m_scanRunning = false;
        });
    // A cancelled task does not run its last lines, so the flag is cleared here; otherwise later
    // scans would be refused as still in progress.
    if (m_activeCollection.isCanceled())
        m_scanRunning = false;
}

void CrashReporter::waitForScan() const
{
    WmConcurrent::Future scan;
    {
        QMutexLocker lock(&m_mutex);
        // The future is copied and waited for outside the lock, because the scan itself takes
        // m_mutex.
        scan = m_activeCollection;
    }
    scan.waitForFinished();
}

void CrashReporter::setResponseTimeoutMs(int ms)
{
    QMutexLocker lock(&m_mutex);
    m_responseTimeoutMs = ms;
}

bool CrashReporter::isUploading() const
{
    QMutexLocker lock(&m_mutex);
    // Set from just before the post until finishReport has finished its cleanup.
    return m_activeHttpClient != nullptr;
}

bool CrashReporter::scanAndReport(QSettings* settings)
{
    // Nothing leaves the machine while no statistics server is configured.
    if (Ec2StaticticsReporter::serverApi(QString()).isEmpty())
        return false;
    WmDbManager* db = WmDbManager::instance();
    // Left null, so that readAdministratorParams looks the administrator up.
    WmUuid adminId;
    ApiResourceParamWithRefDataList adminParams;
    if (Ec2StaticticsReporter::readAdministratorParams(db, &adminId, &adminParams) != ErrorCode::ok)
        return false;
    if (!Ec2StaticticsReporter::isAllowed(db))
    {
        log(WmLog::Debug, QStringLiteral("scanAndReport: Automatic report system is disabled"));
        return false;
    }

    const QDateTime current = now();
    QString lastText;
    {
        // finishReport writes this key on another thread under the same mutex.
        QMutexLocker lock(&m_mutex);
        lastText = settings->value(LAST_CRASH).toString();
    }
    const QDateTime last = QDateTime::fromString(lastText, Qt::ISODate);
    // The day is checked in both directions. An upload at noon blocks scans until noon of the next
    // day; a stored time two days ahead, left by a clock since set back, does not block at all. A
    // missing or unreadable time counts as never reported.
    if (last.isValid() && current < last.addSecs(kDaySecs) && last < current.addSecs(kDaySecs))
    {
        log(WmLog::Debug, QStringLiteral("scanAndReport: previous crash was reported %1").arg(last.toString(Qt::ISODate)));
        return false;
    }

    const QString base = Ec2StaticticsReporter::serverApi(
        Ec2StaticticsReporter::paramValue(adminParams, Ec2StaticticsReporter::SR_SERVER_API));
    const QUrl url(QStringLiteral("%1/%2").arg(base, SERVER_API_COMMAND));
    // One upload per scan: files at or over the cap are passed over, and the newest one below it
    // is tried. If send fails for that file, no older one is tried in this scan.
    for (const QFileInfo& crash: readCrashes(QString()))
    {
        if (crash.size() < kMaxUploadBytes)
            return send(url, crash, settings);
    }
    return false;
}

bool CrashReporter::send(const QUrl& url, const QFileInfo& crashFile, QSettings* settings)
{
    QByteArray content;
    QString error;
    if (!readCrashFile(crashFile.absoluteFilePath(), &content, &error))
    {
        log(WmLog::Warning, QStringLiteral("send: Error: %1 is not readable or empty: %2")
            .arg(crashFile.absoluteFilePath(), error));
        return false;
    }

    const zr_http::AsyncHttpClientPtr client = zr_http::AsyncHttpClient::create();
    auto* report = new ReportData(crashFile, settings, *this, client.get()); // owned by the client
    // A direct connection runs finishReport in the thread that emits the signal. The lambda holds
    // only the raw report pointer; a shared pointer to the client here would make the client keep
    // itself alive.
    QObject::connect(client.get(), &zr_http::AsyncHttpClient::done, report,
        [report](zr_http::AsyncHttpClientPtr done) { report->finishReport(done); }, Qt::DirectConnection);
    client->setUserName(Ec2StaticticsReporter::authUser());
    client->setUserPassword(Ec2StaticticsReporter::authPassword());
    for (const auto& [name, value]: report->makeHttpHeaders())
        client->addAdditionalHeader(name, value);

    {
        QMutexLocker lock(&m_mutex);
        if (m_activeHttpClient)
        {
            log(WmLog::Warning, QStringLiteral("send: another report is in progress!"));
            return false;
        }
        if (m_terminated)
            return false;
        // Registered before doPost, because the completion may arrive on another thread before
        // doPost returns, and finishReport clears only what it finds here. Checking m_terminated
        // under the same lock ensures that the destructor can find any client registered.
        m_activeHttpClient = client;
        client->setResponseReadTimeoutMs(m_responseTimeoutMs);
    }
    log(WmLog::Info, QStringLiteral("send: %1 to %2").arg(crashFile.absoluteFilePath(), url.toString(QUrl::RemoveUserInfo)));
    if (client->doPost(url, "application/octet-stream", content))
        return true;
    // Cleared only if it is still this client; left in place, it would make later calls of send
    // report an upload in progress.
    QMutexLocker lock(&m_mutex);
    if (m_activeHttpClient == client)
        m_activeHttpClient.reset();
    return false;
}

// --- ReportData -----------------------------------------------------------------------------

ReportData::ReportData(const QFileInfo& crashFile, QSettings* settings, CrashReporter& host, QObject* parent):
    QObject(parent),
    m_crashFile(crashFile),
    m_settings(settings),
    m_host(host)
{
}

// The file name is cut at its first underscore and its last dot: "server_123.4.txt" gives the
// binary "server" and the extension "txt". A name without the separator is sent whole. The module
// id goes out only as its SHA-1 hash.
std::map<QByteArray, QByteArray> ReportData::makeHttpHeaders() const
{
    const QString name = m_crashFile.fileName();
    const int underscore = name.indexOf(QLatin1Char('_'));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QByteArray moduleId = WmCommonModule::instance()->moduleGUID().toByteArray();
    QString customization = WmAppInfo::customizationName();
    customization.replace(QLatin1Char(' '), QLatin1Char('_'));
    // Some file systems do not record a creation time; the modification time then stands in.
    QDateTime created = m_crashFile.birthTime();
    if (!created.isValid())
        created = m_crashFile.lastModified();

    std::map<QByteArray, QByteArray> headers;
    headers["Zr-Binary"] = (underscore < 0 ? name : name.left(underscore)).toUtf8();
    headers["Zr-Uuid-Hash"] = QCryptographicHash::hash(moduleId, QCryptographicHash::Sha1).toHex();
    headers["Zr-Version"] = QStringLiteral("%1-%2-%3%4").arg(WmAppInfo::applicationVersion(),
        WmAppInfo::applicationRevision(), customization,
        WmAppInfo::isBeta() ? QStringLiteral("-beta") : QString()).toUtf8();
    headers["Zr-System"] = systemText().toUtf8();
    headers["Zr-Timestamp"] = created.toUTC().toString(CrashReporter::DATE_FORMAT).toUtf8();
    headers["Zr-Extension"] = (dot < 0 ? name : name.mid(dot + 1)).toUtf8();
    return headers;
}

void ReportData::finishReport(const zr_http::AsyncHttpClientPtr& client)
{
    const bool succeeded = !client->failed() && client->response()
        && zr_http::StatusCode::isSuccessCode(client->response()->statusCode);
    const QString path = m_crashFile.absoluteFilePath();
    QString kept = path;
    if (succeeded)
    {
        log(WmLog::Debug, QStringLiteral("finishReport: crash %1 has been sent successfully").arg(path));
        {
            QMutexLocker lock(&m_host.m_mutex);
            // Written on success only, so a failed upload is due again at the next scan instead of
            // a day later. sync() stores it at once, so a restart does not lose it.
            m_settings->setValue(CrashReporter::LAST_CRASH, now().toString(Qt::ISODate));
            m_settings->sync();
        }
        kept = m_crashFile.dir().filePath(CrashReporter::SENT_PREFIX + m_crashFile.fileName());
        if (!QFile::rename(path, kept))
            log(WmLog::Warning, QStringLiteral("finishReport: cannot rename %1").arg(path));
    }
    else
    {
        log(WmLog::Warning, QStringLiteral("finishReport: sending %1 to %2 has failed")
            .arg(path, client->url().toString(QUrl::RemoveUserInfo)));
    }

    // Only the newest crash file stays, and the one of a failed upload for the next try.
    const QFileInfoList crashes = readCrashes(QStringLiteral("*"));
    // Index 0, the newest, is always spared. With files c3, c2, c1 and a failed upload of c2, c3
    // and c2 stay and c1 goes; had c2 been sent, its renamed file would go too. Renaming does not
    // change the modification time, so the order holds.
    for (int i = 1; i < crashes.size(); ++i)
    {
        const QString candidate = crashes[i].absoluteFilePath();
        if (!succeeded && candidate == kept)
            continue;
        if (!QFile::remove(candidate))
            log(WmLog::Warning, QStringLiteral("finishReport: cannot remove %1").arg(candidate));
    }

    // Released last, so no other upload can start while files are being renamed and removed. The
    // caller's pointer keeps the client, and this object as its child, alive until the return.
    QMutexLocker lock(&m_host.m_mutex);
    if (m_host.m_activeHttpClient == client)
        m_host.m_activeHttpClient.reset();
}

} // namespace ec2
