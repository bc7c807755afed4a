// StreamHubServer's restarts: after a restore, and after a peer restored later was met (the
// resync marker, the database moved aside, the changes made here after the restore replayed).
#include "stream_hub_server.h"
#include "stream_hub_server_shared.h"

#include "resync_marker.h"

#include "bus/transaction_message_bus.h"
#include "database/db_manager.h"

#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <memory>

namespace streamhub {
namespace {

// A notice leaves within milliseconds on a working link; a link that cannot take it in this
// time is one the peer is about to lose anyway.
constexpr int kRestoreNoticeWaitMs = 5000;
constexpr int kRestoreNoticePollMs = 20;

} // namespace

// The marker stays until finishResync(): a start that fails before it leaves the moved-aside
// database and the marker for the next start, which takes them again (a database the failed
// start began goes: it served nothing).
bool StreamHubServer::takeResyncMarker(QString* error)
{
    const QDir dir(m_dataDir);
    const QString marker = dir.filePath(QLatin1String(kResyncMarkerFile));
    const QString database = dir.filePath(QLatin1String(kDatabaseFile));
    const QString replaced = database + QLatin1String(kReplacedDatabaseSuffix);
    if (!QFileInfo::exists(marker))
    {
        m_checkReplacedDatabase = QFileInfo::exists(replaced);
        return true;
    }
    if (QFileInfo::exists(database + QLatin1String(kRestoreImageSuffix)))
    {
        logInfo(QStringLiteral("a restore image replaces the database: the system's data is not taken from the peers"));
        return removeResyncMarker(marker, error);
    }
    ResyncCarry carry;
    if (readResyncMarker(marker, &carry))
        m_resyncCarry = carry;
    if (carry.ownServer.id.isNull() && carry.administrator.digest.isEmpty())
        WM_WARNING(QStringLiteral("StreamHubServer: %1 carries neither this server's record nor the administrator's "
            "credentials: the peers take this server back only by the administrator password configured here")
            .arg(marker));
    if (carry.databaseMovedAside)
    {
        if (QFileInfo::exists(database) && !removeDatabaseFiles(database, error))
            return false;
        WM_WARNING(QStringLiteral("StreamHubServer: a start that took the system's data from the peers did not "
            "finish: the system's data is taken again, and the changes made here after the restore are replayed "
            "from %1").arg(replaced));
    }
    else
    {
        QString movedTo;
        if (QFileInfo::exists(database) && !moveDatabaseAside(database, &movedTo, error))
            return false;
        if (!movedTo.isEmpty())
        {
            WM_WARNING(QStringLiteral("StreamHubServer: a peer's database was restored later: this server's "
                "database was moved to %1 and the system's data is taken from the peers").arg(movedTo));
        }
        // Also when a crash came between the move and this: from now on a database here is one
        // that a start began.
        carry.databaseMovedAside = true;
        if (!writeResyncMarker(marker, carry, error))
            return false;
    }
    if (QFileInfo::exists(replaced))
        m_replacedDatabase = replaced;
    m_resyncMarker = marker;
    return true;
}

// What this server answered after the restore it now takes the data of (cut off from the
// restored server, or before the restore's notice came): applied again from the database
// it moved aside, before anything else is written or served. False when that database
// cannot be read: the start stops, and the next one tries again.
bool StreamHubServer::replayChangesAfterRestore(QString* error)
{
    ec2::WmDbManager* db = ec2::WmDbManager::instance();
    const qint64 restoredAt = WmCommonModule::instance()->systemIdentityTime();
    if (m_replacedDatabase.isEmpty() || !db || restoredAt <= 0)
        return true;
    if (db->replayChangesAfter(m_replacedDatabase, WmCommonModule::instance()->moduleGUID(), restoredAt) >= 0)
        return true;
    *error = QStringLiteral("the changes this server made after the restore cannot be read from %1; the next "
        "start tries again (to start without them, remove %2)")
        .arg(m_replacedDatabase, QDir(m_dataDir).filePath(QLatin1String(kResyncMarkerFile)));
    return false;
}

// The last step before serving: from here on the new database is this server's, and a
// failure to serve keeps it.
bool StreamHubServer::finishResync(QString* error)
{
    if (m_resyncMarker.isEmpty())
        return true;
    if (!removeResyncMarker(m_resyncMarker, error))
        return false;
    m_resyncMarker.clear();
    const QString database = QDir(m_dataDir).filePath(QLatin1String(kDatabaseFile));
    m_madeFiles.erase(std::remove_if(m_madeFiles.begin(), m_madeFiles.end(),
        [&database](const QString& file) { return file.startsWith(database); }), m_madeFiles.end());
    logInfo(QStringLiteral("the system's data is taken from the peers on the new database"));
    return true;
}

// A database moved aside by a resync whose start failed before this version kept the
// marker: the changes made here after the restore may be in that copy alone.
void StreamHubServer::checkReplacedDatabase()
{
    ec2::WmDbManager* db = ec2::WmDbManager::instance();
    const qint64 restoredAt = WmCommonModule::instance()->systemIdentityTime();
    if (!m_checkReplacedDatabase || !db || restoredAt <= 0)
        return;
    const QDir dir(m_dataDir);
    const QString replaced = dir.filePath(QLatin1String(kDatabaseFile) + QLatin1String(kReplacedDatabaseSuffix));
    const int missing = db->changesNotReplayed(replaced, WmCommonModule::instance()->moduleGUID(), restoredAt);
    if (missing == 0)
        return;
    const QString what = missing < 0 ? QStringLiteral("cannot be compared with the database")
        : QStringLiteral("holds %1 changes made here after the restore at %2 that the database lacks")
            .arg(missing).arg(restoredAt);
    WM_WARNING(QStringLiteral("StreamHubServer: %1, moved aside when this server took the system's data from the "
        "peers, %2, and no resync is pending (%3 is missing). To take them: stop the server, move %4 and its -wal, "
        "-shm and -commits.* files out of %5, write an empty file %3 and start it: it takes the system's data from the peers "
        "again and replays them. Otherwise remove %1.")
        .arg(replaced, what, dir.filePath(QLatin1String(kResyncMarkerFile)), QLatin1String(kDatabaseFile), m_dataDir));
}

void StreamHubServer::watchForRestart()
{
    m_restartWatcher = std::make_unique<QObject>();
    QObject::connect(m_connection.get(), &ec2::AbstractECConnection::databaseDumped, m_restartWatcher.get(),
        [this]() { restartOnceNoticeLeft(); }, Qt::QueuedConnection);
    if (auto* bus = ec2::WmTransactionMessageBus::instance())
    {
        QObject::connect(bus, &ec2::WmTransactionMessageBus::restartRequired, m_restartWatcher.get(),
            [this](const WmUuid& peerId)
            {
                if (!markResync(peerId))
                    return; // refusing changes until someone moves the database aside is safer
                requestRestart(QStringLiteral("a peer's database was restored later: restarting to take the "
                    "system's data from the peers"));
            },
            Qt::QueuedConnection);
    }
}

// After a restore: the peers' links carry its notice first (they refuse changes until they
// take the restored data), for at most kRestoreNoticeWaitMs; a peer the notice does not reach
// in time takes the restored data when it meets this server again.
void StreamHubServer::restartOnceNoticeLeft()
{
    auto* bus = ec2::WmTransactionMessageBus::instance();
    auto* waiting = new QTimer(m_restartWatcher.get());
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    QObject::connect(waiting, &QTimer::timeout, m_restartWatcher.get(), [this, bus, waiting, since]()
        {
            const bool left = !bus || !bus->hasUnsentToServers();
            if (!left && since->elapsed() < kRestoreNoticeWaitMs)
                return;
            waiting->stop();
            waiting->deleteLater();
            if (!left)
            {
                WM_WARNING(QStringLiteral("StreamHubServer: the restore's notice did not leave for every peer within "
                    "%1 ms; a peer that missed it takes the restored data when it meets this server").arg(kRestoreNoticeWaitMs));
            }
            requestRestart(QStringLiteral("the database was restored: restarting to take the restored data"));
        });
    waiting->start(kRestoreNoticePollMs);
}

// Before the restart: a crash or a stop on the way must not bring the old data back. The
// marker keeps what the empty database of the next start needs to log in to the peers as
// before: this server's record with its key, and the administrator's credentials.
bool StreamHubServer::markResync(const WmUuid& restoredPeerId)
{
    ResyncCarry carry = currentIdentity();
    carry.restoredPeerId = restoredPeerId;
    QString error;
    const QString marker = QDir(m_dataDir).filePath(QLatin1String(kResyncMarkerFile));
    if (!writeResyncMarker(marker, carry, &error))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Error, QStringLiteral("StreamHubServer: %1; a peer's database was "
            "restored later: stop this server, move %2 aside and start it again to take the system's data")
            .arg(error, QDir(m_dataDir).filePath(QLatin1String(kDatabaseFile))));
        return false;
    }
    saveIdentityTime();
    return true;
}

