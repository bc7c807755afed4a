// Fakes of what the REST handlers run over: a query processor that answers from a few
// in-memory lists on Ec2ThreadPool and records every query and update, an in-process
// connection with recording notification and audit managers, and a connection factory
// with the connect and settings functions. Thread-safe: handlers call them from
// connection and pool threads at once.
#pragma once

#include "query/update_batcher.h"
#include "query/update_handler_thread.h"
#include "query/update_origin.h"

#include "base/ec2_thread_pool.h"
#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/api/ec2_error_code.h"
#include "common/http/wm_auth_session.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_lexical.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace test {

// Stands in for the server side that REST handlers call. A read or update given to
// FakeQueryProcessor is noted under its mutex, gets its result from the public fields, and is
// normally completed on an Ec2ThreadPool thread. FakeConnection joins that processor to the notice
// and audit recorders, while FakeFactory answers on the caller's thread. Recorded lists are handed
// out as copies, so a test may look at them while handlers run. The public fields are read without
// a lock, so set them before requests start.
struct RecordedQuery
{
    ec2::ApiCommand::Value command = ec2::ApiCommand::NotDefined;
    QString input;          // the input's text: "" for none, an id's or a path's text
};

struct RecordedUpdate
{
    ec2::ApiCommand::Value command = ec2::ApiCommand::NotDefined;
    WmUuid peerID;
    // As the handler sent it: recorded before stamping, so an update that arrived without this
    // information shows it null here, though its completion receives a stamped transaction.
    ec2::WmAbstractTransaction::PersistentInfo persistentInfo;
    ec2::WmTranDeliveryInformation deliveryInfo = ec2::tdiLocal;
    bool isLocal = false;
    QByteArray params;      // compact JSON
};

class FakeQueryProcessor
{
public:
    // What the reads answer.
    ec2::ErrorCode queryResult = ec2::ErrorCode::ok;
    ec2::ApiCameraDataList cameras;
    ec2::ApiUserDataList users;
    // Result of user and server reads that take a WmUuid. The user read without an input gives
    // queryResult, so a test can fail one and not the other.
    ec2::ErrorCode userReadResult = ec2::ErrorCode::ok;
    ec2::ApiStreamHubDataList servers;
    ec2::ApiFullInfoData fullInfo;
    qint64 dumpSize = 0;
    qint64 syncTime = 1700000000123LL;
    // The completion runs before processQueryAsync returns.
    bool completeInline = false;
    // A faulty processor: every read completes a second time, with an error.
    bool completeTwice = false;
    // Each read task sleeps up to this long first.
    int maxDelayMs = 0;
    // The result of an update; 0 when not set.
    std::function<ec2::ErrorCode(const RecordedUpdate&)> updateResult;
    // The database id that stamps persistent updates.
    WmUuid dbId = WmUuid::createUuid();
    // What updateLimits() answers.
    ec2::WmUpdateBatcher::Limits limits;
    // Updates wait unanswered until expireOverdueUpdates(), which answers them busy, unrun.
    bool holdUpdates = false;

    template<class In, class Out, class Handler>
    void processQueryAsync(ec2::ApiCommand::Value command, In input, Handler handler)
    {
        {
            // The lock ends with this block, before the task can run: an inline completion may
            // then call queries() or start another read without locking the mutex twice.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queries.push_back({command, describe(input)});
        }
        // Input and handler are copied because the task may outlive this call. The processor
        // itself is held by a bare pointer, so it must outlive every pending task.
        auto task =
            [this, command, input, handler]()
            {
                sleepSomeTime();
                Out output{};
                // The types of input and output choose the overload. The output goes to the
                // handler even when the result is an error.
                const ec2::ErrorCode errorCode = answer(command, input, &output);
                // Raised before the handler runs, so whoever sees the answer also sees the count.
                // A read completed twice counts once.
                ++m_queryCompletions;
                handler(errorCode, output);
                if (completeTwice)
                    handler(ec2::ErrorCode::dbError, Out{});
            };
        if (completeInline)
            task();
        else
            WmConcurrent::run(ec2::Ec2ThreadPool::instance(), 0, std::move(task));
    }

