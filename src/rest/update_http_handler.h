// UpdateHttpHandler: the POST handler of one update command, registered at "ec2/" and the
// command name. The body is either the record alone in JSON (the command is the path's)
// or a whole transaction in UBJSON, which must carry the path's command (else 400) and
// whose persistent stamp is cleared, so that only this server's transaction log stamps
// it. Its local flag (applied here, neither logged nor sent to the other servers) is kept
// for an administrator and cleared for anyone else, whose changes always reach the
// peers. The transaction is stamped as a change made here through REST (peerID the local
// module id, deliveryInfo 2) and run through the query processor of the in-process
// connection exactly as a local change, under the request's user, who takes turns with
// the other users at the group commit. No thread waits for it: where the group commit
// answered the update, the answer is handed to the request's connection
// (WmDeferredAnswer), which builds and sends it on a network I/O thread (outside a
// listener the request's thread waits instead). An update that has not started within the
// start bound (updateStartTimeoutMs) is taken back unrun and answered 503. On success only
// (a refused or failed change changes nothing) the custom action runs, the audit record is
// written for the audited record types and the notification manager emits the change.
//
// The checks before it runs are change_check.h's, which a client's changes meet too.
// Statuses: 200 (done, or a JSON body that does not decode, or a record that decodes but
// names no object: rest_input_check.h; the body is then the JSON REST result with error 2
// and nothing is changed), 400 (GET, a UBJSON body that does not decode as a transaction,
// a UBJSON transaction of another command, a system name that cannot travel between
// servers, a new user without a digest, who could never log in, or a restore whose data is
// no database this server can take), 403 (the request's
// user may not make this change: rest_access_rights.h; a user who is not an administrator
// saving itself is compared with its stored record, its parameter changes with the
// administrators' and the servers' records, a status it sets with the servers'), 409 (the
// change contradicts a stored object: a user name another user has, ignoring case; an id
// or a type of another kind of object), 413 (the change is larger than a transaction
// between servers may be: WmTransactionTransport::maxChangeBytes; a user who is not an
// administrator sends a list longer than maxItemsPerUpdate; or a record, a resource's
// parameters or what its user stored would be over a bound: data_bounds.h), 415 (a body that is neither
// application/json nor application/ubjson), 500 (a list command the query processor does
// not split, no connection, or the update failed: a read-only database, a database
// failure), 503 (the server restarts to replace its database, after a restore or on
// meeting a peer restored later; or the update could not start in time, or its user has
// maxQueuedPerUser updates waiting already, with "Retry-After": nothing is changed). The
// 400 of a GET keeps an empty body and logs its reason as a warning; every other refusal
// answers the JSON REST result with the reason (rest_refusal.h), and the 500s log it as a
// warning too.
//
// What it requires of Connection (the in-process connection; the handler shares its
// ownership):
//
//     connection->queryProcessor()       pointer to the server query processor, with
//         template<class T, class Handler>
//         void processUpdateAsync(const WmTransaction<T>& transaction, Handler handler,
//             UpdateHandlerThread where, const UpdateOrigin& origin);
//             runs the update of a copy of `transaction` under origin.userId and calls
//             exactly one handler(ErrorCode, const WmTransaction<T>& stamped), here with
//             UpdateHandlerThread::committer (the handler only stores and wakes); `busy`
//             when it did not start by origin.startBy (once asked, below);
//         void expireOverdueUpdates();   answers what is overdue `busy` now;
//         WmUpdateBatcher::Limits updateLimits() const;
//         template<class In, class Out, class Handler>
//         void processQueryAsync(ApiCommand::Value command, In input, Handler handler);
//             used as processQueryAsync<WmUuid, ApiUserDataList>(getUsers, WmUuid(), h)
//             (every user) and with ApiStreamHubDataList (getStreamHubs, every server)
//             when a user who is not an administrator removes resources, saves itself,
//             changes resource parameters or sets a status;
//     connection->notificationManager()  pointer with
//         void triggerNotification(const WmTransaction<T>&) for every record type T served;
//     connection->auditManager()         pointer with
//         void addAuditRecord(ApiCommand::Value, const T& params, const WmAuthSession&)
//         for the audited record types (IsAuditedRecord below).
//
// One handler serves every request of its path from many connection threads at once;
// nothing of a request is kept in the handler.
#pragma once