// This server's record and the built-in administrator as the database holds them now.
ResyncCarry StreamHubServer::currentIdentity() const
{
    ResyncCarry carry;
    const auto direct = dynamic_cast<ec2::Ec2DirectConnection*>(m_connection.get());
    const ec2::WmDbManager* db = ec2::WmDbManager::instance();
    if (!direct || !db)
        return carry;
    ec2::ApiStreamHubDataList servers;
    if (runQuery(direct, ec2::ApiCommand::getStreamHubs, WmCommonModule::instance()->moduleGUID(), &servers)
            == ec2::ErrorCode::ok && !servers.empty())
    {
        carry.ownServer = servers.front();
    }
    ec2::ApiUserDataList users;
    if (runQuery(direct, ec2::ApiCommand::getUsers, db->adminUserId(), &users) == ec2::ErrorCode::ok)
    {
        for (const ec2::ApiUserData& user: users)
        {
            if (user.id == db->adminUserId())
                carry.administrator = user;
        }
    }
    if (carry.ownServer.id.isNull() || carry.administrator.digest.isEmpty())
    {
        WM_WARNING(QStringLiteral("StreamHubServer: %1 cannot be read: after the restart the peers take this "
            "server back only by the administrator password configured here")
            .arg(carry.ownServer.id.isNull() ? QStringLiteral("this server's own record")
                : QStringLiteral("the administrator's credentials")));
    }
    return carry;
}

void StreamHubServer::requestRestart(const QString& reason)
{
    if (m_restartRequested)
        return;
    m_restartRequested = true;
    WM_WARNING(QStringLiteral("StreamHubServer: %1").arg(reason));
    QCoreApplication::quit();
}

} // namespace streamhub
