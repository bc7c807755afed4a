// The library's entry, the connection factory and the connections it hands out: what each
// peer type makes, the process-wide instances cleared on deletion so that a second factory
// can be made, connects after pleaseStop, the single in-process connection, the local
// test with the listener's SSL setting, and the connection operations that rewrite peer
// URLs, read the log's time and restore a database.
#include "connection/base_ec2_connection.h"
#include "database/db_manager.h"
#include "locks/distributed_mutex_manager.h"
#include "connection/ec2_connection_factory.h"
#include "base/ec2_thread_pool.h"
#include "time/internet_time_fetcher.h"
#include "time/time_synchronization_manager.h"
#include "database/transaction_log.h"
#include "bus/transaction_message_bus.h"
#include "support/test_certificates.h"

#include "common/http/wm_tls_context.h"
#include "common/http/wm_universal_tcp_listener.h"

#include <gtest/gtest.h>

#include <QtCore/QUrlQuery>

#include <QtCore/QTemporaryDir>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using namespace ec2;

constexpr auto kAnswerTimeout = std::chrono::seconds(30);

template<class Value>
struct Answer
{
    int requestId = 0;
    ErrorCode errorCode = ErrorCode::ok;
    Value value{};
};

template<class Value>
struct AnswerWaiter
{
    std::shared_ptr<std::promise<Answer<Value>>> promise = std::make_shared<std::promise<Answer<Value>>>();
    std::future<Answer<Value>> future = promise->get_future();

    impl::TwoParamHandlerPtr<Value> handler()
    {
        auto target = promise;
        return impl::makeHandler<Value>(
            [target](int requestId, ErrorCode errorCode, const Value& value)
            {
                target->set_value({requestId, errorCode, value});
            });
    }

    Answer<Value> get()
    {
        EXPECT_EQ(std::future_status::ready, future.wait_for(kAnswerTimeout));
        return future.get();
    }
};

std::unique_ptr<AbstractECConnectionFactory> makeFactory(Wm::PeerType peerType)
{
    return std::unique_ptr<AbstractECConnectionFactory>(getConnectionFactory(peerType));
}

QUrl databaseUrl(const QTemporaryDir& dir)
{
    return QUrl::fromLocalFile(dir.path() + QLatin1Char('/'));
}

Answer<AbstractECConnectionPtr> connect(AbstractECConnectionFactory* factory, const QUrl& url)
{
    AnswerWaiter<AbstractECConnectionPtr> waiter;
    const int requestId = factory->connectAsync(url, ApiClientInfoData(), waiter.handler());
    EXPECT_GT(requestId, 0);
    Answer<AbstractECConnectionPtr> answer = waiter.get();
    EXPECT_EQ(requestId, answer.requestId);
    return answer;
}

TEST(Ec2ConnectionFactoryTest, OnlyAServerHasADatabaseManager)
{
    const struct
    {
        Wm::PeerType peerType;
        bool hasDatabase;
    } cases[] = {
        {Wm::PeerType::server, true},
        {Wm::PeerType::desktopClient, false},
        {Wm::PeerType::videowallClient, false},
        {Wm::PeerType::mobileClient, false},
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(int(item.peerType));
        {
            auto factory = makeFactory(item.peerType);
            auto* direct = dynamic_cast<Ec2DirectConnectionFactory*>(factory.get());
            ASSERT_NE(nullptr, direct);
            EXPECT_EQ(item.hasDatabase, direct->dbManager() != nullptr);
            EXPECT_EQ(item.hasDatabase, WmDbManager::instance() != nullptr);
            EXPECT_NE(nullptr, direct->timeSynchronizationManager());
            EXPECT_EQ(direct->timeSynchronizationManager(), TimeSynchronizationManager::instance());
            ASSERT_NE(nullptr, WmTransactionMessageBus::instance());
            EXPECT_EQ(item.peerType, WmTransactionMessageBus::instance()->peerType());
            EXPECT_NE(nullptr, Ec2ThreadPool::instance());
            EXPECT_NE(nullptr, WmDistributedMutexManager::instance());

            // A client has no database: getSettings answers 2.
            ApiResourceParamDataList settings;
            if (!item.hasDatabase)
            {
                EXPECT_EQ(ErrorCode::ioError, direct->getSettings(nullptr, &settings));
            }
        }
        // Deleting the factory clears every process-wide instance: the next one can be made.
        EXPECT_EQ(nullptr, WmDbManager::instance());
        EXPECT_EQ(nullptr, TimeSynchronizationManager::instance());
        EXPECT_EQ(nullptr, WmTransactionMessageBus::instance());
        EXPECT_EQ(nullptr, Ec2ThreadPool::instance());
        EXPECT_EQ(nullptr, WmDistributedMutexManager::instance());
    }
}

