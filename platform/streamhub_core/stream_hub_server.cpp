#include "stream_hub_server.h"
#include "stream_hub_server_shared.h"

#include "host_resources.h"
#include "own_server_record.h"
#include "resync_marker.h"
#include "runtime_info_publisher.h"
#include "system_name.h"

#include "reporting/crash_reporter.h"
#include "connection/ec2_connection_factory.h"
#include "locks/distributed_mutex_manager.h"
#include "connection/ec2_direct_connection.h"
#include "database/db_manager.h"
#include "locks/mutex_camera_data_handler.h"
#include "query/server_query_processor.h"
#include "time/time_synchronization_manager.h"
#include "bus/transaction_message_bus.h"
#include "transport/transaction_transport.h"

#include "common/http/wm_digest_authenticator.h"
#include "common/log/linux_exception.h"
#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_tls_context.h"
#include "common/http/wm_universal_tcp_listener.h"
#include "common/resource/api_conversions.h"
#include "common/resource/wm_resource_pool.h"
#include "common/host/wm_allowed_peers.h"
#include "common/identity/wm_app_info.h"
#include "common/host/wm_audit_manager.h"
#include "common/identity/wm_common_module.h"
#include "common/identity/wm_system_name.h"
#include "common/log/wm_log.h"
#include "common/host/wm_runtime_info_manager.h"
#include "common/log/wm_url_helper.h"
#include "common/resource/wm_user_resource.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <sys/stat.h>

