// Rebuilding transaction-log rows from the tables: after a restore, a migration from the
// older generation, or an update that changed how a kind is stored, every stored object
// of the affected kinds gets one freshly stamped row, as if this server had just made it
// (after a restore: at the moment the image was written).
#include "db_manager.h"

#include "db_transaction_bytes.h"

#include "transaction_log.h"

#include "common/log/wm_log.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace ec2 {

// One logged kind: its command, its fill, and the flag that asks for it alone (with the
// place of that fill among the single-kind fills; 0: never filled alone).
struct WmDbManager::LogFillKind
{
    ApiCommand::Value command;
    bool (WmDbManager::*fill)(ApiCommand::Value, const QSet<WmUuid>*);
    bool WmDbManager::*flag;
    int singleOrder;
};

// The kinds in the order of a whole-log rebuild.
const std::vector<WmDbManager::LogFillKind>& WmDbManager::logFillKinds()
{
    using Manager = WmDbManager;
    static const std::vector<LogFillKind> kinds = {
        {ApiCommand::saveUser, &Manager::fillTransactionLogInternal<ApiUserData, ApiUserDataList>,
            &Manager::m_needResyncUsers, 5},
        {ApiCommand::saveStreamHub,
            &Manager::fillTransactionLogInternal<ApiStreamHubData, ApiStreamHubDataList>, nullptr, 0},
        {ApiCommand::saveServerUserAttributes, &Manager::fillTransactionLogInternal<
            ApiStreamHubUserAttributesData, ApiStreamHubUserAttributesDataList>, nullptr, 0},
        {ApiCommand::saveCamera, &Manager::fillTransactionLogInternal<ApiCameraData, ApiCameraDataList>,
            nullptr, 0},
        {ApiCommand::saveCameraUserAttributes, &Manager::fillTransactionLogInternal<
            ApiCameraAttributesData, ApiCameraAttributesDataList>, &Manager::m_needResyncCameraUserAttributes, 2},
        {ApiCommand::saveLayout, &Manager::fillTransactionLogInternal<ApiLayoutData, ApiLayoutDataList>,
            &Manager::m_needResyncLayout, 3},
        {ApiCommand::saveBusinessRule,
            &Manager::fillTransactionLogInternal<ApiBusinessRuleData, ApiBusinessRuleDataList>,
            &Manager::m_needResyncbRules, 4},
        {ApiCommand::setResourceParam, &Manager::fillTransactionLogInternal<
            ApiResourceParamWithRefData, ApiResourceParamWithRefDataList>, nullptr, 0},
        {ApiCommand::saveStorage, &Manager::fillTransactionLogInternal<ApiStorageData, ApiStorageDataList>,
            &Manager::m_needResyncStorages, 6},
        {ApiCommand::addCameraHistoryItem, &Manager::fillTransactionLogInternal<
            ApiCameraServerItemData, ApiCameraServerItemDataList>, nullptr, 0},
        {ApiCommand::addStoredFile, &Manager::fillTransactionLogInternal<ApiStoredFileData, ApiStoredFileDataList>,
            &Manager::m_needResyncFiles, 1},
        {ApiCommand::saveClientInfo, &Manager::fillTransactionLogInternal<ApiClientInfoData, ApiClientInfoDataList>,
            &Manager::m_needResyncClientInfoData, 7},
    };
    return kinds;
}

template<class T, class List>
bool WmDbManager::fillTransactionLogInternal(ApiCommand::Value command, const QSet<WmUuid>* ids)
{
    // Only resources and rules are logged under their own ids.
    constexpr bool loggedById = std::is_base_of_v<ApiResourceData, T> || std::is_same_v<T, ApiBusinessRuleData>;
    if (ids && !loggedById)
        return true;
    List records;
    if (readAll(records) != ErrorCode::ok)
        return false;
    WmTransactionLog* log = WmTransactionLog::instance();
    for (const T& record: records)
    {
        if constexpr (loggedById)
        {
            if (ids && !ids->contains(record.id))
                continue;
        }
        WmTransaction<T> tran(command, record);
        const WmUuid hash = log->transactionHash(tran.params);
        const ErrorCode stamped = m_isBackupRestore && m_restoredAt > 0
            ? log->fillPersistentInfoAt(tran, hash, m_restoredAt) : log->fillPersistentInfo(tran, hash);
        if (stamped != ErrorCode::ok)
            return false;
        const QByteArray bytes = serializedTransaction(tran);
        if (log->saveToDB(tran, hash, bytes) != ErrorCode::ok)
            return false;
    }
    return true;
}

bool WmDbManager::resyncTransactionLog()
{
    WM_LOG(WmLog::MainChannel, WmLog::Info, QStringLiteral("WmDbManager: rebuilding the transaction log"));
    return fillEveryKind(nullptr);
}

bool WmDbManager::fillEveryKind(const QSet<WmUuid>* ids)
{
    for (const LogFillKind& kind: logFillKinds())
    {
        if (!(this->*kind.fill)(kind.command, ids))
            return false;
    }
    return true;
}

bool WmDbManager::relogObjects(const QSet<WmUuid>& ids)
{
    // Video walls are resources too, which a rebuild of the whole log leaves out.
    return fillEveryKind(&ids)
        && fillTransactionLogInternal<ApiVideowallData, ApiVideowallDataList>(ApiCommand::saveVideowall, &ids);
}

bool WmDbManager::resyncTransactionLogAfterMigrations()
{
    if (m_needResyncLog)
        return resyncTransactionLog();

    std::vector<const LogFillKind*> single;
    for (const LogFillKind& kind: logFillKinds())
    {
        if (kind.flag && this->*kind.flag)
            single.push_back(&kind);
    }
    std::sort(single.begin(), single.end(),
        [](const LogFillKind* a, const LogFillKind* b) { return a->singleOrder < b->singleOrder; });
    for (const LogFillKind* kind: single)
    {
        if (!(this->*kind->fill)(kind->command, nullptr))
            return false;
    }
    return true;
}

} // namespace ec2