#include "rest/request_completion_waiter.h"
#include "rest/change_check.h"
#include "rest/change_rights.h"
#include "rest/rest_access_rights.h"
#include "rest/rest_input_check.h"
#include "rest/rest_refusal.h"
#include "rest/stored_users.h"
#include "query/update_batcher.h"
#include "base/data_bounds.h"
#include "query/update_handler_thread.h"
#include "query/update_origin.h"
#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/api/ec2_error_code.h"
#include "common/http/http_types.h"
#include "common/http/wm_auth_session.h"
#include "common/http/wm_rest_processor_pool.h"
#include "common/http/wm_rest_request_handler.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_ubjson_serialization.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace ec2 {

// The record types whose successful REST update writes an audit record.
template<class T> struct IsAuditedRecord: std::false_type {};
template<> struct IsAuditedRecord<ApiUserData>: std::true_type {};
template<> struct IsAuditedRecord<std::vector<ApiCameraAttributesData>>: std::true_type {};
template<> struct IsAuditedRecord<std::vector<ApiStreamHubUserAttributesData>>: std::true_type {};
template<> struct IsAuditedRecord<ApiBusinessRuleData>: std::true_type {};
template<> struct IsAuditedRecord<ApiResetBusinessRuleData>: std::true_type {};
template<> struct IsAuditedRecord<ApiDatabaseDumpData>: std::true_type {};
template<> struct IsAuditedRecord<ApiIdData>: std::true_type {};
template<> struct IsAuditedRecord<std::vector<ApiIdData>>: std::true_type {};
template<> struct IsAuditedRecord<std::vector<ApiResourceParamWithRefData>>: std::true_type {};

// What every update handler shares whatever its types.
class AbstractUpdateHttpHandler: public WmRestRequestHandler
{
public:
    // An update path serves POST only: 400, no body, nothing done.
    int executeGet(const QString& path, const WmRequestParamList& params, QByteArray& result,
        QByteArray& contentType, WmRestConnectionProcessor* owner) override;

protected:
    // The command named by the last non-empty element of the path; 0 for none.
    static ApiCommand::Value commandFromPath(const QString& path);
    // The body as JSON text holding the record alone.
    static bool isJsonBody(const QByteArray& contentType);
    // 0 for a UBJSON transaction body, else the status that refuses a body of that type
    // (415, whether the type names another format or none) and *reason.
    static int statusOfOtherBody(const QByteArray& contentType, QString* reason);
    static QByteArray jsonContentType();
    static QByteArray jsonDecodeFailure();
    // 200 with error 2 and the reason, as for a body that does not decode; logged.
    static int refuseBadInput(const QString& path, ApiCommand::Value command, const QString& reason,
        QByteArray* result, QByteArray* contentType);
    // Lists of ids and of resource parameters run only under their list commands.
    static bool isSplitCommand(const std::vector<ApiIdData>*, ApiCommand::Value command);
    static bool isSplitCommand(const std::vector<ApiResourceParamWithRefData>*, ApiCommand::Value command);
    template<class T>
    static bool isSplitCommand(const T*, ApiCommand::Value) { return true; }

    static WmUuid localPeerId();
    // The answer to a change the checks refuse (change_check.h), but for badInput (see
    // refuseBadInput): 400, 403 (logged), 413 or 500; nothing when it is allowed.
    static RestRefusal refusalOf(const ChangeCheck& check, const WmAuthSession& session, ApiCommand::Value command,
        const WmUpdateBatcher::Limits& limits);
    // Logs the refusal: 403 and its reason.
    static RestRefusal refuse(const WmAuthSession& session, ApiCommand::Value command);
    static RestRefusal unreadableRecords();
    // 413: the change is larger than what the servers carry to one another, or, with a
    // reason, over a bound on what is stored (data_bounds.h).
    static RestRefusal tooLarge(ApiCommand::Value command, const WmChangeAuthor* author = nullptr);
    static RestRefusal overBound(ApiCommand::Value command, const QString& reason);
    // 503: the database is replaced at the restart under way; a change now would be lost.
    static RestRefusal restarting();
    // 413: a user who is not an administrator sends more items than one update may carry.
    static RestRefusal tooManyItems(ApiCommand::Value command, int items, int bound);
    // 503 with "Retry-After": the update did not start within `startTimeout` (timedOut), or
    // its user has too many updates waiting already.
    static RestRefusal busy(ApiCommand::Value command, bool timedOut, const WmUpdateBatcher::Limits& limits,
        WmRestConnectionProcessor* owner);
    // Why an update that ran failed, in one line.
    static QString failureReason(ErrorCode errorCode);
    // 500 with the reason, logged at warning level: the server could not do it.
    static int serverFault(const QString& path, ErrorCode errorCode, const QString& reason, QByteArray* result,
        QByteArray* contentType);
    // 400: what the change carries cannot be taken (a database image that is none), with why.
    static RestRefusal unusableContent(ApiCommand::Value command, const QString& reason);
    // 409: the change contradicts a stored object.
    static RestRefusal conflicting(const QString& reason);
    // User names are compared as logins find users: ASCII letters in either case.
    static bool sameUserName(const QString& a, const QString& b);
    static QString userNameTaken(const QString& name);
    static QString otherKindConflict();

