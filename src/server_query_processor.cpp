#include "server_query_processor.h"

#include "common/wm_log.h"

#include <exception>

namespace ec2 {

QMutex ServerQueryProcessor::m_updateDataMutex;

ErrorCode ServerQueryProcessor::executeUpdate(bool persistent, const Step& step)
{
    QMutexLocker lock(&m_updateDataMutex);
    SendList sends;
    if (persistent)
    {
        WmDbHelper::WmDbTransactionLocker locker(WmDbManager::instance()->getTransaction());
        if (!locker.isActive())
            return ErrorCode::dbError;
        ErrorCode errorCode = ErrorCode::ok;
        try
        {
            errorCode = step(&sends);
        }
        catch (const std::exception& e)
        {
            WM_WARNING(QStringLiteral("ServerQueryProcessor: update failed: %1").arg(QString::fromLocal8Bit(e.what())));
            errorCode = ErrorCode::failure;
        }
        if (errorCode == ErrorCode::ok && !locker.commit())
            errorCode = ErrorCode::dbError;
        if (errorCode != ErrorCode::ok)
            return errorCode; // the sends are dropped, the locker rolls back
    }
    else if (const ErrorCode errorCode = step(&sends); errorCode != ErrorCode::ok)
    {
        return errorCode;
    }
    // After the commit and before the mutex is released: the bus gets the changes of this
    // server in the order of their log sequences.
    for (const SendTransactionFunction& send: sends)
        send();
    return ErrorCode::ok;
}

} // namespace ec2
