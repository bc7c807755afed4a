// StreamHubServer: one running server: the host's side of the library. start() does the
// start-up steps in their order: the data directory made private and locked against a
// second process, settings (with warnings for a data directory or database that others
// may read), server id and the administrator's fallback password, the TLS certificate and
// the trust of https peers when configured, the HTTP listener bound, the library's
// connection factory with the host's resource context and settings, the transaction
// endpoints, the "file" connection to the database in the data directory, the REST handlers,
// Digest authentication over the library's users and server peers, notifications, the
// watch for an administrator's change of the system name (taken at once for new handshakes,
// kept in the data directory and written to the own record; system_name.h says which name a
// start takes), this server's own record (saved when the database lacks it or holds another;
// not on a read-only database nor in the start that takes over a restore image), peers, the
// crash reporter over the crash directory DIR/crashes (it uploads nothing unless
// [reporting] names a statistics server; its state is DIR/reporting-state.ini), the end of
// a resync (below), and last the listener serving.
//
// Restart. The database is replaced only by a new start: after a restore is answered
// (the image is taken at the next start) and after a peer restored later was met (the
// library's restart-pending: the next start moves the database aside to
// ecs.sqlite.before-resync and takes the system's data from the peers, as the marker
// DIR/resync-pending says until then; the marker carries this server's record with its key
// and the administrator's credentials into the empty database, so that the peers take it
// back as before: resync_marker.h; the changes this server made after the restore are then
// replayed from the moved-aside database). The marker stays until that start has done
// everything but serve: a start that fails before leaves it, and the next start takes the
// moved-aside database again; a start that finds a moved-aside database without a marker
// warns when it holds changes made here after the restore that the database lacks. Either
// way changes are refused from that moment
// (503), restartRequested() turns true and the event loop is asked to end; the program
// then stops the server and runs itself again (process_restart.h). stop() ends serving first
// (requests in progress finish, so every answered change is committed), then
// notifications, then the library in the reverse order of its making, and lets the data
// directory go last. A start that fails removes the files and directories it made (not a
// database it took the system's data into: that one is kept once the marker went).
//
// Owns everything it makes. start() and stop() belong to one thread; stop() is idempotent
// and the destructor calls it.
#pragma once

#include "admin_password.h"
#include "command_line.h"
#include "data_directory_lock.h"
#include "own_server_record.h"
#include "resync_marker.h"
#include "server_config.h"

#include "common/api/abstract_ec_connection.h"
#include "common/api/api_user_data.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <mutex>
#include <optional>

class QObject;
class QSettings;
class WmAuditManager;
class WmResourcePool;
class WmResourceTypePool;
class WmRestProcessorPool;
class WmRuntimeInfoManager;
class WmTlsContext;
class WmUniversalTcpListener;

namespace ec2 {
class CrashReporter;
class WmMutexUserDataHandler;
} // namespace ec2

namespace streamhub {

class HostResourceFactory;
class RuntimeInfoPublisher;
class ResourcePoolKeeper;

class StreamHubServer
{
public:
    explicit StreamHubServer(const CommandLine& commandLine);
    ~StreamHubServer();

    // False and a one-line *error when the server cannot start; what was made is undone.
    bool start(QString* error);
    void stop();

