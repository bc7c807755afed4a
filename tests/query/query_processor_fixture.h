// A server as the query processor sees it: a real database in a temporary directory with
// its transaction log, the UBJSON serializer, the thread pool, and a message bus that
// records what reaches it. Completions record their code, thread and count.
#pragma once

#include "database/database_fixture.h"

#include "base/ec2_thread_pool.h"
#include "query/server_query_processor.h"
#include "bus/transaction_message_bus_base.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>
#include <QtCore/QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace test {

inline const WmUuid kQueryServerId = WmUuid::fromArbitraryData("server");

// Camera number n of the server kQueryServerId.
inline ec2::ApiCameraData numberedCamera(int n)
{
    ec2::ApiCameraData data;
    data.id = WmUuid::fromArbitraryData(QByteArray("camera ") + QByteArray::number(n));
    data.parentId = kQueryServerId;
    data.typeId = WmUuid::fromArbitraryData("camera type");
    data.name = QStringLiteral("cam %1").arg(n);
    return data;
}

// One transaction as it reached the bus.
struct SentTransaction
{
    ec2::WmAbstractTransaction envelope;
    QByteArray ubjson;
    QSet<WmUuid> dstPeers;
    bool databaseLockFree = false; // nobody held the database lock during the send

    // The params as the bytes carry them.
    template<class T>
    T params() const
    {
        bool ok = false;
        const auto tran = WmUbjson::deserialized(ubjson, ec2::WmTransaction<T>(), &ok);
        EXPECT_TRUE(ok);
        return tran.params;
    }
};

class RecordingBus: public ec2::WmTransactionMessageBusBase
{
public:
    explicit RecordingBus(QReadWriteLock* databaseLock): m_databaseLock(databaseLock) {}

    QSet<WmUuid> aliveClientPeers() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clients;
    }

    void setAliveClients(const QSet<WmUuid>& clients)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients = clients;
    }

    std::vector<SentTransaction> sent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

    std::vector<ec2::ApiCommand::Value> sentCommands() const
    {
        std::vector<ec2::ApiCommand::Value> commands;
        for (const SentTransaction& t: sent())
            commands.push_back(t.envelope.command);
        return commands;
    }

    // Runs in the sending thread, inside the send.
    std::function<void(const SentTransaction&)> onSend;

protected:
    void sendTransactionImpl(const ec2::WmBusTransaction& tran, const QSet<WmUuid>& dstPeers) override
    {
        SentTransaction sent{tran.envelope(), tran.ubjson(), dstPeers};
        sent.databaseLockFree = m_databaseLock->tryLockForWrite();
        if (sent.databaseLockFree)
            m_databaseLock->unlock();
        if (onSend)
            onSend(sent);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(std::move(sent));
    }

private:
    QReadWriteLock* m_databaseLock;
    mutable std::mutex m_mutex;
    QSet<WmUuid> m_clients;
    std::vector<SentTransaction> m_sent;
};

// What one handler saw; shared by the handler copies.
struct Completion
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable cond;
        int calls = 0;
        ec2::ErrorCode errorCode = ec2::ErrorCode::ok;
        QThread* thread = nullptr;
        bool updateMutexFree = false;
        bool inPoolTask = false;
    };

    Completion(): state(std::make_shared<State>()) {}

    // Blocks until the handler ran (at most 30 s); false when it did not.
    bool wait() const
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->cond.wait_for(lock, std::chrono::seconds(30), [this] { return state->calls > 0; });
    }

    ec2::ErrorCode code() const
    {
        EXPECT_TRUE(wait());
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->errorCode;
    }

    int calls() const
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->calls;
    }

    std::shared_ptr<State> state;
};

// Lets the tests see the update mutex.
class TestQueryProcessor: public ec2::ServerQueryProcessor
{
public:
    static bool updateMutexFree()
    {
        if (!updateMutex().tryLock())
            return false;
        updateMutex().unlock();
        return true;
    }
};

// Holds the update mutex, so that the next update's leader waits and the ones after it queue.
class HeldUpdates: public ec2::ServerQueryProcessor
{
public:
    HeldUpdates() { updateMutex().lock(); }
    ~HeldUpdates() { release(); }

    void release()
    {
        if (m_held)
            updateMutex().unlock();
        m_held = false;
    }

private:
    bool m_held = true;
};

