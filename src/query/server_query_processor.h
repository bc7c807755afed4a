// The query subsystem (src/query): the back ends of every operation: the server query
// processor over the own database with its group commit (the update batcher), the client query
// processor that turns an operation into an HTTP request, and the login provider that HTTP
// authentication asks. It uses database, transaction, the bus's sending interface
// (bus/transaction_message_bus_base.h), the transport's view of a server principal, rest's
// request parameters, and base.
//
// ServerQueryProcessor: the back end of every operation on a server's own database.
//
// Updates (processUpdateAsync) run under the process-wide update mutex, each atomic on
// its own: one database transaction (or one savepoint of a group commit, see
// update_batcher.h) in which each single transaction is stamped by the transaction log,
// encoded once (a single update's params before it queues: only its envelope is encoded
// under the mutex), passed through the read-only gate and the log test, applied and logged;
// the commit; then, in the batch's send turn (the next batch may already be applying),
// the bus sends in the order of their log sequences. The update is queued on the group
// commit under its origin's user, who takes turns with every other user there, and
// processUpdateAsync returns at once: no thread waits for it; the steps of a batch run
// in the thread that leads it. The update runs on a copy of the transaction,
// which a handler taking (ErrorCode, const WmTransaction<T>&) receives stamped. Lists are split into
// single transactions of their item command (all or nothing), removals by id run under the
// removal command of the object's kind after removing what the object owns, the event-rule
// reset removes every rule and saves the defaults. A command that is not persistent goes to the bus only. Once the database
// manager's change gate is closed (a restore was written, or the server restarts to take a
// restored system's data: change_gate.h) a persistent update answers `unavailable` (14)
// without running; a restore closes it as it is applied and sends its peers the notice,
// without the image, so that they close theirs. Reads
// (processQueryAsync) run as tasks on Ec2ThreadPool.
//
// Ownership: no state of its own; the connection factory holds the one instance. Uses
// the process-wide database manager and transaction log (which must exist), the UBJSON
// serializer and the message bus (without them a transaction is encoded anew, or not
// sent), and Ec2ThreadPool.
//
// Threading: any thread. Each handler is called exactly once, on an Ec2ThreadPool thread,
// after the update mutex was released; never in the caller's thread while the pool runs
// (but for processQueryHere, whose read runs in the caller's thread, and for an update
// whose handler asked for HandlerThread::committer: that one runs in the thread that
// answers the update's batch, after its commit and sends, and must be short and start no
// update; refused before it ran, it is answered in the caller's thread).
// Once the pool is stopping (or absent) nothing new is started: the handler is answered
// in the caller's thread with `failure` (1) and an empty result, and an update whose
// completion the pool refuses after it ran is answered in the thread that committed it,
// with its own code. Nothing that a batch runs (steps, writers, bus sends) may start an
// update; the caller must not hold the database lock.
#pragma once

#include "database/db_manager.h"
#include "database/db_transaction_bytes.h"
#include "base/ec2_thread_pool.h"
#include "transaction/transaction.h"
#include "database/transaction_log.h"
#include "bus/transaction_message_bus_base.h"
#include "update_batcher.h"
#include "update_handler_thread.h"
#include "update_origin.h"

#include "common/api/api_records.h"
#include "common/api/ec2_error_code.h"