// An internet time source that never answers and notes whether the bus still ran when
// time synchronisation stopped it.
class StopWitnessFetcher: public InternetTimeFetcher
{
public:
    StopWitnessFetcher(std::atomic<int>* stops, std::atomic<bool>* busRunning): m_stops(stops), m_busRunning(busRunning) {}
    bool getTimeAsync(Completion) override { return true; }
    void pleaseStop() override
    {
        if (m_stops->fetch_add(1) > 0)
            return; // the first stop is the one that counts
        const WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();
        *m_busRunning = bus && bus->isStarted();
    }

private:
    std::atomic<int>* const m_stops;
    std::atomic<bool>* const m_busRunning;
};

TEST(Ec2ConnectionFactoryTest, TimeSynchronisationStopsWhileTheBusStillRuns)
{
    std::atomic<int> stops{0};
    std::atomic<bool> busRunning{false};
    {
        auto factory = makeFactory(Wm::PeerType::server);
        ASSERT_NE(nullptr, TimeSynchronizationManager::instance());
        TimeSynchronizationManager::instance()->setInternetTimeFetcher(
            std::make_unique<StopWitnessFetcher>(&stops, &busRunning));
        WmTransactionMessageBus::instance()->start();
        ASSERT_TRUE(WmTransactionMessageBus::instance()->isStarted());
    }
    ASSERT_GE(stops.load(), 1);
    EXPECT_TRUE(busRunning.load());
}

TEST(Ec2ConnectionFactoryTest, RemoteRequestsAfterPleaseStopAreRefusedAndFileStillConnects)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto factory = makeFactory(Wm::PeerType::server);
    auto* stoppable = dynamic_cast<Ec2DirectConnectionFactory*>(factory.get());
    ASSERT_NE(nullptr, stoppable);
    stoppable->pleaseStop();
    stoppable->pleaseStop(); // idempotent

    bool called = false;
    const auto never = impl::makeHandler<AbstractECConnectionPtr>(
        [&called](int, ErrorCode, const AbstractECConnectionPtr&) { called = true; });
    EXPECT_EQ(-1, factory->connectAsync(QUrl(QStringLiteral("http://admin:pw@127.0.0.1:7001")), ApiClientInfoData(),
        never));
    const auto neverTested = impl::makeHandler<WmConnectionInfo>(
        [&called](int, ErrorCode, const WmConnectionInfo&) { called = true; });
    EXPECT_EQ(-1, factory->testConnectionAsync(QUrl(QStringLiteral("http://127.0.0.1:7001")), neverTested));
    // testConnectionAsync takes the remote path for a "file" URL too: only an empty URL is local.
    EXPECT_EQ(-1, factory->testConnectionAsync(databaseUrl(dir), neverTested));

    const auto answer = connect(factory.get(), databaseUrl(dir));
    EXPECT_EQ(ErrorCode::ok, answer.errorCode);
    EXPECT_NE(nullptr, answer.value);
    factory.reset(); // the pool has run every queued task: a handler called late would show here
    EXPECT_FALSE(called);
}

TEST(Ec2ConnectionFactoryTest, SecondFileConnectHandsOutTheSameConnection)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto factory = makeFactory(Wm::PeerType::server);
    const auto first = connect(factory.get(), databaseUrl(dir));
    ASSERT_EQ(ErrorCode::ok, first.errorCode);
    ASSERT_NE(nullptr, first.value);
    const WmTransactionLog* log = WmTransactionLog::instance();
    ASSERT_NE(nullptr, log);

    // Another directory changes nothing: the in-process connection is made once.
    QTemporaryDir other;
    const auto second = connect(factory.get(), databaseUrl(other));
    EXPECT_EQ(ErrorCode::ok, second.errorCode);
    EXPECT_EQ(first.value, second.value);
    EXPECT_EQ(log, WmTransactionLog::instance());
    EXPECT_FALSE(QFile::exists(other.filePath(QStringLiteral("ecs.sqlite"))));

    // With a log, the connection answers the log's time.
    EXPECT_GE(first.value->getTransactionLogTime(), 0);
}

TEST(Ec2ConnectionFactoryTest, ClientCannotOpenAFileConnection)
{
    QTemporaryDir dir;
    auto factory = makeFactory(Wm::PeerType::desktopClient);
    const auto answer = connect(factory.get(), databaseUrl(dir));
    EXPECT_EQ(ErrorCode::dbError, answer.errorCode);
    EXPECT_EQ(nullptr, answer.value);
}

TEST(Ec2ConnectionFactoryTest, EmptyUrlTestsThisServer)
{
    auto factory = makeFactory(Wm::PeerType::server);
    AnswerWaiter<WmConnectionInfo> waiter;
    const int requestId = factory->testConnectionAsync(QUrl(), waiter.handler());
    const auto answer = waiter.get();
    EXPECT_EQ(requestId, answer.requestId);
    EXPECT_EQ(ErrorCode::ok, answer.errorCode);
    EXPECT_EQ(1030, answer.value.protocolVersion);
    EXPECT_TRUE(answer.value.url.isEmpty());
}

