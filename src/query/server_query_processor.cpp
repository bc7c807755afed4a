#include "server_query_processor.h"

#include "transport/transaction_transport.h"

#include "common/log/wm_log.h"

#include <exception>

namespace ec2 {

QMutex ServerQueryProcessor::m_updateDataMutex;

WmUpdateBatcher& ServerQueryProcessor::batcher()
{
    static WmUpdateBatcher instance(&m_updateDataMutex);
    return instance;
}

ErrorCode ServerQueryProcessor::checkCarried(const WmAbstractTransaction& tran, qint64 bytes)
{
    const qint64 bound = WmTransactionTransport::maxChangeBytes();
    if (bytes <= bound)
        return ErrorCode::ok;
    WM_WARNING(QStringLiteral("%1 refused: %2 bytes, a change between servers carries at most %3")
        .arg(ApiCommand::toString(tran.command)).arg(bytes).arg(bound));
    return ErrorCode::tooLarge;
}

// --- removals by id ------------------------------------------------------------------------

ApiCommand::Value ServerQueryProcessor::removalCommand(ApiOjectType type)
{
    switch (type)
    {
        case ApiOjectType::server: return ApiCommand::removeStreamHub;
        case ApiOjectType::camera: return ApiCommand::removeCamera;
        case ApiOjectType::user: return ApiCommand::removeUser;
        case ApiOjectType::layout: return ApiCommand::removeLayout;
        case ApiOjectType::videowall: return ApiCommand::removeVideowall;
        case ApiOjectType::storage: return ApiCommand::removeStorage;
        default: return ApiCommand::NotDefined;
    }
}

ApiOjectType ServerQueryProcessor::readObjectType(const WmUuid& id)
{
    return WmDbManager::instance()->getObjectType(id);
}

ErrorCode ServerQueryProcessor::processUpdateSync(WmTransaction<ApiIdData>& tran, SendList* sends)
{
    switch (tran.command)
    {
        case ApiCommand::removeStreamHub:
        case ApiCommand::removeUser:
        case ApiCommand::removeCamera:
        case ApiCommand::removeStorage:
        case ApiCommand::removeLayout:
        case ApiCommand::removeVideowall:
            return removeResourceSync(tran, WmDbManager::removalKind(tran.command), sends);
        case ApiCommand::removeResource:
        {
            // The database lock belongs to the open transaction: read without taking it.
            const ApiCommand::Value command =
                removalCommand(WmDbManager::instance()->getObjectTypeNoLock(tran.params.id));
            if (command == ApiCommand::NotDefined)
                break; // removed as a plain resource, and logged as such
            WmTransaction<ApiIdData> typed = tran;
            typed.command = command;
            return processUpdateSync(typed, sends);
        }
        default:
            break;
    }
    return processUpdateSync<ApiIdData>(tran, sends);
}

ErrorCode ServerQueryProcessor::removeResourceSync(WmTransaction<ApiIdData>& tran, ApiOjectType type, SendList* sends)
{
    // What the object owns goes first, each under its own removal and with a lower
    // sequence, so that every receiver applies those removals before the owner's: the
    // objects nested in it, then its parameters. A parameter's removal takes the place of
    // its save in every server's log, so a server that joins later receives neither.
    WmDbManager* const db = WmDbManager::instance();
    const ApiObjectInfoList nested = db->getNestedObjectsNoLock(ApiObjectInfo(type, tran.params.id));
    if (const ErrorCode result = processMultiUpdateSync(ApiCommand::removeResource, tran, nested.toIdList(), sends); result != ErrorCode::ok)
    {
        return result;
    }
    ApiResourceParamWithRefDataList params;
    // The null id reads every parameter; its removal is refused below.
    if (!tran.params.id.isNull())
    {
        if (const ErrorCode result = db->doQueryNoLock(tran.params.id, params); result != ErrorCode::ok)
            return result;
    }
    if (const ErrorCode result = processMultiUpdateSync(ApiCommand::removeResourceParam, tran, params, sends);
        result != ErrorCode::ok)
    {
        return result;
    }
    return processUpdateSync<ApiIdData>(tran, sends);
}

// --- the event-rule reset ------------------------------------------------------------------

ErrorCode ServerQueryProcessor::resetBusinessRulesSync(const WmTransaction<ApiResetBusinessRuleData>& tran,
    SendList* sends)
{
    // Peers get the removals and the saves, never the reset itself.
    const ApiObjectInfoList rules = WmDbManager::instance()->getObjectsNoLock(ApiOjectType::businessRule);
    if (const ErrorCode result = processMultiUpdateSync(ApiCommand::removeBusinessRule, tran, rules.toIdList(),
            sends); result != ErrorCode::ok)
    {
        return result;
    }
    return processMultiUpdateSync(ApiCommand::saveBusinessRule, tran, tran.params.defaultRules, sends);
}

} // namespace ec2