namespace streamhub {
namespace {

const char* const kServerIdFile = "server-id";
// The system identity time: a restore, or a peer restored later, sets a new one, and it
// has to survive a restart.
const char* const kIdentityTimeFile = "system-identity-time";
// The database's companions that a start may leave behind when it made the database.
const char* const kDatabaseCompanions[] = {"-wal", "-shm", "-journal", "-commits.0", "-commits.1"};
const char* const kCrashDirectory = "crashes";
const char* const kReportingStateFile = "reporting-state.ini";
// For tests of a system larger than what a client reads in one transaction: this server
// lets its clients read at most this many bytes at once (and so splits its initial data
// sooner), so that such a system need not weigh 64 MiB.
const char* const kTestMaxInitialDataBytesVariable = "TRELLIS_TEST_MAX_INITIAL_DATA_BYTES";

void applyTestInitialDataBound()
{
    if (!qEnvironmentVariableIsSet(kTestMaxInitialDataBytesVariable))
        return;
    bool ok = false;
    const qint64 bytes = qEnvironmentVariable(kTestMaxInitialDataBytesVariable).trimmed().toLongLong(&ok);
    if (!ok || bytes < 256 * 1024 || bytes > ec2::WmTransactionTransport::kDefaultMaxInitialDataBytes)
    {
        WM_WARNING(QStringLiteral("StreamHubServer: %1 is not a number of bytes from 256 KiB to 64 MiB: ignored")
            .arg(QLatin1String(kTestMaxInitialDataBytesVariable)));
        return;
    }
    WM_WARNING(QStringLiteral("StreamHubServer: clients read at most %1 bytes at once from this server (%2)")
        .arg(bytes).arg(QLatin1String(kTestMaxInitialDataBytesVariable)));
    ec2::WmTransactionTransport::setMaxInitialDataBytes(bytes);
}

// The server's module id: kept in the data directory, made once (*made tells).
bool loadServerId(const QString& dataDir, WmUuid* id, bool* made, QString* error)
{
    *made = false;
    QFile file(QDir(dataDir).filePath(QLatin1String(kServerIdFile)));
    if (file.exists())
    {
        if (!file.open(QIODevice::ReadOnly))
        {
            *error = QStringLiteral("cannot read %1: %2 (the data directory and its files must belong to the user "
                "the server runs as)").arg(file.fileName(), file.errorString());
            return false;
        }
        bool ok = false;
        *id = WmUuid::fromStringSafe(QString::fromLatin1(file.readAll().trimmed()), &ok);
        if (!ok || id->isNull())
        {
            *error = QStringLiteral("%1 holds no server id").arg(file.fileName());
            return false;
        }
        return true;
    }
    *id = WmUuid::createUuid();
    if (!writeSecretFile(file.fileName(), id->toByteArray() + '\n', error))
        return false;
    *made = true;
    return true;
}

// Makes the directory and its missing parents, each with mode 0700 whatever the umask;
// *made gets the ones made, outermost first. False with what failed and why in *reason.
bool makePrivateDirectory(const QString& path, QStringList* made, QString* reason)
{
    const auto failed = [reason](const char* what, const QString& dir, int error)
        {
            *reason = QStringLiteral("%1 %2: %3").arg(QLatin1String(what), dir,
                QString::fromLocal8Bit(std::strerror(error)));
            return false;
        };
    QStringList missing;
    for (QString dir = path; missing.isEmpty() || missing.last() != dir; dir = QFileInfo(dir).path())
    {
        struct stat info{};
        if (::stat(QFile::encodeName(dir).constData(), &info) == 0)
            break;
        // Anything but "no such file" (a parent this user may not search) is the answer.
        if (errno == EACCES)
        {
            failed("cannot look up", dir, errno);
            *reason += QStringLiteral(" (a directory above it does not let this user in)");
            return false;
        }
        if (errno != ENOENT)
            return failed("cannot look up", dir, errno);
        missing.append(dir);
    }
    std::reverse(missing.begin(), missing.end());
    for (const QString& dir: missing)
    {
        const QByteArray nativeDir = QFile::encodeName(dir);
        if (::mkdir(nativeDir.constData(), 0700) != 0)
        {
            if (errno == EEXIST)
                continue; // made by someone else meanwhile
            return failed("cannot make", dir, errno);
        }
        made->append(dir);
        if (::chmod(nativeDir.constData(), 0700) != 0)
            return failed("cannot make private", dir, errno);
    }
    if (!QFileInfo(path).isDir())
    {
        *reason = QStringLiteral("%1 is not a directory").arg(path);
        return false;
    }
    return true;
}

// The path as one word for a shell command line.
QString shellWord(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+,:@%=-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Group or other access to the data directory or the database lets local users read the
// stored digests and peers' keys, to the TLS key the listener's identity: said at every
// start, with the command that fixes it.
void warnIfOpenToOthers(const QString& path, const char* privateMode)
{
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || (info.st_mode & 077) == 0)
        return;
    WM_WARNING(QStringLiteral("StreamHubServer: %1 is open to other users (mode %2); fix it with: chmod %3 %4")
        .arg(path, QString::number(info.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')),
            QLatin1String(privateMode), shellWord(path)));
}

} // namespace

const char* const kDatabaseFile = "ecs.sqlite";
const char* const kRestoreImageSuffix = ".backup";

void logInfo(const QString& text)
{
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("StreamHubServer: %1").arg(text));
}

StreamHubServer::StreamHubServer(const CommandLine& commandLine):
    m_commandLine(commandLine)
{
}

StreamHubServer::~StreamHubServer()
{
    stop();
}

bool StreamHubServer::start(QString* error)
{
    if (startSteps(error))
    {
        m_madeFiles.clear();
        m_madeDirectories.clear();
        return true;
    }
    // Nothing of a failed start stays: its files go while the directory is still ours.
    stopServing();
    removeWhatStartMade();
    return false;
}

bool StreamHubServer::startSteps(QString* error)
{
    if (!lockDataDirectory(error) || !loadConfig(error))
        return false;
    warnAboutOpenModes();
    if (!prepareDataDirectory(error) || !prepareAdminPassword(error) || !prepareTls(error) || !bindListener(error))
        return false;

    m_auditManager = std::make_unique<WmAuditManager>();
    m_resourceTypePool = std::make_unique<WmResourceTypePool>();
    m_resourcePool = std::make_unique<WmResourcePool>();
    m_resourceFactory = std::make_unique<HostResourceFactory>(m_resourceTypePool.get());

    m_runtimeInfo = std::make_unique<WmRuntimeInfoManager>();
    m_factory.reset(getConnectionFactory(Wm::PeerType::server));
    // After the bus (its runtime log takes the entry), before the database (whose stored
    // time priority key the time synchronisation publishes as soon as it is read).
    m_runtimeInfoPublisher = std::make_unique<RuntimeInfoPublisher>(m_runtimeInfo.get(),
        []()
        {
            const ec2::TimeSynchronizationManager* timeSync = ec2::TimeSynchronizationManager::instance();
            return timeSync ? timeSync->localTimePriorityKey().toUInt64() : quint64(0);
        });
    // Camera locks carry which server may add or change the camera.
    m_mutexDataHandler = std::make_unique<ec2::WmMutexCameraDataHandler>();
    if (ec2::WmDistributedMutexManager* mutexes = ec2::WmDistributedMutexManager::instance())
        mutexes->setUserDataHandler(m_mutexDataHandler.get());
    m_factory->setContext(ResourceContext(m_resourceFactory.get(), m_resourcePool.get(), m_resourceTypePool.get()));
    QMap<QString, QVariant> libraryParams = m_config.library;
    for (auto it = m_config.reporting.cbegin(); it != m_config.reporting.cend(); ++it)
        libraryParams.insert(it.key(), it.value());
    libraryParams.insert(ec2::params::backupDirectory, m_config.backupDirectory.isEmpty()
        ? QDir(m_dataDir).filePath(QStringLiteral("backups")) : m_config.backupDirectory);
    libraryParams.insert(ec2::params::sslCaFile, m_config.sslCaFile);
    libraryParams.insert(ec2::params::sslPinnedCertificates, m_config.sslPinnedCertificates);
    m_factory->setConfParams(libraryParams);
    m_factory->registerTransactionListener(m_listener.get());
    if (!openConnection(error) || !replayChangesAfterRestore(error))
        return false;
    checkReplacedDatabase();
    if (!loadResources(error))
        return false;
    m_runtimeInfoPublisher->setConnection(m_connection.get());

    m_restPool = std::make_unique<WmRestProcessorPool>();
    m_factory->registerRestHandlers(m_restPool.get());
    m_restPool->registerOn(m_listener.get());
    m_listener->setAuthenticator(std::make_shared<WmDigestAuthenticator>(m_factory->authProvider()));

    m_poolKeeper = std::make_unique<ResourcePoolKeeper>(m_resourcePool.get(), m_connection.get());
    saveIdentityTime();
    watchForRestart();
    watchOwnRecordChanges();
    if (auto* bus = ec2::WmTransactionMessageBus::instance())
    {
        bus->setSyncTimeoutMs(m_config.syncTimeoutMs);
        bus->setRestoreGateTimeoutMs(m_config.restoreGateTimeoutMs);
    }
    ec2::ServerQueryProcessor::batcher().setLimits(m_config.updates);
    applyTestInitialDataBound();
    m_connection->startReceivingNotifications();
    // Before the first peer: its first connection already offers this server's key.
    saveOwnRecord();
    for (const QUrl& peer: allPeers())
        m_connection->addRemotePeer(peer);
    if (!startCrashReporter(error) || !finishResync(error))
        return false;

    if (!m_listener->start())
    {
        *error = QStringLiteral("cannot serve on %1").arg(m_listener->localAddress().toString());
        return false;
    }
    m_serving = true;
    m_boundPort = m_listener->localAddress().port;
    logStartup();
    return true;
}

QString StreamHubServer::crashDirectory() const
{
    return QDir(m_dataDir).filePath(QLatin1String(kCrashDirectory));
}

// Scans the crash directory now and every ten minutes; it sends nothing unless a
// statistics server is configured.
bool StreamHubServer::startCrashReporter(QString* error)
{
    QString reason = QStringLiteral("it is a link");
    if (!makePrivateDirectory(crashDirectory(), &m_madeDirectories, &reason) || QFileInfo(crashDirectory()).isSymLink())
    {
        *error = QStringLiteral("the crash directory %1 is not usable: %2").arg(crashDirectory(), reason);
        return false;
    }
    linux_exception::setCrashDirectory(crashDirectory(), WmAppInfo::applicationName());
    m_reportingState = std::make_unique<QSettings>(QDir(m_dataDir).filePath(QLatin1String(kReportingStateFile)),
        QSettings::IniFormat);
    m_crashReporter = std::make_unique<ec2::CrashReporter>();
    m_crashReporter->scanAndReportByTimer(m_reportingState.get());
    return true;
}

void StreamHubServer::stop()
{
    stopServing();
    m_lock.release();
}

void StreamHubServer::stopServing()
{
    if (m_serving)
        logInfo(QStringLiteral("stopping"));
    // Serving ends first: requests in progress finish, so every answered change is committed.
    if (m_listener)
        m_listener->stop();
    m_restartWatcher.reset();
    if (m_connection)
        m_connection->stopReceivingNotifications();
    m_ownRecordWatch.reset(); // no change arrives any more
    m_crashReporter.reset(); // its scan and upload end while the library still runs
    m_reportingState.reset();
    if (m_serving)
        saveIdentityTime();
    m_poolKeeper.reset();
    m_restPool.reset(); // the update handlers' shares of the connection
    m_runtimeInfoPublisher.reset();
    m_connection.reset();
    if (ec2::WmDistributedMutexManager* mutexes = ec2::WmDistributedMutexManager::instance())
        mutexes->setUserDataHandler(nullptr);
    m_factory.reset();  // stops and frees the library: pool, connection, bus, database
    m_mutexDataHandler.reset();
    m_runtimeInfo.reset();
    m_listener.reset();
    m_resourceFactory.reset();
    m_resourcePool.reset();
    m_resourceTypePool.reset();
    m_auditManager.reset();
    if (m_serving)
        logInfo(QStringLiteral("stopped"));
    m_serving = false;
}

void StreamHubServer::removeWhatStartMade()
{
    for (const QString& path: m_madeFiles)
    {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            WM_WARNING(QStringLiteral("StreamHubServer: cannot remove %1").arg(path));
    }
    m_madeFiles.clear();
    m_lock.release();
    // Innermost first; a directory that holds anything else (a log file) stays.
    for (auto it = m_madeDirectories.crbegin(); it != m_madeDirectories.crend(); ++it)
        QDir().rmdir(*it);
    m_madeDirectories.clear();
}

QString StreamHubServer::url() const
{
    if (!m_listener)
        return QString();
    const WmSocketAddress address = m_listener->localAddress();
    const QString host = address.address.contains(QLatin1Char(':'))
        ? QStringLiteral("[%1]").arg(address.address) : address.address;
    return QStringLiteral("%1://%2:%3").arg(m_listener->isSslEnabled() ? QStringLiteral("https")
        : QStringLiteral("http"), host).arg(address.port);
}

QString StreamHubServer::loginHint() const
{
    return streamhub::loginHint(m_adminPassword);
}

void StreamHubServer::logStartup()
{
    logInfo(QStringLiteral("serving %1 from the data directory %2").arg(url(), m_dataDir));
    QStringList peers;
    for (const QUrl& peer: allPeers())
        peers.append(WmUrlHelper::toLogString(peer));
    logInfo(peers.isEmpty() ? QStringLiteral("no peers")
        : QStringLiteral("peers: %1").arg(peers.join(QStringLiteral(", "))));
    logInfo(loginHint());
    if (m_adminPassword.ignored)
    {
        WM_WARNING(QStringLiteral("StreamHubServer: the configured administrator password is ignored: "
            "the database already has one"));
    }
}

// The fallback password is the administrator's only when the stored administrator takes it.
void StreamHubServer::checkAdminPassword(const ec2::ApiUserDataList& users)
{
    if (m_adminPassword.password.isEmpty() || m_adminPassword.source == AdminPassword::Source::generated
        || m_adminPassword.source == AdminPassword::Source::kept)
    {
        return;
    }
    for (const ec2::ApiUserData& user: users)
    {
        if (user.isAdmin && user.name == QLatin1String("admin"))
            m_adminPassword.ignored = !WmUserResource(user).checkPassword(m_adminPassword.password);
    }
}

bool StreamHubServer::loadConfig(QString* error)
{
    if (!m_commandLine.configFile.isEmpty() && !loadServerConfig(m_commandLine.configFile, &m_config, error))
        return false;
    if (!m_config.logFile.isEmpty() && !WmLog::setOutputFile(m_config.logFile))
    {
        *error = QStringLiteral("cannot write the log file %1").arg(m_config.logFile);
        return false;
    }
    // By default start-up, warnings and errors are written; requests only at debug.
    const QString logLevel = m_config.logLevel.isEmpty() ? QStringLiteral("info") : m_config.logLevel;
    if (!WmLog::configure(logLevel, error))
        return false;
    if (!m_config.realm.isEmpty())
        WmAppInfo::setRealm(m_config.realm);
    m_configuredSystemName = m_commandLine.systemName.isEmpty() ? m_config.systemName : m_commandLine.systemName;
    QString reason;
    if (!m_configuredSystemName.isEmpty() && !isUsableSystemName(m_configuredSystemName, &reason))
    {
        *error = QStringLiteral("%1: %2").arg(m_commandLine.systemName.isEmpty()
            ? QStringLiteral("systemName in the config file") : QStringLiteral("--system-name"), reason);
        return false;
    }
    WmAllowedPeers::set(m_config.allowedPeers);
    if (m_config.readableByOthers)
    {
        WM_WARNING(QStringLiteral("StreamHubServer: the config file %1 holds a password and others may read it")
            .arg(m_commandLine.configFile));
    }
    return true;
}

// The data directory is made private (0700) and locked first: a second process on it
// must fail before it writes or prints anything else.
bool StreamHubServer::lockDataDirectory(QString* error)
{
    m_dataDir = QDir(m_commandLine.dataDir).absolutePath();
    QString reason;
    if (!makePrivateDirectory(m_dataDir, &m_madeDirectories, &reason))
    {
        *error = QStringLiteral("the data directory %1 is not usable: %2").arg(m_dataDir, reason);
        return false;
    }
    if (!m_lock.acquire(m_dataDir, error) || !takeResyncMarker(error))
        return false;
    // Made by this start unless there was one (a restore image becomes the database).
    const QString database = QDir(m_dataDir).filePath(QLatin1String(kDatabaseFile));
    if (!QFileInfo::exists(database) && !QFileInfo::exists(database + QLatin1String(kRestoreImageSuffix)))
    {
        m_madeFiles.append(database);
        for (const char* companion: kDatabaseCompanions)
            m_madeFiles.append(database + QLatin1String(companion));
    }
    return true;
}

void StreamHubServer::warnAboutOpenModes() const
{
    warnIfOpenToOthers(m_dataDir, "700");
    const QString database = QDir(m_dataDir).filePath(QLatin1String(kDatabaseFile));
    warnIfOpenToOthers(database, "600");
    for (const char* companion: {"-wal", "-shm"})
        warnIfOpenToOthers(database + QLatin1String(companion), "600");
    if (!m_config.sslPrivateKeyFile.isEmpty())
        warnIfOpenToOthers(m_config.sslPrivateKeyFile, "600");
}

bool StreamHubServer::prepareDataDirectory(QString* error)
{
    QTemporaryFile probe(QDir(m_dataDir).filePath(QStringLiteral(".write-test-XXXXXX")));
    if (!probe.open())
    {
        *error = QStringLiteral("the data directory %1 is not usable: cannot write there").arg(m_dataDir);
        return false;
    }
    probe.close();
    WmUuid serverId;
    bool made = false;
    if (!loadServerId(m_dataDir, &serverId, &made, error))
        return false;
    if (made)
        m_madeFiles.append(QDir(m_dataDir).filePath(QLatin1String(kServerIdFile)));
    WmCommonModule::instance()->setModuleGUID(serverId);
    return chooseSystemNameAtStart(error) && loadIdentityTime(error);
}

bool StreamHubServer::chooseSystemNameAtStart(QString* error)
{
    std::optional<ChangedSystemName> kept;
    if (!loadChangedSystemName(m_dataDir, &kept, error))
        return false;
    const SystemNameChoice choice = chooseSystemName(m_configuredSystemName, kept);
    if (choice.changedByAdministrator)
    {
        logInfo(QStringLiteral("system name \"%1\", set by an administrator after the configured \"%2\"")
            .arg(choice.name, m_configuredSystemName));
    }
    if (choice.dropKeptChange)
    {
        logInfo(QStringLiteral("system name \"%1\" from the configuration, edited after an administrator set \"%2\"")
            .arg(choice.name, kept->name));
        if (!dropChangedSystemName(m_dataDir, error))
            return false;
    }
    if (!choice.name.isEmpty())
        WmCommonModule::instance()->setSystemName(choice.name);
    return true;
}

void StreamHubServer::watchOwnRecordChanges()
{
    m_ownRecordWatch = std::make_unique<QObject>();
    // Direct: the next handshake, whichever thread makes it, already uses the new name.
    if (const ec2::AbstractMiscManagerPtr misc = m_connection->getMiscManager())
    {
        QObject::connect(misc.get(), &ec2::AbstractMiscManager::systemNameChangeRequested, m_ownRecordWatch.get(),
            [this](const QString& name, qint64, qint64) { at_systemNameChangeRequested(name); }, Qt::DirectConnection);
    }
    // A server removed while it was away takes the removal from its first peer: it saves
    // its record again, as its next start would, and the peers list it again. Queued: the
    // save waits for the update path, which delivers the removal.
    if (const ec2::AbstractStreamHubManagerPtr servers = m_connection->getStreamHubManager())
    {
        QObject::connect(servers.get(), &ec2::AbstractStreamHubManager::removed, m_ownRecordWatch.get(),
            [this](const WmUuid& id)
            {
                if (id != WmCommonModule::instance()->moduleGUID())
                    return;
                logInfo(QStringLiteral("this server's record was removed while it runs: it is saved again"));
                saveOwnRecord();
            },
            Qt::QueuedConnection);
    }
}

// The change reaches every connected server, each of which takes it here. Its two time
// values are not used: the last change a server receives wins.
void StreamHubServer::at_systemNameChangeRequested(const QString& name)
{
    WmCommonModule* module = WmCommonModule::instance();
    QString reason;
    if (!isUsableSystemName(name, &reason))
    {
        WM_WARNING(QStringLiteral("StreamHubServer: a change of the system name is ignored: %1").arg(reason));
        return;
    }
    const std::lock_guard<std::mutex> lock(m_systemNameMutex);
    if (name == module->systemName())
        return;
    const QString previous = module->systemName();
    module->setSystemName(name);
    QString error;
    if (!keepChangedSystemName(m_dataDir, ChangedSystemName{name, m_configuredSystemName}, &error))
    {
        WM_WARNING(QStringLiteral("StreamHubServer: the system name \"%1\" is used but not kept over a restart: %2")
            .arg(name, error));
    }
    logInfo(QStringLiteral("system name changed from \"%1\" to \"%2\"").arg(previous, name));
    // Saving waits for the update path, which may be what called here: the main loop does it.
    QMetaObject::invokeMethod(m_ownRecordWatch.get(), [this]() { saveOwnRecord(); }, Qt::QueuedConnection);
}

bool StreamHubServer::loadIdentityTime(QString* error)
{
    QFile file(QDir(m_dataDir).filePath(QLatin1String(kIdentityTimeFile)));
    if (!file.exists())
        return true;
    bool ok = false;
    const qint64 value = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong(&ok) : 0;
    if (!ok || value < 0)
    {
        *error = QStringLiteral("%1 holds no system identity time").arg(file.fileName());
        return false;
    }
    WmCommonModule::instance()->setSystemIdentityTime(value);
    return true;
}

void StreamHubServer::saveIdentityTime()
{
    const QString path = QDir(m_dataDir).filePath(QLatin1String(kIdentityTimeFile));
    QString error;
    const qint64 value = WmCommonModule::instance()->systemIdentityTime();
    if (!writeSecretFile(path, QByteArray::number(value) + '\n', &error))
        WM_WARNING(QStringLiteral("StreamHubServer: %1").arg(error));
}

std::vector<QUrl> StreamHubServer::allPeers() const
{
    std::vector<QUrl> peers = m_config.peers;
    peers.insert(peers.end(), m_commandLine.peers.begin(), m_commandLine.peers.end());
    return peers;
}

bool StreamHubServer::prepareAdminPassword(QString* error)
{
    const bool newDatabase = !QFileInfo::exists(QDir(m_dataDir).filePath(QLatin1String(kDatabaseFile)));
    const QString environment = qEnvironmentVariable(kAdminPasswordEnvironment);
    // An empty database that takes the system's data keeps the administrator it had: no new password.
    const bool carriesAdministrator = m_resyncCarry && !m_resyncCarry->administrator.digest.isEmpty();
    // Nor a new password when none is carried: the one generated for this server stays.
    if (!resolveAdminPassword(m_dataDir, newDatabase && !carriesAdministrator, environment, m_config.adminPassword,
        &m_adminPassword, error, !m_resyncMarker.isEmpty()))
    {
        return false;
    }
    if (m_adminPassword.source == AdminPassword::Source::generated)
    {
        m_madeFiles.append(m_adminPassword.file);
        logInfo(QStringLiteral("a new administrator password was written to %1").arg(m_adminPassword.file));
    }
    // A fallback only: a new database (or an administrator without a password) takes it.
    WmAdminPasswordData data;
    data.fallbackPassword = m_adminPassword.password;
    if (carriesAdministrator)
    {
        // Stamped as the oldest change: the system's administrator, once it arrives, wins.
        data.hash = m_resyncCarry->administrator.hash;
        data.digest = m_resyncCarry->administrator.digest;
        WmCommonModule::instance()->setUseLowPriorityAdminPasswordHach(true);
        logInfo(QStringLiteral("the administrator's credentials are kept over the move aside of the database"));
    }
    WmCommonModule::instance()->setAdminPasswordData(data);
    return true;
}

// The files are read once, here: a certificate or trust that cannot be used stops the start
// rather than leaving the server plain, or trusting what the system trusts.
bool StreamHubServer::prepareTls(QString* error)
{
    WmTlsContext::Trust trust;
    trust.caFile = m_config.sslCaFile;
    QString reason;
    // Without a CA file the system's store is read when a peer needs it, not at every start.
    if (!WmTlsContext::parsePins(m_config.sslPinnedCertificates, &trust.pinnedSha256, &reason)
        || (!trust.caFile.isEmpty() && !WmTlsContext::createClient(trust, &reason)))
    {
        *error = QStringLiteral("cannot check https peers: %1").arg(reason);
        return false;
    }
    if (m_config.sslCertificateFile.isEmpty())
        return true;
    m_tls = WmTlsContext::createServer(m_config.sslCertificateFile, m_config.sslPrivateKeyFile, &reason);
    if (!m_tls)
    {
        *error = QStringLiteral("cannot serve HTTPS: %1").arg(reason);
        return false;
    }
    return true;
}

bool StreamHubServer::bindListener(QString* error)
{
    // Idle connections cost a descriptor each, not a thread: allow as many as the system does.
    WmUniversalTcpListener::raiseDescriptorLimit();
    m_listener = std::make_unique<WmUniversalTcpListener>(m_config.http);
    // Before the library registers its endpoints: the connection info reports it.
    m_listener->setTlsContext(m_tls);
    if (m_listener->bind(m_commandLine.listenHost, m_commandLine.listenPort))
        return true;
    *error = QStringLiteral("cannot listen on %1:%2").arg(m_commandLine.listenHost).arg(m_commandLine.listenPort);
    m_listener.reset();
    return false;
}

bool StreamHubServer::openConnection(QString* error)
{
    auto result = std::make_shared<std::promise<std::pair<ec2::ErrorCode, ec2::AbstractECConnectionPtr>>>();
    auto answer = result->get_future();
    const QUrl dbUrl = QUrl::fromLocalFile(m_dataDir + QLatin1Char('/'));
    m_takesRestoreImage = QFileInfo::exists(
        QDir(m_dataDir).filePath(QLatin1String(kDatabaseFile) + QLatin1String(kRestoreImageSuffix)));
    const int requestId = m_factory->connectAsync(dbUrl, ec2::ApiClientInfoData(),
        ec2::impl::makeHandler<ec2::AbstractECConnectionPtr>(
            [result](int, ec2::ErrorCode errorCode, const ec2::AbstractECConnectionPtr& connection)
            {
                result->set_value({errorCode, connection});
            }));
    if (requestId < 0)
    {
        *error = QStringLiteral("cannot open the database in %1").arg(m_dataDir);
        return false;
    }
    const auto [errorCode, connection] = answer.get();
    if (errorCode != ec2::ErrorCode::ok || !connection)
    {
        *error = QStringLiteral("cannot open the database in %1 (%2)").arg(m_dataDir, ec2::toString(errorCode));
        return false;
    }
    m_connection = connection;
    return true;
}

// The pools start with what the database holds, so that storages are made as storages and
// audit records of removals name objects saved before this run; notifications keep them
// in step from here on.
bool StreamHubServer::loadResources(QString* error)
{
    const auto direct = dynamic_cast<ec2::Ec2DirectConnection*>(m_connection.get());
    if (!direct)
        return true;
    ec2::ApiFullInfoData fullInfo;
    const ec2::ErrorCode errorCode = runQuery(direct, ec2::ApiCommand::getFullInfo, nullptr, &fullInfo);
    if (errorCode != ec2::ErrorCode::ok)
    {
        *error = QStringLiteral("cannot read the resources in %1 (%2)").arg(m_dataDir, ec2::toString(errorCode));
        return false;
    }
    checkAdminPassword(fullInfo.users);
    m_resourceTypePool->replaceResourceTypeList(fullInfo.resourceTypes);
    WmFullResourceData resources;
    ec2::fromApiToResourceList(fullInfo, &resources,
        ResourceContext(m_resourceFactory.get(), m_resourcePool.get(), m_resourceTypePool.get()));
    for (const WmResourcePtr& resource: resources.resources)
        m_resourcePool->addResource(resource);
    logInfo(QStringLiteral("%1 resources loaded").arg(resources.resources.size()));
    return true;
}

OwnServerIdentity StreamHubServer::ownIdentity() const
{
    OwnServerIdentity identity;
    identity.id = WmCommonModule::instance()->moduleGUID();
    ec2::ApiResourceTypeData type;
    if (m_resourceTypePool->getResourceTypeByName(QStringLiteral("Server"), &type))
        identity.typeId = type.id;
    identity.name = defaultServerName(m_listener ? m_listener->localAddress().port : 0);
    identity.url = url();
    identity.systemName = WmCommonModule::instance()->systemName();
    identity.version = WmAppInfo::applicationVersion();
    return identity;
}

// Saved as a local change, stamped, logged and sent like any other, so that it reaches the
// peers, which then take this server's key. A server without its record still works (its
// peers let it in by the administrator's credentials): a failure here is a warning only.
void StreamHubServer::saveOwnRecord()
{
    const auto direct = dynamic_cast<ec2::Ec2DirectConnection*>(m_connection.get());
    if (!direct)
        return;
    if (m_connection->connectionInfo().dbReadOnly)
    {
        logInfo(QStringLiteral("the database is read-only: the own server record is left as it is"));
        return;
    }
    // The restored data stay exactly as they were dumped while the system is brought back
    // to them; the next start brings the record up to date.
    if (m_takesRestoreImage)
    {
        logInfo(QStringLiteral("a restore image was taken over: the own server record is saved at the next start"));
        return;
    }
    const OwnServerIdentity identity = ownIdentity();
    ec2::ApiStreamHubDataList stored;
    const ec2::ErrorCode readResult = runQuery(direct, ec2::ApiCommand::getStreamHubs, identity.id, &stored);
    if (readResult != ec2::ErrorCode::ok)
    {
        WM_WARNING(QStringLiteral("StreamHubServer: cannot read the own server record (%1)")
            .arg(ec2::toString(readResult)));
        return;
    }
    // A database that takes the system's data starts with the record (and key) the peers know.
    const ec2::ApiStreamHubData* carried = m_resyncCarry && m_resyncCarry->ownServer.id == identity.id
        ? &m_resyncCarry->ownServer : nullptr;
    std::optional<ec2::ApiStreamHubData> record = ownRecordToSave(stored.empty() ? carried : &stored.front(), identity);
    // The carried record is saved even when it says all: the database lacks it.
    if (!record && stored.empty() && carried)
        record = *carried;
    if (!record)
        return;
    if (record->authKey.isEmpty())
    {
        WM_WARNING(QStringLiteral("StreamHubServer: the system's random source gives no auth key: "
            "the own server record is not saved"));
        return;
    }
    ec2::WmTransaction<ec2::ApiStreamHubData> tran(ec2::ApiCommand::saveStreamHub, *record);
    const ec2::ErrorCode saveResult = runUpdate(direct, &tran);
    if (saveResult != ec2::ErrorCode::ok)
    {
        WM_WARNING(QStringLiteral("StreamHubServer: cannot save the own server record (%1)")
            .arg(ec2::toString(saveResult)));
        return;
    }
    const ec2::ApiStreamHubData* before = stored.empty() ? carried : &stored.front();
    logInfo(QStringLiteral("own server record saved: \"%1\" at %2%3").arg(record->name, record->apiUrl,
        !before || before->authKey.isEmpty() ? QStringLiteral(", with a new auth key")
            : stored.empty() ? QStringLiteral(", with the auth key the peers know") : QString()));
}

} // namespace streamhub
