#include "client_change_runner.h"

#include "database/db_manager.h"

namespace ec2 {

ErrorCode WmDbStoredRecords::readUsers(ApiUserDataList* users)
{
    WmDbManager* db = WmDbManager::instance();
    return db ? db->doQuery(WmUuid(), *users) : ErrorCode::ioError;
}

ErrorCode WmDbStoredRecords::readServers(ApiStreamHubDataList* servers)
{
    WmDbManager* db = WmDbManager::instance();
    return db ? db->doQuery(WmUuid(), *servers) : ErrorCode::ioError;
}

WmClientChangeRunner::WmClientChangeRunner()
{
    m_pool.setMaxThreadCount(2);
    m_pool.setExpiryTimeout(-1);
}

WmClientChangeRunner::~WmClientChangeRunner()
{
    stop();
}

void WmClientChangeRunner::stop()
{
    m_pool.beginStop();
    m_pool.waitForDone();
}

void WmClientChangeRunner::logRefusal(ApiCommand::Value command, const WmAuthSession& session,
    const WmUuid& clientId, ChangeVerdict verdict)
{
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning, verdict == ChangeVerdict::unreadable
        ? QStringLiteral("Dropped %1 from client peer %2: the stored users and servers cannot be read to check it")
            .arg(ApiCommand::toString(command), clientId.toString())
        : QStringLiteral("Dropped %1 from client peer %2: user \"%3\" may not make that change")
            .arg(ApiCommand::toString(command), clientId.toString(), session.userName));
}

void WmClientChangeRunner::logFailure(ApiCommand::Value command, const WmUuid& clientId, ErrorCode errorCode,
    const QString& reason)
{
    WM_LOG(WmLog::TransactionChannel, reason.isEmpty() ? WmLog::Info : WmLog::Warning,
        QStringLiteral("Change %1 from client peer %2 failed: %3")
            .arg(ApiCommand::toString(command), clientId.toString(), reason.isEmpty() ? toString(errorCode) : reason));
}

} // namespace ec2
