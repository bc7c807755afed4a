// The templates of WmDbManager's transaction application and of its reads by record
// type: included at the end of db_manager.h only (see the class for their contracts).
#pragma once

#include "database/db_manager.h"

#include <QtCore/QScopeGuard>

namespace ec2 {

// --- applying a transaction: the templates ----------------------------------------------

namespace detail {

// True when WmDbManager has an executeTransactionInternal overload for WmTransaction<T>.
template<class T, class = void>
struct HasDatabasePart: std::false_type {};
template<class T>
struct HasDatabasePart<T, std::void_t<decltype(std::declval<WmDbManager&>().executeTransactionInternal(
    std::declval<const WmTransaction<T>&>()))>>: std::true_type {};

// The kind of resource that the save of a record writes; resource: the kind its type names.
template<class T> struct SavedKind { static constexpr ApiOjectType value = ApiOjectType::notDefined; };
template<> struct SavedKind<ApiResourceData> { static constexpr ApiOjectType value = ApiOjectType::resource; };
template<> struct SavedKind<ApiCameraData> { static constexpr ApiOjectType value = ApiOjectType::camera; };
template<> struct SavedKind<ApiStreamHubData> { static constexpr ApiOjectType value = ApiOjectType::server; };
template<> struct SavedKind<ApiStorageData> { static constexpr ApiOjectType value = ApiOjectType::storage; };
template<> struct SavedKind<ApiUserData> { static constexpr ApiOjectType value = ApiOjectType::user; };
template<> struct SavedKind<ApiLayoutData> { static constexpr ApiOjectType value = ApiOjectType::layout; };
template<> struct SavedKind<ApiVideowallData> { static constexpr ApiOjectType value = ApiOjectType::videowall; };

template<class T> struct IsRecordList: std::false_type {};
template<class Item> struct IsRecordList<std::vector<Item>>: std::true_type {};

// Changes that may change who logs in with what: users, servers (their keys), base rows
// (names) and removals.
template<class T>
inline constexpr bool kTouchesCredentials = std::is_same_v<T, ApiUserData> || std::is_same_v<T, ApiStreamHubData>
    || std::is_same_v<T, ApiResourceData> || std::is_same_v<T, ApiIdData>;

// What a received transaction may change. A database dump replaces the whole file and is
// applied only for a change made on this server, never for one received from a peer.
template<class T>
inline constexpr bool kAppliedFromLog = HasDatabasePart<T>::value && !std::is_same_v<T, ApiDatabaseDumpData>;

} // namespace detail

template<class T>
ErrorCode WmDbManager::executeTransaction(const WmTransaction<T>& tran, const QByteArray& serializedTran)
{
    // The command alone decides here and the flag never changes after start-up: a refusal
    // costs no lock.
    if (!isCommandAllowed(tran.command, tdiLocal))
        return ErrorCode::forbidden;
    WmDbTransactionLocker locker(getTransaction());
    if (!locker.isActive())
        return ErrorCode::dbError;
    if (const ErrorCode result = executeTransactionNoLock(tran, serializedTran); result != ErrorCode::ok)
        return result; // the locker rolls back
    return commitApplied(locker, tran);
}

template<class T>
ErrorCode WmDbManager::executeTransactionNoLock(const WmTransaction<T>& tran, const QByteArray& serializedTran,
    qint64 paramsBytes)
{
    if (!isTranAllowed(tran))
        return ErrorCode::forbidden;
    // What the check looked up serves this apply's own write only.
    const auto forgetLookedUp = qScopeGuard([this]() { m_lookedUpRow = LookedUpRow(); });
    WmUuid hash;
    if (!tran.isLocal)
    {
        const WmTransactionLog* log = WmTransactionLog::instance();
        if (!log)
            return ErrorCode::ioError; // the log is made before the database opens: not a server
        hash = log->transactionHash(tran.params);
        if (const ErrorCode result = checkTransactionLog(tran, hash); result != ErrorCode::ok)
            return result;
    }
    if constexpr (!detail::kAppliedFromLog<T>)
    {
        return ErrorCode::notImplemented;
    }
    else
    {
        if (const ErrorCode result = checkChangeNoLock(tran); result != ErrorCode::ok)
            return result;
        const std::vector<WmStoredObject> stored = storedObjects(tran, paramsBytes);
        if (const ErrorCode result = checkStoredBoundsNoLock(tran, stored); result != ErrorCode::ok)
            return result;
        if constexpr (detail::kTouchesCredentials<T>)
            markCredentialsChanged();
        if (const ErrorCode result = executeTransactionInternal(tran); result != ErrorCode::ok)
            return result;
        if (const ErrorCode result = accountStoredNoLock(tran.command, stored, tran.author.get());
            result != ErrorCode::ok)
        {
            return result;
        }
        if (!tran.isLocal)
        {
            if (const ErrorCode result = writeLogRow(tran, hash, serializedTran); result != ErrorCode::ok)
                return result;
        }
        // Its commit is written ahead: what the table changes above were made of.
        journalChangeNoLock(tran, serializedTran.isEmpty() ? WmUbjson::serialized(tran) : serializedTran);
        return ErrorCode::ok;
    }
}

template<class T>
ErrorCode WmDbManager::checkChangeNoLock(const WmTransaction<T>& tran)
{
    // A peer's change was committed where it was made: its user's name is settled, not refused.
    const bool settle = tran.deliveryInfo == tdiRemotePeer;
    const auto checkRecord =
        [this, command = tran.command, settle](const auto& record)
        {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, ApiIdData>)
            {
                return checkRemoval(command, record.id);
            }
            else if constexpr (std::is_same_v<Record, ApiBusinessRuleData>)
            {
                return checkRuleSave(command, record.id);
            }
            else if constexpr (detail::SavedKind<Record>::value != ApiOjectType::notDefined)
            {
                const ErrorCode result = checkResourceSave(command, record, detail::SavedKind<Record>::value);
                if (result != ErrorCode::ok || settle)
                    return result;
                if constexpr (std::is_same_v<Record, ApiUserData>)
                    return checkUserName(record);
                if constexpr (std::is_same_v<Record, ApiResourceData>)
                    return checkGenericUserSave(record);
                return result;
            }
            return ErrorCode::ok;
        };
    if constexpr (detail::IsRecordList<T>::value)
    {
        // A list arrives whole from a peer; every item must pass.
        for (const auto& item: tran.params)
        {
            if (const ErrorCode result = checkRecord(item); result != ErrorCode::ok)
                return result;
        }
        return ErrorCode::ok;
    }
    else
    {
        return checkRecord(tran.params);
    }
}