    // "http://HOST:PORT" with the bound port ("https" when the listener serves TLS).
    QString url() const;
    QString loginHint() const;
    // DIR/crashes: where the crash handler leaves crash files for the crash reporter.
    QString crashDirectory() const;
    // The database is to be replaced: the program should restart once the server stopped.
    bool restartRequested() const { return m_restartRequested; }
    // The port the listener was bound to (the command line's may be 0); 0 before start().
    quint16 boundPort() const { return m_boundPort; }

private:
    bool startSteps(QString* error);
    void stopServing();
    void removeWhatStartMade();
    bool lockDataDirectory(QString* error);
    // A start after meeting a peer restored later moves the database aside (a restore
    // image, when there is one, is taken instead).
    bool takeResyncMarker(QString* error);
    bool replayChangesAfterRestore(QString* error);
    // Removes the marker once nothing but serving is left of the start.
    bool finishResync(QString* error);
    void checkReplacedDatabase();
    void watchForRestart();
    // After this server's restore: restarts once the notice left for the peers (bounded).
    void restartOnceNoticeLeft();
    void requestRestart(const QString& reason);
    bool markResync(const WmUuid& restoredPeerId);
    ResyncCarry currentIdentity() const;
    void warnAboutOpenModes() const;
    bool prepareDataDirectory(QString* error);
    bool loadIdentityTime(QString* error);
    void saveIdentityTime();
    // The config file's peers, then the command line's.
    std::vector<QUrl> allPeers() const;
    bool loadConfig(QString* error);
    // The configured name or an administrator's later one (system_name.h).
    bool chooseSystemNameAtStart(QString* error);
    // The changes that make the own record be saved again: a new system name, and the
    // record's removal (a removed server that runs is listed again as soon as it links).
    void watchOwnRecordChanges();
    // In the thread that applied the change; the own record is saved from the main loop.
    void at_systemNameChangeRequested(const QString& name);
    bool prepareAdminPassword(QString* error);
    // The listener's certificate and the trust of https peers, from the settings file.
    bool prepareTls(QString* error);
    bool bindListener(QString* error);
    bool openConnection(QString* error);
    bool loadResources(QString* error);
    void checkAdminPassword(const ec2::ApiUserDataList& users);
    OwnServerIdentity ownIdentity() const;
    // Saves this server's record when the database lacks it or holds another.
    void saveOwnRecord();
    bool startCrashReporter(QString* error);
    // Address, data directory, peers and where the administrator password is: at info.
    void logStartup();

    const CommandLine m_commandLine;
    QString m_dataDir;
    DataDirectoryLock m_lock;
    QStringList m_madeDirectories;   // by the running start, outermost first
    QStringList m_madeFiles;         // by the running start
    ServerConfig m_config;
    QString m_configuredSystemName; // --system-name, else the config file's
    AdminPassword m_adminPassword;

    std::unique_ptr<WmAuditManager> m_auditManager;
    std::unique_ptr<WmResourceTypePool> m_resourceTypePool;
    std::unique_ptr<WmResourcePool> m_resourcePool;
    std::unique_ptr<HostResourceFactory> m_resourceFactory;
    std::unique_ptr<WmRuntimeInfoManager> m_runtimeInfo;
    std::unique_ptr<ec2::WmMutexUserDataHandler> m_mutexDataHandler;
    std::unique_ptr<RuntimeInfoPublisher> m_runtimeInfoPublisher;
    std::shared_ptr<WmTlsContext> m_tls;    // the listener's; null for plain HTTP
    std::unique_ptr<WmUniversalTcpListener> m_listener;
    std::unique_ptr<ec2::AbstractECConnectionFactory> m_factory;
    ec2::AbstractECConnectionPtr m_connection;
    std::unique_ptr<WmRestProcessorPool> m_restPool;
    std::unique_ptr<ResourcePoolKeeper> m_poolKeeper;
    // Lives in the start's thread: the own record's watches and their queued saves end with it.
    std::unique_ptr<QObject> m_ownRecordWatch;
    // One change at a time, so the name in use and the kept one agree. Taken in the thread
    // that applies the change, which may hold the library's locks: nothing is locked under it.
    std::mutex m_systemNameMutex;
    std::unique_ptr<QSettings> m_reportingState;
    std::unique_ptr<ec2::CrashReporter> m_crashReporter;
    std::unique_ptr<QObject> m_restartWatcher; // receives the library's signals in this thread
    bool m_restartRequested = false;
    quint16 m_boundPort = 0;
    bool m_serving = false;
    bool m_takesRestoreImage = false; // this start's database is a restore image
    QString m_replacedDatabase;       // moved aside to take the system's data (by this start or one that failed)
    QString m_resyncMarker;           // taken by this start; removed by finishResync()
    bool m_checkReplacedDatabase = false; // a moved-aside database without a marker
    // What the database moved aside by this start had of this server and its administrator.
    std::optional<ResyncCarry> m_resyncCarry;
};

} // namespace streamhub
