// Applying one transaction: the read-only gate, the transaction log's test of what it
// already holds, the log row and the commit. The table changes are the
// executeTransactionInternal overloads of each record kind.
#include "db_manager.h"

#include "transaction_log.h"

#include "common/log/wm_log.h"

#include <QtSql/QSqlError>

namespace ec2 {

bool WmDbManager::isCommandAllowed(ApiCommand::Value command, WmTranDeliveryInformation deliveryInfo) const
{
    if (!m_dbReadOnly)
        return true;
    switch (command)
    {
        // What servers write about themselves keeps working on a read-only database, made
        // here or received from a peer, but never when it comes in through REST.
        case ApiCommand::setResourceStatus:
        case ApiCommand::setResourceParams:
        case ApiCommand::setResourceParam:
        case ApiCommand::saveStreamHub:
        case ApiCommand::saveServerUserAttributes:
        case ApiCommand::saveServerUserAttributesList:
        case ApiCommand::saveStorage:
        case ApiCommand::saveStorages:
            return deliveryInfo != tdiRestUpdate;
        default:
            return false;
    }
}

bool WmDbManager::isTranAllowed(const WmAbstractTransaction& tran) const
{
    return isCommandAllowed(tran.command, tran.deliveryInfo);
}

ErrorCode WmDbManager::checkTransactionLog(const WmAbstractTransaction& tran, const WmUuid& hash) const
{
    switch (WmTransactionLog::instance()->contains(tran, hash))
    {
        case WmTransactionLog::containedBySequence:
            return ErrorCode::containsBecauseSequence;
        case WmTransactionLog::containedByTimestamp:
            return ErrorCode::containsBecauseTimestamp;
        default:
            return ErrorCode::ok;
    }
}

ErrorCode WmDbManager::writeLogRow(const WmAbstractTransaction& tran, const WmUuid& hash,
    const QByteArray& serializedTran)
{
    return WmTransactionLog::instance()->saveToDB(tran, hash, serializedTran);
}

ErrorCode WmDbManager::executeTransactionInternal(const WmTransaction<ApiUpdateUploadResponceData>&)
{
    return ErrorCode::ok; // logged and forwarded, nothing stored
}

ErrorCode WmDbManager::commitApplied(WmDbTransactionLocker& locker, const WmAbstractTransaction& tran)
{
    if (locker.commit())
        return ErrorCode::ok;
    // The locker rolls back when it goes out of scope: the log state stays as before.
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning,
        QStringLiteral("Commit error while executing transaction %1: %2")
            .arg(tran.toString(), m_sdb.lastError().text()));
    return ErrorCode::dbError;
}

} // namespace ec2
