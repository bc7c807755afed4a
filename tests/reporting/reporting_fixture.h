// A server for the reporting tests: a real connection factory with its database in a
// temporary directory, the reporting settings pointing at a stand-in statistics server on
// 127.0.0.1, and helpers that store servers, users and parameters as local updates.
#pragma once

#include "database/db_manager.h"
#include "connection/ec2_connection_factory.h"
#include "connection/ec2_direct_connection.h"
#include "reporting/ec2_statictics_reporter.h"
#include "query/server_query_processor.h"
#include "base/settings.h"

#include "support/stand_in_http_server.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace test {

class ReportingFixture: public ::testing::Test
{
protected:
    // The stand-in statistics server answers with `responder` (200 by default).
    void startServer(ec2::Settings::ParamsMap settings)
    {
        ASSERT_TRUE(m_dir.isValid());
        m_factory.reset(getConnectionFactory(Wm::PeerType::server));
        // The settings are handed over before connecting, so they are in place when the connection
        // is made.
        m_factory->setConfParams(settings);
        // Shared because a promise cannot be copied while the handler may be, and because a
        // handler that fires after the 30-second wait still needs a live promise.
        auto promise = std::make_shared<std::promise<ec2::AbstractECConnectionPtr>>();
        auto answer = promise->get_future();
        m_factory->connectAsync(QUrl::fromLocalFile(m_dir.path() + QLatin1Char('/')), ec2::ApiClientInfoData(),
            ec2::impl::makeHandler<ec2::AbstractECConnectionPtr>(
                [promise](int, ec2::ErrorCode, const ec2::AbstractECConnectionPtr& connection)
                {
                    promise->set_value(connection);
                }));
        // A failed ASSERT leaves only this function; the calling test carries on unless it checks
        // for fatal failures itself.
        ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(30)));
        // The handler drops the error code, so a failed connection shows up here as a null
        // pointer, as does a connection of another type.
        m_connection = std::dynamic_pointer_cast<ec2::Ec2DirectConnection>(answer.get());
        ASSERT_NE(nullptr, m_connection);
        ASSERT_NE(nullptr, reporter());
    }

    // Settings with the stand-in server configured as the statistics server.
    ec2::Settings::ParamsMap configured() const
    {
        ec2::Settings::ParamsMap settings;
        settings.insert(ec2::params::statisticsServerUrl, statistics.url().toString());
        settings.insert(ec2::params::statisticsUploadUser, QStringLiteral("uploader"));
        settings.insert(ec2::params::statisticsUploadPassword, QString::fromLatin1(kUploadPassword));
        return settings;
    }

    void TearDown() override
    {
        // The connection is released before the factory that made it, and the server stops last. A
        // repeated call finds both pointers empty, which the crash tests rely on when they call
        // TearDown() themselves.
        m_connection.reset();
        m_factory.reset();
        statistics.stop();
    }

    ec2::Ec2StaticticsReporter* reporter() const { return m_connection->getStaticticsReporter(); }
    ec2::ServerQueryProcessor* queryProcessor() const { return m_connection->queryProcessor(); }
    ec2::WmDbManager* db() const { return ec2::WmDbManager::instance(); }

    template<class T>
    ec2::ErrorCode update(ec2::ApiCommand::Value command, const T& params)
    {
        ec2::WmTransaction<T> tran(command, params);
        // Turns the asynchronous update into a blocking call: the handler stores the error code
        // and the caller waits on the future. The caller can therefore read the stored data back
        // as soon as this returns.
        auto promise = std::make_shared<std::promise<ec2::ErrorCode>>();
        auto answer = promise->get_future();
        m_connection->queryProcessor()->processUpdateAsync(tran,
            [promise](ec2::ErrorCode errorCode) { promise->set_value(errorCode); });
        EXPECT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(30)));
        return answer.get();
    }

    WmUuid adminId() const
    {
        WmUuid id;
        ec2::ApiResourceParamWithRefDataList params;
        // One query yields both the administrator's id and the parameters; only the id is wanted
        // here.
        ec2::Ec2StaticticsReporter::readAdministratorParams(db(), &id, &params);
        return id;
    }

    void setParam(const WmUuid& resourceId, const QString& name, const QString& value)
    {
        ec2::ApiResourceParamWithRefData param;
        param.resourceId = resourceId;
        param.name = name;
        param.value = value;
        // The command takes a list, so the single parameter is wrapped in one.
        ASSERT_EQ(ec2::ErrorCode::ok,
            update(ec2::ApiCommand::setResourceParams, ec2::ApiResourceParamWithRefDataList{param}));
    }

    void setAdminParam(const QString& name, const QString& value) { setParam(adminId(), name, value); }

    QString adminParam(const QString& name) const
    {
        WmUuid id;
        ec2::ApiResourceParamWithRefDataList params;
        EXPECT_EQ(ec2::ErrorCode::ok, ec2::Ec2StaticticsReporter::readAdministratorParams(db(), &id, &params));
        return ec2::Ec2StaticticsReporter::paramValue(params, name);
    }

    // A server record, with its vote when one is given.
    WmUuid addServer(const char* vote = nullptr, const QString& authKey = QString())
    {
        ec2::ApiStreamHubData server;
        // A fresh id on each call, so three calls make three separate servers and never update an
        // existing one.
        server.id = WmUuid::createUuid();
        server.typeId = WmUuid::createUuid();
        server.name = QStringLiteral("server");
        server.apiUrl = QStringLiteral("http://127.0.0.1:1");
        server.authKey = authKey;
        EXPECT_EQ(ec2::ErrorCode::ok, update(ec2::ApiCommand::saveStreamHub, server));
        // Without a vote the parameter is not stored at all, which is a different state from a
        // stored "false".
        if (vote)
            setParam(server.id, QStringLiteral("statisticsReportAllowed"), QLatin1String(vote));
        return server.id;
    }

    // Waits until the condition holds; false after the time-out.
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        // The steady clock keeps the wait unaffected by changes to the system time.
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before the deadline, so it runs at least once even with a zero
        // time-out. It runs on the calling thread, about every 20 ms.
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    static constexpr const char* kUploadPassword = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    using Answer = std::function<QByteArray(const StandInRequest&)>;

    // The statistics server's answer from now on; a request being answered meanwhile (the
    // server answers on threads of its own) gets the one before or this one.
    void setAnswer(Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_answerMutex);
        m_answer = std::move(answer);
    }

private:
    Answer currentAnswer()
    {
        // Returns a copy, so the lock is free again before the answer runs and a slow answer
        // cannot hold up setAnswer().
        std::lock_guard<std::mutex> lock(m_answerMutex);
        return m_answer;
    }

    std::mutex m_answerMutex;
    // 200 to every request unless the test sets another answer.
    Answer m_answer = [](const StandInRequest&) { return StandInHttpServer::response(200); };

protected:
    // Declared after m_answerMutex and m_answer because its threads use both through
    // currentAnswer(): they exist before the server starts and outlive it.
    StandInHttpServer statistics{[this](const StandInRequest& request) { return currentAnswer()(request); }};

private:
    // Declared before the factory and the connection, so the directory with the database is
    // deleted only after both are gone.
    QTemporaryDir m_dir;
    std::unique_ptr<ec2::AbstractECConnectionFactory> m_factory;
    std::shared_ptr<ec2::Ec2DirectConnection> m_connection;
};

} // namespace test