    static constexpr const char* kName = "UpdateHttpHandler";

    RequestCompletionWaiter m_waiter;
};

template<class T, class Connection>
class UpdateHttpHandler: public AbstractUpdateHttpHandler
{
public:
    using CustomAction = std::function<void(const WmTransaction<T>&)>;

    explicit UpdateHttpHandler(std::shared_ptr<Connection> connection, CustomAction customAction = CustomAction()):
        m_connection(std::move(connection)),
        m_customAction(std::move(customAction))
    {
    }

    int executePost(const QString& path, const WmRequestParamList& /*params*/, const QByteArray& body,
        const QByteArray& srcBodyContentType, QByteArray& result, QByteArray& resultContentType,
        WmRestConnectionProcessor* owner) override
    {
        if (!m_connection)
            return logEmptyAnswer(kName, "POST", path, zr_http::StatusCode::internalServerError,
                QStringLiteral("no database connection"));
        const ApiCommand::Value pathCommand = commandFromPath(path);
        const WmAuthSession session = requestSession(owner);
        if (!mayRunCommand(session, pathCommand))
            return refuse(session, pathCommand).answer(&result, &resultContentType);

        WmTransaction<T> transaction;
        QString reason;
        ErrorCode error = ErrorCode::ioError;
        if (const int status = decodeBody(pathCommand, body, srcBodyContentType, &transaction, &result,
            &resultContentType, &reason, &error))
        {
            if (!result.isEmpty())
            {
                logEmptyAnswer(kName, "POST", path, status, reason); // the body tells the caller too
                return status;
            }
            // The client's own fault: the status and the reason are its to act on.
            return refusal(status, error, reason).answer(&result, &resultContentType);
        }
        const WmUpdateBatcher::Limits limits = m_connection->queryProcessor()->updateLimits();
        QueryProcessorStoredRecords stored(m_connection->queryProcessor(), &m_waiter);
        const ChangeCheck check = checkChange(session, transaction, &stored, limits.maxItemsPerUpdate);
        if (check.outcome == ChangeCheck::Outcome::badInput)
            return refuseBadInput(path, transaction.command, check.reason, &result, &resultContentType);
        if (const RestRefusal refused = refusalOf(check, session, transaction.command, limits); refused.isRefused())
            return refused.answer(&result, &resultContentType);
        // The bounds on what this user stores are checked where the change is applied.
        transaction.author = std::make_shared<WmChangeAuthor>(WmChangeAuthor{session.userId, session.isAdmin, {}});
        // Keeping a change from the other servers is an administrator's choice.
        if (!session.isAdmin)
            transaction.isLocal = false;
        transaction.peerID = localPeerId();
        transaction.deliveryInfo = tdiRestUpdate;
        if (!isSplitCommand(&transaction.params, transaction.command))
        {
            return serverFault(path, ErrorCode::failure, QStringLiteral("%1 does not take a list of this record")
                .arg(ApiCommand::toString(transaction.command)), &result, &resultContentType);
        }
        return execute(transaction, session, path, limits, &result, &resultContentType, owner);
    }

    // Answered on the network I/O thread that read it when its body is small: the update
    // waits for no thread there (its answer is deferred), the thread only decodes the body
    // and checks the change. A restore's body is a database image, never small.
    bool servesInline(const zr_http::Request& request) const override
    {
        if constexpr (std::is_same_v<T, ApiDatabaseDumpData>)
            return false;
        bool ok = false;
        const qint64 length = zr_http::getHeaderValue(request.headers, "Content-Length").toLongLong(&ok);
        return ok && length >= 0 && length <= kMaxInlineBodyBytes;
    }

private:
    static constexpr qint64 kMaxInlineBodyBytes = 64 * 1024;