// The connection info's SSL flag is the setting of the listener the factory registered on.
TEST(Ec2ConnectionFactoryTest, TheConnectionInfoReportsWhetherTheListenerServesTls)
{
    QTemporaryDir dir;
    test::TestCertificateAuthority authority(dir.path(), QStringLiteral("site"));
    const test::TestCertificate certificate = authority.issue(QStringLiteral("server"), {},
        {QStringLiteral("127.0.0.1")});
    for (const bool tls: {false, true})
    {
        SCOPED_TRACE(tls);
        WmUniversalTcpListener listener;
        if (tls)
            listener.setTlsContext(WmTlsContext::createServer(certificate.certificateFile, certificate.keyFile, nullptr));
        auto factory = makeFactory(Wm::PeerType::server);
        factory->registerTransactionListener(&listener);
        AnswerWaiter<WmConnectionInfo> waiter;
        factory->testConnectionAsync(QUrl(), waiter.handler());
        EXPECT_EQ(tls, waiter.get().value.sslAllowed);
    }
}

// A query processor that only records the updates handed to it.
class RecordingQueryProcessor
{
public:
    template<class T, class Handler>
    void processUpdateAsync(WmTransaction<T>& transaction, Handler handler)
    {
        if constexpr (std::is_same_v<T, ApiDatabaseDumpData>)
        {
            restoreCommand = transaction.command;
            restoreIsLocal = transaction.isLocal;
            restoredData = transaction.params.data;
        }
        handler(ErrorCode::ok);
    }

    template<class In, class Out, class Handler>
    void processQueryAsync(ApiCommand::Value, In, Handler handler)
    {
        handler(ErrorCode::ok, Out{});
    }

    ApiCommand::Value restoreCommand = ApiCommand::NotDefined;
    bool restoreIsLocal = false;
    QByteArray restoredData;
};

class TestConnection: public BaseEc2Connection<RecordingQueryProcessor>
{
public:
    using BaseEc2Connection::BaseEc2Connection;
    WmConnectionInfo connectionInfo() const override { return {}; }
    QString authInfo() const override { return {}; }
};

TEST(BaseEc2ConnectionTest, AddRemotePeerRewritesTheUrlToTheEventsPath)
{
    auto factory = makeFactory(Wm::PeerType::desktopClient);
    RecordingQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, ResourceContext());
    WmTransactionMessageBus* bus = WmTransactionMessageBus::instance();

    connection.addRemotePeer(QUrl(QStringLiteral("https://peer:secret@10.1.2.3:7443/some/path?x=1&y=2")));
    ASSERT_EQ(1, bus->peerUrls().size());
    const QUrl added = bus->peerUrls().front();
    EXPECT_EQ(QStringLiteral("https"), added.scheme());
    EXPECT_EQ(QStringLiteral("peer"), added.userName());
    EXPECT_EQ(QStringLiteral("secret"), added.password());
    EXPECT_EQ(QStringLiteral("10.1.2.3"), added.host());
    EXPECT_EQ(7443, added.port());
    EXPECT_EQ(QStringLiteral("/ec2/events"), added.path());
    // The caller's query is gone; the bus adds only this peer's identity.
    const QUrlQuery query(added);
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("x")));
    EXPECT_EQ(QStringList({QStringLiteral("guid"), QStringLiteral("runtime-guid"),
        QStringLiteral("system-identity-time")}), [&query]()
        {
            QStringList keys;
            for (const auto& item: query.queryItems())
                keys.append(item.first);
            return keys;
        }());

    // The same rewrite finds the peer again for its removal.
    connection.deleteRemotePeer(QUrl(QStringLiteral("https://peer:secret@10.1.2.3:7443/other?z")));
    EXPECT_TRUE(bus->peerUrls().isEmpty());
}

TEST(BaseEc2ConnectionTest, WithoutATransactionLogTheLogTimeIsMinusOne)
{
    auto factory = makeFactory(Wm::PeerType::desktopClient);
    ASSERT_EQ(nullptr, WmTransactionLog::instance());
    RecordingQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, ResourceContext());
    EXPECT_EQ(-1, connection.getTransactionLogTime());
    connection.setTransactionLogTime(12345); // nothing to set, nothing breaks
    EXPECT_EQ(-1, connection.getTransactionLogTime());
}

TEST(BaseEc2ConnectionTest, RestoreIsALocalTransaction)
{
    auto factory = makeFactory(Wm::PeerType::desktopClient);
    RecordingQueryProcessor queryProcessor;
    TestConnection connection(&queryProcessor, ResourceContext());
    ApiDatabaseDumpData dump;
    dump.data = QByteArray("SQLite format 3");

    std::promise<std::pair<int, ErrorCode>> done;
    const int requestId = connection.restoreDatabaseAsync(dump,
        impl::makeHandler([&done](int id, ErrorCode errorCode) { done.set_value({id, errorCode}); }));
    const auto [answeredId, errorCode] = done.get_future().get();
    EXPECT_EQ(requestId, answeredId);
    EXPECT_EQ(ErrorCode::ok, errorCode);
    EXPECT_EQ(ApiCommand::restoreDatabase, queryProcessor.restoreCommand);
    EXPECT_TRUE(queryProcessor.restoreIsLocal); // no other server applies it
    EXPECT_EQ(dump.data, queryProcessor.restoredData);
}

} // namespace
