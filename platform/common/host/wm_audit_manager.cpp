/*
 * Builds audit records and, by default, turns them and the setting and connection notices into
 * Info lines of the main log. A record starts in prepareRecord with the session, kind and time;
 * the caller fills in the rest before addAuditRecord numbers it.
 */
#include "wm_audit_manager.h"

#include "common/log/wm_log.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

#include <atomic>

WmAuditRecord WmAuditManager::prepareRecord(const WmAuthSession& session, Wm::AuditRecordType type)
{
    WmAuditRecord record;
    record.authSession = session;
    record.eventType = type;
    record.createdTimeSec = QDateTime::currentSecsSinceEpoch();
    return record;
}

int WmAuditManager::addAuditRecord(const WmAuditRecord& record)
{
    // One counter for the whole process, atomic because request threads add records concurrently.
    // The first record gets 1, and numbering starts again with each run.
    static std::atomic<int> counter{0};
    const int number = ++counter;
    // Checked first so that the id list is not built when the line would be dropped; the number is
    // used up either way.
    if (WmLog::enabled(WmLog::MainChannel, WmLog::Info))
    {
        QStringList ids;
        for (const WmUuid& id: record.resources)
            ids.append(id.toString());
        WmLog::write(WmLog::MainChannel, WmLog::Info,
            QStringLiteral("WmAuditManager: record %1 type 0x%2 by %3 from %4; resources [%5]; description \"%6\"")
                .arg(number)
                .arg(QString::number(int(record.eventType), 16), record.authSession.userName,
                    record.authSession.userHost, ids.join(QLatin1Char(',')),
                    QString::fromUtf8(record.params.value("description"))));
    }
    return number;
}

void WmAuditManager::notifySettingsChanged(const WmAuthSession& session, const QString& paramName)
{
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("WmAuditManager: setting %1 changed by %2 from %3")
        .arg(paramName, session.userName, session.userHost));
}

void WmAuditManager::at_connectionOpened(const WmAuthSession& session)
{
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("WmAuditManager: connection opened by %1 from %2")
        .arg(session.userName, session.userHost));
}

void WmAuditManager::at_connectionClosed(const WmAuthSession& session)
{
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("WmAuditManager: connection closed by %1 from %2")
        .arg(session.userName, session.userHost));
}