class QueryProcessorTest: public DatabaseTest
{
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        pool = std::make_unique<ec2::Ec2ThreadPool>();
        bus = std::make_unique<RecordingBus>(&manager->lock());
    }

    void TearDown() override
    {
        pool.reset(); // every posted handler has run
        bus.reset();
        DatabaseTest::TearDown();
    }

    // True once the group commit (by default the process's) has `count` updates queued
    // (at most 3 s).
    static bool waitQueued(int count, const ec2::WmUpdateBatcher& batcher = ec2::ServerQueryProcessor::batcher())
    {
        for (int i = 0; i < 3000 && batcher.queuedCount() < count; ++i)
            QThread::msleep(1);
        return batcher.queuedCount() == count;
    }

    // A handler that records what it saw.
    std::function<void(ec2::ErrorCode)> handler(const Completion& completion)
    {
        return [state = completion.state](ec2::ErrorCode errorCode)
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                ++state->calls;
                state->errorCode = errorCode;
                state->thread = QThread::currentThread();
                state->updateMutexFree = TestQueryProcessor::updateMutexFree();
                state->inPoolTask = ec2::Ec2ThreadPool::instance()
                    && ec2::Ec2ThreadPool::instance()->activeThreadCount() > 0;
                state->cond.notify_all();
            };
    }

    // Runs one update, waits for its handler and takes the transaction as it was stamped.
    template<class T>
    ec2::ErrorCode update(ec2::WmTransaction<T>& tran)
    {
        Completion completion;
        auto stamped = std::make_shared<ec2::WmTransaction<T>>();
        processor.processUpdateAsync(tran,
            [record = handler(completion), stamped](ec2::ErrorCode errorCode, const ec2::WmTransaction<T>& done)
            {
                *stamped = done;
                record(errorCode);
            });
        const ec2::ErrorCode errorCode = completion.code();
        tran = *stamped;
        return errorCode;
    }

    template<class T>
    ec2::ErrorCode update(ec2::ApiCommand::Value command, const T& params)
    {
        ec2::WmTransaction<T> tran(command, params);
        return update(tran);
    }

    // A read and its result, waited for.
    template<class Out, class In>
    std::pair<ec2::ErrorCode, Out> query(ec2::ApiCommand::Value command, In input)
    {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
        std::pair<ec2::ErrorCode, Out> result;
        processor.processQueryAsync<In, Out>(command, input,
            [&](ec2::ErrorCode errorCode, const Out& output)
            {
                std::lock_guard<std::mutex> lock(mutex);
                result = {errorCode, output};
                done = true;
                cond.notify_all();
            });
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
        return result;
    }

    // (command, sequence) of the log rows in sequence order.
    std::vector<std::pair<ec2::ApiCommand::Value, qint32>> loggedRows()
    {
        std::vector<std::pair<ec2::ApiCommand::Value, qint32>> rows;
        QSqlQuery query(manager->db());
        query.exec(QStringLiteral("SELECT tran_data, sequence FROM transaction_log ORDER BY sequence"));
        while (query.next())
        {
            const QByteArray data = query.value(0).toByteArray();
            WmUbjson::Reader reader(&data);
            ec2::WmAbstractTransaction envelope;
            EXPECT_TRUE(WmSerialization::deserialize(&reader, &envelope));
            rows.emplace_back(envelope.command, query.value(1).toInt());
        }
        return rows;
    }

    qint32 localSequence()
    {
        return log->getLatestSequence(ec2::WmTranStateKey(WmCommonModule::instance()->moduleGUID(), manager->getID()));
    }

    // The local pair's row in the sequence table: what the next start reads.
    qint32 storedLocalSequence()
    {
        return scalar(QStringLiteral("SELECT sequence FROM transaction_sequence WHERE peer_guid = ")
            + ec2::guidToSqlString(WmCommonModule::instance()->moduleGUID()) + QStringLiteral(" AND db_guid = ")
            + ec2::guidToSqlString(manager->getID())).toInt();
    }

    ec2::WmUbjsonTransactionSerializer serializer;
    std::unique_ptr<ec2::Ec2ThreadPool> pool;
    std::unique_ptr<RecordingBus> bus;
    TestQueryProcessor processor;
};

} // namespace test