    // 0 once the body became the transaction; otherwise the status that answers it, *reason
    // (one line without the body's content) and, unless the body is already written, the
    // error code of the answer in *error.
    static int decodeBody(ApiCommand::Value pathCommand, const QByteArray& body, const QByteArray& contentType,
        WmTransaction<T>* transaction, QByteArray* result, QByteArray* resultContentType, QString* reason,
        ErrorCode* error)
    {
        if (isJsonBody(contentType))
        {
            *resultContentType = jsonContentType();
            bool ok = false;
            transaction->params = QJson::deserialized<T>(body, T(), &ok);
            transaction->command = pathCommand;
            if (ok)
                return 0;
            *result = jsonDecodeFailure();
            *reason = QStringLiteral("the JSON body does not decode as the record of %1")
                .arg(ApiCommand::toString(pathCommand));
            return zr_http::StatusCode::ok;
        }
        if (const int status = statusOfOtherBody(contentType, reason))
            return status;

        bool ok = false;
        *transaction = WmUbjson::deserialized(body, *transaction, &ok);
        if (!ok)
        {
            *reason = QStringLiteral("the UBJSON body does not decode as a transaction of %1")
                .arg(ApiCommand::toString(pathCommand));
            return zr_http::StatusCode::badRequest;
        }
        if (transaction->command != pathCommand)
        {
            *reason = QStringLiteral("the transaction's command %1 is not the path's %2")
                .arg(ApiCommand::toString(transaction->command), ApiCommand::toString(pathCommand));
            *error = ErrorCode::failure;
            return zr_http::StatusCode::badRequest;
        }
        // Only this server's transaction log stamps a change made here.
        transaction->persistentInfo = WmAbstractTransaction::PersistentInfo();
        return 0;
    }

    int execute(WmTransaction<T>& transaction, const WmAuthSession& session, const QString& path,
        const WmUpdateBatcher::Limits& limits, QByteArray* result, QByteArray* resultContentType,
        WmRestConnectionProcessor* owner)
    {
        if (const auto deferred = owner ? owner->deferAnswer() : nullptr)
        {
            submitUpdate(transaction, session, path, limits, *resultContentType, deferred, owner);
            return 0;
        }
        bool timedOut = false;
        const ErrorCode errorCode = runUpdate(transaction, session, limits, &timedOut);
        return answerUpdate(errorCode, transaction, session, path, limits, timedOut, result, resultContentType, owner);
    }

    // The answer once the update ran (or did not): *timedOut when it was answered `busy`
    // because it did not start within the bound.
    int answerUpdate(ErrorCode errorCode, const WmTransaction<T>& transaction, const WmAuthSession& session,
        const QString& path, const WmUpdateBatcher::Limits& limits, bool timedOut, QByteArray* result,
        QByteArray* resultContentType, WmRestConnectionProcessor* owner)
    {
        if (errorCode == ErrorCode::tooLarge)
            return tooLarge(transaction.command, transaction.author.get()).answer(result, resultContentType);
        if (errorCode == ErrorCode::unavailable)
            return restarting().answer(result, resultContentType);
        if (errorCode == ErrorCode::busy)
            return busy(transaction.command, timedOut, limits, owner).answer(result, resultContentType);
        if (errorCode == ErrorCode::conflict)
            return conflicting(conflictReason(transaction.params)).answer(result, resultContentType);
        // Refused for what it carries, where it was applied: the sender's to mend.
        if (errorCode != ErrorCode::ok && transaction.author && !transaction.author->refusal.isEmpty())
            return unusableContent(transaction.command, transaction.author->refusal).answer(result, resultContentType);
        if (errorCode != ErrorCode::ok)
            return serverFault(path, errorCode, failureReason(errorCode), result, resultContentType);
        if (m_customAction)
            m_customAction(transaction);
        if constexpr (IsAuditedRecord<T>::value)
            m_connection->auditManager()->addAuditRecord(transaction.command, transaction.params, session);
        m_connection->notificationManager()->triggerNotification(transaction);
        return zr_http::StatusCode::ok;
    }