    // The thread choice and the origin are ignored: a completion runs on the pool, or, for a held
    // update, on the thread that calls expireOverdueUpdates().
    template<class T, class Handler>
    void processUpdateAsync(const ec2::WmTransaction<T>& original, Handler handler,
        ec2::UpdateHandlerThread = ec2::UpdateHandlerThread::pool, const ec2::UpdateOrigin& = ec2::UpdateOrigin())
    {
        // A held update returns before it is recorded, so neither updates() nor
        // updateCompletions() ever shows it.
        if (holdUpdates)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.push_back([handler, original]() mutable { answerUpdate(handler, ec2::ErrorCode::busy, original); });
            return;
        }
        ec2::WmTransaction<T> transaction = original;
        RecordedUpdate update;
        update.command = transaction.command;
        update.peerID = transaction.peerID;
        update.persistentInfo = transaction.persistentInfo;
        update.deliveryInfo = transaction.deliveryInfo;
        update.isLocal = transaction.isLocal;
        update.params = QJson::serialized(transaction.params);
        // Called on the caller's thread without the lock, so the function may call updates(),
        // which does not list this update yet. Several handlers can be in it at once.
        const ec2::ErrorCode errorCode = updateResult ? updateResult(update) : ec2::ErrorCode::ok;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_updates.push_back(update);
            // Stamped, as the transaction log does.
            if (transaction.persistentInfo.isNull())
            {
                // The first unstamped update gets sequence 1 and timestamp 1700000000001. One that
                // brings its own information keeps it and uses up no number. An update that fails
                // is stamped too.
                transaction.persistentInfo.dbID = dbId;
                transaction.persistentInfo.sequence = ++m_sequence;
                transaction.persistentInfo.timestamp = 1700000000000LL + m_sequence;
            }
        }
        WmConcurrent::run(ec2::Ec2ThreadPool::instance(), 0,
            [this, handler, errorCode, transaction]() mutable
            {
                ++m_updateCompletions;
                answerUpdate(handler, errorCode, transaction);
            });
    }

    void expireOverdueUpdates()
    {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Taken out under the lock and answered after it, so a completion may send another
            // update. One held meanwhile waits for the next call.
            held.swap(m_held);
        }
        for (const auto& answer: held)
            answer();
    }
    ec2::WmUpdateBatcher::Limits updateLimits() const { return limits; }

    std::vector<RecordedQuery> queries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }

    std::vector<RecordedUpdate> updates() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_updates;
    }

    int queryCompletions() const { return m_queryCompletions; }
    int updateCompletions() const { return m_updateCompletions; }

private:
    template<class T, class Handler>
    static void answerUpdate(Handler& handler, ec2::ErrorCode errorCode, const ec2::WmTransaction<T>& transaction)
    {
        // Handlers come in two shapes, with and without the transaction. The branch not chosen is
        // discarded at compile time, so neither shape has to accept the other's call.
        if constexpr (std::is_invocable_v<Handler&, ec2::ErrorCode, const ec2::WmTransaction<T>&>)
            handler(errorCode, transaction);
        else
            handler(errorCode);
    }

    static QString describe(std::nullptr_t) { return QString(); }
    static QString describe(const WmUuid& id) { return WmLexical::serialized(id); }
    static QString describe(const ec2::ApiStoredFilePath& path) { return path.path; }
    // Only the login name is recorded, not the rest of the login data.
    static QString describe(const ec2::ApiLoginData& login) { return login.login; }

    // Takes the input and output pairs that have no overload of their own and leaves the output
    // value-initialized. A new overload must match both types exactly, since this template wins
    // over one that needs a conversion.
    template<class In, class Out>
    ec2::ErrorCode answer(ec2::ApiCommand::Value, const In&, Out*) { return queryResult; }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, const WmUuid& serverId, ec2::ApiCameraDataList* output)
    {
        for (const auto& camera: cameras)
        {
            // A null id selects every camera; otherwise the id is compared with the camera's
            // parent, not with the camera itself.
            if (serverId.isNull() || camera.parentId == serverId)
                output->push_back(camera);
        }
        return queryResult;
    }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, const WmUuid& id, ec2::ApiUserDataList* output)
    {
        for (const auto& user: users)
        {
            if (id.isNull() || user.id == id)
                output->push_back(user);
        }
        return userReadResult;
    }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, const WmUuid& id, ec2::ApiStreamHubDataList* output)
    {
        for (const auto& server: servers)
        {
            if (id.isNull() || server.id == id)
                output->push_back(server);
        }
        return userReadResult;
    }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, std::nullptr_t, ec2::ApiUserDataList* output)
    {
        *output = users;
        return queryResult;
    }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, std::nullptr_t, ec2::ApiFullInfoData* output)
    {
        *output = fullInfo;
        return queryResult;
    }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, std::nullptr_t, ec2::ApiTimeData* output)
    {
        output->value = syncTime;
        return queryResult;
    }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, const ec2::ApiStoredFilePath& path, ec2::ApiStoredFileData* output)
    {
        output->path = path.path;
        // The length is given because the data has a zero byte: 4 + 1 + 1 + 5 = 11 bytes. Without
        // it the array would end after the first 4.
        output->data = QByteArray("RIFF\x00\x01sound", 11);
        return queryResult;
    }

    ec2::ErrorCode answer(ec2::ApiCommand::Value, const ec2::ApiStoredFilePath&, qint64* output)
    {
        *output = dumpSize;
        return queryResult;
    }

    void sleepSomeTime()
    {
        if (maxDelayMs <= 0)
            return;
        // One generator per thread, so pool threads share no random state and need no lock.
        thread_local std::mt19937 random(std::random_device{}());
        // The + 1 makes the limit reachable: a maxDelayMs of 5 sleeps 0 to 5 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (maxDelayMs + 1)));
    }

    // Guards the three lists and m_sequence. The completion counters are atomic and stay outside
    // it.
    mutable std::mutex m_mutex;
    std::vector<RecordedQuery> m_queries;
    std::vector<RecordedUpdate> m_updates;
    std::vector<std::function<void()>> m_held;
    qint32 m_sequence = 0;
    std::atomic<int> m_queryCompletions{0};
    std::atomic<int> m_updateCompletions{0};
};