namespace detail {

// Whether a list has a reader without input; the others read everything under the null id.
template<class List, class = void>
struct HasFullReader: std::false_type {};
template<class List>
struct HasFullReader<List, std::void_t<decltype(std::declval<WmDbManager&>().doQueryNoLock(
    std::declval<std::nullptr_t>(), std::declval<List&>()))>>: std::true_type {};

// The positions of ApiFullInfoData's lists in the order they are visited.
std::vector<int> fullInfoListOrder(bool byName);

} // namespace detail

template<class Visitor>
ErrorCode WmDbManager::visitFullInfoNoLock(Visitor& visitor, bool byName)
{
    const ApiFullInfoData shape;
    ErrorCode result = ErrorCode::ok;
    for (const int wanted: detail::fullInfoListOrder(byName))
    {
        int index = 0;
        wmForEachField(shape, [&](const char* name, const auto& field)
            {
                if (index++ != wanted)
                    return;
                using List = std::decay_t<decltype(field)>;
                visitor.begin(name);
                bool stopped = false;
                if constexpr (std::is_same_v<List, ApiResourceParamWithRefDataList>)
                {
                    result = forEachResourceParamBatchNoLock(WmUuid(), kFullInfoBatchBytes,
                        [&](List& batch) { return !(stopped = !visitor.records(batch)); });
                }
                else
                {
                    List list;
                    if constexpr (detail::HasFullReader<List>::value)
                        result = doQueryNoLock(nullptr, list);
                    else
                        result = doQueryNoLock(WmUuid(), list);
                    if (result == ErrorCode::ok)
                        stopped = !visitor.records(list);
                }
                if (result == ErrorCode::ok && stopped)
                    result = ErrorCode::failure;
                if (result == ErrorCode::ok)
                    visitor.end();
            });
        if (result != ErrorCode::ok)
            return result;
    }
    return result;
}

} // namespace ec2