    // Queues the update under the session's user; its answer goes out once it ran, with
    // no thread waiting for it meanwhile. Not started by the start bound: taken back unrun
    // (busy), unless a batch has it already.
    void submitUpdate(const WmTransaction<T>& transaction, const WmAuthSession& session, const QString& path,
        const WmUpdateBatcher::Limits& limits, const QByteArray& resultContentType,
        const std::shared_ptr<WmDeferredAnswer>& deferred, WmRestConnectionProcessor* owner)
    {
        UpdateOrigin origin;
        origin.userId = session.userId;
        origin.startBy = UpdateOrigin::Clock::now() + limits.startTimeout;
        const auto socket = owner->socket();
        const std::shared_ptr<WmIoStrand> strand = socket ? socket->strand() : nullptr;
        const int startMs = int(std::clamp<qint64>(limits.startTimeout.count(), 0, std::numeric_limits<int>::max()));
        const quint64 timer = !strand ? 0 : strand->startTimer(startMs,
            [connection = m_connection]() { connection->queryProcessor()->expireOverdueUpdates(); });
        // Runs where the update was answered: it only hands the answer to the connection.
        m_connection->queryProcessor()->processUpdateAsync(transaction,
            [this, deferred, strand, timer, session, path, limits, resultContentType, startBy = origin.startBy](
                ErrorCode errorCode, const WmTransaction<T>& stamped)
            {
                const bool timedOut = errorCode == ErrorCode::busy && UpdateOrigin::Clock::now() >= startBy;
                deferred->answer(
                    [this, errorCode, stamped, session, path, limits, timedOut, resultContentType, strand, timer](
                        QByteArray* result, QByteArray* contentType, WmRestConnectionProcessor* owner)
                    {
                        // In the timer's strand: cancelled from elsewhere it would wake that
                        // thread once more.
                        if (timer)
                            strand->cancelTimer(timer);
                        *contentType = resultContentType;
                        return answerUpdate(errorCode, stamped, session, path, limits, timedOut, result, contentType,
                            owner);
                    });
            },
            UpdateHandlerThread::committer, origin);
    }

    // Runs the update under the session's user and takes its stamped transaction;
    // *timedOut when it was answered `busy` because it did not start within the bound.
    ErrorCode runUpdate(WmTransaction<T>& transaction, const WmAuthSession& session,
        const WmUpdateBatcher::Limits& limits, bool* timedOut)
    {
        using Outcome = std::pair<ErrorCode, WmTransaction<T>>;
        const auto completion = std::make_shared<SingleRequestCompletion<Outcome>>();
        UpdateOrigin origin;
        origin.userId = session.userId;
        origin.startBy = UpdateOrigin::Clock::now() + limits.startTimeout;
        // The handler only stores the result and wakes this thread: it may run where the
        // update was answered, without a hop through the pool.
        m_connection->queryProcessor()->processUpdateAsync(transaction,
            [completion](ErrorCode errorCode, const WmTransaction<T>& stamped)
            {
                completion->complete(Outcome(errorCode, stamped));
            },
            UpdateHandlerThread::committer, origin);
        // Not started by then: taken back unrun (busy), unless a batch has it already; then
        // its answer comes once it is committed.
        *timedOut = !completion->waitUntil(origin.startBy);
        if (*timedOut)
            m_connection->queryProcessor()->expireOverdueUpdates();
        Outcome& outcome = completion->wait();
        *timedOut = *timedOut && outcome.first == ErrorCode::busy;
        transaction = std::move(outcome.second);
        return outcome.first;
    }

    // Why a change was refused as contradicting a stored object, as precisely as the
    // stored records tell (the server's log names the object either way).
    template<class Record>
    QString conflictReason(const Record& record)
    {
        if constexpr (std::is_same_v<Record, ApiUserData>)
        {
            ApiUserDataList users;
            if (readStoredUsers(m_connection->queryProcessor(), &m_waiter, &users) == ErrorCode::ok)
            {
                for (const ApiUserData& user: users)
                {
                    if (user.id != record.id && sameUserName(user.name, record.name))
                        return userNameTaken(user.name);
                }
            }
        }
        return otherKindConflict();
    }

    const std::shared_ptr<Connection> m_connection;
    const CustomAction m_customAction;
};

} // namespace ec2