struct RecordedNotice
{
    ec2::ApiCommand::Value command = ec2::ApiCommand::NotDefined;
    // As it stands when the notification is triggered, so a stamped transaction shows its stamp
    // here.
    ec2::WmAbstractTransaction::PersistentInfo persistentInfo;
    QByteArray params;
};

class FakeNotificationManager
{
public:
    template<class T>
    void triggerNotification(const ec2::WmTransaction<T>& transaction)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notices.push_back({transaction.command, transaction.persistentInfo, QJson::serialized(transaction.params)});
    }

    std::vector<RecordedNotice> notices() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedNotice> m_notices;
};

struct RecordedAudit
{
    ec2::ApiCommand::Value command = ec2::ApiCommand::NotDefined;
    QByteArray params;
    QString userName;
};

class FakeAuditManager
{
public:
    template<class T>
    void addAuditRecord(ec2::ApiCommand::Value command, const T& params, const WmAuthSession& session)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Of the session only the user name is kept.
        m_records.push_back({command, QJson::serialized(params), session.userName});
    }

    std::vector<RecordedAudit> records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedAudit> m_records;
};

// Offers the three accessors the update handlers use. The processor is borrowed and must outlive
// the connection; the two recorders belong to it.
class FakeConnection
{
public:
    explicit FakeConnection(FakeQueryProcessor* queryProcessor): m_queryProcessor(queryProcessor) {}

    FakeQueryProcessor* queryProcessor() const { return m_queryProcessor; }
    FakeNotificationManager* notificationManager() { return &m_notificationManager; }
    FakeAuditManager* auditManager() { return &m_auditManager; }

private:
    FakeQueryProcessor* m_queryProcessor;
    FakeNotificationManager m_notificationManager;
    FakeAuditManager m_auditManager;
};

class FakeFactory
{
public:
    ec2::ErrorCode connectResult = ec2::ErrorCode::ok;
    ec2::ApiResourceParamDataList settings;

    ec2::ErrorCode fillConnectionInfo(const ec2::ApiLoginData& login, ec2::WmConnectionInfo* info)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Noted whatever connectResult says, so a refused connect still appears in logins().
            // The information is filled in on failure too.
            m_logins.push_back(login);
        }
        info->protocolVersion = 1030;
        info->systemName = QStringLiteral("trellis test");
        info->moduleId = QStringLiteral("{00000000-0000-0000-0000-0000000000aa}");
        return connectResult;
    }

    ec2::ErrorCode getSettings(std::nullptr_t, ec2::ApiResourceParamDataList* output)
    {
        ++m_settingsReads;
        *output = settings;
        return ec2::ErrorCode::ok;
    }

    ec2::ErrorCode getStatisticsReport(std::nullptr_t, ec2::ApiSystemStatistics* output)
    {
        // Shared by both statistics functions: one call to each makes statisticsCalls() return 2.
        ++m_statisticsCalls;
        output->systemId = WmUuid::createUuid();
        return ec2::ErrorCode::ok;
    }

    ec2::ErrorCode triggerStatisticsReport(std::nullptr_t, ec2::ApiStatisticsServerInfo* output)
    {
        ++m_statisticsCalls;
        output->status = QStringLiteral("initiated");
        return ec2::ErrorCode::ok;
    }

    std::vector<ec2::ApiLoginData> logins() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logins;
    }

    int settingsReads() const { return m_settingsReads; }
    int statisticsCalls() const { return m_statisticsCalls; }

private:
    mutable std::mutex m_mutex;
    std::vector<ec2::ApiLoginData> m_logins;
    std::atomic<int> m_settingsReads{0};
    std::atomic<int> m_statisticsCalls{0};
};

} // namespace test