#include <QtCore/QMutex>

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace ec2 {

namespace detail {

// The split table: a list of Item becomes single transactions of the item command.
// listCommand 0 matches any list command; an Item without rules is not split.
struct SplitRule
{
    ApiCommand::Value listCommand;
    ApiCommand::Value itemCommand;
};

template<class Item> struct SplitTable;
template<> struct SplitTable<ApiCameraData>
{
    static constexpr SplitRule rules[] = {{ApiCommand::NotDefined, ApiCommand::saveCamera}};
};
template<> struct SplitTable<ApiCameraAttributesData>
{
    static constexpr SplitRule rules[] = {{ApiCommand::NotDefined, ApiCommand::saveCameraUserAttributes}};
};
template<> struct SplitTable<ApiStreamHubUserAttributesData>
{
    static constexpr SplitRule rules[] = {{ApiCommand::NotDefined, ApiCommand::saveServerUserAttributes}};
};
template<> struct SplitTable<ApiStorageData>
{
    static constexpr SplitRule rules[] = {{ApiCommand::NotDefined, ApiCommand::saveStorage}};
};
template<> struct SplitTable<ApiLayoutData>
{
    static constexpr SplitRule rules[] = {{ApiCommand::NotDefined, ApiCommand::saveLayout}};
};
template<> struct SplitTable<ApiIdData>
{
    static constexpr SplitRule rules[] = {
        {ApiCommand::removeStorages, ApiCommand::removeStorage},
        {ApiCommand::removeResources, ApiCommand::removeResource},
    };
};
template<> struct SplitTable<ApiResourceParamWithRefData>
{
    static constexpr SplitRule rules[] = {
        {ApiCommand::setResourceParams, ApiCommand::setResourceParam},
        {ApiCommand::removeResourceParams, ApiCommand::removeResourceParam},
    };
};

template<class Item, class = void>
struct IsSplitItem: std::false_type {};
template<class Item>
struct IsSplitItem<Item, std::void_t<decltype(SplitTable<Item>::rules)>>: std::true_type {};

// The item command of a list command; 0 when the table has none for it.
template<class Item>
ApiCommand::Value splitItemCommand(ApiCommand::Value listCommand)
{
    for (const SplitRule& rule: SplitTable<Item>::rules)
    {
        if (rule.listCommand == ApiCommand::NotDefined || rule.listCommand == listCommand)
            return rule.itemCommand;
    }
    return ApiCommand::NotDefined;
}

// Lists applied and sent as one transaction.
template<class Item> struct TravelsWhole: std::false_type {};
template<> struct TravelsWhole<ApiCameraBookmarkTagData>: std::true_type {};
template<> struct TravelsWhole<ApiModuleData>: std::true_type {};

template<class T> struct ListItem { using type = void; };
template<class Item> struct ListItem<std::vector<Item>> { using type = Item; };

// A read without input of a kind whose reader filters by id (REST's getUsers) reads
// every record: the reader is given the null id.
template<class Output, class = void>
struct HasReaderWithoutInput: std::false_type {};
template<class Output>
struct HasReaderWithoutInput<Output, std::void_t<decltype(std::declval<WmDbManager&>().doQueryNoLock(
    std::declval<std::nullptr_t>(), std::declval<Output&>()))>>: std::true_type {};
template<class Output, class = void>
struct HasReaderById: std::false_type {};
template<class Output>
struct HasReaderById<Output, std::void_t<decltype(std::declval<WmDbManager&>().doQueryNoLock(
    std::declval<const WmUuid&>(), std::declval<Output&>()))>>: std::true_type {};
template<class Input, class Output>
inline constexpr bool kReadsAllById = std::is_same_v<Input, std::nullptr_t>
    && !HasReaderWithoutInput<Output>::value && HasReaderById<Output>::value;

} // namespace detail

class ServerQueryProcessor
{
public:
    // The bus sends of one update, run in order after its commit, dropped on failure.
    using SendList = WmUpdateBatcher::SendList;

    virtual ~ServerQueryProcessor() = default;

    // Where an update's handler runs.
    using HandlerThread = UpdateHandlerThread;

    // --- updates: handler(ErrorCode) or handler(ErrorCode, const WmTransaction<T>&) --------

    // Queues the update of a copy of `tran` by its kind (see the top of this file) under
    // its origin's user and returns; the handler's second argument, when it takes one, is
    // that copy, stamped when it was applied as it is. A user with too many updates
    // waiting, or an update still queued after origin.startBy, is answered `busy` (15)
    // unrun (see WmUpdateBatcher).
    template<class T, class Handler>
    void processUpdateAsync(const WmTransaction<T>& tran, Handler handler,
        HandlerThread handlerThread = HandlerThread::pool, const UpdateOrigin& origin = UpdateOrigin());

    // One update whose step splits the list into single transactions of `itemCommand`.
    template<class Item, class Handler>
    void processMultiUpdateAsync(const WmTransaction<std::vector<Item>>& tran, Handler handler,
        ApiCommand::Value itemCommand, HandlerThread handlerThread = HandlerThread::pool,
        const UpdateOrigin& origin = UpdateOrigin());

    // For a caller that stopped waiting at its update's start deadline: every update still
    // queued after its deadline is answered `busy` now.
    void expireOverdueUpdates() { batcher().expireOverdue(); }
    // The bounds of the users' turns (WmUpdateBatcher::Limits).
    WmUpdateBatcher::Limits updateLimits() const { return batcher().limits(); }

    // --- steps: run with the update mutex held and the database transaction open ------------

    // One transaction as it is: stamp, encode, gate, log test, apply, log row, queued send.
    // encodedParams, when given, are its params encoded already (WmUbjson::serialized).
    template<class T>
    ErrorCode processUpdateSync(WmTransaction<T>& tran, SendList* sends, const QByteArray* encodedParams = nullptr);
    // A removal by id: 201 by the object's kind, a resource with what it owns.
    ErrorCode processUpdateSync(WmTransaction<ApiIdData>& tran, SendList* sends);
    // The items as single transactions of `itemCommand`, each with the local flag, the
    // delivery and the author of `origin`; stops at the first failure.
    template<class Item>
    ErrorCode processMultiUpdateSync(ApiCommand::Value itemCommand, const WmAbstractTransaction& origin,
        const std::vector<Item>& items, SendList* sends);
    // Removes the objects nested in the id's object and its parameters, then the object itself.
    ErrorCode removeResourceSync(WmTransaction<ApiIdData>& tran, ApiOjectType type, SendList* sends);
    // Removes every stored event rule, then saves the default rules.
    ErrorCode resetBusinessRulesSync(const WmTransaction<ApiResetBusinessRuleData>& tran, SendList* sends);

    // --- reads: handler(ErrorCode, const Out&) ---------------------------------------------

    // Reads Out on a pool thread; `In` is std::nullptr_t (no input), WmUuid (null: every
    // record) or ApiStoredFilePath. The command is not needed on a server.
    template<class In, class Out, class Handler>
    void processQueryAsync(ApiCommand::Value command, In input, Handler handler);
    // The same read in the caller's thread, for a request answered on the thread that read
    // it: a read takes a read connection and waits for no commit. Answered with `failure`
    // (1) when the pool is gone (shutting down).
    template<class In, class Out, class Handler>
    void processQueryHere(ApiCommand::Value command, In input, Handler handler);
    // Tells the REST query handlers that processQueryHere exists.
    static constexpr bool kReadsInCallerThread = true;
    // Runs read(WmDbManager*) -> ErrorCode on a pool thread inside one read (one snapshot),
    // then handler(ErrorCode) there: for the answers encoded as they are read, which walk
    // the database's visitors (visitFullInfoNoLock, forEachResourceParamBatchNoLock) rather
    // than a reader's whole list. Answered with `failure` in the caller's thread when the
    // pool is gone.
    template<class Read, class Handler>
    void processReadAsync(Read read, Handler handler);
    // The same in the caller's thread (see processQueryHere).
    template<class Read, class Handler>
    static void processReadHere(Read read, Handler handler);

    // The group commit of every local update of the process.
    static WmUpdateBatcher& batcher();

protected:
    // Serialises every local update of the process; taken by nothing but the update path.
    static QMutex& updateMutex() { return m_updateDataMutex; }

private:
    using Step = WmUpdateBatcher::Step;

    // The one update: mutex, database transaction when persistent, step, commit, sends;
    // then the handler. The step runs on the update's own copy of the transaction.
    template<class T, class Handler, class StepFunction>
    void doAsyncExecuteTranCall(const WmTransaction<T>& tran, Handler handler, StepFunction step,
        HandlerThread handlerThread, const UpdateOrigin& origin);
    // Removal by id, entry in the caller's thread.
    template<class Handler>
    void processRemovalAsync(const WmTransaction<ApiIdData>& tran, Handler handler, HandlerThread handlerThread,
        const UpdateOrigin& origin);
    // The handler, with the transaction when it takes it.
    template<class T, class Handler>
    static void callHandler(Handler& handler, ErrorCode errorCode, const WmTransaction<T>& tran);
    // An update answered without running: now in this thread, or posted.
    template<class T, class Handler>
    static void answerUnrun(const WmTransaction<T>& tran, Handler handler, ErrorCode errorCode,
        HandlerThread handlerThread);
    // The object kind of an id, read under the database lock (not inside an update).
    static ApiOjectType readObjectType(const WmUuid& id);
    // The removal command of an object kind; 0 keeps removeResource.
    static ApiCommand::Value removalCommand(ApiOjectType type);
    // tooLarge (and one warning line) for a change whose encoded form is larger than the
    // transaction connections carry (WmTransactionTransport::maxChangeBytes): refused
    // here, before it is committed, since every peer would refuse it and a sync would
    // offer it again and again. ok otherwise.
    static ErrorCode checkCarried(const WmAbstractTransaction& tran, qint64 bytes);

    // The handler on the pool; in this thread when the pool refuses it (it is stopping).
    template<class Function>
    static void postCompletion(Function completion);
    static bool canStart() { return Ec2ThreadPool::instance() != nullptr; }
    // The read itself, in this thread.
    template<class In, class Out, class Handler>
    static void readNow(const In& input, Handler& handler);

    static QMutex m_updateDataMutex;
};

// --- templates -----------------------------------------------------------------------------

template<class Function>
void ServerQueryProcessor::postCompletion(Function completion)
{
    if (Ec2ThreadPool::run(completion).isCanceled())
        completion(); // the pool began to stop after the work was done: answered, not lost
}

template<class T, class Handler>
void ServerQueryProcessor::callHandler(Handler& handler, ErrorCode errorCode, const WmTransaction<T>& tran)
{
    if constexpr (std::is_invocable_v<Handler&, ErrorCode, const WmTransaction<T>&>)
        handler(errorCode, tran);
    else
        handler(errorCode);
}

template<class T, class Handler>
void ServerQueryProcessor::answerUnrun(const WmTransaction<T>& tran, Handler handler, ErrorCode errorCode,
    HandlerThread handlerThread)
{
    if (handlerThread == HandlerThread::committer)
    {
        callHandler(handler, errorCode, tran);
        return;
    }
    postCompletion([handler, errorCode, tran]() mutable { callHandler(handler, errorCode, tran); });
}

template<class T, class Handler>
void ServerQueryProcessor::processUpdateAsync(const WmTransaction<T>& tran, Handler handler,
    HandlerThread handlerThread, const UpdateOrigin& origin)
{
    using Item = typename detail::ListItem<T>::type;
    if constexpr (std::is_same_v<T, ApiIdData>)
    {
        processRemovalAsync(tran, std::move(handler), handlerThread, origin);
    }
    else if constexpr (std::is_same_v<T, ApiResetBusinessRuleData>)
    {
        doAsyncExecuteTranCall(tran, std::move(handler),
            [](WmTransaction<T>& reset, SendList* sends)
            {
                return ServerQueryProcessor().resetBusinessRulesSync(reset, sends);
            },
            handlerThread, origin);
    }
    else if constexpr (detail::IsSplitItem<Item>::value)
    {
        const ApiCommand::Value itemCommand = detail::splitItemCommand<Item>(tran.command);
        if (itemCommand == ApiCommand::NotDefined)
        {
            // A list command that does not split this list: nothing runs, the caller still hears.
            answerUnrun(tran, std::move(handler), ErrorCode::unsupported, handlerThread);
            return;
        }
        processMultiUpdateAsync(tran, std::move(handler), itemCommand, handlerThread, origin);
    }
    else if constexpr (!std::is_void_v<Item> && !detail::TravelsWhole<Item>::value)
    {
        // A list of a kind that is neither split nor sent whole: no update is defined for it.
        answerUnrun(tran, std::move(handler), ErrorCode::unsupported, handlerThread);
    }
    else
    {
        // Encoded here, not under the update mutex, where the step only adds the stamped
        // envelope; nothing for what is not logged (a restore's image, a notice).
        std::optional<QByteArray> encodedParams;
        if constexpr (!std::is_same_v<T, ApiDatabaseDumpData>)
        {
            if (ApiCommand::isPersistent(tran.command))
                encodedParams = WmUbjson::serialized(tran.params);
        }
        doAsyncExecuteTranCall(tran, std::move(handler),
            [encodedParams = std::move(encodedParams)](WmTransaction<T>& single, SendList* sends)
            {
                return ServerQueryProcessor().processUpdateSync(single, sends,
                    encodedParams ? &*encodedParams : nullptr);
            },
            handlerThread, origin);
    }
}

template<class Item, class Handler>
void ServerQueryProcessor::processMultiUpdateAsync(const WmTransaction<std::vector<Item>>& tran, Handler handler,
    ApiCommand::Value itemCommand, HandlerThread handlerThread, const UpdateOrigin& origin)
{
    doAsyncExecuteTranCall(tran, std::move(handler),
        [itemCommand](WmTransaction<std::vector<Item>>& list, SendList* sends)
        {
            return ServerQueryProcessor().processMultiUpdateSync(itemCommand, list, list.params, sends);
        },
        handlerThread, origin);
}

template<class T, class Handler, class StepFunction>
void ServerQueryProcessor::doAsyncExecuteTranCall(const WmTransaction<T>& tran, Handler handler,
    StepFunction step, HandlerThread handlerThread, const UpdateOrigin& origin)
{
    if (!canStart())
    {
        callHandler(handler, ErrorCode::failure, tran); // shutting down: not started
        return;
    }
    const bool persistent = ApiCommand::isPersistent(tran.command);
    // A restore replaces the whole database at the next start: never in a batch.
    const WmUpdateBatcher::Kind kind = !persistent ? WmUpdateBatcher::Kind::notPersistent
        : std::is_same_v<T, ApiDatabaseDumpData> ? WmUpdateBatcher::Kind::alone
        : WmUpdateBatcher::Kind::persistent;
    // The update's own copy: the caller's may be gone before its batch runs.
    const auto own = std::make_shared<WmTransaction<T>>(tran);
    batcher().submit(kind,
        [own, persistent, step = std::move(step)](SendList* sends)
        {
            if (persistent)
            {
                // Under the update mutex: nothing committed after a restore is lost with the file.
                if (!WmDbManager::instance()->changeGate().isOpen())
                    return ErrorCode::unavailable;
                return step(*own, sends);
            }
            if (const ErrorCode carried = checkCarried(*own, serializedTransaction(*own).size());
                carried != ErrorCode::ok)
            {
                return carried;
            }
            sends->push_back(makeSendTransactionFunction(*own));
            return ErrorCode::ok;
        },
        [own, handler = std::move(handler), handlerThread](ErrorCode errorCode) mutable
        {
            if (handlerThread == HandlerThread::committer)
            {
                callHandler(handler, errorCode, *own);
                return;
            }
            postCompletion([own, handler, errorCode]() mutable { callHandler(handler, errorCode, *own); });
        },
        origin, updateItemCount(tran.params));
}

template<class T>
ErrorCode ServerQueryProcessor::processUpdateSync(WmTransaction<T>& tran, SendList* sends,
    const QByteArray* encodedParams)
{
    WmDbManager* const db = WmDbManager::instance();
    // Stamped by this call (not carried in): its bytes can be in no cache yet.
    const bool stampedHere = tran.persistentInfo.dbID.isNull();
    if (const ErrorCode stamped = WmTransactionLog::instance()->fillPersistentInfo(tran); stamped != ErrorCode::ok)
        return stamped;
    if constexpr (std::is_same_v<T, ApiDatabaseDumpData>)
    {
        // A restore is neither tested against the log nor logged: the image replaces it.
        if (!db->isTranAllowed(tran))
            return ErrorCode::forbidden;
        if (const ErrorCode result = db->executeTransactionInternal(tran); result != ErrorCode::ok)
            return result;
        // The image is taken at the next start whatever follows: later changes would go with the old file.
        db->changeGate().close(QStringLiteral(
            "the database was restored; the server restarts to take the restored data: try again after it"));
        // The peers are told, so that they refuse changes from now on too; the image stays
        // here (they take the restored data from this server once it runs on it).
        WmTransaction<ApiDatabaseDumpData> notice = tran;
        notice.params.data.clear();
        // Also when the restore came through this server's own connection, which keeps its
        // image here: the notice is for the peers.
        notice.isLocal = false;
        sends->push_back(makeSendTransactionFunction(notice));
        return ErrorCode::ok;
    }
    else
    {
        const QByteArray serialized = stampedHere
            ? (encodedParams ? freshTransactionBytes(tran, *encodedParams) : freshTransactionBytes(tran))
            : (encodedParams ? serializedTransaction(tran, *encodedParams) : serializedTransaction(tran));
        if (const ErrorCode carried = checkCarried(tran, serialized.size()); carried != ErrorCode::ok)
            return carried;
        if (const ErrorCode result = db->executeTransactionNoLock(tran, serialized,
                encodedParams ? encodedParams->size() : -1);
            result != ErrorCode::ok)
        {
            return result;
        }
        sends->push_back(stampedHere ? makeSendTransactionFunction(tran, serialized) : makeSendTransactionFunction(tran));
    }
    return ErrorCode::ok;
}

template<class Item>
ErrorCode ServerQueryProcessor::processMultiUpdateSync(ApiCommand::Value itemCommand,
    const WmAbstractTransaction& origin, const std::vector<Item>& items, SendList* sends)
{
    for (const Item& item: items)
    {
        // A new transaction of this server: the list's own stamp and peer are not carried over.
        WmTransaction<Item> single(itemCommand, item);
        single.isLocal = origin.isLocal;
        single.deliveryInfo = origin.deliveryInfo;
        single.author = origin.author;
        if (const ErrorCode result = processUpdateSync(single, sends); result != ErrorCode::ok)
            return result;
    }
    return ErrorCode::ok;
}

template<class Handler>
void ServerQueryProcessor::processRemovalAsync(const WmTransaction<ApiIdData>& tran, Handler handler,
    HandlerThread handlerThread, const UpdateOrigin& origin)
{
    switch (tran.command)
    {
        case ApiCommand::removeStreamHub:
        case ApiCommand::removeUser:
            break;
        case ApiCommand::removeResource:
        {
            if (!canStart())
                break; // refused below without touching the database
            // Read before the update mutex: the lock order puts that mutex first.
            const ApiCommand::Value command = removalCommand(readObjectType(tran.params.id));
            if (command != ApiCommand::NotDefined)
            {
                WmTransaction<ApiIdData> typed = tran;
                typed.command = command;
                processRemovalAsync(typed, std::move(handler), handlerThread, origin);
                return;
            }
            break;
        }
        default:
            break;
    }
    doAsyncExecuteTranCall(tran, std::move(handler),
        [](WmTransaction<ApiIdData>& removal, SendList* sends)
        {
            return ServerQueryProcessor().processUpdateSync(removal, sends);
        },
        handlerThread, origin);
}

template<class In, class Out, class Handler>
void ServerQueryProcessor::processQueryAsync(ApiCommand::Value /*command*/, In input, Handler handler)
{
    auto task =
        [input = std::move(input), handler]() mutable { readNow<In, Out>(input, handler); };
    if (Ec2ThreadPool::run(task).isCanceled())
        handler(ErrorCode::failure, Out{}); // shutting down: not started
}

template<class Read, class Handler>
void ServerQueryProcessor::processReadAsync(Read read, Handler handler)
{
    auto task = [read = std::move(read), handler]() mutable { processReadHere(std::move(read), std::move(handler)); };
    if (Ec2ThreadPool::run(task).isCanceled())
        handler(ErrorCode::failure); // shutting down: not started
}

template<class Read, class Handler>
void ServerQueryProcessor::processReadHere(Read read, Handler handler)
{
    WmDbManager* const db = WmDbManager::instance();
    if (!canStart() || !db)
    {
        handler(ErrorCode::failure); // shutting down: not started
        return;
    }
    ErrorCode errorCode = ErrorCode::ok;
    {
        WmDbManager::ReadScope scope(db);
        errorCode = read(db);
    }
    handler(errorCode);
}

template<class In, class Out, class Handler>
void ServerQueryProcessor::processQueryHere(ApiCommand::Value /*command*/, In input, Handler handler)
{
    if (!canStart())
    {
        handler(ErrorCode::failure, Out{}); // shutting down: not started
        return;
    }
    readNow<In, Out>(input, handler);
}

template<class In, class Out, class Handler>
void ServerQueryProcessor::readNow(const In& input, Handler& handler)
{
    Out output{};
    ErrorCode errorCode = ErrorCode::ok;
    WmDbManager* const db = WmDbManager::instance();
    if constexpr (detail::kReadsAllById<In, Out>)
        errorCode = db->doQuery(WmUuid(), output);
    else
        errorCode = db->doQuery(input, output);
    if (errorCode != ErrorCode::ok)
        output = Out{}; // a failed read hands over nothing of what it read
    handler(errorCode, static_cast<const Out&>(output));
}

} // namespace ec2
